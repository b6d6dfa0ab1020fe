/*
 * Keeps the registry in step with kernel link, route and neighbour events and reports changes
 * through callbacks. Run fills the link cache, opens three subscriptions and takes updates from
 * their queues in one loop. The route and neighbour handlers resolve the link index to a name
 * through link_cache_, apply the filters, change the registry and then call back. When a queue
 * closes after an overrun, Recover opens a new one, and Resync compares the registry before and
 * after a scan to make up for the lost events.
 */
#include "kernel/listener.h"

#include <map>
#include <set>
#include <vector>

#include "base/netaddr.h"
#include "kernel/iface.h"
#include "kernel/ingest.h"
#include "kernel/tag_protocol.h"

namespace marrowgate::kernel {
namespace {

// Long enough to be idle; the stop token and every queue wake the wait early.
constexpr Duration kIdleWait = std::chrono::hours(1);

}  // namespace

// scanner_ takes logger_ and not the logger parameter, which has been moved from by then; this
// needs logger_ declared before scanner_ in the class.
Listener::Listener(const config::Config& config, registry::Registry& registry, Logger logger,
                   NetlinkOperations& nl, NetlinkSubscriber& subscriber)
    : config_(config),
      registry_(registry),
      logger_(std::move(logger)),
      nl_(nl),
      subscriber_(subscriber),
      scanner_(config, registry, logger_, nl) {}

std::unique_ptr<Listener> NewListener(const config::Config& config, registry::Registry& registry,
                                      Logger logger, NetlinkOperations& nl,
                                      NetlinkSubscriber& subscriber) {
  return std::make_unique<Listener>(config, registry, std::move(logger), nl, subscriber);
}

// Assigns without a lock while Run's loop reads the same members, so call it before Run starts.
void Listener::SetCallbacks(InterfaceCallback on_interface_added,
                            InterfaceCallback on_interface_removed, RouteCallback on_route_change,
                            NeighborCallback on_neighbor_change) {
  on_interface_added_ = std::move(on_interface_added);
  on_interface_removed_ = std::move(on_interface_removed);
  on_route_change_ = std::move(on_route_change);
  on_neighbor_change_ = std::move(on_neighbor_change);
}

Status Listener::Run(std::stop_token ctx) {
  if (auto s = InitLinkCache(); !s) return Wrap("initializing link cache", s.error());
  auto links = subscriber_.SubscribeLink(ctx);
  if (!links) return Wrap("subscribing to link updates", links.error());
  auto routes = subscriber_.SubscribeRoute(ctx);
  if (!routes) return Wrap("subscribing to route updates", routes.error());
  auto neighs = subscriber_.SubscribeNeigh(ctx);
  if (!neighs) return Wrap("subscribing to neighbor updates", neighs.error());

  auto waker = std::make_shared<Waker>();
  (*links)->SetWaker(waker);
  (*routes)->SetWaker(waker);
  (*neighs)->SetWaker(waker);
  logger_.Info("netlink listener started");
  if (on_started_) on_started_();

  auto stopping = [&]() -> Status {
    logger_.Info("netlink listener stopping");
    return {};
  };
  LinkUpdate link_update;
  RouteUpdate route_update;
  NeighUpdate neigh_update;
  while (true) {
    // Read before the queues are tried: an update that arrives after its queue was found empty
    // makes the generation differ from seen, so Wait does not sleep through it.
    const uint64_t seen = waker->Generation();
    if (ctx.stop_requested()) return stopping();
    bool took = false;
    // At most one item per queue and round, so a flood of one kind cannot hold up the other two.
    switch ((*links)->TryTake(&link_update)) {
      case UpdateQueue<LinkUpdate>::Take::kItem:
        HandleLinkUpdate(link_update);
        took = true;
        break;
      case UpdateQueue<LinkUpdate>::Take::kClosed:
        // A close during shutdown is a normal end, one after an overrun is repaired by Recover,
        // and any other ends Run with an error.
        if (ctx.stop_requested()) return stopping();
        if (!(*links)->Overran()) return Fail("link subscription closed");
        if (auto s = Recover(
                "link", *links, [&] { return subscriber_.SubscribeLink(ctx); }, waker);
            !s) {
          return s;
        }
        took = true;
        break;
      case UpdateQueue<LinkUpdate>::Take::kEmpty:
        break;
    }
    switch ((*routes)->TryTake(&route_update)) {
      case UpdateQueue<RouteUpdate>::Take::kItem:
        HandleRouteUpdate(route_update);
        took = true;
        break;
      case UpdateQueue<RouteUpdate>::Take::kClosed:
        if (ctx.stop_requested()) return stopping();
        if (!(*routes)->Overran()) return Fail("route subscription closed");
        if (auto s = Recover(
                "route", *routes, [&] { return subscriber_.SubscribeRoute(ctx); }, waker);
            !s) {
          return s;
        }
        took = true;
        break;
      case UpdateQueue<RouteUpdate>::Take::kEmpty:
        break;
    }
    switch ((*neighs)->TryTake(&neigh_update)) {
      case UpdateQueue<NeighUpdate>::Take::kItem:
        HandleNeighUpdate(neigh_update);
        took = true;
        break;
      case UpdateQueue<NeighUpdate>::Take::kClosed:
        if (ctx.stop_requested()) return stopping();
        if (!(*neighs)->Overran()) return Fail("neighbor subscription closed");
        if (auto s = Recover(
                "neighbor", *neighs, [&] { return subscriber_.SubscribeNeigh(ctx); }, waker);
            !s) {
          return s;
        }
        took = true;
        break;
      case UpdateQueue<NeighUpdate>::Take::kEmpty:
        break;
    }
    if (!took) {
      // Idle and Busy enclose only the wait; handlers and Recover run as busy.
      liveness_.Idle();
      waker->Wait(ctx, seen, kIdleWait);
      liveness_.Busy();
    }
  }
}

// Counts and reports the overrun, swaps a new subscription into the caller's queue and repairs the
// registry through Resync. kind must be "link", "route" or "neighbor", because the branches here
// and in Resync compare that text. Only a failed reopening returns an error and so ends Run; scan
// failures are just logged by Resync.
template <typename T, typename Subscribe>
Status Listener::Recover(const std::string& kind, QueuePtr<T>& queue, Subscribe subscribe,
                         const std::shared_ptr<Waker>& waker) {
  logger_.Warn("netlink subscription overrun, resynchronising", {{"kind", kind}});
  if (kind == "link") {
    metrics_->LinkOverruns.Inc();
  } else if (kind == "route") {
    metrics_->RouteOverruns.Inc();
  } else {
    metrics_->NeighOverruns.Inc();
  }
  if (on_overrun_) on_overrun_(kind);
  // Reopened before the scan: whatever changes after the scan's dumps then
  // arrives as events on the new subscription.
  auto reopened = subscribe();
  if (!reopened) {
    return Wrap(kind + " subscription closed", Error("reopening after overrun", reopened.error()));
  }
  queue = std::move(*reopened);
  // The waker was set on the old queue; without it here, new events would not end Run's wait.
  queue->SetWaker(waker);
  Resync(kind);
  return {};
}

namespace {

// What the registry records, per interface: route destinations, and the MAC
// of each neighbour address.
struct RecordedEntries {
  std::set<std::string> Routes;
  std::map<std::string, std::string> Neighbors;
  bool operator==(const RecordedEntries&) const = default;
};

// Interfaces with no route and no neighbour are left out, and Resync reads a missing name as
// empty. The lock is released between slices, so the copy need not show one single moment if
// another thread changes the registry.
std::map<std::string, RecordedEntries> Recorded(const registry::Registry& registry) {
  std::map<std::string, RecordedEntries> out;
  // One walk for both kinds, holding the lock for a slice at a time.
  constexpr size_t kSlice = 1024;
  std::optional<std::string> after;
  const auto collect = [&](const std::string& name, const registry::Interface& iface) {
    if (iface.Routes.empty() && iface.Neighbors.empty()) return;
    RecordedEntries& entries = out[name];
    for (const registry::Route& r : iface.Routes) entries.Routes.insert(r.Dst.str());
    for (const registry::Neighbor& n : iface.Neighbors) {
      entries.Neighbors[n.IP.str()] = n.MAC.str();
    }
  };
  while (!registry.VisitInterfaces(&after, kSlice, collect)) {
  }
  return out;
}

}  // namespace

// Takes a snapshot of the registry, lets the scan change it, takes a second one and calls back for
// the differences. The first snapshot must come before anything here changes the registry, or
// those changes would bring no callback. Scan failures do not stop the comparison, which then
// covers whatever was changed.
void Listener::Resync(const std::string& kind) {
  const auto before = Recorded(registry_);
  if (kind == "link") ResyncLinks();
  const ScanResult scan = scanner_.Scan();
  VanishedResult vanished;
  if (kind == "route") vanished = scanner_.RemoveVanished(ObjectKind::kRoute);
  if (kind == "neighbor") vanished = scanner_.RemoveVanished(ObjectKind::kNeighbor);
  const auto after = Recorded(registry_);

  // The callbacks the lost events would have brought, one per changed entry,
  // so that the index and the services follow what the scan changed.
  const RecordedEntries none;
  auto entries = [&](const std::map<std::string, RecordedEntries>& m, const std::string& name) {
    auto it = m.find(name);
    return it == m.end() ? none : it->second;
  };
  // The union of both snapshots, so an interface found in only one is compared with an empty
  // record and its entries all count as new or removed.
  std::set<std::string> names;
  for (const auto& [name, e] : before) names.insert(name);
  for (const auto& [name, e] : after) names.insert(name);
  for (const std::string& name : names) {
    const RecordedEntries was = entries(before, name);
    const RecordedEntries is = entries(after, name);
    // Routes are compared by destination alone, so a change of gateway or metric brings no
    // callback.
    for (const std::string& dst : is.Routes) {
      if (!was.Routes.contains(dst))
        Call(on_route_change_, RouteChange{.Interface = name, .Dst = dst});
    }
    for (const std::string& dst : was.Routes) {
      if (!is.Routes.contains(dst)) {
        Call(on_route_change_, RouteChange{.Interface = name, .Dst = dst, .Removed = true});
      }
    }
    for (const auto& [ip, mac] : is.Neighbors) {
      auto it = was.Neighbors.find(ip);
      // If a neighbour goes from MAC A to MAC B, one call carries B and no removal is sent, as the
      // address is still a key.
      if (it == was.Neighbors.end() || it->second != mac) {
        Call(on_neighbor_change_, NeighborChange{.Interface = name, .IP = ip, .MAC = mac});
      }
    }
    for (const auto& [ip, mac] : was.Neighbors) {
      if (!is.Neighbors.contains(ip)) {
        Call(on_neighbor_change_, NeighborChange{.Interface = name, .IP = ip, .Removed = true});
      }
    }
  }
  logger_.Log(scan.Errors.empty() && vanished.Errors.empty() ? LogLevel::kInfo : LogLevel::kWarn,
              "netlink subscription resynchronised",
              {{"kind", kind},
               {"routes_new", scan.RoutesNew},
               {"neighbors_new", scan.NeighborsNew},
               {"routes_removed", vanished.Routes.size()},
               {"neighbors_removed", vanished.Neighbors.size()},
               {"error_count", scan.Errors.size() + vanished.Errors.size()}});
}

// Compares a fresh link list with link_cache_ and passes the differences to HandleLinkUpdate,
// removals before additions. If listing fails, the cache stays as it was and Resync goes on with
// its scan.
void Listener::ResyncLinks() {
  auto links = nl_.LinkList();
  if (!links) {
    logger_.Error("failed to list links", {{"error", links.error()}});
    return;
  }
  std::unordered_map<int, const Link*> listed;
  for (const Link& link : *links) listed[link.Index] = &link;
  // Gone, or renamed: a subscriber interface is removed as by its event.
  std::vector<Link> gone;
  for (const auto& [index, link] : link_cache_) {
    auto it = listed.find(index);
    // Index 7 cached as eth0.100 but now listed as eth0.200 is collected under its old name; once
    // erased, it is unknown below and comes back as an addition if the new name passes the
    // filters.
    if (it == listed.end() || it->second->Name != link.Name) gone.push_back(link);
  }
  for (const Link& link : gone) {
    // gone holds copies, so erasing does not touch what the loop reads. HandleLinkUpdate erases
    // only names that pass the filters, hence the erase for all here.
    link_cache_.erase(link.Index);
    if (MatchesFilter(link.Name, config_.InterfaceFilters)) {
      HandleLinkUpdate(LinkUpdate{.Type = kRtmDelLink, .Link = link});
    }
  }
  // Other links first, so that a new QinQ interface finds its parent.
  std::vector<const Link*> added;
  for (const Link& link : *links) {
    auto it = link_cache_.find(link.Index);
    const bool known = it != link_cache_.end();
    if (MatchesFilter(link.Name, config_.InterfaceFilters) && !known) {
      added.push_back(&link);
    } else {
      link_cache_[link.Index] = link;
    }
  }
  // Handled like real events, so these links are also counted, recorded and called back.
  for (const Link* link : added) HandleLinkUpdate(LinkUpdate{.Type = kRtmNewLink, .Link = *link});
}

Status Listener::InitLinkCache() {
  auto links = nl_.LinkList();
  if (!links) return std::unexpected(links.error());
  for (const Link& link : *links) link_cache_[link.Index] = link;
  // A second pass, so that a QinQ interface finds a parent listed after it.
  for (const Link& link : *links) {
    if (!MatchesFilter(link.Name, config_.InterfaceFilters)) continue;
    auto info = ParseInterfaceName(link.Name);
    if (!info) continue;
    Record(link, *info);
  }
  logger_.Debug("initialized link cache", {{"count", link_cache_.size()}});
  return {};
}

// Asks the kernel only when the index is not cached, and keeps the answer for later events. A
// failed lookup is not remembered and gives nullopt, on which the handlers drop the event.
std::optional<std::string> Listener::ResolveName(int index) {
  if (auto it = link_cache_.find(index); it != link_cache_.end()) return it->second.Name;
  auto link = nl_.LinkByIndex(index);
  if (!link) return std::nullopt;
  std::string name = link->Name;
  link_cache_[index] = std::move(*link);
  return name;
}

// Returns null for a link that is not a VLAN, has no parent index or whose parent cannot be looked
// up. The pointer leads into link_cache_ and must not be used after that entry is erased.
const Link* Listener::ParentOf(const Link& link) {
  if (link.Kind != "vlan" || link.ParentIndex <= 0) return nullptr;
  if (auto it = link_cache_.find(link.ParentIndex); it != link_cache_.end()) return &it->second;
  auto parent = nl_.LinkByIndex(link.ParentIndex);
  if (!parent) return nullptr;
  return &(link_cache_[link.ParentIndex] = std::move(*parent));
}

void Listener::Record(const Link& link, const InterfaceInfo& info) {
  const Link* parent = info.IsQinQ() ? ParentOf(link) : nullptr;
  registry_.GetOrCreateInterface(link.Name, info.OuterVLAN, info.InnerVLAN,
                                 ProtocolsToRecord(link, info.IsQinQ(), parent));
}

void Listener::HandleLinkUpdate(const LinkUpdate& update) {
  // Counted before the filters, so the counters cover links that are then ignored.
  metrics_->CountLink(update.Type);
  const std::string& name = update.Link.Name;
  if (!MatchesFilter(name, config_.InterfaceFilters)) return;
  if (update.Type == kRtmNewLink) {
    // Cached before the name is parsed, so a link with an unparseable name can still be resolved
    // by its index.
    link_cache_[update.Link.Index] = update.Link;
    auto info = ParseInterfaceName(name);
    if (!info) {
      logger_.Debug("ignoring interface with unparseable name",
                    {{"name", name}, {"error", info.error()}});
      return;
    }
    Record(update.Link, *info);
    logger_.Info(
        "interface added",
        {{"name", name}, {"outer_vlan", info->OuterVLAN}, {"inner_vlan", info->InnerVLAN}});
    // The kernel also sends a new-link message when an existing link changes, so this can run more
    // than once for one interface.
    Call(on_interface_added_, name);
  } else if (update.Type == kRtmDelLink) {
    // Only the cache entry goes here; the registry is left alone and the removal is passed on
    // through the callback.
    link_cache_.erase(update.Link.Index);
    logger_.Info("interface removed", {{"name", name}});
    Call(on_interface_removed_, name);
  }
}

void Listener::HandleRouteUpdate(const RouteUpdate& update) {
  metrics_->CountRoute(update.Type);
  const Route& route = update.Route;
  auto name = ResolveName(route.LinkIndex);
  if (!name || !MatchesFilter(*name, config_.InterfaceFilters)) return;
  const std::string dst = FormatDst(route.Dst);
  // Applied to removals too: when a blackhole route is deleted, a recorded unicast route to the
  // same destination stays.
  if (dst.empty() || !RouteIngestible(route.Type, dst, config_.CustomerPrefixes)) return;
  const std::string type = RouteTypeString(route.Type);
  auto info = ParseInterfaceName(*name);
  if (!info) return;
  if (update.Type == kRtmNewRoute) {
    registry::RouteAttrs attrs{
        .Src = IpStr(route.Src), .Gateway = IpStr(route.Gateway), .Metric = route.Priority};
    registry_.AddRouteObserved(*name, info->OuterVLAN, info->InnerVLAN, dst, type, attrs);
    logger_.Debug("route added", {{"interface", *name}, {"dst", dst}, {"type", type}});
    Call(on_route_change_, RouteChange{.Interface = std::move(*name), .Dst = dst});
  } else if (update.Type == kRtmDelRoute) {
    // A false result brings no callback, so a removal is announced only when the registry reports
    // one.
    if (registry_.RemoveRoute(*name, dst)) {
      logger_.Debug("route removed", {{"interface", *name}, {"dst", dst}});
      Call(on_route_change_,
           RouteChange{.Interface = std::move(*name), .Dst = dst, .Removed = true});
    }
  }
}

void Listener::HandleNeighUpdate(const NeighUpdate& update) {
  metrics_->CountNeigh(update.Type);
  const Neigh& neigh = update.Neigh;
  auto name = ResolveName(neigh.LinkIndex);
  if (!name || !MatchesFilter(*name, config_.InterfaceFilters)) return;
  if (!NeighborIngestible(neigh.IP.bytes(), neigh.MAC)) return;
  auto info = ParseInterfaceName(*name);
  if (!info) return;
  const std::string state = NeighStateString(neigh.State);
  if (update.Type == kRtmNewNeigh) {
    registry_.AddNeighbor(*name, info->OuterVLAN, info->InnerVLAN, neigh.IP.bytes(), neigh.MAC,
                          state);
    // The same texts the registry made of the bytes.
    NeighborChange change{
        .Interface = std::move(*name), .IP = IpStr(neigh.IP), .MAC = FormatMAC(neigh.MAC)};
    logger_.Debug("neighbor added/updated", {{"interface", change.Interface},
                                             {"ip", change.IP},
                                             {"mac", change.MAC},
                                             {"state", state}});
    Call(on_neighbor_change_, change);
  } else if (update.Type == kRtmDelNeigh) {
    // The same conversion as for an added neighbour, so the text matches the recorded one.
    std::string ip = IpStr(neigh.IP);
    if (registry_.RemoveNeighbor(*name, ip)) {
      logger_.Debug("neighbor removed", {{"interface", *name}, {"ip", ip}});
      Call(on_neighbor_change_,
           NeighborChange{.Interface = std::move(*name), .IP = std::move(ip), .Removed = true});
    }
  }
}

}  // namespace marrowgate::kernel
