/*
 * Checks how a syncer turns the recorded interfaces, routes and neighbors into link,
 * address-resolution and routing requests. A test fills a registry, either through the record
 * helpers or from a JSON state file, prepares the links of a fake netlink, and runs one sync over
 * both. The outcome is then read from three places that have to agree: the counters and errors in
 * the SyncResult, the fake's ordered call list and links, and the log lines kept in memory. Links
 * must be prepared before the run, and an interface must be recorded before its routes or
 * neighbors.
 */
#include "kernel/syncer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kernel/iface.h"
#include "tests/fakes/fake_netlink.h"

namespace marrowgate::kernel {
namespace {

using testing::FakeNetlink;

// Holds one registry, one fake netlink and one log sink per test. Log lines and netlink calls add
// up over several syncs in the same test, so a count taken after a second run includes the first.
class SyncerTest : public ::testing::Test {
 protected:
  // The registry is never loaded from this path. Tests using it fill it in memory, so they start
  // with no records.
  SyncerTest()
      : config_(config::Default()), registry_("/nonexistent/registry.json", log_, clock_, fs_) {}

  // Builds a new syncer for each run, so nothing one syncer remembers, such as link lookups,
  // reaches the next. It also means a change to config_ between two calls takes effect.
  SyncResult Sync() { return NewSyncer(config_, registry_, log_, nl_)->Sync(); }
  // The outer VLAN is read from the text after the first dot, and std::stoll stops at the first
  // character that is not a digit: "custs.100.200" gives 100 and "custs.050" gives 50. The inner
  // VLAN is not taken from the name, so a double-tagged name needs it passed as well.
  void Record(const std::string& name, std::optional<int64_t> inner = std::nullopt) {
    auto info = name.substr(name.find('.') + 1);
    registry_.GetOrCreateInterface(name, std::stoll(info), inner);
  }
  // Restores the interfaces of a state file's "interfaces" object, so the
  // records hold exactly what a file can (unknown protocol texts included).
  SyncResult SyncFile(const std::string& interfaces) {
    // The process id keeps test processes that run at the same time from overwriting each other's
    // file. Calls within one process reuse the name, which works because the file is removed after
    // loading.
    const std::string path = (std::filesystem::temp_directory_path() /
                              fmt::format("vlanproto-syncer-{}.json", ::getpid()))
                                 .string();
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before Load reads it.
    std::ofstream(path) << R"({"version": 1, "interfaces": )" << interfaces << "}";
    // A separate registry, so anything put in registry_ by the record helpers plays no part in
    // this sync. The log and the fake netlink are still the fixture's, which lets tests inspect
    // them as usual.
    registry::Registry loaded(path, log_, clock_, fs_);
    auto status = loaded.Load();
    std::filesystem::remove(path);
    EXPECT_TRUE(status) << status.error().Text();
    return NewSyncer(config_, loaded, log_, nl_)->Sync();
  }
  // The interface must already be recorded, because the lookup result is dereferenced for its VLAN
  // numbers. The destination is passed on as plain text, so a test can record one that does not
  // parse.
  void RecordRoute(const std::string& name, const std::string& dst,
                   registry::RouteAttrs attrs = {}) {
    auto iface = registry_.GetInterface(name);
    registry_.AddRouteObserved(name, iface->OuterVLAN, iface->InnerVLAN, dst, "unicast", attrs);
  }
  // Needs a recorded interface and an address that parses, since both results are dereferenced
  // unchecked. The MAC may be empty, which stands for a neighbor recorded without one.
  void RecordNeighbor(const std::string& name, const char* ip, const std::vector<uint8_t>& mac,
                      const std::string& state = "REACHABLE") {
    auto iface = registry_.GetInterface(name);
    auto addr = *ParseAddr(ip);
    registry_.AddNeighbor(name, iface->OuterVLAN, iface->InnerVLAN, addr.bytes(), mac, state);
  }

  config::Config config_;
  // Members are initialised in declaration order: the sink has to come before the logger built on
  // it, and the logger, clock and file system before the registry that is constructed from them.
  std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
  Logger log_{sink_, LogLevel::kDebug};
  SystemClock clock_;
  RealFileSystem fs_;
  registry::Registry registry_;
  FakeNetlink nl_;
};

const std::vector<uint8_t> kMac5 = {0x02, 0, 0, 0, 0, 0x05};

// In this mode the run ends before the records are counted: one interface and one route are
// recorded, yet both totals stay 0. The duration is still filled in, and the skip message takes
// the place of the completion summary.
TEST_F(SyncerTest, VppModeTouchesNothing) {
  config_.DataplaneMode = "vpp";
  Record("custs.100");
  RecordRoute("custs.100", "10.9.0.5/32");
  SyncResult r = Sync();
  EXPECT_TRUE(nl_.Calls().empty());
  EXPECT_EQ(r.InterfacesTotal, 0);
  EXPECT_EQ(r.RoutesTotal, 0);
  EXPECT_GT(r.Duration.count(), 0);
  EXPECT_EQ(
      sink_->WithMessage("dataplane_mode=vpp: skipping interface/route/neighbor restore").size(),
      1u);
  EXPECT_TRUE(sink_->WithMessage("sync completed").empty());

  config_.DataplaneMode = "VPP";  // compared exactly
  Sync();
  // No link exists in the fake, so this run cannot restore the interface. A call of any kind is
  // enough to show that the mode did not match and the sync went ahead.
  EXPECT_FALSE(nl_.Calls().empty());
}

TEST_F(SyncerTest, QinQCreatesMissingParentFirst) {
  nl_.AddLink("custs");
  Record("custs.100.200", 200);
  RecordRoute("custs.100.200", "10.9.0.5/32");
  SyncResult r = Sync();
  // Two links are made, but only the recorded child is counted. The parent is a by-product and
  // shows up in neither the counters nor the registry.
  EXPECT_EQ(r.InterfacesCreated, 1);
  EXPECT_EQ(r.RoutesRestored, 1);
  EXPECT_TRUE(r.Success());
  auto parent = nl_.LinkNamed("custs.100");
  auto child = nl_.LinkNamed("custs.100.200");
  ASSERT_TRUE(parent && child);
  EXPECT_EQ(parent->Link.VlanId, 100);
  EXPECT_EQ(parent->Link.ParentIndex, nl_.LinkNamed("custs")->Link.Index);
  EXPECT_EQ(child->Link.VlanId, 200);
  EXPECT_EQ(child->Link.ParentIndex, parent->Link.Index);
  EXPECT_EQ(child->Link.Kind, "vlan");
  EXPECT_TRUE(parent->Up && child->Up);
  EXPECT_FALSE(registry_.GetInterface("custs.100")) << "the parent is not recorded";
  auto parent_log = sink_->WithMessage("creating parent VLAN interface");
  ASSERT_EQ(parent_log.size(), 1u);
  EXPECT_NE(parent_log[0].find("name=custs.100 vlan=100"), std::string::npos);
  auto qinq_log = sink_->WithMessage("creating QinQ interface");
  ASSERT_EQ(qinq_log.size(), 1u);
  EXPECT_NE(qinq_log[0].find("name=custs.100.200 parent=custs.100 inner_vlan=200"),
            std::string::npos);
}

// The double-tagged interface is recorded first on purpose of the order check: the sync still
// handles the single-tagged ones before it. By the time custs.100.200 needs custs.100, that link
// exists, so no extra parent is created.
TEST_F(SyncerTest, SingleTaggedBeforeDoubleTagged) {
  nl_.AddLink("custs");
  Record("custs.100.200", 200);
  Record("custs.100");
  Record("custs.050");
  SyncResult r = Sync();
  EXPECT_EQ(r.InterfacesCreated, 3);
  std::vector<std::string> adds = nl_.CallsOf("LinkAdd");
  ASSERT_EQ(adds.size(), 3u);
  // A find that may only match at position 0 is a prefix test. It leaves out the parent index,
  // which depends on which of the two single-tagged links was added first.
  EXPECT_EQ(adds[2].rfind("LinkAdd custs.100.200 vlan 200", 0), 0u) << adds[2];
  EXPECT_EQ(sink_->WithMessage("creating VLAN interface").size(), 2u);
  EXPECT_TRUE(sink_->WithMessage("creating parent VLAN interface").empty());
  EXPECT_EQ(sink_->WithMessage("creating QinQ interface").size(), 1u);
  EXPECT_EQ(nl_.LinkNamed("custs.050")->Link.VlanId, 50) << "the recorded number, not a new parse";
}

TEST_F(SyncerTest, ExistingInterfaceAndRoutesCountAsRestored) {
  const int idx = nl_.AddLink("custs.100");
  Record("custs.100");
  RecordRoute("custs.100", "10.9.0.5/32");
  // Puts the recorded route in the kernel's table beforehand. The sync must take a route that is
  // already there as restored, without a failure or a warning.
  nl_.AddRoute(Route{.LinkIndex = idx, .Dst = *ParsePrefix("10.9.0.5/32")});
  SyncResult r = Sync();
  EXPECT_EQ(r.InterfacesExisting, 1);
  EXPECT_EQ(r.RoutesRestored, 1);
  EXPECT_EQ(r.RoutesFailed, 0);
  EXPECT_TRUE(sink_->WithMessage("failed to restore route").empty());
  EXPECT_TRUE(nl_.CallsOf("LinkAdd").empty());
}

TEST_F(SyncerTest, MissingTrunkFailsEveryInterfaceOnIt) {
  Record("custs.100");
  Record("custs.200");
  RecordRoute("custs.100", "10.9.0.5/32");
  RecordNeighbor("custs.200", "10.9.0.6", kMac5);
  SyncResult r = Sync();
  EXPECT_EQ(r.InterfacesFailed, 2);
  EXPECT_FALSE(r.Success());
  EXPECT_EQ(r.RoutesTotal, 1);
  EXPECT_EQ(r.NeighborsTotal, 1);
  // Routes and neighbors of a failed interface are not attempted, so they count in the totals but
  // as neither restored nor failed. The totals therefore need not equal restored plus failed.
  EXPECT_EQ(r.RoutesRestored + r.RoutesFailed + r.NeighborsRestored + r.NeighborsFailed, 0);
  ASSERT_EQ(r.Errors.size(), 2u);
  EXPECT_EQ(
      r.Errors[0].Text(),
      "interface custs.100: creating interface: base interface custs not found: no such device");
  EXPECT_TRUE(nl_.CallsOf("RouteAdd").empty());
  auto summary = sink_->WithMessage("sync completed");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_NE(summary[0].find("level=WARN"), std::string::npos);
  EXPECT_NE(summary[0].find(
                "interfaces_total=2 interfaces_created=0 interfaces_existing=0 interfaces_failed=2 "
                "routes_total=1 routes_restored=0 routes_failed=0 neighbors_total=1 "
                "neighbors_restored=0 neighbors_failed=0 error_count=2"),
            std::string::npos)
      << summary[0];
  // The trunk was asked for once, not once per interface.
  EXPECT_EQ(nl_.CallsOf("LinkByName custs").size(), 1u);
}

// Checks the full error text, where each layer puts its context in front of the cause. The texts
// show which step failed, for instance the parent's creation rather than the child's.
TEST_F(SyncerTest, FailureChains) {
  struct Case {
    std::function<void(FakeNetlink&)> arrange;
    std::string Name;
    std::optional<int64_t> Inner;
    std::string Text;
  };
  // The first case fails after the link was added, and still counts as failed. In the third, 65636
  // cut to 16 bits would be 65636 - 65536 = 100, a valid id, so the range has to be checked on the
  // full number.
  const Case cases[] = {
      {[](FakeNetlink& nl) { nl.Fail("LinkSetUp", Error("Operation not permitted")); },
       "custs.100",
       {},
       "interface custs.100: creating interface: bringing interface up: Operation not permitted"},
      {[](FakeNetlink& nl) { nl.SetVlanSupported(false); },
       "custs.100",
       {},
       "interface custs.100: creating interface: operation not supported"},
      {[](FakeNetlink&) {},
       "custs.65636",
       {},
       "interface custs.65636: creating interface: VLAN id 65636 is out of range"},
      {[](FakeNetlink& nl) { nl.Fail("LinkAdd", Error("Invalid argument"), "custs.100"); },
       "custs.100.7", 7,
       "interface custs.100.7: creating interface: creating parent interface custs.100: Invalid "
       "argument"},
      {[](FakeNetlink& nl) {
         // The parent exists but cannot be looked up. Creating it then reports that it exists, and
         // the second lookup fails too, which is the error that surfaces.
         nl.AddLink("custs.100");
         nl.Fail("LinkByName", Error("Device or resource busy"), "custs.100");
       },
       "custs.100.7", 7,
       "interface custs.100.7: creating interface: getting parent interface custs.100 after exists "
       "error: "
       "Device or resource busy"},
  };
  for (const auto& c : cases) {
    // A fresh fake and registry per case keep injected failures and links from leaking into the
    // next. The trunk is added before arrange runs, so the cases fail for their own reason and not
    // for a missing trunk.
    FakeNetlink nl;
    nl.AddLink("custs");
    c.arrange(nl);
    registry::Registry registry("/nonexistent/registry.json", log_, clock_, fs_);
    registry.GetOrCreateInterface(c.Name, ParseInterfaceName(c.Name)->OuterVLAN, c.Inner);
    SyncResult r = NewSyncer(config_, registry, log_, nl)->Sync();
    EXPECT_EQ(r.InterfacesFailed, 1) << c.Text;
    ASSERT_EQ(r.Errors.size(), 1u) << c.Text;
    EXPECT_EQ(r.Errors[0].Text(), c.Text);
  }
}

TEST_F(SyncerTest, ExistsErrorOnCreationMeansExisting) {
  nl_.AddLink("custs");
  nl_.AddLink("custs.100");
  // The link is present, but looking it up fails with something other than "not found". The sync
  // goes on to create it, and the exists error settles that it is there. Its index remains
  // unknown, so the route fails on the same lookup error.
  nl_.Fail("LinkByName", Error("Device or resource busy"), "custs.100");
  Record("custs.100");
  RecordRoute("custs.100", "10.9.0.5/32");
  SyncResult r = Sync();
  EXPECT_EQ(r.InterfacesExisting, 1);
  EXPECT_EQ(r.RoutesFailed, 1) << "its routes are still attempted";
  auto warn = sink_->WithMessage("failed to restore route");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("error=\"interface not found: Device or resource busy\""),
            std::string::npos)
      << warn[0];
}

TEST_F(SyncerTest, RoutesAreRebuiltFromTheRecord) {
  const int idx = nl_.AddLink("custs.100");
  Record("custs.100");
  RecordRoute("custs.100", "10.1.2.3/24",
              {.Src = "10.1.2.1", .Gateway = "10.1.2.254", .Metric = 50});
  // A source that does not parse is left out and the route is still added, with an empty src in
  // the call below. A bad destination, as in the next record, fails the route before any RouteAdd.
  RecordRoute("custs.100", "2001:db8:1::/56", {.Src = "not-an-address"});
  RecordRoute("custs.100", "10.1.2.0/33");
  SyncResult r = Sync();
  EXPECT_EQ(r.RoutesRestored, 2);
  EXPECT_EQ(r.RoutesFailed, 1);
  EXPECT_EQ(
      nl_.CallsOf("RouteAdd"),
      (std::vector<std::string>{
          fmt::format("RouteAdd 10.1.2.0/24 dev {} metric 50 src 10.1.2.1 via 10.1.2.254", idx),
          fmt::format("RouteAdd 2001:db8:1::/56 dev {} metric 0 src  via ", idx)}));
  auto warn = sink_->WithMessage("failed to restore route");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(
      warn[0].find("interface=custs.100 dst=10.1.2.0/33 error=\"invalid destination 10.1.2.0/33: "),
      std::string::npos)
      << warn[0];
  EXPECT_EQ(sink_->WithMessage("restored route").size(), 2u);
}

// Whatever state was recorded, the entry is set with state 4, which is NUD_STALE: the kernel may
// use the MAC but confirms it once traffic flows. A recorded PERMANENT is not brought back as
// permanent.
TEST_F(SyncerTest, NeighborsAreSetStale) {
  const int idx = nl_.AddLink("custs.100");
  Record("custs.100");
  RecordNeighbor("custs.100", "10.9.0.5", kMac5, "REACHABLE");
  RecordNeighbor("custs.100", "fe80::5", kMac5, "PERMANENT");
  RecordNeighbor("custs.100", "10.9.0.6", {});  // no MAC recorded: cannot be set
  SyncResult r = Sync();
  EXPECT_EQ(r.NeighborsRestored, 2);
  EXPECT_EQ(r.NeighborsFailed, 1);
  EXPECT_EQ(nl_.CallsOf("NeighSet"),
            (std::vector<std::string>{
                fmt::format("NeighSet 10.9.0.5 dev {} lladdr 02:00:00:00:00:05 state 4", idx),
                fmt::format("NeighSet fe80::5 dev {} lladdr 02:00:00:00:00:05 state 4", idx)}));
  auto warn = sink_->WithMessage("failed to restore neighbor");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("interface=custs.100 ip=10.9.0.6 error=\"invalid MAC address : "),
            std::string::npos)
      << warn[0];
}

// Six routes and a neighbor share the link indexes found while the interfaces were handled, so the
// number of lookups does not grow with the number of routes. A miss must not be kept once the link
// is created, hence the second lookup of custs.200.
TEST_F(SyncerTest, OneLookupPerNameAndRun) {
  nl_.AddLink("custs.100");
  nl_.AddLink("custs");
  Record("custs.100");
  Record("custs.200");
  for (const char* dst : {"10.1.0.1/32", "10.1.0.2/32", "10.1.0.3/32"}) {
    RecordRoute("custs.100", dst);
    RecordRoute("custs.200", dst);
  }
  RecordNeighbor("custs.200", "10.1.0.9", kMac5);
  SyncResult r = Sync();
  EXPECT_EQ(r.InterfacesExisting, 1);
  EXPECT_EQ(r.InterfacesCreated, 1);
  EXPECT_EQ(r.RoutesRestored, 6);
  // custs.200 is looked up once before and once after its creation.
  EXPECT_EQ(nl_.CallsOf("LinkByName"),
            (std::vector<std::string>{"LinkByName custs.100", "LinkByName custs.200",
                                      "LinkByName custs", "LinkByName custs.200"}));
}

// With 250 interfaces, progress is logged at 100 and 200, and once more at 250 for the remaining
// 50.
TEST_F(SyncerTest, ProgressEveryHundredAndAtTheEnd) {
  nl_.AddLink("custs");
  for (int i = 1; i <= 250; ++i) Record(fmt::format("custs.{}", i));
  SyncResult r = Sync();
  EXPECT_EQ(r.InterfacesCreated, 250);
  auto progress = sink_->WithMessage("sync progress");
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_NE(progress[0].find("processed=100 total=250"), std::string::npos);
  EXPECT_NE(progress[1].find("processed=200 total=250"), std::string::npos);
  EXPECT_NE(progress[2].find("processed=250 total=250"), std::string::npos);
  auto start = sink_->WithMessage("starting sync from registry");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_NE(start[0].find("interfaces=250 routes=0 neighbors=0"), std::string::npos);
  EXPECT_NE(sink_->WithMessage("sync completed")[0].find("level=INFO"), std::string::npos);
}

}  // namespace
}  // namespace marrowgate::kernel

namespace marrowgate::kernel {
namespace {

// Flattens the errors to text so that a test can compare the whole list at once, its order and
// length included.
std::vector<std::string> ErrorTexts(const SyncResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.Errors) out.push_back(e.Text());
  return out;
}

TEST_F(SyncerTest, InterfacesComeBackWithTheirRecordedProtocols) {
  // The trunk is the fake's first link and gets index 1. Single-tagged interfaces follow as 2
  // (custs.100) and 3 (custs.300), then the unrecorded parent custs.200 as 4, which is why
  // custs.200.7 is added with parent 4.
  nl_.AddLink("custs");
  SyncResult r = SyncFile(R"({
      "custs.100": {"outer_vlan": 100, "vlan_protocol": "802.1ad"},
      "custs.200.7": {"outer_vlan": 200, "inner_vlan": 7, "outer_vlan_protocol": "802.1ad"},
      "custs.300": {"outer_vlan": 300}})");
  EXPECT_EQ(r.InterfacesCreated, 3);
  EXPECT_TRUE(r.Success());
  EXPECT_EQ(nl_.LinkNamed("custs.100")->Link.VlanProtocol, kEthP8021AD);
  // The parent that is not recorded comes back with the outer protocol.
  EXPECT_EQ(nl_.LinkNamed("custs.200")->Link.VlanProtocol, kEthP8021AD);
  // The record names only the outer protocol. The inner tag falls back to 802.1Q and does not
  // inherit 802.1ad from its parent.
  EXPECT_EQ(nl_.LinkNamed("custs.200.7")->Link.VlanProtocol, kEthP8021Q);
  EXPECT_EQ(nl_.LinkNamed("custs.200.7")->Link.ParentIndex, nl_.LinkNamed("custs.200")->Link.Index);
  // 802.1Q requests stay as they were: no protocol named.
  EXPECT_EQ(nl_.CallsOf("LinkAdd"),
            (std::vector<std::string>{"LinkAdd custs.100 vlan 100 parent 1 protocol 0x88a8",
                                      "LinkAdd custs.300 vlan 300 parent 1",
                                      "LinkAdd custs.200 vlan 200 parent 1 protocol 0x88a8",
                                      "LinkAdd custs.200.7 vlan 7 parent 4"}));
  auto single = sink_->WithMessage("creating VLAN interface");
  ASSERT_EQ(single.size(), 2u);
  EXPECT_NE(single[0].find("name=custs.100 vlan=100 vlan_protocol=802.1ad"), std::string::npos)
      << single[0];
  EXPECT_EQ(single[1].find("vlan_protocol"), std::string::npos) << single[1];
  auto parent = sink_->WithMessage("creating parent VLAN interface");
  ASSERT_EQ(parent.size(), 1u);
  EXPECT_NE(parent[0].find("name=custs.200 vlan=200 vlan_protocol=802.1ad"), std::string::npos)
      << parent[0];
}

TEST_F(SyncerTest, ExistingParentWithAnotherProtocolIsWarnedAboutAndKept) {
  nl_.AddLink("custs");
  const int parent = nl_.AddVlanLink("custs.100", "custs", 100, kEthP8021Q);
  SyncResult r = SyncFile(R"({
      "custs.100.7": {"outer_vlan": 100, "inner_vlan": 7, "outer_vlan_protocol": "802.1ad"},
      "custs.100.8": {"outer_vlan": 100, "inner_vlan": 8}})");
  EXPECT_EQ(r.InterfacesCreated, 2);
  EXPECT_TRUE(r.Success());
  EXPECT_EQ(nl_.LinkNamed("custs.100")->Link.Index, parent) << "the parent stays as it is";
  EXPECT_EQ(nl_.LinkNamed("custs.100")->Link.VlanProtocol, kEthP8021Q);
  EXPECT_EQ(nl_.LinkNamed("custs.100.7")->Link.ParentIndex, parent);
  auto warn = sink_->WithMessage("parent VLAN interface has a different VLAN protocol");
  ASSERT_EQ(warn.size(), 1u) << "only the child whose record differs";
  EXPECT_NE(warn[0].find("level=WARN"), std::string::npos);
  EXPECT_NE(warn[0].find("name=custs.100 interface=custs.100.7 vlan_protocol=802.1Q "
                         "outer_vlan_protocol=802.1ad"),
            std::string::npos)
      << warn[0];
}

// Protocol texts are matched exactly, so "802.1AD" is as unknown as "foo". custs.100.7 has nothing
// wrong in its own record but fails through its recorded parent. For custs.300.7 the child's own
// text is checked before the parent is made, so no stray custs.300 is left behind.
TEST_F(SyncerTest, UnknownProtocolFailsTheInterfaceAndItsChildrenOnly) {
  nl_.AddLink("custs");
  nl_.AddLink("custs.400");  // there already: nothing recorded about its tag is needed
  SyncResult r = SyncFile(R"({
      "custs.100": {"outer_vlan": 100, "vlan_protocol": "foo", "routes": [{"dst": "10.1.0.1/32"}]},
      "custs.100.7": {"outer_vlan": 100, "inner_vlan": 7},
      "custs.200.7": {"outer_vlan": 200, "inner_vlan": 7, "outer_vlan_protocol": "802.1AD"},
      "custs.300.7": {"outer_vlan": 300, "inner_vlan": 7, "vlan_protocol": "bar"},
      "custs.400": {"outer_vlan": 400, "vlan_protocol": "baz"},
      "custs.500": {"outer_vlan": 500}})");
  EXPECT_EQ(r.InterfacesFailed, 4);
  EXPECT_EQ(r.InterfacesExisting, 1);
  EXPECT_EQ(r.InterfacesCreated, 1);
  EXPECT_EQ(r.RoutesRestored + r.RoutesFailed, 0);
  EXPECT_EQ(
      ErrorTexts(r),
      (std::vector<std::string>{
          R"(interface custs.100: creating interface: unknown VLAN protocol "foo")",
          R"(interface custs.100.7: creating interface: parent custs.100: unknown VLAN protocol "foo")",
          R"(interface custs.200.7: creating interface: parent custs.200: unknown VLAN protocol "802.1AD")",
          R"(interface custs.300.7: creating interface: unknown VLAN protocol "bar")"}));
  EXPECT_EQ(nl_.CallsOf("LinkAdd"),
            (std::vector<std::string>{"LinkAdd custs.500 vlan 500 parent 1"}))
      << "nothing is created with a guessed protocol";
}

TEST_F(SyncerTest, KernelRefusing8021adIsAnOrdinaryInterfaceFailure) {
  nl_.AddLink("custs");
  nl_.Set8021adSupported(false);
  SyncResult r = SyncFile(R"({
      "custs.100": {"outer_vlan": 100, "vlan_protocol": "802.1ad"},
      "custs.200.7": {"outer_vlan": 200, "inner_vlan": 7, "outer_vlan_protocol": "802.1ad"},
      "custs.300.7": {"outer_vlan": 300, "inner_vlan": 7, "vlan_protocol": "802.1ad"},
      "custs.400": {"outer_vlan": 400}})");
  EXPECT_EQ(r.InterfacesFailed, 3);
  EXPECT_EQ(r.InterfacesCreated, 1);
  EXPECT_EQ(ErrorTexts(r),
            (std::vector<std::string>{
                "interface custs.100: creating interface: protocol not supported",
                "interface custs.200.7: creating interface: creating parent interface custs.200: "
                "protocol not supported",
                "interface custs.300.7: creating interface: protocol not supported"}));
  EXPECT_TRUE(nl_.LinkNamed("custs.400"));
  EXPECT_TRUE(nl_.LinkNamed("custs.300")) << "its 802.1Q parent was made before the refusal";
}

}  // namespace
}  // namespace marrowgate::kernel
