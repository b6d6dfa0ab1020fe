/*
 * Pins the rules that decide what is taken from the kernel and how it is spelled. Interface names
 * become VLAN tags and are matched against filters, errors are sorted into classes, routes and
 * neighbors are accepted or refused, and addresses, types and states get their texts. These are
 * plain functions, so the tests need neither a kernel nor a fixture, and most are tables of input
 * and expected result. Many results are compared as whole strings, so a change of wording shows up
 * as a failure.
 */
#include <gtest/gtest.h>

#include "kernel/errors.h"
#include "kernel/iface.h"
#include "kernel/ingest.h"

namespace marrowgate::kernel {
namespace {

// The part after the first dot is the outer tag, the next one the inner tag, and anything further
// is ignored: custs.100.200.7 gives 100 and 200.
TEST(InterfaceNameTest, ParsesTags) {
  struct Case {
    std::string Name;
    int64_t Outer;
    std::optional<int64_t> Inner;
  };
  // Signs and leading zeros are accepted, and no VLAN range is enforced: -5 and 5000 come through
  // as they stand. Code that needs a real VLAN ID has to check the range itself.
  const Case cases[] = {
      {"custs.100", 100, std::nullopt}, {"custs.100.200", 100, 200},
      {"custs.100.200.7", 100, 200},    {"custs.0", 0, std::nullopt},
      {"custs.-5", -5, std::nullopt},   {"custs.5000", 5000, std::nullopt},
      {"t.007", 7, std::nullopt},       {"t.+3", 3, std::nullopt},
      {".9", 9, std::nullopt},
  };
  for (const auto& c : cases) {
    auto info = ParseInterfaceName(c.Name);
    ASSERT_TRUE(info) << c.Name << ": " << info.error().Text();
    EXPECT_EQ(*info, (InterfaceInfo{c.Name, c.Outer, c.Inner})) << c.Name;
    // Presence of an inner tag decides, whatever its value.
    EXPECT_EQ(info->IsQinQ(), c.Inner.has_value()) << c.Name;
  }
}

// The message says which tag failed, quotes the full name and then the offending part. An empty
// part between dots still counts as a part, so "a..5" fails on its outer tag and does not skip
// ahead to 5.
TEST(InterfaceNameTest, RejectsNamesWithoutUsableTags) {
  const std::pair<std::string, std::string> cases[] = {
      {"custs", "interface name \"custs\" has no VLAN component"},
      {"custs.abc", "invalid outer VLAN in \"custs.abc\": parsing \"abc\": invalid syntax"},
      {"custs.", "invalid outer VLAN in \"custs.\": parsing \"\": invalid syntax"},
      {"custs.100.x", "invalid inner VLAN in \"custs.100.x\": parsing \"x\": invalid syntax"},
      {"custs.100.", "invalid inner VLAN in \"custs.100.\": parsing \"\": invalid syntax"},
      {"a..5", "invalid outer VLAN in \"a..5\": parsing \"\": invalid syntax"},
      {"t.1-2", "invalid outer VLAN in \"t.1-2\": parsing \"1-2\": invalid syntax"},
      {"t.-", "invalid outer VLAN in \"t.-\": parsing \"-\": invalid syntax"},
      {"t.99999999999999999999",
       "invalid outer VLAN in \"t.99999999999999999999\": parsing \"99999999999999999999\": value "
       "out of range"},
  };
  for (const auto& [name, text] : cases) {
    auto info = ParseInterfaceName(name);
    ASSERT_FALSE(info) << name;
    EXPECT_EQ(info.error().Text(), text);
  }
}

TEST(InterfaceNameTest, SixtyFourBitBounds) {
  EXPECT_EQ(ParseInterfaceName("t.-9223372036854775808")->OuterVLAN, INT64_MIN);
  EXPECT_EQ(ParseInterfaceName("t.9223372036854775807")->OuterVLAN, INT64_MAX);
  // One past the maximum is refused instead of wrapping round to a negative tag.
  EXPECT_FALSE(ParseInterfaceName("t.9223372036854775808"));
}

TEST(InterfaceNameTest, ParentAndBaseNames) {
  EXPECT_EQ(ParentInterfaceName("custs.100"), "");
  EXPECT_EQ(ParentInterfaceName("custs.100.200"), "custs.100");
  EXPECT_EQ(ParentInterfaceName("t0.100.5.9"), "t0.100");
  EXPECT_EQ(ParentInterfaceName("eth0"), "");
  EXPECT_EQ(BaseInterfaceName("custs.100.200"), "custs");
  EXPECT_EQ(BaseInterfaceName("eth0"), "eth0");
  // The base is whatever precedes the first dot, which may be nothing.
  EXPECT_EQ(BaseInterfaceName(".100"), "");
}

// Patterns work as in a shell and must cover the whole name: "custs.*" accepts an empty tail and
// further dots, but not a leading x.
TEST(FilterTest, MatchesFirstPatternThatFits) {
  const std::vector<std::string> defaults = {"custs.*"};
  EXPECT_TRUE(MatchesFilter("custs.100", defaults));
  EXPECT_TRUE(MatchesFilter("custs.100.20", defaults));
  EXPECT_TRUE(MatchesFilter("custs.", defaults));
  EXPECT_FALSE(MatchesFilter("custs", defaults));
  EXPECT_FALSE(MatchesFilter("xcusts.1", defaults));
  EXPECT_TRUE(MatchesFilter("custs.5", {"eth*", "custs.*"}));
  // A malformed pattern matches nothing, and as the next check shows, it does not keep later
  // patterns from being tried.
  EXPECT_FALSE(MatchesFilter("custs.5", {"[custs"}));
  EXPECT_TRUE(MatchesFilter("custs.5", {"[custs", "custs.?"}));
  // An empty filter list lets nothing through, the reverse of an empty customer prefix list in
  // RouteIngestible.
  EXPECT_FALSE(MatchesFilter("custs.5", {}));
  EXPECT_TRUE(MatchesFilter("v7", {"v[0-9]"}));
  EXPECT_FALSE(MatchesFilter("v7", {"v[^0-9]"}));
}

TEST(ErrorClassTest, ClassifiesByWholeText) {
  // The numbers are pinned as well as the names, so reordering the enumerators breaks this test.
  EXPECT_EQ(static_cast<int>(ErrorClass::kTransient), 0);
  EXPECT_EQ(static_cast<int>(ErrorClass::kPermanent), 1);
  EXPECT_EQ(static_cast<int>(ErrorClass::kExpected), 2);
  // Classification reads the text regardless of case, including that of a wrapped cause. "Exists"
  // outranks "busy": the text holding both is expected, not transient. A text that fits neither
  // group, such as "No such device", is permanent.
  const std::pair<Error, ErrorClass> cases[] = {
      {Error("File exists"), ErrorClass::kExpected},
      {Error("FILE EXISTS"), ErrorClass::kExpected},
      {Error("creating interface", Error("object exists")), ErrorClass::kExpected},
      {Error("route already exists, device or resource busy"), ErrorClass::kExpected},
      {Error("Device or resource busy"), ErrorClass::kTransient},
      {Error("Resource temporarily unavailable"), ErrorClass::kTransient},
      {Error("dump Interrupted"), ErrorClass::kTransient},
      {Error("please try again"), ErrorClass::kTransient},
      {Error("No such device"), ErrorClass::kPermanent},
      {ErrnoError(EEXIST), ErrorClass::kExpected},
      {ErrnoError(EBUSY), ErrorClass::kTransient},
      {ErrnoError(EAGAIN), ErrorClass::kTransient},
      {ErrnoError(EINTR), ErrorClass::kTransient},
      {ErrnoError(ENODEV), ErrorClass::kPermanent},
  };
  for (const auto& [err, cls] : cases) {
    EXPECT_EQ(ClassifyError(err), cls) << err.Text();
    EXPECT_EQ(IsExpectedError(err), cls == ErrorClass::kExpected) << err.Text();
  }
  // A default Status is a success, and it falls in the expected class, so a caller may pass on a
  // status without testing it first.
  EXPECT_EQ(ClassifyError(Status()), ErrorClass::kExpected);
  EXPECT_TRUE(IsExpectedError(Status()));
  EXPECT_FALSE(IsExpectedError(Status(std::unexpected(Error("no such device")))));
}

// Kernel errors use lower-case texts, while ErrnoError and plain texts may carry capitals; both
// must land in the same class.
TEST(ErrorClassTest, KernelErrorsReadInLowerCaseAndKeepTheirClass) {
  struct Case {
    int Err;
    const char* Text;
    ErrorClass Cls;
  } cases[] = {
      {EEXIST, "file exists", ErrorClass::kExpected},
      {EPERM, "operation not permitted", ErrorClass::kPermanent},
      {ENODEV, "no such device", ErrorClass::kPermanent},
      {EBUSY, "device or resource busy", ErrorClass::kTransient},
      {EAGAIN, "resource temporarily unavailable", ErrorClass::kTransient},
      {EINTR, "interrupted system call", ErrorClass::kTransient},
      {EIO, "input/output error", ErrorClass::kPermanent},
  };
  for (const auto& c : cases) {
    const Error e = KernelError(c.Err);
    EXPECT_EQ(e.Text(), c.Text);
    EXPECT_EQ(e.code(), c.Err) << c.Text;
    // Wrapped in a context first, as a caller would do, to show that the added words do not change
    // the class.
    EXPECT_EQ(ClassifyError(Error("adding route", e)), c.Cls) << c.Text;
  }
}

// The parse result is dereferenced unchecked, so the texts must be valid prefixes.
std::vector<IpPrefix> Prefixes(std::initializer_list<const char*> texts) {
  std::vector<IpPrefix> out;
  for (const char* t : texts) out.push_back(*ParsePrefix(t));
  return out;
}

TEST(IngestTest, RouteAcceptance) {
  const auto tens = Prefixes({"10.0.0.0/8"});
  const auto none = Prefixes({});
  // The first argument is the route type: 1 is unicast and is accepted, 2 is local and is refused
  // whatever the prefixes say.
  EXPECT_TRUE(RouteIngestible(1, "10.1.2.3/32", tens));
  // With no customer prefixes there is no limit on the destination, so the link-local route below
  // passes too.
  EXPECT_TRUE(RouteIngestible(1, "10.1.2.3/32", none));
  EXPECT_FALSE(RouteIngestible(2, "10.1.2.3/32", tens));
  EXPECT_FALSE(RouteIngestible(2, "10.1.2.3/32", none));
  EXPECT_FALSE(RouteIngestible(1, "192.168.1.0/24", tens));
  EXPECT_TRUE(RouteIngestible(1, "fe80::/64", none));
  EXPECT_FALSE(RouteIngestible(1, "fe80::/64", tens));
  // One containing prefix is enough, and the IPv4 entry ahead of it does no harm.
  EXPECT_TRUE(RouteIngestible(1, "2001:db8:1::/56", Prefixes({"10.0.0.0/8", "2001:db8::/32"})));
  // An IPv4-mapped destination is an IPv6 prefix: only an IPv6 customer prefix holds it.
  EXPECT_TRUE(RouteIngestible(1, "::ffff:100.64.20.0/120", Prefixes({"::ffff:100.64.0.0/106"})));
  EXPECT_FALSE(RouteIngestible(1, "::ffff:100.64.20.0/120", Prefixes({"100.64.0.0/10"})));
}

// Gives the raw address bytes, 4 or 16 of them. The text must parse, since the result is not
// checked.
std::vector<uint8_t> Bytes(std::string_view ip) {
  auto a = ParseAddr(ip);
  auto b = a->bytes();
  return {b.begin(), b.end()};
}

TEST(IngestTest, NeighborAcceptance) {
  const std::vector<uint8_t> good_mac = {0x02, 0, 0, 0, 0, 0x01};
  struct Case {
    std::vector<uint8_t> Ip;
    std::vector<uint8_t> Mac;
    bool Accepted;
  };
  const Case cases[] = {
      {Bytes("10.9.0.5"), good_mac, true},
      {Bytes("fe80::1"), good_mac, true},
      {Bytes("::ffff:10.9.0.5"), good_mac, true},
      {{}, good_mac, false},
      {Bytes("0.0.0.0"), good_mac, false},
      {Bytes("::"), good_mac, false},
      {Bytes("::ffff:0.0.0.0"), good_mac, false},
      {Bytes("224.0.0.1"), good_mac, false},
      {Bytes("::ffff:224.0.0.1"), good_mac, false},
      {Bytes("ff02::1"), good_mac, false},
      {Bytes("10.9.0.5"), {}, false},
      {Bytes("10.9.0.5"), {0x02, 0, 0, 1}, false},
      {Bytes("10.9.0.5"), {0, 0, 0, 0, 0, 0}, false},
      {Bytes("10.9.0.5"), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, false},
      {Bytes("10.9.0.5"), {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, false},
      {Bytes("10.9.0.5"), {0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NeighborIngestible(c.Ip, c.Mac), c.Accepted)
        << IpBytesString(c.Ip) << " " << FormatMAC(c.Mac);
  }
}

TEST(IngestTest, TypeAndStateTexts) {
  // Both the gap at 4 and the value past the end at 9 fall back to "unknown".
  const std::pair<int, const char*> types[] = {
      {0, "unknown"},   {1, "unicast"},   {2, "local"},       {3, "broadcast"}, {4, "unknown"},
      {5, "multicast"}, {6, "blackhole"}, {7, "unreachable"}, {8, "prohibit"},  {9, "unknown"}};
  for (auto [type, text] : types) EXPECT_EQ(RouteTypeString(type), text) << type;
  // States are single bits. 0x42 combines REACHABLE and NOARP, and a combination has no text of
  // its own.
  const std::pair<int, const char*> states[] = {
      {0x00, "UNKNOWN"},   {0x01, "INCOMPLETE"}, {0x02, "REACHABLE"}, {0x04, "STALE"},
      {0x08, "DELAY"},     {0x10, "PROBE"},      {0x20, "FAILED"},    {0x40, "NOARP"},
      {0x80, "PERMANENT"}, {0x42, "UNKNOWN"}};
  for (auto [state, text] : states) EXPECT_EQ(NeighStateString(state), text) << state;
}

TEST(IngestTest, AddressTexts) {
  // A route without a destination gives an empty text, as does an unset address below.
  EXPECT_EQ(FormatDst(std::nullopt), "");
  EXPECT_EQ(FormatDst(*ParsePrefix("10.1.2.0/24")), "10.1.2.0/24");
  EXPECT_EQ(FormatDst(*ParsePrefix("10.1.2.3/24")), "10.1.2.3/24");
  EXPECT_EQ(FormatDst(*ParsePrefix("2001:db8::/64")), "2001:db8::/64");
  EXPECT_EQ(FormatDst(*ParsePrefix("::ffff:100.64.20.0/120")), "::ffff:100.64.20.0/120");
  EXPECT_EQ(IpStr(IpAddr()), "");
  EXPECT_EQ(IpStr(*ParseAddr("10.9.0.5")), "10.9.0.5");
  // A single address loses the mapped form, while the prefix above keeps it. Texts from the two
  // functions cannot be compared for mapped addresses.
  EXPECT_EQ(IpStr(*ParseAddr("::ffff:10.9.0.5")), "10.9.0.5");
  EXPECT_EQ(IpStr(*ParseAddr("2001:DB8:0:0:0:0:0:1")), "2001:db8::1");
}

}  // namespace
}  // namespace marrowgate::kernel
