/*
 * Adds each sweep's totals to running counters and exposes them to scrapes, the removals under one
 * metric name split by kind.
 */
#include "gc/collector.h"

namespace marrowgate::gc {

void Collector::Metrics::Record(const SweepResult& result) {
  Sweeps.Inc();
  // Totals must not be negative: the cast would turn -1 into 2^64 - 1.
  Routes.Inc(static_cast<uint64_t>(result.RoutesRemoved));
  MarkedRoutes.Inc(static_cast<uint64_t>(result.MarkedRoutesPruned));
  Neighbors.Inc(static_cast<uint64_t>(result.NeighborsRemoved));
  Interfaces.Inc(static_cast<uint64_t>(result.InterfacesRemoved));
}

void Collector::Metrics::Register(metrics::Registry& r, std::shared_ptr<const Metrics> m) {
  r.Add("marrowgate_gc_sweeps_total", "Garbage-collection sweeps run.", m->Sweeps);
  const std::string removed = "marrowgate_gc_removed_total";
  const std::string help =
      "Records garbage collection removed from the registry, by kind; marked routes are "
      "also counted as routes.";
  r.Add(removed, help, m->Routes, {{"kind", "route"}});
  // Overlaps the route series, so a sum over kinds counts marked routes twice.
  r.Add(removed, help, m->MarkedRoutes, {{"kind", "marked_route"}});
  r.Add(removed, help, m->Neighbors, {{"kind", "neighbor"}});
  r.Add(removed, help, m->Interfaces, {{"kind", "interface"}});
  // Comes last because the move empties `m`, which the lines above read through.
  r.Hold(std::move(m));
}

}  // namespace marrowgate::gc
