#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "index/prefix_table.h"

namespace marrowgate::index {

// Canonical CIDR text of a prefix given as its key, the same text that
// IpPrefix::ToString gives ("10.0.0.0/24", "2001:db8::/56",
// "::ffff:10.0.0.0/104"), without going through fmt on the lookup path.
std::string PrefixText4(uint32_t key, int len);
std::string PrefixText6(Uint128 key, int len);

// The common case of address parsing without building an IpAddr: a dotted
// quad exactly as ParseAddr accepts it (four decimal fields of 0-255, no
// leading zeros), as a key. Anything else gives nullopt and goes to ParseAddr.
std::optional<uint32_t> ParseDottedQuad(std::string_view text);

// Likewise for IPv6 text of hex groups and at most one "::", as ParseAddr
// reads it; text with an embedded IPv4 address or a zone gives nullopt.
std::optional<Uint128> ParsePlainIPv6(std::string_view text);

}  // namespace marrowgate::index
