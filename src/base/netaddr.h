#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace marrowgate {

// An IPv4 or IPv6 address (IPv6 possibly with a zone). An IPv4-mapped IPv6
// address (::ffff:a.b.c.d) is IPv6: it is not the same as the IPv4 address.
class IpAddr {
 public:
  enum class Family : uint8_t { kInvalid, kV4, kV6 };

  IpAddr() = default;
  static IpAddr V4(std::array<uint8_t, 4> b);
  static IpAddr V6(const std::array<uint8_t, 16>& b, std::string zone = "");

  bool IsValid() const { return family_ != Family::kInvalid; }
  bool Is4() const { return family_ == Family::kV4; }
  bool Is6() const { return family_ == Family::kV6; }
  bool Is4In6() const;
  Family family() const { return family_; }
  int BitLen() const { return Is4() ? 32 : Is6() ? 128 : 0; }
  const std::string& zone() const { return zone_; }
  IpAddr WithoutZone() const;
  // For an IPv4-mapped IPv6 address, the IPv4 address; otherwise itself.
  IpAddr Unmap() const;

  bool IsUnspecified() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;

  // 4 bytes for IPv4, 16 for IPv6.
  std::span<const uint8_t> bytes() const { return {bytes_.data(), Is4() ? 4u : Is6() ? 16u : 0u}; }
  // Dotted IPv4; RFC 5952 IPv6 (mapped ones as ::ffff:a.b.c.d) with "%zone".
  std::string ToString() const;

  bool operator==(const IpAddr& o) const = default;
  std::strong_ordering operator<=>(const IpAddr& o) const;

 private:
  Family family_ = Family::kInvalid;
  std::array<uint8_t, 16> bytes_{};
  std::string zone_;
};

// An address and a prefix length. The address keeps the bits beyond the
// length as written; Masked() clears them.
class IpPrefix {
 public:
  IpPrefix() = default;
  IpPrefix(IpAddr addr, int bits) : addr_(std::move(addr)), bits_(bits) {}

  bool IsValid() const { return addr_.IsValid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }
  const IpAddr& addr() const { return addr_; }
  int bits() const { return bits_; }
  IpPrefix Masked() const;
  // Same family, no zone on `a`, and the first bits() bits agree.
  bool Contains(const IpAddr& a) const;
  std::string ToString() const;

  bool operator==(const IpPrefix& o) const = default;

 private:
  IpAddr addr_;
  int bits_ = -1;
};

// Strict textual parsing: dotted-decimal IPv4 without leading zeros, IPv6
// with optional embedded IPv4 and an optional %zone.
Result<IpAddr> ParseAddr(std::string_view text);
// "addr/bits"; no zone; bits in range for the family.
Result<IpPrefix> ParsePrefix(std::string_view text);

// Address from kernel bytes (4 or 16); invalid for any other length.
IpAddr AddrFromBytes(std::span<const uint8_t> b);
// Text of raw address bytes the way the kernel's tools show them: dotted
// quad for 4 bytes and for IPv4-mapped 16 bytes, RFC 5952 otherwise; empty
// for no bytes.
std::string IpBytesString(std::span<const uint8_t> b);

// Link-layer addresses of 6, 8 or 20 octets as xx:xx:.., xx-xx-.. or xxxx.xxxx.xxxx.
Result<std::vector<uint8_t>> ParseMAC(std::string_view text);
// Lower-case two-digit groups joined by colons; empty for no bytes.
std::string FormatMAC(std::span<const uint8_t> b);

}  // namespace marrowgate
