#pragma once

#include <memory>

#include "kernel/records.h"
#include "metrics/metric.h"
#include "metrics/registry.h"

namespace marrowgate::kernel {

struct ScanResult;

// What the event listener counts. Each counter sits on its own cache line,
// so counting costs the event path one uncontended relaxed add.
struct ListenerMetrics {
  metrics::Counter LinkNew, LinkDel, RouteNew, RouteDel, NeighNew, NeighDel;
  // A subscription's receive buffer overflowed and events were lost.
  metrics::Counter LinkOverruns, RouteOverruns, NeighOverruns;

  // An event by its message type; a type that is neither new nor del is not
  // counted.
  void CountLink(int type) { Count(type, kRtmNewLink, kRtmDelLink, LinkNew, LinkDel); }
  void CountRoute(int type) { Count(type, kRtmNewRoute, kRtmDelRoute, RouteNew, RouteDel); }
  void CountNeigh(int type) { Count(type, kRtmNewNeigh, kRtmDelNeigh, NeighNew, NeighDel); }

  static void Register(metrics::Registry& registry, std::shared_ptr<const ListenerMetrics> m);

 private:
  static void Count(int type, int new_type, int del_type, metrics::Counter& on_new,
                    metrics::Counter& on_del) {
    if (type == new_type) {
      on_new.Inc();
    } else if (type == del_type) {
      on_del.Inc();
    }
  }
};

// What the kernel scans found and how long they took, start-up and periodic.
struct ScanMetrics {
  metrics::Counter Scans, IncompleteScans, RoutesNew, NeighborsNew;
  metrics::Histogram Duration{metrics::DurationBuckets()};

  void Record(const ScanResult& result);
  static void Register(metrics::Registry& registry, std::shared_ptr<const ScanMetrics> m);
};

}  // namespace marrowgate::kernel
