#include "index/lookup_text.h"

#include <array>
#include <bit>
#include <cstring>

namespace marrowgate::index {
namespace {

// Decimal text of 0..255: up to three characters and the count.
struct OctetText {
  char chars[3];
  uint8_t Size;
};

constexpr auto kOctetText = [] {
  std::array<OctetText, 256> t{};
  for (unsigned v = 0; v < 256; ++v) {
    OctetText& o = t[v];
    if (v >= 100) o.chars[o.Size++] = static_cast<char>('0' + v / 100);
    if (v >= 10) o.chars[o.Size++] = static_cast<char>('0' + v / 10 % 10);
    o.chars[o.Size++] = static_cast<char>('0' + v % 10);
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
  // One 4-byte store; the count lands after the digits, where the next
  // character overwrites it (the buffer always has room for four).
  static_assert(sizeof(OctetText) == 4);
  std::memcpy(p, &o, 4);
  return p + o.Size;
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

// A 16-bit group without leading zeros: all four digits are loaded as one
// word, the leading zeros are shifted out, all four bytes are stored, and the
// pointer advances past the significant digits only.
char* PutHexGroup(char* p, unsigned g) {
  const int digits = (std::bit_width(g | 1) + 3) / 4;
  char four[4];
  std::memcpy(four, &kHexPair[2 * (g >> 8)], 2);
  std::memcpy(four + 2, &kHexPair[2 * (g & 0xff)], 2);
  uint32_t word;
  std::memcpy(&word, four, 4);
  const int drop = 8 * (4 - digits);
  if constexpr (std::endian::native == std::endian::little) {
    word >>= drop;
  } else {
    word <<= drop;
  }
  std::memcpy(p, &word, 4);  // the buffer always has room for four
  return p + digits;
}

char* PutLength(char* p, int len) {
  *p++ = '/';
  return PutDecimal(p, static_cast<unsigned>(len));
}

}  // namespace

char* PutPrefixText4(char* out, uint32_t key, int len) {
  return PutLength(PutDotted(out, key), len);
}

char* PutPrefixText6(char* out, Uint128 key, int len) {
  // Longest: eight four-digit groups, seven colons and "/128" (43 bytes),
  // plus three bytes of the last 4-byte store.
  static_assert(kPrefixTextRoom >= 43 + 3);
  char* p = out;
  const uint64_t hi = static_cast<uint64_t>(key >> 64), lo = static_cast<uint64_t>(key);
  if (hi == 0 && lo >> 32 == 0xffff) {
    // IPv4-mapped: shown with the embedded dotted quad.
    std::memcpy(p, "::ffff:", 7);
    p = PutDotted(p + 7, static_cast<uint32_t>(lo));
    return PutLength(p, len);
  }
  unsigned g[8];
#pragma GCC unroll 8
  for (int i = 0; i < 4; ++i) {
    g[i] = static_cast<unsigned>(hi >> (48 - 16 * i)) & 0xffff;
    g[4 + i] = static_cast<unsigned>(lo >> (48 - 16 * i)) & 0xffff;
  }
  // The first longest run of two or more zero groups becomes "::".
  int best = -1, best_len = 1, run = 0;
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    run = g[i] == 0 ? run + 1 : 0;
    if (run > best_len) {
      best_len = run;
      best = i - run + 1;
    }
  }
  // Every group is written with a colon after it; the last one is dropped.
  auto put_groups = [&p, &g](int from, int to) {
    for (int i = from; i < to; ++i) {
      p = PutHexGroup(p, g[i]);
      *p++ = ':';
    }
  };
  if (best < 0) {
    put_groups(0, 8);
    --p;
  } else {
    if (best == 0) *p++ = ':';
    put_groups(0, best);
    *p++ = ':';
    put_groups(best + best_len, 8);
    if (best + best_len < 8) --p;
  }
  return PutLength(p, len);
}

LookupText PrefixText4(uint32_t key, int len) {
  static_assert(kPrefixTextRoom <= LookupText::kInlineCapacity);
  LookupText t;
  t.Fill([&](char* out) { return PutPrefixText4(out, key, len); });
  return t;
}

LookupText PrefixText6(Uint128 key, int len) {
  LookupText t;
  t.Fill([&](char* out) { return PutPrefixText6(out, key, len); });
  return t;
}

uint64_t ParseDottedQuadPacked(std::string_view s) {
  const size_t n = s.size();
  if (n < 7 || n > 15) return 0;
  // A copy ending in a NUL, which is neither a digit nor a dot, so the scan
  // needs no bounds checks; two overlapping fixed-size copies fill it.
  char text[16];
  if (n >= 8) {
    std::memcpy(text, s.data(), 8);
    std::memcpy(text + n - 8, s.data() + n - 8, 8);
  } else {
    std::memcpy(text, s.data(), 4);
    std::memcpy(text + n - 4, s.data() + n - 4, 4);
  }
  text[n] = '\0';
  const char* p = text;
  auto digit = [](char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0'; };
  // One to three digits, no leading zeros, at most 255.
  auto field = [&p, &digit](unsigned& v) {
    v = digit(*p);
    if (v > 9) return false;
    unsigned d = digit(*++p);
    if (d > 9) return true;
    if (v == 0) return false;
    v = v * 10 + d;
    d = digit(*++p);
    if (d > 9) return true;
    v = v * 10 + d;
    ++p;
    return v <= 255;
  };
  unsigned a, b, c, d;
  if (!field(a) || *p++ != '.' || !field(b) || *p++ != '.' || !field(c) || *p++ != '.' ||
      !field(d)) {
    return 0;
  }
  if (p != text + n) return 0;
  return uint64_t{1} << 32 | (a << 24 | b << 16 | c << 8 | d);
}

std::optional<Uint128> ParsePlainIPv6(std::string_view s) {
  const size_t n = s.size();
  if (n < 2 || n > 39) return std::nullopt;
  // A copy ending in a NUL, which is neither a digit nor a colon, so the
  // scan needs no bounds checks: it stops there at the latest.
  char text[40];
  std::memcpy(text, s.data(), n);
  text[n] = '\0';
  const char* p = text;
  const char* const end = text + n;
  auto hex = [](char c) { return kHexValue[static_cast<uint8_t>(c)]; };
  Uint128 groups = 0;  // in the order read, the last in the low 16 bits
  int count = 0;
  int ellipsis = -1;
  if (p[0] == ':') {
    if (p[1] != ':') return std::nullopt;
    ellipsis = 0;
    p += 2;
  }
  while (p != end) {
    if (count == 8) return std::nullopt;
    int h = hex(*p);
    if (h < 0) return std::nullopt;
    unsigned acc = static_cast<unsigned>(h);
    // Up to three more digits; a fifth is caught below as a non-colon.
    if ((h = hex(*++p)) >= 0) {
      acc = acc << 4 | static_cast<unsigned>(h);
      if ((h = hex(*++p)) >= 0) {
        acc = acc << 4 | static_cast<unsigned>(h);
        if ((h = hex(*++p)) >= 0) {
          acc = acc << 4 | static_cast<unsigned>(h);
          ++p;
        }
      }
    }
    groups = groups << 16 | acc;
    ++count;
    if (*p != ':') {
      if (p == end) break;
      return std::nullopt;
    }
    // A colon is never the last character, and "::" comes at most once.
    if (*++p == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = count;
      ++p;
    } else if (p == end) {
      return std::nullopt;
    }
  }
  if (ellipsis < 0 ? count != 8 : count == 8) return std::nullopt;
  if (ellipsis < 0) return groups;
  // Groups after the "::" stay at the end, those before it move to the front.
  const int tail = count - ellipsis;
  const Uint128 tail_groups = groups & ((Uint128{1} << (16 * tail)) - 1);
  if (ellipsis == 0) return tail_groups;
  return (groups >> (16 * tail)) << (16 * (8 - ellipsis)) | tail_groups;
}

}  // namespace marrowgate::index
