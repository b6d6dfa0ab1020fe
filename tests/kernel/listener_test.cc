/*
 * Drives the listener on its own thread with a fake kernel and fake subscriptions, and checks what
 * reaches the registry, the callbacks and the log. A typical test adds links to the fake kernel,
 * calls Start, sends updates and compares the results. Links added before Start are in the
 * listener's cache from the beginning, while later ones must come by event or be looked up by
 * index. The callbacks fill events_ on the listener's thread without a lock, so a test that sends
 * updates waits for them to settle before it reads the list. The last tests cover the ways in
 * which Run ends.
 */
#include "kernel/listener.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <latch>
#include <thread>

#include "base/liveness.h"
#include "tests/fakes/fake_netlink.h"
#include "tests/support/eventually.h"

namespace marrowgate::kernel {
namespace {

using testing::FakeNetlink;
using testing::FakeSubscriber;

class ListenerTest : public ::testing::Test {
 protected:
  ListenerTest()
      : config_(config::Default()), registry_("/nonexistent/registry.json", log_, clock_, fs_) {}
  // Run watches ctx_ and not the stop source inside the jthread, so the stop must be explicit.
  // Joining here also ends the thread before result_ is destroyed, which would otherwise go before
  // runner_.
  ~ListenerTest() override { Stop(); }

  // Runs the listener on its own thread and waits until it listens.
  void Start() {
    listener_ = NewListener(config_, registry_, log_, nl_, sub_);
    auto note = [this](std::string what) {
      return [this, what](const std::string& name) {
        // The event is stored before the hook runs, so a hook that blocks does not delay the
        // record.
        events_.push_back(what + " " + name);
        if (hook_) hook_(what);
      };
    };
    // Route and neighbour events name the entry that changed.
    auto route = [this](const RouteChange& c) {
      events_.push_back(
          fmt::format("route {} {}{}", c.Interface, c.Dst, c.Removed ? " removed" : ""));
      if (hook_) hook_("route");
    };
    auto neighbor = [this](const NeighborChange& c) {
      events_.push_back(
          fmt::format("neighbor {} {} {}{}", c.Interface, c.IP, c.MAC, c.Removed ? "removed" : ""));
      if (hook_) hook_("neighbor");
    };
    listener_->SetCallbacks(note("added"), note("removed"), route, neighbor);
    runner_ = std::jthread([this] { result_ = listener_->Run(ctx_.get_token()); });
    ASSERT_TRUE(
        Eventually([&] { return !sink_->WithMessage("netlink listener started").empty(); }));
  }
  // May be called twice. A test that stops the listener itself is followed by the destructor,
  // where the second request changes nothing and the thread is no longer joinable.
  void Stop() {
    ctx_.request_stop();
    if (runner_.joinable()) runner_.join();
  }
  // Waits for Run to return (the listener ended by itself).
  Status AwaitResult() {
    // Unlike Stop, this requests nothing, so it blocks until Run has a reason of its own to return
    // or a test has already asked it to stop.
    if (runner_.joinable()) runner_.join();
    return result_;
  }
  static bool Eventually(const std::function<bool()>& cond) {
    return marrowgate::testing::Eventually(cond, std::chrono::seconds(5));
  }
  // Takes a link, route or neighbour update. Waiting for it to be handled before the next one is
  // sent keeps the order fixed across the three queues, and lets the caller read the registry on
  // the following line.
  void SendAndSettle(auto update) {
    ASSERT_TRUE(sub_.Send(std::move(update)));
    ASSERT_TRUE(sub_.Settle());
  }
  // Leaves the kind and the VLAN fields unset, so the listener sees a link without any tag
  // protocol information.
  static LinkUpdate LinkEvent(int type, int index, const std::string& name) {
    return LinkUpdate{.Type = type, .Link = Link{.Index = index, .Name = name}};
  }
  // The destination must parse, since the result is dereferenced unchecked. A test that needs a
  // route without one resets the field afterwards.
  static RouteUpdate RouteEvent(int type, int index, const char* dst,
                                int route_type = kRtnUnicast) {
    Route r{.LinkIndex = index, .Dst = *ParsePrefix(dst), .Type = route_type};
    return RouteUpdate{.Type = type, .Route = r};
  }
  // An empty MAC is allowed and stands for a message that carried none. The default state is the
  // one recorded as REACHABLE.
  static NeighUpdate NeighEvent(int type, int index, const char* ip, std::vector<uint8_t> mac,
                                int state = 0x02) {
    return NeighUpdate{
        .Type = type,
        .Neigh = Neigh{.LinkIndex = index, .State = state, .IP = *ParseAddr(ip), .MAC = mac}};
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
  // Runs inside each callback, on the listener's thread.
  std::function<void(const std::string&)> hook_;
  // A stop request cannot be taken back, so a fixture serves one run. Tests that call Run several
  // times create their own source for each.
  std::stop_source ctx_;
  std::jthread runner_;
  // Written by the runner thread when Run returns, and read after the join.
  Status result_;
};

const std::vector<uint8_t> kMac5 = {0x02, 0, 0, 0, 0, 0x05};

// Start-up takes the existing links from a listing, not from events. Two of the four names pass
// both the filter and the name parser, and those two are recorded.
TEST_F(ListenerTest, StartUpRecordsMatchingLinksAndSubscribesInOrder) {
  nl_.AddLink("eth0");
  nl_.AddLink("custs.100");
  nl_.AddLink("custs.100.20");
  nl_.AddLink("custs.x");
  Start();
  EXPECT_EQ(sub_.subscribed(), (std::vector<std::string>{"link", "route", "neigh"}));
  EXPECT_TRUE(registry_.GetInterface("custs.100"));
  EXPECT_EQ(registry_.GetInterface("custs.100.20")->InnerVLAN, 20);
  EXPECT_FALSE(registry_.GetInterface("custs.x"));
  EXPECT_FALSE(registry_.GetInterface("eth0"));
  EXPECT_TRUE(events_.empty()) << "no callbacks for links found at start";
  ASSERT_EQ(sink_->WithMessage("initialized link cache").size(), 1u);
  // Counts the whole listing, including eth0 and custs.x, which are cached although they are not
  // recorded.
  EXPECT_NE(sink_->WithMessage("initialized link cache")[0].find("count=4"), std::string::npos);
  Stop();
  EXPECT_TRUE(result_);
  EXPECT_EQ(sink_->WithMessage("netlink listener stopping").size(), 1u);
}

// Holds the listener inside a callback with two latches: entered tells the test that the handler
// is running, and release lets it go on.
TEST_F(ListenerTest, AHandlerThatDoesNotReturnShowsOnTheLivenessBoard) {
  std::latch entered(1), release(1);
  hook_ = [&](const std::string& what) {
    if (what != "added") return;
    entered.count_down();
    release.wait();
  };
  auto busy = [] {
    // With a limit of zero, any work in progress counts as stuck, so the test needs no real delay
    // to see the listener on the board.
    const auto names = DefaultLiveness().Stuck(Duration::zero());
    return std::find(names.begin(), names.end(), "netlink listener") != names.end();
  };
  Start();
  // Waiting for events is not work.
  ASSERT_TRUE(Eventually([&] { return !busy(); }));
  ASSERT_TRUE(sub_.Send(LinkEvent(kRtmNewLink, 7, "custs.100")));
  entered.wait();
  EXPECT_TRUE(busy());
  // Has to come before Settle, which would otherwise wait for a handler that is itself waiting for
  // this latch.
  release.count_down();
  ASSERT_TRUE(sub_.Settle());
  EXPECT_TRUE(Eventually([&] { return !busy(); }));
}

TEST_F(ListenerTest, LinkEvents) {
  Start();
  SendAndSettle(LinkEvent(kRtmNewLink, 7, "custs.100"));
  // A repeated event for a known link is not suppressed: it is logged and reported a second time,
  // while the registry still holds one record.
  SendAndSettle(LinkEvent(kRtmNewLink, 7, "custs.100"));
  auto iface = registry_.GetInterface("custs.100");
  ASSERT_TRUE(iface);
  EXPECT_EQ(iface->OuterVLAN, 100);
  EXPECT_FALSE(iface->InnerVLAN);
  ASSERT_EQ(sink_->WithMessage("interface added").size(), 2u);
  EXPECT_NE(sink_->WithMessage("interface added")[0].find(
                "name=custs.100 outer_vlan=100 inner_vlan=<nil>"),
            std::string::npos)
      << sink_->WithMessage("interface added")[0];

  SendAndSettle(LinkEvent(kRtmNewLink, 8, "eth0"));  // not a subscriber: nothing, not even cached
  // Matches the filter but has no VLAN number to parse, so it is logged and not recorded, and no
  // callback follows.
  SendAndSettle(LinkEvent(kRtmNewLink, 9, "custs.bad"));
  EXPECT_EQ(sink_->WithMessage("ignoring interface with unparseable name").size(), 1u);
  EXPECT_FALSE(registry_.GetInterface("custs.bad"));

  SendAndSettle(LinkEvent(kRtmDelLink, 7, "custs.100"));
  SendAndSettle(LinkEvent(kRtmDelLink, 9, "custs.bad"));  // removal does not parse
  EXPECT_TRUE(registry_.GetInterface("custs.100"))
      << "the collector removes records, not the listener";
  EXPECT_EQ(sink_->WithMessage("interface removed").size(), 2u);
  // custs.bad appears as removed without having been added, because the removal path reports any
  // name that passes the filter.
  EXPECT_EQ(events_, (std::vector<std::string>{"added custs.100", "added custs.100",
                                               "removed custs.100", "removed custs.bad"}));
  // A link event carries both index and name, so nothing had to be asked from the kernel so far.
  EXPECT_TRUE(nl_.CallsOf("LinkByIndex").empty());

  // eth0 was not cached, so a route on it asks the kernel; the index is gone there.
  SendAndSettle(RouteEvent(kRtmNewRoute, 8, "10.9.0.5/32"));
  EXPECT_EQ(nl_.CallsOf("LinkByIndex"), (std::vector<std::string>{"LinkByIndex 8"}));
}

// An interface has two protocols on record, that of its own tag and that of the outer tag, which
// is taken from its parent link. 802.1Q is stored as no value, so just 802.1ad shows up as text.
TEST_F(ListenerTest, LinkEventsRecordTagProtocols) {
  nl_.AddLink("custs");
  // Created before Start, so its protocol is in the cache when the event for custs.100.20 names it
  // as the parent.
  const int ad_parent = nl_.AddVlanLink("custs.100", "custs", 100, kEthP8021AD);
  Start();
  EXPECT_EQ(registry_.GetInterface("custs.100")->VLANProtocol, "802.1ad");

  const auto vlan_event = [](int index, const std::string& name, int parent, uint16_t protocol) {
    return LinkUpdate{.Type = kRtmNewLink,
                      .Link = Link{.Index = index,
                                   .Name = name,
                                   .Kind = "vlan",
                                   .ParentIndex = parent,
                                   .VlanProtocol = protocol}};
  };
  // Parent known from the start-up listing: no kernel request.
  SendAndSettle(vlan_event(40, "custs.100.20", ad_parent, kEthP8021Q));
  auto qinq = registry_.GetInterface("custs.100.20");
  // Its own tag is 802.1Q and therefore empty, while the outer protocol comes from custs.100.
  EXPECT_FALSE(qinq->VLANProtocol);
  EXPECT_EQ(qinq->OuterVLANProtocol, "802.1ad");
  EXPECT_TRUE(nl_.CallsOf("LinkByIndex").empty());

  // A parent that appeared later is asked for once, then cached.
  const int late_parent = nl_.AddVlanLink("custs.300", "custs", 300, kEthP8021AD);
  SendAndSettle(vlan_event(41, "custs.300.5", late_parent, kEthP8021AD));
  // Repeated to show the cache at work: two events, but a single LinkByIndex call below.
  SendAndSettle(vlan_event(41, "custs.300.5", late_parent, kEthP8021AD));
  EXPECT_EQ(registry_.GetInterface("custs.300.5")->VLANProtocol, "802.1ad");
  EXPECT_EQ(registry_.GetInterface("custs.300.5")->OuterVLANProtocol, "802.1ad");
  EXPECT_EQ(nl_.CallsOf("LinkByIndex"),
            (std::vector<std::string>{fmt::format("LinkByIndex {}", late_parent)}));

  // The kernel is the truth for a recorded interface; a link that is no
  // VLAN reports nothing and changes nothing.
  SendAndSettle(vlan_event(ad_parent, "custs.100", 1, kEthP8021Q));
  // The event said 802.1Q for an interface recorded as 802.1ad, so the stored value is cleared and
  // not kept.
  EXPECT_FALSE(registry_.GetInterface("custs.100")->VLANProtocol);
  // Has no VLAN kind, so the protocols recorded for custs.300.5 must survive it.
  SendAndSettle(LinkEvent(kRtmNewLink, 41, "custs.300.5"));
  EXPECT_EQ(registry_.GetInterface("custs.300.5")->OuterVLANProtocol, "802.1ad");
}

// Follows one route from addition to removal, with rejected events in between. The rejected ones
// must leave both the registry and the list of callbacks untouched.
TEST_F(ListenerTest, RouteEvents) {
  config_.CustomerPrefixes = {*ParsePrefix("10.0.0.0/8")};
  const int idx = nl_.AddLink("custs.100");
  const int eth = nl_.AddLink("eth0");
  Start();
  RouteUpdate added = RouteEvent(kRtmNewRoute, idx, "10.9.0.5/32");
  added.Route.Src = *ParseAddr("10.0.0.1");
  added.Route.Gateway = *ParseAddr("10.0.0.2");
  // The kernel's priority is what the registry calls the metric.
  added.Route.Priority = 20;
  SendAndSettle(added);
  auto iface = registry_.GetInterface("custs.100");
  ASSERT_EQ(iface->Routes.size(), 1u);
  const registry::Route& r = iface->Routes[0];
  EXPECT_EQ(r.Dst, "10.9.0.5/32");
  EXPECT_EQ(r.Type, "unicast");
  EXPECT_EQ(r.Src, "10.0.0.1");
  EXPECT_EQ(r.Gateway, "10.0.0.2");
  EXPECT_EQ(r.Metric, 20);
  EXPECT_EQ(sink_->WithMessage("route added").size(), 1u);

  // Dropped: outside the customer prefixes, not unicast, no destination,
  // not a subscriber interface, unknown index.
  SendAndSettle(RouteEvent(kRtmNewRoute, idx, "192.168.1.0/24"));
  SendAndSettle(RouteEvent(kRtmNewRoute, idx, "10.9.0.6/32", 2));
  RouteUpdate def = RouteEvent(kRtmNewRoute, idx, "10.9.0.7/32");
  // A route without a destination is how the kernel reports a default route.
  def.Route.Dst.reset();
  SendAndSettle(def);
  SendAndSettle(RouteEvent(kRtmNewRoute, eth, "10.9.0.8/32"));
  SendAndSettle(RouteEvent(kRtmNewRoute, 999, "10.9.0.9/32"));
  // A deletion of an unrecorded route and one that fails the rules remove nothing.
  SendAndSettle(RouteEvent(kRtmDelRoute, idx, "10.9.0.77/32"));
  // Names a recorded destination but has the wrong type. The acceptance rules apply to deletions
  // too, so the recorded unicast route stays.
  SendAndSettle(RouteEvent(kRtmDelRoute, idx, "10.9.0.5/32", 2));
  EXPECT_EQ(registry_.GetInterface("custs.100")->Routes.size(), 1u);
  EXPECT_EQ(events_, (std::vector<std::string>{"route custs.100 10.9.0.5/32"}));

  SendAndSettle(RouteEvent(kRtmDelRoute, idx, "10.9.0.5/32"));
  EXPECT_TRUE(registry_.GetInterface("custs.100")->Routes.empty());
  EXPECT_EQ(events_, (std::vector<std::string>{"route custs.100 10.9.0.5/32",
                                               "route custs.100 10.9.0.5/32 removed"}));
  EXPECT_EQ(sink_->WithMessage("route removed").size(), 1u);
  // Still one: neither the dropped additions nor the deletions logged another.
  EXPECT_EQ(sink_->WithMessage("route added").size(), 1u);
}

TEST_F(ListenerTest, IPv4MappedRouteIsRecordedAsTheIPv6PrefixItIs) {
  // The second prefix is the mapped form of the first. The mapping puts 96 bits in front, so /10
  // becomes /106, and the route's /120 corresponds to an IPv4 /24.
  config_.CustomerPrefixes = {*ParsePrefix("100.64.0.0/10"), *ParsePrefix("::ffff:100.64.0.0/106")};
  const int idx = nl_.AddLink("custs.100");
  Start();
  SendAndSettle(RouteEvent(kRtmNewRoute, idx, "::ffff:100.64.20.0/120"));
  auto iface = registry_.GetInterface("custs.100");
  ASSERT_EQ(iface->Routes.size(), 1u);
  EXPECT_EQ(iface->Routes[0].Dst, "::ffff:100.64.20.0/120");
  auto parsed = ParsePrefix(iface->Routes[0].Dst);
  ASSERT_TRUE(parsed) << "the recorded text must be a prefix that can be indexed and restored";
  EXPECT_TRUE(parsed->addr().Is6());
  EXPECT_EQ(parsed->bits(), 120);
}

TEST_F(ListenerTest, RouteOnUncachedSubscriberIsResolvedOnce) {
  Start();
  const int idx = nl_.AddLink("custs.300");  // appears after the cache was filled
  SendAndSettle(RouteEvent(kRtmNewRoute, idx, "2001:db8::/64"));
  SendAndSettle(RouteEvent(kRtmNewRoute, idx, "2001:db8:1::/64"));
  EXPECT_EQ(registry_.GetInterface("custs.300")->Routes.size(), 2u);
  // The first route triggers the lookup and puts custs.300 in the cache, where the second route
  // finds it.
  EXPECT_EQ(nl_.CallsOf("LinkByIndex").size(), 1u);
  EXPECT_TRUE(sink_->WithMessage("route added").size() == 2u);
}

// Walks one neighbour through addition and removal. The four events in between must change nothing
// and call nothing back.
TEST_F(ListenerTest, NeighborEvents) {
  const int idx = nl_.AddLink("custs.100");
  Start();
  SendAndSettle(NeighEvent(kRtmNewNeigh, idx, "10.9.0.5", kMac5));
  auto iface = registry_.GetInterface("custs.100");
  ASSERT_EQ(iface->Neighbors.size(), 1u);
  EXPECT_EQ(iface->Neighbors[0].IP, "10.9.0.5");
  EXPECT_EQ(iface->Neighbors[0].MAC, "02:00:00:00:00:05");
  EXPECT_EQ(iface->Neighbors[0].State, "REACHABLE");
  ASSERT_EQ(sink_->WithMessage("neighbor added/updated").size(), 1u);
  EXPECT_NE(sink_->WithMessage("neighbor added/updated")[0].find(
                "interface=custs.100 ip=10.9.0.5 mac=02:00:00:00:00:05 state=REACHABLE"),
            std::string::npos);

  SendAndSettle(NeighEvent(kRtmNewNeigh, idx, "10.9.0.6", {}));        // no MAC
  SendAndSettle(NeighEvent(kRtmNewNeigh, idx, "ff02::1", kMac5));      // multicast
  // The address is recorded, yet the deletion is ignored: an event without a MAC fails the
  // acceptance rules whichever way it goes.
  SendAndSettle(NeighEvent(kRtmDelNeigh, idx, "10.9.0.5", {}, 0x20));  // deletion without MAC
  SendAndSettle(NeighEvent(kRtmDelNeigh, idx, "10.9.0.99", kMac5));    // unknown
  EXPECT_EQ(registry_.GetInterface("custs.100")->Neighbors.size(), 1u);
  const std::string added = "neighbor custs.100 10.9.0.5 02:00:00:00:00:05";
  EXPECT_EQ(events_, (std::vector<std::string>{added}));

  // The same deletion with a MAC passes the rules and removes the entry.
  SendAndSettle(NeighEvent(kRtmDelNeigh, idx, "10.9.0.5", kMac5, 0x20));
  EXPECT_TRUE(registry_.GetInterface("custs.100")->Neighbors.empty());
  EXPECT_EQ(events_, (std::vector<std::string>{added, "neighbor custs.100 10.9.0.5 removed"}));
  EXPECT_EQ(sink_->WithMessage("neighbor removed").size(), 1u);
}

TEST_F(ListenerTest, AbsentCallbacksAreNotCalled) {
  const int idx = nl_.AddLink("custs.100");
  // Built by hand because Start would install callbacks. Calling an empty std::function throws,
  // and an exception leaving the runner thread would end the whole test program.
  listener_ = NewListener(config_, registry_, log_, nl_, sub_);
  listener_->SetCallbacks(nullptr, nullptr, nullptr, nullptr);
  runner_ = std::jthread([this] { result_ = listener_->Run(ctx_.get_token()); });
  ASSERT_TRUE(Eventually([&] { return !sink_->WithMessage("netlink listener started").empty(); }));
  SendAndSettle(LinkEvent(kRtmNewLink, idx, "custs.100"));
  SendAndSettle(RouteEvent(kRtmNewRoute, idx, "10.9.0.5/32"));
  SendAndSettle(NeighEvent(kRtmNewNeigh, idx, "10.9.0.5", kMac5));
  SendAndSettle(LinkEvent(kRtmDelLink, idx, "custs.100"));
  // The route is still recorded after the link was deleted, because a link removal leaves the
  // registry record alone.
  EXPECT_EQ(registry_.GetInterface("custs.100")->Routes.size(), 1u);
}

// A queue that closes without a stop request is an error, and the text says which subscription it
// was. Each round has its own subscriber and stop source, but shares the registry and the log.
TEST_F(ListenerTest, QueueClosedWhileLiveEndsRun) {
  const std::pair<std::string, std::string> cases[] = {{"link", "link subscription closed"},
                                                       {"route", "route subscription closed"},
                                                       {"neigh", "neighbor subscription closed"}};
  // The sink is shared by the three rounds, so waiting for any start line would be satisfied by an
  // earlier one. The count ties the wait to the current listener.
  size_t started = 0;
  for (const auto& [kind, text] : cases) {
    FakeSubscriber sub;
    std::stop_source ctx;
    auto listener = NewListener(config_, registry_, log_, nl_, sub);
    Status result;
    // Declared after the objects it uses, so it is joined before they are destroyed if an
    // assertion leaves the loop early.
    std::jthread runner([&] { result = listener->Run(ctx.get_token()); });
    ++started;
    ASSERT_TRUE(Eventually(
        [&] { return sink_->WithMessage("netlink listener started").size() == started; }));
    if (kind == "link") sub.link_queue()->Close();
    if (kind == "route") sub.route_queue()->Close();
    if (kind == "neigh") sub.neigh_queue()->Close();
    runner.join();
    ASSERT_FALSE(result) << kind;
    EXPECT_EQ(result.error().Text(), text);
  }
}

// The counterpart of the test above: here the queues close because a stop was requested, and Run
// returns success.
TEST_F(ListenerTest, StopClosesQueuesAndEndsCleanly) {
  Start();
  ctx_.request_stop();
  EXPECT_TRUE(AwaitResult());
  EXPECT_TRUE(sub_.link_queue()->Closed());
  EXPECT_EQ(sink_->WithMessage("netlink listener stopping").size(), 1u);
}

// Start-up goes through the link listing and then the link, route and neighbour subscriptions. A
// failure at any step ends Run at once with the name of that step in front of the cause.
TEST_F(ListenerTest, StartUpFailures) {
  struct Case {
    std::function<void(FakeNetlink&, FakeSubscriber&)> arrange;
    std::string Text;
    // Lists the attempts, so the kind that failed is included and the ones after it are not.
    std::vector<std::string> Subscribed;
  };
  const Case cases[] = {
      {[](FakeNetlink& nl, FakeSubscriber&) {
         nl.Fail("LinkList", Error("Operation not permitted"));
       },
       "initializing link cache: Operation not permitted",
       {}},
      {[](FakeNetlink&, FakeSubscriber& s) { s.Fail("link", Error("Operation not permitted")); },
       "subscribing to link updates: Operation not permitted",
       {"link"}},
      {[](FakeNetlink&, FakeSubscriber& s) { s.Fail("route", Error("x")); },
       "subscribing to route updates: x",
       {"link", "route"}},
      {[](FakeNetlink&, FakeSubscriber& s) { s.Fail("neigh", Error("y")); },
       "subscribing to neighbor updates: y",
       {"link", "route", "neigh"}},
  };
  for (const auto& c : cases) {
    FakeNetlink nl;
    FakeSubscriber sub;
    c.arrange(nl, sub);
    std::stop_source ctx;
    // Runs on the test's own thread, with no stop requested, because Run is expected to return by
    // itself.
    auto result = NewListener(config_, registry_, log_, nl, sub)->Run(ctx.get_token());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), c.Text);
    EXPECT_EQ(sub.subscribed(), c.Subscribed);
  }
  // The start line is logged after the last subscription has succeeded, which is what lets Start
  // rely on it.
  EXPECT_TRUE(sink_->WithMessage("netlink listener started").empty());
}

}  // namespace
}  // namespace marrowgate::kernel
