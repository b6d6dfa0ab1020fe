/*
 * Drives the scanner with a fake netlink source and reads the outcome from three places: the
 * returned result, the registry and the log. A scan lists the links, keeps those that pass the
 * filter and parse as tagged names, then takes one dump per address family and shares the entries
 * out among the interfaces. RemoveVanished goes the other way and takes out registry entries the
 * kernel no longer holds, provided that each listing it needs succeeded. The periodic tests run
 * scans on a fake clock, so they wait for the task to go back to sleep and not for real time.
 */
#include "kernel/scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "tests/fakes/fake_netlink.h"
#include "tests/fakes/fake_steady_clock.h"

namespace marrowgate::kernel {
namespace {

using testing::FakeNetlink;

// Default for AddNeigh: six bytes and no group bit, so a neighbor with it passes the acceptance
// rules.
const std::vector<uint8_t> kMac5 = {0x02, 0, 0, 0, 0, 0x05};

// Declaration order matters here. The log, clock and file system come before the registry that is
// constructed from them, and scanner_ comes last, so it is destroyed first, while what it was
// given still exists.
class ScannerTest : public ::testing::Test {
 protected:
  ScannerTest()
      : config_(config::Default()), registry_("/nonexistent/registry.json", log_, clock_, fs_) {}

  // Built on first use, so a test can still prepare the registry and the fake beforehand. Later
  // calls return the same scanner.
  Scanner& scanner() {
    if (!scanner_) scanner_ = NewScanner(config_, registry_, log_, nl_);
    return *scanner_;
  }
  // The default is the main table, the one Scan reads. Pass another table to make a route that
  // Scan must not see.
  void AddRoute(int index, const char* dst, int table = kRtTableMain, int priority = 0) {
    nl_.AddRoute(
        Route{.LinkIndex = index, .Dst = *ParsePrefix(dst), .Priority = priority, .Table = table});
  }
  // The default state 0x02 reads REACHABLE in the registry.
  void AddNeigh(int index, const char* ip, std::vector<uint8_t> mac = kMac5, int state = 0x02) {
    nl_.AddNeigh(
        Neigh{.LinkIndex = index, .State = state, .IP = *ParseAddr(ip), .MAC = std::move(mac)});
  }

  config::Config config_;
  // Shared with log_, so a test can read back what the scanner has logged.
  std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
  Logger log_{sink_, LogLevel::kDebug};
  SystemClock clock_;
  RealFileSystem fs_;
  registry::Registry registry_;
  FakeNetlink nl_;
  std::unique_ptr<Scanner> scanner_;
};

TEST_F(ScannerTest, CountsDiscoveredAndNew) {
  const int idx = nl_.AddLink("custs.100");
  nl_.AddLink("eth0");
  AddRoute(idx, "10.9.0.5/32");
  AddRoute(idx, "10.9.0.99/32", 100);  // another table: not seen
  AddNeigh(idx, "10.9.0.5");
  AddNeigh(idx, "10.9.0.6", {});  // no MAC: not accepted

  ScanResult first = scanner().Scan();
  EXPECT_EQ(first.InterfacesScanned, 1);
  // Discovered counts accepted entries, not all that the kernel holds: the route in table 100 and
  // the neighbor without a MAC are missing from it.
  EXPECT_EQ(first.RoutesDiscovered, 1);
  EXPECT_EQ(first.RoutesNew, 1);
  EXPECT_EQ(first.NeighborsDiscovered, 1);
  EXPECT_EQ(first.NeighborsNew, 1);
  EXPECT_TRUE(first.Errors.empty());
  auto iface = registry_.GetInterface("custs.100");
  ASSERT_TRUE(iface);
  ASSERT_EQ(iface->Routes.size(), 1u);
  EXPECT_EQ(iface->Routes[0].Dst, "10.9.0.5/32");
  EXPECT_EQ(iface->Routes[0].Type, "unicast");
  ASSERT_EQ(iface->Neighbors.size(), 1u);
  EXPECT_EQ(iface->Neighbors[0].State, "REACHABLE");

  // Nothing has changed in the kernel, so the same entries are discovered again but none is new.
  // The registry, not the scanner's result, carries that memory from scan to scan.
  ScanResult second = scanner().Scan();
  EXPECT_EQ(second.RoutesDiscovered, 1);
  EXPECT_EQ(second.RoutesNew, 0);
  EXPECT_EQ(second.NeighborsDiscovered, 1);
  EXPECT_EQ(second.NeighborsNew, 0);

  auto summaries = sink_->WithMessage("kernel scan completed");
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_NE(summaries[0].find("level=INFO"), std::string::npos);
  // The keys are matched as one run of text, so their order in the summary line counts as well.
  EXPECT_NE(summaries[0].find("interfaces_scanned=1 routes_discovered=1 routes_new=1 "
                              "neighbors_discovered=1 neighbors_new=1 error_count=0"),
            std::string::npos)
      << summaries[0];
  EXPECT_EQ(sink_->WithMessage("starting kernel state scan").size(), 2u);
}

TEST_F(ScannerTest, RecordsTagProtocolsAsTheKernelReportsThem) {
  using registry::TagProtocol;
  nl_.AddLink("custs");
  // The protocol belongs to the link that carries the tag. For custs.100.20, the outer protocol
  // therefore comes from this parent link and the inner one from the link itself.
  nl_.AddVlanLink("custs.100", "custs", 100, kEthP8021AD);
  nl_.AddVlanLink("custs.100.20", "custs.100", 20, kEthP8021Q);
  nl_.AddVlanLink("custs.200", "custs", 200, kEthP8021Q);
  nl_.AddLink("custs.300");  // no VLAN (a veth, say): it reports no protocol
  // Records from before: an older file without members, and two with 802.1ad.
  registry_.GetOrCreateInterface("custs.100.20", 100, 20);
  // 802.1Q is recorded as no protocol at all, so a scan that sees it must clear this older value.
  registry_.GetOrCreateInterface("custs.200", 200, std::nullopt, {.Vlan = TagProtocol::k8021ad});
  registry_.GetOrCreateInterface("custs.300", 300, std::nullopt, {.Vlan = TagProtocol::k8021ad});

  // Five links exist, but custs has no tag and is not scanned. It serves as the parent of the
  // others.
  EXPECT_EQ(scanner().Scan().InterfacesScanned, 4);
  struct Want {
    std::string Name;
    std::optional<std::string> vlan, outer;
  };
  const Want wants[] = {
      {"custs.100", "802.1ad", std::nullopt},
      {"custs.100.20", std::nullopt, "802.1ad"},
      {"custs.200", std::nullopt, std::nullopt},  // the kernel says 802.1Q
      {"custs.300", "802.1ad", std::nullopt},     // nothing reported, nothing changed
  };
  // An empty optional stands for 802.1Q or for nothing known; the registry does not tell these
  // apart.
  for (const auto& w : wants) {
    auto iface = registry_.GetInterface(w.Name);
    ASSERT_TRUE(iface) << w.Name;
    EXPECT_EQ(iface->VLANProtocol.get(), w.vlan) << w.Name;
    EXPECT_EQ(iface->OuterVLANProtocol.get(), w.outer) << w.Name;
  }
  EXPECT_TRUE(nl_.CallsOf("LinkByIndex").empty()) << "parents come from the dump";
}

TEST_F(ScannerTest, SameDestinationTwiceIsNewOnce) {
  const int idx = nl_.AddLink("custs.100");
  AddRoute(idx, "10.9.0.0/24", kRtTableMain, 100);
  // The two routes differ in priority alone. The registry keeps one entry per destination, so both
  // are discovered while the second is not new.
  AddRoute(idx, "10.9.0.0/24", kRtTableMain, 200);
  ScanResult r = scanner().Scan();
  EXPECT_EQ(r.RoutesDiscovered, 2);
  EXPECT_EQ(r.RoutesNew, 1);
  EXPECT_EQ(registry_.GetInterface("custs.100")->Routes.size(), 1u);
}

TEST_F(ScannerTest, LinkLocalRouteFollowsCustomerPrefixes) {
  const std::pair<std::vector<IpPrefix>, int64_t> cases[] = {{{}, 1},
                                                             {{*ParsePrefix("10.0.0.0/8")}, 0}};
  for (const auto& [prefixes, recorded] : cases) {
    // A fresh fake and registry for each case, so the route recorded in the first cannot be
    // counted in the second.
    FakeNetlink nl;
    registry::Registry registry("/nonexistent/registry.json", log_, clock_, fs_);
    config_.CustomerPrefixes = prefixes;
    const int idx = nl.AddLink("custs.100");
    nl.AddRoute(Route{.LinkIndex = idx, .Dst = *ParsePrefix("fe80::/64")});
    ScanResult r = NewScanner(config_, registry, log_, nl)->Scan();
    EXPECT_EQ(r.RoutesDiscovered, recorded);
    // The interface itself is recorded even when its one route is refused, which is why the lookup
    // can be dereferenced in both cases.
    EXPECT_EQ(static_cast<int64_t>(registry.GetInterface("custs.100")->Routes.size()), recorded);
  }
}

TEST_F(ScannerTest, UnparseableNamesAreSkipped) {
  // Passes the filter, but "x" is not a number. The interface is logged and left out, with no
  // registry record.
  nl_.AddLink("custs.x");
  ScanResult r = scanner().Scan();
  EXPECT_EQ(r.InterfacesScanned, 0);
  EXPECT_FALSE(registry_.GetInterface("custs.x"));
  EXPECT_EQ(sink_->WithMessage("skipping interface with unparseable name").size(), 1u);
}

TEST_F(ScannerTest, OneDumpPerFamilySharedAmongInterfaces) {
  const int a = nl_.AddLink("custs.100");
  const int b = nl_.AddLink("custs.200");
  const int c = nl_.AddLink("custs.300.7");
  AddRoute(a, "10.1.0.1/32");
  AddRoute(b, "10.2.0.1/32");
  AddRoute(b, "2001:db8:2::/64");
  AddRoute(a, "10.1.0.2/32");
  AddNeigh(c, "10.3.0.1");
  AddNeigh(b, "2001:db8:2::1");
  ScanResult r = scanner().Scan();
  EXPECT_EQ(r.InterfacesScanned, 3);
  EXPECT_EQ(r.RoutesDiscovered, 4);
  EXPECT_EQ(r.NeighborsDiscovered, 2);
  // 2 and 10 are the IPv4 and IPv6 family numbers. Five calls serve three interfaces, and more
  // interfaces must not add to them. The comparison also fixes the order: links first, then
  // routes, then neighbors.
  EXPECT_EQ(nl_.Calls(), (std::vector<std::string>{"LinkList", "RouteListAll 2", "RouteListAll 10",
                                                   "NeighListAll 2", "NeighListAll 10"}));
  // Each interface got its own share, in dump order.
  auto ra = registry_.GetInterface("custs.100")->Routes;
  ASSERT_EQ(ra.size(), 2u);
  EXPECT_EQ(ra[0].Dst, "10.1.0.1/32");
  EXPECT_EQ(ra[1].Dst, "10.1.0.2/32");
  EXPECT_EQ(registry_.GetInterface("custs.200")->Routes.size(), 2u);
  EXPECT_EQ(registry_.GetInterface("custs.200")->Neighbors[0].IP, "2001:db8:2::1");
  EXPECT_EQ(registry_.GetInterface("custs.300.7")->Neighbors[0].IP, "10.3.0.1");
  EXPECT_EQ(registry_.GetInterface("custs.300.7")->InnerVLAN, 7);
}

TEST_F(ScannerTest, NoSubscriberInterfacesNoDumps) {
  nl_.AddLink("eth0");
  scanner().Scan();
  // With no interface to fill, the route and neighbor dumps would be wasted work, so the scan
  // stops after the link listing.
  EXPECT_EQ(nl_.Calls(), (std::vector<std::string>{"LinkList"}));
}

TEST_F(ScannerTest, FailedDumpIsReportedPerInterfaceAndSkipsOnlyThatPart) {
  const int a = nl_.AddLink("custs.100");
  const int b = nl_.AddLink("custs.200");
  AddRoute(a, "10.1.0.1/32");
  AddRoute(b, "2001:db8:2::/64");
  AddNeigh(b, "10.2.0.1");
  // The last argument limits the failure to one family. IPv6 routes and IPv4 neighbors fail here,
  // while the other two dumps still answer.
  nl_.Fail("RouteListAll", Error("Device or resource busy"), "10");
  nl_.Fail("NeighListAll", Error("Operation not permitted"), "2");
  ScanResult r = scanner().Scan();
  // The IPv4 route on custs.100 still arrives. The IPv6 neighbor dump works too but is empty, so
  // no neighbors are counted.
  EXPECT_EQ(r.RoutesDiscovered, 1);
  EXPECT_EQ(r.NeighborsDiscovered, 0);
  // A failed dump goes to the log and not into Errors, unlike a failed link listing.
  EXPECT_TRUE(r.Errors.empty());
  auto routes = sink_->WithMessage("failed to list routes");
  // One line for each scanned interface, including custs.100, which has no IPv6 route to lose.
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_NE(routes[0].find("interface=custs.100 family=10 error=\"Device or resource busy\""),
            std::string::npos)
      << routes[0];
  EXPECT_NE(routes[1].find("interface=custs.200 family=10"), std::string::npos);
  auto neighs = sink_->WithMessage("failed to list neighbors");
  ASSERT_EQ(neighs.size(), 2u);
  EXPECT_NE(neighs[0].find("interface=custs.100 family=2"), std::string::npos);
  EXPECT_EQ(nl_.CallsOf("RouteListAll").size(), 2u) << "a failed dump is not retried per interface";
}

TEST_F(ScannerTest, FailedLinkListingEndsTheScan) {
  nl_.Fail("LinkList", Error("Operation not permitted"));
  ScanResult r = scanner().Scan();
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0].Text(), "Operation not permitted");
  // The duration is filled in on the early way out as well.
  EXPECT_GT(r.Duration.count(), 0);
  EXPECT_EQ(sink_->WithMessage("failed to list links").size(), 1u);
  // Scan leaves out its summary when the link listing fails; the one below comes from the explicit
  // LogSummary call.
  EXPECT_TRUE(sink_->WithMessage("kernel scan completed").empty());

  // The summary of a result with errors is a warning.
  r.LogSummary(log_);
  ASSERT_EQ(sink_->WithMessage("kernel scan completed").size(), 1u);
  EXPECT_NE(sink_->WithMessage("kernel scan completed")[0].find("level=WARN"), std::string::npos);
}

// Removal is judged per interface over both families and every table; an
// entry is compared in the kernel's spelling, whatever the state file's.
TEST_F(ScannerTest, RemoveVanishedTakesOutWhatTheKernelNoLongerHolds) {
  const int a = nl_.AddLink("custs.100");
  const int b = nl_.AddLink("custs.200");
  AddRoute(a, "10.9.0.1/32");
  AddRoute(a, "2001:db8:1::/64");
  // Scan would pass over this table, but for removal a route held in any table is still there.
  AddRoute(a, "10.9.0.3/32", 100);
  AddRoute(b, "10.9.0.2/32");  // the same destination elsewhere does not count
  AddNeigh(a, "10.9.0.1");
  AddNeigh(a, "fe80::1", {}, 0x20);  // held, if only as FAILED without a MAC
  // These helpers write straight to the registry, bypassing the scanner, so it can hold entries
  // that the fake kernel lacks.
  auto route = [&](const char* name, const char* dst) {
    registry_.AddRouteObserved(name, 100, std::nullopt, dst, "unicast", {});
  };
  auto neigh = [&](const char* name, const char* ip) {
    registry_.AddNeighbor(name, 100, std::nullopt, ParseAddr(ip)->bytes(), kMac5, "STALE");
  };
  for (const char* dst :
       {"10.9.0.1/32", "10.9.0.2/32", "2001:DB8:1::/64", "2001:db8:2::/64", "10.9.0.3/32"}) {
    route("custs.100", dst);
  }
  // The entries of an unlisted interface stay, as the checks on custs.300 below confirm: a missing
  // link is no proof that its routes were withdrawn.
  route("custs.300", "10.9.3.1/32");  // an interface the kernel does not list
  for (const char* ip : {"10.9.0.1", "10.9.0.2", "fe80::1", "fe80::2"}) neigh("custs.100", ip);
  neigh("custs.300", "10.9.3.1");
  // An entry already marked as deleted is still removed and still reported.
  registry_.MarkRouteDeleted("custs.100", "10.9.0.2/32");

  VanishedResult routes = scanner().RemoveVanished(ObjectKind::kRoute);
  EXPECT_TRUE(routes.Errors.empty());
  ASSERT_EQ(routes.Routes.size(), 2u);
  EXPECT_EQ(routes.Routes[0].Interface, "custs.100");
  std::vector<std::string> removed = {routes.Routes[0].Dst, routes.Routes[1].Dst};
  // Sorted because the order of removal is not part of what is being tested.
  std::ranges::sort(removed);
  EXPECT_EQ(removed, (std::vector<std::string>{"10.9.0.2/32", "2001:db8:2::/64"}));
  EXPECT_TRUE(routes.Neighbors.empty());
  std::vector<std::string> left;
  const auto custs100 = registry_.GetInterface("custs.100");
  for (const auto& r : custs100->Routes) left.push_back(r.Dst.str());
  std::ranges::sort(left);
  // The kept entry retains its upper-case spelling: the kernel's form is used for comparing and is
  // not written back.
  EXPECT_EQ(left, (std::vector<std::string>{"10.9.0.1/32", "10.9.0.3/32", "2001:DB8:1::/64"}));
  EXPECT_EQ(registry_.GetInterface("custs.300")->Routes.size(), 1u);
  EXPECT_EQ(registry_.GetInterface("custs.100")->Neighbors.size(), 4u) << "routes only";
  EXPECT_EQ(sink_->WithMessage("route removed").size(), 2u);

  VanishedResult neighs = scanner().RemoveVanished(ObjectKind::kNeighbor);
  ASSERT_EQ(neighs.Neighbors.size(), 2u);
  std::vector<std::string> gone = {neighs.Neighbors[0].second, neighs.Neighbors[1].second};
  std::ranges::sort(gone);
  EXPECT_EQ(gone, (std::vector<std::string>{"10.9.0.2", "fe80::2"}));
  EXPECT_EQ(registry_.GetInterface("custs.100")->Neighbors.size(), 2u);
  EXPECT_EQ(registry_.GetInterface("custs.300")->Neighbors.size(), 1u);
}

// Without the whole picture nothing is removed.
TEST_F(ScannerTest, RemoveVanishedRemovesNothingWhenADumpFails) {
  // Each row fails one listing that its kind depends on. In the second row the IPv6 dump fails,
  // yet the IPv4 route must stay as well: one missing family blocks the whole pass.
  const struct {
    std::string Op;
    std::string Key;
    ObjectKind Kind;
  } cases[] = {
      {"LinkList", "", ObjectKind::kRoute},
      {"RouteListEveryTable", "10", ObjectKind::kRoute},
      {"NeighListAll", "2", ObjectKind::kNeighbor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Op);
    // A new fake per case keeps the earlier failure from carrying over. The registry is shared,
    // and adding the same entries again leaves one of each.
    FakeNetlink nl;
    // The link is listed and holds nothing, so with complete dumps both registry entries would
    // count as vanished.
    nl.AddLink("custs.100");
    registry_.AddRouteObserved("custs.100", 100, std::nullopt, "10.9.0.2/32", "unicast", {});
    registry_.AddNeighbor("custs.100", 100, std::nullopt, ParseAddr("10.9.0.2")->bytes(), kMac5,
                          "STALE");
    nl.Fail(c.Op, Error("Device or resource busy"), c.Key);
    VanishedResult r = NewScanner(config_, registry_, log_, nl)->RemoveVanished(c.Kind);
    ASSERT_EQ(r.Errors.size(), 1u);
    EXPECT_EQ(r.Errors[0].Text(), "Device or resource busy");
    EXPECT_TRUE(r.Routes.empty());
    EXPECT_TRUE(r.Neighbors.empty());
    EXPECT_EQ(registry_.GetInterface("custs.100")->Routes.size(), 1u);
    EXPECT_EQ(registry_.GetInterface("custs.100")->Neighbors.size(), 1u);
  }
}

TEST_F(ScannerTest, PeriodicDisabled) {
  std::stop_source ctx;
  testing::FakeSteadyClock clock;
  // Zero and negative intervals both mean off: one log line per call, and no scan.
  scanner().StartPeriodic(ctx.get_token(), Duration::zero(), clock);
  scanner().StartPeriodic(ctx.get_token(), -std::chrono::minutes(1), clock);
  EXPECT_EQ(sink_->WithMessage("periodic netlink scanning disabled").size(), 2u);
  EXPECT_TRUE(nl_.Calls().empty());
}

TEST_F(ScannerTest, PeriodicScansOnEveryTickUntilStopped) {
  nl_.AddLink("custs.100");
  testing::FakeSteadyClock clock;
  std::stop_source ctx;
  scanner().StartPeriodic(ctx.get_token(), std::chrono::seconds(10), clock);
  // No scan at start: the first comes one interval later.
  ASSERT_EQ(clock.AwaitSleepers(), clock.start() + std::chrono::seconds(10));
  EXPECT_TRUE(nl_.CallsOf("LinkList").empty());
  // Waiting for the next sleeper proves that the scan for this tick is over, so the calls can be
  // counted without a race. After tick 1 the clock stands at 10 s and the next deadline is (1 + 1)
  // * 10 = 20 s.
  for (int tick = 1; tick <= 2; ++tick) {
    clock.Advance(std::chrono::seconds(10));
    ASSERT_EQ(clock.AwaitSleepers(), clock.start() + (tick + 1) * std::chrono::seconds(10));
    // LinkList is called once per scan, so its count is the number of scans.
    EXPECT_EQ(nl_.CallsOf("LinkList").size(), static_cast<size_t>(tick));
  }
  // Must come before the scanner is destroyed, and the log is read after that: once the task has
  // been joined, its closing line is certain to be there.
  ctx.request_stop();
  scanner_.reset();  // joins the task
  EXPECT_EQ(sink_->WithMessage("periodic kernel state scanner stopped").size(), 1u);
  auto started = sink_->WithMessage("starting periodic kernel state scanner");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_NE(started[0].find("interval=10s"), std::string::npos) << started[0];
}

}  // namespace
}  // namespace marrowgate::kernel
