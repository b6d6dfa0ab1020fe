#include "base/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace marrowgate {
namespace {

// 0: copy as is; 1: needs an escape; 2: start of a multi-byte sequence.
constexpr std::array<uint8_t, 256> MakeClassTable() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr std::array<uint8_t, 256> kClass = MakeClassTable();

constexpr char kHex[] = "0123456789abcdef";

// The escape of an ASCII byte of class 1, at p; returns the end.
char* PutEscape(char* p, unsigned char c) {
  p[0] = '\\';
  switch (c) {
    case '"':
      p[1] = '"';
      return p + 2;
    case '\\':
      p[1] = '\\';
      return p + 2;
    case '\n':
      p[1] = 'n';
      return p + 2;
    case '\r':
      p[1] = 'r';
      return p + 2;
    case '\t':
      p[1] = 't';
      return p + 2;
    default:
      std::memcpy(p + 1, "u00", 3);
      p[4] = kHex[c >> 4];
      p[5] = kHex[c & 0xf];
      return p + 6;
  }
}

bool IsCont(unsigned char c) { return (c & 0xc0) == 0x80; }

// Length of the valid UTF-8 sequence starting at s[i] (a byte >= 0x80), or 0
// when it is invalid: overlong forms, surrogates and code points above
// U+10FFFF are rejected.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  const unsigned char c = b(0);
  if (c >= 0xc2 && c <= 0xdf) return left >= 2 && IsCont(b(1)) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (left < 3 || !IsCont(b(2))) return 0;
    const unsigned char c1 = b(1);
    const unsigned char lo = c == 0xe0 ? 0xa0 : 0x80;
    const unsigned char hi = c == 0xed ? 0x9f : 0xbf;
    return c1 >= lo && c1 <= hi ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (left < 4 || !IsCont(b(2)) || !IsCont(b(3))) return 0;
    const unsigned char c1 = b(1);
    const unsigned char lo = c == 0xf0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xf4 ? 0x8f : 0xbf;
    return c1 >= lo && c1 <= hi ? 4 : 0;
  }
  return 0;
}

// The most bytes one input byte can become (\u00XX or \ufffd).
constexpr size_t kMaxEscapeGrowth = 6;

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Whether a block of 8 bytes holds a byte equal to c.
inline bool HasByte(uint64_t v, unsigned char c) {
  const uint64_t x = v ^ (kOnes * c);
  return ((x - kOnes) & ~x & kHighs) != 0;
}

// Whether 8 bytes can be copied as they are: plain ASCII from the space up,
// none of the characters that are escaped.
inline bool PlainBlock(uint64_t v) {
  if ((v & kHighs) != 0) return false;
  if (((v - kOnes * 0x20) & ~v & kHighs) != 0) return false;  // a control character
  return !HasByte(v, '"') && !HasByte(v, '\\') && !HasByte(v, '<') && !HasByte(v, '>') &&
         !HasByte(v, '&');
}

// Writes `s` quoted and escaped at p, which has room for
// 2 + kMaxEscapeGrowth * s.size() bytes; returns the end.
char* PutJsonString(char* p, std::string_view s) {
  *p++ = '"';
  size_t start = 0;
  size_t i = 0;
  const size_t n = s.size();
  // Most texts need no escaping at all: skip over them eight bytes at a time.
  for (uint64_t v; i + 8 <= n; i += 8) {
    std::memcpy(&v, s.data() + i, 8);
    if (!PlainBlock(v)) break;
  }
  const auto flush = [&] {
    std::memcpy(p, s.data() + start, i - start);
    p += i - start;
  };
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const uint8_t cls = kClass[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 1) {
      flush();
      p = PutEscape(p, c);
      start = ++i;
      continue;
    }
    const size_t len = Utf8SequenceLength(s, i);
    if (len == 0) {
      flush();
      std::memcpy(p, "\\ufffd", 6);
      p += 6;
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in JavaScript source.
    if (len == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      flush();
      std::memcpy(p, static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029", 6);
      p += 6;
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  flush();
  *p++ = '"';
  return p;
}

constexpr std::string_view kBreak =
    ",\n"
    "                                                                "
    "                                                                ";

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  const size_t old = out.size();
  out.resize_and_overwrite(old + 2 + kMaxEscapeGrowth * s.size(), [&](char* p, size_t) {
    return static_cast<size_t>(PutJsonString(p + old, s) - p);
  });
}

void JsonWriter::Grow(size_t n) {
  const size_t want = std::max({buf_.size() * 2, len_ + n, size_t{256}});
  // The spare room need not be initialised: it is always written before it
  // becomes part of the text.
  buf_.resize_and_overwrite(want, [](char*, size_t k) { return k; });
}

void JsonWriter::Put(const char* p, size_t n) {
  std::memcpy(Room(n), p, n);
  len_ += n;
}

void JsonWriter::Break(bool comma, size_t depth) {
  const char* src = kBreak.data() + (comma ? 0 : 1);
  const size_t n = (comma ? 2 : 1) + depth * 2;
  if (n <= 16) {
    // The common shallow case as one fixed-size copy (the constant is long
    // enough to read 16 bytes from either start).
    std::memcpy(Room(16), src, 16);
    len_ += n;
    return;
  }
  size_t spaces = depth * 2;
  const size_t first = std::min(spaces, kBreak.size() - 2);
  Put(kBreak.data() + (comma ? 0 : 1), (comma ? 2 : 1) + first);
  for (spaces -= first; spaces > 0;) {
    const size_t k = std::min(spaces, kBreak.size() - 2);
    Put(kBreak.data() + 2, k);
    spaces -= k;
  }
}

void JsonWriter::BeforeMember() {
  if (has_items_.empty()) return;
  const bool comma = has_items_.back() != 0;
  has_items_.back() = 1;
  if (layout_ == Layout::kIndented) {
    Break(comma, has_items_.size());
  } else if (comma) {
    Put(",", 1);
  }
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  BeforeMember();
}

void JsonWriter::Open(char bracket) {
  BeforeValue();
  Put(&bracket, 1);
  has_items_.push_back(0);
}

void JsonWriter::Close(char bracket) {
  const bool had_items = !has_items_.empty() && has_items_.back() != 0;
  if (!has_items_.empty()) has_items_.pop_back();
  if (had_items && layout_ == Layout::kIndented) Break(false, has_items_.size());
  Put(&bracket, 1);
}

JsonWriter& JsonWriter::BeginObject() {
  Open('{');
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  Close('}');
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Open('[');
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  Close(']');
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeMember();
  char* p = Room(2 + kMaxEscapeGrowth * key.size() + 2);
  char* end = PutJsonString(p, key);
  *end++ = ':';
  if (layout_ == Layout::kIndented) *end++ = ' ';
  len_ += static_cast<size_t>(end - p);
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::RawKey(std::string_view key) {
  BeforeMember();
  char* p = Room(key.size() + 4);
  *p = '"';
  std::memcpy(p + 1, key.data(), key.size());
  char* end = p + 1 + key.size();
  *end++ = '"';
  *end++ = ':';
  if (layout_ == Layout::kIndented) *end++ = ' ';
  len_ += static_cast<size_t>(end - p);
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  BeforeValue();
  char* p = Room(2 + kMaxEscapeGrowth * s.size());
  len_ += static_cast<size_t>(PutJsonString(p, s) - p);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  char* p = Room(24);
  len_ += static_cast<size_t>(std::to_chars(p, p + 24, v).ptr - p);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  char* p = Room(24);
  len_ += static_cast<size_t>(std::to_chars(p, p + 24, v).ptr - p);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool b) {
  BeforeValue();
  if (b) {
    Put("true", 4);
  } else {
    Put("false", 5);
  }
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  Put("null", 4);
  return *this;
}

JsonWriter& JsonWriter::RawValue(std::string_view json) {
  BeforeValue();
  Put(json.data(), json.size());
  return *this;
}

void JsonWriter::DrainInto(std::string& text) {
  buf_.resize(len_);
  buf_.swap(text);
  len_ = 0;
  buf_.resize_and_overwrite(buf_.capacity(), [](char*, size_t n) { return n; });
}

std::string JsonWriter::Take() {
  buf_.resize(len_);
  std::string out = std::move(buf_);
  buf_.clear();
  len_ = 0;
  has_items_.clear();
  after_key_ = false;
  return out;
}

}  // namespace marrowgate
