/*
 * Checks how netlink messages are built and read back. MessageBuilder collects a header and
 * attributes, and Finish, called on the moved builder, yields the bytes or an error; libmnl serves
 * as the reference for the layout. Messages walks the messages of a datagram, and AttributeTable
 * indexes one message's attributes by type. The reading tests damage length fields in otherwise
 * valid bytes, to show that a claimed length is checked against the bytes present before it is
 * followed.
 */
#include "netlink/message.h"

#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <string>
#include <vector>

namespace marrowgate::netlink {
namespace {

// Views the bytes without copying, so the vector must outlive the pointer and hold at least a
// whole header.
const nlmsghdr* Header(const std::vector<uint8_t>& bytes) {
  return reinterpret_cast<const nlmsghdr*>(bytes.data());
}

TEST(MessageBuilderTest, BuildsTheBytesLibmnlBuilds) {
  MessageBuilder b(RTM_NEWLINK, NLM_F_CREATE | NLM_F_ACK);
  b.PutHeader(ifinfomsg{.ifi_family = AF_UNSPEC, .ifi_index = 12});
  b.PutStrz(IFLA_IFNAME, "custs.100");
  b.PutU32(IFLA_LINK, 7);
  // The nest is remembered as a number rather than a pointer, which would dangle if the buffer
  // moved while growing. Nests are closed innermost first, so that the outer length covers the
  // finished inner one.
  const size_t info = b.BeginNest(IFLA_LINKINFO);
  b.PutStrz(IFLA_INFO_KIND, "vlan");
  const size_t data = b.BeginNest(IFLA_INFO_DATA);
  b.PutU16(IFLA_VLAN_ID, 100);
  b.EndNest(data);
  b.EndNest(info);
  const uint8_t mac[] = {2, 0, 0, 0, 0, 5};  // six bytes: padded to eight
  b.Put(IFLA_ADDRESS, mac);
  auto built = std::move(b).Finish();
  ASSERT_TRUE(built);

  // Starts zeroed so that padding compares as zero: "custs.100" with its NUL takes 10 bytes and is
  // padded to 12.
  std::vector<uint8_t> want(MNL_SOCKET_BUFFER_SIZE, 0);
  nlmsghdr* nlh = mnl_nlmsg_put_header(want.data());
  nlh->nlmsg_type = RTM_NEWLINK;
  // NLM_F_REQUEST was not passed to the builder, so the comparison also shows that the builder
  // adds it.
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_ACK;
  auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifm->ifi_index = 12;
  mnl_attr_put_strz(nlh, IFLA_IFNAME, "custs.100");
  mnl_attr_put_u32(nlh, IFLA_LINK, 7);
  nlattr* nest = mnl_attr_nest_start(nlh, IFLA_LINKINFO);
  mnl_attr_put_strz(nlh, IFLA_INFO_KIND, "vlan");
  nlattr* inner = mnl_attr_nest_start(nlh, IFLA_INFO_DATA);
  mnl_attr_put_u16(nlh, IFLA_VLAN_ID, 100);
  mnl_attr_nest_end(nlh, inner);
  mnl_attr_nest_end(nlh, nest);
  mnl_attr_put(nlh, IFLA_ADDRESS, sizeof mac, mac);
  // Each libmnl put advanced nlmsg_len; cutting there drops the unused rest of the buffer before
  // the comparison.
  want.resize(nlh->nlmsg_len);

  EXPECT_EQ(*built, want);
}

TEST(MessageBuilderTest, LongValuesGrowTheMessageInsteadOfOverrunningIt) {
  const std::string name(3000, 'x');
  MessageBuilder b(RTM_GETLINK, 0);
  b.PutHeader(ifinfomsg{});
  b.PutStrz(IFLA_IFNAME, name);
  // An attribute after the long one shows that positions are still right once the message has
  // grown.
  b.PutU32(IFLA_EXT_MASK, 1);
  auto built = std::move(b).Finish();
  ASSERT_TRUE(built);
  EXPECT_EQ(Header(*built)->nlmsg_len, built->size());
  AttributeTable<IFLA_MAX> attrs;
  ASSERT_TRUE(attrs.Parse(Header(*built), sizeof(ifinfomsg)));
  ASSERT_NE(attrs[IFLA_IFNAME], nullptr);
  EXPECT_EQ(AttrString(attrs[IFLA_IFNAME]), name);
  ASSERT_NE(attrs[IFLA_EXT_MASK], nullptr);
  EXPECT_EQ(mnl_attr_get_u32(attrs[IFLA_EXT_MASK]), 1u);
}

TEST(MessageBuilderTest, AttributesBeyondTheirLengthFieldAreRefused) {
  const std::vector<uint8_t> big(UINT16_MAX, 1);  // with its header one past the limit
  MessageBuilder plain(RTM_GETLINK, 0);
  // An attribute's length field has 16 bits and counts its 4-byte header too. The refusal is read
  // from Finish, so a run of puts needs one check at the end.
  plain.Put(IFLA_IFNAME, big);
  auto refused = std::move(plain).Finish();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "netlink attribute too long");

  // Each child fits; the nest around them does not.
  MessageBuilder nested(RTM_NEWLINK, 0);
  const size_t nest = nested.BeginNest(IFLA_LINKINFO);
  // Each child takes 4 + 32767 bytes, padded to 32772. Two of them and the nest's own header make
  // 65548, above the 65535 that the nest's length can hold.
  const std::vector<uint8_t> half(UINT16_MAX / 2, 1);
  nested.Put(IFLA_INFO_KIND, half);
  nested.Put(IFLA_INFO_DATA, half);
  nested.EndNest(nest);
  EXPECT_FALSE(std::move(nested).Finish());

  MessageBuilder fits(RTM_GETLINK, 0);
  // The largest payload that fits: 65531 bytes and the 4-byte header make exactly 65535.
  fits.Put(IFLA_IFNAME, std::span(big).first(UINT16_MAX - NLA_HDRLEN));
  EXPECT_TRUE(std::move(fits).Finish());
}

TEST(MessageBuilderTest, TextEndsAtItsFirstNul) {
  MessageBuilder b(RTM_GETLINK, 0);
  b.PutHeader(ifinfomsg{});
  // The explicit length of 9 keeps the NUL and "junk" inside the view; without it the view would
  // end at "eth0" and test nothing. The payload is then 5 bytes, the four letters and one NUL.
  b.PutStrz(IFLA_IFNAME, std::string_view("eth0\0junk", 9));
  auto built = std::move(b).Finish();
  ASSERT_TRUE(built);
  AttributeTable<IFLA_MAX> attrs;
  ASSERT_TRUE(attrs.Parse(Header(*built), sizeof(ifinfomsg)));
  EXPECT_EQ(mnl_attr_get_payload_len(attrs[IFLA_IFNAME]), 5u);
  EXPECT_STREQ(mnl_attr_get_str(attrs[IFLA_IFNAME]), "eth0");
}

// Three messages back to back, each a header and four bytes.
std::vector<uint32_t> ThreeMessages() {
  // Fifteen words are 60 bytes, three messages of 16 + 4. Words rather than bytes give the headers
  // their 4-byte alignment.
  std::vector<uint32_t> words(15, 0);
  for (uint32_t i = 0; i < 3; ++i) {
    auto* nlh = reinterpret_cast<nlmsghdr*>(words.data() + i * 5);
    nlh->nlmsg_len = 20;
    nlh->nlmsg_type = static_cast<uint16_t>(100 + i);
  }
  return words;
}

// The byte count is separate from the vector, so a caller can present a datagram cut short.
std::vector<int> TypesWalked(const std::vector<uint32_t>& words, size_t bytes) {
  std::vector<int> types;
  for (const nlmsghdr* nlh : Messages({reinterpret_cast<const uint8_t*>(words.data()), bytes})) {
    types.push_back(nlh->nlmsg_type);
  }
  return types;
}

TEST(MessagesTest, WalksOnlyWholeMessages) {
  auto words = ThreeMessages();
  EXPECT_EQ(TypesWalked(words, 60), (std::vector<int>{100, 101, 102}));
  EXPECT_EQ(TypesWalked(words, 59), (std::vector<int>{100, 101})) << "the last one is cut";
  EXPECT_EQ(TypesWalked(words, 10), std::vector<int>{}) << "not even a header";

  struct Case {
    const char* Name;
    uint32_t Len;
  };
  // The second message gets a bad length and the walk ends there, since the third can only be
  // found through it. 8 is below the 16-byte header and 64 exceeds the 40 bytes left. 0xf7f7f7f7
  // has its top bit set, so a signed comparison would take it for less than what is left.
  for (const Case& c : {Case{"shorter than a header", 8}, Case{"longer than the datagram", 64},
                        Case{"read as negative by libmnl", 0xf7f7f7f7}}) {
    SCOPED_TRACE(c.Name);
    words = ThreeMessages();
    reinterpret_cast<nlmsghdr*>(words.data() + 5)->nlmsg_len = c.Len;
    EXPECT_EQ(TypesWalked(words, 60), std::vector<int>{100});
  }
}

// A message with one attribute whose payload is `payload`.
std::vector<uint8_t> WithAttr(uint16_t type, std::vector<uint8_t> payload) {
  MessageBuilder b(RTM_NEWROUTE, 0);
  b.PutHeader(rtmsg{});
  b.Put(type, payload);
  return std::move(b).Finish().value();
}

TEST(AttributeTableTest, ThirtyTwoBitAttributesMustBeFourBytes) {
  // Types listed here must have exactly four bytes of payload, or Parse fails as a whole. Without
  // the list the same message parses, and the length check is left to the caller.
  static constexpr uint16_t kU32[] = {RTA_OIF};
  for (size_t len : {0, 2, 3, 5, 8}) {
    auto m = WithAttr(RTA_OIF, std::vector<uint8_t>(len, 1));
    AttributeTable<RTA_MAX> attrs;
    EXPECT_FALSE(attrs.Parse(Header(m), sizeof(rtmsg), kU32)) << len;
    // Other attributes of that length are fine.
    AttributeTable<RTA_MAX> any;
    EXPECT_TRUE(any.Parse(Header(m), sizeof(rtmsg))) << len;
  }
  // The value is in host byte order, so these bytes read as 9 on a little-endian machine.
  auto m = WithAttr(RTA_OIF, {9, 0, 0, 0});
  AttributeTable<RTA_MAX> attrs;
  ASSERT_TRUE(attrs.Parse(Header(m), sizeof(rtmsg), kU32));
  EXPECT_EQ(mnl_attr_get_u32(attrs[RTA_OIF]), 9u);
  EXPECT_TRUE(HasPayload(attrs[RTA_OIF], 4));
  // The length must match exactly: four bytes do not pass for two, although two could be read from
  // them.
  EXPECT_FALSE(HasPayload(attrs[RTA_OIF], 2));
  EXPECT_FALSE(HasPayload(attrs[RTA_GATEWAY], 4)) << "absent";
}

TEST(AttributeTableTest, ReadsStayInsideTheMessage) {
  // Types past the table's end are ignored, not stored out of bounds.
  auto m = WithAttr(RTA_MAX + 1, {1, 2, 3, 4});
  AttributeTable<RTA_MAX> attrs;
  ASSERT_TRUE(attrs.Parse(Header(m), sizeof(rtmsg)));
  // Looking up a type past the table's end gives null, just like an absent attribute.
  EXPECT_EQ(attrs[RTA_MAX + 1], nullptr);

  // A text without its NUL ends with the attribute.
  auto text = WithAttr(RTA_TABLE, {'a', 'b', 'c'});
  AttributeTable<RTA_MAX> t;
  ASSERT_TRUE(t.Parse(Header(text), sizeof(rtmsg)));
  EXPECT_EQ(AttrString(t[RTA_TABLE]), "abc");
  EXPECT_EQ(AttrBytes(t[RTA_TABLE]).size(), 3u);

  // An attribute claiming more than the message holds is not read.
  auto cut = WithAttr(RTA_DST, {10, 0, 0, 1});
  // The attribute begins after the 16-byte message header and the 12-byte rtmsg. It really takes 8
  // bytes, so a length of 64 points past the end.
  reinterpret_cast<nlattr*>(cut.data() + NLMSG_LENGTH(sizeof(rtmsg)))->nla_len = 64;
  AttributeTable<RTA_MAX> c;
  // Parse still succeeds, so its result does not prove that an attribute is there; callers must
  // check for null.
  ASSERT_TRUE(c.Parse(Header(cut), sizeof(rtmsg)));
  EXPECT_EQ(c[RTA_DST], nullptr);

  // A message too short for its family header has no attributes to read.
  auto shortened = WithAttr(RTA_DST, {10, 0, 0, 1});
  // Claims 27 bytes where the two headers need 28. Unlike the cut attribute above, this makes
  // Parse fail.
  reinterpret_cast<nlmsghdr*>(shortened.data())->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg) - 1);
  EXPECT_FALSE(HasHeader(Header(shortened), sizeof(rtmsg)));
  AttributeTable<RTA_MAX> s;
  EXPECT_FALSE(s.Parse(Header(shortened), sizeof(rtmsg)));
}

}  // namespace
}  // namespace marrowgate::netlink
