// Listener, scanner and restore against the real kernel, in private namespaces.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "kernel/listener.h"
#include "kernel/real_netlink.h"
#include "kernel/scanner.h"
#include "kernel/syncer.h"
#include "netns.h"
#include "tests/support/eventually.h"

namespace marrowgate::kernel {
namespace {

using testing::TestNamespace;

// The cases below change a live kernel and then wait for the listener's thread to catch up, so a
// state is polled rather than asserted at once. The wait is bounded: a change that does not show
// up makes this return false, and the calling check fails instead of hanging.
bool Eventually(const std::function<bool()>& cond) {
  return marrowgate::testing::Eventually(cond, std::chrono::seconds(10),
                                         std::chrono::milliseconds(5));
}

// Gives a test its own network namespace holding one veth, custs.100. The members are initialised
// in the order they are declared, so the log, clock and file system exist by the time the registry
// is built from them.
class KernelStateTest : public ::testing::Test {
 protected:
  KernelStateTest()
      : config_(config::Default()), registry_("/nonexistent/registry.json", log_, clock_, fs_) {}
  // A skip or a failed assertion in SetUp keeps googletest from running the test body, so the
  // bodies use ns_ without checking it.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    ns_ = std::make_unique<TestNamespace>();
    ASSERT_TRUE(ns_->created()) << "ip netns add failed";
    ASSERT_TRUE(ns_->AddVeth("custs.100", "peer100"));
  }
  void Ip(std::vector<std::string> args) {
    auto r = ns_->Ip(args);
    ASSERT_TRUE(r.ok()) << r.Output;
  }
  // A netlink socket belongs to the namespace it was opened in. The code under test is therefore
  // built and run inside fn, while plain registry checks can follow outside it.
  template <typename F>
  void InNamespace(F fn) {
    ASSERT_TRUE(ns_->Run(fn)) << "could not enter namespace " << ns_->name();
  }
  // Returns the destinations in the order the registry keeps them. An unknown interface gives an
  // empty list too, so an empty result does not prove that the interface is recorded.
  std::vector<std::string> RouteDsts(const std::string& name) {
    std::vector<std::string> out;
    if (auto iface = registry_.GetInterface(name)) {
      for (const auto& r : iface->Routes) out.push_back(r.Dst.str());
    }
    return out;
  }

  config::Config config_;
  std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
  Logger log_{sink_, LogLevel::kDebug};
  SystemClock clock_;
  RealFileSystem fs_;
  registry::Registry registry_;
  std::unique_ptr<TestNamespace> ns_;
};

TEST_F(KernelStateTest, ListenerRecordsKernelEvents) {
  config_.CustomerPrefixes = {*ParsePrefix("10.0.0.0/8")};
  InNamespace([&] {
    RealNetlink nl;
    RealSubscriber subscriber;
    auto listener = NewListener(config_, registry_, log_, nl, subscriber);
    std::vector<std::string> added;
    // The callback runs on the listener's thread while the test body reads the list, so both sides
    // take this lock.
    std::mutex mu;
    listener->SetCallbacks(
        [&](const std::string& n) {
          std::lock_guard lock(mu);
          added.push_back(n);
        },
        nullptr, nullptr, nullptr);
    std::stop_source ctx;
    Status result;
    // A new thread inherits the network namespace of the thread that creates it, so the listener
    // sees the test's links although it runs on a thread of its own.
    std::jthread runner([&] { result = listener->Run(ctx.get_token()); });
    // The line is logged once the subscriptions are open. Changes made before that could pass
    // without an event, and the waits below would time out.
    ASSERT_TRUE(
        Eventually([&] { return !sink_->WithMessage("netlink listener started").empty(); }));
    EXPECT_TRUE(registry_.GetInterface("custs.100")) << "recorded from the start-up link list";

    ASSERT_TRUE(ns_->AddVeth("custs.200", "peer200"));
    Ip({"route", "add", "10.9.0.5/32", "dev", "custs.200", "metric", "5"});
    Ip({"route", "add", "192.168.9.0/24", "dev", "custs.200"});
    Ip({"neigh", "add", "10.9.0.5", "lladdr", "02:00:00:00:00:05", "dev", "custs.200"});
    EXPECT_TRUE(Eventually([&] {
      auto iface = registry_.GetInterface("custs.200");
      // Routes and neighbours come through separate subscriptions with no order between them, so
      // the wait covers both.
      return iface && iface->Routes.size() == 1 && iface->Neighbors.size() == 1;
    }));
    auto iface = registry_.GetInterface("custs.200");
    ASSERT_TRUE(iface);
    EXPECT_EQ(RouteDsts("custs.200"), std::vector<std::string>{"10.9.0.5/32"});
    EXPECT_EQ(iface->Routes[0].Metric, 5);
    EXPECT_EQ(iface->Neighbors[0].MAC, "02:00:00:00:00:05");
    {
      std::lock_guard lock(mu);
      EXPECT_NE(std::find(added.begin(), added.end(), "custs.200"), added.end());
    }

    Ip({"route", "del", "10.9.0.5/32", "dev", "custs.200"});
    EXPECT_TRUE(Eventually([&] { return RouteDsts("custs.200").empty(); }));

    ctx.request_stop();
    // The thread writes result when Run returns, so it is joined before result is read.
    runner.join();
    EXPECT_TRUE(result) << result.error().Text();
    EXPECT_EQ(sink_->WithMessage("netlink listener stopping").size(), 1u);
  });
}

TEST_F(KernelStateTest, ScanRecordsWhatTheKernelHolds) {
  ASSERT_TRUE(ns_->AddVeth("custs.x", "peerx"));
  ASSERT_TRUE(ns_->AddVeth("custs.200.7", "peer2007"));
  Ip({"route", "add", "10.9.0.5/32", "dev", "custs.100"});
  Ip({"route", "add", "10.9.0.6/32", "dev", "custs.100", "table", "100"});
  Ip({"route", "add", "2001:db8:7::/64", "dev", "custs.200.7"});
  Ip({"neigh", "add", "10.9.0.5", "lladdr", "02:00:00:00:00:05", "dev", "custs.100", "nud",
      "reachable"});
  Ip({"neigh", "add", "2001:db8:7::1", "lladdr", "02:00:00:00:00:07", "dev", "custs.200.7"});
  config_.CustomerPrefixes = {*ParsePrefix("10.0.0.0/8"), *ParsePrefix("2001:db8::/32")};
  InNamespace([&] {
    RealNetlink nl;
    auto scanner = NewScanner(config_, registry_, log_, nl);
    ScanResult first = scanner->Scan();
    EXPECT_EQ(first.InterfacesScanned, 2);
    // One route on custs.100 and one on custs.200.7. The link-local routes the kernel adds by
    // itself match neither customer prefix and are not counted.
    EXPECT_EQ(first.RoutesDiscovered, 2);
    EXPECT_EQ(first.RoutesNew, 2);
    EXPECT_EQ(first.NeighborsDiscovered, 2);
    EXPECT_EQ(first.NeighborsNew, 2);
    EXPECT_TRUE(first.Errors.empty());
    ScanResult second = scanner->Scan();
    EXPECT_EQ(second.RoutesDiscovered, 2);
    // A repeated scan finds the same two routes again, but reports none as new because the
    // registry already holds them.
    EXPECT_EQ(second.RoutesNew + second.NeighborsNew, 0);
  });
  EXPECT_EQ(RouteDsts("custs.100"), std::vector<std::string>{"10.9.0.5/32"});
  EXPECT_EQ(RouteDsts("custs.200.7"), std::vector<std::string>{"2001:db8:7::/64"});
  EXPECT_EQ(registry_.GetInterface("custs.200.7")->InnerVLAN, 7);
  EXPECT_EQ(registry_.GetInterface("custs.100")->Neighbors[0].State, "REACHABLE");
  EXPECT_FALSE(registry_.GetInterface("custs.x"));
  // The skip is logged once per scan for custs.x, and two scans have run by now.
  EXPECT_EQ(sink_->WithMessage("skipping interface with unparseable name").size(), 2u);

  // With no customer prefixes the kernel's own link-local route is recorded too.
  config_.CustomerPrefixes.clear();
  InNamespace([&] {
    RealNetlink nl;
    NewScanner(config_, registry_, log_, nl)->Scan();
  });
  auto dsts = RouteDsts("custs.100");
  EXPECT_NE(std::find(dsts.begin(), dsts.end(), "fe80::/64"), dsts.end());
}

TEST_F(KernelStateTest, RestorePutsRoutesAndNeighborsBack) {
  ASSERT_TRUE(ns_->AddVeth("custs", "trunkpeer"));
  Ip({"addr", "add", "10.0.0.1/24", "dev", "custs.100"});
  registry_.AddRouteObserved("custs.100", 100, std::nullopt, "10.9.0.5/32", "unicast",
                             {.Src = "10.0.0.1", .Gateway = "10.0.0.2", .Metric = 10});
  registry_.AddRouteObserved("custs.100", 100, std::nullopt, "2001:db8:9::/64", "unicast", {});
  const uint8_t mac[] = {0x02, 0, 0, 0, 0, 0x05};
  auto ip = *ParseAddr("10.9.0.5");
  registry_.AddNeighbor("custs.100", 100, std::nullopt, ip.bytes(), mac, "REACHABLE");
  registry_.GetOrCreateInterface("custs.300", 300,
                                 std::nullopt);  // needs 802.1Q, which is missing here
  Ip({"route", "add", "2001:db8:9::/64", "dev", "custs.100"});  // already there

  // Declared outside the lambda so that the counters can be checked after leaving the namespace.
  SyncResult r;
  InNamespace([&] {
    RealNetlink nl;
    r = NewSyncer(config_, registry_, log_, nl)->Sync();
  });
  EXPECT_EQ(r.InterfacesExisting, 1);
  // A route that is already in the kernel counts as restored, so the IPv6 route added by hand and
  // the missing IPv4 route make two.
  EXPECT_EQ(r.RoutesRestored, 2);
  EXPECT_EQ(r.RoutesFailed, 0);
  EXPECT_EQ(r.NeighborsRestored, 1);
  // custs.300 fails alone: the routes and the neighbour of custs.100 are restored in the same run.
  EXPECT_EQ(r.InterfacesFailed, 1);
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0].Text(), "interface custs.300: creating interface: operation not supported");

  EXPECT_EQ(ns_->Ip({"route", "show", "10.9.0.5/32"}).Output,
            "10.9.0.5 via 10.0.0.2 dev custs.100 src 10.0.0.1 metric 10 \n");
  // The registry recorded REACHABLE, yet the entry comes back as STALE, which makes the kernel
  // confirm the address when it is next used.
  EXPECT_EQ(ns_->Ip({"neigh", "show", "10.9.0.5"}).Output,
            "10.9.0.5 dev custs.100 lladdr 02:00:00:00:00:05 STALE \n");

  // A second run finds everything in place.
  InNamespace([&] {
    RealNetlink nl;
    r = NewSyncer(config_, registry_, log_, nl)->Sync();
  });
  EXPECT_EQ(r.RoutesRestored, 2);
  EXPECT_EQ(r.RoutesFailed, 0);
  EXPECT_EQ(r.NeighborsRestored, 1);
}

}  // namespace
}  // namespace marrowgate::kernel
