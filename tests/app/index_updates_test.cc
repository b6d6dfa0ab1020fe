#include "app/index_updates.h"

#include <gtest/gtest.h>

#include "tests/fakes/fake_clock.h"
#include "tests/fakes/memory_file_system.h"

namespace marrowgate::app {
namespace {

using kernel::NeighborChange;
using kernel::RouteChange;

const std::vector<uint8_t> kMac1 = {2, 0, 0, 0, 0, 1};
const std::vector<uint8_t> kMac2 = {2, 0, 0, 0, 0, 2};

class IndexUpdatesTest : public ::testing::Test {
 protected:
  void Route(const std::string& dst) {
    reg_.AddRouteObserved("custs.100", 100, std::nullopt, dst, "unicast", {});
    updates_.OnRouteChange({.Interface = "custs.100", .Dst = dst});
  }
  void DropRoute(const std::string& dst) {
    ASSERT_TRUE(reg_.RemoveRoute("custs.100", dst));
    updates_.OnRouteChange({.Interface = "custs.100", .Dst = dst, .Removed = true});
  }
  void Neighbor(std::vector<uint8_t> ip, const std::string& ip_text,
                const std::vector<uint8_t>& mac) {
    reg_.AddNeighbor("custs.100", 100, std::nullopt, ip, mac, "REACHABLE");
    updates_.OnNeighborChange({.Interface = "custs.100", .IP = ip_text, .MAC = FormatMAC(mac)});
  }
  std::string Serves(const std::string& ip) { return idx_.LookupIP(ip).Interface.str(); }
  bool HasMAC(const std::vector<uint8_t>& mac) {
    return idx_.LookupMAC(FormatMAC(mac)).has_value();
  }

  marrowgate::testing::FakeClock clock_;
  marrowgate::testing::MemoryFileSystem fs_;
  registry::Registry reg_{"/state/registry.json", Logger(), clock_, fs_};
  index::Index idx_;
  IndexUpdates updates_{reg_, idx_};
};

TEST_F(IndexUpdatesTest, AddsTheChangedEntryAndKeepsRemovedOnesUntilCollected) {
  Route("10.1.0.0/24");
  Neighbor({10, 2, 0, 1}, "10.2.0.1", kMac1);
  EXPECT_EQ(Serves("10.1.0.9"), "custs.100");
  EXPECT_EQ(Serves("10.2.0.1"), "custs.100");
  EXPECT_TRUE(HasMAC(kMac1));

  DropRoute("10.1.0.0/24");
  EXPECT_EQ(Serves("10.1.0.9"), "custs.100");

  // A neighbour whose MAC changed: both MACs stay, as before.
  Neighbor({10, 2, 0, 1}, "10.2.0.1", kMac2);
  EXPECT_TRUE(HasMAC(kMac1));
  EXPECT_TRUE(HasMAC(kMac2));
}

// The event for one entry touches that entry only: an entry another path
// took out of the index (while the registry still records it) stays out.
TEST_F(IndexUpdatesTest, AnEventLeavesTheInterfacesOtherEntriesAlone) {
  Route("10.1.0.0/24");
  Neighbor({10, 2, 0, 1}, "10.2.0.1", kMac1);
  ASSERT_TRUE(idx_.RemoveIP("custs.100", "10.1.0.0/24"));
  idx_.RemoveMAC("custs.100", FormatMAC(kMac1));
  Route("10.3.0.0/24");
  Neighbor({10, 2, 0, 2}, "10.2.0.2", kMac2);
  EXPECT_EQ(Serves("10.3.0.1"), "custs.100");
  EXPECT_EQ(idx_.LookupIP("10.1.0.9").MatchType.str(), "not_found");
  EXPECT_FALSE(HasMAC(kMac1));
}

// After the kernel deleted the link, the interface's next route (neighbour)
// event brings back every route (neighbour) the registry still records.
TEST_F(IndexUpdatesTest, AfterTheInterfaceLeftTheIndexTheNextEventBringsItsEntriesBack) {
  Route("10.1.0.0/24");
  Neighbor({10, 2, 0, 1}, "10.2.0.1", kMac1);
  updates_.OnInterfaceRemoved("custs.100");
  EXPECT_EQ(idx_.LookupIP("10.1.0.9").MatchType.str(), "not_found");
  EXPECT_FALSE(HasMAC(kMac1));

  Route("10.3.0.0/24");
  EXPECT_EQ(Serves("10.1.0.9"), "custs.100");
  EXPECT_EQ(Serves("10.3.0.1"), "custs.100");
  EXPECT_FALSE(HasMAC(kMac1)) << "neighbours come back with a neighbour event";
  Neighbor({10, 2, 0, 2}, "10.2.0.2", kMac2);
  EXPECT_TRUE(HasMAC(kMac1));
  EXPECT_EQ(Serves("10.2.0.1"), "custs.100");

  // Once back, events are per entry again.
  ASSERT_TRUE(idx_.RemoveIP("custs.100", "10.1.0.0/24"));
  Route("10.4.0.0/24");
  EXPECT_EQ(idx_.LookupIP("10.1.0.9").MatchType.str(), "not_found");
}

}  // namespace
}  // namespace marrowgate::app
