/*
 * Holds the interface records in memory, changes them and answers queries about them. A change
 * takes the exclusive lock and lets a running save keep the old content before it touches state_;
 * it then brings counts_ into step and sets dirty_. Reads take the shared lock and return copies
 * or call a visitor. Walks over all routes or neighbours go through VisitInterfaces slice by
 * slice, resuming from the last name visited.
 */
#include "registry/registry.h"

#include <mutex>

namespace marrowgate::registry {

namespace {

// Interfaces per hold of the shared lock in a walk over all of them: a walk
// of 100,000 under one hold kept every writer (the listener, an API change)
// waiting for tens of milliseconds.
constexpr size_t kWalkSlice = 1024;

bool IsIPv6(std::string_view address) { return address.find(':') != std::string_view::npos; }

}  // namespace

Registry::Registry(std::string path, Logger logger, const Clock& clock, FileSystem& fs)
    : state_(NewState(clock.Now())),
      path_(std::move(path)),
      logger_(std::move(logger)),
      clock_(clock),
      fs_(fs) {}

Registry::~Registry() {
  // Not joinable when the task was never started or has already been joined; join would throw
  // then.
  if (sync_task_.joinable()) {
    sync_task_.request_stop();
    sync_task_.join();
  }
}

Time Registry::Now() {
  const Time now = clock_.Now();
  if (!HasFourDigitYear(now)) may_hold_unencodable_ = true;
  return now;
}

// Reads the record as it is at the call, so +1 and -1 cancel only if the mark is the same both
// times. A mark set in between needs its own adjustment, as in MarkRouteDeleted. Removing a marked
// IPv6 route lowers three counts.
void Registry::CountRoute(const Route& r, int64_t sign) {
  counts_.RouteCount += sign;
  if (r.MarkedDeletedAt) counts_.MarkedRouteCount += sign;
  if (IsIPv6(r.Dst.view())) counts_.IPv6RouteCount += sign;
}

void Registry::CountNeighbor(const Neighbor& n, int64_t sign) {
  counts_.NeighborCount += sign;
  if (IsIPv6(n.IP.view())) counts_.IPv6NeighborCount += sign;
}

void Registry::CountInterface(const Interface& iface, int64_t sign) {
  counts_.InterfaceCount += sign;
  for (const Route& r : iface.Routes) CountRoute(r, sign);
  for (const Neighbor& n : iface.Neighbors) CountNeighbor(n, sign);
}

// Starts from zero, so running it again gives the same result, at the cost of a walk over all
// records.
void Registry::Recount() {
  counts_ = {};
  for (const auto& [name, iface] : state_.Interfaces) CountInterface(iface, +1);
}

Interface& Registry::InterfaceFor(const std::string& name, int64_t outer_vlan,
                                  std::optional<int64_t> inner_vlan, const Time& now) {
  const size_t before = state_.Interfaces.size();
  Interface& iface = state_.GetOrCreateInterface(name, outer_vlan, inner_vlan, now);
  // A grown map is the sign that the interface was created and not just found.
  if (state_.Interfaces.size() != before) ++counts_.InterfaceCount;
  return iface;
}

Interface Registry::GetOrCreateInterface(const std::string& name, int64_t outer_vlan,
                                         std::optional<int64_t> inner_vlan,
                                         const ReportedProtocols& reported) {
  // Must come before the lookup and the change, or a running save could no longer get the old
  // content.
  auto lock = LockToChange(name);
  Interface& iface = InterfaceFor(name, outer_vlan, inner_vlan, Now());
  iface.ApplyProtocols(reported);
  dirty_ = true;
  // The copy is made before the lock is released, since locals are destroyed after the return
  // value is built.
  return iface;
}

std::optional<Interface> Registry::GetInterface(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = state_.Interfaces.find(name);
  if (it == state_.Interfaces.end()) return std::nullopt;
  return it->second;
}

bool Registry::RemoveInterface(const std::string& name) {
  auto lock = LockToChange(name);
  auto it = state_.Interfaces.find(name);
  if (it == state_.Interfaces.end()) return false;
  // Counted before the erase, which destroys the record that the counts are read from.
  CountInterface(it->second, -1);
  state_.Interfaces.erase(it);
  dirty_ = true;
  return true;
}

std::vector<std::string> Registry::ListInterfaces() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(state_.Interfaces.size());
  for (const auto& [name, iface] : state_.Interfaces) names.emplace_back(name);
  return names;
}

void Registry::AddRouteObserved(const std::string& name, int64_t outer_vlan,
                                std::optional<int64_t> inner_vlan, const std::string& dst,
                                const std::string& type, const RouteAttrs& attrs) {
  auto lock = LockToChange(name);
  const Time now = Now();
  Interface& iface = InterfaceFor(name, outer_vlan, inner_vlan, now);
  // A true result is taken to mean that a route was appended, so the last element is the one to
  // count.
  if (iface.AddRouteObserved(dst, type, attrs, now)) CountRoute(iface.Routes.back(), +1);
  dirty_ = true;
}

bool Registry::RemoveRoute(const std::string& name, std::string_view dst) {
  auto lock = LockToChange(name);
  auto it = state_.Interfaces.find(name);
  if (it == state_.Interfaces.end()) return false;
  // Points into the interface's own list, so it is used for counting before the removal below can
  // invalidate it.
  const Route* r = it->second.FindRoute(dst);
  if (r == nullptr) return false;
  CountRoute(*r, -1);  // the one RemoveRoute removes
  it->second.RemoveRoute(dst, Now());
  dirty_ = true;
  return true;
}

void Registry::AddNeighbor(const std::string& name, int64_t outer_vlan,
                           std::optional<int64_t> inner_vlan, std::span<const uint8_t> ip,
                           std::span<const uint8_t> mac, const std::string& state) {
  auto lock = LockToChange(name);
  const Time now = Now();
  Interface& iface = InterfaceFor(name, outer_vlan, inner_vlan, now);
  if (iface.AddNeighbor(ip, mac, state, now)) CountNeighbor(iface.Neighbors.back(), +1);
  dirty_ = true;
}

bool Registry::RemoveNeighbor(const std::string& name, std::string_view ip) {
  auto lock = LockToChange(name);
  auto it = state_.Interfaces.find(name);
  if (it == state_.Interfaces.end()) return false;
  const Neighbor* n = it->second.FindNeighbor(ip);
  if (n == nullptr) return false;
  CountNeighbor(*n, -1);  // the one RemoveNeighbor removes
  it->second.RemoveNeighbor(ip, Now());
  dirty_ = true;
  return true;
}

bool Registry::MarkRouteDeleted(const std::string& name, std::string_view dst) {
  auto lock = LockToChange(name);
  auto it = state_.Interfaces.find(name);
  // An unknown interface or a refused mark leaves both the count and dirty_ alone.
  if (it == state_.Interfaces.end() || !it->second.MarkRouteDeleted(dst, Now())) return false;
  ++counts_.MarkedRouteCount;
  dirty_ = true;
  return true;
}

std::pair<int, int> Registry::ApplyMarks(const std::vector<RouteRef>& to_mark,
                                         const std::vector<RouteRef>& to_unmark) {
  // The references may name many interfaces, so the lock is taken once and KeepForSave is called
  // for each reference before its lookup. All changes share one time.
  std::unique_lock lock(mu_);
  const Time now = Now();
  int marked = 0;
  int unmarked = 0;
  // Marks first, so a route named in both lists ends up unmarked.
  for (const RouteRef& ref : to_mark) {
    KeepForSave(ref.Interface);
    auto it = state_.Interfaces.find(ref.Interface);
    if (it != state_.Interfaces.end() && it->second.MarkRouteDeleted(ref.Dst, now)) ++marked;
  }
  for (const RouteRef& ref : to_unmark) {
    KeepForSave(ref.Interface);
    auto it = state_.Interfaces.find(ref.Interface);
    if (it != state_.Interfaces.end() && it->second.UnmarkRouteDeleted(ref.Dst, now)) ++unmarked;
  }
  // With 3 marked and 1 unmarked the count rises by 2. A route that was marked and then unmarked
  // in this call cancels out here, yet still sets dirty_.
  counts_.MarkedRouteCount += marked - unmarked;
  if (marked > 0 || unmarked > 0) dirty_ = true;
  return {marked, unmarked};
}

void Registry::ForEachRoute(
    const std::function<void(const std::string&, const Route&)>& visit) const {
  std::optional<std::string> after;
  for (bool done = false; !done;) {
    // The lock is released between calls. With 2,500 interfaces there are three holds, of 1024,
    // 1024 and 452.
    done = VisitInterfaces(&after, kWalkSlice, [&](const std::string& name, const Interface& i) {
      for (const Route& r : i.Routes) visit(name, r);
    });
  }
}

bool Registry::VisitInterfaces(
    std::optional<std::string>* after, size_t max,
    const std::function<void(const std::string&, const Interface&)>& visit) const {
  std::shared_lock lock(mu_);
  const auto& all = state_.Interfaces;
  // Resumes by name because an iterator could dangle once the lock is released; upper_bound finds
  // the next name even if the last one visited has since been removed.
  auto it = *after ? all.upper_bound(**after) : all.begin();
  const InlineString* last = nullptr;
  for (size_t n = 0; n < max && it != all.end(); ++n, ++it) {
    visit(it->first.str(), it->second);
    last = &it->first;
  }
  // When nothing was visited the old position stays. A caller that loops needs a max of at least
  // 1, or it would make no progress.
  if (last != nullptr) *after = last->str();
  return it == all.end();
}

void Registry::ForEachNeighbor(
    const std::function<void(const std::string&, const Neighbor&)>& visit) const {
  std::optional<std::string> after;
  for (bool done = false; !done;) {
    done = VisitInterfaces(&after, kWalkSlice, [&](const std::string& name, const Interface& i) {
      for (const Neighbor& n : i.Neighbors) visit(name, n);
    });
  }
}

State Registry::Snapshot() const {
  std::shared_lock lock(mu_);
  // Records hold only values, so a copy shares nothing with the registry; the
  // null-list flags travel with it, as a write and read would keep them.
  return state_;
}

RegistryStats Registry::Stats() const {
  std::shared_lock lock(mu_);
  RegistryStats s = counts_;
  // These two live outside counts_, which Recount resets, so they are filled into the copy.
  s.LastSync = last_sync_;
  s.Dirty = dirty_;
  return s;
}

}  // namespace marrowgate::registry
