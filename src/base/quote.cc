/*
 * Decodes UTF-8 one character at a time and uses that to quote text for messages and log lines.
 * GoQuote and NeedsLogQuoting both walk a string with DecodeUtf8, which moves their index on, and
 * ask IsPrintableRune what may stand unescaped. Bad bytes are handled one by one instead of
 * failing the whole string.
 */
#include "base/quote.h"

#include <fmt/format.h>

#include <cstdint>

namespace marrowgate {

// Needs i < s.size(). Returns -1 for a malformed sequence and then moves i by one byte only, so
// the callers' loops always advance and decoding resumes at the next byte.
int32_t DecodeUtf8(std::string_view s, size_t& i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  int32_t cp;
  int32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return -1;
  }
  if (i + len > s.size()) {
    ++i;
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xc0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3f);
  }
  // min rejects overlong forms: c0 80 decodes to 0, which is below 0x80 and so needs only one
  // byte.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    ++i;
    return -1;
  }
  i += len;
  return cp;
}

bool IsPrintableRune(int32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  if (r < 0xa0) return false;                    // C1 controls
  if (r == 0xa0 || r == 0xad) return false;      // no-break space, soft hyphen
  if (r >= 0x2000 && r <= 0x200f) return false;  // spaces and format marks
  if (r >= 0x2028 && r <= 0x202f) return false;  // separators, bidi controls
  if (r >= 0x205f && r <= 0x206f) return false;
  if (r == 0x1680 || r == 0x3000 || r == 0xfeff) return false;
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;  // private use
  // Matches the last two code points of each plane, such as 0x1fffe.
  if ((r & 0xfffe) == 0xfffe) return false;      // non-characters
  if (r >= 0xf0000) return false;
  return true;
}

std::string GoQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    const int32_t r = DecodeUtf8(s, i);
    if (r < 0) {
      // i has already moved on, so the bad byte is read at start.
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(s[start]));
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (IsPrintableRune(r)) {
      out.append(s.substr(start, i - start));
    } else if (r < 0x80) {
      out += fmt::format("\\x{:02x}", r);
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out += fmt::format("\\U{:08x}", r);
    }
  }
  out += '"';
  return out;
}

bool NeedsLogQuoting(std::string_view s) {
  // Without quotes an empty value would leave nothing after key=.
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const int32_t r = DecodeUtf8(s, i);
    // The space is tested by itself because IsPrintableRune accepts it.
    if (r < 0 || r == ' ' || r == '=' || r == '"' || !IsPrintableRune(r)) return true;
  }
  return false;
}

}  // namespace marrowgate
