#include "registry/types.h"

#include <algorithm>

#include "base/netaddr.h"

namespace marrowgate::registry {

namespace {

template <typename T, typename Pred>
bool EraseFirst(std::vector<T>& list, Pred pred) {
  const auto it = std::find_if(list.begin(), list.end(), pred);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

}  // namespace

void Interface::AddRouteObserved(const std::string& dst, const std::string& type,
                                 const RouteAttrs& attrs, const Time& now) {
  for (Route& r : Routes) {
    if (r.Dst != dst) continue;
    r.LastSeen = now;
    r.Type = type;
    if (!attrs.Src.empty()) r.Src = attrs.Src;
    if (!attrs.Gateway.empty()) r.Gateway = attrs.Gateway;
    if (attrs.Metric != 0) r.Metric = attrs.Metric;
    return;
  }
  Route r;
  r.Dst = dst;
  r.Type = type;
  r.LastSeen = now;
  r.Src = attrs.Src;
  r.Gateway = attrs.Gateway;
  r.Metric = attrs.Metric;
  Routes.push_back(std::move(r));
  RoutesNull = false;
  EmptySince.reset();
}

bool Interface::RemoveRoute(const std::string& dst, const Time& now) {
  if (!EraseFirst(Routes, [&](const Route& r) { return r.Dst == dst; })) return false;
  UpdateEmptySince(now);
  return true;
}

void Interface::AddNeighbor(std::span<const uint8_t> ip, std::span<const uint8_t> mac,
                            const std::string& state, const Time& now) {
  std::string ip_text = IpBytesString(ip);
  std::string mac_text = FormatMAC(mac);
  for (Neighbor& n : Neighbors) {
    if (n.IP != ip_text) continue;
    n.MAC = std::move(mac_text);
    n.State = state;
    n.LastSeen = now;
    return;
  }
  Neighbors.push_back(Neighbor{std::move(ip_text), std::move(mac_text), state, now});
  NeighborsNull = false;
  EmptySince.reset();
}

bool Interface::RemoveNeighbor(const std::string& ip, const Time& now) {
  if (!EraseFirst(Neighbors, [&](const Neighbor& n) { return n.IP == ip; })) return false;
  UpdateEmptySince(now);
  return true;
}

void Interface::UpdateEmptySince(const Time& now) {
  if (!IsEmpty()) {
    EmptySince.reset();
  } else if (!EmptySince) {
    EmptySince = now;
  }
}

void Interface::ApplyProtocols(const ReportedProtocols& reported) {
  if (reported.Vlan) VLANProtocol = TagProtocolMember(*reported.Vlan);
  if (reported.Outer) OuterVLANProtocol = TagProtocolMember(*reported.Outer);
}

bool Interface::MarkRouteDeleted(const std::string& dst, const Time& now) {
  for (Route& r : Routes) {
    if (r.Dst != dst) continue;
    if (r.MarkedDeletedAt) return false;
    r.MarkedDeletedAt = now;
    return true;
  }
  return false;
}

bool Interface::UnmarkRouteDeleted(const std::string& dst, const Time& now) {
  for (Route& r : Routes) {
    if (r.Dst != dst || !r.MarkedDeletedAt) continue;
    r.MarkedDeletedAt.reset();
    r.LastSeen = now;
    return true;
  }
  return false;
}

Interface& State::GetOrCreateInterface(const std::string& name, int64_t outer_vlan,
                                       std::optional<int64_t> inner_vlan, const Time& now) {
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
