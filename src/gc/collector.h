#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "base/log.h"
#include "base/steady_clock.h"
#include "base/time.h"
#include "config/config.h"
#include "index/index.h"
#include "metrics/metric.h"
#include "metrics/registry.h"
#include "registry/registry.h"
#include "registry/types.h"

namespace marrowgate::gc {

// What one sweep removed. `marked_routes_pruned` counts marked routes
// selected for removal, whether or not the removal then found them.
struct SweepResult {
  int64_t RoutesRemoved = 0;
  int64_t MarkedRoutesPruned = 0;
  int64_t NeighborsRemoved = 0;
  int64_t InterfacesRemoved = 0;

  bool RemovedAnything() const { return RoutesRemoved + NeighborsRemoved + InterfacesRemoved > 0; }
};

// Periodically forgets stale and marked routes, stale neighbours and
// (optionally) interfaces that have stayed empty, in the registry and the
// index. Kernel state is never touched.
class Collector {
 public:
  using RouteRemoved = std::function<void(const std::string& iface, const std::string& dst)>;
  using NeighborRemoved = std::function<void(const std::string& iface, const std::string& ip)>;
  using InterfaceRemoved = std::function<void(const std::string& iface)>;

  Collector(const config::Config& config, registry::Registry& registry, index::Index& index,
            Logger logger, const Clock& clock, const SteadyClock& steady_clock);

  // Any callback may be empty. Set before Run starts; the callbacks run on
  // the collector's thread with no registry or index lock held.
  void SetCallbacks(RouteRemoved on_route_removed, NeighborRemoved on_neighbor_removed,
                    InterfaceRemoved on_interface_removed);

  // Sweeps every GC.Interval until `token` is stopped; the first sweep comes
  // one interval after start. Returns at once when collection is disabled.
  void Run(std::stop_token token);

  // One collection pass.
  SweepResult Sweep();

  // What the sweeps removed; shared so that a scrape can outlive the collector.
  struct Metrics {
    metrics::Counter Sweeps, Routes, MarkedRoutes, Neighbors, Interfaces;
    void Record(const SweepResult& result);
    static void Register(metrics::Registry& registry, std::shared_ptr<const Metrics> m);
  };
  const std::shared_ptr<Metrics>& metrics() const { return metrics_; }

  // Whether an interface record qualifies for collection now.
  bool ShouldGCInterface(const registry::Interface& iface) const;

 private:
  const config::Config& config_;
  registry::Registry& registry_;
  index::Index& index_;
  Logger logger_;
  const Clock& clock_;               // ages of records
  const SteadyClock& steady_clock_;  // sweep ticks
  RouteRemoved on_route_removed_;
  NeighborRemoved on_neighbor_removed_;
  InterfaceRemoved on_interface_removed_;
  std::shared_ptr<Metrics> metrics_ = std::make_shared<Metrics>();
};

}  // namespace marrowgate::gc
