/*
 * Keeps the in-memory record of interfaces with their routes and neighbors, and updates it as
 * entries are observed, marked or removed. Lookups go through keys_, which uses slot 0 for routes
 * by Dst and slot 1 for neighbors by IP, so every change to either vector here is also reported to
 * it. Adding a new entry clears EmptySince, while a removal recomputes it. Times come in as
 * arguments, so nothing here reads a clock.
 */
#include "registry/types.h"

#include "base/netaddr.h"

namespace marrowgate::registry {

namespace {

std::string_view RouteKey(const Route& r) { return r.Dst; }
std::string_view NeighborKey(const Neighbor& n) { return n.IP; }

}  // namespace

// The pointer refers to an element inside the vector, so adding or removing a route can invalidate
// it.
Route* Interface::FindRoute(std::string_view dst) {
  const ptrdiff_t pos = keys_.Find<0>(Routes, RouteKey, dst);
  return pos < 0 ? nullptr : &Routes[pos];
}

Neighbor* Interface::FindNeighbor(std::string_view ip) {
  const ptrdiff_t pos = keys_.Find<1>(Neighbors, NeighborKey, ip);
  return pos < 0 ? nullptr : &Neighbors[pos];
}

bool Interface::AddRouteObserved(const std::string& dst, const std::string& type,
                                 const RouteAttrs& attrs, const Time& now) {
  if (Route* r = FindRoute(dst)) {
    r->LastSeen = now;
    r->Type = type;
    // An empty or zero attribute leaves the stored value alone: a route with metric 100 observed
    // again with metric 0 keeps 100. Type and LastSeen are overwritten each time, and a deletion
    // mark stays in place.
    if (!attrs.Src.empty()) r->Src = attrs.Src;
    if (!attrs.Gateway.empty()) r->Gateway = attrs.Gateway;
    if (attrs.Metric != 0) r->Metric = attrs.Metric;
    return false;
  }
  Route r;
  r.Dst = dst;
  r.Type = type;
  r.LastSeen = now;
  r.Src = attrs.Src;
  r.Gateway = attrs.Gateway;
  r.Metric = attrs.Metric;
  Routes.push_back(std::move(r));
  keys_.Appended<0>(Routes, RouteKey);
  RoutesNull = false;
  EmptySince.reset();
  return true;
}

bool Interface::RemoveRoute(std::string_view dst, const Time& now) {
  const ptrdiff_t pos = keys_.Find<0>(Routes, RouteKey, dst);
  if (pos < 0) return false;
  // The index is told before the erase, while pos still refers to the route being removed;
  // Appended, in contrast, runs after the push_back.
  keys_.Erasing<0>(Routes, RouteKey, static_cast<size_t>(pos));
  Routes.erase(Routes.begin() + pos);
  UpdateEmptySince(now);
  return true;
}

bool Interface::AddNeighbor(std::span<const uint8_t> ip, std::span<const uint8_t> mac,
                            const std::string& state, const Time& now) {
  std::string ip_text = IpBytesString(ip);
  std::string mac_text = FormatMAC(mac);
  // ip_text is only moved from after this lookup has failed, so the key is intact while it is
  // being searched.
  if (Neighbor* n = FindNeighbor(ip_text)) {
    n->MAC = std::move(mac_text);
    n->State = state;
    n->LastSeen = now;
    return false;
  }
  Neighbors.push_back(Neighbor{std::move(ip_text), std::move(mac_text), state, now});
  keys_.Appended<1>(Neighbors, NeighborKey);
  NeighborsNull = false;
  EmptySince.reset();
  return true;
}

bool Interface::RemoveNeighbor(std::string_view ip, const Time& now) {
  const ptrdiff_t pos = keys_.Find<1>(Neighbors, NeighborKey, ip);
  if (pos < 0) return false;
  keys_.Erasing<1>(Neighbors, NeighborKey, static_cast<size_t>(pos));
  Neighbors.erase(Neighbors.begin() + pos);
  UpdateEmptySince(now);
  return true;
}

// Keeps the start of the current empty period: if the interface became empty at 10:00, a call at
// 10:05 that still finds it empty leaves 10:00.
void Interface::UpdateEmptySince(const Time& now) {
  if (!IsEmpty()) {
    EmptySince.reset();
  } else if (!EmptySince) {
    EmptySince = now;
  }
}

// A protocol missing from the report leaves the stored one unchanged.
void Interface::ApplyProtocols(const ReportedProtocols& reported) {
  if (reported.Vlan) VLANProtocol = TagProtocolMember(*reported.Vlan);
  if (reported.Outer) OuterVLANProtocol = TagProtocolMember(*reported.Outer);
}

bool Interface::MarkRouteDeleted(std::string_view dst, const Time& now) {
  Route* r = FindRoute(dst);
  // Marking a second time returns false and keeps the first deletion time.
  if (!r || r->MarkedDeletedAt) return false;
  r->MarkedDeletedAt = now;
  return true;
}

bool Interface::UnmarkRouteDeleted(std::string_view dst, const Time& now) {
  Route* r = FindRoute(dst);
  if (!r || !r->MarkedDeletedAt) return false;
  r->MarkedDeletedAt.reset();
  r->LastSeen = now;
  return true;
}

Interface& State::GetOrCreateInterface(const std::string& name, int64_t outer_vlan,
                                       std::optional<int64_t> inner_vlan, const Time& now) {
  // An existing interface is returned as it stands: the VLAN arguments are ignored and UpdatedAt
  // does not move. Only a creation sets UpdatedAt.
  auto it = Interfaces.find(name);
  if (it != Interfaces.end()) return it->second;
  Interface iface;
  iface.Name = name;
  iface.OuterVLAN = outer_vlan;
  iface.InnerVLAN = inner_vlan;
  iface.CreatedAt = now;
  UpdatedAt = now;
  return Interfaces.emplace(name, std::move(iface)).first->second;
}

State NewState(const Time& now) {
  State s;
  s.Version = 1;
  s.UpdatedAt = now;
  return s;
}

}  // namespace marrowgate::registry
