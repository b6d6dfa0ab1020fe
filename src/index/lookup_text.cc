#include "index/lookup_text.h"

#include <array>
#include <bit>
#include <cstring>

namespace marrowgate::index {
namespace {

// Decimal text of 0..255: up to three characters and the count.
struct OctetText {
  char chars[3];
  uint8_t size;
};

constexpr auto kOctetText = [] {
  std::array<OctetText, 256> t{};
  for (unsigned v = 0; v < 256; ++v) {
    OctetText& o = t[v];
    if (v >= 100) o.chars[o.size++] = static_cast<char>('0' + v / 100);
    if (v >= 10) o.chars[o.size++] = static_cast<char>('0' + v / 10 % 10);
    o.chars[o.size++] = static_cast<char>('0' + v % 10);
  }
  return t;
}();

// Value of a hex digit, or -1.
constexpr auto kHexValue = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<int8_t>(c);
  for (int c = 0; c < 6; ++c) {
    t['a' + c] = static_cast<int8_t>(10 + c);
    t['A' + c] = static_cast<int8_t>(10 + c);
  }
  return t;
}();

char* PutDecimal(char* p, unsigned v) {
  const OctetText& o = kOctetText[v];
  std::memcpy(p, o.chars, 3);  // the buffer always has room for three
  return p + o.size;
}

char* PutDotted(char* p, uint32_t v) {
  p = PutDecimal(p, v >> 24);
  *p++ = '.';
  p = PutDecimal(p, v >> 16 & 0xff);
  *p++ = '.';
  p = PutDecimal(p, v >> 8 & 0xff);
  *p++ = '.';
  return PutDecimal(p, v & 0xff);
}

// Two lower-case hex digits per byte value.
constexpr auto kHexPair = [] {
  std::array<char, 512> t{};
  constexpr char kHex[] = "0123456789abcdef";
  for (unsigned v = 0; v < 256; ++v) {
    t[2 * v] = kHex[v >> 4];
    t[2 * v + 1] = kHex[v & 0xf];
  }
  return t;
}();

// A 16-bit group without leading zeros: the four digits are shifted so the
// significant ones come first, all four bytes are stored, and the pointer
// advances past the significant ones only.
char* PutHexGroup(char* p, unsigned g) {
  const int digits = g == 0 ? 1 : (std::bit_width(g) + 3) / 4;
  char four[4];
  std::memcpy(four, &kHexPair[2 * (g >> 8)], 2);
  std::memcpy(four + 2, &kHexPair[2 * (g & 0xff)], 2);
  char out[4] = {};
  for (int i = 0; i < digits; ++i) out[i] = four[4 - digits + i];
  std::memcpy(p, out, 4);  // the buffer always has room for four
  return p + digits;
}

char* PutLength(char* p, int len) {
  *p++ = '/';
  return PutDecimal(p, static_cast<unsigned>(len));
}

}  // namespace

std::string PrefixText4(uint32_t key, int len) {
  char buf[24];
  char* p = PutLength(PutDotted(buf, key), len);
  return std::string(buf, p);
}

std::string PrefixText6(Uint128 key, int len) {
  char buf[64];
  char* p = buf;
  const uint64_t hi = static_cast<uint64_t>(key >> 64), lo = static_cast<uint64_t>(key);
  if (hi == 0 && lo >> 32 == 0xffff) {
    // IPv4-mapped: shown with the embedded dotted quad.
    std::memcpy(p, "::ffff:", 7);
    p = PutDotted(p + 7, static_cast<uint32_t>(lo));
    return std::string(buf, PutLength(p, len));
  }
  unsigned g[8];
  for (int i = 0; i < 4; ++i) {
    g[i] = static_cast<unsigned>(hi >> (48 - 16 * i)) & 0xffff;
    g[4 + i] = static_cast<unsigned>(lo >> (48 - 16 * i)) & 0xffff;
  }
  // The first longest run of two or more zero groups becomes "::".
  int best = -1, best_len = 1, run = 0;
  for (int i = 0; i < 8; ++i) {
    run = g[i] == 0 ? run + 1 : 0;
    if (run > best_len) {
      best_len = run;
      best = i - run + 1;
    }
  }
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      *p++ = ':';
      *p++ = ':';
      i += best_len - 1;
      continue;
    }
    if (p != buf && p[-1] != ':') *p++ = ':';
    p = PutHexGroup(p, g[i]);
  }
  return std::string(buf, PutLength(p, len));
}

std::optional<uint32_t> ParseDottedQuad(std::string_view text) {
  const size_t n = text.size();
  if (n < 7 || n > 15) return std::nullopt;
  uint32_t key = 0;
  size_t i = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (i == n || text[i] != '.') return std::nullopt;
      ++i;
    }
    const size_t start = i;
    unsigned v = 0;
    while (i < n && i - start < 3 && static_cast<unsigned>(text[i] - '0') < 10) v = v * 10 + (text[i++] - '0');
    const size_t digits = i - start;
    if (digits == 0 || v > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    key = key << 8 | v;
  }
  if (i != n) return std::nullopt;
  return key;
}

std::optional<Uint128> ParsePlainIPv6(std::string_view s) {
  const size_t n = s.size();
  if (n < 2 || n > 39) return std::nullopt;
  unsigned groups[8];
  int count = 0;
  int ellipsis = -1;
  size_t i = 0;
  if (s[0] == ':') {
    if (s[1] != ':') return std::nullopt;
    ellipsis = 0;
    i = 2;
  }
  while (i < n) {
    if (count == 8) return std::nullopt;
    const size_t start = i;
    unsigned acc = 0;
    for (int h; i < n && (h = kHexValue[static_cast<uint8_t>(s[i])]) >= 0; ++i) {
      if (i - start == 4) return std::nullopt;
      acc = acc << 4 | static_cast<unsigned>(h);
    }
    if (i == start) return std::nullopt;
    groups[count++] = acc;
    if (i == n) break;
    // Only a colon may follow a group, and never as the last character.
    if (s[i] != ':' || i + 1 == n) return std::nullopt;
    if (s[++i] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = count;
      ++i;
    }
  }
  if (ellipsis < 0 ? count != 8 : count == 8) return std::nullopt;
  uint64_t half[2] = {0, 0};
  const int zeros = ellipsis < 0 ? 0 : 8 - count;
  for (int slot = 0, g = 0; slot < 8; ++slot) {
    const bool zero = slot >= ellipsis && slot < ellipsis + zeros;
    half[slot / 4] = half[slot / 4] << 16 | (zero ? 0 : groups[g++]);
  }
  return Uint128{half[0]} << 64 | half[1];
}

}  // namespace marrowgate::index
