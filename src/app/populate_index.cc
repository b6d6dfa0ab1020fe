#include "app/populate_index.h"

namespace marrowgate::app {

bool PopulateIndexFromRegistry(const registry::Registry& registry, index::Index& index,
                               const Logger& logger, std::stop_token stop) {
  // A snapshot, so the registry's lock is not held while the index fills.
  const registry::State state = registry.Snapshot();
  for (const auto& [name, iface] : state.Interfaces) {
    if (stop.stop_requested()) return false;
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
