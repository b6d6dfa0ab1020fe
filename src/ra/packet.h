#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace marrowgate::ra {

inline constexpr size_t kRAFrameLen = 78;
inline constexpr size_t kICMPv6RALen = 24;
inline constexpr uint16_t kRouterLifetimeSeconds = 1800;

// The whole Ethernet frame of one unsolicited Router Advertisement sent to
// all nodes: M and O flags set, default-router lifetime 1800 s, no prefix,
// the source link-layer address option. At most 6 bytes of `mac` are used
// (a shorter one is zero-filled); `src` is taken as 16 bytes, a 4-byte value
// as its IPv4-mapped form and any other length as ::.
std::vector<uint8_t> BuildRAPacket(std::span<const uint8_t> mac, std::span<const uint8_t> src);

// The 24-byte ICMPv6 Router Advertisement with its checksum, addressed from
// `src` to ff02::1; `src` is read as BuildRAPacket reads it.
std::vector<uint8_t> BuildICMPv6RA(std::span<const uint8_t> mac, std::span<const uint8_t> src);

// The ICMPv6 checksum over the IPv6 pseudo-header and `message` (whose own
// checksum field must be zero), in host order. At most 16 bytes of `src` and
// `dst` are used; shorter ones are zero-filled.
uint16_t ICMPv6Checksum(std::span<const uint8_t> src, std::span<const uint8_t> dst,
                        std::span<const uint8_t> message);

}  // namespace marrowgate::ra
