#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kernel/records.h"

namespace marrowgate::kernel {

// rtnetlink requests built as bytes (sequence number 0; the socket stamps
// its own), and decoders of the kernel's messages. No socket involved.
// Every request fails for a value too long for its attribute.

// Fails for a VLAN id that does not fit the 16-bit attribute: cut down to
// 16 bits it could name a different, valid VLAN.
Result<std::vector<uint8_t>> LinkAddRequest(const Link& link);
// By index when `index` > 0, otherwise by name.
Result<std::vector<uint8_t>> LinkGetRequest(int index, std::string_view name);
Result<std::vector<uint8_t>> LinkDumpRequest();
Result<std::vector<uint8_t>> LinkSetUpRequest(int index);
// Fails when destination, source and gateway are of different families, or
// the metric does not fit 32 bits.
Result<std::vector<uint8_t>> RouteAddRequest(const Route& route);
Result<std::vector<uint8_t>> RouteDumpRequest(int family);
Result<std::vector<uint8_t>> NeighSetRequest(const Neigh& neigh);
// With `link_index` > 0 the kernel is asked to dump that interface only.
Result<std::vector<uint8_t>> NeighDumpRequest(int family, int link_index);

Result<Link> DecodeLink(const nlmsghdr* nlh);
Result<Route> DecodeRoute(const nlmsghdr* nlh);
Result<Neigh> DecodeNeigh(const nlmsghdr* nlh);

// The family of an address for a request: IPv4 when it has an IPv4 form.
int FamilyOf(const IpAddr& ip);

}  // namespace marrowgate::kernel
