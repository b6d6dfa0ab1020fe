#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "kernel/syncer.h"
#include "metrics/metric.h"
#include "metrics/registry.h"
#include "registry/registry.h"

namespace marrowgate::app {

// marrowgate_build_info{version,commit} 1.
void RegisterBuildInfo(metrics::Registry& metrics, const std::string& version,
                       const std::string& commit);

// The registry's records by kind and family, its deletion marks and unsaved
// changes, read once per scrape (one pass over the records, the one the
// statistics endpoint makes), and the state file's write counts. `registry`
// must outlive every scrape.
void RegisterRegistryMetrics(metrics::Registry& metrics, const registry::Registry& registry,
                             const config::Config& config);

// Registers the outcome of the start-up restore.
void RecordRestore(metrics::Registry& metrics, const kernel::SyncResult& result);

// The outcome of the start-up restore into the kernel.
struct RestoreMetrics {
  metrics::Counter InterfacesCreated, InterfacesExisting, InterfacesFailed;
  metrics::Counter RoutesRestored, RoutesFailed, NeighborsRestored, NeighborsFailed;
  metrics::Gauge Duration;

  void Record(const kernel::SyncResult& result);
  static void Register(metrics::Registry& registry, std::shared_ptr<const RestoreMetrics> m);
};

}  // namespace marrowgate::app
