/*
 * Runs the Registry through its public calls and compares what it hands back with hand-written
 * expectations. Most tests share one fixture, whose fake clock moves only when a test advances it,
 * so recorded times can be checked for equality. Data goes in through the add, mark and remove
 * calls or from a JSON file, and comes back as copies, statistics or visits. Where a test checks
 * the dirty flag after a change, it first writes the file, because adding records sets the flag
 * and a successful write clears it. Two tests go beyond fixed cases: a long pseudo-random run
 * compares statistics with a recount, and a threaded run checks that no update is lost.
 */
#include "registry/registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/netaddr.h"
#include "registry/state_file.h"
#include "test_util.h"

namespace marrowgate::registry {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::T;

const std::vector<uint8_t> kIPv4 = {100, 64, 1, 7};
const std::vector<uint8_t> kMAC = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x01};

// Members are built in declaration order and destroyed in reverse. The directory, clock and file
// system must stay above reg_, which is built from them and must go before them.
class RegistryTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  // The +02:00 offset matters: RouteRefreshRules expects it to survive in LastSeen.
  FakeClock clock_{T("2026-08-24T10:00:00+02:00")};
  RealFileSystem fs_;
  // Only constructed, not loaded. Tests start from an empty registry and call Load themselves when
  // they need the file.
  Registry reg_{dir_ / "registry.json", Logger(), clock_, fs_};

  // Writes the file so that the dirty flag is clear.
  void Sync() { ASSERT_TRUE(reg_.ForceSyncToDisk()); }

  // Returns a copy, so a test must call it again after a change. An unknown name records a failure
  // but still returns a default Interface, because an ASSERT cannot be used in a function that
  // returns a value.
  Interface Get(const std::string& name) {
    auto i = reg_.GetInterface(name);
    EXPECT_TRUE(i.has_value()) << name;
    return i.value_or(Interface{});
  }
  bool Dirty() { return reg_.Stats().Dirty; }
};

// Nothing has been loaded or written, so LastSync is still zero, while UpdatedAt already holds the
// time of construction. The two times are equal because the clock has not been advanced.
TEST_F(RegistryTest, NewRegistryIsEmptyVersionOneAndClean) {
  const State s = reg_.Snapshot();
  EXPECT_EQ(s.Version, 1);
  EXPECT_EQ(s.UpdatedAt, clock_.Now());
  EXPECT_TRUE(s.Interfaces.empty());
  const RegistryStats st = reg_.Stats();
  EXPECT_FALSE(st.Dirty);
  EXPECT_TRUE(st.LastSync.IsZero());
}

TEST_F(RegistryTest, GetOrCreateKeepsRecordedInterfaceAndAlwaysDirties) {
  Interface created = reg_.GetOrCreateInterface("custs.100", 100, std::nullopt);
  EXPECT_EQ(created.Name, "custs.100");
  EXPECT_EQ(created.OuterVLAN, 100);
  EXPECT_FALSE(created.InnerVLAN);
  EXPECT_EQ(created.CreatedAt, clock_.Now());
  EXPECT_FALSE(created.EmptySince);  // not stamped at creation
  EXPECT_TRUE(Dirty());

  Sync();
  EXPECT_FALSE(Dirty());
  clock_.Advance(1h);
  const Time created_at = created.CreatedAt;
  // The different VLANs, 200 and 7, show that the tags are used only on creation: the record keeps
  // 100 and no inner VLAN.
  Interface again = reg_.GetOrCreateInterface("custs.100", 200, 7);
  EXPECT_EQ(again.OuterVLAN, 100);
  EXPECT_FALSE(again.InnerVLAN);
  EXPECT_EQ(again.CreatedAt, created_at);
  // The flag was cleared by the Sync above, so this call alone set it again, although the recorded
  // VLANs and creation time stayed the same.
  EXPECT_TRUE(Dirty());

  Interface qinq = reg_.GetOrCreateInterface("custs.100.20", 100, 20);
  EXPECT_EQ(qinq.InnerVLAN, 20);
  EXPECT_EQ(reg_.Snapshot().UpdatedAt, clock_.Now());  // a new interface stamps the state
}

// The kernel is the truth for link attributes: what it reports replaces the
// recorded protocols, what it does not report leaves them.
TEST_F(RegistryTest, ReportedProtocolsReplaceRecordedOnes) {
  const ReportedProtocols ad_ad{.Vlan = TagProtocol::k8021ad, .Outer = TagProtocol::k8021ad};
  Interface created = reg_.GetOrCreateInterface("custs.100.20", 100, 20, ad_ad);
  EXPECT_EQ(created.VLANProtocol, "802.1ad");
  EXPECT_EQ(created.OuterVLANProtocol, "802.1ad");

  Sync();
  // VLANs 300 and 30 are wrong on purpose. Comparing the whole Interface shows that neither they
  // nor an empty report alters any compared field.
  Interface same = reg_.GetOrCreateInterface("custs.100.20", 300, 30, {});
  EXPECT_EQ(same, created) << "nothing reported, nothing changed";

  // Only the Vlan protocol is reported here. It replaces the recorded "802.1ad", while the
  // unreported outer protocol keeps its value.
  Interface changed =
      reg_.GetOrCreateInterface("custs.100.20", 300, 30, {.Vlan = TagProtocol::k8021Q});
  EXPECT_FALSE(changed.VLANProtocol) << "802.1Q is recorded as no member";
  EXPECT_EQ(changed.OuterVLANProtocol, "802.1ad");
  EXPECT_EQ(changed.OuterVLAN, 100);
  EXPECT_EQ(changed.InnerVLAN, 20);
  EXPECT_EQ(changed.CreatedAt, created.CreatedAt);
  EXPECT_TRUE(Dirty());
}

// Parsing and writing are not exact mirrors. An absent member and "802.1Q" both parse to k8021Q,
// but k8021Q is written back as absent; "802.1ad" is written back as itself. Matching is
// case-sensitive, and an empty text is refused rather than treated as absent.
TEST(TagProtocolMember, NamesAreExact) {
  struct Case {
    std::optional<std::string> Member;
    std::optional<TagProtocol> Want;  // absent: refused
    std::string Error;
  };
  const Case cases[] = {
      {std::nullopt, TagProtocol::k8021Q, ""},
      {"802.1Q", TagProtocol::k8021Q, ""},
      {"802.1ad", TagProtocol::k8021ad, ""},
      {"802.1AD", std::nullopt, R"(unknown VLAN protocol "802.1AD")"},
      {"", std::nullopt, R"(unknown VLAN protocol "")"},
      {"qinq\n", std::nullopt, R"(unknown VLAN protocol "qinq\n")"},
  };
  for (const auto& c : cases) {
    auto got = ParseTagProtocolMember(c.Member);
    if (c.Want) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, *c.Want);
      // The comparison binds tighter than the conditional, so the expected value is nullopt for
      // k8021Q and the original text otherwise.
      EXPECT_EQ(TagProtocolMember(*got), *got == TagProtocol::k8021Q ? std::nullopt : c.Member);
    } else {
      ASSERT_FALSE(got) << c.Error;
      // The refused text is quoted with escapes. In the "qinq\n" case the input ends in a real
      // newline, while the expected raw string holds a backslash followed by n.
      EXPECT_EQ(got.error().Text(), c.Error);
    }
  }
}

// The cases build on one another, since each refreshes the same route left by the one before. The
// metric goes 50, 50, 100, 100: an empty text or a zero metric means "not given" and keeps the
// recorded value. Reordering the cases would change the expected routes.
TEST_F(RegistryTest, RouteRefreshRules) {
  reg_.AddRouteObserved("custs.100", 100, std::nullopt, "100.64.1.7/32", "unicast",
                        RouteAttrs{"100.64.0.2", "100.64.0.1", 50});
  const Time first = clock_.Now();
  struct Case {
    std::string Name;
    RouteAttrs Attrs;
    std::string Type;
    Route Want;  // LastSeen filled in below
  };
  const std::vector<Case> cases = {
      {"empty attributes change only LastSeen and Type", RouteAttrs{}, "blackhole",
       Route{"100.64.1.7/32", "blackhole", {}, {}, "", "100.64.0.1", "100.64.0.2", 50}},
      {"a metric replaces the metric", RouteAttrs{"", "", 100}, "unicast",
       Route{"100.64.1.7/32", "unicast", {}, {}, "", "100.64.0.1", "100.64.0.2", 100}},
      {"source and gateway replace theirs", RouteAttrs{"100.64.0.9", "100.64.0.8", 0}, "unicast",
       Route{"100.64.1.7/32", "unicast", {}, {}, "", "100.64.0.8", "100.64.0.9", 100}},
  };
  // Taken by value because the loop fills in LastSeen, which is known only after the clock has
  // moved.
  for (auto c : cases) {
    SCOPED_TRACE(c.Name);
    clock_.Advance(1min);
    // Outer VLAN 999 is ignored because the interface already exists; the check below still
    // expects 100.
    reg_.AddRouteObserved("custs.100", 999, std::nullopt, "100.64.1.7/32", c.Type, c.Attrs);
    c.Want.LastSeen = clock_.Now();
    const Interface i = Get("custs.100");
    ASSERT_EQ(i.Routes.size(), 1u);
    EXPECT_EQ(i.Routes[0], c.Want);
    // The time keeps the clock's own offset instead of being turned into UTC: +02:00 is 2 * 3600 =
    // 7200 seconds.
    EXPECT_EQ(i.Routes[0].LastSeen.offset_seconds(), 7200);
    EXPECT_EQ(i.OuterVLAN, 100);
    // The first observation created the interface implicitly, so its creation time is that moment
    // and later refreshes leave it alone.
    EXPECT_EQ(i.CreatedAt, first);
  }
}

// Destinations are compared as text, not as parsed addresses. "2001:db8::1/128" and
// "2001:0db8::1/128" name the same address but make two routes. The fourth add matches the first
// entry and refreshes it in place, so four adds leave three routes in their original order.
TEST_F(RegistryTest, KeysAreExactTextsInFirstSeenOrder) {
  reg_.AddRouteObserved("custs.100", 100, std::nullopt, "2001:db8::1/128", "unicast", {});
  reg_.AddRouteObserved("custs.100", 100, std::nullopt, "2001:0db8::1/128", "unicast", {});
  reg_.AddRouteObserved("custs.100", 100, std::nullopt, "100.64.1.7/32", "unicast", {});
  reg_.AddRouteObserved("custs.100", 100, std::nullopt, "2001:db8::1/128", "unicast", {});
  std::vector<std::string> dsts;
  for (const Route& r : Get("custs.100").Routes) dsts.push_back(r.Dst.str());
  EXPECT_EQ(dsts,
            (std::vector<std::string>{"2001:db8::1/128", "2001:0db8::1/128", "100.64.1.7/32"}));

  // Only the entry with this exact spelling goes; the other spelling of the address stays.
  EXPECT_TRUE(reg_.RemoveRoute("custs.100", "2001:0db8::1/128"));
  dsts.clear();
  for (const Route& r : Get("custs.100").Routes) dsts.push_back(r.Dst.str());
  EXPECT_EQ(dsts, (std::vector<std::string>{"2001:db8::1/128", "100.64.1.7/32"}));
}

TEST_F(RegistryTest, NeighborsAreRecordedAsTextAndRefreshed) {
  const std::vector<uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 100, 64, 1, 8};
  const std::vector<uint8_t> v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  reg_.AddNeighbor("custs.100", 100, std::nullopt, kIPv4, kMAC, "reachable");
  reg_.AddNeighbor("custs.100", 100, std::nullopt, mapped, {}, "incomplete");
  reg_.AddNeighbor("custs.100", 100, std::nullopt, v6, kMAC, "stale");
  Interface i = Get("custs.100");
  ASSERT_EQ(i.Neighbors.size(), 3u);
  EXPECT_EQ(i.Neighbors[0],
            (Neighbor{"100.64.1.7", "02:00:5e:10:00:01", "reachable", clock_.Now()}));
  EXPECT_EQ(i.Neighbors[1], (Neighbor{"100.64.1.8", "", "incomplete", clock_.Now()}));
  EXPECT_EQ(i.Neighbors[2].IP, "2001:db8::1");

  // A refresh without a link-layer address empties the MAC.
  clock_.Advance(5s);
  // The same address bytes find the existing entry, so the list stays at three and the neighbour
  // keeps its place at index 0.
  reg_.AddNeighbor("custs.100", 100, std::nullopt, kIPv4, {}, "failed");
  i = Get("custs.100");
  ASSERT_EQ(i.Neighbors.size(), 3u);
  EXPECT_EQ(i.Neighbors[0], (Neighbor{"100.64.1.7", "", "failed", clock_.Now()}));

  EXPECT_TRUE(reg_.RemoveNeighbor("custs.100", "100.64.1.8"));
  EXPECT_FALSE(reg_.RemoveNeighbor("custs.100", "100.64.1.8"));
  i = Get("custs.100");
  ASSERT_EQ(i.Neighbors.size(), 2u);
  EXPECT_EQ(i.Neighbors[1].IP, "2001:db8::1");
}

// EmptySince is set when the last route or neighbour goes and cleared when one is added. With the
// hourly steps the first stamp is 11:00, the add at 12:00 clears it, and the second removal stamps
// 13:00.
TEST_F(RegistryTest, EmptySinceFollowsTheLists) {
  reg_.AddRouteObserved("custs.100", 100, std::nullopt, "100.64.1.7/32", "unicast", {});
  EXPECT_FALSE(Get("custs.100").EmptySince);

  clock_.Advance(1h);
  const Time emptied = clock_.Now();
  ASSERT_TRUE(reg_.RemoveRoute("custs.100", "100.64.1.7/32"));
  EXPECT_EQ(Get("custs.100").EmptySince, emptied);

  // Staying empty keeps the first time.
  clock_.Advance(1h);
  reg_.AddRouteObserved("custs.100", 100, std::nullopt, "100.64.1.8/32", "unicast", {});
  EXPECT_FALSE(Get("custs.100").EmptySince);
  clock_.Advance(1h);
  const Time emptied_again = clock_.Now();
  ASSERT_TRUE(reg_.RemoveRoute("custs.100", "100.64.1.8/32"));
  EXPECT_EQ(Get("custs.100").EmptySince, emptied_again);

  // A neighbour counts too; removing it while a route stays keeps it unset.
  reg_.AddNeighbor("custs.100", 100, std::nullopt, kIPv4, kMAC, "reachable");
  EXPECT_FALSE(Get("custs.100").EmptySince);
  reg_.AddRouteObserved("custs.100", 100, std::nullopt, "100.64.1.9/32", "unicast", {});
  ASSERT_TRUE(reg_.RemoveNeighbor("custs.100", "100.64.1.7"));
  EXPECT_FALSE(Get("custs.100").EmptySince);
}

TEST_F(RegistryTest, EmptyStampIsKeptWhileEmpty) {
  // The record operation directly: UpdateEmptySince on an empty interface
  // stamps once and keeps the time.
  Interface i;
  i.UpdateEmptySince(T("2026-01-01T00:00:00Z"));
  i.UpdateEmptySince(T("2026-01-02T00:00:00Z"));
  EXPECT_EQ(i.EmptySince, T("2026-01-01T00:00:00Z"));
  // A removal that finds nothing returns false and must not restamp, although it is given a later
  // time.
  EXPECT_FALSE(i.RemoveRoute("x", T("2026-01-03T00:00:00Z")));
  EXPECT_EQ(i.EmptySince, T("2026-01-01T00:00:00Z"));
}

// Each operation must report that it did nothing, leave the dirty flag clear and leave the encoded
// state byte for byte the same. Nothing is written between cases, so a flag set by one case would
// make the later ones fail too.
TEST_F(RegistryTest, OperationsThatChangeNothingLeaveDirtyAlone) {
  reg_.AddRouteObserved("custs.100", 100, std::nullopt, "100.64.1.7/32", "unicast", {});
  reg_.AddNeighbor("custs.100", 100, std::nullopt, kIPv4, kMAC, "reachable");
  struct Case {
    std::string Name;
    std::function<bool()> op;
  };
  const std::vector<Case> no_change = {
      {"RemoveRoute unknown interface",
       [&] { return reg_.RemoveRoute("custs.9", "100.64.1.7/32"); }},
      {"RemoveRoute unknown route", [&] { return reg_.RemoveRoute("custs.100", "100.64.1.8/32"); }},
      {"RemoveNeighbor unknown interface",
       [&] { return reg_.RemoveNeighbor("custs.9", "100.64.1.7"); }},
      {"RemoveNeighbor unknown address",
       [&] { return reg_.RemoveNeighbor("custs.100", "100.64.1.8"); }},
      {"RemoveInterface unknown", [&] { return reg_.RemoveInterface("custs.9"); }},
      {"MarkRouteDeleted unknown interface",
       [&] { return reg_.MarkRouteDeleted("custs.9", "100.64.1.7/32"); }},
      {"MarkRouteDeleted unknown route",
       [&] { return reg_.MarkRouteDeleted("custs.100", "100.64.1.8/32"); }},
      {"ApplyMarks on unknown references",
       [&] {
         // ApplyMarks returns the number marked and the number unmarked. Both must be 0 here: the
         // first list names an unknown interface and an unknown route, and the route in the second
         // list carries no mark.
         auto [m, u] = reg_.ApplyMarks({{"custs.9", "100.64.1.7/32"}, {"custs.100", "x"}},
                                       {{"custs.100", "100.64.1.7/32"}});  // not marked: no unmark
         return m + u > 0;
       }},
  };
  Sync();
  std::string before;
  // The encoded text is compared as well as the flag, so a silent change such as a refreshed
  // LastSeen would also be noticed.
  ASSERT_TRUE(EncodeState(reg_.Snapshot(), before));
  for (const auto& c : no_change) {
    SCOPED_TRACE(c.Name);
    EXPECT_FALSE(c.op());
    EXPECT_FALSE(Dirty());
    std::string after;
    ASSERT_TRUE(EncodeState(reg_.Snapshot(), after));
    EXPECT_EQ(after, before);
  }
}

TEST_F(RegistryTest, RemoveInterfaceDropsEverything) {
  reg_.AddRouteObserved("custs.100", 100, std::nullopt, "100.64.1.7/32", "unicast", {});
  reg_.AddNeighbor("custs.100", 100, std::nullopt, kIPv4, kMAC, "reachable");
  reg_.GetOrCreateInterface("custs.101", 101, std::nullopt);
  EXPECT_TRUE(reg_.RemoveInterface("custs.100"));
  EXPECT_FALSE(reg_.GetInterface("custs.100"));
  EXPECT_EQ(reg_.ListInterfaces(), std::vector<std::string>{"custs.101"});
  const RegistryStats st = reg_.Stats();
  // The remaining custs.101 has no entries, so the totals must fall to zero. Removing an interface
  // has to take its routes and neighbours out of the counts as well.
  EXPECT_EQ(st.RouteCount, 0);
  EXPECT_EQ(st.NeighborCount, 0);
}

// The three moments differ so that a wrong stamp shows: seen at 10:00, marked at 11:00, and marked
// and seen again at 12:00. The second mark returns false and keeps 11:00.
TEST_F(RegistryTest, MarksKeepTheFirstTimeAndSurviveRefresh) {
  reg_.AddRouteObserved("custs.100", 100, std::nullopt, "100.64.1.7/32", "unicast", {});
  const Time seen = clock_.Now();
  clock_.Advance(1h);
  const Time marked_at = clock_.Now();
  EXPECT_TRUE(reg_.MarkRouteDeleted("custs.100", "100.64.1.7/32"));
  clock_.Advance(1h);
  EXPECT_FALSE(reg_.MarkRouteDeleted("custs.100", "100.64.1.7/32"));
  Route r = Get("custs.100").Routes[0];
  EXPECT_EQ(r.MarkedDeletedAt, marked_at);
  EXPECT_EQ(r.LastSeen, seen);  // marking does not touch LastSeen

  // Seen again: refreshed but still marked.
  reg_.AddRouteObserved("custs.100", 100, std::nullopt, "100.64.1.7/32", "unicast", {});
  r = Get("custs.100").Routes[0];
  EXPECT_EQ(r.MarkedDeletedAt, marked_at);
  EXPECT_EQ(r.LastSeen, clock_.Now());
}

TEST_F(RegistryTest, ApplyMarksMarksBeforeUnmarking) {
  for (const char* dst : {"100.64.1.1/32", "100.64.1.2/32", "100.64.1.3/32"}) {
    reg_.AddRouteObserved("custs.100", 100, std::nullopt, dst, "unicast", {});
  }
  const Time added = clock_.Now();
  ASSERT_TRUE(reg_.MarkRouteDeleted("custs.100", "100.64.1.3/32"));
  clock_.Advance(1h);

  // Only an unmark: (0, 1), mark cleared, LastSeen fresh.
  EXPECT_EQ(reg_.ApplyMarks({}, {{"custs.100", "100.64.1.3/32"}}), std::make_pair(0, 1));
  Interface i = Get("custs.100");
  EXPECT_FALSE(i.Routes[2].MarkedDeletedAt);
  EXPECT_EQ(i.Routes[2].LastSeen, clock_.Now());
  EXPECT_TRUE(Dirty());

  // A route in both lists ends unmarked and counts in both.
  clock_.Advance(1h);
  auto counts = reg_.ApplyMarks({{"custs.100", "100.64.1.1/32"},
                                 {"custs.100", "100.64.1.2/32"},
                                 {"custs.9", "100.64.1.2/32"}},
                                {{"custs.100", "100.64.1.1/32"}});
  // Of the three marks, 1.1 and 1.2 succeed and the unknown custs.9 is not counted, giving 2;
  // clearing 1.1 gives 1. With unmarking first, 1.1 would have no mark to clear yet and would end
  // up marked.
  EXPECT_EQ(counts, std::make_pair(2, 1));
  i = Get("custs.100");
  EXPECT_FALSE(i.Routes[0].MarkedDeletedAt);
  EXPECT_EQ(i.Routes[0].LastSeen, clock_.Now());
  EXPECT_EQ(i.Routes[1].MarkedDeletedAt, clock_.Now());
  // A mark alone leaves LastSeen at the time of the add; only the unmarked routes were refreshed.
  EXPECT_EQ(i.Routes[1].LastSeen, added);
}

TEST_F(RegistryTest, StatsCountEveryRecord) {
  for (const char* dst : {"100.64.1.1/32", "100.64.1.2/32", "100.64.1.3/32"}) {
    reg_.AddRouteObserved("custs.100", 100, std::nullopt, dst, "unicast", {});
  }
  reg_.MarkRouteDeleted("custs.100", "100.64.1.2/32");
  reg_.AddNeighbor("custs.100", 100, std::nullopt, kIPv4, kMAC, "reachable");
  reg_.GetOrCreateInterface("custs.101", 101, std::nullopt);
  const RegistryStats st = reg_.Stats();
  EXPECT_EQ(st.InterfaceCount, 2);
  // A marked route still counts as a route, so the total is 3 and not 2.
  EXPECT_EQ(st.RouteCount, 3);
  EXPECT_EQ(st.MarkedRouteCount, 1);
  EXPECT_EQ(st.NeighborCount, 1);
  EXPECT_TRUE(st.Dirty);
}

// The statistics are kept up to date by each change rather than counted on
// request, so every kind of change must move them exactly as it moves the
// records: after each step of a long mixed run they must equal a count of a
// snapshot. The run includes a file with a repeated route and neighbour in
// one interface, where a change touches only the first of the two.
TEST_F(RegistryTest, StatsFollowEveryKindOfChange) {
  // Recounts everything from a snapshot, independently of the maintained figures. A colon in the
  // text identifies IPv6, as in "2001:db8::/56"; no IPv4 text contains one.
  const auto counted = [&] {
    RegistryStats c;
    for (const auto& [name, iface] : reg_.Snapshot().Interfaces) {
      ++c.InterfaceCount;
      for (const Route& r : iface.Routes) {
        ++c.RouteCount;
        if (r.MarkedDeletedAt) ++c.MarkedRouteCount;
        if (r.Dst.view().find(':') != std::string_view::npos) ++c.IPv6RouteCount;
      }
      for (const Neighbor& n : iface.Neighbors) {
        ++c.NeighborCount;
        if (n.IP.view().find(':') != std::string_view::npos) ++c.IPv6NeighborCount;
      }
    }
    return c;
  };
  const auto expect_counted = [&](const std::string& step) {
    const RegistryStats want = counted();
    const RegistryStats got = reg_.Stats();
    EXPECT_EQ(got.InterfaceCount, want.InterfaceCount) << step;
    EXPECT_EQ(got.RouteCount, want.RouteCount) << step;
    EXPECT_EQ(got.MarkedRouteCount, want.MarkedRouteCount) << step;
    EXPECT_EQ(got.IPv6RouteCount, want.IPv6RouteCount) << step;
    EXPECT_EQ(got.NeighborCount, want.NeighborCount) << step;
    EXPECT_EQ(got.IPv6NeighborCount, want.IPv6NeighborCount) << step;
  };

  // The pools are small on purpose to the effect that operations keep meeting existing records:
  // six interfaces, four destinations and two addresses, each half IPv4 and half IPv6.
  const std::vector<std::string> dsts = {"100.64.0.1/32", "100.64.0.2/32", "2001:db8::/56",
                                         "2001:db8:1::/56"};
  const std::vector<std::vector<uint8_t>> ips = {
      {100, 64, 0, 1}, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  // A fixed seed makes every run identical, so a step number in a failure message can be
  // reproduced. Unsigned overflow wraps, which the generator relies on. The shift drops the low
  // bits, which repeat quickly in this kind of generator. The first draw gives x = 1015568748,
  // then 3967065 after the shift, and 3967065 % 6 = 3, so step 0 works on custs.103.
  uint32_t x = 1;
  const auto next = [&](uint32_t n) {
    x = x * 1664525 + 1013904223;
    return (x >> 8) % n;
  };
  for (int step = 0; step < 3000; ++step) {
    const int k = static_cast<int>(next(6));
    const std::string name = fmt::format("custs.{}", 100 + k);
    const std::string& dst = dsts[next(dsts.size())];
    const auto& ip = ips[next(ips.size())];
    std::string what;
    // Adding a route and adding a neighbour each own two of the eleven values, so they come up
    // about twice as often as any other operation and the records do not drain away.
    switch (next(11)) {
      case 0:
      case 1:
        what = "add route";
        reg_.AddRouteObserved(name, 100 + k, std::nullopt, dst, "unicast", {});
        break;
      case 2:
        what = "remove route";
        reg_.RemoveRoute(name, dst);
        break;
      case 3:
      case 4:
        what = "add neighbour";
        reg_.AddNeighbor(name, 100 + k, std::nullopt, ip, kMAC, "reachable");
        break;
      case 5:
        what = "remove neighbour";
        // Removal needs the text key, so the bytes are converted to the form under which
        // AddNeighbor recorded them.
        reg_.RemoveNeighbor(name, IpBytesString(ip));
        break;
      case 6:
        what = "mark";
        reg_.MarkRouteDeleted(name, dst);
        break;
      case 7:
        what = "apply marks";
        // Mixes a reference that may exist with one to custs.999, which never does. The unmark
        // draws its own destination, so at times it hits the route just marked.
        reg_.ApplyMarks({{name, dst}, {"custs.999", dst}}, {{name, dsts[next(dsts.size())]}});
        break;
      case 8:
        what = "remove interface";
        reg_.RemoveInterface(name);
        break;
      case 9:
        what = "create interface";
        reg_.GetOrCreateInterface(name, 100 + k, std::nullopt);
        break;
      case 10:
        what = "sanitize";
        // Whichever entries go, the check below holds, because the expected figures come from a
        // snapshot taken afterwards. Every neighbour in this run has the state "reachable", so the
        // draw alone decides the second predicate, and each call advances the shared sequence.
        reg_.Sanitize([&](const Route& r) { return r.Dst.view() != dst; },
                      [&](const Neighbor& n) { return next(2) == 0 || n.State.view().empty(); });
        break;
    }
    expect_counted(fmt::format("step {}: {} on {}", step, what, name));
    // The checks do not stop the test themselves. Without this return, one wrong count would be
    // reported again at many of the remaining steps.
    if (::testing::Test::HasFailure()) return;
  }

  // Save and load again; then a file with repeats.
  Sync();
  // Loading fills the registry without going through the add calls, so the statistics must be set
  // up from the file's contents.
  ASSERT_TRUE(reg_.Load());
  expect_counted("after a load of our own file");
  testing::WriteFileText(dir_ / "registry.json", R"({"interfaces":{"custs.7":{"routes":[
      {"dst":"2001:db8::/56","marked_deleted_at":"2026-08-24T10:00:00Z"},
      {"dst":"2001:db8::/56"},{"dst":"100.64.0.9/32"}],
      "neighbors":[{"ip":"fe80::1"},{"ip":"fe80::1"}]}}})");
  ASSERT_TRUE(reg_.Load());
  expect_counted("after a load with repeats");
  // Of the two equal routes only the first carries a mark, and the load keeps both entries.
  EXPECT_EQ(reg_.Stats().MarkedRouteCount, 1);
  // Takes the first, marked entry. The marked count must drop from 1 to 0 and the IPv6 route count
  // from 2 to 1.
  ASSERT_TRUE(reg_.RemoveRoute("custs.7", "2001:db8::/56"));
  expect_counted("after removing the first of a repeated route");
  // Returns true only because the surviving repeat has no mark; had the wrong entry been removed,
  // this would report no change.
  ASSERT_TRUE(reg_.MarkRouteDeleted("custs.7", "2001:db8::/56"));
  ASSERT_TRUE(reg_.RemoveNeighbor("custs.7", "fe80::1"));
  expect_counted("after marking and removing the other repeats");
  // The interface still holds a marked IPv6 route, an IPv4 route and one neighbour, so several
  // counters must go down together.
  ASSERT_TRUE(reg_.RemoveInterface("custs.7"));
  expect_counted("after removing the interface");
  EXPECT_EQ(reg_.Stats().InterfaceCount, 0);
}

TEST_F(RegistryTest, TraversalsVisitEveryEntryInListOrder) {
  reg_.AddRouteObserved("custs.100", 100, std::nullopt, "100.64.1.2/32", "unicast", {});
  // Added after 1.2 although it sorts before it, so the expected order shows that routes are
  // visited as inserted, not sorted.
  reg_.AddRouteObserved("custs.100", 100, std::nullopt, "100.64.1.1/32", "unicast", {});
  reg_.AddRouteObserved("custs.101", 101, std::nullopt, "100.64.2.1/32", "unicast", {});
  reg_.AddNeighbor("custs.101", 101, std::nullopt, kIPv4, kMAC, "reachable");
  std::map<std::string, std::vector<std::string>> routes;
  reg_.ForEachRoute(
      [&](const std::string& name, const Route& r) { routes[name].push_back(r.Dst.str()); });
  EXPECT_EQ(routes, (std::map<std::string, std::vector<std::string>>{
                        {"custs.100", {"100.64.1.2/32", "100.64.1.1/32"}},
                        {"custs.101", {"100.64.2.1/32"}}}));
  std::vector<std::string> neighbors;
  reg_.ForEachNeighbor(
      [&](const std::string& name, const Neighbor& n) { neighbors.push_back(name + " " + n.IP); });
  EXPECT_EQ(neighbors, std::vector<std::string>{"custs.101 100.64.1.7"});
}

// Visits interfaces by name in slices of at most two. The cursor holds the last name visited, and
// the next slice starts with the first name after it, so that name need not exist any more. The
// return value is true once the end is reached.
TEST_F(RegistryTest, SlicedVisitResumesAfterItsCursorEvenWhenThatInterfaceIsGone) {
  for (int vlan : {101, 102, 103, 104, 105}) {
    reg_.GetOrCreateInterface(fmt::format("custs.{}", vlan), vlan, std::nullopt);
  }
  std::vector<std::string> seen;
  auto visit = [&](const std::string& name, const Interface& iface) {
    EXPECT_EQ(iface.Name, name);
    seen.push_back(name);
  };
  // An unset cursor starts from the first interface.
  std::optional<std::string> after;
  EXPECT_FALSE(reg_.VisitInterfaces(&after, 2, visit));
  EXPECT_EQ(after, "custs.102");
  // A writer between two slices: the cursor's interface removed, one added
  // behind it and one ahead of it.
  reg_.RemoveInterface("custs.102");
  // Sorts before the cursor custs.102, so this pass never visits it, whereas custs.106 lies ahead
  // and is visited.
  reg_.GetOrCreateInterface("custs.100", 100, std::nullopt);
  reg_.GetOrCreateInterface("custs.106", 106, std::nullopt);
  EXPECT_FALSE(reg_.VisitInterfaces(&after, 2, visit));
  // Visits 105 and 106. The slice is full, yet the call already reports the end, so callers need
  // no extra empty round.
  EXPECT_TRUE(reg_.VisitInterfaces(&after, 2, visit));
  EXPECT_EQ(seen, (std::vector<std::string>{"custs.101", "custs.102", "custs.103", "custs.104",
                                            "custs.105", "custs.106"}));
  // Nothing left: no visit, and still done.
  EXPECT_TRUE(reg_.VisitInterfaces(&after, 2, visit));
  EXPECT_EQ(seen.size(), 6u);
}

TEST_F(RegistryTest, CopiesAreIndependent) {
  reg_.AddRouteObserved("custs.100", 100, std::nullopt, "100.64.1.7/32", "unicast", {});
  State snap = reg_.Snapshot();
  Interface copy = *reg_.GetInterface("custs.100");

  reg_.AddRouteObserved("custs.100", 100, std::nullopt, "100.64.1.8/32", "unicast", {});
  EXPECT_EQ(snap.Interfaces.at("custs.100").Routes.size(), 1u);  // taken before the add
  EXPECT_EQ(copy.Routes.size(), 1u);

  // Changes the copies in the other direction: a route added, an interface inserted by operator[]
  // and a destination overwritten. None of it may reach the registry.
  snap.Interfaces.at("custs.100").Routes.push_back(Route{"10.0.0.0/8"});
  snap.Interfaces["custs.999"];
  copy.Routes[0].Dst = "changed";
  const Interface now = Get("custs.100");
  ASSERT_EQ(now.Routes.size(), 2u);
  EXPECT_EQ(now.Routes[0].Dst, "100.64.1.7/32");
  EXPECT_FALSE(reg_.GetInterface("custs.999"));
}

// A snapshot must already have the form that a write and a read would give it. The input therefore
// holds a null list, absent lists, mixed offsets and fractional seconds, any of which could come
// back different.
TEST_F(RegistryTest, SnapshotEqualsWriteThenRead) {
  testing::TempDir dir;
  const std::string path = dir / "registry.json";
  // A loaded file with null lists and offsets other than the local one.
  testing::WriteFileText(path, R"({"version": 7, "updated_at": "2026-01-01T00:00:00.5-03:00",
    "interfaces": {"custs.9": {"outer_vlan": 9, "created_at": "2026-01-01T00:00:00+05:45"},
                   "custs.10": {"outer_vlan": 10, "inner_vlan": 2, "created_at": "2026-01-01T00:00:00Z",
                                "routes": [{"dst": "100.64.1.7/32", "type": "unicast",
                                            "last_seen": "2026-01-01T00:00:00.000000001+01:00",
                                            "marked_deleted_at": "2026-01-02T00:00:00Z", "metric": 5}],
                                "neighbors": null}}})");
  Registry reg(path, Logger(), clock_, fs_);
  ASSERT_TRUE(reg.Load());
  // Adds a record made in memory, so that loaded and new entries go through the same round trip.
  reg.AddNeighbor("custs.11", 11, std::nullopt, kIPv4, kMAC, "reachable");

  const State snap = reg.Snapshot();
  std::string written;
  ASSERT_TRUE(EncodeState(snap, written));
  auto reread = DecodeState(written);
  ASSERT_TRUE(reread);
  EXPECT_EQ(snap, *reread);
  std::string rewritten;
  ASSERT_TRUE(EncodeState(*reread, rewritten));
  EXPECT_EQ(rewritten, written);
  // The file gives no name inside the interface objects; the name must be filled in from the map
  // key.
  for (const auto& [name, iface] : snap.Interfaces) EXPECT_EQ(iface.Name, name);
}

// Writers and readers on several threads; run under the thread sanitizer
// build for data races. The counts check that no update was lost.
TEST_F(RegistryTest, ConcurrentWritersAndReaders) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::atomic<bool> done = false;
  std::jthread reader([&] {
    while (!done) {
      // Each view is consistent with one moment.
      const State s = reg_.Snapshot();
      int64_t routes = 0, marked = 0;
      for (const auto& [name, iface] : s.Interfaces) {
        for (const Route& r : iface.Routes) {
          ++routes;
          marked += r.MarkedDeletedAt ? 1 : 0;
        }
      }
      EXPECT_LE(marked, routes);
      const RegistryStats st = reg_.Stats();
      // Both figures come from one Stats call and must belong to the same moment, even while
      // writers are marking routes.
      EXPECT_LE(st.MarkedRouteCount, st.RouteCount);
      int64_t visited = 0;
      reg_.ForEachRoute([&](const std::string&, const Route&) { ++visited; });
      // The order matters: the statistics are taken first, so routes added before the visit can
      // only raise the visited count. Taken the other way round, the comparison could fail without
      // any error in the registry.
      EXPECT_GE(visited, st.RouteCount);  // routes are only ever added here
    }
  });
  {
    // The enclosing block ends the writers: destroying the vector joins each thread, so all adds
    // are finished before the stop flag is set.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      // The index t is captured by value because the loop goes on changing it while the thread
      // runs.
      writers.emplace_back([&, t] {
        const std::string name = "custs." + std::to_string(100 + t);
        for (int k = 0; k < kPerThread; ++k) {
          reg_.AddRouteObserved(name, 100 + t, std::nullopt,
                                "100.64." + std::to_string(t) + "." + std::to_string(k) + "/32",
                                "unicast", {});
          // Marks the even k only, which is 100 of the 200 routes per writer.
          if (k % 2 == 0)
            reg_.MarkRouteDeleted(name,
                                  "100.64." + std::to_string(t) + "." + std::to_string(k) + "/32");
        }
      });
    }
  }
  done = true;
  // The reader is joined before the totals are read. They must come to 4 interfaces, 4 * 200 = 800
  // routes and 400 marked ones.
  reader.join();
  const RegistryStats st = reg_.Stats();
  EXPECT_EQ(st.InterfaceCount, kThreads);
  EXPECT_EQ(st.RouteCount, kThreads * kPerThread);
  EXPECT_EQ(st.MarkedRouteCount, kThreads * kPerThread / 2);
}

}  // namespace
}  // namespace marrowgate::registry
