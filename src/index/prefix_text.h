#pragma once

#include <cstdint>
#include <string>

#include "index/prefix_table.h"

namespace marrowgate::index {

// Canonical CIDR text of a prefix given as its key, the same text that
// IpPrefix::ToString gives ("10.0.0.0/24", "2001:db8::/56",
// "::ffff:10.0.0.0/104"), without going through fmt on the lookup path.
std::string PrefixText4(uint32_t key, int len);
std::string PrefixText6(Uint128 key, int len);

}  // namespace marrowgate::index
