#include "app/populate_index.h"

namespace marrowgate::app {

bool PopulateIndexFromRegistry(const registry::Registry& registry, index::Index& index,
                               const Logger& logger, std::stop_token stop) {
  // A slice of interfaces at a time under the registry's shared lock: no
  // copy of the registry or of an interface (a copy per interface was half
  // of the fill's time at start-up), and writers wait at most for a slice.
  constexpr size_t kSlice = 512;
  std::optional<std::string> after;
  for (bool done = false; !done;) {
    if (stop.stop_requested()) return false;
    done = registry.VisitInterfaces(
        &after, kSlice, [&](const std::string& name, const registry::Interface& iface) {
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
        });
  }
  const auto stats = index.Stats();
  logger.Info("populated index from registry", {{"ipv4_prefixes", stats.IPv4Prefixes},
                                                {"ipv6_prefixes", stats.IPv6Prefixes},
                                                {"mac_addresses", stats.MACAddresses}});
  return true;
}

}  // namespace marrowgate::app
