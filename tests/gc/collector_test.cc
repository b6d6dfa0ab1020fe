/*
 * Tests garbage collection of routes, neighbours and interfaces with a real registry and index,
 * fake clocks and a log kept in memory. The fixture gives entries an exact age by moving the wall
 * clock back before it adds them and then returning it to kNow. After a sweep the tests compare
 * what the registry still holds, what the index still finds, which callbacks ran and what was
 * logged. The tests of Run use the fake steady clock instead, so that the loop moves only when the
 * test advances it.
 */
#include "gc/collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/netaddr.h"
#include "config/config.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_steady_clock.h"

namespace marrowgate::gc {
namespace {

using namespace std::chrono_literals;
using marrowgate::testing::FakeClock;
using marrowgate::testing::FakeSteadyClock;
using registry::Interface;

constexpr Duration kDay = 24h;

// A fixed moment lets the tests spell out the timestamps they expect in log lines, such as 09:00
// for something that happened three hours earlier.
const Time kNow = *ParseRFC3339("2026-03-10T12:00:00Z");

class CollectorTest : public ::testing::Test {
 protected:
  // The collector member is built before this body runs, so the settings made here, and those that
  // single tests change later, count only because the collector sees changes to config_ after its
  // construction.
  CollectorTest() {
    config_ = config::Default();
    config_.GC.Enabled = true;  // 72h route TTL, 2h prune delay, 168h neighbour TTL
    config_.InterfaceGC.Enabled = false;
    collector_.SetCallbacks(
        [this](const std::string& iface, const std::string& dst) {
          // The callbacks write to one shared list, so a test can check the order of removals
          // across routes, neighbours and interfaces, not just which ones happened.
          removed_.push_back("route " + iface + " " + dst);
          // Runs in the middle of a sweep, which lets a test change the registry between two
          // removals.
          if (on_route_removed_) on_route_removed_(iface, dst);
        },
        [this](const std::string& iface, const std::string& ip) {
          removed_.push_back("neighbor " + iface + " " + ip);
        },
        [this](const std::string& iface) { removed_.push_back("interface " + iface); });
  }

  // A route last seen `age` before now, marked `marked_age` before now if given,
  // and in the index as the listener would have put it.
  void AddRoute(const std::string& iface, const std::string& dst, Duration age,
                std::optional<Duration> marked_age = std::nullopt) {
    // The registry stamps entries from this clock, so it has to be set back before the add. A mark
    // gets its own time by a second move of the clock, and the last step returns it to kNow so
    // that the sweep measures ages from there.
    clock_.Set(kNow.Add(-age));
    registry_.AddRouteObserved(iface, 100, std::nullopt, dst, "unicast", {});
    if (marked_age) {
      clock_.Set(kNow.Add(-*marked_age));
      ASSERT_TRUE(registry_.MarkRouteDeleted(iface, dst));
    }
    ASSERT_TRUE(index_.AddIP(iface, dst));
    clock_.Set(kNow);
  }

  void AddNeighbor(const std::string& iface, const std::string& ip, const std::string& mac,
                   Duration age) {
    clock_.Set(kNow.Add(-age));
    const auto addr = ParseAddr(ip);
    const auto hw = ParseMAC(mac);
    ASSERT_TRUE(addr && hw);
    // The registry takes the parsed bytes of the address and MAC, while the index takes their
    // text.
    registry_.AddNeighbor(iface, 100, std::nullopt, addr->bytes(), *hw, "REACHABLE");
    ASSERT_TRUE(index_.AddIP(iface, ip));
    index_.AddMAC(iface, mac);
    clock_.Set(kNow);
  }

  // Gives an empty list both for an interface without routes and for one that does not exist, so
  // an empty result does not show that the interface is gone.
  std::vector<std::string> Dsts(const std::string& iface) const {
    std::vector<std::string> out;
    if (auto i = registry_.GetInterface(iface)) {
      for (const auto& r : i->Routes) out.push_back(r.Dst.str());
    }
    return out;
  }

  std::vector<std::string> Ips(const std::string& iface) const {
    std::vector<std::string> out;
    if (auto i = registry_.GetInterface(iface)) {
      for (const auto& n : i->Neighbors) out.push_back(n.IP.str());
    }
    return out;
  }

  // The name is empty when no entry covers the address.
  std::string Found(const std::string& ip) const { return index_.LookupIP(ip).Interface.str(); }

  std::filesystem::path dir_ = std::filesystem::temp_directory_path();
  FakeClock clock_{kNow};
  FakeSteadyClock steady_clock_;
  std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
  Logger logger_{sink_, LogLevel::kDebug};
  config::Config config_;
  // Never loaded or saved; its own records are not under test.
  RealFileSystem fs_;
  registry::Registry registry_{(dir_ / "mg-gc-unused-registry.json").string(), Logger(), clock_,
                               fs_};
  index::Index index_;
  // Declared after the objects it is built from, since members are initialised in the order of
  // declaration and destroyed in reverse.
  Collector collector_{config_, registry_, index_, logger_, clock_, steady_clock_};
  std::vector<std::string> removed_;
  Collector::RouteRemoved on_route_removed_;
};

TEST_F(CollectorTest, SelectsRoutesAndNeighborsByStrictCutoffs) {
  struct RouteCase {
    std::string iface, dst;
    Duration LastSeenAge;
    std::optional<Duration> MarkedAge;
    const char* Reason;  // nullptr: stays
  };
  // Each case has an interface of its own, so the outcomes can't influence one another. With a 72h
  // TTL and a 2h prune delay, an entry goes only when it is strictly older than its limit. A mark
  // replaces the TTL check: custs.104 was last seen 100h ago but stays because its mark is a
  // minute old, and custs.105 was seen a minute ago but goes because its mark is 3h old.
  const std::vector<RouteCase> routes = {
      {"custs.101", "100.64.1.0/24", 73h, {}, "stale"},
      {"custs.102", "100.64.2.0/24", 72h, {}, nullptr},  // exactly at the cutoff
      {"custs.103", "100.64.3.0/24", 72h + 1ns, {}, "stale"},
      {"custs.104", "100.64.4.0/24", 100h, 1min, nullptr},  // a young mark protects
      {"custs.105", "100.64.5.0/24", 1min, 3h, "marked-deleted"},
      {"custs.106", "100.64.6.0/24", 100h, 2h, nullptr},  // mark exactly at the cutoff
      {"custs.107", "2001:db8:7::/64", 1h, {}, nullptr},
  };
  for (const auto& r : routes) AddRoute(r.iface, r.dst, r.LastSeenAge, r.MarkedAge);
  AddNeighbor("custs.108", "100.64.8.1", "02:00:00:00:00:08", 169h);
  AddNeighbor("custs.109", "100.64.9.1", "02:00:00:00:00:09", 168h);  // exactly at the cutoff

  const SweepResult result = collector_.Sweep();

  for (const auto& r : routes) {
    SCOPED_TRACE(r.iface);
    const bool gone = r.Reason != nullptr;
    EXPECT_EQ(Dsts(r.iface).empty(), gone);
    EXPECT_EQ(Found(r.dst.substr(0, r.dst.find('/'))), gone ? "" : r.iface);
    const auto records = sink_->WithMessage("GC'd route");
    const auto it = std::find_if(records.begin(), records.end(), [&](const std::string& l) {
      // The trailing space keeps a name from matching a longer one that starts the same way.
      return l.find("interface=" + r.iface + " ") != std::string::npos;
    });
    // Stops the test when an expected record is absent, because the checks below dereference the
    // iterator.
    ASSERT_EQ(it != records.end(), gone);
    if (gone) {
      EXPECT_NE(it->find(fmt::format(" dst={} reason={} ", r.dst, r.Reason)), std::string::npos)
          << *it;
      // custs.105 is the one removed case with a mark, set 3h before 12:00, hence 09:00.
      EXPECT_NE(it->find(r.MarkedAge ? "marked_deleted_at=2026-03-10T09:00:00.000Z"
                                     : "marked_deleted_at=<nil>"),
                std::string::npos)
          << *it;
    }
  }
  EXPECT_EQ(Ips("custs.108"), std::vector<std::string>{});
  EXPECT_EQ(Found("100.64.8.1"), "");
  EXPECT_EQ(Ips("custs.109"), std::vector<std::string>{"100.64.9.1"});
  EXPECT_EQ(removed_, (std::vector<std::string>{
                          "route custs.101 100.64.1.0/24", "route custs.103 100.64.3.0/24",
                          "route custs.105 100.64.5.0/24", "neighbor custs.108 100.64.8.1"}));

  // The total includes marked routes: custs.101, custs.103 and custs.105 make 3, and custs.105
  // alone is the 1 counted as marked.
  EXPECT_EQ(result.RoutesRemoved, 3);
  EXPECT_EQ(result.MarkedRoutesPruned, 1);
  EXPECT_EQ(result.NeighborsRemoved, 1);
  EXPECT_EQ(result.InterfacesRemoved, 0);
  const auto done = sink_->WithMessage("GC sweep completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NE(done[0].find("level=INFO"), std::string::npos);
  EXPECT_NE(done[0].find("routes_removed=3 marked_routes_pruned=1 neighbors_removed=1 "
                         "interfaces_removed=0"),
            std::string::npos)
      << done[0];
  const auto neighbor_records = sink_->WithMessage("GC'd stale neighbor");
  ASSERT_EQ(neighbor_records.size(), 1u);
  EXPECT_NE(neighbor_records[0].find("level=DEBUG"), std::string::npos);
  // 169h is seven days and one hour, so counting back from 12:00 on 10 March gives 11:00 on 3
  // March.
  EXPECT_NE(neighbor_records[0].find(
                "interface=custs.108 ip=100.64.8.1 last_seen=2026-03-03T11:00:00.000Z"),
            std::string::npos)
      << neighbor_records[0];

  // Nothing left to collect: the next sweep is silent.
  sink_->Clear();
  EXPECT_FALSE(collector_.Sweep().RemovedAnything());
  EXPECT_TRUE(sink_->Lines().empty()) << sink_->All();
}

TEST_F(CollectorTest, NeighborRemovalTakesItsIndexKeysWithIt) {
  // A fresh host route and a stale neighbour with the same address share one
  // index key; an IPv4 and an IPv6 neighbour of one host share the MAC.
  AddRoute("custs.100", "100.64.1.7/32", 1h);
  // At 200h this neighbour is past the 168h TTL, while the others, at 1h, are not.
  AddNeighbor("custs.100", "100.64.1.7", "02:aa:bb:cc:dd:ee", 200h);
  AddNeighbor("custs.100", "2001:db8::7", "02:aa:bb:cc:dd:ee", 1h);
  AddNeighbor("custs.200", "100.64.2.7", "02:aa:bb:cc:dd:ee", 1h);

  collector_.Sweep();

  EXPECT_EQ(Dsts("custs.100"), std::vector<std::string>{"100.64.1.7/32"});
  EXPECT_EQ(Ips("custs.100"), std::vector<std::string>{"2001:db8::7"});
  // The host route is still in the registry, but its index key was the same /32 as the neighbour's
  // and went with it.
  EXPECT_EQ(index_.LookupIP("100.64.1.7").MatchType, "not_found");
  EXPECT_EQ(Found("2001:db8::7"), "custs.100");
  // custs.100 loses the MAC although its IPv6 neighbour still uses it; custs.200 owns the MAC
  // separately and keeps it.
  EXPECT_EQ(index_.LookupMAC("02:aa:bb:cc:dd:ee"), std::vector<std::string>{"custs.200"});
}

TEST_F(CollectorTest, ActsOnSelectionAndSkipsWhatVanishedSince) {
  AddRoute("custs.100", "100.64.1.0/24", 80h);
  AddRoute("custs.100", "100.64.2.0/24", 1h, 5h);  // marked
  AddRoute("custs.100", "100.64.3.0/24", 80h);
  // After the first removal, another task removes the marked route and the
  // listener refreshes the third.
  on_route_removed_ = [this](const std::string& iface, const std::string& dst) {
    // The callback also runs for the third route, so this limits the changes to the first removal.
    if (dst != "100.64.1.0/24") return;
    // Removed from the registry only. The index keeps the entry, which is how the test can tell
    // that the sweep skipped this route altogether.
    registry_.RemoveRoute(iface, "100.64.2.0/24");
    registry_.AddRouteObserved(iface, 100, std::nullopt, "100.64.3.0/24", "unicast", {});
  };

  const SweepResult result = collector_.Sweep();

  EXPECT_TRUE(Dsts("custs.100").empty()) << "a refresh after selection does not save a route";
  EXPECT_EQ(removed_, (std::vector<std::string>{"route custs.100 100.64.1.0/24",
                                                "route custs.100 100.64.3.0/24"}));
  EXPECT_EQ(Found("100.64.2.1"), "custs.100") << "no index change for a route not removed";
  EXPECT_EQ(sink_->WithMessage("GC'd route").size(), 2u);
  // Counts real removals: three routes were selected, but one had vanished by the time its turn
  // came.
  EXPECT_EQ(result.RoutesRemoved, 2);
  EXPECT_EQ(result.MarkedRoutesPruned, 1) << "counted at selection";
}

// Asks the collector for its verdict on hand-built interfaces, so the registry and the sweep play
// no part.
TEST_F(CollectorTest, InterfaceRules) {
  struct Case {
    const char* Name;
    std::vector<std::string> Patterns;
    Duration CreatedAge;
    std::optional<Duration> EmptyAge;
    bool HasRoute;
    bool Collect;
  };
  // A pattern has to cover the whole name. This one matches custs.150 but not custs.150.7, where
  // characters are left over, while custs.1* covers both.
  const std::vector<std::string> kBrackets = {"custs.1[0-9][0-9]"};
  // The ages around 7 days pin the default limits. An interface created 30 days ago still stays
  // when it became empty one second less than 7 days ago, so the two ages are checked separately.
  const std::vector<Case> cases = {
      {"custs.250", {}, 30 * kDay, 8 * kDay, false, true},
      {"custs.150", kBrackets, 3000 * kDay, 3000 * kDay, false, false},
      {"custs.150.7", kBrackets, 30 * kDay, 8 * kDay, false, true},
      {"custs.150", {"custs.1*"}, 30 * kDay, 8 * kDay, false, false},
      {"custs.150.7", {"custs.1*"}, 30 * kDay, 8 * kDay, false, false},
      {"custs.250", {"[custs", "custs.2?0"}, 30 * kDay, 8 * kDay, false, false},
      {"custs.250", {"[custs"}, 30 * kDay, 8 * kDay, false, true},  // malformed: matches nothing
      {"custs.250", {}, 7 * kDay, 7 * kDay, false, true},           // both ages "at least"
      {"custs.250", {}, 7 * kDay - 1s, 7 * kDay - 1s, false, false},
      {"custs.250", {}, 30 * kDay, 7 * kDay - 1s, false, false},
      {"custs.250", {}, 30 * kDay, {}, false, false},  // empty without EmptySince
      {"custs.250", {}, 30 * kDay, 8 * kDay, true, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    // Changed for each case, so the verdict must follow the current patterns and not those present
    // when the collector was built.
    config_.InterfaceGC.ProtectedPatterns = c.Patterns;
    Interface iface;
    iface.Name = c.Name;
    iface.CreatedAt = kNow.Add(-c.CreatedAge);
    if (c.EmptyAge) iface.EmptySince = kNow.Add(-*c.EmptyAge);
    if (c.HasRoute) iface.Routes.push_back({.Dst = "100.64.1.0/24"});
    EXPECT_EQ(collector_.ShouldGCInterface(iface), c.Collect);
  }
}

class InterfaceSweepTest : public CollectorTest {
 protected:
  InterfaceSweepTest() {
    config_.InterfaceGC.Enabled = true;
    config_.InterfaceGC.ProtectedPatterns = {"custs.1[0-9][0-9]"};
    // custs.300 became empty 8 days ago and still has a stale index entry.
    clock_.Set(kNow.Add(-10 * kDay));
    // Created two days before it becomes empty, so that the creation time and the empty time
    // differ and a mix-up would show in the log line.
    registry_.GetOrCreateInterface("custs.300", 300, std::nullopt);
    clock_.Set(kNow.Add(-8 * kDay));
    registry_.AddRouteObserved("custs.300", 300, std::nullopt, "100.64.3.0/24", "unicast", {});
    // Taking away the last route makes the interface empty as of the clock's current time, 8 days
    // before kNow.
    registry_.RemoveRoute("custs.300", "100.64.3.0/24");
    // A constructor can't use the ASSERT macros, since they return from the function, so this is
    // an EXPECT.
    EXPECT_TRUE(index_.AddIP("custs.300", "100.64.3.0/24"));
    // Protected, and just as empty.
    registry_.AddRouteObserved("custs.150", 150, std::nullopt, "100.64.1.0/24", "unicast", {});
    registry_.RemoveRoute("custs.150", "100.64.1.0/24");
    clock_.Set(kNow);
    // Still has a route, so it must survive whatever its age.
    AddRoute("custs.400", "100.64.4.0/24", 1h);
  }
};

TEST_F(InterfaceSweepTest, CollectsEmptyInterfaces) {
  const SweepResult result = collector_.Sweep();

  // Sorted so that the check does not depend on the order in which the registry lists names.
  auto left = registry_.ListInterfaces();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"custs.150", "custs.400"}));
  EXPECT_EQ(index_.LookupIP("100.64.3.1").MatchType, "not_found");
  EXPECT_EQ(removed_, std::vector<std::string>{"interface custs.300"});
  EXPECT_EQ(result.InterfacesRemoved, 1);
  const auto gcd = sink_->WithMessage("GC'd empty interface");
  ASSERT_EQ(gcd.size(), 1u);
  EXPECT_NE(gcd[0].find("level=INFO"), std::string::npos);
  // Ten and eight days before 10 March 2026 are 28 February and 2 March.
  EXPECT_NE(gcd[0].find("interface=custs.300 created_at=2026-02-28T12:00:00.000Z "
                        "empty_since=2026-03-02T12:00:00.000Z"),
            std::string::npos)
      << gcd[0];
  const auto done = sink_->WithMessage("GC sweep completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NE(done[0].find("interfaces_removed=1"), std::string::npos) << done[0];
}

TEST_F(InterfaceSweepTest, DryRunReportsOnEverySweepAndKeeps) {
  config_.InterfaceGC.DryRun = true;
  for (int sweep = 1; sweep <= 2; ++sweep) {
    EXPECT_EQ(collector_.Sweep().InterfacesRemoved, 0);
    const auto would = sink_->WithMessage("would GC interface (dry-run)");
    // The log is not cleared between sweeps, so the count must grow by one each time; a report
    // made only once would fail on the second round.
    ASSERT_EQ(would.size(), static_cast<size_t>(sweep)) << sink_->All();
    EXPECT_NE(would.back().find("level=INFO"), std::string::npos);
    EXPECT_NE(would.back().find("interface=custs.300 created_at="), std::string::npos);
  }
  EXPECT_EQ(registry_.ListInterfaces().size(), 3u);
  EXPECT_EQ(Found("100.64.3.1"), "custs.300");
  EXPECT_TRUE(removed_.empty());
  // Nothing was removed, and a sweep without removals writes no summary.
  EXPECT_TRUE(sink_->WithMessage("GC sweep completed").empty());
}

TEST_F(InterfaceSweepTest, LeftAloneWhenInterfaceCollectionIsOff) {
  config_.InterfaceGC.Enabled = false;
  EXPECT_FALSE(collector_.Sweep().RemovedAnything());
  EXPECT_EQ(registry_.ListInterfaces().size(), 3u);
  EXPECT_TRUE(sink_->Lines().empty()) << sink_->All();
}

TEST_F(CollectorTest, RunDisabledReturnsAtOnce) {
  config_.GC.Enabled = false;
  // This source is never asked to stop, so Run can return only by noticing the setting. If it
  // slept instead, the fake clock would hold it and the test would hang.
  std::stop_source never_stopped;
  collector_.Run(never_stopped.get_token());
  EXPECT_EQ(sink_->Lines().size(), 1u) << sink_->All();
  EXPECT_EQ(sink_->WithMessage("garbage collection disabled").size(), 1u);
}

TEST_F(CollectorTest, RunSweepsEveryIntervalButNotAtStart) {
  // At 100h the route is past its 72h TTL from the start, so the first sweep must take it and its
  // survival shows that no sweep has run.
  AddRoute("custs.100", "100.64.1.0/24", 100h);
  config_.GC.Interval = 1h;
  {
    // Leaving the block destroys the thread object, which requests a stop and joins. The stop
    // request also wakes a sleeper parked in the fake clock, so no further advance is needed.
    std::jthread run([this](std::stop_token t) { collector_.Run(t); });
    // Parked on its first tick, one interval out, with nothing swept yet.
    ASSERT_EQ(steady_clock_.AwaitSleepers(), steady_clock_.start() + 1h);
    EXPECT_EQ(Dsts("custs.100"), std::vector<std::string>{"100.64.1.0/24"}) << "swept at start";
    EXPECT_TRUE(sink_->WithMessage("GC sweep completed").empty());

    steady_clock_.Advance(1h);
    // When the loop is parked on its second tick, the sweep of the first one is finished, so the
    // results can be checked without a race.
    ASSERT_EQ(steady_clock_.AwaitSleepers(), steady_clock_.start() + 2h);
    EXPECT_TRUE(Dsts("custs.100").empty());
  }  // stop and join
  // Read after the join, so the final message has been written.
  const auto lines = sink_->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("msg=\"garbage collection started\" interval=1h0m0s route_ttl=72h0m0s "
                          "route_prune_delay=2h0m0s neighbor_ttl=168h0m0s"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(sink_->WithMessage("GC sweep completed").size(), 1u) << sink_->All();
  EXPECT_NE(lines.back().find("msg=\"garbage collection stopped\""), std::string::npos);
}

}  // namespace
}  // namespace marrowgate::gc
