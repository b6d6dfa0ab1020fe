#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/netaddr.h"

namespace marrowgate::kernel {

// Acceptance rules shared by the listener and the scanner, so a route or
// neighbour is treated the same whichever path sees it.

// Unicast, and inside the customer prefixes when any are configured.
bool RouteIngestible(int route_type, std::string_view dst, const std::vector<IpPrefix>& prefixes);

// A usable unicast address and a usable unicast MAC.
bool NeighborIngestible(std::span<const uint8_t> ip, std::span<const uint8_t> mac);

std::string RouteTypeString(int route_type);
std::string NeighStateString(int state);

// CIDR text of a kernel destination as given (host bits kept); empty when absent.
std::string FormatDst(const std::optional<IpPrefix>& dst);
// Usual text of a kernel address; empty when absent.
std::string IpStr(const IpAddr& ip);

}  // namespace marrowgate::kernel
