#include "index/lookup_text.h"

namespace marrowgate::index {
namespace {

char* PutDecimal(char* p, unsigned v) {
  if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
  if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
  *p++ = static_cast<char>('0' + v % 10);
  return p;
}

char* PutDotted(char* p, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    p = PutDecimal(p, v >> shift & 0xff);
    if (shift != 0) *p++ = '.';
  }
  return p;
}

char* PutHexGroup(char* p, unsigned g) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned d = g >> shift & 0xf;
    if (d != 0 || started || shift == 0) {
      *p++ = kHex[d];
      started = true;
    }
  }
  return p;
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
  unsigned g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<unsigned>(key >> (112 - 16 * i)) & 0xffff;
  if ((key >> 32) == 0xffff) {
    // IPv4-mapped: shown with the embedded dotted quad.
    static constexpr char kMapped[] = "::ffff:";
    for (const char* c = kMapped; *c != '\0'; ++c) *p++ = *c;
    p = PutDotted(p, static_cast<uint32_t>(key));
    return std::string(buf, PutLength(p, len));
  }
  // The first longest run of two or more zero groups becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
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
  if (text.size() < 7 || text.size() > 15) return std::nullopt;
  uint32_t key = 0;
  size_t i = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (i == text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const size_t start = i;
    unsigned v = 0;
    while (i < text.size() && i - start < 3 && text[i] >= '0' && text[i] <= '9') v = v * 10 + (text[i++] - '0');
    const size_t digits = i - start;
    if (digits == 0 || v > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    key = key << 8 | v;
  }
  if (i != text.size()) return std::nullopt;
  return key;
}

}  // namespace marrowgate::index
