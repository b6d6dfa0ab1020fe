// The daemon wired on a platform of fakes: events from the fake kernel, the
// fake lease database and the collector reach every service that reacts to
// them, and nothing reaches the real machine.
#include "app/daemon.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/daemon_metrics.h"
#include "base/liveness.h"
#include "base/steady_clock.h"
#include "base/timer.h"
#include "kernel/records.h"
#include "registry/state_file.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_kea_driver.h"
#include "tests/fakes/fake_netlink.h"
#include "tests/fakes/fake_notifier.h"
#include "tests/fakes/fake_process.h"
#include "tests/fakes/fake_ra.h"
#include "tests/fakes/memory_file_system.h"
#include "tests/support/eventually.h"
#include "tests/support/subprocess.h"

namespace marrowgate::app {
namespace {

using namespace std::chrono_literals;
using marrowgate::testing::Eventually;

// Lives only in the in-memory file system; the harness puts the same path in the config and waits
// on it, so both sides mean one file.
constexpr char kRadvdPath[] = "/etc/radvd/radvd.conf";

// The argument vector of one nft call that touches a single set element. NftRan compares whole
// vectors, so the inner quotes around the name and the split into seven arguments must match what
// the daemon passes, and a call carrying two names would not match.
std::vector<std::string> NftArgs(const std::string& verb, const std::string& name) {
  return {verb, "element", "inet filter", "customer_interfaces", "{", "\"" + name + "\"", "}"};
}

// The value of one series in a scrape; nullopt when the scrape lacks it.
std::optional<double> Sample(const std::string& scrape, const std::string& series) {
  // The newline before and the space after pin the whole series name: asking for a_total finds
  // neither b_a_total nor a_total{kind="x"}. The value starts right behind the key, and stod stops
  // at the end of its line.
  const std::string key = "\n" + series + " ";
  const size_t at = scrape.find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::stod(scrape.substr(at + key.size()));
}

// True when the file has a block for exactly this interface. The " {" after the name keeps
// custs.10 from matching custs.100, and a missing file counts as not listing it, so a test for
// removal has to check separately that the file exists.
bool Lists(const std::optional<std::string>& radvd_file, const std::string& name) {
  return radvd_file && radvd_file->find("\ninterface " + name + " {\n") != std::string::npos;
}

// A daemon on fakes, run on a thread of its own until the test ends.
class Harness {
 public:
  // Sets up what the tests share; a test changes config_ or swaps a fake between this and Start or
  // Launch, because the daemon is handed them there. The delays of 1ms keep the batched nftables
  // and radvd updates from slowing the tests.
  Harness() {
    config_ = config::Default();
    config_.RegistryPath = dir_ / "registry.json";
    config_.CustomerPrefixes = {*ParsePrefix("10.0.0.0/8")};
    config_.NftablesUpdateDelay = 1ms;
    config_.RadvdUpdateDelay = 1ms;
    config_.RadvdConfigPath = kRadvdPath;
    config_.RadvdEnabled = true;
    config_.ManageSysctls = true;
    // The directories for the sysctl files have to be there before the daemon writes gc_thresh
    // values into them.
    for (const char* family : {"ipv4", "ipv6"}) {
      files_->MakeDirs(std::string("/proc/sys/net/") + family + "/neigh/default");
    }
    // The trunk that AddSubscriber names as the parent of its VLAN links.
    nl_->AddLink("custs");
  }
  // Needed although run_ joins by itself: a jthread's destructor signals its own stop source,
  // which Run never sees, so without root_ being stopped first the join would wait forever.
  // result_ would also be destroyed before the thread that writes it had ended.
  ~Harness() { Stop(); }

  // Runs the daemon and waits until its listener takes events.
  void Start() {
    // A failed assertion leaves only this function, not the calling test, which then goes on with
    // a daemon that may not be listening.
    Launch();
    ASSERT_TRUE(Logged("netlink listener started")) << sink_->All();
  }
  // Runs the daemon without waiting for anything.
  void Launch() {
    // Built on the calling thread, so daemon_ can be used as soon as Launch returns. The wall
    // clock is a fake that tests move by hand, while the steady clock and the timers are real:
    // intervals pass on their own, but ages grow only through clock_->Advance.
    daemon_ = std::make_unique<Daemon>(
        config_, Logger(sink_, LogLevel::kDebug),
        Platform{
            .Netlink = nl_,
            .NetlinkEvents = events_,
            .Processes = processes_,
            .LeaseDatabase = lease_db_,
            .RaInterfaces = ra_interfaces_,
            .PacketSockets = packet_sockets_,
            .Files = files_,
            .Clock = clock_,
            .SteadyClock = std::make_shared<RealSteadyClock>(),
            .ServiceManager = notifier_,
            .Metrics = metrics_,
            .make_timers = [] { return std::make_unique<ThreadTimerFactory>(); },
        });
    // The lambda takes no stop token, so root_ is the only way to end Run. result_ is written on
    // this thread and may be read only after a join.
    run_ = std::jthread([this] { result_ = daemon_->Run(root_.get_token()); });
  }
  // Stops the daemon and waits for every task it started.
  void Stop() {
    // The order matters: the thread uses daemon_ until Run returns, so the join comes before the
    // reset. A second call does nothing, which lets a test stop early and the destructor stop
    // again. Afterwards daemon_ is null, so registry and index must be read before.
    root_.request_stop();
    if (run_.joinable()) run_.join();
    daemon_.reset();
  }

  // A new subscriber VLAN on the trunk, announced by the kernel; returns its index.
  int AddSubscriber(const std::string& name, int64_t vlan) {
    // The link and its router-advertisement entry are in the fakes before the event goes out, so a
    // service that looks the interface up in reaction to the event finds it.
    const int index = nl_->AddVlanLink(name, "custs", vlan);
    ra_interfaces_->SetSimple(name, index);
    Deliver(kernel::LinkUpdate{.Type = kernel::kRtmNewLink, .Link = nl_->LinkNamed(name)->Link});
    return index;
  }
  void AddRoute(int index, const char* dst) { RouteEvent(kernel::kRtmNewRoute, index, dst); }
  void RemoveRoute(int index, const char* dst) { RouteEvent(kernel::kRtmDelRoute, index, dst); }
  // Sends the event alone; the fake kernel's own routes are left as they are. dst must be a valid
  // prefix, since the parse result is dereferenced unchecked.
  void RouteEvent(int type, int index, const char* dst) {
    Deliver(kernel::RouteUpdate{
        .Type = type, .Route = kernel::Route{.LinkIndex = index, .Dst = *ParsePrefix(dst)}});
  }
  // Hands the update to the listener and returns once it has been handled.
  template <typename Update>
  void Deliver(Update update) {
    // Because Settle follows Send, tests can check the index and the registry directly after a
    // call. Work the services do later, such as nft runs and file writes, still has to be polled
    // for.
    ASSERT_TRUE(events_->Send(std::move(update)));
    ASSERT_TRUE(events_->Settle());
  }

  // Looks through everything logged so far, so a message from before the call counts too.
  bool Logged(const std::string& message) {
    return Eventually([&] { return !sink_->WithMessage(message).empty(); });
  }
  // Waits until nft has been run with exactly `args`.
  bool NftRan(const std::vector<std::string>& args) {
    // Searches the whole history of calls, so an add still counts after a later delete of the same
    // name.
    return Eventually([&] {
      for (const auto& call : processes_->Calls()) {
        if (call.Program == "nft" && call.Args == args) return true;
      }
      return false;
    });
  }
  // The predicate gets nullopt while the file does not exist, so it has to decide what absence
  // means.
  bool RadvdFile(const std::function<bool(const std::optional<std::string>&)>& pred) {
    return files_->WaitFor(kRadvdPath, pred);
  }

  marrowgate::testing::TempDir dir_;
  config::Config config_;
  // This and the fakes below are shared with the daemon, so a test can still read logs, files,
  // messages and metrics after Stop has destroyed it.
  std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
  std::shared_ptr<marrowgate::testing::FakeNetlink> nl_ =
      std::make_shared<marrowgate::testing::FakeNetlink>();
  std::shared_ptr<marrowgate::testing::FakeSubscriber> events_ =
      std::make_shared<marrowgate::testing::FakeSubscriber>();
  std::shared_ptr<marrowgate::testing::FakeProcessRunner> processes_ =
      std::make_shared<marrowgate::testing::FakeProcessRunner>();
  std::shared_ptr<kea::testing::FakeDriver> lease_db_ =
      std::make_shared<kea::testing::FakeDriver>();
  std::shared_ptr<ra::testing::FakeLookup> ra_interfaces_ =
      std::make_shared<ra::testing::FakeLookup>();
  std::shared_ptr<ra::testing::FakeSockets> packet_sockets_ =
      std::make_shared<ra::testing::FakeSockets>();
  std::shared_ptr<marrowgate::testing::MemoryFileSystem> files_ =
      std::make_shared<marrowgate::testing::MemoryFileSystem>();
  std::shared_ptr<marrowgate::testing::FakeClock> clock_ =
      std::make_shared<marrowgate::testing::FakeClock>();
  std::shared_ptr<marrowgate::testing::FakeNotifier> notifier_ =
      std::make_shared<marrowgate::testing::FakeNotifier>();
  std::shared_ptr<metrics::Registry> metrics_ = std::make_shared<metrics::Registry>();
  std::unique_ptr<Daemon> daemon_;
  // The one stop signal for the daemon; a test may trigger it before Launch or from inside a
  // fake's call.
  std::stop_source root_;
  std::jthread run_;
  // What Run returned; meaningful once run_ has been joined.
  Status result_;
};

// One subscriber and one route, followed to each consumer. A fresh harness per mode keeps the sent
// frames and files of one round out of the next.
TEST(DaemonWiring, ASubscriberInterfaceReachesIndexNftablesAndRouterAdvertisements) {
  for (const std::string mode : {"radvd", "native"}) {
    SCOPED_TRACE(mode);
    Harness h;
    h.config_.RAMode = mode;
    h.Start();
    const int index = h.AddSubscriber("custs.100", 100);
    h.AddRoute(index, "10.1.2.0/24");

    // No polling here: Deliver has already waited for the route to be handled. The nft run and the
    // advertisement come from services with their own timing, so those are waited for.
    EXPECT_EQ(h.daemon_->index().LookupIP("10.1.2.7").Interface.str(), "custs.100");
    EXPECT_TRUE(h.NftRan(NftArgs("add", "custs.100")));
    if (mode == "radvd") {
      EXPECT_TRUE(h.RadvdFile([](const auto& file) { return Lists(file, "custs.100"); }));
    } else {
      // Fatal, since the next line takes element 0 of the list.
      ASSERT_TRUE(Eventually([&] { return !h.packet_sockets_->sent().empty(); }));
      const auto frame = h.packet_sockets_->sent()[0];
      EXPECT_EQ(frame.Ifindex, index);
      // An Ethernet header is 14 bytes: two addresses of 6 bytes each, then the EtherType at
      // offsets 12 and 13. The length is checked first so that reading them stays in bounds.
      ASSERT_GE(frame.Frame.size(), 14u);
      EXPECT_EQ(frame.Frame[12], 0x86);  // an IPv6 frame
      EXPECT_EQ(frame.Frame[13], 0xdd);
    }
    // The sysctls went to the platform's file system, not the machine's.
    EXPECT_EQ(h.files_->Read("/proc/sys/net/ipv6/neigh/default/gc_thresh3"), "16384\n");

    // Joins the thread, which makes result_ readable and lets the shutdown finish its last write
    // of the state file.
    h.Stop();
    EXPECT_TRUE(h.result_.has_value()) << h.result_.error().Text();
    // The final write of the state file went through the platform too.
    const auto state = h.files_->Read(h.config_.RegistryPath);
    ASSERT_TRUE(state.has_value());
    EXPECT_NE(state->find("\"custs.100\""), std::string::npos) << *state;
  }
}

TEST(DaemonWiring, AnInterfaceTheCollectorRemovesLeavesNftablesAndTheRadvdFile) {
  Harness h;
  h.config_.RAMode = "radvd";
  h.config_.GC.Enabled = true;
  // Sweeps run every 5ms of real time, but the fake clock stands still, so no sweep finds the
  // interface old enough until the test advances it.
  h.config_.GC.Interval = 5ms;
  h.config_.InterfaceGC.Enabled = true;
  h.Start();
  const int index = h.AddSubscriber("custs.100", 100);
  // Empty from the removal of its only route on.
  h.AddRoute(index, "10.1.2.0/24");
  h.RemoveRoute(index, "10.1.2.0/24");
  // Both must be seen before the clock moves. Otherwise the collector could remove the interface
  // before it was ever published, and the deletion below would have nothing to undo.
  ASSERT_TRUE(h.NftRan(NftArgs("add", "custs.100")));
  ASSERT_TRUE(h.RadvdFile([](const auto& file) { return Lists(file, "custs.100"); }));

  // Old and empty for longer than both limits on the daemon's wall clock.
  h.clock_->Advance(h.config_.InterfaceGC.MinAge + h.config_.InterfaceGC.EmptyFor);
  EXPECT_TRUE(h.NftRan(NftArgs("delete", "custs.100")));
  // Requires the file to exist, because a missing file would satisfy the second half alone.
  EXPECT_TRUE(
      h.RadvdFile([](const auto& file) { return file.has_value() && !Lists(file, "custs.100"); }));
  EXPECT_FALSE(h.daemon_->registry().GetInterface("custs.100").has_value());
  const std::string scrape = h.metrics_->Render();
  // Exactly one removal, but at least one sweep, since sweeps go on every 5ms. A series missing
  // from the scrape fails both checks: nullopt is unequal to 1 and orders below it.
  EXPECT_EQ(Sample(scrape, R"(marrowgate_gc_removed_total{kind="interface"})"), 1) << scrape;
  EXPECT_GE(Sample(scrape, "marrowgate_gc_sweeps_total"), 1) << scrape;
}

TEST(DaemonWiring, ALeaseEndFromTheDatabaseMarksTheRoute) {
  Harness h;
  // The password file is written to the real temporary directory, not to the in-memory file
  // system.
  std::ofstream((h.dir_ / "password")) << "secret\n";
  h.config_.KeaPostgres.Enabled = true;
  h.config_.KeaPostgres.PasswordFile = (h.dir_ / "password");
  // The lease is active when the daemon reconciles at start: only the
  // notification can mark the route.
  h.lease_db_->SetTable("lease4",
                        {.Rows = {std::to_string((10LL << 24) | (1 << 16) | (2 << 8) | 7)}});
  h.lease_db_->SetTable("lease6", {});
  h.Start();
  // Both waits come before the route exists. The start-up reconciliation is then over and cannot
  // be what marks it, and the notification is not sent before anyone listens.
  ASSERT_TRUE(h.lease_db_->WaitForListening());
  ASSERT_TRUE(h.Logged("reconciliation complete")) << h.sink_->All();
  const int index = h.AddSubscriber("custs.100", 100);
  h.AddRoute(index, "10.1.2.7/32");
  // The time the route was marked, or nullopt if it is unmarked. A missing interface or a route
  // count other than one gives nullopt as well, so the wait below succeeds only on the single
  // expected route.
  auto mark = [&] {
    const auto iface = h.daemon_->registry().GetInterface("custs.100");
    return iface && iface->Routes.size() == 1 ? iface->Routes[0].MarkedDeletedAt : std::nullopt;
  };
  ASSERT_FALSE(mark().has_value());

  h.lease_db_->Notify(R"({"op":"expire","address":"10.1.2.7","subnet_id":1})");
  ASSERT_TRUE(Eventually([&] { return mark().has_value(); })) << h.sink_->All();
  // Exact equality works because this test never advances the fake clock.
  EXPECT_EQ(*mark(), h.clock_->Now());
  const std::string scrape = h.metrics_->Render();
  EXPECT_EQ(Sample(scrape, "marrowgate_lease_notifications_total"), 1) << scrape;
  // The source label tells a mark made by the notification from one made by reconciliation.
  EXPECT_EQ(Sample(scrape, R"(marrowgate_lease_route_marks_total{source="notification"})"), 1);
  EXPECT_EQ(Sample(scrape, R"(marrowgate_lease_reconciliations_total{result="ok"})"), 1);
}

TEST(DaemonWiring, MetricsFollowTheKernelTheRegistryAndTheServices) {
  Harness h;
  h.config_.RAMode = "native";
  // Without this prefix the IPv6 route below would fall outside the customer prefixes and would
  // not be recorded.
  h.config_.CustomerPrefixes.push_back(*ParsePrefix("2001:db8::/32"));
  // The commit holds a quote so that the scrape has to show it escaped, as the first expected
  // series does.
  RegisterBuildInfo(*h.metrics_, "1.2.3", "abc\"def");
  h.Start();
  const int index = h.AddSubscriber("custs.100", 100);
  h.AddRoute(index, "10.1.2.0/24");
  h.AddRoute(index, "10.1.3.0/24");
  h.AddRoute(index, "2001:db8:1::/56");
  h.RemoveRoute(index, "10.1.3.0/24");
  // A route outside the customer prefixes is an event handled, not a record.
  h.AddRoute(index, "192.0.2.0/24");
  const uint8_t mac[] = {2, 0, 0, 0, 1, 7};
  h.Deliver(kernel::NeighUpdate{.Type = kernel::kRtmNewNeigh,
                                .Neigh = {.LinkIndex = index,
                                          .State = 2,
                                          .IP = *ParseAddr("2001:db8:1::7"),
                                          .MAC = {mac, mac + 6}}});
  // Marking keeps the record: the route still counts in marrowgate_routes and also shows up as
  // marked for deletion.
  ASSERT_TRUE(h.daemon_->registry().MarkRouteDeleted("custs.100", "10.1.2.0/24"));
  ASSERT_TRUE(h.NftRan(NftArgs("add", "custs.100")));
  ASSERT_TRUE(Eventually([&] { return !h.packet_sockets_->sent().empty(); }));

  std::string scrape;
  // Renders again on each try, since some counters are raised by services after the event was
  // handled. scrape lives outside the lambda so that a failure prints the last text seen.
  auto shows = [&](const std::string& series, double value) {
    return Eventually([&] {
      scrape = h.metrics_->Render();
      return Sample(scrape, series) == value;
    });
  };
  const struct {
    std::string series;
    double value;
  } expected[] = {
      {R"(marrowgate_build_info{version="1.2.3",commit="abc\"def"})", 1},
      {R"(marrowgate_kernel_events_total{kind="link",action="new"})", 1},
      {R"(marrowgate_kernel_events_total{kind="link",action="del"})", 0},
      {R"(marrowgate_kernel_events_total{kind="route",action="new"})", 4},
      {R"(marrowgate_kernel_events_total{kind="route",action="del"})", 1},
      {R"(marrowgate_kernel_events_total{kind="neighbor",action="new"})", 1},
      {R"(marrowgate_netlink_subscription_overruns_total{subscription="route"})", 0},
      {"marrowgate_interfaces", 1},
      {R"(marrowgate_routes{family="ipv4"})", 1},
      {R"(marrowgate_routes{family="ipv6"})", 1},
      {R"(marrowgate_neighbors{family="ipv4"})", 0},
      {R"(marrowgate_neighbors{family="ipv6"})", 1},
      {"marrowgate_routes_marked_for_deletion", 1},
      {"marrowgate_state_file_unsaved_changes", 1},
      {"marrowgate_kernel_scans_total", 1},
      {"marrowgate_kernel_scan_duration_seconds_count", 1},
      {R"(marrowgate_restore_results_total{kind="interface",result="failed"})", 0},
      {"marrowgate_nftables_flushes_total", 1},
      {R"(marrowgate_router_advertisements_total{result="sent"})", 1},
      {R"(marrowgate_router_advertisements_total{result="failed"})", 0},
      {R"(marrowgate_state_file_writes_total{result="ok"})", 0},
  };
  for (const auto& e : expected)
    EXPECT_TRUE(shows(e.series, e.value)) << e.series << "\n" << scrape;
  // Only the presence of this series is checked, as its value is a measured time.
  EXPECT_NE(scrape.find("\nmarrowgate_restore_duration_seconds "), std::string::npos);

  // The final writes on the way out are counted, and the time of the last.
  h.root_.request_stop();
  h.run_.join();
  scrape = h.metrics_->Render();
  EXPECT_GE(Sample(scrape, R"(marrowgate_state_file_writes_total{result="ok"})"), 1) << scrape;
  // Each successful write must add one observation to the histogram, so the two counts agree
  // whatever the number of writes.
  EXPECT_EQ(Sample(scrape, "marrowgate_state_file_write_duration_seconds_count"),
            Sample(scrape, R"(marrowgate_state_file_writes_total{result="ok"})"));
  EXPECT_EQ(Sample(scrape, "marrowgate_state_file_unsaved_changes"), 0);
  // The fake clock has not moved, so the time of the last write equals Now; the nanoseconds are
  // divided by 1e9 to give the seconds the metric reports.
  EXPECT_EQ(Sample(scrape, "marrowgate_state_file_last_sync_timestamp_seconds"),
            static_cast<double>(h.clock_->Now().UnixNanos()) / 1e9);
}

TEST(DaemonWiring, TellsTheServiceManagerEachStageReadyOnlyOnceEventsFlow) {
  Harness h;
  h.Start();
  // Ready means events are handled: one sent right after READY=1 is recorded.
  ASSERT_TRUE(h.notifier_->WaitFor([](const auto& sent) {
    return std::find(sent.begin(), sent.end(), "READY=1\nSTATUS=running") != sent.end();
  }));
  h.AddSubscriber("custs.100", 100);
  EXPECT_TRUE(h.daemon_->registry().GetInterface("custs.100").has_value());
  h.Stop();
  EXPECT_TRUE(h.result_.has_value()) << h.result_.error().Text();
  // Compares the whole list, so a repeated, extra or reordered message fails as well as a missing
  // one.
  EXPECT_EQ(h.notifier_->Sent(), (std::vector<std::string>{
                                     "STATUS=loading the state file",
                                     "STATUS=scanning the kernel",
                                     "STATUS=restoring the recorded state into the kernel",
                                     "READY=1\nSTATUS=running",
                                     "STOPPING=1\nSTATUS=stopping",
                                 }));
  EXPECT_TRUE(h.sink_->WithMessage("cannot notify the service manager").empty());
}

TEST(DaemonWiring, AnUnreachableServiceManagerIsReportedOnceAndTheDaemonRuns) {
  Harness h;
  // Replaced before Start, because the daemon receives the notifier when it is built.
  h.notifier_ = std::make_shared<marrowgate::testing::FakeNotifier>(std::nullopt, /*fail=*/true);
  h.Start();
  const int index = h.AddSubscriber("custs.100", 100);
  h.AddRoute(index, "10.1.2.0/24");
  EXPECT_EQ(h.daemon_->index().LookupIP("10.1.2.7").Interface.str(), "custs.100");
  h.Stop();
  EXPECT_TRUE(h.result_.has_value()) << h.result_.error().Text();
  // The fake records attempts even though they fail: one for each of the five stages, yet only a
  // single warning may be logged for them.
  EXPECT_GE(h.notifier_->Sent().size(), 5u);
  const auto warnings = h.sink_->WithMessage("cannot notify the service manager");
  ASSERT_EQ(warnings.size(), 1u) << h.sink_->All();
  EXPECT_NE(warnings[0].find("level=WARN"), std::string::npos) << warnings[0];
}

TEST(DaemonWiring, WatchdogPingsOnlyWhileNoTaskIsStuck) {
  Harness h;
  // Gives the notifier a watchdog interval of 100ms; the harness's default notifier is built
  // without one.
  h.notifier_ = std::make_shared<marrowgate::testing::FakeNotifier>(Duration(100ms));
  h.Start();
  // Counts the messages from index `from` on that start with the prefix; rfind with position 0 can
  // match only at the very start.
  auto count = [](const std::vector<std::string>& sent, const std::string& prefix, size_t from) {
    size_t n = 0;
    for (size_t i = from; i < sent.size(); ++i) n += sent[i].rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(
      h.notifier_->WaitFor([&](const auto& sent) { return count(sent, "WATCHDOG=1", 0) >= 2; }));

  // A periodic task that never comes back from its work.
  auto stuck = std::make_unique<Liveness::Task>(DefaultLiveness(), "stuck test task");
  stuck->Busy();
  const std::string withheld = "STATUS=watchdog ping withheld, stuck: ";
  // Waits for three withheld pings so that the check below spans several intervals, not one lucky
  // gap.
  ASSERT_TRUE(
      h.notifier_->WaitFor([&](const auto& sent) { return count(sent, withheld, 0) >= 3; }));
  const auto during = h.notifier_->Sent();
  // Pings sent before the task was noticed are legitimate, so counting starts at the first
  // withheld message. The search ends because the wait above saw at least three.
  size_t first = 0;
  while (during[first].rfind(withheld, 0) != 0) ++first;
  EXPECT_NE(during[first].find("stuck test task"), std::string::npos) << during[first];
  EXPECT_EQ(count(during, "WATCHDOG=1", first), 0u);
  EXPECT_GE(h.sink_->WithMessage("withholding watchdog ping, task stuck").size(), 1u)
      << h.sink_->All();

  // Back to waiting: the pings resume.
  stuck->Idle();
  // Taken after Idle, so only pings sent after the task recovered count.
  const size_t resumed_from = h.notifier_->Sent().size();
  ASSERT_TRUE(h.notifier_->WaitFor(
      [&](const auto& sent) { return count(sent, "WATCHDOG=1", resumed_from) >= 1; }));
  stuck.reset();

  // None once the listener has stopped.
  h.Stop();
  const auto sent = h.notifier_->Sent();
  const auto stopping = std::find(sent.begin(), sent.end(), "STOPPING=1\nSTATUS=stopping");
  // Fatal, because the offset computed next is meaningful only if the message was found.
  ASSERT_NE(stopping, sent.end());
  EXPECT_EQ(count(sent, "WATCHDOG=1", static_cast<size_t>(stopping - sent.begin())), 0u);
}

}  // namespace
}  // namespace marrowgate::app

namespace marrowgate::app {
namespace {

// A stop that arrives during start-up ends the step at hand and skips the
// rest: the daemon returns without error through the usual shutdown, with
// nothing recorded lost, and the kernel sees no more of the start-up work.
TEST(DaemonStartUp, AStopInAnyStepEndsTheStartPromptly) {
  // Large enough that stopping at the interface at hand, at most one handled, cannot be confused
  // with finishing all 40.
  constexpr int kSubscribers = 40;
  struct Case {
    // Also the value expected in the step field of the log line.
    const char* step;
    // Where the stop arrives: before the start, or at the first call of a
    // kernel operation.
    const char* stop_at;
    bool recorded;   // the state file lists the subscribers
    bool in_kernel;  // the kernel has the subscriber links
  };
  // A null stop_at means the stop is already requested when Run begins. The scan case starts with
  // links and no records, the restore case with records and no links, so each has work left for
  // its step to abandon.
  const Case cases[] = {
      {"loading the state file", nullptr, true, false},
      {"scanning the kernel", "RouteListAll", false, true},
      {"restoring the recorded state", "LinkAdd", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    Harness h;
    h.config_.RAMode = "native";
    if (c.recorded) {
      registry::State state = registry::NewState(Time::Now());
      for (int i = 1; i <= kSubscribers; ++i) {
        const std::string name = fmt::format("custs.{}", i);
        registry::Interface& iface = state.GetOrCreateInterface(name, i, std::nullopt, Time::Now());
        iface.AddRouteObserved(fmt::format("10.1.{}.0/24", i), "unicast", {}, Time::Now());
      }
      std::string text;
      ASSERT_TRUE(registry::EncodeState(state, text));
      // Goes to the real disk, where the load reads it. The daemon's own writes land in files_, so
      // a state file found there later must have come from the daemon.
      std::ofstream(h.config_.RegistryPath) << text;
    }
    if (c.in_kernel) {
      for (int i = 1; i <= kSubscribers; ++i) {
        h.nl_->AddVlanLink(fmt::format("custs.{}", i), "custs", i);
      }
    }
    if (c.stop_at) {
      // The stop is raised from inside the kernel call, while the step is in the middle of its
      // work.
      h.nl_->OnCall(c.stop_at, [&h] { h.root_.request_stop(); });
    } else {
      h.root_.request_stop();
    }
    // Start would not do here: it waits for the listener, which these runs never reach.
    h.Launch();
    // Joins without Stop, since the registry of the still existing daemon is read below.
    h.run_.join();

    ASSERT_TRUE(h.result_.has_value()) << h.result_.error().Text();
    const auto stopped = h.sink_->WithMessage("stop requested during start-up");
    ASSERT_EQ(stopped.size(), 1u) << h.sink_->All();
    EXPECT_NE(stopped[0].find(fmt::format("step=\"{}\"", c.step)), std::string::npos) << stopped[0];
    EXPECT_TRUE(h.sink_->WithMessage("netlink listener started").empty());
    // At most the interface at hand when the stop came.
    EXPECT_LE(h.nl_->CallsOf("LinkAdd").size(), 1u);
    const size_t recorded = h.daemon_->registry().ListInterfaces().size();
    if (c.recorded) {
      EXPECT_EQ(recorded, static_cast<size_t>(kSubscribers)) << "nothing recorded is lost";
    } else {
      EXPECT_LE(recorded, 1u) << "the scan ended at the interface at hand";
    }
    if (c.stop_at) {
      // The periodic writer, started by then, made its final write.
      const auto file = h.files_->Read(h.config_.RegistryPath);
      ASSERT_TRUE(file.has_value());
      if (c.recorded) {
        // The last subscriber stands for the full list: a state cut short at the stop would lack
        // custs.40.
        EXPECT_NE(file->find(fmt::format("\"custs.{}\"", kSubscribers)), std::string::npos);
      }
    } else {
      EXPECT_TRUE(h.nl_->Calls().empty()) << "nothing after the load touched the kernel";
    }
  }
}

}  // namespace
}  // namespace marrowgate::app
