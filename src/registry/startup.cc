/*
 * Builds the predicates that decide which recorded routes and neighbours survive start-up.
 */
#include "registry/startup.h"

#include "base/netaddr.h"

namespace marrowgate::registry {

std::function<bool(const Route&)> KeepRouteOnStartup(const config::Config& config) {
  return [prefixes = config.CustomerPrefixes](const Route& r) {
    if (r.Type != "unicast") return false;
    // An empty prefix list means no restriction.
    return prefixes.empty() || config::PrefixesContain(prefixes, r.Dst);
  };
}

std::function<bool(const Neighbor&)> KeepNeighborOnStartup() {
  return [](const Neighbor& n) {
    auto ip = ParseAddr(n.IP);
    if (!ip || !ip->zone().empty()) return false;
    // An IPv4-mapped address is judged as the IPv4 address it carries.
    const IpAddr addr = ip->Unmap();
    if (addr.IsUnspecified() || addr.IsMulticast()) return false;
    auto mac = ParseMAC(n.MAC);
    // The lowest bit of the first octet marks a group address: 01:00:5e:00:00:01 is dropped,
    // 02:00:00:00:00:01 is kept.
    return mac && !mac->empty() && ((*mac)[0] & 0x01) == 0;
  };
}

}  // namespace marrowgate::registry
