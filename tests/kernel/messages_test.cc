/*
 * Builds netlink requests and takes them apart again with libmnl, and hands hand-made kernel
 * messages to the decoders, with no socket opened. The request tests check the netlink header
 * first, then the family header behind it, then the attributes, which AttrsOf and Nested index by
 * type, one call per nesting level. The decode tests go the other way, writing a message into a
 * zeroed buffer and comparing the decoded fields. The two halves meet in a round trip, where a
 * link creation request is decoded and must equal the link it was made from. Pointers taken from a
 * message are borrowed from its byte vector, which has to outlive them.
 */
#include "kernel/messages.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>

#include <map>

namespace marrowgate::kernel {
namespace {

// The attributes of one level of a message, by type.
std::map<uint16_t, const nlattr*> AttrsOf(const nlmsghdr* nlh, size_t header_len) {
  // The values point into the message itself, so the map is usable only while the bytes behind nlh
  // exist. header_len has to be the size of the family header, since the attributes start after
  // it: sizeof(ifinfomsg), sizeof(rtmsg) or sizeof(ndmsg) here.
  std::map<uint16_t, const nlattr*> out;
  mnl_attr_parse(
      nlh, header_len,
      [](const nlattr* a, void* data) {
        (*static_cast<std::map<uint16_t, const nlattr*>*>(data))[mnl_attr_get_type(a)] = a;
        // MNL_CB_OK lets the walk go on to the next attribute. A type that occurs twice keeps its
        // last attribute.
        return MNL_CB_OK;
      },
      &out);
  return out;
}

// The same index one level down: the payload of nest is itself a run of attributes. Types are
// numbered anew inside each nest, so a key means something only together with the nest it was read
// from.
std::map<uint16_t, const nlattr*> Nested(const nlattr* nest) {
  std::map<uint16_t, const nlattr*> out;
  mnl_attr_parse_nested(
      nest,
      [](const nlattr* a, void* data) {
        (*static_cast<std::map<uint16_t, const nlattr*>*>(data))[mnl_attr_get_type(a)] = a;
        return MNL_CB_OK;
      },
      &out);
  return out;
}

// The payload length goes along with the bytes, so that 4 bytes are an IPv4 address and 16 an IPv6
// one.
std::string AddrOf(const nlattr* a) {
  auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(a));
  return IpBytesString({p, mnl_attr_get_payload_len(a)});
}

// Checks that the length in the header equals the size of the vector, so a request with stray
// bytes at its end or a wrong total fails in each test that passes through here. The result
// borrows from bytes.
const nlmsghdr* Header(const std::vector<uint8_t>& bytes) {
  auto* nlh = reinterpret_cast<const nlmsghdr*>(bytes.data());
  EXPECT_EQ(nlh->nlmsg_len, bytes.size());
  return nlh;
}

TEST(RequestTest, VlanLinkAdd) {
  // TxQueueLen is set to zero on purpose while the MTU is left unset: the first must be sent as a
  // zero, the second must not appear at all.
  Link link{.Name = "custs.100", .Kind = "vlan", .ParentIndex = 7, .VlanId = 100, .TxQueueLen = 0};
  auto request = LinkAddRequest(link);
  ASSERT_TRUE(request);
  const std::vector<uint8_t>& bytes = *request;
  const nlmsghdr* nlh = Header(bytes);
  EXPECT_EQ(nlh->nlmsg_type, RTM_NEWLINK);
  // CREATE with EXCL makes the kernel refuse a link that already exists instead of changing it,
  // and ACK makes it answer on success too.
  EXPECT_EQ(nlh->nlmsg_flags, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK);
  auto attrs = AttrsOf(nlh, sizeof(ifinfomsg));
  // Presence is asserted before the values are read, because operator[] on the map gives a null
  // pointer for a missing type.
  ASSERT_TRUE(attrs.count(IFLA_IFNAME) && attrs.count(IFLA_LINK) && attrs.count(IFLA_TXQLEN) &&
              attrs.count(IFLA_LINKINFO));
  EXPECT_STREQ(mnl_attr_get_str(attrs[IFLA_IFNAME]), "custs.100");
  EXPECT_EQ(mnl_attr_get_u32(attrs[IFLA_LINK]), 7u);
  EXPECT_EQ(mnl_attr_get_u32(attrs[IFLA_TXQLEN]), 0u);
  EXPECT_FALSE(attrs.count(IFLA_MTU));
  auto info = Nested(attrs[IFLA_LINKINFO]);
  ASSERT_TRUE(info.count(IFLA_INFO_KIND) && info.count(IFLA_INFO_DATA));
  EXPECT_STREQ(mnl_attr_get_str(info[IFLA_INFO_KIND]), "vlan");
  auto data = Nested(info[IFLA_INFO_DATA]);
  ASSERT_TRUE(data.count(IFLA_VLAN_ID));
  // The length is checked apart from the value: mnl_attr_get_u16 reads two bytes whatever the
  // attribute's size, so a wider id could still read as 100 on a little-endian host.
  EXPECT_EQ(mnl_attr_get_payload_len(data[IFLA_VLAN_ID]), 2u);
  EXPECT_EQ(mnl_attr_get_u16(data[IFLA_VLAN_ID]), 100);
  EXPECT_FALSE(data.count(IFLA_VLAN_PROTOCOL));  // the kernel's default, 802.1Q
}

TEST(RequestTest, VlanLinkAddNames8021adInNetworkOrder) {
  Link link{.Name = "custs.100",
            .Kind = "vlan",
            .ParentIndex = 7,
            .VlanId = 100,
            .VlanProtocol = kEthP8021AD};
  auto request = LinkAddRequest(link);
  ASSERT_TRUE(request);
  auto attrs = AttrsOf(Header(*request), sizeof(ifinfomsg));
  auto data = Nested(Nested(attrs[IFLA_LINKINFO])[IFLA_INFO_DATA]);
  ASSERT_TRUE(data.count(IFLA_VLAN_PROTOCOL));
  ASSERT_EQ(mnl_attr_get_payload_len(data[IFLA_VLAN_PROTOCOL]), 2u);
  auto* bytes = static_cast<const uint8_t*>(mnl_attr_get_payload(data[IFLA_VLAN_PROTOCOL]));
  // Comparing single bytes makes the check independent of the host's byte order. A protocol
  // written in host order on a little-endian machine would show a8 88 here.
  EXPECT_EQ(bytes[0], 0x88);
  EXPECT_EQ(bytes[1], 0xa8);
  // The id in the same nest stays in host order; only the protocol is swapped.
  EXPECT_EQ(mnl_attr_get_u16(data[IFLA_VLAN_ID]), 100);
}

TEST(RequestTest, OutOfRangeNumbersAreRefusedNotWrapped) {
  // 65636 would wrap to VLAN 100.
  for (int64_t id : {int64_t{65636}, int64_t{-5}, int64_t{4294967396}}) {
    // The other two ids catch different mistakes. -5 would become 65531 in 16 bits, and 4294967396
    // is 2^32 + 100, so it would still look like VLAN 100 to a range check made after narrowing to
    // 32 bits.
    auto request =
        LinkAddRequest(Link{.Name = "custs.x", .Kind = "vlan", .ParentIndex = 7, .VlanId = id});
    ASSERT_FALSE(request) << id;
    EXPECT_EQ(request.error().Text(), fmt::format("VLAN id {} is out of range", id));
  }
  // 5000 is above the 12-bit VLAN range but fits in 16 bits, so the request carries it unchanged.
  // The builder refuses just what the attribute cannot hold.
  EXPECT_TRUE(
      LinkAddRequest(Link{.Name = "custs.5000", .Kind = "vlan", .ParentIndex = 7, .VlanId = 5000}))
      << "the kernel judges 16-bit values itself";
  // This priority is 2^32, one more than the 32-bit attribute holds; cut to 32 bits it would turn
  // into 0.
  Route route{.LinkIndex = 1, .Dst = *ParsePrefix("10.0.0.0/8"), .Priority = 4294967296};
  ASSERT_FALSE(RouteAddRequest(route));
  // The largest value that fits is accepted, which pins the limit from both sides.
  route.Priority = 4294967295;
  auto bytes = RouteAddRequest(route);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(mnl_attr_get_u32(AttrsOf(Header(*bytes), sizeof(rtmsg))[RTA_PRIORITY]), 4294967295u);
}

TEST(RequestTest, LinkSetUpAndLookups) {
  auto up = LinkSetUpRequest(12);
  ASSERT_TRUE(up);
  const nlmsghdr* nlh = Header(*up);
  EXPECT_EQ(nlh->nlmsg_type, RTM_NEWLINK);
  // Without NLM_F_CREATE the kernel changes an existing link and never makes one, although the
  // message type is the one used for adding.
  EXPECT_EQ(nlh->nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
  auto* ifm = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  EXPECT_EQ(ifm->ifi_index, 12);
  // ifi_change is the mask of flags to alter. With IFF_UP alone in it, the link's other flags stay
  // as they are even though ifi_flags holds zeros for them.
  EXPECT_EQ(ifm->ifi_flags, IFF_UP);
  EXPECT_EQ(ifm->ifi_change, IFF_UP);

  // With index 0 the link is identified by the name attribute.
  auto by_name = LinkGetRequest(0, "custs.7");
  ASSERT_TRUE(by_name);
  nlh = Header(*by_name);
  EXPECT_EQ(nlh->nlmsg_type, RTM_GETLINK);
  EXPECT_STREQ(mnl_attr_get_str(AttrsOf(nlh, sizeof(ifinfomsg))[IFLA_IFNAME]), "custs.7");

  auto dump = LinkDumpRequest();
  ASSERT_TRUE(dump);
  EXPECT_EQ(Header(*dump)->nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
}

// Names come from the state file too, of any length: one past a kilobyte
// was written beyond the request's buffer. The kernel refuses it; the
// request must still say what was asked.
TEST(RequestTest, LongNamesAreCarriedWhole) {
  const std::string name(2000, 'c');
  auto lookup = LinkGetRequest(0, name);
  ASSERT_TRUE(lookup);
  // Comparing the C string with the whole name covers both its 2000 characters and the NUL that
  // ends it.
  EXPECT_EQ(mnl_attr_get_str(AttrsOf(Header(*lookup), sizeof(ifinfomsg))[IFLA_IFNAME]), name);
  auto add = LinkAddRequest(Link{.Name = name, .Kind = "vlan", .ParentIndex = 7, .VlanId = 100});
  ASSERT_TRUE(add);
  auto attrs = AttrsOf(Header(*add), sizeof(ifinfomsg));
  EXPECT_EQ(mnl_attr_get_str(attrs[IFLA_IFNAME]), name);
  ASSERT_TRUE(attrs.count(IFLA_LINKINFO)) << "the attributes after the name are there too";
  EXPECT_EQ(mnl_attr_get_u16(Nested(Nested(attrs[IFLA_LINKINFO])[IFLA_INFO_DATA])[IFLA_VLAN_ID]),
            100);
}

TEST(RequestTest, RouteAddCarriesDefaultsAndOptionalAttributes) {
  // Table, protocol, scope and type are left unset, so the values expected in the header below are
  // the ones the builder fills in.
  Route route;
  route.LinkIndex = 9;
  route.Dst = *ParsePrefix("10.1.2.0/24");
  route.Gateway = *ParseAddr("10.1.2.1");
  auto bytes = RouteAddRequest(route);
  ASSERT_TRUE(bytes);
  const nlmsghdr* nlh = Header(*bytes);
  EXPECT_EQ(nlh->nlmsg_type, RTM_NEWROUTE);
  EXPECT_EQ(nlh->nlmsg_flags, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK);
  auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  EXPECT_EQ(rtm->rtm_family, AF_INET);
  EXPECT_EQ(rtm->rtm_dst_len, 24);
  EXPECT_EQ(rtm->rtm_table, RT_TABLE_MAIN);
  EXPECT_EQ(rtm->rtm_protocol, RTPROT_BOOT);
  EXPECT_EQ(rtm->rtm_scope, RT_SCOPE_UNIVERSE);
  EXPECT_EQ(rtm->rtm_type, RTN_UNICAST);
  auto attrs = AttrsOf(nlh, sizeof(rtmsg));
  EXPECT_EQ(AddrOf(attrs[RTA_DST]), "10.1.2.0");
  EXPECT_EQ(AddrOf(attrs[RTA_GATEWAY]), "10.1.2.1");
  EXPECT_EQ(mnl_attr_get_u32(attrs[RTA_OIF]), 9u);
  // An unset priority or source is left out of the message, not sent as zero.
  EXPECT_FALSE(attrs.count(RTA_PRIORITY));
  EXPECT_FALSE(attrs.count(RTA_PREFSRC));

  Route v6;
  v6.LinkIndex = 9;
  v6.Dst = *ParsePrefix("2001:db8:1::/56");
  v6.Src = *ParseAddr("2001:db8::1");
  v6.Priority = 100;
  bytes = RouteAddRequest(v6);
  ASSERT_TRUE(bytes);
  // Assigning to bytes replaced the old message, so the header, rtm and attrs all have to be taken
  // again from the new one.
  nlh = Header(*bytes);
  rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  EXPECT_EQ(rtm->rtm_family, AF_INET6);
  EXPECT_EQ(rtm->rtm_dst_len, 56);
  attrs = AttrsOf(nlh, sizeof(rtmsg));
  EXPECT_EQ(AddrOf(attrs[RTA_DST]), "2001:db8:1::");
  EXPECT_EQ(AddrOf(attrs[RTA_PREFSRC]), "2001:db8::1");
  EXPECT_EQ(mnl_attr_get_u32(attrs[RTA_PRIORITY]), 100u);

  // An IPv4 destination with an IPv6 gateway is refused, as the message names one address family
  // for both.
  Route mixed = route;
  mixed.Gateway = *ParseAddr("fe80::1");
  EXPECT_FALSE(RouteAddRequest(mixed));

  // An IPv4-mapped destination is restored as the IPv6 route it was.
  Route mapped{.LinkIndex = 9, .Dst = *ParsePrefix("::ffff:100.64.20.0/120")};
  bytes = RouteAddRequest(mapped);
  ASSERT_TRUE(bytes);
  nlh = Header(*bytes);
  rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  EXPECT_EQ(rtm->rtm_family, AF_INET6);
  EXPECT_EQ(rtm->rtm_dst_len, 120);
  attrs = AttrsOf(nlh, sizeof(rtmsg));
  EXPECT_EQ(mnl_attr_get_payload_len(attrs[RTA_DST]), 16u);
}

TEST(RequestTest, NeighSetReplacesInTheAddressFamily) {
  Neigh neigh{.LinkIndex = 4,
              .State = 0x04,
              .IP = *ParseAddr("::ffff:10.9.0.5"),
              .MAC = {0x02, 0, 0, 0, 0, 0x05}};
  auto bytes = NeighSetRequest(neigh);
  ASSERT_TRUE(bytes);
  const nlmsghdr* nlh = Header(*bytes);
  EXPECT_EQ(nlh->nlmsg_type, RTM_NEWNEIGH);
  // REPLACE in place of EXCL lets the request overwrite an entry that is already there.
  EXPECT_EQ(nlh->nlmsg_flags, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK);
  auto* ndm = static_cast<const ndmsg*>(mnl_nlmsg_get_payload(nlh));
  EXPECT_EQ(ndm->ndm_family, AF_INET);
  EXPECT_EQ(ndm->ndm_ifindex, 4);
  EXPECT_EQ(ndm->ndm_state, NUD_STALE);
  EXPECT_EQ(ndm->ndm_flags, 0);
  auto attrs = AttrsOf(nlh, sizeof(ndmsg));
  EXPECT_EQ(mnl_attr_get_payload_len(attrs[NDA_DST]), 4u);
  EXPECT_EQ(AddrOf(attrs[NDA_DST]), "10.9.0.5");
  EXPECT_EQ(mnl_attr_get_payload_len(attrs[NDA_LLADDR]), 6u);

  // A real IPv6 address keeps its family, so the unwrapping above is limited to mapped ones.
  neigh.IP = *ParseAddr("fe80::5");
  bytes = NeighSetRequest(neigh);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(static_cast<const ndmsg*>(mnl_nlmsg_get_payload(Header(*bytes)))->ndm_family, AF_INET6);
}

// A link message as the kernel sends it: the kind, and for a VLAN its id
// and protocol inside IFLA_LINKINFO.
std::vector<uint8_t> LinkMessage(
    const char* kind, const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& data) {
  // libmnl's put calls used here do not check for room, so everything a case adds has to fit in
  // these 512 bytes.
  std::vector<uint8_t> buf(512);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_NEWLINK;
  auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifm->ifi_index = 12;
  mnl_attr_put_strz(nlh, IFLA_IFNAME, "custs.100");
  mnl_attr_put_u32(nlh, IFLA_LINK, 3);
  nlattr* info = mnl_attr_nest_start(nlh, IFLA_LINKINFO);
  mnl_attr_put_strz(nlh, IFLA_INFO_KIND, kind);
  nlattr* nest = mnl_attr_nest_start(nlh, IFLA_INFO_DATA);
  for (const auto& [type, payload] : data) mnl_attr_put(nlh, type, payload.size(), payload.data());
  // Closing a nest sets its length from the current end of the message, so both are closed after
  // the last inner attribute is written.
  mnl_attr_nest_end(nlh, nest);
  mnl_attr_nest_end(nlh, info);
  // Drops the unused tail, so the vector ends exactly where the message does. Shrinking does not
  // move the bytes.
  buf.resize(nlh->nlmsg_len);
  return buf;
}

TEST(DecodeTest, LinkMessageCarriesVlanAttributes) {
  const std::vector<uint8_t> id100 = {100, 0};  // host order, as the kernel puts u16
  struct Case {
    std::string Name;
    std::vector<uint8_t> Message;
    std::string Kind;
    int64_t VlanId;
    std::optional<uint16_t> Protocol;
  };
  // The first two cases differ only in the protocol bytes, in network order. The veth case carries
  // the same attributes as the first, and they must be ignored, leaving id 0 and no protocol.
  const Case cases[] = {
      {"802.1ad", LinkMessage("vlan", {{IFLA_VLAN_ID, id100}, {IFLA_VLAN_PROTOCOL, {0x88, 0xa8}}}),
       "vlan", 100, kEthP8021AD},
      {"802.1Q", LinkMessage("vlan", {{IFLA_VLAN_ID, id100}, {IFLA_VLAN_PROTOCOL, {0x81, 0x00}}}),
       "vlan", 100, kEthP8021Q},
      {"no protocol", LinkMessage("vlan", {{IFLA_VLAN_ID, id100}}), "vlan", 100, std::nullopt},
      {"short protocol is not read past its end",
       LinkMessage("vlan", {{IFLA_VLAN_ID, id100}, {IFLA_VLAN_PROTOCOL, {0x88}}}), "vlan", 100,
       std::nullopt},
      // The numbering inside IFLA_INFO_DATA is the kind's own.
      {"another kind",
       LinkMessage("veth", {{IFLA_VLAN_ID, id100}, {IFLA_VLAN_PROTOCOL, {0x88, 0xa8}}}), "veth", 0,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto link = DecodeLink(reinterpret_cast<const nlmsghdr*>(c.Message.data()));
    ASSERT_TRUE(link) << link.error().Text();
    EXPECT_EQ(link->Index, 12);
    EXPECT_EQ(link->Name, "custs.100");
    EXPECT_EQ(link->ParentIndex, 3);
    EXPECT_EQ(link->Kind, c.Kind);
    EXPECT_EQ(link->VlanId, c.VlanId);
    EXPECT_EQ(link->VlanProtocol, c.Protocol);
  }

  // The creation request describes the link in the same attributes.
  Link want{.Index = 0,
            .Name = "custs.100.20",
            .Kind = "vlan",
            .ParentIndex = 9,
            .VlanId = 20,
            .VlanProtocol = kEthP8021AD};
  // Index is 0 because a request to create a link does not name one. Comparing whole links also
  // covers the fields left at their defaults: an attribute sent for one of them would show up as a
  // difference.
  auto request = LinkAddRequest(want);
  ASSERT_TRUE(request);
  auto decoded = DecodeLink(Header(*request));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, want);
}

TEST(DecodeTest, RouteMessage) {
  std::vector<uint8_t> buf(512);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_NEWROUTE;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  rtm->rtm_dst_len = 32;
  // The header says main, but the table attribute below says 1000, which does not fit in the
  // header's 8 bits. The decoder has to prefer the attribute.
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_type = RTN_UNICAST;
  rtm->rtm_flags = RTM_F_CLONED;
  // inet_pton writes the addresses in network order, the form in which route attributes carry
  // them.
  in_addr dst{}, src{};
  inet_pton(AF_INET, "10.9.0.5", &dst);
  inet_pton(AF_INET, "10.0.0.1", &src);
  mnl_attr_put(nlh, RTA_DST, 4, &dst);
  mnl_attr_put(nlh, RTA_PREFSRC, 4, &src);
  mnl_attr_put_u32(nlh, RTA_OIF, 3);
  mnl_attr_put_u32(nlh, RTA_PRIORITY, 50);
  mnl_attr_put_u32(nlh, RTA_TABLE, 1000);
  auto route = DecodeRoute(nlh);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->LinkIndex, 3);
  EXPECT_EQ(route->Dst->ToString(), "10.9.0.5/32");
  EXPECT_EQ(route->Src.ToString(), "10.0.0.1");
  EXPECT_FALSE(route->Gateway.IsValid());
  EXPECT_EQ(route->Priority, 50);
  EXPECT_EQ(route->Table, 1000);  // the attribute wins over the 8-bit header field
  EXPECT_EQ(route->Flags, static_cast<uint32_t>(RTM_F_CLONED));

  // A default route has no destination; a truncated message is refused.
  std::vector<uint8_t> def(512);
  // The message holds a zeroed rtmsg and no attributes, so the destination must be absent, not an
  // address of zeros.
  nlh = mnl_nlmsg_put_header(def.data());
  mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg));
  EXPECT_FALSE(DecodeRoute(nlh)->Dst);
  // Leaves 2 of the 12 bytes of rtmsg inside the message. The buffer still has the rest, so only a
  // check against nlmsg_len can refuse it.
  nlh->nlmsg_len = sizeof(nlmsghdr) + 2;
  EXPECT_FALSE(DecodeRoute(nlh));
}

TEST(DecodeTest, NeighborMessage) {
  std::vector<uint8_t> buf(512);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_NEWNEIGH;
  auto* ndm = static_cast<ndmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ndmsg)));
  // The family is in the header and the address in an attribute of 16 bytes; the test checks that
  // both are decoded.
  ndm->ndm_family = AF_INET6;
  ndm->ndm_ifindex = 8;
  ndm->ndm_state = NUD_REACHABLE;
  in6_addr ip{};
  inet_pton(AF_INET6, "fe80::5", &ip);
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x05};
  mnl_attr_put(nlh, NDA_DST, 16, &ip);
  mnl_attr_put(nlh, NDA_LLADDR, 6, mac);
  auto neigh = DecodeNeigh(nlh);
  ASSERT_TRUE(neigh);
  EXPECT_EQ(neigh->LinkIndex, 8);
  EXPECT_EQ(neigh->Family, AF_INET6);
  EXPECT_EQ(neigh->State, NUD_REACHABLE);
  EXPECT_EQ(neigh->IP.ToString(), "fe80::5");
  EXPECT_EQ(FormatMAC(neigh->MAC), "02:00:00:00:00:05");
}

// Found by fuzzing: a name without its NUL was read past the message, and
// 32-bit attributes were read whatever their length.
TEST(DecodeTest, AttributesAreReadWithinTheirLength) {
  // Twelve bytes: no padding after the name, so nothing stops an overread.
  std::vector<uint8_t> buf(512);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_NEWLINK;
  mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg));
  mnl_attr_put(nlh, IFLA_IFNAME, 12, "custs.100.20");
  // The headers and the name take 16 + 16 + 16 = 48 bytes. Without the cut, the 464 zero bytes
  // behind them would end the name even for a reader that ran past it.
  buf.resize(nlh->nlmsg_len);
  nlh = reinterpret_cast<nlmsghdr*>(buf.data());
  auto link = DecodeLink(nlh);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->Name, "custs.100.20");

  struct Case {
    uint16_t MsgType;
    uint16_t Attr;
    size_t Len;
  };
  // Each length is below the 4 bytes these attributes need, from nothing at all to one byte short.
  for (const Case& c : {Case{RTM_NEWLINK, IFLA_MTU, 2}, Case{RTM_NEWLINK, IFLA_LINK, 0},
                        Case{RTM_NEWLINK, IFLA_TXQLEN, 3}, Case{RTM_NEWROUTE, RTA_OIF, 2},
                        Case{RTM_NEWROUTE, RTA_PRIORITY, 1}, Case{RTM_NEWROUTE, RTA_TABLE, 0}}) {
    std::vector<uint8_t> m(512);
    nlh = mnl_nlmsg_put_header(m.data());
    nlh->nlmsg_type = c.MsgType;
    const bool is_link = c.MsgType == RTM_NEWLINK;
    mnl_nlmsg_put_extra_header(nlh, is_link ? sizeof(ifinfomsg) : sizeof(rtmsg));
    // Supplies the first c.Len bytes of the payload, so a case's length may not exceed 4.
    const uint8_t bytes[4] = {1, 2, 3, 4};
    mnl_attr_put(nlh, c.Attr, c.Len, bytes);
    if (is_link) {
      auto decoded = DecodeLink(nlh);
      // A short 32-bit attribute refuses the whole message, whereas a short VLAN protocol merely
      // counts as absent in the test above.
      ASSERT_FALSE(decoded) << c.Attr;
      EXPECT_EQ(decoded.error().Text(), "malformed link message");
    } else {
      auto decoded = DecodeRoute(nlh);
      ASSERT_FALSE(decoded) << c.Attr;
      EXPECT_EQ(decoded.error().Text(), "malformed route message");
    }
  }
}

}  // namespace
}  // namespace marrowgate::kernel
