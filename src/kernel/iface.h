#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace marrowgate::kernel {

// The VLAN tags a subscriber interface name carries: <base>.<outer> or
// <base>.<outer>.<inner>.
struct InterfaceInfo {
  std::string Name;
  int64_t OuterVLAN = 0;
  std::optional<int64_t> InnerVLAN;

  bool IsQinQ() const { return InnerVLAN.has_value(); }
  bool operator==(const InterfaceInfo&) const = default;
};

// Reads the tags from a name. No range check: the kernel judges VLAN ids
// when the interface is created.
Result<InterfaceInfo> ParseInterfaceName(std::string_view name);

// The single-tagged interface under a double-tagged one; empty otherwise.
std::string ParentInterfaceName(std::string_view name);

// The trunk's name: the text before the first dot.
std::string BaseInterfaceName(std::string_view name);

// Whether one of the shell-style patterns matches the whole name. A malformed
// pattern matches nothing.
bool MatchesFilter(std::string_view name, const std::vector<std::string>& patterns);

}  // namespace marrowgate::kernel
