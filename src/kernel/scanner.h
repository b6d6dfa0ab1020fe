#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/steady_clock.h"
#include "base/time.h"
#include "config/config.h"
#include "kernel/kernel_metrics.h"
#include "kernel/operations.h"
#include "registry/registry.h"

namespace marrowgate::kernel {

struct ScanResult {
  Time StartTime;
  marrowgate::Duration Duration{};
  int64_t InterfacesScanned = 0;
  int64_t RoutesDiscovered = 0;
  int64_t NeighborsDiscovered = 0;
  int64_t RoutesNew = 0;
  int64_t NeighborsNew = 0;
  // Failures that left the scan incomplete.
  std::vector<Error> Errors;
  // The pass was stopped before it saw every interface.
  bool Stopped = false;

  // The "kernel scan completed" (or "kernel scan stopped") record.
  void LogSummary(const Logger& logger) const;
};

// What RemoveVanished took out of the registry, in removal order.
struct VanishedResult {
  // Interface and destination of each removed route.
  std::vector<registry::RouteRef> Routes;
  // Interface and IP address text of each removed neighbour.
  std::vector<std::pair<std::string, std::string>> Neighbors;
  // Failures that left the pass incomplete; nothing was removed on their account.
  std::vector<Error> Errors;
};

enum class ObjectKind { kRoute, kNeighbor };

// Reads the kernel's links, routes and neighbours and records the
// subscriber ones in the registry. Scan only adds and refreshes, and calls
// no callbacks; RemoveVanished is the one pass that removes.
class Scanner {
 public:
  Scanner(const config::Config& config, registry::Registry& registry, Logger logger,
          NetlinkOperations& nl);
  // Stops the periodic task, if any, and waits for it.
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // One pass on the caller's thread. It costs one link dump and one route
  // and neighbour dump per family, shared out among the interfaces. A stop
  // of `stop` ends it after the interface at hand.
  ScanResult Scan(std::stop_token stop = {});

  // Removes from the registry the routes (or neighbours) of subscriber
  // interfaces that the kernel lists but that the kernel no longer holds,
  // after events reporting their deletion were lost. A recorded interface
  // the kernel does not list keeps its entries: they are what a restore
  // puts back, as after an interface deletion. A route counts as held when
  // any routing table has its destination on the interface, a neighbour
  // when the interface has an entry of its address in any state. When a
  // dump fails nothing is removed. Calls no callbacks.
  VanishedResult RemoveVanished(ObjectKind kind);

  // Scans every `interval` of `clock` (which outlives the task) until `ctx`
  // stops; a zero or negative interval disables it. Returns at once. Called
  // once.
  void StartPeriodic(std::stop_token ctx, marrowgate::Duration interval, const SteadyClock& clock);

  // What the scans found; shared so that a scrape can outlive the scanner.
  const std::shared_ptr<ScanMetrics>& metrics() const { return metrics_; }

 private:
  const config::Config& config_;
  registry::Registry& registry_;
  Logger logger_;
  NetlinkOperations& nl_;
  std::shared_ptr<ScanMetrics> metrics_ = std::make_shared<ScanMetrics>();
  std::stop_source periodic_stop_;
  std::jthread periodic_;
};

std::unique_ptr<Scanner> NewScanner(const config::Config& config, registry::Registry& registry,
                                    Logger logger, NetlinkOperations& nl);

}  // namespace marrowgate::kernel
