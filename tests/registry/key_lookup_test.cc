#include "registry/key_lookup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "base/netaddr.h"
#include "registry/types.h"
#include "test_util.h"

namespace marrowgate::registry {
namespace {

using testing::T;

const Time kNow = T("2026-08-24T10:00:00+02:00");

std::vector<uint8_t> V4(int n) {
  return {10, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}
std::string V4Text(int n) { return fmt::format("10.{}.{}.{}", n >> 16, (n >> 8) & 255, n & 255); }
std::string Dst(int n) { return V4Text(n) + "/32"; }

std::vector<std::string> Dsts(const Interface& iface) {
  std::vector<std::string> out;
  for (const Route& r : iface.Routes) out.push_back(r.Dst.str());
  return out;
}
std::vector<std::string> IPs(const Interface& iface) {
  std::vector<std::string> out;
  for (const Neighbor& n : iface.Neighbors) out.push_back(n.IP.str());
  return out;
}

// Random adds, refreshes, removals and marks on one interface, checked after
// every step against plain lists, across the size where scanning gives way
// to the table and back.
TEST(InterfaceKeyLookup, LargeListsBehaveLikePlainLists) {
  std::mt19937 rng(7);
  Interface iface;
  std::vector<std::string> routes, neighbors;
  std::vector<bool> marked;  // parallel to routes
  for (int step = 0; step < 20000; ++step) {
    // Keys from a pool a little larger than the lists grow, so that adds hit
    // both new and recorded keys and removals both present and absent ones.
    const int pool = step < 10000 ? 400 : 12;
    const int key = static_cast<int>(rng() % pool);
    const std::string dst = Dst(key);
    const std::string ip = V4Text(key);
    switch (rng() % 6) {
      case 0:
      case 1: {
        iface.AddRouteObserved(dst, "unicast", {.Metric = step}, kNow);
        if (std::find(routes.begin(), routes.end(), dst) == routes.end()) {
          routes.push_back(dst);
          marked.push_back(false);
        }
        ASSERT_EQ(iface.FindRoute(dst)->Metric, step);
        break;
      }
      case 2: {
        const auto it = std::find(routes.begin(), routes.end(), dst);
        ASSERT_EQ(iface.RemoveRoute(dst, kNow), it != routes.end()) << dst;
        if (it != routes.end()) {
          marked.erase(marked.begin() + (it - routes.begin()));
          routes.erase(it);
        }
        break;
      }
      case 3: {
        const auto it = std::find(routes.begin(), routes.end(), dst);
        const bool expect = it != routes.end() && !marked[it - routes.begin()];
        ASSERT_EQ(iface.MarkRouteDeleted(dst, kNow), expect) << dst;
        if (expect) marked[it - routes.begin()] = true;
        break;
      }
      case 4: {
        const std::vector<uint8_t> mac = {2, 0, 0, 0, 0, static_cast<uint8_t>(step)};
        iface.AddNeighbor(V4(key), mac, "REACHABLE", kNow);
        if (std::find(neighbors.begin(), neighbors.end(), ip) == neighbors.end()) {
          neighbors.push_back(ip);
        }
        ASSERT_EQ(iface.FindNeighbor(ip)->MAC, FormatMAC(mac));
        break;
      }
      case 5: {
        const auto it = std::find(neighbors.begin(), neighbors.end(), ip);
        ASSERT_EQ(iface.RemoveNeighbor(ip, kNow), it != neighbors.end()) << ip;
        if (it != neighbors.end()) neighbors.erase(it);
        break;
      }
    }
    ASSERT_EQ(Dsts(iface), routes) << "step " << step;
    ASSERT_EQ(IPs(iface), neighbors) << "step " << step;
    for (size_t i = 0; i < routes.size(); ++i) {
      ASSERT_EQ(iface.Routes[i].MarkedDeletedAt.has_value(), marked[i]) << routes[i];
    }
  }
}

// The state file reader and the start-up filter change the lists directly;
// lookups afterwards must see the lists as they are.
TEST(InterfaceKeyLookup, FollowsListsChangedInBulk) {
  Interface iface;
  for (int i = 0; i < 100; ++i) iface.AddRouteObserved(Dst(i), "unicast", {}, kNow);
  ASSERT_NE(iface.FindRoute(Dst(50)), nullptr);

  std::erase_if(iface.Routes, [](const Route& r) { return r.Dst == Dst(50) || r.Dst == Dst(3); });
  EXPECT_EQ(iface.FindRoute(Dst(50)), nullptr);
  ASSERT_NE(iface.FindRoute(Dst(99)), nullptr);
  EXPECT_EQ(iface.FindRoute(Dst(99))->Dst, Dst(99));

  std::vector<Route> replaced(iface.Routes.rbegin(), iface.Routes.rend());
  replaced.pop_back();
  replaced.push_back(Route{.Dst = "fresh/32"});
  iface.Routes = std::move(replaced);
  ASSERT_NE(iface.FindRoute("fresh/32"), nullptr);
  EXPECT_EQ(iface.FindRoute("fresh/32")->Dst, "fresh/32");
  EXPECT_EQ(iface.FindRoute(Dst(0)), nullptr);
  EXPECT_TRUE(iface.RemoveRoute(Dst(1), kNow));
  EXPECT_EQ(iface.FindRoute(Dst(1)), nullptr);
  EXPECT_EQ(iface.Routes.size(), 97u);
}

// A hand-edited file may list a key twice: the first entry is the one
// found, and once it is removed the second one is.
TEST(InterfaceKeyLookup, RepeatedKeyFindsTheFirstThenTheNext) {
  Interface iface;
  for (int i = 0; i < 20; ++i) iface.Routes.push_back(Route{.Dst = Dst(i), .Metric = i});
  iface.Routes.push_back(Route{.Dst = Dst(5), .Metric = 100});
  ASSERT_EQ(iface.FindRoute(Dst(5))->Metric, 5);
  ASSERT_TRUE(iface.RemoveRoute(Dst(5), kNow));
  ASSERT_NE(iface.FindRoute(Dst(5)), nullptr);
  EXPECT_EQ(iface.FindRoute(Dst(5))->Metric, 100);
  EXPECT_EQ(iface.FindRoute(Dst(19))->Metric, 19);
}

// Copies handed to readers are equal to the record and independent of it.
TEST(InterfaceKeyLookup, CopiesCompareByContentAndStayIndependent) {
  Interface iface;
  for (int i = 0; i < 50; ++i) iface.AddRouteObserved(Dst(i), "unicast", {}, kNow);
  Interface copy = iface;
  EXPECT_EQ(copy, iface);
  ASSERT_TRUE(copy.RemoveRoute(Dst(10), kNow));
  EXPECT_NE(iface.FindRoute(Dst(10)), nullptr);
  EXPECT_EQ(copy.FindRoute(Dst(10)), nullptr);
  EXPECT_EQ(iface.Routes.size(), 50u);
  copy = iface;
  EXPECT_EQ(copy.FindRoute(Dst(10))->Dst, Dst(10));
}

}  // namespace
}  // namespace marrowgate::registry
