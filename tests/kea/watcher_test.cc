// The watcher's logic on a fake database, with the real registry and index.
#include "kea/watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/stop.h"
#include "kea/conn_string.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_kea_driver.h"
#include "tests/fakes/fake_steady_clock.h"
#include "tests/support/eventually.h"

namespace marrowgate::kea {
namespace {

using namespace std::chrono_literals;
using marrowgate::testing::FakeClock;
using marrowgate::testing::FakeSteadyClock;
using testing::FakeDriver;

// Two wall-clock times an hour apart, so a test can tell a mark that was kept from one set anew.
const Time kEarlier = Time::FromUnix(1'800'000'000, 0);
const Time kLater = Time::FromUnix(1'800'003'600, 0);

// Two fake clocks are at work: clock_ supplies the time written into a mark, while steady_ drives
// the poll ticks and the restart pause. Neither moves unless a test moves it, so hours of polling
// take no real time.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mg-kea-watcher-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The line break is deliberate: NewWatcher has to strip it before it uses the password.
    std::ofstream(dir_ + "/password") << "secret\n";
    clock_.Set(kEarlier);
    registry_ =
        std::make_unique<registry::Registry>(dir_ + "/registry.json", Logger(), clock_, fs_);
    cfg_.Enabled = true;
    cfg_.Host = "db.example";
    cfg_.Port = 5432;
    cfg_.Database = "kea";
    cfg_.User = "marrowgate";
    cfg_.PasswordFile = dir_ + "/password";
    cfg_.PollInterval = 60min;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Reads cfg_, driver_ and timing_ at the moment of the call, so a test must change them first.
  // Returns null after recording a failure if the watcher cannot be built.
  std::unique_ptr<Watcher> NewTestWatcher(LogLevel level = LogLevel::kDebug) {
    auto w = NewWatcher(cfg_, *registry_, index_, Logger(sink_, level), driver_, timing_, steady_);
    EXPECT_TRUE(w.has_value()) << w.error().Text();
    return w ? std::move(*w) : nullptr;
  }

  // A route recorded in the registry and the index.
  void AddRoute(const std::string& iface, const std::string& dst) {
    registry_->AddRouteObserved(iface, 100, std::nullopt, dst, "unicast", {});
    ASSERT_TRUE(index_.AddIP(iface, dst).has_value());
  }

  // No value means the route is there without a mark. A missing interface or route also returns no
  // value but fails the test, so a mistyped name cannot pass as unmarked.
  std::optional<Time> MarkOf(const std::string& iface, const std::string& dst) {
    auto i = registry_->GetInterface(iface);
    EXPECT_TRUE(i.has_value()) << iface;
    if (!i) return std::nullopt;
    for (const auto& r : i->Routes) {
      if (r.Dst == dst) return r.MarkedDeletedAt;
    }
    ADD_FAILURE() << "no route " << dst << " on " << iface;
    return std::nullopt;
  }

  // One cell makes one row, since both lease queries select a single column. A cell of
  // std::nullopt is a NULL.
  static FakeDriver::Table Rows(std::vector<FakeDriver::Cell> rows) {
    return FakeDriver::Table{.Rows = rows};
  }

  // Waits until a record with `msg` has been logged `n` times.
  bool WaitForLog(const std::string& msg, size_t n = 1) {
    // This waits in real time, because the records come from the watcher's real threads even
    // though its clock is fake.
    return marrowgate::testing::Eventually([&] { return sink_->WithMessage(msg).size() >= n; });
  }
  size_t Count(const std::string& msg) const { return sink_->WithMessage(msg).size(); }

  std::string dir_;
  FakeClock clock_;
  RealFileSystem fs_;
  std::unique_ptr<registry::Registry> registry_;
  index::Index index_;
  std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
  std::shared_ptr<FakeDriver> driver_ = std::make_shared<FakeDriver>();
  config::KeaPostgresConfig cfg_;
  FakeSteadyClock steady_;
  // The reconnect limits are only handed to the driver. The restart delay runs on the fake steady
  // clock, so its five seconds pass only when a test advances it.
  WatcherTiming timing_{.ListenerMinReconnect = 10ms,
                        .ListenerMaxReconnect = 40ms,
                        .ListenerRestartDelay = 5s,
                        .ConnMaxLifetime = 30s};
};

bool Contains(const std::string& line, const std::string& part) {
  return line.find(part) != std::string::npos;
}

TEST_F(WatcherTest, NotificationMarksTheRouteItsAddressResolvesTo) {
  struct Case {
    const char* Route;
    const char* Payload;
    const char* WantLog;
  };
  const Case cases[] = {
      {"10.0.0.7/32", R"({"op":"delete","address":"10.0.0.7","subnet_id":1})",
       "interface=custs.100 prefix=10.0.0.7/32 reason=lease_delete"},
      {"10.0.0.8/29", R"({"op":"expire","address":"10.0.0.10","subnet_id":1})",
       "interface=custs.100 prefix=10.0.0.8/29 reason=lease_expire"},
      {"10.0.1.7/32", R"({"op":"delete","address":"10.0.1.7/32"})",
       "interface=custs.100 prefix=10.0.1.7/32 reason=lease_delete"},
      {"2001:db8::1/128", R"({"op":"decline","address":"2001:DB8::1","subnet_id":7})",
       "interface=custs.100 prefix=2001:db8::1/128 reason=lease_decline"},
  };
  auto watcher = NewTestWatcher();
  for (const auto& c : cases) {
    // The routes pile up on one interface from case to case, but the log starts empty each time,
    // so exactly one mark line must come from this payload.
    sink_->Clear();
    AddRoute("custs.100", c.Route);
    // The call handles the payload on this thread, so the result can be checked without waiting.
    watcher->HandleNotification(c.Payload);
    EXPECT_TRUE(MarkOf("custs.100", c.Route).has_value()) << c.Payload;
    const auto lines = sink_->WithMessage("marked route for deletion");
    ASSERT_EQ(lines.size(), 1u) << sink_->All();
    EXPECT_TRUE(Contains(lines[0], c.WantLog)) << lines[0];
    EXPECT_TRUE(Contains(lines[0], "component=kea-watcher")) << lines[0];
    EXPECT_TRUE(Contains(lines[0], "level=INFO")) << lines[0];
  }
}

TEST_F(WatcherTest, AlreadyMarkedOrUnknownAddressesLogNothingAtInfo) {
  AddRoute("custs.100", "10.0.0.7/32");
  auto watcher = NewTestWatcher();
  const std::string payload = R"({"op":"delete","address":"10.0.0.7","subnet_id":1})";
  watcher->HandleNotification(payload);
  // The route is already marked, so the repeat changes nothing and adds no second INFO record.
  watcher->HandleNotification(payload);
  EXPECT_EQ(sink_->WithMessage("marked route for deletion").size(), 1u);

  watcher->HandleNotification(R"({"op":"delete","address":"10.9.9.9"})");
  const auto none = sink_->WithMessage("no route found for lease IP");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(Contains(none[0], "level=DEBUG") && Contains(none[0], "ip=10.9.9.9")) << none[0];
  // The payload has no subnet_id, and it is logged as 0.
  EXPECT_TRUE(Contains(sink_->WithMessage("received lease event").back(),
                       "op=delete address=10.9.9.9 subnet_id=0"));
}

TEST_F(WatcherTest, BadPayloadsAreLoggedAndSkipped) {
  struct Case {
    const char* Payload;
    const char* WantMsg;
    const char* WantAttr;
  };
  // The first payload is valid JSON whose address is the number for 10.0.0.7. It must be refused
  // for its type, not matched to the route. A payload without an address does parse and fails only
  // at the address check.
  const Case cases[] = {
      {R"({"op":"delete","address":167772167,"subnet_id":1})", "failed to parse lease event",
       R"(payload="{\"op\":\"delete\",\"address\":167772167,\"subnet_id\":1}")"},
      {"not json", "failed to parse lease event", R"(payload="not json")"},
      {R"({"op":"delete","address":"10.0.0.300"})", "invalid IP in lease event",
       "address=10.0.0.300"},
      {R"({"op":"delete"})", "invalid IP in lease event", R"(address="")"},
  };
  AddRoute("custs.100", "10.0.0.7/32");
  auto watcher = NewTestWatcher();
  for (const auto& c : cases) {
    sink_->Clear();
    watcher->HandleNotification(c.Payload);
    const auto lines = sink_->WithMessage(c.WantMsg);
    ASSERT_EQ(lines.size(), 1u) << c.Payload << "\n" << sink_->All();
    EXPECT_TRUE(Contains(lines[0], "level=WARN")) << lines[0];
    EXPECT_TRUE(Contains(lines[0], c.WantAttr)) << lines[0];
  }
  // None of the payloads may mark the route, not even the one whose number equals its address.
  EXPECT_FALSE(MarkOf("custs.100", "10.0.0.7/32").has_value());
}

TEST_F(WatcherTest, ReconciliationMarksAndUnmarksAgainstActiveLeases) {
  AddRoute("custs.100", "10.0.0.7/32");        // lease: unchanged
  AddRoute("custs.100", "10.0.0.9/32");        // no lease: marked
  AddRoute("custs.101", "10.0.0.20/32");       // marked, lease: unmarked
  AddRoute("custs.101", "10.0.0.21/32");       // marked, no lease: keeps its mark time
  AddRoute("custs.102", "10.0.0.8/29");        // only 10.0.0.10 leased: marked
  AddRoute("custs.102", "10.0.0.16/29");       // 10.0.0.16 leased: unchanged
  AddRoute("custs.103", "2001:db8::1/128");    // "2001:DB8::1" leased: unchanged
  AddRoute("custs.103", "2001:db8:100::/56");  // delegated prefix leased: unchanged
  // Both marks are set while the clock still shows kEarlier. Moving it to kLater afterwards makes
  // a mark set by the reconciliation recognisable.
  ASSERT_TRUE(registry_->MarkRouteDeleted("custs.101", "10.0.0.20/32"));
  ASSERT_TRUE(registry_->MarkRouteDeleted("custs.101", "10.0.0.21/32"));
  clock_.Set(kLater);
  auto ip4 = [](int a, int b, int c, int d) {
    return std::to_string((int64_t{a} << 24) | (b << 16) | (c << 8) | d);
  };
  // The last two values lie just outside the IPv4 range of 0 to 4294967295. They are dropped
  // without failing the run.
  driver_->SetTable("lease4", Rows({ip4(10, 0, 0, 7), ip4(10, 0, 0, 20), ip4(10, 0, 0, 10),
                                    ip4(10, 0, 0, 16), "-1", "4294967296"}));
  driver_->SetTable("lease6", Rows({"2001:DB8::1", "2001:db8:100::/56", "not an address"}));

  auto watcher = NewTestWatcher();
  ASSERT_TRUE(watcher->Reconcile({}).has_value());

  EXPECT_EQ(MarkOf("custs.100", "10.0.0.7/32"), std::nullopt);
  // Newly marked, so it carries the time of this reconciliation.
  EXPECT_EQ(MarkOf("custs.100", "10.0.0.9/32"), kLater);
  EXPECT_EQ(MarkOf("custs.101", "10.0.0.20/32"), std::nullopt);
  // Still without a lease, but the old time stays; marking again does not restart the clock for a
  // route.
  EXPECT_EQ(MarkOf("custs.101", "10.0.0.21/32"), kEarlier);
  EXPECT_EQ(MarkOf("custs.102", "10.0.0.8/29"), kLater);
  EXPECT_EQ(MarkOf("custs.102", "10.0.0.16/29"), std::nullopt);
  EXPECT_EQ(MarkOf("custs.103", "2001:db8::1/128"), std::nullopt);
  EXPECT_EQ(MarkOf("custs.103", "2001:db8:100::/56"), std::nullopt);

  const auto done = sink_->WithMessage("reconciliation complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(Contains(done[0], "active_leases=6 routes_marked=2 routes_unmarked=1")) << done[0];
  EXPECT_EQ(sink_->WithMessage("marked route for deletion during reconciliation").size(), 2u);
  const auto unmarked = sink_->WithMessage("unmarked route during reconciliation");
  ASSERT_EQ(unmarked.size(), 1u);
  EXPECT_TRUE(Contains(unmarked[0], "interface=custs.101 prefix=10.0.0.20/32 reason=lease_exists"))
      << unmarked[0];
  EXPECT_TRUE(Contains(sink_->WithMessage("got active leases")[0], "count=6"));

  // The filtering on state and lifetime happens in the SQL, so the text is compared exactly. The
  // order shows that lease4 is read before lease6.
  EXPECT_EQ(driver_->queries(),
            (std::vector<std::string>{
                "SELECT address FROM lease4\nWHERE state = 0 AND valid_lifetime > 0",
                "SELECT address FROM lease6\nWHERE state = 0 AND valid_lifetime > 0",
            }));
  EXPECT_EQ(driver_->conn_max_lifetime(), Duration(30s));
}

TEST_F(WatcherTest, CandidateRecordsOnlyAtDebug) {
  AddRoute("custs.100", "10.0.0.9/32");
  auto watcher = NewTestWatcher(LogLevel::kInfo);
  ASSERT_TRUE(watcher->Reconcile({}).has_value());
  // The level affects only what is logged: the route is marked all the same, and the summary still
  // appears at INFO.
  EXPECT_TRUE(MarkOf("custs.100", "10.0.0.9/32").has_value());
  EXPECT_TRUE(sink_->WithMessage("marked route for deletion during reconciliation").empty());
  EXPECT_EQ(sink_->WithMessage("reconciliation complete").size(), 1u);
}

TEST_F(WatcherTest, DatabaseFailuresLeaveTheRegistryAlone) {
  AddRoute("custs.100", "10.0.0.7/32");
  AddRoute("custs.100", "10.0.0.9/32");
  const auto good4 = Rows({std::to_string((10LL << 24) | 7)});
  const auto good6 = Rows({"2001:db8::1"});
  struct Case {
    const char* Name;
    std::optional<std::string> OpenError;
    FakeDriver::Table Lease4;
    FakeDriver::Table Lease6;
    const char* Want;
  };
  // Each table can fail at three points: when queried, when a row is scanned and when the
  // iteration ends. The scan4 and iterate4 cases deliver a good row first, so partly read leases
  // must be thrown away too.
  const Case cases[] = {
      {"open", "bad driver", good4, good6, "opening database: bad driver"},
      {"query4",
       std::nullopt,
       {.QueryError = "connection refused"},
       good6,
       "getting active leases: querying lease4: connection refused"},
      {"scan4", std::nullopt, Rows({"167772167", std::nullopt}), good6,
       "getting active leases: scanning lease4 row: NULL cannot be read as a value"},
      {"iterate4",
       std::nullopt,
       {.Rows = {"167772167"}, .IterateError = "connection lost"},
       good6,
       "getting active leases: iterating lease4: connection lost"},
      {"query6",
       std::nullopt,
       good4,
       {.QueryError = "relation \"lease6\" does not exist"},
       "getting active leases: querying lease6: relation \"lease6\" does not exist"},
      {"scan6", std::nullopt, good4, Rows({std::nullopt}),
       "getting active leases: scanning lease6 row: NULL cannot be read as a value"},
      {"iterate6",
       std::nullopt,
       good4,
       {.Rows = {}, .IterateError = "canceled"},
       "getting active leases: iterating lease6: canceled"},
  };
  auto watcher = NewTestWatcher();
  // All cases compare with this one snapshot, so a change made by any of them would also fail the
  // ones after it.
  const registry::State before = registry_->Snapshot();
  for (const auto& c : cases) {
    // The new driver has to be in place before the watcher is built, since the watcher is given
    // driver_ at that point.
    driver_ = std::make_shared<FakeDriver>();
    watcher = NewTestWatcher();
    // The failure is set after the watcher exists, and Reconcile reports it: the database is
    // opened there and not in NewWatcher.
    if (c.OpenError) driver_->FailOpen(*c.OpenError);
    driver_->SetTable("lease4", c.Lease4);
    driver_->SetTable("lease6", c.Lease6);
    auto result = watcher->Reconcile({});
    ASSERT_FALSE(result.has_value()) << c.Name;
    EXPECT_EQ(result.error().Text(), c.Want) << c.Name;
    EXPECT_EQ(registry_->Snapshot(), before) << c.Name;
  }
  // The guard was released on the failure paths, and an empty lease
  // database is no error: every unmarked route is marked.
  driver_->SetTable("lease4", Rows({}));
  driver_->SetTable("lease6", Rows({}));
  ASSERT_TRUE(watcher->Reconcile({}).has_value());
  // Success alone would not show that the guard is free, because a skipped run succeeds as well.
  // The marks show that this run did its work.
  EXPECT_TRUE(MarkOf("custs.100", "10.0.0.7/32").has_value());
  EXPECT_TRUE(MarkOf("custs.100", "10.0.0.9/32").has_value());
}

TEST_F(WatcherTest, AnOverlappingReconciliationIsSkipped) {
  AddRoute("custs.100", "10.0.0.9/32");
  auto watcher = NewTestWatcher();
  // Held queries keep the first run inside the database read, so the overlap does not depend on
  // timing.
  driver_->HoldQueries();
  auto first = std::async(std::launch::async, [&] { return watcher->Reconcile({}); });
  ASSERT_TRUE(driver_->WaitForHeldQuery());
  // A skipped cycle counts as success and returns at once, without waiting for the run in
  // progress.
  EXPECT_TRUE(watcher->Reconcile({}).has_value());
  const auto skipped = sink_->WithMessage("reconciliation already running, skipping this cycle");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_TRUE(Contains(skipped[0], "level=WARN"));
  // The first run is still waiting for its rows and the second did nothing, so no mark may exist
  // yet.
  EXPECT_FALSE(MarkOf("custs.100", "10.0.0.9/32").has_value());
  driver_->ReleaseQueries();
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(MarkOf("custs.100", "10.0.0.9/32").has_value());
  EXPECT_EQ(sink_->WithMessage("reconciliation complete").size(), 1u);
}

TEST_F(WatcherTest, RunReconcilesAtStartAndOnEveryTick) {
  const SteadyTime start = steady_.start();
  auto watcher = NewTestWatcher();
  {
    // The inner block ends this thread: the jthread's destructor requests a stop and joins, so the
    // shutdown record is there for the checks after it.
    std::jthread run([&](std::stop_token st) { watcher->Run(st); });
    ASSERT_TRUE(WaitForLog("listening for lease events"));
    // The initial run is done before the loop waits for its first tick.
    ASSERT_EQ(steady_.AwaitSleepers(), start + 60min);
    EXPECT_EQ(Count("reconciliation complete"), 1u);
    steady_.Advance(60min);
    ASSERT_EQ(steady_.AwaitSleepers(), start + 120min);
    EXPECT_EQ(Count("reconciliation complete"), 2u);

    // A run that outlasts two ticks is followed by one more run at once,
    // and the grid stays where it was.
    driver_->HoldQueries();
    // The clock now stands at 120 minutes, and the run for that tick is held.
    steady_.Advance(60min);
    ASSERT_TRUE(driver_->WaitForHeldQuery());
    // This takes the clock to 270 minutes, past the ticks at 180 and 240. The two missed ticks are
    // made up by one run, and the next deadline is 300, not 60 minutes after the late run.
    steady_.Advance(150min);
    driver_->ReleaseQueries();
    ASSERT_EQ(steady_.AwaitSleepers(), start + 300min);
    // The four are the initial run, those at 60 and 120 minutes, and the single catch-up run.
    EXPECT_EQ(Count("reconciliation complete"), 4u);
  }
  const auto started = sink_->WithMessage("starting Kea PostgreSQL watcher");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(Contains(started[0], "host=db.example database=kea poll_interval=1h0m0s"))
      << started[0];
  EXPECT_EQ(Count("Kea watcher shutting down"), 1u);
  const auto intervals = driver_->intervals();
  ASSERT_TRUE(intervals.has_value());
  EXPECT_EQ(intervals->MinReconnect, timing_.ListenerMinReconnect);
  EXPECT_EQ(intervals->MaxReconnect, timing_.ListenerMaxReconnect);
}

TEST_F(WatcherTest, ANonPositivePollIntervalMeansNoPeriodicRuns) {
  // Set before the watcher is built, because the configuration is passed in there.
  cfg_.PollInterval = Duration::zero();
  auto watcher = NewTestWatcher();
  std::jthread run([&](std::stop_token st) { watcher->Run(st); });
  // The loop still sleeps, but with a deadline that never comes, so only a stop wakes it. The
  // initial reconciliation takes place regardless.
  ASSERT_EQ(steady_.AwaitSleepers(), SteadyTime::max());
  EXPECT_EQ(Count("reconciliation complete"), 1u);
}

TEST_F(WatcherTest, ReconciliationFailuresInRunAreLogged) {
  // Every open fails, so both the initial run and the one at the first tick end in an error.
  driver_->FailOpen("unreachable");
  auto watcher = NewTestWatcher();
  {
    std::jthread run([&](std::stop_token st) { watcher->Run(st); });
    ASSERT_TRUE(steady_.AwaitSleepers().has_value());
    steady_.Advance(60min);
    // A new deadline after the failed tick shows that the loop carries on and keeps to its grid.
    ASSERT_EQ(steady_.AwaitSleepers(), steady_.start() + 120min);
  }
  const auto initial = sink_->WithMessage("initial reconciliation failed");
  ASSERT_EQ(initial.size(), 1u);
  EXPECT_TRUE(Contains(initial[0], "level=ERROR")) << initial[0];
  EXPECT_TRUE(Contains(initial[0], "error=\"opening database: unreachable\"")) << initial[0];
  // The periodic failure has a message of its own. The count is 1 although the initial record
  // contains the same words, since records are matched by their whole message.
  EXPECT_EQ(Count("reconciliation failed"), 1u);
}

TEST_F(WatcherTest, AFailedSubscriptionRestartsTheListenerTaskAfterAPause) {
  AddRoute("custs.100", "10.0.0.7/32");
  // Two refusals followed by success take the test through the pause twice before a listener
  // holds.
  driver_->FailListens(2, "permission denied");
  auto watcher = NewTestWatcher();
  std::jthread run([&](std::stop_token st) { watcher->Run(st); });
  for (size_t failure = 1; failure <= 2; ++failure) {
    ASSERT_TRUE(WaitForLog("listener error, will restart", failure));
    // The loop sits in the pause, and the next listener waits for its end.
    ASSERT_EQ(steady_.AwaitSleepers(), steady_.Now() + timing_.ListenerRestartDelay);
    // The count has not gone up during the pause: no new listener is made until the delay has
    // passed.
    EXPECT_EQ(driver_->listeners_created(), static_cast<int>(failure));
    // Only this step ends the pause. The two together move the clock by 10 seconds, which must not
    // shift the next tick.
    steady_.Advance(timing_.ListenerRestartDelay);
  }
  ASSERT_TRUE(driver_->WaitForListening());
  const auto restarts = sink_->WithMessage("listener error, will restart");
  ASSERT_EQ(restarts.size(), 2u);
  EXPECT_TRUE(Contains(restarts[0], "error=\"LISTEN lease_events: permission denied\""))
      << restarts[0];
  // Two refused listeners and the one now listening.
  EXPECT_EQ(driver_->listeners_created(), 3);
  // Ticks keep to the grid that started with the loop.
  ASSERT_EQ(steady_.AwaitSleepers(), steady_.start() + 60min);

  // The new listener task handles notifications; the empty one after a
  // reconnect is ignored.
  driver_->NotifyReconnected();
  driver_->Notify(R"({"op":"delete","address":"10.0.0.7","subnet_id":1})");
  // The payloads are handled on the watcher's thread, so the checks have to wait until the
  // driver's queue is empty.
  ASSERT_TRUE(driver_->WaitDrained());
  EXPECT_TRUE(MarkOf("custs.100", "10.0.0.7/32").has_value());
  // An empty notification passed on to the parser would have left a warning here.
  EXPECT_TRUE(sink_->WithMessage("failed to parse lease event").empty());
}

TEST_F(WatcherTest, ListenerEventsAreLoggedOnlyWithAnError) {
  auto watcher = NewTestWatcher();
  std::jthread run([&](std::stop_token st) { watcher->Run(st); });
  ASSERT_TRUE(driver_->WaitForListening());
  // Four events are raised and two records expected: the first two carry no error and stay silent.
  driver_->RaiseEvent(ListenerEvent::kConnected, std::nullopt);
  driver_->RaiseEvent(ListenerEvent::kReconnected, std::nullopt);
  driver_->RaiseEvent(ListenerEvent::kDisconnected, Error("server closed the connection"));
  driver_->RaiseEvent(ListenerEvent::kConnectionAttemptFailed, Error("Connection refused"));
  const auto lines = sink_->WithMessage("listener connection event");
  ASSERT_EQ(lines.size(), 2u);
  // The event is logged as its number: 1 for kDisconnected and 3 for kConnectionAttemptFailed.
  EXPECT_TRUE(Contains(lines[0], "level=ERROR") &&
              Contains(lines[0], "event=1 error=\"server closed the connection\""))
      << lines[0];
  EXPECT_TRUE(Contains(lines[1], "event=3 error=\"Connection refused\"")) << lines[1];
}

TEST_F(WatcherTest, ShutdownDoesNotWaitOutTheRestartPause) {
  driver_->FailListens(1, "refused");
  auto watcher = NewTestWatcher();
  std::stop_source stop;
  // A future can be waited on with a time limit, which joining a jthread does not allow. A stop
  // that goes unheard then fails the check below.
  auto run = std::async(std::launch::async, [&] { watcher->Run(stop.get_token()); });
  ASSERT_TRUE(WaitForLog("listener error, will restart"));
  // The loop must be in the pause before the stop is requested, otherwise the test would not
  // exercise waking from it.
  ASSERT_EQ(steady_.AwaitSleepers(), steady_.Now() + timing_.ListenerRestartDelay);
  stop.request_stop();
  // The fake clock is never advanced, so the five seconds cannot run out; the stop request alone
  // has to wake the loop. The 30 seconds are real time.
  EXPECT_EQ(run.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(sink_->WithMessage("Kea watcher shutting down").size(), 1u);
}

TEST_F(WatcherTest, NewWatcherReadsThePasswordFile) {
  auto watcher = NewTestWatcher();
  // Reconcile is what makes the driver open the database, and so what records the connection
  // string.
  ASSERT_TRUE(watcher->Reconcile({}).has_value());
  // The line break after the password is not part of it.
  EXPECT_EQ(driver_->opened_with(), std::vector<std::string>{BuildConnString(cfg_, "secret")});
  EXPECT_FALSE(Contains(sink_->All(), "secret"));

  cfg_.PasswordFile = dir_ + "/absent";
  // NewWatcher is called directly because NewTestWatcher would count the expected error as a test
  // failure. A missing password file is reported here, when the watcher is built, and not at the
  // first connection.
  auto missing = NewWatcher(cfg_, *registry_, index_, Logger(sink_, LogLevel::kDebug), driver_,
                            timing_, steady_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "reading password file: open " + dir_ + "/absent: No such file or directory");
}

}  // namespace
}  // namespace marrowgate::kea
