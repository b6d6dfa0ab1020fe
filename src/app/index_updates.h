#pragma once

#include <string>
#include <unordered_set>

#include "index/index.h"
#include "kernel/listener.h"
#include "registry/registry.h"

namespace marrowgate::app {

// Keeps the index in step with the listener's events, one entry per event.
// Removed routes and neighbours stay in the index until garbage collection
// or the interface's removal takes them out. After an interface left the
// index, its next route (or neighbour) event puts back every route (or
// neighbour) the registry still records for it, once.
// Called on the listener's thread only.
class IndexUpdates {
 public:
  IndexUpdates(const registry::Registry& registry, index::Index& index)
      : registry_(registry), index_(index) {}

  void OnInterfaceRemoved(const std::string& name);
  void OnRouteChange(const kernel::RouteChange& change);
  void OnNeighborChange(const kernel::NeighborChange& change);

 private:
  const registry::Registry& registry_;
  index::Index& index_;
  // Interfaces taken out of the index whose recorded routes (neighbours)
  // have not been put back since.
  std::unordered_set<std::string> routes_out_;
  std::unordered_set<std::string> neighbors_out_;
};

}  // namespace marrowgate::app
