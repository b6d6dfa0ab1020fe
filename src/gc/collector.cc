/*
 * Removes routes and neighbours not seen within their TTL, routes marked as deleted long enough
 * ago and, if enabled, interfaces that have stayed empty. A sweep first copies the candidates out
 * of the registry, then removes each one from the registry, then from the index, and finally tells
 * the callback. The registry decides: if it no longer has the record, the index and the callback
 * are left alone. Run repeats sweeps on a ticker until its token is stopped.
 */
#include "gc/collector.h"

#include <vector>

#include "base/stop.h"
#include "base/wildcard.h"

namespace marrowgate::gc {

namespace {

// Holds copies because removal happens after ForEachRoute has returned, when the record may have
// changed or gone. Reason points at a string literal, so nothing has to free it.
struct RouteCandidate {
  std::string Iface;
  registry::Route Route;
  const char* Reason;
};

struct NeighborCandidate {
  std::string Iface;
  registry::Neighbor Neighbor;
};

}  // namespace

Collector::Collector(const config::Config& config, registry::Registry& registry,
                     index::Index& index, Logger logger, const Clock& clock,
                     const SteadyClock& steady_clock)
    : config_(config),
      registry_(registry),
      index_(index),
      logger_(std::move(logger)),
      clock_(clock),
      steady_clock_(steady_clock) {}

// A callback may be left empty, as Sweep tests it before calling. Set them before Run starts on
// another thread, since no lock guards these assignments; they are called on the sweeping thread.
void Collector::SetCallbacks(RouteRemoved on_route_removed, NeighborRemoved on_neighbor_removed,
                             InterfaceRemoved on_interface_removed) {
  on_route_removed_ = std::move(on_route_removed);
  on_neighbor_removed_ = std::move(on_neighbor_removed);
  on_interface_removed_ = std::move(on_interface_removed);
}

void Collector::Run(std::stop_token token) {
  const config::GCConfig& gc = config_.GC;
  if (!gc.Enabled) {
    logger_.Info("garbage collection disabled");
    return;
  }
  // Ticks that fall due during a long sweep collapse into one.
  Ticker ticker(steady_clock_, gc.Interval, "garbage collection");
  logger_.Info("garbage collection started", {{"interval", gc.Interval},
                                              {"route_ttl", gc.RouteTTL},
                                              {"route_prune_delay", gc.RoutePruneDelay},
                                              {"neighbor_ttl", gc.NeighborTTL}});
  while (ticker.Wait(token)) Sweep();
  // The token is seen only by Wait, so a stop request during a sweep takes effect after that sweep
  // has finished.
  logger_.Info("garbage collection stopped");
}

SweepResult Collector::Sweep() {
  const config::GCConfig& gc = config_.GC;
  // One clock reading serves all three cutoffs, so routes and neighbours are judged at the same
  // moment. With a 72-hour TTL, a route last seen 73 hours ago lies before route_cutoff and is
  // stale, while one seen exactly 72 hours ago is kept.
  const Time now = clock_.Now();
  const Time route_cutoff = now.Add(-gc.RouteTTL);
  const Time prune_cutoff = now.Add(-gc.RoutePruneDelay);
  const Time neighbor_cutoff = now.Add(-gc.NeighborTTL);
  SweepResult result;

  // Selection runs under the registry's read lock: it only appends.
  std::vector<RouteCandidate> routes;
  registry_.ForEachRoute([&](const std::string& iface, const registry::Route& route) {
    // A mark overrides LastSeen in both directions: with a 2-hour delay, a route marked 3 hours
    // ago is selected even if it was seen a minute ago.
    if (route.MarkedDeletedAt) {
      if (*route.MarkedDeletedAt < prune_cutoff) {
        routes.push_back({iface, route, "marked-deleted"});
        ++result.MarkedRoutesPruned;
      }
      // A younger mark keeps the route however old its LastSeen is.
    } else if (route.LastSeen < route_cutoff) {
      routes.push_back({iface, route, "stale"});
    }
  });
  std::vector<NeighborCandidate> neighbors;
  registry_.ForEachNeighbor([&](const std::string& iface, const registry::Neighbor& neighbor) {
    if (neighbor.LastSeen < neighbor_cutoff) neighbors.push_back({iface, neighbor});
  });

  // Decisions stand as selected; a record gone since then is skipped quietly.
  for (const RouteCandidate& c : routes) {
    if (!registry_.RemoveRoute(c.Iface, c.Route.Dst)) continue;
    (void)index_.RemoveIP(c.Iface, c.Route.Dst);
    if (on_route_removed_) on_route_removed_(c.Iface, c.Route.Dst.str());
    logger_.Debug("GC'd route", {{"interface", c.Iface},
                                 {"dst", c.Route.Dst},
                                 {"reason", c.Reason},
                                 {"last_seen", c.Route.LastSeen},
                                 {"marked_deleted_at", c.Route.MarkedDeletedAt}});
    ++result.RoutesRemoved;
  }
  for (const NeighborCandidate& c : neighbors) {
    if (!registry_.RemoveNeighbor(c.Iface, c.Neighbor.IP)) continue;
    index_.RemoveMAC(c.Iface, c.Neighbor.MAC);
    (void)index_.RemoveIP(c.Iface, c.Neighbor.IP);
    if (on_neighbor_removed_) on_neighbor_removed_(c.Iface, c.Neighbor.IP.str());
    logger_.Debug(
        "GC'd stale neighbor",
        {{"interface", c.Iface}, {"ip", c.Neighbor.IP}, {"last_seen", c.Neighbor.LastSeen}});
    ++result.NeighborsRemoved;
  }

  if (config_.InterfaceGC.Enabled) {
    // The loop walks a copy, so RemoveInterface cannot disturb the iteration. It is taken after
    // the removals above and therefore reflects them.
    const registry::State snapshot = registry_.Snapshot();
    for (const auto& [key, iface] : snapshot.Interfaces) {
      if (!ShouldGCInterface(iface)) continue;
      const std::string name = key.str();
      // A dry run covers interfaces only; routes and neighbours have already been removed by now.
      // The interface is logged but not counted.
      if (config_.InterfaceGC.DryRun) {
        logger_.Info("would GC interface (dry-run)", {{"interface", name},
                                                      {"created_at", iface.CreatedAt},
                                                      {"empty_since", iface.EmptySince}});
        continue;
      }
      if (!registry_.RemoveInterface(name)) continue;
      index_.RemoveInterface(name);
      if (on_interface_removed_) on_interface_removed_(name);
      logger_.Info("GC'd empty interface", {{"interface", name},
                                            {"created_at", iface.CreatedAt},
                                            {"empty_since", iface.EmptySince}});
      ++result.InterfacesRemoved;
    }
  }

  if (result.RemovedAnything()) {
    logger_.Info("GC sweep completed", {{"routes_removed", result.RoutesRemoved},
                                        {"marked_routes_pruned", result.MarkedRoutesPruned},
                                        {"neighbors_removed", result.NeighborsRemoved},
                                        {"interfaces_removed", result.InterfacesRemoved}});
  }
  // Recorded after each sweep, including one that removed nothing.
  metrics_->Record(result);
  return result;
}

// An interface goes only if no protected pattern matches its name, it is at least MinAge old, and
// it is empty now and has been for at least EmptyFor. With both at 7 days, one created 10 days ago
// and empty for 6 is kept.
bool Collector::ShouldGCInterface(const registry::Interface& iface) const {
  const config::InterfaceGCConfig& igc = config_.InterfaceGC;
  for (const std::string& pattern : igc.ProtectedPatterns) {
    // A malformed pattern matches nothing.
    if (auto m = WildcardMatch(pattern, iface.Name); m && *m) return false;
  }
  if (clock_.Now().Sub(iface.CreatedAt) < igc.MinAge) return false;
  if (!iface.IsEmpty()) return false;
  // Without a recorded start, the length of the empty period is unknown, so the interface is kept.
  if (!iface.EmptySince) return false;
  return clock_.Now().Sub(*iface.EmptySince) >= igc.EmptyFor;
}

}  // namespace marrowgate::gc
