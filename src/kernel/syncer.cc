/*
 * Rebuilds VLAN interfaces, their routes and their neighbours in the kernel from a registry
 * snapshot. Syncer::Sync puts single-tagged interfaces before double-tagged ones and passes them
 * one at a time to a SyncRun. SyncRun finds or creates the link and only then restores its routes
 * and neighbours, each kind as one batch. Its link cache and its list of unreadable protocols last
 * for the whole run, so the outcome for one interface can depend on those handled before it. A
 * failed interface is counted and recorded, and the run goes on with the next.
 */
#include "kernel/syncer.h"

#include <chrono>
#include <string>
#include <unordered_map>

#include "base/netaddr.h"
#include "kernel/errors.h"
#include "kernel/iface.h"
#include "kernel/messages.h"
#include "kernel/tag_protocol.h"

namespace marrowgate::kernel {
namespace {

// Link lookups by name for one run. The restore asks for the same names
// over and over (a trunk per interface, an interface per route); an answer
// stays valid until the run itself tries to create a link of that name.
class LinkLookup {
 public:
  explicit LinkLookup(NetlinkOperations& nl) : nl_(nl) {}

  Result<Link> ByName(const std::string& name) {
    if (auto it = cache_.find(name); it != cache_.end()) return it->second;
    // Failed lookups are cached too, so a missing base interface costs one query however many
    // interfaces sit on it.
    return cache_.emplace(name, nl_.LinkByName(name)).first->second;
  }
  Status Add(const Link& link) {
    // The callers have looked the name up and found it missing, so the cached failure must go or
    // the new link would stay invisible to ByName. Erasing it whatever the outcome of the attempt
    // also lets a caller find a link that something else created first.
    cache_.erase(link.Name);
    return nl_.LinkAdd(link);
  }

 private:
  NetlinkOperations& nl_;
  std::unordered_map<std::string, Result<Link>> cache_;
};

// A creation record's attributes, with the protocol only when it is not
// 802.1Q, as the state file has it.
std::vector<LogAttr> CreationAttrs(std::vector<LogAttr> attrs, registry::TagProtocol protocol) {
  if (protocol != registry::TagProtocol::k8021Q) {
    attrs.push_back(LogAttr{"vlan_protocol", std::string(registry::TagProtocolText(protocol))});
  }
  return attrs;
}

// One of Created, Existing and Err is set for each interface. With Err the restore steps are
// skipped, so its routes and neighbours count as neither restored nor failed, and the run's sums
// can fall short of its totals.
struct InterfaceSyncResult {
  bool Created = false;
  bool Existing = false;
  std::optional<Error> Err;
  int64_t RoutesRestored = 0;
  int64_t RoutesFailed = 0;
  int64_t NeighborsRestored = 0;
  int64_t NeighborsFailed = 0;
};

// One restore run: the steps share the run's link lookups.
class SyncRun {
 public:
  SyncRun(const Logger& logger, NetlinkOperations& nl) : logger_(logger), nl_(nl), links_(nl) {}

  InterfaceSyncResult SyncInterface(const registry::Interface& iface) {
    InterfaceSyncResult r;
    // A link already present under this name is accepted without comparing its tag or parent.
    if (links_.ByName(iface.Name.str())) {
      r.Existing = true;
    } else if (auto created = CreateInterface(iface)) {
      r.Created = true;
    } else if (IsExpectedError(created.error())) {
      r.Existing = true;
    } else {
      r.Err = Error("creating interface", created.error());
      return r;
    }
    // Runs for existing links as well, so routes missing from an interface that survived are put
    // back too.
    RestoreRoutes(iface, r);
    RestoreNeighbors(iface, r);
    return r;
  }

 private:
  Result<Link> CreateInterface(const registry::Interface& iface) {
    const std::string name = iface.Name.str();
    auto protocol = registry::ParseTagProtocolMember(iface.VLANProtocol);
    // The error is kept under the interface's name for its children, which come later in the run
    // because of the order Sync sets up.
    if (!protocol) {
      // Its QinQ children must not put the parent back with a guessed protocol.
      unknown_protocol_.emplace(iface.Name, protocol.error());
      return std::unexpected(protocol.error());
    }
    const std::string base = BaseInterfaceName(iface.Name);
    auto base_link = links_.ByName(base);
    if (!base_link)
      return Wrap(fmt::format("base interface {} not found", base), base_link.error());
    // A single-tagged interface sits directly on the base link. The rest handles double-tagged
    // ones, which need a parent carrying the outer tag in between.
    if (!iface.InnerVLAN) {
      logger_.Log(LogLevel::kInfo, "creating VLAN interface",
                  CreationAttrs({{"name", iface.Name}, {"vlan", iface.OuterVLAN}}, *protocol));
      return CreateVLANInterface(*base_link, name, iface.OuterVLAN, *protocol);
    }
    const std::string parent = ParentInterfaceName(iface.Name);
    // Checked before the child's own record of the outer protocol is read: if the parent's record
    // was unreadable, the child fails with the parent's error even when its own copy would parse.
    if (auto it = unknown_protocol_.find(parent); it != unknown_protocol_.end()) {
      return Wrap(fmt::format("parent {}", parent), it->second);
    }
    auto outer = registry::ParseTagProtocolMember(iface.OuterVLANProtocol);
    if (!outer) return Wrap(fmt::format("parent {}", parent), outer.error());
    auto parent_link = links_.ByName(parent);
    if (parent_link) {
      WarnIfParentDiffers(name, *parent_link, *outer);
    } else {
      logger_.Log(LogLevel::kInfo, "creating parent VLAN interface",
                  CreationAttrs({{"name", parent}, {"vlan", iface.OuterVLAN}}, *outer));
      parent_link = CreateVLANInterface(*base_link, parent, iface.OuterVLAN, *outer);
      if (!parent_link) {
        if (!IsExpectedError(parent_link.error())) {
          return Wrap(fmt::format("creating parent interface {}", parent), parent_link.error());
        }
        // Add dropped the cached miss, so this lookup asks the kernel again and can find a parent
        // that appeared in the meantime.
        parent_link = links_.ByName(parent);
        if (!parent_link) {
          return Wrap(fmt::format("getting parent interface {} after exists error", parent),
                      parent_link.error());
        }
        WarnIfParentDiffers(name, *parent_link, *outer);
      }
    }
    logger_.Log(
        LogLevel::kInfo, "creating QinQ interface",
        CreationAttrs({{"name", iface.Name}, {"parent", parent}, {"inner_vlan", *iface.InnerVLAN}},
                      *protocol));
    return CreateVLANInterface(*parent_link, name, *iface.InnerVLAN, *protocol);
  }

  // A parent that is already there keeps its tag: replacing it would cut
  // off everything on it. The child goes on it as it is.
  void WarnIfParentDiffers(const std::string& name, const Link& parent,
                           registry::TagProtocol recorded) {
    // Only a parent that is itself a VLAN has a tag to compare; any other kind of link gives no
    // warning.
    const auto actual = ReportedTagProtocol(parent);
    if (!actual || *actual == recorded) return;
    logger_.Warn("parent VLAN interface has a different VLAN protocol",
                 {{"name", parent.Name},
                  {"interface", name},
                  {"vlan_protocol", registry::TagProtocolText(*actual)},
                  {"outer_vlan_protocol", registry::TagProtocolText(recorded)}});
  }

  // Adds the link, reads it back and brings it up. The read-back supplies the index the kernel
  // assigned, which the request does not have and which a child needs as its ParentIndex.
  Result<Link> CreateVLANInterface(const Link& parent, const std::string& name, int64_t vlan,
                                   registry::TagProtocol protocol) {
    Link vlan_link{.Name = name,
                   .Kind = "vlan",
                   .ParentIndex = parent.Index,
                   .VlanId = vlan,
                   .VlanProtocol = RequestedEthertype(protocol),
                   .TxQueueLen = 0};
    if (auto s = links_.Add(vlan_link); !s) return std::unexpected(s.error());
    auto link = links_.ByName(name);
    if (!link) return link;
    if (auto s = nl_.LinkSetUp(*link); !s) return Wrap("bringing interface up", s.error());
    return link;
  }

  // The routes are checked and built one by one, then added in one batch;
  // outcomes and records follow the recorded order.
  void RestoreRoutes(const registry::Interface& iface, InterfaceSyncResult& r) {
    // Outcomes start as success and are overwritten by a build error or by the batch result, which
    // needs one status per batch entry in batch order. slots[j] is the recorded position of batch
    // entry j. With three routes of which the second has a bad destination, batch holds routes 0
    // and 2, slots is {0, 2}, and added[1] lands in outcomes[2].
    std::vector<Status> outcomes(iface.Routes.size());
    std::vector<Route> batch;
    std::vector<size_t> slots;
    // When this lookup fails, BuildRoute returns its error for each route and the batch stays
    // empty, so all of them count as failed.
    auto link = links_.ByName(iface.Name.str());
    for (size_t i = 0; i < iface.Routes.size(); ++i) {
      auto route = BuildRoute(link, iface.Routes[i]);
      if (!route) {
        outcomes[i] = std::unexpected(route.error());
        continue;
      }
      batch.push_back(std::move(*route));
      slots.push_back(i);
    }
    std::vector<Status> added = nl_.RouteAddMany(batch);
    for (size_t j = 0; j < slots.size(); ++j) outcomes[slots[j]] = std::move(added[j]);
    for (size_t i = 0; i < iface.Routes.size(); ++i) {
      const registry::Route& route = iface.Routes[i];
      if (outcomes[i])
        logger_.Debug("restored route", {{"interface", iface.Name}, {"dst", route.Dst}});
      // An expected error counts as restored but leaves no debug record, because this run did not
      // add the route.
      if (outcomes[i] || IsExpectedError(outcomes[i].error())) {
        ++r.RoutesRestored;
      } else {
        logger_.Warn(
            "failed to restore route",
            {{"interface", iface.Name}, {"dst", route.Dst}, {"error", outcomes[i].error()}});
        ++r.RoutesFailed;
      }
    }
  }

  static Result<Route> BuildRoute(const Result<Link>& link, const registry::Route& recorded) {
    if (!link) return Wrap("interface not found", link.error());
    auto dst = ParsePrefix(recorded.Dst);
    if (!dst) return Wrap(fmt::format("invalid destination {}", recorded.Dst), dst.error());
    Route route;
    route.LinkIndex = link->Index;
    route.Dst = dst->Masked();
    route.Priority = recorded.Metric;
    // Source and gateway are optional: a text that is empty or does not parse leaves the field
    // unset, and the route is still built.
    if (!recorded.Src.empty()) {
      if (auto src = ParseAddr(recorded.Src)) route.Src = *src;
    }
    if (!recorded.Gateway.empty()) {
      if (auto gw = ParseAddr(recorded.Gateway)) route.Gateway = *gw;
    }
    return route;
  }

  // Uses the same slot mapping as RestoreRoutes, so an unusable record fails alone and the others
  // still go out in the batch.
  void RestoreNeighbors(const registry::Interface& iface, InterfaceSyncResult& r) {
    std::vector<Status> outcomes(iface.Neighbors.size());
    std::vector<Neigh> batch;
    std::vector<size_t> slots;
    auto link = links_.ByName(iface.Name.str());
    for (size_t i = 0; i < iface.Neighbors.size(); ++i) {
      auto neigh = BuildNeighbor(link, iface.Neighbors[i]);
      if (!neigh) {
        outcomes[i] = std::unexpected(neigh.error());
        continue;
      }
      batch.push_back(std::move(*neigh));
      slots.push_back(i);
    }
    std::vector<Status> set = nl_.NeighSetMany(batch);
    for (size_t j = 0; j < slots.size(); ++j) outcomes[slots[j]] = std::move(set[j]);
    for (size_t i = 0; i < iface.Neighbors.size(); ++i) {
      const registry::Neighbor& neighbor = iface.Neighbors[i];
      if (outcomes[i]) {
        logger_.Debug("restored neighbor",
                      {{"interface", iface.Name}, {"ip", neighbor.IP}, {"mac", neighbor.MAC}});
      }
      if (outcomes[i] || IsExpectedError(outcomes[i].error())) {
        ++r.NeighborsRestored;
      } else {
        logger_.Warn(
            "failed to restore neighbor",
            {{"interface", iface.Name}, {"ip", neighbor.IP}, {"error", outcomes[i].error()}});
        ++r.NeighborsFailed;
      }
    }
  }

  // Both addresses are mandatory here, unlike a route's source and gateway. The family is not
  // taken from the record but derived from the parsed IP.
  static Result<Neigh> BuildNeighbor(const Result<Link>& link, const registry::Neighbor& recorded) {
    if (!link) return Wrap("interface not found", link.error());
    auto ip = ParseAddr(recorded.IP);
    if (!ip) return Failf("invalid IP address: {}", recorded.IP);
    auto mac = ParseMAC(recorded.MAC);
    if (!mac) return Wrap(fmt::format("invalid MAC address {}", recorded.MAC), mac.error());
    // State STALE whatever was recorded: the kernel keeps the entry and
    // confirms it on first use.
    return Neigh{.LinkIndex = link->Index,
                 .Family = FamilyOf(*ip),
                 .State = kNudStale,
                 .IP = *ip,
                 .MAC = std::move(*mac)};
  }

  const Logger& logger_;
  NetlinkOperations& nl_;
  LinkLookup links_;
  // Interfaces of this run whose recorded protocol names none we know.
  std::unordered_map<std::string, Error> unknown_protocol_;
};

}  // namespace

void SyncResult::LogSummary(const Logger& logger) const {
  // Errors holds interface failures only, so failed routes or neighbours do not raise the level: a
  // run with RoutesFailed at 3 and no failed interface is logged as info.
  logger.Log(Errors.empty() ? LogLevel::kInfo : LogLevel::kWarn,
             Stopped ? "sync stopped" : "sync completed",
             {{"duration", Duration},
              {"interfaces_total", InterfacesTotal},
              {"interfaces_created", InterfacesCreated},
              {"interfaces_existing", InterfacesExisting},
              {"interfaces_failed", InterfacesFailed},
              {"routes_total", RoutesTotal},
              {"routes_restored", RoutesRestored},
              {"routes_failed", RoutesFailed},
              {"neighbors_total", NeighborsTotal},
              {"neighbors_restored", NeighborsRestored},
              {"neighbors_failed", NeighborsFailed},
              {"error_count", Errors.size()}});
}

Syncer::Syncer(const config::Config& config, registry::Registry& registry, Logger logger,
               NetlinkOperations& nl)
    : config_(config), registry_(registry), logger_(std::move(logger)), nl_(nl) {}

std::unique_ptr<Syncer> NewSyncer(const config::Config& config, registry::Registry& registry,
                                  Logger logger, NetlinkOperations& nl) {
  return std::make_unique<Syncer>(config, registry, std::move(logger), nl);
}

SyncResult Syncer::Sync(std::stop_token stop) {
  SyncResult result;
  result.StartTime = Time::Now();
  // The steady clock measures the elapsed time, so a wall-clock adjustment during the run cannot
  // distort Duration.
  const auto start = std::chrono::steady_clock::now();
  // Returns before the snapshot is taken, so the totals stay zero and no summary record is
  // written.
  if (config_.DataplaneMode == "vpp") {
    logger_.Info("dataplane_mode=vpp: skipping interface/route/neighbor restore");
    result.Duration = std::chrono::steady_clock::now() - start;
    return result;
  }

  // `order` below holds pointers into this snapshot, so it must stay alive and unchanged until the
  // loop has ended.
  const registry::State snapshot = registry_.Snapshot();
  result.InterfacesTotal = static_cast<int64_t>(snapshot.Interfaces.size());
  for (const auto& [name, iface] : snapshot.Interfaces) {
    result.RoutesTotal += static_cast<int64_t>(iface.Routes.size());
    result.NeighborsTotal += static_cast<int64_t>(iface.Neighbors.size());
  }
  logger_.Info("starting sync from registry", {{"interfaces", result.InterfacesTotal},
                                               {"routes", result.RoutesTotal},
                                               {"neighbors", result.NeighborsTotal}});

  // Single-tagged interfaces first, so a double-tagged one finds its parent.
  std::vector<const registry::Interface*> order;
  order.reserve(snapshot.Interfaces.size());
  for (const auto& [name, iface] : snapshot.Interfaces) {
    if (!iface.InnerVLAN) order.push_back(&iface);
  }
  for (const auto& [name, iface] : snapshot.Interfaces) {
    if (iface.InnerVLAN) order.push_back(&iface);
  }

  SyncRun run(logger_, nl_);
  for (size_t i = 0; i < order.size(); ++i) {
    // Tested only between interfaces, so none is left half restored by a stop. A stop that arrives
    // during the last one leaves Stopped false, since nothing was left out.
    if (stop.stop_requested()) {
      result.Stopped = true;
      break;
    }
    const int64_t k = static_cast<int64_t>(i) + 1;
    // Logged at every hundredth interface and at the last, just before that one is handled: 250
    // interfaces give records at 100, 200 and 250.
    if (k % 100 == 0 || i + 1 == order.size()) {
      logger_.Info("sync progress", {{"processed", k}, {"total", result.InterfacesTotal}});
    }
    const registry::Interface& iface = *order[i];
    InterfaceSyncResult r = run.SyncInterface(iface);
    if (r.Created) {
      ++result.InterfacesCreated;
    } else if (r.Existing) {
      ++result.InterfacesExisting;
    } else {
      ++result.InterfacesFailed;
      if (r.Err) result.Errors.push_back(Error(fmt::format("interface {}", iface.Name), *r.Err));
    }
    result.RoutesRestored += r.RoutesRestored;
    result.RoutesFailed += r.RoutesFailed;
    result.NeighborsRestored += r.NeighborsRestored;
    result.NeighborsFailed += r.NeighborsFailed;
  }
  result.Duration = std::chrono::steady_clock::now() - start;
  result.LogSummary(logger_);
  return result;
}

}  // namespace marrowgate::kernel
