/*
 * Turns link, route and neighbour records into rtnetlink request bytes, and the kernel's messages
 * back into such records. Range or family checks that a request function makes come before it
 * builds; it then writes the fixed header, then the attributes, and returns what Finish gives. A
 * decoder checks that the fixed header is there before reading it, parses the attributes into a
 * table and copies those that are present, so an absent attribute leaves the record's default.
 * Nothing is kept between calls.
 */
#include "kernel/messages.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <utility>

#include "netlink/message.h"

namespace marrowgate::kernel {
namespace {

using netlink::AttributeTable;
using netlink::MessageBuilder;

// The address in the byte form the kernel expects for its family.
struct AddrBytes {
  std::array<uint8_t, 16> Bytes{};
  size_t Len = 0;
  const uint8_t* data() const { return Bytes.data(); }
  size_t size() const { return Len; }
};
AddrBytes RequestBytes(const IpAddr& ip) {
  const IpAddr unmapped = ip.Unmap();
  const auto src = unmapped.Is4() ? unmapped.bytes() : ip.bytes();
  AddrBytes out;
  out.Len = src.size();
  std::copy(src.begin(), src.end(), out.Bytes.begin());
  return out;
}

IpAddr AddrAttr(const nlattr* attr) { return AddrFromBytes(netlink::AttrBytes(attr)); }

// Kind and, for a VLAN, its id and protocol. The numbering inside
// IFLA_INFO_DATA belongs to the kind, so it is read only for "vlan".
void DecodeLinkInfo(const nlattr* info, Link& link) {
  AttributeTable<IFLA_INFO_MAX> attrs;
  attrs.ParseNested(info);
  if (const nlattr* kind = attrs[IFLA_INFO_KIND]) link.Kind = netlink::AttrString(kind);
  // The kind has to be decoded before this test. A VLAN that came without data keeps the id and
  // protocol the record started with.
  if (link.Kind != "vlan" || attrs[IFLA_INFO_DATA] == nullptr) return;
  AttributeTable<IFLA_VLAN_MAX> data;
  data.ParseNested(attrs[IFLA_INFO_DATA]);
  if (netlink::HasPayload(data[IFLA_VLAN_ID], sizeof(uint16_t)))
    link.VlanId = mnl_attr_get_u16(data[IFLA_VLAN_ID]);
  if (netlink::HasPayload(data[IFLA_VLAN_PROTOCOL], sizeof(uint16_t))) {
    // The protocol travels in network byte order, the id in host order. On a little-endian machine
    // the bytes 81 00 of 802.1Q are read as 0x0081, which ntohs turns into 0x8100.
    link.VlanProtocol = ntohs(mnl_attr_get_u16(data[IFLA_VLAN_PROTOCOL]));
  }
}

Status CheckLength(const nlmsghdr* nlh, size_t header_len, const char* what) {
  if (!netlink::HasHeader(nlh, header_len)) return Failf("short {} message", what);
  return {};
}

}  // namespace

int FamilyOf(const IpAddr& ip) { return ip.Unmap().Is4() ? kAfInet : kAfInet6; }

Result<std::vector<uint8_t>> LinkAddRequest(const Link& link) {
  // Cast to 16 bits, 65636 would become VLAN 100. Only the width is tested, and only for a VLAN,
  // since for other kinds the id is not sent.
  if (link.Kind == "vlan" && (link.VlanId < 0 || link.VlanId > UINT16_MAX)) {
    return Failf("VLAN id {} is out of range", link.VlanId);
  }
  // With NLM_F_EXCL a link that already exists is an error instead of being modified.
  MessageBuilder b(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK);
  ifinfomsg ifm{};
  ifm.ifi_family = AF_UNSPEC;
  ifm.ifi_index = link.Index;
  b.PutHeader(ifm);
  b.PutStrz(IFLA_IFNAME, link.Name);
  // Sent even when zero, so zero asks for a queue length of zero, whereas an MTU of zero is left
  // out and the kernel picks one.
  b.PutU32(IFLA_TXQLEN, link.TxQueueLen);
  if (link.Mtu > 0) b.PutU32(IFLA_MTU, link.Mtu);
  if (link.ParentIndex > 0) b.PutU32(IFLA_LINK, static_cast<uint32_t>(link.ParentIndex));
  if (!link.Kind.empty()) {
    const size_t info = b.BeginNest(IFLA_LINKINFO);
    b.PutStrz(IFLA_INFO_KIND, link.Kind);
    if (link.Kind == "vlan") {
      const size_t data = b.BeginNest(IFLA_INFO_DATA);
      b.PutU16(IFLA_VLAN_ID, static_cast<uint16_t>(link.VlanId));
      if (link.VlanProtocol) b.PutU16(IFLA_VLAN_PROTOCOL, htons(*link.VlanProtocol));
      b.EndNest(data);
    }
    b.EndNest(info);
  }
  return std::move(b).Finish();
}

Result<std::vector<uint8_t>> LinkGetRequest(int index, std::string_view name) {
  MessageBuilder b(RTM_GETLINK, 0);
  ifinfomsg ifm{};
  ifm.ifi_family = AF_UNSPEC;
  if (index > 0) ifm.ifi_index = index;
  b.PutHeader(ifm);
  if (index <= 0) b.PutStrz(IFLA_IFNAME, name);
  return std::move(b).Finish();
}

Result<std::vector<uint8_t>> LinkDumpRequest() {
  MessageBuilder b(RTM_GETLINK, NLM_F_DUMP);
  b.PutHeader(ifinfomsg{.ifi_family = AF_UNSPEC});
  return std::move(b).Finish();
}

Result<std::vector<uint8_t>> LinkSetUpRequest(int index) {
  MessageBuilder b(RTM_NEWLINK, NLM_F_ACK);
  ifinfomsg ifm{};
  ifm.ifi_family = AF_UNSPEC;
  ifm.ifi_index = index;
  ifm.ifi_flags = IFF_UP;
  // The mask limits the change to IFF_UP; with a zero mask the kernel would replace the other
  // flags too.
  ifm.ifi_change = IFF_UP;
  b.PutHeader(ifm);
  return std::move(b).Finish();
}

Result<std::vector<uint8_t>> RouteAddRequest(const Route& route) {
  int family = -1;
  const IpAddr* dst = route.Dst ? &route.Dst->addr() : nullptr;
  for (const IpAddr* ip : {dst, &route.Src, &route.Gateway}) {
    if (ip == nullptr || !ip->IsValid()) continue;
    // The destination keeps the family it was recorded in: an IPv4-mapped
    // IPv6 prefix is an IPv6 route, and its length counts 128 bits.
    const int f = ip == dst ? (ip->Is4() ? kAfInet : kAfInet6) : FamilyOf(*ip);
    if (family != -1 && family != f) {
      return Fail("gateway, source, and destination ip are not the same IP family");
    }
    family = f;
  }
  // With no address at all the request is for an IPv4 default route: the prefix length stays zero
  // and no RTA_DST is added.
  if (family == -1) family = kAfInet;
  if (route.Priority > UINT32_MAX) return Failf("metric {} is out of range", route.Priority);
  MessageBuilder b(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK);
  rtmsg rtm{};
  rtm.rtm_family = static_cast<uint8_t>(family);
  // The header field is one byte. Table 254 goes here alone; table 1000 is sent as RT_TABLE_UNSPEC
  // here and as 1000 in RTA_TABLE.
  rtm.rtm_table =
      static_cast<uint8_t>(route.Table < 256 ? route.Table : static_cast<int>(RT_TABLE_UNSPEC));
  rtm.rtm_protocol = static_cast<uint8_t>(route.Protocol);
  rtm.rtm_scope = static_cast<uint8_t>(route.Scope);
  rtm.rtm_type = static_cast<uint8_t>(route.Type);
  if (route.Dst) rtm.rtm_dst_len = static_cast<uint8_t>(route.Dst->bits());
  b.PutHeader(rtm);
  if (route.Table >= 256) b.PutU32(RTA_TABLE, static_cast<uint32_t>(route.Table));
  if (route.Dst) {
    // RequestBytes would not do here: it would cut a mapped prefix to four bytes while the length
    // in the header still counts 128 bits.
    const auto bytes = route.Dst->addr().bytes();
    b.Put(RTA_DST, bytes);
  }
  if (route.Src.IsValid()) {
    auto bytes = RequestBytes(route.Src);
    b.Put(RTA_PREFSRC, {bytes.data(), bytes.size()});
  }
  if (route.Gateway.IsValid()) {
    auto bytes = RequestBytes(route.Gateway);
    b.Put(RTA_GATEWAY, {bytes.data(), bytes.size()});
  }
  // A zero metric is left out, which leaves the choice to the kernel.
  if (route.Priority > 0) b.PutU32(RTA_PRIORITY, static_cast<uint32_t>(route.Priority));
  if (route.LinkIndex > 0) b.PutU32(RTA_OIF, static_cast<uint32_t>(route.LinkIndex));
  return std::move(b).Finish();
}

Result<std::vector<uint8_t>> RouteDumpRequest(int family) {
  MessageBuilder b(RTM_GETROUTE, NLM_F_DUMP);
  b.PutHeader(rtmsg{.rtm_family = static_cast<uint8_t>(family)});
  return std::move(b).Finish();
}

Result<std::vector<uint8_t>> NeighSetRequest(const Neigh& neigh) {
  // Unlike the link and route add requests, this one overwrites an existing entry for the address,
  // so it can be repeated.
  MessageBuilder b(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK);
  ndmsg ndm{};
  ndm.ndm_family = static_cast<uint8_t>(FamilyOf(neigh.IP));
  ndm.ndm_ifindex = neigh.LinkIndex;
  ndm.ndm_state = static_cast<uint16_t>(neigh.State);
  b.PutHeader(ndm);
  auto ip = RequestBytes(neigh.IP);
  b.Put(NDA_DST, {ip.data(), ip.size()});
  if (!neigh.MAC.empty()) b.Put(NDA_LLADDR, neigh.MAC);
  return std::move(b).Finish();
}

Result<std::vector<uint8_t>> NeighDumpRequest(int family, int link_index) {
  MessageBuilder b(RTM_GETNEIGH, NLM_F_DUMP);
  b.PutHeader(ndmsg{.ndm_family = static_cast<uint8_t>(family)});
  if (link_index > 0) b.PutU32(NDA_IFINDEX, static_cast<uint32_t>(link_index));
  return std::move(b).Finish();
}

Result<Link> DecodeLink(const nlmsghdr* nlh) {
  if (auto s = CheckLength(nlh, sizeof(ifinfomsg), "link"); !s) return std::unexpected(s.error());
  auto* ifm = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  AttributeTable<IFLA_MAX> attrs;
  // These are the attributes read as 32-bit numbers below; another such read needs its attribute
  // added here.
  static constexpr uint16_t kU32[] = {IFLA_LINK, IFLA_MTU, IFLA_TXQLEN};
  if (!attrs.Parse(nlh, sizeof(ifinfomsg), kU32)) return Fail("malformed link message");
  Link link;
  link.Index = ifm->ifi_index;
  if (const nlattr* name = attrs[IFLA_IFNAME]) link.Name = netlink::AttrString(name);
  if (attrs[IFLA_LINK]) link.ParentIndex = static_cast<int>(mnl_attr_get_u32(attrs[IFLA_LINK]));
  if (attrs[IFLA_MTU]) link.Mtu = mnl_attr_get_u32(attrs[IFLA_MTU]);
  if (attrs[IFLA_TXQLEN]) link.TxQueueLen = mnl_attr_get_u32(attrs[IFLA_TXQLEN]);
  if (attrs[IFLA_LINKINFO]) DecodeLinkInfo(attrs[IFLA_LINKINFO], link);
  return link;
}

Result<Route> DecodeRoute(const nlmsghdr* nlh) {
  if (auto s = CheckLength(nlh, sizeof(rtmsg), "route"); !s) return std::unexpected(s.error());
  auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  AttributeTable<RTA_MAX> attrs;
  static constexpr uint16_t kU32[] = {RTA_TABLE, RTA_OIF, RTA_PRIORITY};
  if (!attrs.Parse(nlh, sizeof(rtmsg), kU32)) return Fail("malformed route message");
  Route route;
  route.Table = rtm->rtm_table;
  route.Type = rtm->rtm_type;
  route.Protocol = rtm->rtm_protocol;
  route.Scope = rtm->rtm_scope;
  route.Flags = rtm->rtm_flags;
  // Has to come after the header's value, which it overrides: one byte cannot hold table 1000.
  if (attrs[RTA_TABLE]) route.Table = static_cast<int>(mnl_attr_get_u32(attrs[RTA_TABLE]));
  if (attrs[RTA_OIF]) route.LinkIndex = static_cast<int>(mnl_attr_get_u32(attrs[RTA_OIF]));
  if (attrs[RTA_PRIORITY]) route.Priority = mnl_attr_get_u32(attrs[RTA_PRIORITY]);
  if (attrs[RTA_PREFSRC]) route.Src = AddrAttr(attrs[RTA_PREFSRC]);
  if (attrs[RTA_GATEWAY]) route.Gateway = AddrAttr(attrs[RTA_GATEWAY]);
  if (attrs[RTA_DST]) {
    route.Dst = IpPrefix(AddrAttr(attrs[RTA_DST]), rtm->rtm_dst_len);
  } else if (rtm->rtm_dst_len != 0) {
    // A zero length without RTA_DST is a default route and leaves Dst unset. Any other length
    // needs an address to apply to.
    return Fail("route message has a prefix length but no destination");
  }
  return route;
}

Result<Neigh> DecodeNeigh(const nlmsghdr* nlh) {
  if (auto s = CheckLength(nlh, sizeof(ndmsg), "neighbor"); !s) return std::unexpected(s.error());
  auto* ndm = static_cast<const ndmsg*>(mnl_nlmsg_get_payload(nlh));
  AttributeTable<NDA_MAX> attrs;
  if (!attrs.Parse(nlh, sizeof(ndmsg))) return Fail("malformed neighbor message");
  Neigh neigh;
  neigh.LinkIndex = ndm->ndm_ifindex;
  neigh.Family = ndm->ndm_family;
  neigh.State = ndm->ndm_state;
  if (attrs[NDA_DST]) neigh.IP = AddrAttr(attrs[NDA_DST]);
  if (attrs[NDA_LLADDR]) {
    const auto mac = netlink::AttrBytes(attrs[NDA_LLADDR]);
    neigh.MAC.assign(mac.begin(), mac.end());
  }
  return neigh;
}

}  // namespace marrowgate::kernel
