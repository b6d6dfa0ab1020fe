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
#include <cstring>

namespace marrowgate::kernel {
namespace {

// A message under construction in a buffer large enough for any request here.
class Builder {
 public:
  Builder(uint16_t type, uint16_t flags) : buf_(1024, 0) {
    nlh_ = mnl_nlmsg_put_header(buf_.data());
    nlh_->nlmsg_type = type;
    nlh_->nlmsg_flags = NLM_F_REQUEST | flags;
  }
  template <typename T>
  T* Extra() {
    return static_cast<T*>(mnl_nlmsg_put_extra_header(nlh_, sizeof(T)));
  }
  nlmsghdr* nlh() { return nlh_; }
  std::vector<uint8_t> Done() {
    buf_.resize(nlh_->nlmsg_len);
    return std::move(buf_);
  }

 private:
  std::vector<uint8_t> buf_;
  nlmsghdr* nlh_;
};

// The address in the byte form the kernel expects for its family.
struct AddrBytes {
  std::array<uint8_t, 16> bytes{};
  size_t len = 0;
  const uint8_t* data() const { return bytes.data(); }
  size_t size() const { return len; }
};
AddrBytes RequestBytes(const IpAddr& ip) {
  const IpAddr unmapped = ip.Unmap();
  const auto src = unmapped.Is4() ? unmapped.bytes() : ip.bytes();
  AddrBytes out;
  out.len = src.size();
  std::copy(src.begin(), src.end(), out.bytes.begin());
  return out;
}

IpAddr AddrAttr(const nlattr* attr) {
  auto* data = static_cast<const uint8_t*>(mnl_attr_get_payload(attr));
  return AddrFromBytes({data, mnl_attr_get_payload_len(attr)});
}

// Collects the attributes of one message by type.
template <size_t N>
struct Attrs {
  const nlattr* at[N + 1] = {};
  static int Collect(const nlattr* attr, void* data) {
    auto* self = static_cast<Attrs*>(data);
    const uint16_t type = mnl_attr_get_type(attr);
    if (type <= N) self->at[type] = attr;
    return MNL_CB_OK;
  }
  bool Parse(const nlmsghdr* nlh, size_t header_len) {
    return mnl_attr_parse(nlh, header_len, &Attrs::Collect, this) >= 0;
  }
  const nlattr* operator[](int type) const { return at[type]; }
};

// The attributes nested in `nest`, by type; attributes that do not fit the
// nest end the walk without harm.
template <size_t N>
Attrs<N> NestedAttrs(const nlattr* nest) {
  Attrs<N> attrs;
  mnl_attr_parse_nested(nest, &Attrs<N>::Collect, &attrs);
  return attrs;
}

// Only values of the right size are taken: a short attribute would be read
// past its end.
bool HasPayload(const nlattr* attr, size_t len) {
  return attr != nullptr && mnl_attr_get_payload_len(attr) == len;
}

// Kind and, for a VLAN, its id and protocol. The numbering inside
// IFLA_INFO_DATA belongs to the kind, so it is read only for "vlan".
void DecodeLinkInfo(const nlattr* info, Link& link) {
  auto attrs = NestedAttrs<IFLA_INFO_MAX>(info);
  if (const nlattr* kind = attrs[IFLA_INFO_KIND]) {
    auto* text = static_cast<const char*>(mnl_attr_get_payload(kind));
    link.Kind.assign(text, strnlen(text, mnl_attr_get_payload_len(kind)));
  }
  if (link.Kind != "vlan" || attrs[IFLA_INFO_DATA] == nullptr) return;
  auto data = NestedAttrs<IFLA_VLAN_MAX>(attrs[IFLA_INFO_DATA]);
  if (HasPayload(data[IFLA_VLAN_ID], sizeof(uint16_t)))
    link.VlanId = mnl_attr_get_u16(data[IFLA_VLAN_ID]);
  if (HasPayload(data[IFLA_VLAN_PROTOCOL], sizeof(uint16_t))) {
    link.VlanProtocol = ntohs(mnl_attr_get_u16(data[IFLA_VLAN_PROTOCOL]));
  }
}

Status CheckLength(const nlmsghdr* nlh, size_t header_len, const char* what) {
  if (nlh->nlmsg_len < mnl_nlmsg_size(header_len)) return Failf("short {} message", what);
  return {};
}

}  // namespace

int FamilyOf(const IpAddr& ip) { return ip.Unmap().Is4() ? kAfInet : kAfInet6; }

Result<std::vector<uint8_t>> LinkAddRequest(const Link& link) {
  if (link.Kind == "vlan" && (link.VlanId < 0 || link.VlanId > UINT16_MAX)) {
    return Failf("VLAN id {} is out of range", link.VlanId);
  }
  Builder b(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK);
  auto* ifm = b.Extra<ifinfomsg>();
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = link.Index;
  mnl_attr_put_strz(b.nlh(), IFLA_IFNAME, link.Name.c_str());
  mnl_attr_put_u32(b.nlh(), IFLA_TXQLEN, link.TxQueueLen);
  if (link.Mtu > 0) mnl_attr_put_u32(b.nlh(), IFLA_MTU, link.Mtu);
  if (link.ParentIndex > 0) mnl_attr_put_u32(b.nlh(), IFLA_LINK, link.ParentIndex);
  if (!link.Kind.empty()) {
    nlattr* info = mnl_attr_nest_start(b.nlh(), IFLA_LINKINFO);
    mnl_attr_put_strz(b.nlh(), IFLA_INFO_KIND, link.Kind.c_str());
    if (link.Kind == "vlan") {
      nlattr* data = mnl_attr_nest_start(b.nlh(), IFLA_INFO_DATA);
      mnl_attr_put_u16(b.nlh(), IFLA_VLAN_ID, static_cast<uint16_t>(link.VlanId));
      if (link.VlanProtocol)
        mnl_attr_put_u16(b.nlh(), IFLA_VLAN_PROTOCOL, htons(*link.VlanProtocol));
      mnl_attr_nest_end(b.nlh(), data);
    }
    mnl_attr_nest_end(b.nlh(), info);
  }
  return b.Done();
}

std::vector<uint8_t> LinkGetRequest(int index, std::string_view name) {
  Builder b(RTM_GETLINK, 0);
  auto* ifm = b.Extra<ifinfomsg>();
  ifm->ifi_family = AF_UNSPEC;
  if (index > 0) {
    ifm->ifi_index = index;
  } else {
    std::string n(name);
    mnl_attr_put_strz(b.nlh(), IFLA_IFNAME, n.c_str());
  }
  return b.Done();
}

std::vector<uint8_t> LinkDumpRequest() {
  Builder b(RTM_GETLINK, NLM_F_DUMP);
  b.Extra<ifinfomsg>()->ifi_family = AF_UNSPEC;
  return b.Done();
}

std::vector<uint8_t> LinkSetUpRequest(int index) {
  Builder b(RTM_NEWLINK, NLM_F_ACK);
  auto* ifm = b.Extra<ifinfomsg>();
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = index;
  ifm->ifi_flags = IFF_UP;
  ifm->ifi_change = IFF_UP;
  return b.Done();
}

Result<std::vector<uint8_t>> RouteAddRequest(const Route& route) {
  int family = -1;
  for (const IpAddr* ip : {route.Dst ? &route.Dst->addr() : nullptr, &route.Src, &route.Gateway}) {
    if (ip == nullptr || !ip->IsValid()) continue;
    const int f = FamilyOf(*ip);
    if (family != -1 && family != f) {
      return Fail("gateway, source, and destination ip are not the same IP family");
    }
    family = f;
  }
  if (family == -1) family = kAfInet;
  if (route.Priority > UINT32_MAX) return Failf("metric {} is out of range", route.Priority);
  Builder b(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK);
  auto* rtm = b.Extra<rtmsg>();
  rtm->rtm_family = static_cast<uint8_t>(family);
  rtm->rtm_table =
      static_cast<uint8_t>(route.Table < 256 ? route.Table : static_cast<int>(RT_TABLE_UNSPEC));
  rtm->rtm_protocol = static_cast<uint8_t>(route.Protocol);
  rtm->rtm_scope = static_cast<uint8_t>(route.Scope);
  rtm->rtm_type = static_cast<uint8_t>(route.Type);
  if (route.Table >= 256) mnl_attr_put_u32(b.nlh(), RTA_TABLE, static_cast<uint32_t>(route.Table));
  if (route.Dst) {
    const auto bytes = RequestBytes(route.Dst->addr());
    int bits = route.Dst->bits();
    if (route.Dst->addr().Is4In6() && bytes.size() == 4) bits -= 96;
    rtm->rtm_dst_len = static_cast<uint8_t>(bits);
    mnl_attr_put(b.nlh(), RTA_DST, bytes.size(), bytes.data());
  }
  if (route.Src.IsValid()) {
    auto bytes = RequestBytes(route.Src);
    mnl_attr_put(b.nlh(), RTA_PREFSRC, bytes.size(), bytes.data());
  }
  if (route.Gateway.IsValid()) {
    auto bytes = RequestBytes(route.Gateway);
    mnl_attr_put(b.nlh(), RTA_GATEWAY, bytes.size(), bytes.data());
  }
  if (route.Priority > 0)
    mnl_attr_put_u32(b.nlh(), RTA_PRIORITY, static_cast<uint32_t>(route.Priority));
  if (route.LinkIndex > 0)
    mnl_attr_put_u32(b.nlh(), RTA_OIF, static_cast<uint32_t>(route.LinkIndex));
  return b.Done();
}

std::vector<uint8_t> RouteDumpRequest(int family) {
  Builder b(RTM_GETROUTE, NLM_F_DUMP);
  b.Extra<rtmsg>()->rtm_family = static_cast<uint8_t>(family);
  return b.Done();
}

std::vector<uint8_t> NeighSetRequest(const Neigh& neigh) {
  Builder b(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK);
  auto* ndm = b.Extra<ndmsg>();
  ndm->ndm_family = static_cast<uint8_t>(FamilyOf(neigh.IP));
  ndm->ndm_ifindex = neigh.LinkIndex;
  ndm->ndm_state = static_cast<uint16_t>(neigh.State);
  auto ip = RequestBytes(neigh.IP);
  mnl_attr_put(b.nlh(), NDA_DST, ip.size(), ip.data());
  if (!neigh.MAC.empty()) mnl_attr_put(b.nlh(), NDA_LLADDR, neigh.MAC.size(), neigh.MAC.data());
  return b.Done();
}

std::vector<uint8_t> NeighDumpRequest(int family, int link_index) {
  Builder b(RTM_GETNEIGH, NLM_F_DUMP);
  b.Extra<ndmsg>()->ndm_family = static_cast<uint8_t>(family);
  if (link_index > 0) mnl_attr_put_u32(b.nlh(), NDA_IFINDEX, static_cast<uint32_t>(link_index));
  return b.Done();
}

Result<Link> DecodeLink(const nlmsghdr* nlh) {
  if (auto s = CheckLength(nlh, sizeof(ifinfomsg), "link"); !s) return std::unexpected(s.error());
  auto* ifm = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  Attrs<IFLA_MAX> attrs;
  if (!attrs.Parse(nlh, sizeof(ifinfomsg))) return Fail("malformed link message");
  Link link;
  link.Index = ifm->ifi_index;
  if (attrs[IFLA_IFNAME]) link.Name = mnl_attr_get_str(attrs[IFLA_IFNAME]);
  if (attrs[IFLA_LINK]) link.ParentIndex = static_cast<int>(mnl_attr_get_u32(attrs[IFLA_LINK]));
  if (attrs[IFLA_MTU]) link.Mtu = mnl_attr_get_u32(attrs[IFLA_MTU]);
  if (attrs[IFLA_TXQLEN]) link.TxQueueLen = mnl_attr_get_u32(attrs[IFLA_TXQLEN]);
  if (attrs[IFLA_LINKINFO]) DecodeLinkInfo(attrs[IFLA_LINKINFO], link);
  return link;
}

Result<Route> DecodeRoute(const nlmsghdr* nlh) {
  if (auto s = CheckLength(nlh, sizeof(rtmsg), "route"); !s) return std::unexpected(s.error());
  auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  Attrs<RTA_MAX> attrs;
  if (!attrs.Parse(nlh, sizeof(rtmsg))) return Fail("malformed route message");
  Route route;
  route.Table = rtm->rtm_table;
  route.Type = rtm->rtm_type;
  route.Protocol = rtm->rtm_protocol;
  route.Scope = rtm->rtm_scope;
  route.Flags = rtm->rtm_flags;
  if (attrs[RTA_TABLE]) route.Table = static_cast<int>(mnl_attr_get_u32(attrs[RTA_TABLE]));
  if (attrs[RTA_OIF]) route.LinkIndex = static_cast<int>(mnl_attr_get_u32(attrs[RTA_OIF]));
  if (attrs[RTA_PRIORITY]) route.Priority = mnl_attr_get_u32(attrs[RTA_PRIORITY]);
  if (attrs[RTA_PREFSRC]) route.Src = AddrAttr(attrs[RTA_PREFSRC]);
  if (attrs[RTA_GATEWAY]) route.Gateway = AddrAttr(attrs[RTA_GATEWAY]);
  if (attrs[RTA_DST]) {
    route.Dst = IpPrefix(AddrAttr(attrs[RTA_DST]), rtm->rtm_dst_len);
  } else if (rtm->rtm_dst_len != 0) {
    return Fail("route message has a prefix length but no destination");
  }
  return route;
}

Result<Neigh> DecodeNeigh(const nlmsghdr* nlh) {
  if (auto s = CheckLength(nlh, sizeof(ndmsg), "neighbor"); !s) return std::unexpected(s.error());
  auto* ndm = static_cast<const ndmsg*>(mnl_nlmsg_get_payload(nlh));
  Attrs<NDA_MAX> attrs;
  if (!attrs.Parse(nlh, sizeof(ndmsg))) return Fail("malformed neighbor message");
  Neigh neigh;
  neigh.LinkIndex = ndm->ndm_ifindex;
  neigh.Family = ndm->ndm_family;
  neigh.State = ndm->ndm_state;
  if (attrs[NDA_DST]) neigh.IP = AddrAttr(attrs[NDA_DST]);
  if (attrs[NDA_LLADDR]) {
    auto* data = static_cast<const uint8_t*>(mnl_attr_get_payload(attrs[NDA_LLADDR]));
    neigh.MAC.assign(data, data + mnl_attr_get_payload_len(attrs[NDA_LLADDR]));
  }
  return neigh;
}

}  // namespace marrowgate::kernel
