#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "config/config.h"
#include "kernel/operations.h"
#include "registry/registry.h"

namespace marrowgate::kernel {

struct SyncResult {
  Time StartTime;
  marrowgate::Duration Duration{};
  int64_t InterfacesTotal = 0;
  int64_t InterfacesCreated = 0;
  int64_t InterfacesExisting = 0;
  int64_t InterfacesFailed = 0;
  int64_t RoutesTotal = 0;
  int64_t RoutesRestored = 0;
  int64_t RoutesFailed = 0;
  int64_t NeighborsTotal = 0;
  int64_t NeighborsRestored = 0;
  int64_t NeighborsFailed = 0;
  // One entry per failed interface: "interface <name>: <cause>".
  std::vector<Error> Errors;
  // The run was stopped before it reached every interface.
  bool Stopped = false;

  bool Success() const { return InterfacesFailed == 0; }
  // The "sync completed" record.
  void LogSummary(const Logger& logger) const;
};

// Puts the recorded interfaces, routes and neighbours back into the kernel
// once at start-up. Objects that already exist count as restored.
class Syncer {
 public:
  Syncer(const config::Config& config, registry::Registry& registry, Logger logger,
         NetlinkOperations& nl);

  // Runs on the caller's thread; skipped in the "vpp" data-plane mode. A
  // stop of `stop` ends it after the interface at hand.
  SyncResult Sync(std::stop_token stop = {});

 private:
  const config::Config& config_;
  registry::Registry& registry_;
  Logger logger_;
  NetlinkOperations& nl_;
};

std::unique_ptr<Syncer> NewSyncer(const config::Config& config, registry::Registry& registry,
                                  Logger logger, NetlinkOperations& nl);

}  // namespace marrowgate::kernel
