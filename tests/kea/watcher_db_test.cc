// The watcher end to end on a real PostgreSQL with Kea's schema and the
// shipped lease-event triggers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "db_fixture.h"
#include "kea/watcher.h"
#include "tests/support/eventually.h"

namespace marrowgate::kea::testing {
namespace {

using namespace std::chrono_literals;

// Each row is an active lease: state 0 with a lifetime of 3600 seconds, so it passes the watcher's
// filter of state = 0 and valid_lifetime > 0. The placeholder takes the address as a number, as
// Ip4 returns it.
constexpr const char* kLease4Insert =
    "INSERT INTO lease4 (address, valid_lifetime, expire, subnet_id, state) "
    "VALUES ({}, 3600, now() + interval '1 hour', 1, 0)";

std::string Ip4(int a, int b, int c, int d) {
  // The first octet is widened before the shift because 128 or more shifted by 24 no longer fits a
  // signed int.
  return std::to_string((int64_t{a} << 24) | (int64_t{b} << 16) | (c << 8) | d);
}

// Each test gets a temporary directory, a registry and an index of its own, and the log sink is
// how it follows the watcher's threads. The members are destroyed in reverse order, so run_ stands
// last: its thread uses everything above it.
class WatcherDbTest : public KeaDbTest {
 protected:
  void SetUp() override {
    KeaDbTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/mg-kea-wdb-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    registry_ =
        std::make_unique<registry::Registry>(dir_ + "/registry.json", Logger(), clock_, fs_);
    // The triggers must be in place before a test changes a lease, since PostgreSQL fires them
    // only for later changes.
    auto s = pg_->InstallLeaseEvents(db_);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
  }
  void TearDown() override {
    run_ = {};  // stops and joins the watcher before anything it uses goes
    watchers_.clear();
    // dir_ is still empty when SetUp returned early, and then there is nothing to remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Returns null, with a test failure recorded, if the watcher cannot be built. The fixture keeps
  // ownership; the returned pointer stays valid when watchers_ grows, because the vector moves
  // only the unique_ptrs.
  Watcher* MakeWatcher(const config::KeaPostgresConfig& cfg, const std::string& password) {
    // The temporary stream closes at the end of this statement, so the file is complete when
    // NewWatcher reads it. A second call in the same test overwrites the same file.
    std::ofstream(dir_ + "/password") << password << "\n";
    auto c = cfg;
    c.PasswordFile = dir_ + "/password";
    // These waits pass in real time here, so the reconnect and restart delays are kept to
    // milliseconds.
    auto w = NewWatcher(c, *registry_, index_, Logger(sink_, LogLevel::kDebug),
                        NewPgDriver(steady_clock_),
                        WatcherTiming{.ListenerMinReconnect = 20ms,
                                      .ListenerMaxReconnect = 200ms,
                                      .ListenerRestartDelay = 20ms,
                                      .ConnMaxLifetime = 30s},
                        steady_clock_);
    EXPECT_TRUE(w.has_value()) << w.error().Text();
    if (!w) return nullptr;
    watchers_.push_back(std::move(*w));
    return watchers_.back().get();
  }

  // The thread holds a reference, so the watcher must outlive it. Assigning an empty jthread to
  // run_ requests a stop and joins.
  void StartRun(Watcher& w) {
    run_ = std::jthread([&w](std::stop_token st) { w.Run(st); });
  }

  void AddRoute(const std::string& iface, const std::string& dst) {
    registry_->AddRouteObserved(iface, 100, std::nullopt, dst, "unicast", {});
    ASSERT_TRUE(index_.AddIP(iface, dst).has_value());
  }

  // An unknown interface or route also gives false, just like a route without a mark.
  bool Marked(const std::string& iface, const std::string& dst) {
    auto i = registry_->GetInterface(iface);
    if (!i) return false;
    for (const auto& r : i->Routes) {
      if (r.Dst == dst) return r.MarkedDeletedAt.has_value();
    }
    return false;
  }

  // Waits for a condition the watcher's threads bring about.
  template <typename Pred>
  bool Eventually(Pred pred) {
    // The name is spelled out in full because a plain testing:: would find this file's own
    // kea::testing namespace. Thirty seconds is only the limit for a slow server; the wait ends as
    // soon as the condition holds.
    return marrowgate::testing::Eventually(pred, 30s, 10ms);
  }
  // Counts from the start of the test, as nothing here clears the sink.
  bool WaitForLog(const std::string& msg, size_t n = 1) {
    return Eventually([&] { return sink_->WithMessage(msg).size() >= n; });
  }

  std::string dir_;
  SystemClock clock_;
  RealFileSystem fs_;
  std::unique_ptr<registry::Registry> registry_;
  index::Index index_;
  std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
  std::vector<std::unique_ptr<Watcher>> watchers_;
  std::jthread run_;
};

TEST_F(WatcherDbTest, LeaseChangesMarkRoutesAndReconciliationUnmarksThem) {
  AddRoute("custs.100", "10.0.0.7/32");
  AddRoute("custs.101", "10.0.0.8/29");
  AddRoute("custs.102", "2001:db8::1/128");
  // The leases go in before the watcher starts, so the first reconciliation finds all three routes
  // covered and marks none.
  Sql(fmt::format(kLease4Insert, Ip4(10, 0, 0, 7)));
  Sql(fmt::format(kLease4Insert, Ip4(10, 0, 0, 8)));
  Sql("INSERT INTO lease6 (address, valid_lifetime, subnet_id, state, lease_type) VALUES "
      "('2001:DB8::1', 3600, 7, 0, 0)");
  Watcher* watcher = MakeWatcher(KeaConfig(), std::string(PgServer::kDefaultPassword));
  StartRun(*watcher);
  ASSERT_TRUE(WaitForLog("listening for lease events"));
  // Both records are needed before the leases change. A notification sent before LISTEN is lost,
  // and a late reconciliation could mark a route first, after which the notification would log no
  // mark.
  ASSERT_TRUE(WaitForLog("reconciliation complete"));
  EXPECT_FALSE(Marked("custs.100", "10.0.0.7/32"));

  // A renewal says nothing; a declined, a deleted and an expired lease mark.
  Sql(fmt::format("UPDATE lease4 SET expire = now() + interval '2 hours' WHERE address = {}",
                  Ip4(10, 0, 0, 7)));
  Sql(fmt::format("UPDATE lease4 SET state = 1 WHERE address = {}", Ip4(10, 0, 0, 8)));
  Sql(fmt::format("DELETE FROM lease4 WHERE address = {}", Ip4(10, 0, 0, 7)));
  Sql("UPDATE lease6 SET state = 2");
  ASSERT_TRUE(WaitForLog("marked route for deletion", 3)) << sink_->All();
  EXPECT_TRUE(Marked("custs.100", "10.0.0.7/32"));
  EXPECT_TRUE(Marked("custs.101", "10.0.0.8/29"));
  EXPECT_TRUE(Marked("custs.102", "2001:db8::1/128"));
  const auto marks = sink_->WithMessage("marked route for deletion");
  // PostgreSQL delivers notifications in commit order, so the marks can be checked by position:
  // decline, delete, expire.
  EXPECT_NE(marks[0].find("interface=custs.101 prefix=10.0.0.8/29 reason=lease_decline"),
            std::string::npos)
      << marks[0];
  EXPECT_NE(marks[1].find("interface=custs.100 prefix=10.0.0.7/32 reason=lease_delete"),
            std::string::npos)
      << marks[1];
  EXPECT_NE(marks[2].find("reason=lease_expire"), std::string::npos) << marks[2];

  // The subscriber of 10.0.0.7 gets a lease again: the next reconciliation
  // takes the mark back; the others stay marked.
  Sql(fmt::format(kLease4Insert, Ip4(10, 0, 0, 7)));
  // Called from the test's thread instead of waiting for a tick of the running watcher.
  ASSERT_TRUE(watcher->Reconcile({}).has_value());
  EXPECT_FALSE(Marked("custs.100", "10.0.0.7/32"));
  EXPECT_TRUE(Marked("custs.101", "10.0.0.8/29"));
  EXPECT_TRUE(Marked("custs.102", "2001:db8::1/128"));
  EXPECT_NE(sink_->WithMessage("reconciliation complete")
                .back()
                .find("active_leases=1 routes_marked=0 routes_unmarked=1"),
            std::string::npos)
      << sink_->All();
}

TEST_F(WatcherDbTest, ReconciliationReadsOnlyActiveLeases) {
  AddRoute("custs.100", "10.0.0.7/32");        // active lease
  AddRoute("custs.100", "10.0.0.9/32");        // expired-reclaimed lease
  AddRoute("custs.100", "10.0.0.10/32");       // lease with no lifetime
  AddRoute("custs.101", "2001:db8::1/128");    // active, stored in upper case
  AddRoute("custs.101", "2001:db8:100::/56");  // delegated prefix
  AddRoute("custs.101", "2001:db8::2/128");    // declined
  Sql(fmt::format(kLease4Insert, Ip4(10, 0, 0, 7)));
  // The first row fails the filter by its state of 2, the second by its lifetime of 0 although its
  // state is 0.
  Sql(
      fmt::format("INSERT INTO lease4 (address, valid_lifetime, subnet_id, state) VALUES ({}, "
                  "3600, 1, 2), ({}, 0, 1, 0)",
                  Ip4(10, 0, 0, 9), Ip4(10, 0, 0, 10)));
  // The second row is a delegated prefix with its length in a column of its own. The watcher
  // selects only the address, so the /56 route is kept by its first address.
  Sql("INSERT INTO lease6 (address, valid_lifetime, subnet_id, state, lease_type, prefix_len) "
      "VALUES "
      "('2001:DB8::1', 3600, 7, 0, 0, 128), ('2001:db8:100::', 3600, 7, 0, 2, 56), ('2001:db8::2', "
      "3600, 7, 1, 0, 128)");
  Watcher* watcher = MakeWatcher(KeaConfig(), std::string(PgServer::kDefaultPassword));
  ASSERT_TRUE(watcher->Reconcile({}).has_value());
  EXPECT_FALSE(Marked("custs.100", "10.0.0.7/32"));
  EXPECT_TRUE(Marked("custs.100", "10.0.0.9/32"));
  EXPECT_TRUE(Marked("custs.100", "10.0.0.10/32"));
  EXPECT_FALSE(Marked("custs.101", "2001:db8::1/128"));
  EXPECT_FALSE(Marked("custs.101", "2001:db8:100::/56"));
  EXPECT_TRUE(Marked("custs.101", "2001:db8::2/128"));

  // A lease table the daemon may not read fails the run and changes nothing.
  Sql("REVOKE SELECT ON lease6 FROM marrowgate");
  // With lease4 now empty, marking as soon as that table was read would hit 10.0.0.7. The route
  // stays unmarked only because both tables must be read before the registry is touched.
  Sql("DELETE FROM lease4");
  auto result = watcher->Reconcile({});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(),
            "getting active leases: querying lease6: ERROR: permission denied for table lease6 "
            "(SQLSTATE 42501)");
  EXPECT_FALSE(Marked("custs.100", "10.0.0.7/32"));
}

TEST_F(WatcherDbTest, APasswordWithBlanksAndQuotesConnectsAndIsNeverLogged) {
  // Put unquoted into a connection string, this would break at the blanks, and its tail would read
  // as a second host setting.
  const std::string password = R"(p w 'q' \ host=elsewhere.example)";
  ASSERT_TRUE(pg_->SetRolePassword(password).has_value());
  AddRoute("custs.100", "10.0.0.7/32");
  Watcher* watcher = MakeWatcher(KeaConfig(), password);
  StartRun(*watcher);
  ASSERT_TRUE(WaitForLog("listening for lease events")) << sink_->All();
  ASSERT_TRUE(WaitForLog("reconciliation complete")) << sink_->All();
  EXPECT_TRUE(sink_->WithMessage("initial reconciliation failed").empty());

  // With a wrong password the errors say so without showing it.
  Watcher* wrong = MakeWatcher(KeaConfig(), "p w 'wrong'");
  auto result = wrong->Reconcile({});
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().Text().find("password authentication failed"), std::string::npos)
      << result.error().Text();
  // Stopping the run first means its last records are in the sink before it is searched.
  run_ = {};
  // Both passwords begin with the same three characters, so one search covers the right and the
  // wrong one.
  EXPECT_EQ(sink_->All().find("p w"), std::string::npos);
  EXPECT_EQ(result.error().Text().find("p w"), std::string::npos);
}

TEST_F(WatcherDbTest, NotificationsFlowAgainAfterTheServerRestarts) {
  Restarter restarter{pg_};
  AddRoute("custs.100", "10.0.0.7/32");
  Sql(fmt::format(kLease4Insert, Ip4(10, 0, 0, 7)));
  Watcher* watcher = MakeWatcher(KeaConfig(), std::string(PgServer::kDefaultPassword));
  StartRun(*watcher);
  ASSERT_TRUE(WaitForLog("listening for lease events"));

  ASSERT_TRUE(pg_->Stop().has_value());
  // Set only after Stop has succeeded and cleared only after Start has, so an ASSERT that leaves
  // the test in between leaves it true.
  restarter.Stopped = true;
  // The listener must have noticed the loss before the server returns, or the test would not show
  // a reconnect.
  ASSERT_TRUE(WaitForLog("listener connection event"));
  ASSERT_TRUE(pg_->Start().has_value());
  restarter.Stopped = false;

  // Notifications sent before the listener is back are lost (reconciliation
  // covers them), so keep ending leases until one arrives.
  const bool marked = Eventually([&] {
    // The row from the start of the test still exists in the first round, hence the conflict
    // clause. Later rounds insert it afresh, so each DELETE has a lease to end.
    Sql(fmt::format(kLease4Insert, Ip4(10, 0, 0, 7)) + " ON CONFLICT DO NOTHING");
    Sql(fmt::format("DELETE FROM lease4 WHERE address = {}", Ip4(10, 0, 0, 7)));
    return Marked("custs.100", "10.0.0.7/32");
  });
  EXPECT_TRUE(marked) << sink_->All();
  const auto events = sink_->WithMessage("listener connection event");
  ASSERT_FALSE(events.empty());
  // Event 1 is kDisconnected.
  EXPECT_NE(events[0].find("event=1"), std::string::npos) << events[0];
  EXPECT_NE(events[0].find("terminating connection due to administrator command"),
            std::string::npos)
      << events[0];
  // The listener reconnected by itself: its task was never restarted.
  EXPECT_TRUE(sink_->WithMessage("listener error, will restart").empty());
  // A restarted task would log this line again, so a single record means the first task lived
  // through the outage.
  EXPECT_EQ(sink_->WithMessage("listening for lease events").size(), 1u);
}

TEST_F(WatcherDbTest, BadPayloadsOnTheChannelAreSkipped) {
  AddRoute("custs.100", "10.0.0.7/32");
  Watcher* watcher = MakeWatcher(KeaConfig(), std::string(PgServer::kDefaultPassword));
  StartRun(*watcher);
  ASSERT_TRUE(WaitForLog("listening for lease events"));
  Sql("SELECT pg_notify('lease_events', 'not json')");
  Sql(R"(SELECT pg_notify('lease_events', '{"op":"delete","address":"bogus"}'))");
  // The valid payload comes last, so handling it shows that the two bad ones did not end the
  // listener.
  Sql(R"(SELECT pg_notify('lease_events', '{"op":"delete","address":"10.0.0.7","subnet_id":1}'))");
  // The start-up reconciliation may mark the route before the notifications
  // arrive, so wait for the warnings too.
  ASSERT_TRUE(Eventually([&] {
    return Marked("custs.100", "10.0.0.7/32") &&
           !sink_->WithMessage("invalid IP in lease event").empty();
  })) << sink_->All();
  // Notifications arrive in order, so once the invalid IP warning is there the parse failure
  // before it has been logged as well.
  EXPECT_EQ(sink_->WithMessage("failed to parse lease event").size(), 1u);
  EXPECT_EQ(sink_->WithMessage("invalid IP in lease event").size(), 1u);
}

TEST_F(WatcherDbTest, ARefusedListenRestartsTheListenerTask) {
  // A hot standby serves reads but refuses LISTEN.
  auto standby = PgServer::Launch(/*standby=*/true);
  ASSERT_TRUE(standby.has_value()) << standby.error().Text();
  auto cfg = KeaConfig((*standby)->port());
  cfg.Database = "kea_template";
  AddRoute("custs.100", "10.0.0.7/32");
  Watcher* watcher = MakeWatcher(cfg, std::string(PgServer::kDefaultPassword));
  StartRun(*watcher);
  // The second record shows that the task was started again after the first refusal and refused
  // once more.
  ASSERT_TRUE(WaitForLog("listener error, will restart", 2)) << sink_->All();
  const auto restart = sink_->WithMessage("listener error, will restart")[0];
  EXPECT_NE(restart.find("error=\"LISTEN lease_events: ERROR: cannot execute LISTEN during "
                         "recovery (SQLSTATE 25006)\""),
            std::string::npos)
      << restart;
  // Reconciliation only reads, so it succeeds on the standby while the listener keeps failing.
  ASSERT_TRUE(WaitForLog("reconciliation complete"));
  EXPECT_TRUE(Marked("custs.100", "10.0.0.7/32"));
  // The standby is a local and is destroyed when the test body ends, which is before TearDown
  // would join the thread.
  run_ = {};  // before the standby goes
}

}  // namespace
}  // namespace marrowgate::kea::testing
