/*
 * Converts IP addresses, prefixes and link-layer addresses between text and bytes, and classifies,
 * masks and compares them. ParseAddr picks a parser by the first telling character, Parse6 hands
 * an embedded IPv4 tail to Parse4, and ParsePrefix builds on ParseAddr. Parse failures come back
 * as errors that show the input. An IpAddr holds both families in one 16-byte array in network
 * order, with an IPv4 address in the first four bytes and zeros behind it; comparison relies on
 * that.
 */
#include "base/netaddr.h"

#include <cstring>

#include "base/quote.h"

namespace marrowgate {
namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::unexpected<Error> AddrError(std::string_view in, std::string_view msg,
                                 std::string_view at = {}) {
  if (!at.empty()) {
    return Failf("ParseAddr({}): {} (at {})", GoQuote(in), msg, GoQuote(at));
  }
  return Failf("ParseAddr({}): {}", GoQuote(in), msg);
}

// Parses `s` but reports errors against `in`, since Parse6 passes only the tail of a longer
// address. Each dot stores the octet before it, and the last octet is stored after the loop.
Result<std::array<uint8_t, 4>> Parse4(std::string_view in, std::string_view s) {
  std::array<uint8_t, 4> out{};
  int val = 0, digits = 0, pos = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      // A lone 0 is a valid octet, but a second digit after it is not: in 01 the 1 arrives with
      // digits 1 and val 0.
      if (digits == 1 && val == 0) return AddrError(in, "IPv4 field has octet with leading zero");
      val = val * 10 + (c - '0');
      ++digits;
      // Testing after each digit keeps val at 2559 or less, so a long run of digits cannot
      // overflow it.
      if (val > 255) return AddrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.')
        return AddrError(in, "IPv4 field must have at least one digit", s.substr(i));
      if (pos == 3) return AddrError(in, "IPv4 address too long");
      out[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return AddrError(in, "unexpected character", s.substr(i));
    }
  }
  if (pos < 3) return AddrError(in, "IPv4 address too short");
  out[3] = static_cast<uint8_t>(val);
  return out;
}

// Fills ip from the left, two bytes a field, and notes in `ellipsis` the byte offset where ::
// stood. If bytes are left over, those written after that offset move to the end. For fe80::1,
// ellipsis is 2 and i ends at 4, so n is 12: bytes 2 and 3 move to 14 and 15, and bytes 2 to 13
// become zero.
Result<IpAddr> Parse6(std::string_view in) {
  std::string_view s = in;
  std::string zone;
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    zone = std::string(s.substr(pct + 1));
    s = s.substr(0, pct);
    if (zone.empty()) return AddrError(in, "zone must be a non-empty string");
  }
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;
  size_t i = 0;
  // A leading :: is taken here because the loop expects each field to start with a digit.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s = s.substr(2);
    if (s.empty()) return IpAddr::V6(ip, zone);
  }
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      const int h = HexVal(s[off]);
      if (h < 0) break;
      if (off > 3)
        return AddrError(in, "each colon-separated field must have at most 4 hex digits", s);
      acc = (acc << 4) + static_cast<uint32_t>(h);
    }
    if (off == 0)
      return AddrError(in, "each colon-separated field must have at least one digit", s);
    // s still starts at this field, so Parse4 rereads its digits as decimal and the hex value in
    // acc is dropped.
    if (off < s.size() && s[off] == '.') {
      // Without :: the IPv4 part must land on bytes 12 to 15. With it, an earlier position is
      // fine, as the later shift moves it to the end.
      if (ellipsis < 0 && i != 12)
        return AddrError(in, "embedded IPv4 address must replace the final 2 fields of the address",
                         s);
      if (i + 4 > 16)
        return AddrError(
            in, "too many hex fields to fit an embedded IPv4 at the end of the address", s);
      auto v4 = Parse4(in, s);
      if (!v4) return std::unexpected(v4.error());
      std::memcpy(&ip[i], v4->data(), 4);
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s = s.substr(off);
    if (s.empty()) break;
    if (s[0] != ':') return AddrError(in, "unexpected character, want colon", s);
    if (s.size() == 1) return AddrError(in, "colon must be followed by more characters", s);
    s = s.substr(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return AddrError(in, "multiple :: in address", s);
      ellipsis = static_cast<int>(i);
      s = s.substr(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return AddrError(in, "trailing garbage after address", s);
  if (i < 16) {
    if (ellipsis < 0) return AddrError(in, "address string too short");
    const size_t n = 16 - i;
    // Runs from the high end down because source and target can overlap.
    for (int j = static_cast<int>(i) - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    // Tests j before the decrement, so the body never sees a wrapped index, even with ellipsis 0.
    for (size_t j = static_cast<size_t>(ellipsis) + n; j-- > static_cast<size_t>(ellipsis);)
      ip[j] = 0;
  } else if (ellipsis >= 0) {
    return AddrError(in, "the :: must expand to at least one field of zeros");
  }
  return IpAddr::V6(ip, zone);
}

std::string V6String(const uint8_t* b, const std::string& zone) {
  // Longest run of two or more zero groups becomes "::" (RFC 5952).
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict > keeps the first of equally long runs: 1:0:0:2:0:0:3:4 becomes 1::2:0:0:3:4. A
    // single zero group stays as 0.
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  if (!zone.empty()) out += "%" + zone;
  return out;
}

std::string V4String(const uint8_t* b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

}  // namespace

IpAddr IpAddr::V4(std::array<uint8_t, 4> b) {
  IpAddr a;
  a.family_ = Family::kV4;
  std::memcpy(a.bytes_.data(), b.data(), 4);
  return a;
}

IpAddr IpAddr::V6(const std::array<uint8_t, 16>& b, std::string zone) {
  IpAddr a;
  a.family_ = Family::kV6;
  a.bytes_ = b;
  a.zone_ = std::move(zone);
  return a;
}

bool IpAddr::Is4In6() const {
  return Is6() && std::memcmp(bytes_.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0;
}

IpAddr IpAddr::WithoutZone() const {
  IpAddr a = *this;
  a.zone_.clear();
  return a;
}

IpAddr IpAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

bool IpAddr::IsUnspecified() const {
  // An invalid address has no bytes, so without this test the loop would report it as unspecified.
  if (!IsValid()) return false;
  for (uint8_t b : bytes()) {
    if (b != 0) return false;
  }
  return true;
}

bool IpAddr::IsMulticast() const {
  if (Is4()) return (bytes_[0] & 0xf0) == 0xe0;
  if (Is4In6()) return (bytes_[12] & 0xf0) == 0xe0;
  if (Is6()) return bytes_[0] == 0xff;
  return false;
}

bool IpAddr::IsLinkLocalUnicast() const {
  if (Is4()) return bytes_[0] == 169 && bytes_[1] == 254;
  if (Is4In6()) return bytes_[12] == 169 && bytes_[13] == 254;
  if (Is6()) return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
  return false;
}

std::string IpAddr::ToString() const {
  switch (family_) {
    case Family::kInvalid:
      return "invalid IP";
    case Family::kV4:
      return V4String(bytes_.data());
    case Family::kV6:
      if (Is4In6()) {
        std::string out = "::ffff:" + V4String(bytes_.data() + 12);
        if (!zone_.empty()) out += "%" + zone_;
        return out;
      }
      return V6String(bytes_.data(), zone_);
  }
  return {};
}

// Orders by family (invalid, IPv4, IPv6), then bytes, then zone: the same members the defaulted ==
// compares, so both agree on equality. Bytes are big-endian, so memcmp gives numeric order.
std::strong_ordering IpAddr::operator<=>(const IpAddr& o) const {
  if (auto c = family_ <=> o.family_; c != 0) return c;
  if (auto c = std::memcmp(bytes_.data(), o.bytes_.data(), 16) <=> 0; c != 0) return c;
  return zone_ <=> o.zone_;
}

IpPrefix IpPrefix::Masked() const {
  if (!IsValid()) return {};
  std::array<uint8_t, 16> b{};
  const auto src = addr_.bytes();
  for (int i = 0; i < static_cast<int>(src.size()); ++i) {
    const int keep = bits_ - i * 8;
    const uint8_t mask = keep >= 8   ? 0xff
                         : keep <= 0 ? 0
                                     : static_cast<uint8_t>(0xff << (8 - keep));
    b[i] = src[i] & mask;
  }
  if (addr_.Is4()) return IpPrefix(IpAddr::V4({b[0], b[1], b[2], b[3]}), bits_);
  return IpPrefix(IpAddr::V6(b), bits_);
}

// Families must match, so an IPv4 prefix does not contain the mapped form of its addresses. A
// length of 0 skips the loop and accepts each zoneless address of the family.
bool IpPrefix::Contains(const IpAddr& a) const {
  if (!IsValid() || a.family() != addr_.family() || !a.zone().empty()) return false;
  const auto x = addr_.bytes();
  const auto y = a.bytes();
  int bits = bits_;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((x[i] & mask) != (y[i] & mask)) return false;
  }
  return true;
}

std::string IpPrefix::ToString() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.ToString() + "/" + std::to_string(bits_);
}

Result<IpAddr> ParseAddr(std::string_view s) {
  for (char c : s) {
    if (c == '.') {
      auto v4 = Parse4(s, s);
      if (!v4) return std::unexpected(v4.error());
      return IpAddr::V4(*v4);
    }
    if (c == ':') return Parse6(s);
    if (c == '%') return AddrError(s, "missing IPv6 address");
  }
  return AddrError(s, "unable to parse IP");
}

Result<IpPrefix> ParsePrefix(std::string_view s) {
  const size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return Failf("netip.ParsePrefix({}): no '/'", GoQuote(s));
  auto addr = ParseAddr(s.substr(0, slash));
  if (!addr) return Wrap(fmt::format("netip.ParsePrefix({})", GoQuote(s)), addr.error());
  if (!addr->zone().empty()) {
    return Failf("netip.ParsePrefix({}): IPv6 zones cannot be present in a prefix", GoQuote(s));
  }
  std::string_view bits_text = s.substr(slash + 1);
  int64_t bits = 0;
  // Rejects leading zeros (/08) but allows /0. Eighteen digits at most fit in int64_t.
  bool ok = !bits_text.empty() && bits_text.size() <= 18 &&
            !(bits_text.size() > 1 && bits_text[0] == '0');
  // Only a text already known to be short is counted: a long one would overflow.
  for (size_t i = 0; ok && i < bits_text.size(); ++i) {
    const char c = bits_text[i];
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    bits = bits * 10 + (c - '0');
  }
  if (!ok)
    return Failf("netip.ParsePrefix({}): bad bits after slash: {}", GoQuote(s), GoQuote(bits_text));
  if (bits > addr->BitLen()) {
    return Failf("netip.ParsePrefix({}): prefix length out of range", GoQuote(s));
  }
  return IpPrefix(*addr, static_cast<int>(bits));
}

IpAddr AddrFromBytes(std::span<const uint8_t> b) {
  if (b.size() == 4) return IpAddr::V4({b[0], b[1], b[2], b[3]});
  if (b.size() == 16) {
    std::array<uint8_t, 16> a{};
    std::memcpy(a.data(), b.data(), 16);
    return IpAddr::V6(a);
  }
  return {};
}

// Unlike IpAddr::ToString, a mapped address prints as plain dotted IPv4. Other lengths print as ?
// and hex, so bytes 01 ab give ?01ab.
std::string IpBytesString(std::span<const uint8_t> b) {
  if (b.empty()) return "";
  if (b.size() == 4) return V4String(b.data());
  if (b.size() == 16) {
    if (std::memcmp(b.data(), kMappedPrefix.data(), 12) == 0) return V4String(b.data() + 12);
    return V6String(b.data(), "");
  }
  std::string out = "?";
  for (uint8_t x : b) out += fmt::format("{:02x}", x);
  return out;
}

Result<std::vector<uint8_t>> ParseMAC(std::string_view s) {
  auto invalid = [&] { return Failf("address {}: invalid MAC address", s); };
  std::vector<uint8_t> out;
  // 14 characters is the shortest accepted form (xxxx.xxxx.xxxx), and the test makes s[2] and s[4]
  // readable.
  if (s.size() < 14) return invalid();
  if (s[2] == ':' || s[2] == '-') {
    if ((s.size() + 1) % 3 != 0) return invalid();
    const size_t n = (s.size() + 1) / 3;
    if (n != 6 && n != 8 && n != 20) return invalid();
    for (size_t i = 0; i < n; ++i) {
      const size_t x = i * 3;
      const int hi = HexVal(s[x]), lo = HexVal(s[x + 1]);
      if (hi < 0 || lo < 0) return invalid();
      // Every separator must equal the first, so : and - cannot be mixed; the last octet has none
      // after it.
      if (x + 2 < s.size() && s[x + 2] != s[2]) return invalid();
      out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
  } else if (s[4] == '.') {
    // Each group of four digits gives two octets, and g groups take 5g - 1 characters: 14 gives 3
    // groups and n = 6.
    if ((s.size() + 1) % 5 != 0) return invalid();
    const size_t n = 2 * (s.size() + 1) / 5;
    if (n != 6 && n != 8 && n != 20) return invalid();
    for (size_t i = 0; i < n; i += 2) {
      const size_t x = i / 2 * 5;
      int v[4];
      for (int k = 0; k < 4; ++k) {
        v[k] = HexVal(s[x + k]);
        if (v[k] < 0) return invalid();
      }
      if (x + 4 < s.size() && s[x + 4] != '.') return invalid();
      out.push_back(static_cast<uint8_t>(v[0] << 4 | v[1]));
      out.push_back(static_cast<uint8_t>(v[2] << 4 | v[3]));
    }
  } else {
    return invalid();
  }
  return out;
}

std::string FormatMAC(std::span<const uint8_t> b) {
  std::string out;
  out.reserve(b.size() * 3);
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out += ':';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xf];
  }
  return out;
}

}  // namespace marrowgate
