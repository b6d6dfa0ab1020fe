/*
 * Checks the netlink client and the change subscriber against the running kernel. The fixture
 * builds a network namespace holding two veth pairs, and each test runs its body inside it. Most
 * tests cross-check through a second channel: the `ip` tool sets up state that the client must
 * read, or prints state that the client has written. The subscription tests go the other way,
 * opening a queue first, then making a change with `ip` and waiting for the matching update. All
 * of it needs root, so without root the tests are skipped.
 */
#include "kernel/real_netlink.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/rtnetlink.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "kernel/errors.h"
#include "kernel/ingest.h"
#include "netns.h"
#include "tests/support/eventually.h"

namespace marrowgate::kernel {
namespace {

using testing::TestNamespace;

// Owns the namespace for one test. gtest builds a new fixture object per test, so links, routes
// and neighbors made in one test do not show up in the next.
class RealNetlinkTest : public ::testing::Test {
 protected:
  // Both the skip and a failed ASSERT here keep gtest from running the test body, so bodies may
  // use ns_ without a null check.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    ns_ = std::make_unique<TestNamespace>();
    ASSERT_TRUE(ns_->created()) << "ip netns add failed";
    // Each veth call adds two links, the named one and its peer. With lo that makes 1 + 2 + 2 = 5,
    // the number the listing test and the thread test count on; another link added here means
    // changing both.
    ASSERT_TRUE(ns_->AddVeth("custs.100", "peer100"));
    ASSERT_TRUE(ns_->AddVeth("custs.200", "peer200"));
  }
  // Runs the test body inside the namespace.
  template <typename F>
  void InNamespace(F fn) {
    // An ASSERT that fails inside fn returns from fn alone. Checks a test makes after InNamespace
    // still run, so they must not rely on the body having reached its end.
    ASSERT_TRUE(ns_->Run(fn)) << "could not enter namespace " << ns_->name();
  }
  // Stays null when SetUp skips for want of root.
  std::unique_ptr<TestNamespace> ns_;
};

TEST_F(RealNetlinkTest, LinkLookupsAndListing) {
  InNamespace([&] {
    // Constructed inside the body because a netlink socket belongs to the network namespace its
    // thread is in when the socket is opened.
    RealNetlink nl;
    auto links = nl.LinkList();
    // gtest evaluates the streamed message when the check fails, and not otherwise, so error() is
    // not touched on a result that holds a value.
    ASSERT_TRUE(links) << links.error().Text();
    std::vector<std::string> names;
    for (const auto& l : *links) names.push_back(l.Name);
    EXPECT_EQ(names.size(), 5u);  // lo and two veth pairs
    auto by_name = nl.LinkByName("custs.100");
    ASSERT_TRUE(by_name) << by_name.error().Text();
    // The index comes from the lookup by name, so the two lookups must agree on one link whatever
    // number the kernel gave it.
    auto by_index = nl.LinkByIndex(by_name->Index);
    ASSERT_TRUE(by_index);
    EXPECT_EQ(by_index->Name, "custs.100");
    // The link's kind comes from the kernel's own nested attributes; a veth
    // names no VLAN protocol.
    EXPECT_EQ(by_name->Kind, "veth");
    EXPECT_FALSE(by_name->VlanProtocol);
    auto missing = nl.LinkByName("custs.999");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Text(), "no such device");
    EXPECT_FALSE(nl.LinkByIndex(99999));
  });
}

TEST_F(RealNetlinkTest, VlanLinkAddIsAKernelErrorWithoutTheModule) {
  InNamespace([&] {
    RealNetlink nl;
    auto trunk = nl.LinkByName("custs.100");
    ASSERT_TRUE(trunk);
    // The parent is named by index, so the trunk has to be looked up before the request can be
    // filled in.
    Link vlan{.Name = "custs.100.5", .Kind = "vlan", .ParentIndex = trunk->Index, .VlanId = 5};
    auto added = nl.LinkAdd(vlan);
    if (added) {
      GTEST_SKIP() << "this kernel has 802.1Q support; the missing-module path cannot be shown";
    }
    EXPECT_EQ(added.error().Text(), "operation not supported");
    EXPECT_EQ(ClassifyError(added.error()), ErrorClass::kPermanent);
    // A refused add must leave no half-made link behind.
    EXPECT_FALSE(nl.LinkByName("custs.100.5"));

    // The request still asks for kind "vlan", which was just refused as permanent. The expected
    // class here shows that the name clash is what gets reported this time.
    vlan.Name = "custs.200";  // taken
    auto exists = nl.LinkAdd(vlan);
    ASSERT_FALSE(exists);
    EXPECT_TRUE(IsExpectedError(exists.error())) << exists.error().Text();
  });
}

TEST_F(RealNetlinkTest, LinkSetUpRaisesTheInterface) {
  // Taken down first, so the UP flag read at the end is the work of LinkSetUp.
  ASSERT_TRUE(ns_->Ip({"link", "set", "custs.200", "down"}).ok());
  InNamespace([&] {
    RealNetlink nl;
    auto link = nl.LinkByName("custs.200");
    ASSERT_TRUE(link);
    ASSERT_TRUE(nl.LinkSetUp(*link));
  });
  // The -o option puts the link on one line. The search text starts at the opening bracket because
  // `ip` prints NO-CARRIER ahead of these flags when a raised link has no carrier.
  auto shown = ns_->Ip({"-o", "link", "show", "custs.200"});
  EXPECT_NE(shown.Output.find("<BROADCAST,MULTICAST,UP"), std::string::npos) << shown.Output;
}

TEST_F(RealNetlinkTest, RoutesAddAndListFiltered) {
  ASSERT_TRUE(ns_->Ip({"addr", "add", "10.0.0.1/24", "dev", "custs.100"}).ok());
  ASSERT_TRUE(ns_->Ip({"route", "add", "10.9.0.7/32", "dev", "custs.100", "table", "100"}).ok());
  ASSERT_TRUE(ns_->Ip({"route", "add", "10.9.0.8/32", "dev", "custs.200"}).ok());
  InNamespace([&] {
    RealNetlink nl;
    auto link = nl.LinkByName("custs.100");
    ASSERT_TRUE(link);
    // Table, Protocol and Type are left unset. The checks on RTPROT_BOOT and RTN_UNICAST further
    // down therefore pin what a route gets when the caller names neither.
    Route route{.LinkIndex = link->Index,
                .Dst = *ParsePrefix("10.9.0.5/32"),
                .Src = *ParseAddr("10.0.0.1"),
                .Gateway = *ParseAddr("10.0.0.2"),
                .Priority = 30};
    ASSERT_TRUE(nl.RouteAdd(route));
    // An add does not replace: the same route a second time is an error, unlike NeighSet, which
    // accepts a repeat.
    auto again = nl.RouteAdd(route);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), "file exists");

    auto v4 = nl.RouteList(*link, kAfInet);
    ASSERT_TRUE(v4) << v4.error().Text();
    std::vector<std::string> dsts;
    for (const auto& r : *v4) dsts.push_back(FormatDst(r.Dst));
    // The connected /24 and our route; not table 100, not custs.200, not the local table.
    EXPECT_EQ(dsts, (std::vector<std::string>{"10.0.0.0/24", "10.9.0.5/32"}));
    // Position 1 rests on the order compared just above, with the connected /24 first.
    const Route& ours = (*v4)[1];
    EXPECT_EQ(IpStr(ours.Src), "10.0.0.1");
    EXPECT_EQ(IpStr(ours.Gateway), "10.0.0.2");
    EXPECT_EQ(ours.Priority, 30);
    EXPECT_EQ(ours.Protocol, RTPROT_BOOT);
    EXPECT_EQ(ours.Type, RTN_UNICAST);

    // The kernel may add IPv6 routes of its own to a link, so the family is checked and not the
    // exact list.
    auto v6 = nl.RouteList(*link, kAfInet6);
    ASSERT_TRUE(v6);
    for (const auto& r : *v6) EXPECT_EQ(r.Dst->addr().family(), IpAddr::Family::kV6);

    auto all = nl.RouteListAll(kAfInet);
    ASSERT_TRUE(all);
    // The route on custs.200 was left out of the per-link listing and must appear here exactly
    // once, which shows that this call covers other links yet keeps to the main table.
    int on_200 = 0;
    for (const auto& r : *all) {
      EXPECT_EQ(r.Table, kRtTableMain);
      if (FormatDst(r.Dst) == "10.9.0.8/32") ++on_200;
    }
    EXPECT_EQ(on_200, 1);
  });
  auto shown = ns_->Ip({"route", "show", "10.9.0.5/32"});
  // The space before the newline is part of what `ip` prints, so the comparison needs it.
  EXPECT_EQ(shown.Output, "10.9.0.5 via 10.0.0.2 dev custs.100 src 10.0.0.1 metric 30 \n");
}

TEST_F(RealNetlinkTest, NeighborsSetAndListPerInterface) {
  // A neighbor on the other link: the listing for custs.100 must omit it, while the listing over
  // all links must count it.
  ASSERT_TRUE(
      ns_->Ip({"neigh", "add", "10.9.0.9", "lladdr", "02:00:00:00:00:09", "dev", "custs.200"})
          .ok());
  InNamespace([&] {
    RealNetlink nl;
    auto link = nl.LinkByName("custs.100");
    ASSERT_TRUE(link);
    Neigh neigh{.LinkIndex = link->Index,
                .State = kNudStale,
                .IP = *ParseAddr("10.9.0.5"),
                .MAC = {0x02, 0, 0, 0, 0, 0x05}};
    ASSERT_TRUE(nl.NeighSet(neigh));
    ASSERT_TRUE(nl.NeighSet(neigh)) << "replacing is not an error";
    Neigh v6{.LinkIndex = link->Index,
             .State = kNudStale,
             .IP = *ParseAddr("2001:db8::5"),
             .MAC = {0x02, 0, 0, 0, 0, 0x05}};
    ASSERT_TRUE(nl.NeighSet(v6));

    auto v4 = nl.NeighList(link->Index, kAfInet);
    ASSERT_TRUE(v4) << v4.error().Text();
    ASSERT_EQ(v4->size(), 1u);
    EXPECT_EQ(IpStr((*v4)[0].IP), "10.9.0.5");
    EXPECT_EQ(FormatMAC((*v4)[0].MAC), "02:00:00:00:00:05");
    EXPECT_EQ((*v4)[0].State, kNudStale);
    auto only6 = nl.NeighList(link->Index, kAfInet6);
    ASSERT_TRUE(only6);
    // Searched for and not counted, because the kernel can hold IPv6 neighbor entries of its own
    // on the link.
    bool found = false;
    for (const auto& n : *only6) {
      EXPECT_EQ(n.LinkIndex, link->Index);
      found |= IpStr(n.IP) == "2001:db8::5";
    }
    EXPECT_TRUE(found);
    auto all = nl.NeighListAll(kAfInet);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 2u);
  });
  auto shown = ns_->Ip({"neigh", "show", "10.9.0.5"});
  EXPECT_EQ(shown.Output, "10.9.0.5 dev custs.100 lladdr 02:00:00:00:00:05 STALE \n");
}

// A batch must give one outcome per request at the same position, even when entries in the middle
// or at the end fail.
TEST_F(RealNetlinkTest, BatchedAddsAnswerEachEntryInOrder) {
  // Collides with the loop's i = 2, which sits at index 1, so exactly that entry has to answer
  // "file exists".
  ASSERT_TRUE(ns_->Ip({"route", "add", "10.8.0.2/32", "dev", "custs.100"}).ok());
  InNamespace([&] {
    RealNetlink nl;
    auto link = nl.LinkByName("custs.100");
    ASSERT_TRUE(link);
    std::vector<Route> routes;
    for (int i = 1; i <= 150; ++i) {  // more than one batch
      routes.push_back(
          Route{.LinkIndex = link->Index,
                .Dst = IpPrefix(*ParseAddr(fmt::format("10.8.{}.{}", i / 100, i % 100)), 32)});
    }
    routes.push_back(Route{.LinkIndex = link->Index,
                           .Dst = *ParsePrefix("10.8.9.0/24"),
                           .Gateway = *ParseAddr("fe80::1")});  // cannot be encoded
    auto outcomes = nl.RouteAddMany(routes);
    // Fatal, because the loop below indexes outcomes by request position.
    ASSERT_EQ(outcomes.size(), routes.size());
    for (size_t i = 0; i < 150; ++i) {
      if (i == 1) {
        ASSERT_FALSE(outcomes[i]);
        EXPECT_EQ(outcomes[i].error().Text(), "file exists");
      } else {
        EXPECT_TRUE(outcomes[i]) << i << ": " << outcomes[i].error().Text();
      }
    }
    // The IPv4 route with an IPv6 gateway fails in its own slot and leaves the 150 before it
    // unaffected.
    EXPECT_FALSE(outcomes[150]);

    std::vector<Neigh> neighs = {
        {.LinkIndex = link->Index,
         .State = kNudStale,
         .IP = *ParseAddr("10.8.0.50"),
         .MAC = {2, 0, 0, 0, 0, 0x50}},
        {.LinkIndex = 99999,
         .State = kNudStale,
         .IP = *ParseAddr("10.8.0.51"),
         .MAC = {2, 0, 0, 0, 0, 0x51}},
    };
    auto set = nl.NeighSetMany(neighs);
    ASSERT_EQ(set.size(), 2u);
    EXPECT_TRUE(set[0]);
    // The second entry names an interface index that does not exist; its failure must not spoil
    // the first.
    EXPECT_FALSE(set[1]);
    // The socket is still in step for the next request.
    auto listed = nl.NeighList(link->Index, kAfInet);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1u);
  });
  auto shown = ns_->Ip({"-4", "route", "show", "dev", "custs.100"});
  // One line per route: the one added by `ip` plus the 149 that succeeded. The link has no IPv4
  // address, so there is no connected route to add to the count.
  EXPECT_EQ(std::count(shown.Output.begin(), shown.Output.end(), '\n'), 150);
}

// Four threads share one client. If replies were mixed up between them, a thread would see a wrong
// link count or a wrong name.
TEST_F(RealNetlinkTest, SafeFromSeveralThreads) {
  InNamespace([&] {
    RealNetlink nl;
    std::atomic<int> failures{0};
    {
      // The inner block ends the life of this vector, and a jthread joins when destroyed, so all
      // four threads are done before failures is read.
      std::vector<std::jthread> threads;
      for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
          for (int i = 0; i < 100; ++i) {
            auto links = nl.LinkList();
            auto one = nl.LinkByName("custs.200");
            if (!links || links->size() != 5 || !one || one->Name != "custs.200") ++failures;
          }
        });
      }
    }
    EXPECT_EQ(failures.load(), 0);
  });
}

// Waits until the queue yields an update that satisfies `want`, or the time is up.
template <typename T, typename Pred>
bool AwaitUpdate(UpdateQueue<T>& q, Pred want) {
  auto waker = std::make_shared<Waker>();
  q.SetWaker(waker);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  T item;
  while (std::chrono::steady_clock::now() < deadline) {
    // Read before TryTake, so that an item arriving between an empty take and Wait shows as a
    // newer generation and is not slept through. The 100 ms limit also brings the loop back to its
    // deadline check.
    const uint64_t seen = waker->Generation();
    auto took = q.TryTake(&item);
    if (took == UpdateQueue<T>::Take::kClosed) return false;
    if (took == UpdateQueue<T>::Take::kItem) {
      if (want(item)) return true;
      // Updates that do not match are consumed and lost. Successive waits on one queue must
      // therefore be written in the order in which the changes happen.
      continue;
    }
    waker->Wait(std::stop_token(), seen, std::chrono::milliseconds(100));
  }
  return false;
}

// Items still queued are taken and dropped on the way, so a queue counts as closed once TryTake
// says so, not when the stop is requested.
template <typename T>
bool AwaitClosed(UpdateQueue<T>& q) {
  T item;
  return marrowgate::testing::Eventually(
      [&] { return q.TryTake(&item) == UpdateQueue<T>::Take::kClosed; });
}

TEST_F(RealNetlinkTest, SubscriptionsDeliverChangesAndCloseOnStop) {
  InNamespace([&] {
    RealSubscriber subscriber;
    std::stop_source ctx;
    // All three queues are opened before the first change, since a subscription does not report
    // what happened earlier.
    auto links = subscriber.SubscribeLink(ctx.get_token());
    auto routes = subscriber.SubscribeRoute(ctx.get_token());
    auto neighs = subscriber.SubscribeNeigh(ctx.get_token());
    ASSERT_TRUE(links && routes && neighs);

    // A change to an existing link arrives with the same message type as a new link, hence
    // kRtmNewLink below.
    ASSERT_TRUE(ns_->Ip({"link", "set", "custs.100", "mtu", "1400"}).ok());
    EXPECT_TRUE(AwaitUpdate(**links, [](const LinkUpdate& u) {
      return u.Type == kRtmNewLink && u.Link.Name == "custs.100";
    }));
    ASSERT_TRUE(
        ns_->Ip({"route", "add", "2001:db8:9::/64", "dev", "custs.100", "metric", "7"}).ok());
    EXPECT_TRUE(AwaitUpdate(**routes, [](const RouteUpdate& u) {
      return u.Type == kRtmNewRoute && FormatDst(u.Route.Dst) == "2001:db8:9::/64" &&
             u.Route.Priority == 7;
    }));
    ASSERT_TRUE(ns_->Ip({"route", "del", "2001:db8:9::/64", "dev", "custs.100"}).ok());
    EXPECT_TRUE(AwaitUpdate(**routes, [](const RouteUpdate& u) {
      return u.Type == kRtmDelRoute && FormatDst(u.Route.Dst) == "2001:db8:9::/64";
    }));
    ASSERT_TRUE(
        ns_->Ip({"neigh", "add", "10.9.0.5", "lladdr", "02:00:00:00:00:05", "dev", "custs.100"})
            .ok());
    EXPECT_TRUE(AwaitUpdate(**neighs, [](const NeighUpdate& u) {
      return u.Type == kRtmNewNeigh && IpStr(u.Neigh.IP) == "10.9.0.5" &&
             FormatMAC(u.Neigh.MAC) == "02:00:00:00:00:05";
    }));

    // The three subscriptions were given tokens from one source, so this single request must close
    // all of them.
    ctx.request_stop();
    EXPECT_TRUE(AwaitClosed(**links));
    EXPECT_TRUE(AwaitClosed(**routes));
    EXPECT_TRUE(AwaitClosed(**neighs));
  });
}

TEST_F(RealNetlinkTest, SubscriptionShowsNoExistingObjects) {
  ASSERT_TRUE(ns_->Ip({"route", "add", "10.9.0.1/32", "dev", "custs.100"}).ok());
  InNamespace([&] {
    RealSubscriber subscriber;
    std::stop_source ctx;
    auto routes = subscriber.SubscribeRoute(ctx.get_token());
    ASSERT_TRUE(routes);
    ASSERT_TRUE(ns_->Ip({"route", "add", "10.9.0.2/32", "dev", "custs.100"}).ok());
    // The first update is the new route, not the one that was already there.
    EXPECT_TRUE(AwaitUpdate(**routes, [](const RouteUpdate& u) {
      // Runs on each update examined until the match, so a report of the older route fails the
      // test even though the wait would pass over it.
      EXPECT_NE(FormatDst(u.Route.Dst), "10.9.0.1/32");
      return FormatDst(u.Route.Dst) == "10.9.0.2/32";
    }));
  });
}

TEST_F(RealNetlinkTest, SubscribingNeedsTheNetworkAdminCapability) {
  // Capabilities are per thread: drop CAP_NET_ADMIN on a thread of its own.
  Result<QueuePtr<LinkUpdate>> sub = Fail("not run");
  InNamespace([&] {
    // Version 3 of the capability interface spreads its bits over two 32-bit sets, hence the array
    // of two. The zero pid means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
    // CAP_NET_ADMIN is 12, so this clears bit 12 of the first set. The effective set is the one
    // the kernel consults for permission.
    data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
    ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
    RealSubscriber subscriber;
    std::stop_source ctx;
    sub = subscriber.SubscribeLink(ctx.get_token());
  });
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().Text(), "operation not permitted");
}

}  // namespace
}  // namespace marrowgate::kernel
