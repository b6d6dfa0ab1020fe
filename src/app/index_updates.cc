/*
 * Applies the listener's events to the lookup index, reading the registry when an interface's
 * entries must be refilled. Two sets of names, one for routes and one for neighbours, mark the
 * interfaces still waiting for that.
 */
#include "app/index_updates.h"

namespace marrowgate::app {

void IndexUpdates::OnInterfaceRemoved(const std::string& name) {
  index_.RemoveInterface(name);
  routes_out_.insert(name);
  neighbors_out_.insert(name);
}

void IndexUpdates::OnRouteChange(const kernel::RouteChange& change) {
  // Erasing both tests and clears the mark, so a removal event triggers the refill too, and an
  // interface the registry lacks is not retried.
  if (routes_out_.erase(change.Interface) > 0) {
    const auto iface = registry_.GetInterface(change.Interface);
    if (!iface) return;
    for (const auto& route : iface->Routes) (void)index_.AddIP(change.Interface, route.Dst);
    return;
  }
  if (!change.Removed) (void)index_.AddIP(change.Interface, change.Dst);
}

void IndexUpdates::OnNeighborChange(const kernel::NeighborChange& change) {
  if (neighbors_out_.erase(change.Interface) > 0) {
    const auto iface = registry_.GetInterface(change.Interface);
    if (!iface) return;
    for (const auto& neigh : iface->Neighbors) {
      (void)index_.AddIP(change.Interface, neigh.IP);
      index_.AddMAC(change.Interface, neigh.MAC);
    }
    return;
  }
  if (change.Removed) return;
  (void)index_.AddIP(change.Interface, change.IP);
  index_.AddMAC(change.Interface, change.MAC);
}

}  // namespace marrowgate::app
