/*
 * Checks the netlink lookups from both sides without a socket, so no privilege or real interface
 * is needed. Request bytes are read back through libmnl's accessors, while answers are assembled
 * with libmnl in an Answer's buffer and handed to the decoders as a plain message header. The
 * decoder tests tell three outcomes apart: an error, a message that yields nothing, and a decoded
 * value.
 */
#include "ra/lookup_messages.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/netaddr.h"

namespace marrowgate::ra {
namespace {

// Indexes the attributes that follow a family header of header_len bytes. The values point into
// the message, so its bytes must outlive the map. If a type came twice, the later one would win
// and the map would be one entry short.
std::map<uint16_t, const nlattr*> AttrsOf(const nlmsghdr* nlh, size_t header_len) {
  std::map<uint16_t, const nlattr*> out;
  mnl_attr_parse(
      nlh, header_len,
      [](const nlattr* a, void* data) {
        (*static_cast<std::map<uint16_t, const nlattr*>*>(data))[mnl_attr_get_type(a)] = a;
        return MNL_CB_OK;
      },
      &out);
  return out;
}

// Returns a view into bytes, not a copy. The check catches a header that claims more or less than
// the buffer holds.
const nlmsghdr* Header(const std::vector<uint8_t>& bytes) {
  auto* nlh = reinterpret_cast<const nlmsghdr*>(bytes.data());
  EXPECT_EQ(nlh->nlmsg_len, bytes.size());
  return nlh;
}

TEST(LookupRequestTest, LinkByNameAsksForOneLinkWithoutStatistics) {
  auto request = LinkByNameRequest("custs.100");
  ASSERT_TRUE(request);
  const nlmsghdr* nlh = Header(*request);
  EXPECT_EQ(nlh->nlmsg_type, RTM_GETLINK);
  // Exact equality also rules out NLM_F_DUMP, which would ask for a list of links.
  EXPECT_EQ(nlh->nlmsg_flags, NLM_F_REQUEST);
  EXPECT_EQ(nlh->nlmsg_seq, 0u);
  auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  EXPECT_EQ(ifi->ifi_family, AF_UNSPEC);
  EXPECT_EQ(ifi->ifi_index, 0) << "by name only";
  auto attrs = AttrsOf(nlh, sizeof(ifinfomsg));
  EXPECT_EQ(attrs.size(), 2u);
  ASSERT_TRUE(attrs.count(IFLA_IFNAME) && attrs.count(IFLA_EXT_MASK));
  EXPECT_STREQ(mnl_attr_get_str(attrs[IFLA_IFNAME]), "custs.100");
  EXPECT_EQ(mnl_attr_get_payload_len(attrs[IFLA_IFNAME]), 10u) << "NUL-terminated";
  EXPECT_EQ(mnl_attr_get_u32(attrs[IFLA_EXT_MASK]), uint32_t{RTEXT_FILTER_SKIP_STATS});
}

TEST(LookupRequestTest, AddressDumpNamesTheInterface) {
  auto request = AddressDumpRequest(7);
  ASSERT_TRUE(request);
  const nlmsghdr* nlh = Header(*request);
  EXPECT_EQ(nlh->nlmsg_type, RTM_GETADDR);
  EXPECT_EQ(nlh->nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
  // 16 bytes of netlink header and 8 of ifaddrmsg make 24; a single attribute would add at least
  // 4.
  EXPECT_EQ(nlh->nlmsg_len, mnl_nlmsg_size(sizeof(ifaddrmsg))) << "no attributes";
  auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  EXPECT_EQ(ifa->ifa_family, AF_UNSPEC);
  EXPECT_EQ(ifa->ifa_index, 7u);
  EXPECT_EQ(ifa->ifa_prefixlen, 0);
}

// Answers as the kernel sends them, built with libmnl.
class Answer {
 public:
  // The buffer never grows and libmnl's plain put calls do not check for room, so header and
  // attributes together must fit in 1024 bytes.
  Answer() : buf_(1024, 0) { mnl_nlmsg_put_header(buf_.data()); }
  static Answer Link(int index) {
    Answer a;
    a.nlh()->nlmsg_type = RTM_NEWLINK;
    // Each put appends at nlmsg_len and moves it on, so the family header has to go in before the
    // first attribute.
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(a.nlh(), sizeof(ifinfomsg)));
    ifi->ifi_index = index;
    mnl_attr_put_strz(a.nlh(), IFLA_IFNAME, "custs.100");
    return a;
  }
  static Answer Address(int family, int index, int prefix_len) {
    Answer a;
    a.nlh()->nlmsg_type = RTM_NEWADDR;
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(a.nlh(), sizeof(ifaddrmsg)));
    ifa->ifa_family = static_cast<uint8_t>(family);
    ifa->ifa_index = static_cast<uint32_t>(index);
    ifa->ifa_prefixlen = static_cast<uint8_t>(prefix_len);
    return a;
  }
  Answer& Attr(uint16_t type, std::vector<uint8_t> payload) {
    mnl_attr_put(nlh(), type, payload.size(), payload.data());
    return *this;
  }
  Answer& Ip(uint16_t type, const char* text) {
    const IpAddr ip = ParseAddr(text)->Unmap();  // bytes() views this
    const auto bytes = ip.bytes();
    return Attr(type, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }
  // Changes only the claimed length. The bytes beyond it stay in the buffer, so a decoder that
  // read too far would find plausible data and fail the test.
  Answer& Length(uint32_t len) {
    nlh()->nlmsg_len = len;
    return *this;
  }
  // Worked out from buf_ on each call, so a copied Answer, such as those in the Case rows, points
  // into its own bytes.
  nlmsghdr* nlh() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  const nlmsghdr* nlh() const { return reinterpret_cast<const nlmsghdr*>(buf_.data()); }

 private:
  std::vector<uint8_t> buf_;
};

TEST(LookupAnswerTest, LinkGivesIndexAndHardwareAddress) {
  auto link = DecodeLinkAnswer(Answer::Link(12).Attr(IFLA_ADDRESS, {2, 0, 0, 0, 0, 1}).nlh());
  ASSERT_TRUE(link) << link.error().Text();
  EXPECT_EQ(link->Index, 12);
  EXPECT_EQ(link->HardwareAddr, (std::vector<uint8_t>{2, 0, 0, 0, 0, 1}));

  // As long as the link type makes it, or none at all.
  link = DecodeLinkAnswer(Answer::Link(3).Attr(IFLA_ADDRESS, std::vector<uint8_t>(20, 7)).nlh());
  ASSERT_TRUE(link);
  EXPECT_EQ(link->HardwareAddr.size(), 20u);
  link = DecodeLinkAnswer(Answer::Link(3).nlh());
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->HardwareAddr.empty());
}

TEST(LookupAnswerTest, AddressOfTheInterfaceAsked) {
  struct Case {
    const char* Name;
    ra::Answer Answer;
    std::optional<std::string> Want;  // address/prefix length
  };
  Case cases[] = {
      {"link-local", Answer::Address(AF_INET6, 7, 64).Ip(IFA_ADDRESS, "fe80::1"), "fe80::1/64"},
      {"another interface's", Answer::Address(AF_INET6, 8, 64).Ip(IFA_ADDRESS, "fe80::2"),
       std::nullopt},
      {"IPv4 point-to-point: IFA_ADDRESS is the peer",
       Answer::Address(AF_INET, 7, 32).Ip(IFA_ADDRESS, "10.0.0.2").Ip(IFA_LOCAL, "10.0.0.1"),
       "10.0.0.1/32"},
      {"IPv4 without IFA_LOCAL", Answer::Address(AF_INET, 7, 24).Ip(IFA_ADDRESS, "10.0.0.1"),
       "10.0.0.1/24"},
      {"IPv4 with an empty IFA_LOCAL",
       Answer::Address(AF_INET, 7, 24).Ip(IFA_ADDRESS, "10.0.0.1").Attr(IFA_LOCAL, {}),
       "10.0.0.1/24"},
      {"IFA_LOCAL counts only for IPv4",
       Answer::Address(AF_INET6, 7, 64).Ip(IFA_ADDRESS, "2001:db8::1").Ip(IFA_LOCAL, "fe80::9"),
       "2001:db8::1/64"},
      {"no address", Answer::Address(AF_INET6, 7, 64), std::nullopt},
      {"an address of neither length", Answer::Address(AF_INET6, 7, 64).Attr(IFA_ADDRESS, {1, 2}),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Interface 7 is asked for in each row. A message for interface 8, or one without a usable
    // address, is a success holding no address, not an error.
    auto addr = DecodeAddressAnswer(c.Answer.nlh(), 7);
    ASSERT_TRUE(addr) << addr.error().Text();
    ASSERT_EQ(addr->has_value(), c.Want.has_value());
    if (c.Want) {
      EXPECT_EQ(fmt::format("{}/{}", (*addr)->Addr.ToString(), *(*addr)->PrefixLen), *c.Want);
    }
  }
}

TEST(LookupAnswerTest, TruncatedAnswersAreRefusedOrReadOnlyAsFarAsTheyGo) {
  // Too short for the family header: nothing of it may be read.
  const uint32_t short_len = NLMSG_LENGTH(2);
  auto link = DecodeLinkAnswer(Answer::Link(12).Length(short_len).nlh());
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Text(), "short link message");
  auto addr = DecodeAddressAnswer(Answer::Address(AF_INET6, 7, 64).Length(short_len).nlh(), 7);
  ASSERT_FALSE(addr);
  EXPECT_EQ(addr.error().Text(), "short address message");

  // An attribute cut off by the message's end is not read.
  Answer cut = Answer::Address(AF_INET6, 7, 64).Ip(IFA_ADDRESS, "fe80::1");
  // The whole message is 16 + 8 + 20 = 44 bytes. At 36 the attribute still claims 20 but only 12
  // remain.
  cut.Length(cut.nlh()->nlmsg_len - 8);
  addr = DecodeAddressAnswer(cut.nlh(), 7);
  ASSERT_TRUE(addr);
  EXPECT_FALSE(addr->has_value());
  Answer hw = Answer::Link(12).Attr(IFLA_ADDRESS, {2, 0, 0, 0, 0, 1});
  // The attribute claims 10 bytes and is padded to 12. Taking 4 off leaves 8, so it is cut; taking
  // 2 off would remove only the padding.
  hw.Length(hw.nlh()->nlmsg_len - 4);
  link = DecodeLinkAnswer(hw.nlh());
  ASSERT_TRUE(link);
  EXPECT_EQ(link->Index, 12);
  EXPECT_TRUE(link->HardwareAddr.empty());
}

}  // namespace
}  // namespace marrowgate::ra
