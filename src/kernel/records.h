#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/netaddr.h"

namespace marrowgate::kernel {

// Linux numbers the daemon uses (rtnetlink.h, neighbour.h, socket.h).
inline constexpr int kAfInet = 2;
inline constexpr int kAfInet6 = 10;
inline constexpr int kRtnUnicast = 1;
inline constexpr int kRtTableMain = 254;
inline constexpr int kRtprotBoot = 3;
inline constexpr int kRtScopeUniverse = 0;
inline constexpr int kNudStale = 0x04;
inline constexpr int kRtmNewLink = 16;
inline constexpr int kRtmDelLink = 17;
inline constexpr int kRtmNewRoute = 24;
inline constexpr int kRtmDelRoute = 25;
inline constexpr int kRtmNewNeigh = 28;
inline constexpr int kRtmDelNeigh = 29;
// VLAN tag protocols (ethertypes, if_ether.h).
inline constexpr uint16_t kEthP8021Q = 0x8100;
inline constexpr uint16_t kEthP8021AD = 0x88A8;

// A kernel link. For LinkAdd of a VLAN, Kind is "vlan" and the VLAN fields
// describe it; zero Mtu and an absent VlanProtocol are left to the kernel.
// A link read from the kernel carries its kind and, for a VLAN, its id and
// protocol as the kernel reports them.
struct Link {
  int Index = 0;
  std::string Name;
  std::string Kind;
  int ParentIndex = 0;
  int64_t VlanId = 0;  // checked against the 16-bit attribute when sent
  std::optional<uint16_t> VlanProtocol;
  uint32_t TxQueueLen = 0;
  uint32_t Mtu = 0;

  bool operator==(const Link&) const = default;
};

// A kernel route; absent Dst is a default route, invalid Src/Gateway are unset.
struct Route {
  int LinkIndex = 0;
  std::optional<IpPrefix> Dst;
  IpAddr Src;
  IpAddr Gateway;
  int64_t Priority = 0;  // the metric; a 32-bit value on the wire
  int Table = kRtTableMain;
  int Type = kRtnUnicast;
  int Protocol = kRtprotBoot;
  int Scope = kRtScopeUniverse;
  // rtm_flags (RTM_F_CLONED and friends).
  uint32_t Flags = 0;

  bool operator==(const Route&) const = default;
};

// A kernel neighbour entry; IP and MAC are as the kernel gave them (possibly empty).
struct Neigh {
  int LinkIndex = 0;
  int Family = 0;
  int State = 0;
  IpAddr IP;
  std::vector<uint8_t> MAC;

  bool operator==(const Neigh&) const = default;
};

struct LinkUpdate {
  int Type = 0;  // RTM_NEWLINK or RTM_DELLINK
  kernel::Link Link;
};

struct RouteUpdate {
  int Type = 0;        // RTM_NEWROUTE or RTM_DELROUTE
  uint16_t Flags = 0;  // nlmsg_flags
  kernel::Route Route;
};

struct NeighUpdate {
  int Type = 0;  // RTM_NEWNEIGH or RTM_DELNEIGH
  kernel::Neigh Neigh;
};

}  // namespace marrowgate::kernel
