/*
 * Compares the kernel's links, routes and neighbours with the registry, in both directions. Scan
 * records what the kernel holds on each link whose name passes the filter and parses, drawing on
 * one dump per family shared by all interfaces. RemoveVanished works the other way, deleting
 * recorded entries the kernel no longer holds, and only once every dump has succeeded.
 * StartPeriodic repeats Scan on a thread of its own, which the destructor stops and joins.
 */
#include "kernel/scanner.h"

#include <array>
#include <chrono>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/netaddr.h"
#include "base/stop.h"
#include "kernel/iface.h"
#include "kernel/ingest.h"
#include "kernel/tag_protocol.h"

namespace marrowgate::kernel {
namespace {

// The position in this array also selects the family's dump in Scan, so the dump arrays there need
// the same size.
constexpr std::array<int, 2> kFamilies = {kAfInet, kAfInet6};

// One whole-machine dump of a family, taken when the first interface needs
// it and handed out per interface in dump order.
template <typename T>
class SharedDump {
 public:
  // `loaded_` is set before fetching, so a failed dump is remembered through `error_` and not
  // tried again for every interface. The index holds ascending positions in `entries_`: entries on
  // links 5, 7, 5 give link 5 the positions 0 and 2, which preserves dump order.
  template <typename Fetch>
  void Load(Fetch fetch) {
    if (loaded_) return;
    loaded_ = true;
    auto entries = fetch();
    if (!entries) {
      error_ = entries.error();
      return;
    }
    entries_ = std::move(*entries);
    for (size_t i = 0; i < entries_.size(); ++i) by_link_[entries_[i].LinkIndex].push_back(i);
  }
  const std::optional<Error>& error() const { return error_; }
  template <typename Visit>
  void ForLink(int index, Visit visit) const {
    auto it = by_link_.find(index);
    // A link without entries is not in the index; nothing is visited, and that is not an error.
    if (it == by_link_.end()) return;
    for (size_t i : it->second) visit(entries_[i]);
  }

 private:
  bool loaded_ = false;
  std::optional<Error> error_;
  std::vector<T> entries_;
  std::unordered_map<int, std::vector<size_t>> by_link_;
};

}  // namespace

void ScanResult::LogSummary(const Logger& logger) const {
  logger.Log(Errors.empty() ? LogLevel::kInfo : LogLevel::kWarn,
             Stopped ? "kernel scan stopped" : "kernel scan completed",
             {{"duration", Duration},
              {"interfaces_scanned", InterfacesScanned},
              {"routes_discovered", RoutesDiscovered},
              {"routes_new", RoutesNew},
              {"neighbors_discovered", NeighborsDiscovered},
              {"neighbors_new", NeighborsNew},
              {"error_count", Errors.size()}});
}

Scanner::Scanner(const config::Config& config, registry::Registry& registry, Logger logger,
                 NetlinkOperations& nl)
    : config_(config), registry_(registry), logger_(std::move(logger)), nl_(nl) {}

Scanner::~Scanner() {
  // The loop waits on the token of `periodic_stop_`, not on the thread's own, so the stop that a
  // jthread requests when destroyed would not reach it. Joining here also ends the thread's use of
  // `this` before the members go.
  periodic_stop_.request_stop();
  if (periodic_.joinable()) periodic_.join();
}

std::unique_ptr<Scanner> NewScanner(const config::Config& config, registry::Registry& registry,
                                    Logger logger, NetlinkOperations& nl) {
  return std::make_unique<Scanner>(config, registry, std::move(logger), nl);
}

// A failed link listing ends the pass with an error. A stop request ends it between interfaces,
// and what was recorded up to then stays and is counted.
ScanResult Scanner::Scan(std::stop_token stop) {
  ScanResult result;
  result.StartTime = Time::Now();
  // The duration comes from the steady clock, so adjusting the system time during a scan cannot
  // distort it.
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
  logger_.Info("starting kernel state scan");

  auto links = nl_.LinkList();
  if (!links) {
    result.Errors.push_back(links.error());
    result.Duration = elapsed();
    logger_.Error("failed to list links", {{"error", links.error()}});
    metrics_->Record(result);
    return result;
  }

  // The lower link of each VLAN, whose protocol is the outer one of a QinQ
  // interface; one missing from the dump is asked for.
  std::unordered_map<int, const Link*> by_index;
  // These pointers refer into `*links`, which must not change while `parent_of` is in use.
  for (const Link& link : *links) by_index[link.Index] = &link;
  // Links returned by single lookups. Later insertions do not move an unordered_map's elements, so
  // pointers handed out by `parent_of` stay valid.
  std::unordered_map<int, Link> fetched;
  auto parent_of = [&](const Link& link) -> const Link* {
    if (link.Kind != "vlan" || link.ParentIndex <= 0) return nullptr;
    if (auto it = by_index.find(link.ParentIndex); it != by_index.end()) return it->second;
    if (auto it = fetched.find(link.ParentIndex); it != fetched.end()) return &it->second;
    auto parent = nl_.LinkByIndex(link.ParentIndex);
    // A failed lookup is not stored, so another VLAN on the same parent asks the kernel again.
    if (!parent) return nullptr;
    return &fetched.emplace(link.ParentIndex, std::move(*parent)).first->second;
  };

  // Nothing is fetched until the first interface passes both name checks, so a machine without one
  // costs only the link list.
  std::array<SharedDump<Route>, 2> route_dumps;
  std::array<SharedDump<Neigh>, 2> neigh_dumps;
  for (const Link& link : *links) {
    if (stop.stop_requested()) {
      result.Stopped = true;
      break;
    }
    const std::string& name = link.Name;
    if (!MatchesFilter(name, config_.InterfaceFilters)) continue;
    auto info = ParseInterfaceName(name);
    if (!info) {
      logger_.Debug("skipping interface with unparseable name",
                    {{"name", name}, {"error", info.error()}});
      continue;
    }
    ++result.InterfacesScanned;
    // The record as it stands before this pass: what "new" is measured against.
    const registry::Interface recorded = registry_.GetOrCreateInterface(
        name, info->OuterVLAN, info->InnerVLAN,
        ProtocolsToRecord(link, info->IsQinQ(), info->IsQinQ() ? parent_of(link) : nullptr));
    // Text keys of what was recorded before, extended below as new entries turn up.
    std::unordered_set<std::string> known_routes;
    for (const auto& r : recorded.Routes) known_routes.insert(r.Dst.str());
    std::unordered_set<std::string> known_neighbors;
    for (const auto& n : recorded.Neighbors) known_neighbors.insert(n.IP.str());

    for (size_t f = 0; f < kFamilies.size(); ++f) {
      const int family = kFamilies[f];
      route_dumps[f].Load([&] { return nl_.RouteListAll(family); });
      if (const auto& err = route_dumps[f].error()) {
        // The remembered error is met again by each interface, so this logs once for each of them.
        // Only this family's routes are skipped; the other family and the neighbours are still
        // read.
        logger_.Debug("failed to list routes",
                      {{"interface", name}, {"family", family}, {"error", *err}});
        continue;
      }
      route_dumps[f].ForLink(link.Index, [&](const Route& route) {
        std::string dst = FormatDst(route.Dst);
        // Routes refused here are neither recorded nor counted.
        if (dst.empty() || !RouteIngestible(route.Type, dst, config_.CustomerPrefixes)) return;
        const bool existed = known_routes.contains(dst);
        registry::RouteAttrs attrs{
            .Src = IpStr(route.Src), .Gateway = IpStr(route.Gateway), .Metric = route.Priority};
        // Called for known routes too, so the registry is given the current attributes on every
        // scan. `dst` may be moved from only after this call.
        registry_.AddRouteObserved(name, info->OuterVLAN, info->InnerVLAN, dst,
                                   RouteTypeString(route.Type), attrs);
        ++result.RoutesDiscovered;
        // Inserting the destination keeps it from being counted as new twice. If an unrecorded
        // prefix appears in the dump with two metrics, RoutesDiscovered rises by 2 and RoutesNew
        // by 1.
        if (!existed) {
          ++result.RoutesNew;
          known_routes.insert(std::move(dst));
        }
      });
    }
    for (size_t f = 0; f < kFamilies.size(); ++f) {
      const int family = kFamilies[f];
      neigh_dumps[f].Load([&] { return nl_.NeighListAll(family); });
      if (const auto& err = neigh_dumps[f].error()) {
        logger_.Debug("failed to list neighbors",
                      {{"interface", name}, {"family", family}, {"error", *err}});
        continue;
      }
      // Follows the route pass: the address text serves only to tell new from known, while the
      // registry receives the raw address and MAC bytes.
      neigh_dumps[f].ForLink(link.Index, [&](const Neigh& neigh) {
        if (!NeighborIngestible(neigh.IP.bytes(), neigh.MAC)) return;
        std::string ip = IpStr(neigh.IP);
        const bool existed = known_neighbors.contains(ip);
        registry_.AddNeighbor(name, info->OuterVLAN, info->InnerVLAN, neigh.IP.bytes(), neigh.MAC,
                              NeighStateString(neigh.State));
        ++result.NeighborsDiscovered;
        if (!existed) {
          ++result.NeighborsNew;
          known_neighbors.insert(std::move(ip));
        }
      });
    }
  }
  // A stopped scan comes through here as well, so its partial counts are logged and recorded in
  // the metrics.
  result.Duration = elapsed();
  result.LogSummary(logger_);
  metrics_->Record(result);
  return result;
}

// Builds the set of entries the kernel holds, picks the recorded ones missing from it, then
// removes those. `kind` selects routes or neighbours for the whole call.
VanishedResult Scanner::RemoveVanished(ObjectKind kind) {
  VanishedResult result;
  auto links = nl_.LinkList();
  if (!links) {
    result.Errors.push_back(links.error());
    logger_.Error("failed to list links", {{"error", links.error()}});
    return result;
  }
  std::unordered_map<std::string, int> present;  // subscriber interface -> index
  for (const Link& link : *links) {
    // The same two name tests as in Scan, so removal considers only interfaces that a scan would
    // record.
    if (MatchesFilter(link.Name, config_.InterfaceFilters) && ParseInterfaceName(link.Name)) {
      present[link.Name] = link.Index;
    }
  }

  // What each interface holds, over both families. A failed dump leaves
  // the picture incomplete, and then nothing is removed.
  std::unordered_map<int, std::unordered_set<std::string>> held;
  for (const int family : kFamilies) {
    if (kind == ObjectKind::kRoute) {
      // All tables are read, because with the main table alone a recorded route that lives in
      // another table would look vanished.
      auto routes = nl_.RouteListEveryTable(family);
      if (!routes) {
        result.Errors.push_back(routes.error());
        logger_.Warn("failed to list routes", {{"family", family}, {"error", routes.error()}});
        // Goes on to the other family so that both failures are reported; the check after the loop
        // still prevents any removal.
        continue;
      }
      for (const Route& r : *routes) held[r.LinkIndex].insert(FormatDst(r.Dst));
    } else {
      auto neighs = nl_.NeighListAll(family);
      if (!neighs) {
        result.Errors.push_back(neighs.error());
        logger_.Warn("failed to list neighbors", {{"family", family}, {"error", neighs.error()}});
        continue;
      }
      for (const Neigh& n : *neighs) held[n.LinkIndex].insert(IpStr(n.IP));
    }
  }
  if (!result.Errors.empty()) return result;

  // The recorded text as the kernel's entries are written (a state file may
  // spell it otherwise); none for text that does not parse, and such an
  // entry is left alone.
  auto canonical = [&](std::string_view text) -> std::optional<std::string> {
    if (kind == ObjectKind::kRoute) {
      auto prefix = ParsePrefix(text);
      if (!prefix) return std::nullopt;
      return FormatDst(*prefix);
    }
    auto addr = ParseAddr(text);
    if (!addr) return std::nullopt;
    return IpStr(*addr);
  };
  auto vanished = [&](const std::string& name, std::string_view text) {
    auto it = present.find(name);
    // Entries of an interface that is absent now, or that fails the name tests, are kept.
    if (it == present.end()) return false;
    auto entry = canonical(text);
    if (!entry) return false;
    auto on_link = held.find(it->second);
    // An interface that is present but has no entries in the dumps counts as holding nothing, so
    // all its parseable records are candidates. If link 9 holds A while A and B are recorded for
    // it, only B is chosen.
    return on_link == held.end() || !on_link->second.contains(*entry);
  };

  // Collected first: the visitors run under the registry's lock.
  std::vector<std::pair<std::string, std::string>> candidates;
  if (kind == ObjectKind::kRoute) {
    registry_.ForEachRoute([&](const std::string& name, const registry::Route& r) {
      // The recorded spelling is kept, not the canonical one, because the removal below passes it
      // back to the registry.
      if (vanished(name, r.Dst)) candidates.emplace_back(name, r.Dst.str());
    });
  } else {
    registry_.ForEachNeighbor([&](const std::string& name, const registry::Neighbor& n) {
      if (vanished(name, n.IP)) candidates.emplace_back(name, n.IP.str());
    });
  }
  for (auto& [name, text] : candidates) {
    if (kind == ObjectKind::kRoute) {
      // An entry goes into the result only if the registry reports that it removed it.
      if (!registry_.RemoveRoute(name, text)) continue;
      logger_.Debug("route removed", {{"interface", name}, {"dst", text}});
      result.Routes.push_back(registry::RouteRef{.Interface = name, .Dst = text});
    } else {
      if (!registry_.RemoveNeighbor(name, text)) continue;
      logger_.Debug("neighbor removed", {{"interface", name}, {"ip", text}});
      result.Neighbors.emplace_back(name, text);
    }
  }
  return result;
}

// A zero or negative interval starts no thread. `clock` is captured by reference, so it must
// outlive the periodic thread.
void Scanner::StartPeriodic(std::stop_token ctx, marrowgate::Duration interval,
                            const SteadyClock& clock) {
  if (interval <= marrowgate::Duration::zero()) {
    logger_.Info("periodic netlink scanning disabled");
    return;
  }
  // A finished thread also stays joinable until it is joined, so a call after the loop has ended
  // starts nothing either.
  if (periodic_.joinable()) return;  // already running
  logger_.Info("starting periodic kernel state scanner", {{"interval", interval}});
  periodic_ = std::jthread([this, ctx, interval, &clock] {
    // Joins two sources of stopping, `ctx` and the destructor, into the one token that both the
    // wait and a running Scan watch. If `ctx` has already stopped, the callback runs at once.
    std::stop_callback forward(ctx, [this] { periodic_stop_.request_stop(); });
    const std::stop_token stop = periodic_stop_.get_token();
    Ticker ticker(clock, interval, "periodic kernel scan");
    while (ticker.Wait(stop)) Scan(stop);
    logger_.Info("periodic kernel state scanner stopped");
  });
}

}  // namespace marrowgate::kernel
