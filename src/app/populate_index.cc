#include "app/populate_index.h"

namespace marrowgate::app {

bool PopulateIndexFromRegistry(const registry::Registry& registry, index::Index& index,
                               const Logger& logger, std::stop_token stop) {
  // One interface copied at a time, so the registry's lock is not held while
  // the index fills: a snapshot of the whole registry would double its
  // memory at the peak of start-up, and the freed copy stays with the
  // allocator.
  for (const std::string& name : registry.ListInterfaces()) {
    if (stop.stop_requested()) return false;
    const std::optional<registry::Interface> found = registry.GetInterface(name);
    if (!found) continue;  // removed meanwhile
    const registry::Interface& iface = *found;
    for (const auto& route : iface.Routes) {
      if (auto st = index.AddIP(name, route.Dst); !st) {
        logger.Warn("failed to add route to index",
                    {{"interface", name}, {"dst", route.Dst}, {"error", st.error()}});
      }
    }
    for (const auto& neigh : iface.Neighbors) {
      if (auto st = index.AddIP(name, neigh.IP); !st) {
        logger.Warn("failed to add neighbor IP to index",
                    {{"interface", name}, {"ip", neigh.IP}, {"error", st.error()}});
      }
      index.AddMAC(name, neigh.MAC);
    }
  }
  const auto stats = index.Stats();
  logger.Info("populated index from registry", {{"ipv4_prefixes", stats.IPv4Prefixes},
                                                {"ipv6_prefixes", stats.IPv6Prefixes},
                                                {"mac_addresses", stats.MACAddresses}});
  return true;
}

}  // namespace marrowgate::app
