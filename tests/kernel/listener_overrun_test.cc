// The listener when a subscription loses events to a full receive buffer:
// it opens the subscription again and brings the registry in line with the
// kernel instead of ending.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>

#include "kernel/listener.h"
#include "tests/fakes/fake_netlink.h"
#include "tests/support/eventually.h"

namespace marrowgate::kernel {
namespace {

using testing::FakeNetlink;
using testing::FakeSubscriber;

// Reads as 02:00:00:00:00:05 in text form. The kernel side and the registry side share it, so a
// neighbour held by both differs in nothing but its recorded state.
const std::vector<uint8_t> kMac5 = {0x02, 0, 0, 0, 0, 0x05};

// Runs the listener on its own thread against a fake kernel and fake subscriptions. The kernel
// side is set up through the Kernel helpers and the registry side through the Record helpers, so a
// test can make the two disagree before it triggers an overrun. The callbacks append to events_
// and overruns_ on the listener's thread, and the tests read them after the closing log line has
// appeared.
class ListenerOverrunTest : public ::testing::Test {
 protected:
  ListenerOverrunTest()
      : config_(config::Default()), registry_("/nonexistent/registry.json", log_, clock_, fs_) {}
  // The destructor of a jthread signals the thread's own stop source, but Run watches ctx_.
  // Without this explicit stop the join would wait on a listener that was not told to end. It also
  // has to happen here because result_, which the thread writes, is declared after runner_ and
  // would be destroyed first.
  ~ListenerOverrunTest() override {
    ctx_.request_stop();
    if (runner_.joinable()) runner_.join();
  }

  // Installs the callbacks before the thread starts, then waits for the log line that says the
  // subscriptions are open. An overrun triggered earlier could hit a subscription that does not
  // exist yet.
  void Start() {
    listener_ = NewListener(config_, registry_, log_, nl_, sub_);
    // The text is captured by value because the returned callback outlives this call. It produces
    // entries such as "added custs.300".
    auto note = [this](std::string what) {
      return [this, what](const std::string& name) { events_.push_back(what + " " + name); };
    };
    auto route = [this](const RouteChange& c) {
      events_.push_back("route " + c.Interface + " " + c.Dst + (c.Removed ? " removed" : ""));
    };
    auto neighbor = [this](const NeighborChange& c) {
      events_.push_back("neighbor " + c.Interface + " " + c.IP + (c.Removed ? " removed" : ""));
    };
    listener_->SetCallbacks(note("added"), note("removed"), route, neighbor);
    listener_->SetOnOverrun([this](const std::string& kind) { overruns_.push_back(kind); });
    runner_ = std::jthread([this] { result_ = listener_->Run(ctx_.get_token()); });
    ASSERT_TRUE(
        Eventually([&] { return !sink_->WithMessage("netlink listener started").empty(); }));
  }
  static bool Eventually(const std::function<bool()>& cond) {
    return marrowgate::testing::Eventually(cond, std::chrono::seconds(5));
  }
  // The sink keeps its lines, so this stays true after the first resynchronisation. It fits tests
  // that cause a single overrun.
  bool Resynchronised() {
    return Eventually(
        [&] { return !sink_->WithMessage("netlink subscription resynchronised").empty(); });
  }

  // Changes the fake kernel without sending an event, which is how a lost event is imitated. The
  // table matters to the reconciliation, so a test can place a route outside main.
  void KernelRoute(int index, const char* dst, int table = kRtTableMain) {
    nl_.AddRoute(Route{.LinkIndex = index, .Dst = *ParsePrefix(dst), .Table = table});
  }
  void KernelNeigh(int index, const char* ip) {
    nl_.AddNeigh(Neigh{.LinkIndex = index, .State = 0x02, .IP = *ParseAddr(ip), .MAC = kMac5});
  }
  // Writes to the registry directly, as an earlier event would have done. The interface record is
  // created if it does not exist, so custs.200 can be recorded without being a link in the fake
  // kernel.
  void RecordRoute(const std::string& name, int64_t vlan, const char* dst) {
    registry_.AddRouteObserved(name, vlan, std::nullopt, dst, "unicast", {});
  }
  void RecordNeigh(const std::string& name, int64_t vlan, const char* ip) {
    registry_.AddNeighbor(name, vlan, std::nullopt, ParseAddr(ip)->bytes(), kMac5, "REACHABLE");
  }
  // A set, because the order in which a scan records routes is not part of what is tested.
  std::set<std::string> RouteDsts(const std::string& name) {
    std::set<std::string> out;
    if (auto iface = registry_.GetInterface(name)) {
      for (const auto& r : iface->Routes) out.insert(r.Dst.str());
    }
    return out;
  }
  std::set<std::string> NeighIPs(const std::string& name) {
    std::set<std::string> out;
    if (auto iface = registry_.GetInterface(name)) {
      for (const auto& n : iface->Neighbors) out.insert(n.IP.str());
    }
    return out;
  }

  config::Config config_;
  std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
  Logger log_{sink_, LogLevel::kDebug};
  SystemClock clock_;
  RealFileSystem fs_;
  registry::Registry registry_;
  FakeNetlink nl_;
  FakeSubscriber sub_;
  std::unique_ptr<Listener> listener_;
  std::vector<std::string> events_;
  std::vector<std::string> overruns_;
  std::stop_source ctx_;
  std::jthread runner_;
  Status result_;
};

// One kind of lost subscription and what must hold after it. The two sets are the complete
// contents expected for custs.100, not just the changes, and the test derives the expected
// callbacks from them.
struct OverrunCase {
  // Also names the test instance. It differs from Kind for neighbours: "neigh" here, "neighbor" in
  // the log.
  std::string FakeKind;  // the fake subscriber's name for it
  std::string Kind;      // as the listener logs it
  std::set<std::string> Routes100;
  std::set<std::string> Neighs100;
  std::vector<std::string> LinkEvents;
  // An event on the reopened subscription, and whether it got recorded.
  std::function<bool(FakeSubscriber&, int)> send_after;
  std::function<bool(registry::Registry&)> recorded_after;
};

// googletest finds this by argument lookup. Without it a failing case would be printed as raw
// bytes.
void PrintTo(const OverrunCase& c, std::ostream* os) { *os << c.Kind; }

class ListenerOverrunKindTest : public ListenerOverrunTest,
                                public ::testing::WithParamInterface<OverrunCase> {};

// Each kind reconciles what its lost events could have changed: links come
// and go, routes or neighbours the kernel no longer holds leave the
// registry. Every kind records what the kernel gained, and keeps what it
// cannot judge: entries of an interface the kernel does not list, and a
// route that lives in another table than main.
TEST_P(ListenerOverrunKindTest, ReopensAndBringsTheRegistryInLineWithTheKernel) {
  const OverrunCase& c = GetParam();
  const int idx = nl_.AddLink("custs.100");
  nl_.AddLink("custs.400");
  KernelRoute(idx, "10.9.0.1/32");
  // In table 100, so a dump of main does not show it. The registry holds it as well, and it must
  // survive a route resynchronisation.
  KernelRoute(idx, "10.9.0.3/32", 100);
  KernelNeigh(idx, "10.9.0.1");
  // What the registry held from earlier events: 10.9.0.2 was deleted in the
  // kernel since; custs.200 is not in the kernel at all.
  for (const char* dst : {"10.9.0.1/32", "10.9.0.2/32", "10.9.0.3/32"}) {
    RecordRoute("custs.100", 100, dst);
  }
  RecordNeigh("custs.100", 100, "10.9.0.1");
  RecordNeigh("custs.100", 100, "10.9.0.2");
  RecordRoute("custs.200", 200, "10.9.2.1/32");
  RecordNeigh("custs.200", 200, "10.9.2.1");
  Start();

  // Changes whose events are lost.
  nl_.RemoveLink("custs.400");
  const int idx300 = nl_.AddLink("custs.300");
  KernelRoute(idx300, "10.9.3.1/32");
  KernelRoute(idx, "10.9.0.4/32");
  KernelNeigh(idx, "10.9.0.4");
  // The changes above are in place before the overrun is signalled, so the scan that follows is
  // the listener's one way to learn of them.
  sub_.Overrun(c.FakeKind);
  ASSERT_TRUE(Resynchronised());

  auto warns = sink_->WithMessage("netlink subscription overrun, resynchronising");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find("level=WARN"), std::string::npos) << warns[0];
  EXPECT_NE(warns[0].find("kind=" + c.Kind), std::string::npos) << warns[0];
  EXPECT_EQ(overruns_, std::vector<std::string>{c.Kind});
  // Once at start and once for the reopening.
  EXPECT_EQ(std::ranges::count(sub_.subscribed(), c.FakeKind), 2);

  EXPECT_EQ(RouteDsts("custs.100"), c.Routes100);
  EXPECT_EQ(NeighIPs("custs.100"), c.Neighs100);
  // Expected for each kind, even when link events were not the ones lost: the scan records an
  // interface it finds in the kernel along with its routes.
  EXPECT_EQ(RouteDsts("custs.300"), std::set<std::string>{"10.9.3.1/32"});
  EXPECT_EQ(RouteDsts("custs.200"), std::set<std::string>{"10.9.2.1/32"});
  EXPECT_EQ(NeighIPs("custs.200"), std::set<std::string>{"10.9.2.1"});

  // The callbacks the lost events would have brought, one per changed entry.
  std::vector<std::string> expected = c.LinkEvents;
  const std::set<std::string> routes_before = {"10.9.0.1/32", "10.9.0.2/32", "10.9.0.3/32"};
  const std::set<std::string> neighs_before = {"10.9.0.1", "10.9.0.2"};
  // Turns the before and after sets into callback texts. In the route case the routes go from .1,
  // .2, .3 to .1, .3, .4, which gives one entry for .4 and one "removed" entry for .2.
  auto diff = [&](const std::string& what, const std::set<std::string>& was,
                  const std::set<std::string>& is) {
    for (const auto& k : is) {
      if (!was.contains(k)) expected.push_back(what + " custs.100 " + k);
    }
    for (const auto& k : was) {
      if (!is.contains(k)) expected.push_back(what + " custs.100 " + k + " removed");
    }
  };
  diff("route", routes_before, c.Routes100);
  diff("neighbor", neighs_before, c.Neighs100);
  expected.push_back("route custs.300 10.9.3.1/32");
  // Sorting both sides leaves the order of the callbacks open, but a missing or doubled callback
  // still shows as a difference.
  std::ranges::sort(expected);
  std::vector<std::string> got = events_;
  std::ranges::sort(got);
  EXPECT_EQ(got, expected);

  // Still listening, on the new subscription.
  ASSERT_TRUE(c.send_after(sub_, idx));
  ASSERT_TRUE(sub_.Settle());
  EXPECT_TRUE(c.recorded_after(registry_));
  ctx_.request_stop();
  runner_.join();
  EXPECT_TRUE(result_) << result_.error().Text();
}

// The route case drops route .2 but keeps neighbour .2, the neighbour case does the opposite, and
// the link case keeps both and reports the two link changes instead. Route .3 stays in each of
// them.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ListenerOverrunKindTest,
    ::testing::Values(
        OverrunCase{"route",
                    "route",
                    {"10.9.0.1/32", "10.9.0.3/32", "10.9.0.4/32"},
                    {"10.9.0.1", "10.9.0.2", "10.9.0.4"},
                    {},
                    [](FakeSubscriber& s, int idx) {
                      Route r{.LinkIndex = idx, .Dst = *ParsePrefix("10.9.0.9/32")};
                      return s.Send(RouteUpdate{.Type = kRtmNewRoute, .Route = r});
                    },
                    [](registry::Registry& reg) {
                      return std::ranges::any_of(
                          reg.GetInterface("custs.100")->Routes,
                          [](const auto& r) { return r.Dst == "10.9.0.9/32"; });
                    }},
        OverrunCase{
            "neigh",
            "neighbor",
            {"10.9.0.1/32", "10.9.0.2/32", "10.9.0.3/32", "10.9.0.4/32"},
            {"10.9.0.1", "10.9.0.4"},
            {},
            [](FakeSubscriber& s, int idx) {
              Neigh n{.LinkIndex = idx, .State = 0x02, .IP = *ParseAddr("10.9.0.9"), .MAC = kMac5};
              return s.Send(NeighUpdate{.Type = kRtmNewNeigh, .Neigh = n});
            },
            [](registry::Registry& reg) {
              return std::ranges::any_of(reg.GetInterface("custs.100")->Neighbors,
                                         [](const auto& n) { return n.IP == "10.9.0.9"; });
            }},
        OverrunCase{
            "link",
            "link",
            {"10.9.0.1/32", "10.9.0.2/32", "10.9.0.3/32", "10.9.0.4/32"},
            {"10.9.0.1", "10.9.0.2", "10.9.0.4"},
            {"added custs.300", "removed custs.400"},
            [](FakeSubscriber& s, int) {
              // Index 77 is unknown to the fake kernel, so the name has to come from the event
              // itself.
              return s.Send(
                  LinkUpdate{.Type = kRtmNewLink, .Link = Link{.Index = 77, .Name = "custs.500"}});
            },
            [](registry::Registry& reg) { return reg.GetInterface("custs.500").has_value(); }}),
    [](const ::testing::TestParamInfo<OverrunCase>& info) { return info.param.FakeKind; });

// The order matters because a change that falls between a scan and a later reopening would be in
// neither the scan nor an event. Opening first means such a change arrives as an event at worst
// twice, but is not missed.
TEST_F(ListenerOverrunTest, ReopensBeforeItScans) {
  const int idx = nl_.AddLink("custs.100");
  KernelRoute(idx, "10.9.0.1/32");
  std::vector<size_t> dumps_at_subscribe;
  // Installed before Start so that the first subscription is counted as well. It stores how many
  // route dumps had been made at each opening.
  sub_.OnSubscribe([&](const std::string& kind) {
    if (kind == "route") dumps_at_subscribe.push_back(nl_.CallsOf("RouteListAll").size());
  });
  Start();
  sub_.Overrun("route");
  ASSERT_TRUE(Resynchronised());
  // No route dump before the reopening; the scan's came after it.
  EXPECT_EQ(dumps_at_subscribe, (std::vector<size_t>{0, 0}));
  EXPECT_GT(nl_.CallsOf("RouteListAll").size(), 0u);
  EXPECT_EQ(RouteDsts("custs.100"), std::set<std::string>{"10.9.0.1/32"});
}

TEST_F(ListenerOverrunTest, EndsWhenTheSubscriptionCannotBeOpenedAgain) {
  nl_.AddLink("custs.100");
  RecordRoute("custs.100", 100, "10.9.0.2/32");
  Start();
  // Set after Start, so that the first subscription succeeds, and before the overrun, so that the
  // reopening meets the error.
  sub_.Fail("route", Error("operation not permitted"));
  sub_.Overrun("route");
  // No stop is requested: the join returns because Run ends by itself.
  runner_.join();
  ASSERT_FALSE(result_);
  EXPECT_EQ(result_.error().Text(),
            "route subscription closed: reopening after overrun: operation not permitted");
  EXPECT_EQ(sink_->WithMessage("netlink subscription overrun, resynchronising").size(), 1u);
  // No scan ran on a listener that is ending.
  EXPECT_TRUE(nl_.CallsOf("RouteListEveryTable").empty());
  // The fake kernel does not hold this route, so a reconciliation would have removed it.
  EXPECT_EQ(RouteDsts("custs.100"), std::set<std::string>{"10.9.0.2/32"});
}

}  // namespace
}  // namespace marrowgate::kernel
