#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/inline_string.h"
#include "base/interned_text.h"
#include "base/sparse_text.h"
#include "base/time.h"
#include "registry/key_lookup.h"
#include "registry/vlan_protocol.h"

namespace marrowgate::registry {

// One route whose output interface is the subscriber interface.
// The texts are InlineStrings: at 100,000 subscribers std::string's size
// and its heap copies of MACs and IPv6 texts were a third of the registry.
// The type comes from a handful of names and is kept once for all routes;
// the MAC and the preferred source are seldom given and cost 8 bytes when
// not.
struct Route {
  InlineString Dst;
  InternedText Type;
  Time LastSeen;
  OptionalTime MarkedDeletedAt;
  SparseText MAC;
  InlineString Gateway;
  SparseText Src;
  int64_t Metric = 0;

  bool operator==(const Route&) const = default;
};

// One ARP/NDP entry on the interface.
struct Neighbor {
  InlineString IP;
  InlineString MAC;
  InternedText State;
  Time LastSeen;

  bool operator==(const Neighbor&) const = default;
};

static_assert(sizeof(Route) == 112, "a route is kept hundreds of thousands of times");
static_assert(sizeof(Neighbor) == 72, "a neighbour is kept hundreds of thousands of times");

// Route attributes as the kernel reported them; empty/zero means not given.
struct RouteAttrs {
  std::string Src;
  std::string Gateway;
  int64_t Metric = 0;
};

// Tag protocols the kernel reported for a link. An absent one was not
// reported (the link is no VLAN, or its parent is unknown) and leaves the
// recorded member as it is.
struct ReportedProtocols {
  std::optional<TagProtocol> Vlan;
  std::optional<TagProtocol> Outer;
};

struct RouteRef {
  std::string Interface;
  std::string Dst;
};

// One subscriber VLAN interface. The record operations assume the caller
// holds the registry's exclusive lock; `now` is passed in so time is testable.
struct Interface {
  InlineString Name;
  int64_t OuterVLAN = 0;
  std::optional<int64_t> InnerVLAN;
  // Protocol of the interface's own tag, and for a QinQ interface of its
  // parent's tag on the trunk. Absent means 802.1Q; a text read from the
  // state file that names no known protocol is kept as read.
  OptionalInternedText VLANProtocol;
  OptionalInternedText OuterVLANProtocol;
  Time CreatedAt;
  OptionalTime EmptySince;
  std::vector<Route> Routes;
  std::vector<Neighbor> Neighbors;
  // The lists were null in the state file that was read; they are written
  // back as null until something is added.
  bool RoutesNull = false;
  bool NeighborsNull = false;

  // True when the route was new and appended, false when a recorded one
  // was refreshed.
  bool AddRouteObserved(const std::string& dst, const std::string& type, const RouteAttrs& attrs,
                        const Time& now);
  bool RemoveRoute(std::string_view dst, const Time& now);
  // ip and mac in byte form (mac may be empty). True when the neighbour was
  // new and appended.
  bool AddNeighbor(std::span<const uint8_t> ip, std::span<const uint8_t> mac,
                   const std::string& state, const Time& now);
  bool RemoveNeighbor(std::string_view ip, const Time& now);
  void UpdateEmptySince(const Time& now);
  // The kernel is the truth for link attributes: a reported protocol
  // replaces the recorded one.
  void ApplyProtocols(const ReportedProtocols& reported);
  bool IsEmpty() const { return Routes.empty() && Neighbors.empty(); }
  bool MarkRouteDeleted(std::string_view dst, const Time& now);
  bool UnmarkRouteDeleted(std::string_view dst, const Time& now);
  // The recorded route or neighbour with that key, or null.
  Route* FindRoute(std::string_view dst);
  Neighbor* FindNeighbor(std::string_view ip);

  bool operator==(const Interface&) const = default;

 private:
  // Key lookups beside the lists; they hold no state of their own.
  KeyLookupPair<Route, Neighbor> keys_;
};

static_assert(sizeof(Interface) == 160, "an interface is kept hundreds of thousands of times");

// The root of the recorded state. Interfaces are kept sorted by name, which
// is also the order the state file lists them in.
struct State {
  int64_t Version = 1;
  Time UpdatedAt;
  std::map<InlineString, Interface, std::less<>> Interfaces;

  // The recorded interface, or a new one stored under `name`.
  Interface& GetOrCreateInterface(const std::string& name, int64_t outer_vlan,
                                  std::optional<int64_t> inner_vlan, const Time& now);

  bool operator==(const State&) const = default;
};

State NewState(const Time& now);

struct RegistryStats {
  int64_t InterfaceCount = 0;
  int64_t RouteCount = 0;
  int64_t MarkedRouteCount = 0;
  int64_t NeighborCount = 0;
  // Of RouteCount and NeighborCount, the IPv6 ones.
  int64_t IPv6RouteCount = 0;
  int64_t IPv6NeighborCount = 0;
  Time LastSync;
  bool Dirty = false;
};

}  // namespace marrowgate::registry
