/*
 * Publishes the build's identity, the registry's record counts and the start-up restore's outcome
 * as metrics. Each group of metrics lives in one shared object: its members are added to the
 * metrics registry by name and label, and ownership is then passed over with Hold. Build and
 * restore values are set once, while the registry's counts are refreshed by a scrape callback.
 */
#include "app/daemon_metrics.h"

#include <chrono>

namespace marrowgate::app {
namespace {

// The registry's counts as gauges, refreshed by each scrape.
struct RecordGauges {
  metrics::Gauge Interfaces, RoutesV4, RoutesV6, NeighborsV4, NeighborsV6, MarkedRoutes;
  // SaveInterval is the exception to the refresh: it is set once, at registration, from the
  // configuration.
  metrics::Gauge Unsaved, LastSync, SaveInterval;
};

}  // namespace

void RegisterBuildInfo(metrics::Registry& m, const std::string& version,
                       const std::string& commit) {
  auto one = std::make_shared<metrics::Gauge>();
  one->Set(1);
  m.Add("marrowgate_build_info", "The running build: always 1, with its version and commit.", *one,
        {{"version", version}, {"commit", commit}});
  m.Hold(std::move(one));
}

void RegisterRegistryMetrics(metrics::Registry& m, const registry::Registry& registry,
                             const config::Config& config) {
  auto g = std::make_shared<RecordGauges>();
  g->SaveInterval.Set(std::chrono::duration<double>(config.SyncInterval).count());
  // The callback keeps a plain pointer, which stays valid because Hold below takes over the
  // object; it has to be read here, before that move empties g.
  m.OnScrape([&registry, g = g.get()] {
    const registry::RegistryStats s = registry.Stats();
    g->Interfaces.Set(static_cast<double>(s.InterfaceCount));
    // Stats gives a total and its IPv6 share, so IPv4 is the difference: 10 routes with 3 IPv6
    // ones are shown as 7 and 3. Both come from the same result, so the families add up to the
    // total.
    g->RoutesV4.Set(static_cast<double>(s.RouteCount - s.IPv6RouteCount));
    g->RoutesV6.Set(static_cast<double>(s.IPv6RouteCount));
    g->NeighborsV4.Set(static_cast<double>(s.NeighborCount - s.IPv6NeighborCount));
    g->NeighborsV6.Set(static_cast<double>(s.IPv6NeighborCount));
    g->MarkedRoutes.Set(static_cast<double>(s.MarkedRouteCount));
    g->Unsaved.Set(s.Dirty ? 1 : 0);
    // A zero time is reported as 0 explicitly instead of being converted; otherwise nanoseconds
    // become seconds, so 1500000000 gives 1.5.
    g->LastSync.Set(s.LastSync.IsZero() ? 0 : static_cast<double>(s.LastSync.UnixNanos()) / 1e9);
  });
  m.Add("marrowgate_interfaces", "Subscriber interfaces recorded.", g->Interfaces);
  m.Add("marrowgate_routes", "Routes recorded, by address family.", g->RoutesV4,
        {{"family", "ipv4"}});
  m.Add("marrowgate_routes", "", g->RoutesV6, {{"family", "ipv6"}});
  m.Add("marrowgate_neighbors", "Neighbor entries recorded, by address family.", g->NeighborsV4,
        {{"family", "ipv4"}});
  m.Add("marrowgate_neighbors", "", g->NeighborsV6, {{"family", "ipv6"}});
  m.Add("marrowgate_routes_marked_for_deletion", "Recorded routes marked for deletion.",
        g->MarkedRoutes);
  m.Add("marrowgate_state_file_unsaved_changes",
        "1 while the registry holds changes not yet written to the state file.", g->Unsaved);
  m.Add("marrowgate_state_file_last_sync_timestamp_seconds",
        "Unix time the state file was last written, or loaded at start-up, successfully; 0 "
        "before either.",
        g->LastSync);
  m.Add("marrowgate_state_file_write_interval_seconds",
        "The configured period of state-file writes.", g->SaveInterval);
  // Comes after the Add calls because they still read through g, which is null once moved.
  m.Hold(std::move(g));
  registry::SaveMetrics::Register(m, registry.save_metrics());
}

void RecordRestore(metrics::Registry& metrics, const kernel::SyncResult& result) {
  auto m = std::make_shared<RestoreMetrics>();
  // Recorded before registration, which takes the object as const.
  m->Record(result);
  RestoreMetrics::Register(metrics, std::move(m));
}

// Counters are incremented but Duration is overwritten, so a second call on the same object would
// add up the counts and keep only the latest duration.
void RestoreMetrics::Record(const kernel::SyncResult& r) {
  InterfacesCreated.Inc(static_cast<uint64_t>(r.InterfacesCreated));
  InterfacesExisting.Inc(static_cast<uint64_t>(r.InterfacesExisting));
  InterfacesFailed.Inc(static_cast<uint64_t>(r.InterfacesFailed));
  RoutesRestored.Inc(static_cast<uint64_t>(r.RoutesRestored));
  RoutesFailed.Inc(static_cast<uint64_t>(r.RoutesFailed));
  NeighborsRestored.Inc(static_cast<uint64_t>(r.NeighborsRestored));
  NeighborsFailed.Inc(static_cast<uint64_t>(r.NeighborsFailed));
  Duration.Set(std::chrono::duration<double>(r.Duration).count());
}

void RestoreMetrics::Register(metrics::Registry& m, std::shared_ptr<const RestoreMetrics> r) {
  // One metric name covers all the outcomes; the kind and result labels tell the series apart, so
  // each pair must stay unique.
  const std::string name = "marrowgate_restore_results_total";
  const std::string help =
      "Recorded state put back into the kernel at start-up, by kind and result.";
  m.Add(name, help, r->InterfacesCreated, {{"kind", "interface"}, {"result", "created"}});
  m.Add(name, help, r->InterfacesExisting, {{"kind", "interface"}, {"result", "existing"}});
  m.Add(name, help, r->InterfacesFailed, {{"kind", "interface"}, {"result", "failed"}});
  m.Add(name, help, r->RoutesRestored, {{"kind", "route"}, {"result", "restored"}});
  m.Add(name, help, r->RoutesFailed, {{"kind", "route"}, {"result", "failed"}});
  m.Add(name, help, r->NeighborsRestored, {{"kind", "neighbor"}, {"result", "restored"}});
  m.Add(name, help, r->NeighborsFailed, {{"kind", "neighbor"}, {"result", "failed"}});
  m.Add("marrowgate_restore_duration_seconds", "Time the start-up restore took.", r->Duration);
  m.Hold(std::move(r));
}

}  // namespace marrowgate::app
