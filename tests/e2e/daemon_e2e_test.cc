// The daemon end to end in private network namespaces: recording, the state
// file, the restore after a restart, the index as the API shows it, and the
// start-up failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include "netns_daemon.h"
#include "tests/support/eventually.h"

namespace marrowgate {
namespace {

using namespace std::chrono_literals;
using testing::NetnsDaemon;
using testing::ReadFile;

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Each test gets its own fixture, so its own namespace, temporary directory and configuration.
// That is why the tests can share one fixed API port and repeat interface names. There is no
// TearDown here: a test stops the daemon itself and checks the exit status.
class DaemonE2E : public ::testing::Test {
 protected:
  // The root check comes before the namespace check because creating the namespace already failed
  // in the constructor of `net_` for an ordinary user, and that has to show as a skip, not as a
  // failure.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for private network namespaces";
    ASSERT_TRUE(net_.ok()) << "ip netns add failed";
  }

  // Polls `probe` until it returns true or the deadline passes.
  template <typename F>
  bool Eventually(F probe, std::chrono::milliseconds deadline = 10s) {
    return marrowgate::testing::Eventually(probe, deadline, 100ms);
  }

  // curl runs inside the namespace, where the daemon's loopback address lives. While nothing
  // listens yet the result is an empty string, so a polled search for text just tries again. The
  // test must have configured the API on this port.
  std::string Lookup(const std::string& ip) {
    return net_.Exec({"curl", "-s", "http://127.0.0.1:18080/api/v1/lookup/ip/" + ip}).Out;
  }

  NetnsDaemon net_;
};

TEST_F(DaemonE2E, RecordsWhileRunningAndRestoresAfterRestart) {
  net_.WriteConfig("customer_prefixes: [100.64.0.0/10, 2001:db8::/32]\n");
  net_.AddSubscriber("custs.100", "sub100");
  ASSERT_TRUE(net_.Start({"-debug"})) << net_.Log();

  // custs.100 exists before the start and custs.101 only appears while the daemon runs, so both
  // ways of learning about an interface are covered.
  net_.AddSubscriber("custs.101", "sub101");
  ASSERT_EQ(net_.Ip({"route", "add", "100.64.1.7/32", "dev", "custs.100"}).Status, 0);
  ASSERT_EQ(net_.Ip({"route", "add", "2001:db8:1::/64", "dev", "custs.101"}).Status, 0);
  ASSERT_EQ(net_.Ip({"route", "add", "192.168.7.0/24", "dev", "custs.101"}).Status,
            0);  // outside the prefixes
  ASSERT_EQ(net_.Ip({"neigh", "add", "100.64.1.7", "lladdr", "02:00:00:00:01:07", "dev",
                     "custs.100", "nud", "permanent"})
                .Status,
            0);
  // Kernel changes reach the daemon asynchronously; stopping it right after the commands could end
  // it before it has seen them.
  ASSERT_TRUE(Eventually([&] {
    return Contains(net_.Log(), "100.64.1.7") && Contains(net_.Log(), "2001:db8:1::/64");
  })) << net_.Log();
  ASSERT_EQ(net_.Stop(), 0) << net_.Log();

  // Read only after the daemon has exited, so no write can be under way. The checks compare text,
  // so spacing counts: the state file has a space after each colon, the API answers below have
  // none.
  const std::string state = ReadFile(net_.StatePath());
  EXPECT_TRUE(Contains(state, "\"custs.100\": {")) << state;
  EXPECT_TRUE(Contains(state, "\"custs.101\": {")) << state;
  EXPECT_TRUE(Contains(state, "\"dst\": \"100.64.1.7/32\"")) << state;
  EXPECT_TRUE(Contains(state, "\"dst\": \"2001:db8:1::/64\"")) << state;
  EXPECT_TRUE(Contains(state, "\"ip\": \"100.64.1.7\"")) << state;
  EXPECT_TRUE(Contains(state, "\"mac\": \"02:00:00:00:01:07\"")) << state;
  EXPECT_FALSE(Contains(state, "192.168.7.0")) << state;

  // Kernel state lost: the routes and the neighbour go; a restart restores them.
  ASSERT_EQ(net_.Ip({"route", "del", "100.64.1.7/32", "dev", "custs.100"}).Status, 0);
  ASSERT_EQ(net_.Ip({"route", "del", "2001:db8:1::/64", "dev", "custs.101"}).Status, 0);
  ASSERT_EQ(net_.Ip({"neigh", "del", "100.64.1.7", "dev", "custs.100"}).Status, 0);
  // WriteConfig replaces the whole file, so the prefixes are repeated. The registry path stays the
  // same, which lets the second run load what the first one saved.
  net_.WriteConfig(
      "customer_prefixes: [100.64.0.0/10, 2001:db8::/32]\napi_enabled: true\n"
      "api_listen: 127.0.0.1:18080\n");
  ASSERT_TRUE(net_.Start({"-debug"})) << net_.Log();
  // Checked without polling: the restore has to be finished by the time the listener reports that
  // it started, which is what Start waits for.
  EXPECT_TRUE(Contains(net_.Ip({"route", "show", "dev", "custs.100"}).Out, "100.64.1.7"));
  EXPECT_TRUE(
      Contains(net_.Ip({"-6", "route", "show", "dev", "custs.101"}).Out, "2001:db8:1::/64"));
  const std::string neigh = net_.Ip({"neigh", "show", "dev", "custs.100"}).Out;
  EXPECT_TRUE(Contains(neigh, "100.64.1.7 lladdr 02:00:00:00:01:07")) << neigh;
  // Polled, unlike the kernel state above, because Start waits for the listener and not for the
  // API.
  ASSERT_TRUE(Eventually([&] {
    return Contains(Lookup("100.64.1.7"), "\"interface\":\"custs.100\"");
  })) << Lookup("100.64.1.7")
      << net_.Log();
  EXPECT_TRUE(Contains(Lookup("100.64.1.7"), "\"match_type\":\"exact\""));
  // The address ::5 was never recorded itself; it is found because it lies in the recorded
  // 2001:db8:1::/64.
  EXPECT_TRUE(Contains(Lookup("2001:db8:1::5"), "\"interface\":\"custs.101\""));
  EXPECT_EQ(net_.Stop(), 0) << net_.Log();
}

TEST_F(DaemonE2E, DeletedRouteStaysInIndexUntilInterfaceGoes) {
  net_.WriteConfig("api_enabled: true\napi_listen: 127.0.0.1:18080\n");
  net_.AddSubscriber("custs.200", "sub200");
  ASSERT_TRUE(net_.Start({"-debug"})) << net_.Log();
  ASSERT_EQ(net_.Ip({"route", "add", "100.64.9.0/24", "dev", "custs.200"}).Status, 0);
  ASSERT_EQ(
      net_.Ip({"neigh", "add", "100.64.9.9", "lladdr", "02:00:00:00:09:09", "dev", "custs.200"})
          .Status,
      0);
  ASSERT_TRUE(Eventually([&] { return Contains(Lookup("100.64.9.1"), "custs.200"); }))
      << net_.Log();
  ASSERT_EQ(net_.Ip({"route", "del", "100.64.9.0/24", "dev", "custs.200"}).Status, 0);
  // A fence: the listener handles events in order, so once it has logged the
  // route added after the deletion, it is done with the deletion.
  ASSERT_EQ(net_.Ip({"route", "add", "100.64.10.0/24", "dev", "custs.200"}).Status, 0);
  ASSERT_TRUE(Eventually([&] { return Contains(net_.Log(), "dst=100.64.10.0/24"); })) << net_.Log();
  ASSERT_TRUE(Contains(net_.Log(), "msg=\"route removed\" interface=custs.200 dst=100.64.9.0/24"))
      << net_.Log();
  // The kernel no longer has the route, yet the lookup still has to match through the /24.
  const std::string after_delete = Lookup("100.64.9.1");
  EXPECT_TRUE(Contains(after_delete, "\"match_type\":\"prefix\"")) << after_delete;
  EXPECT_TRUE(Contains(
      net_.Exec({"curl", "-s", "http://127.0.0.1:18080/api/v1/lookup/mac/02:00:00:00:09:09"}).Out,
      "custs.200"));

  // Removing the link is what clears the index: the address and the MAC must both stop resolving
  // to it, while the registry entry below remains.
  ASSERT_EQ(net_.Ip({"link", "del", "custs.200"}).Status, 0);
  ASSERT_TRUE(Eventually([&] { return Contains(Lookup("100.64.9.1"), "not_found"); }))
      << Lookup("100.64.9.1");
  EXPECT_FALSE(Contains(
      net_.Exec({"curl", "-s", "http://127.0.0.1:18080/api/v1/lookup/mac/02:00:00:00:09:09"}).Out,
      "custs.200"));
  // The registry keeps the interface.
  EXPECT_TRUE(
      Contains(net_.Exec({"curl", "-s", "http://127.0.0.1:18080/api/v1/interfaces/custs.200"}).Out,
               "custs.200"));
  EXPECT_EQ(net_.Stop(), 0) << net_.Log();
}

TEST_F(DaemonE2E, VppModeRecordsButRestoresNothing) {
  net_.WriteConfig("dataplane_mode: vpp\n");
  net_.AddSubscriber("custs.300", "sub300");
  ASSERT_TRUE(net_.Start({"-debug"})) << net_.Log();
  ASSERT_EQ(net_.Ip({"route", "add", "100.64.3.3/32", "dev", "custs.300"}).Status, 0);
  ASSERT_TRUE(Eventually([&] { return Contains(net_.Log(), "100.64.3.3"); })) << net_.Log();
  ASSERT_EQ(net_.Stop(), 0);
  EXPECT_TRUE(Contains(ReadFile(net_.StatePath()), "100.64.3.3/32"));

  // Removed between the two runs, so if the route shows up again after the next start, the daemon
  // must have put it there.
  ASSERT_EQ(net_.Ip({"route", "del", "100.64.3.3/32", "dev", "custs.300"}).Status, 0);
  ASSERT_TRUE(net_.Start({"-debug"})) << net_.Log();
  EXPECT_FALSE(Contains(net_.Ip({"route", "show", "dev", "custs.300"}).Out, "100.64.3.3"));
  EXPECT_EQ(net_.Stop(), 0);
  // A run that restores nothing must not drop the entry from the state file either.
  EXPECT_TRUE(Contains(ReadFile(net_.StatePath()), "100.64.3.3/32"));
}

TEST_F(DaemonE2E, CorruptStateFileStopsStartAndIsLeftAlone) {
  net_.WriteConfig("");
  // The directory must exist first, since an ofstream creates files but no directories.
  ASSERT_EQ(testing::RunCommand({"mkdir", "-p", net_.dir() / "state"}).Status, 0);
  const std::string corrupt =
      "{\"version\": 1, \"interfaces\": {\"custs.1\": {\"outer_vlan\": \"x\"";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // daemon starts.
  std::ofstream(net_.StatePath()) << corrupt;
  // Start returns false because the process exits before its listener runs; the exit status is
  // then fetched separately and must be 1.
  EXPECT_FALSE(net_.Start());
  EXPECT_EQ(net_.daemon().Wait(10s), 1);
  EXPECT_TRUE(Contains(
      net_.Log(), "msg=\"controller error\" error=\"loading registry: parsing registry file: "))
      << net_.Log();
  // The content must be identical, so a failed load may not rewrite or replace the file.
  EXPECT_EQ(ReadFile(net_.StatePath()), corrupt);
}

TEST_F(DaemonE2E, NftablesSetFollowsSubscriberInterfaces) {
  // The test creates the table and the set itself, as a new namespace has no nftables rules.
  ASSERT_EQ(net_.Exec({"nft", "add", "table", "inet", "filter"}).Status, 0);
  ASSERT_EQ(
      net_.Exec({"nft", "add", "set", "inet", "filter", "customer_interfaces", "{ type ifname; }"})
          .Status,
      0);
  auto set = [&] {
    return net_.Exec({"nft", "list", "set", "inet", "filter", "customer_interfaces"}).Out;
  };
  net_.WriteConfig("nftables_update_delay_seconds: 1\nra_mode: disabled\n");
  net_.AddSubscriber("custs.400", "sub400");
  ASSERT_TRUE(net_.Start()) << net_.Log();
  // Not recorded before the start: the listener never saw it, so only a later
  // event or the registry brings it in.
  net_.AddSubscriber("custs.401", "sub401");
  net_.AddSubscriber("custs.402.9", "sub402");
  // The quotes are part of the nft listing and make the match exact: "custs.402.9" cannot be
  // satisfied by a longer name.
  ASSERT_TRUE(Eventually([&] {
    return Contains(set(), "\"custs.401\"") && Contains(set(), "\"custs.402.9\"");
  })) << set()
      << net_.Log();
  ASSERT_EQ(net_.Ip({"link", "del", "custs.401"}).Status, 0);
  ASSERT_TRUE(Eventually([&] { return !Contains(set(), "custs.401"); })) << set() << net_.Log();
  // Also proves that the listing still works, since empty output would have satisfied the wait for
  // custs.401 to vanish.
  EXPECT_TRUE(Contains(set(), "\"custs.402.9\""));
  ASSERT_EQ(net_.Stop(), 0) << net_.Log();
  // Log() covers the current process only, so this is about the first run; the second start gets a
  // fresh log.
  EXPECT_EQ(net_.Log().find("level=WARN"), std::string::npos) << net_.Log();

  // At the next start every recorded interface is put into the set at once.
  ASSERT_EQ(net_.Exec({"nft", "flush", "set", "inet", "filter", "customer_interfaces"}).Status, 0);
  ASSERT_TRUE(net_.Start()) << net_.Log();
  EXPECT_TRUE(Contains(set(), "\"custs.402.9\"")) << set();
  EXPECT_EQ(net_.Stop(), 0);
}

TEST_F(DaemonE2E, RadvdFileFollowsSubscriberInterfaces) {
  // The radvd directory is not created here, so the daemon has to create it before writing the
  // file.
  const std::string conf = net_.dir() / "radvd/radvd.conf";
  net_.WriteConfig(
      "ra_mode: radvd\nradvd_enabled: true\nradvd_update_delay_seconds: 1\nradvd_config_path: " +
      conf + "\n");
  net_.AddSubscriber("custs.500", "sub500");
  ASSERT_TRUE(net_.Start()) << net_.Log();
  EXPECT_TRUE(Contains(net_.Log(), "msg=\"using radvd for RA sending\" mode=radvd")) << net_.Log();
  // Interfaces present at the start must be in the file once Start returns; the one added next is
  // polled for because updates are delayed by a second.
  EXPECT_TRUE(Contains(ReadFile(conf), "interface custs.500 {")) << ReadFile(conf);
  net_.AddSubscriber("custs.501", "sub501");
  ASSERT_TRUE(Eventually([&] { return Contains(ReadFile(conf), "interface custs.501 {"); }))
      << ReadFile(conf);
  // Lets radvd parse the generated file, which catches syntax errors that the text searches would
  // miss.
  EXPECT_EQ(testing::RunCommand({"radvd", "--configtest", "-C", conf}).Status, 0);
  EXPECT_EQ(net_.Stop(), 0) << net_.Log();
}

TEST_F(DaemonE2E, NativeRAReachesSubscribersPresentAtStart) {
  net_.WriteConfig("ra_mode: native\n");
  net_.AddSubscriber("custs.600", "sub600");
  ASSERT_TRUE(net_.Start()) << net_.Log();
  // No interface event follows the start: the advertisement comes from the
  // start-up round alone, and the peer takes the router as its default.
  std::string routes;
  // Both ends of the veth pair are in the same namespace, so the route learned by the peer is
  // visible here. "proto ra" marks a route the kernel took from a router advertisement.
  const auto has_default = [&] {
    routes = net_.Ip({"-6", "route", "show", "default"}).Out;
    return Contains(routes, "dev sub600 proto ra");
  };
  EXPECT_TRUE(Eventually(has_default, 30s)) << routes << net_.Log();
  EXPECT_TRUE(
      Contains(net_.Log(), "msg=\"start-up RA round complete\" interfaces=1 sent=1 failed=0"))
      << net_.Log();
  EXPECT_EQ(net_.Stop(), 0) << net_.Log();
}

TEST_F(DaemonE2E, SysctlsMissingInNamespaceWarnAndStartGoesOn) {
  net_.WriteConfig("manage_sysctls: true\n");
  ASSERT_TRUE(net_.Start({"-debug"})) << net_.Log();
  size_t warnings = 0;
  // Counts only this message, line by line, so other warnings do not matter. The total is exact: a
  // change in how many settings fail here needs a new number.
  for (const auto& line : testing::Lines(net_.Log())) {
    if (Contains(line, "level=WARN msg=\"failed to set sysctl\"")) ++warnings;
  }
  EXPECT_EQ(warnings, 8u) << net_.Log();
  EXPECT_EQ(net_.Stop(), 0);
}

}  // namespace
}  // namespace marrowgate
