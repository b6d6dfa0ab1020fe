// The libpq driver against a real PostgreSQL server.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

#include "base/stop.h"
#include "db_fixture.h"
#include "kea/driver.h"
#include "tests/support/eventually.h"

namespace marrowgate::kea::testing {
namespace {

using namespace std::chrono_literals;

class PgDatabaseTest : public KeaDbTest {
 protected:
  // Expects success even for a wrong password or a closed port: connection errors are to surface
  // from `Query`, as `ConnectionFailuresNeverShowThePassword` checks. The driver is a temporary,
  // so the database has to work after the driver is gone.
  std::unique_ptr<Database> Open(const std::string& conn_str) {
    auto db = NewPgDriver(steady_clock_)->Open(conn_str);
    EXPECT_TRUE(db.has_value());
    return db ? std::move(*db) : nullptr;
  }
};

TEST_F(PgDatabaseTest, RowsStreamUntilAFailureMidway) {
  auto db = Open(ConnString());
  // x = 1 gives 10 / 2 = 5, x = 2 gives 10 / 1 = 10, and x = 3 divides by zero, so two rows arrive
  // before the failure.
  auto rows = db->Query({}, "SELECT 10 / (3 - x) FROM generate_series(1, 5) AS x");
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  std::vector<int64_t> got;
  while ((*rows)->Next()) {
    auto v = (*rows)->ScanInt64();
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    got.push_back(*v);
  }
  EXPECT_EQ(got, (std::vector<int64_t>{5, 10}));
  // `Next` returns false both at the end of the rows and on a failure; only `Err` tells the two
  // apart.
  auto err = (*rows)->Err();
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Text(), "ERROR: division by zero (SQLSTATE 22012)");
  // Resets the pointer held inside the expected value, which destroys the result set before the
  // handle is used again.
  rows->reset();

  // The handle goes on serving queries after a failed one.
  auto again = db->Query({}, "SELECT 'ok'");
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  ASSERT_TRUE((*again)->Next());
  EXPECT_EQ((*again)->ScanText().value_or(""), "ok");
  EXPECT_FALSE((*again)->Next());
  EXPECT_TRUE((*again)->Err().has_value());
}

TEST_F(PgDatabaseTest, ScanAndQueryErrorsSayWhatWentWrong) {
  auto db = Open(ConnString());
  struct Case {
    const char* Sql;
    bool AsInt;
    const char* Want;
  };
  // In these cases the query succeeds and a row arrives; the failure comes from the scan, whose
  // message names the column by its alias.
  const Case cases[] = {
      {"SELECT NULL::bigint AS address", true,
       "column \"address\": NULL cannot be read as a value"},
      {"SELECT NULL::text AS address", false, "column \"address\": NULL cannot be read as a value"},
      {"SELECT 'abc'::text AS address", true,
       "column \"address\": \"abc\" is not a 64-bit integer"},
  };
  for (const auto& c : cases) {
    auto rows = db->Query({}, c.Sql);
    ASSERT_TRUE(rows.has_value()) << rows.error().Text();
    ASSERT_TRUE((*rows)->Next()) << c.Sql;
    if (c.AsInt) {
      auto v = (*rows)->ScanInt64();
      ASSERT_FALSE(v.has_value()) << c.Sql;
      EXPECT_EQ(v.error().Text(), c.Want);
    } else {
      auto v = (*rows)->ScanText();
      ASSERT_FALSE(v.has_value()) << c.Sql;
      EXPECT_EQ(v.error().Text(), c.Want);
    }
  }
  // A missing table is reported by `Query` itself, unlike the division by zero above, which
  // appears only while rows are being read.
  auto missing = db->Query({}, "SELECT address FROM no_such_table");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "ERROR: relation \"no_such_table\" does not exist (SQLSTATE 42P01)");
}

TEST_F(PgDatabaseTest, ConnectionFailuresNeverShowThePassword) {
  // The spaces, quotes and `host=` would be read by libpq as further settings if the password were
  // not quoted in the connection string, so the text also must not mention `elsewhere`.
  const std::string password = "Wrong pass 'word' host=elsewhere";
  // The server's own port reaches the password check, while port 1 is refused before any login, so
  // both kinds of error text are searched.
  for (int port : {pg_->port(), 1}) {
    auto db = Open(ConnString(password, port));
    auto rows = db->Query({}, "SELECT 1");
    ASSERT_FALSE(rows.has_value());
    const std::string text = rows.error().Text();
    EXPECT_EQ(text.find("Wrong pass"), std::string::npos) << text;
    EXPECT_EQ(text.find("elsewhere"), std::string::npos) << text;
    EXPECT_NE(text.find(port == 1 ? "Connection refused" : "password authentication failed"),
              std::string::npos)
        << text;
  }
}

TEST_F(PgDatabaseTest, ConnectionsAreReplacedAfterTheirLifetime) {
  // The server process id identifies the connection: the same id twice means it was reused.
  // Reading until `Next` is false consumes the whole result, and -1 stands for a failed query or
  // scan.
  auto backend = [](Database& db) {
    auto rows = db.Query({}, "SELECT pg_backend_pid()");
    EXPECT_TRUE(rows.has_value());
    int64_t pid = -1;
    while (rows && (*rows)->Next()) pid = (*rows)->ScanInt64().value_or(-1);
    return pid;
  };
  auto db = Open(ConnString());
  const int64_t first = backend(*db);
  EXPECT_EQ(backend(*db), first);
  // By the next query the open connection is older than 1 ns, so it has to be replaced and a
  // different server process answers.
  db->SetConnMaxLifetime(1ns);
  EXPECT_NE(backend(*db), first);
}

TEST_F(PgDatabaseTest, StoppingTheTokenAbandonsAQuery) {
  auto db = Open(ConnString());
  std::stop_source stop;
  const auto started = std::chrono::steady_clock::now();
  // The future's destructor waits for the thread, so `db` and `stop`, declared earlier, outlive
  // the call that uses them by reference.
  auto result = std::async(std::launch::async,
                           [&] { return db->Query(stop.get_token(), "SELECT pg_sleep(60)"); });
  // Stops only once the server runs the query, so the abandoning is tested.
  ASSERT_TRUE(marrowgate::testing::Eventually([&] {
    // The match on the exact query text leaves out this checking query, which is active itself. An
    // error result does not equal "1", so it just leads to another try.
    return pg_->QueryValue(db_,
                           "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND "
                           "query = 'SELECT pg_sleep(60)'") == "1";
  }));
  stop.request_stop();
  auto rows = result.get();
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().Text(), "context canceled");
  // 30 s is half of the 60 s sleep, so a query that ran to its end could not pass.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  // The abandoned connection is not reused.
  auto next = db->Query({}, "SELECT 1");
  EXPECT_TRUE(next.has_value()) << next.error().Text();
}

class PgListenerTest : public KeaDbTest {
 protected:
  // The tests declare the recorder before the listener, so the listener is destroyed first and its
  // callback cannot outlive the recorder.
  std::unique_ptr<Listener> NewListener(EventRecorder& events, int port = 0) {
    return NewPgDriver(steady_clock_)
        ->NewListener(ConnString(PgServer::kDefaultPassword, port), ListenerIntervals{20ms, 200ms},
                      events.Callback());
  }

  // Both strings are pasted into SQL literals as they are, so they must not contain single quotes.
  void Notify(const std::string& channel, const std::string& payload) {
    Sql("SELECT pg_notify('" + channel + "', '" + payload + "')");
  }

  // Waits for one item, with a guard thread that requests a stop after 30 s so that a lost
  // notification fails the test instead of hanging it. When `Next` returns earlier, the `jthread`
  // destructor stops the sleep and joins. `timeout` is declared first because the guard uses it
  // until then.
  std::string NextPayload(Listener& l) const {
    std::stop_source timeout;
    std::jthread guard([&](std::stop_token st) {
      if (SleepFor(steady_clock_, st, 30s)) timeout.request_stop();
    });
    auto n = l.Next(timeout.get_token());
    if (!n) return "<none>";
    return n->Reconnected ? "<reconnected>" : n->Payload;
  }
};

TEST_F(PgListenerTest, DeliversNotificationsOfItsChannelInOrder) {
  EventRecorder events;
  auto listener = NewListener(events);
  ASSERT_TRUE(listener->Listen({}, "lease_events").has_value());
  Notify("lease_events", "one");
  Notify("other_channel", "ignored");
  // Both calls commit in one transaction, and PostgreSQL keeps the order in which they were sent.
  // Receiving "two" right after "one" also shows that the other channel's payload was dropped.
  Sql("SELECT pg_notify('lease_events', 'two'), pg_notify('lease_events', 'three')");
  EXPECT_EQ(NextPayload(*listener), "one");
  EXPECT_EQ(NextPayload(*listener), "two");
  EXPECT_EQ(NextPayload(*listener), "three");
  listener->Close();
  const auto recorded = events.Events();
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(recorded.front().first, ListenerEvent::kConnected);
  EXPECT_EQ(recorded.front().second, std::nullopt);
}

TEST_F(PgListenerTest, WaitsForAnUnreachableDatabaseAndThenSubscribes) {
  // The flag on `restarter` follows the server's state: set right after each stop and cleared
  // right after each start.
  Restarter restarter{pg_};
  ASSERT_TRUE(pg_->Stop().has_value());
  restarter.Stopped = true;
  EventRecorder events;
  auto listener = NewListener(events);
  auto subscribed =
      std::async(std::launch::async, [&] { return listener->Listen({}, "lease_events"); });
  // Two failures show that the listener goes on trying, and the zero wait below shows that
  // `Listen` has still not returned.
  ASSERT_TRUE(events.WaitFor(ListenerEvent::kConnectionAttemptFailed, 2));
  EXPECT_EQ(subscribed.wait_for(0s), std::future_status::timeout);
  // `Start` uses the same data directory and configured port, so the listener's connection string
  // stays valid.
  ASSERT_TRUE(pg_->Start().has_value());
  restarter.Stopped = false;
  auto result = subscribed.get();
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  // Must come after `Listen` has succeeded, since PostgreSQL does not keep notifications for
  // sessions that subscribe later.
  Notify("lease_events", "after start");
  EXPECT_EQ(NextPayload(*listener), "after start");
  EXPECT_TRUE(events.WaitFor(ListenerEvent::kConnected));
  for (const auto& [kind, error] : events.Events()) {
    if (kind == ListenerEvent::kConnectionAttemptFailed) {
      EXPECT_TRUE(error.has_value());
    }
  }
}

TEST_F(PgListenerTest, ReconnectsAfterARestartAndGoesOnDelivering) {
  Restarter restarter{pg_};
  EventRecorder events;
  auto listener = NewListener(events);
  ASSERT_TRUE(listener->Listen({}, "lease_events").has_value());
  ASSERT_TRUE(pg_->Stop().has_value());
  restarter.Stopped = true;
  // Waiting here before the restart makes sure the listener has noticed the loss, so the next
  // event checked is a real reconnection.
  ASSERT_TRUE(events.WaitFor(ListenerEvent::kDisconnected));
  ASSERT_TRUE(pg_->Start().has_value());
  restarter.Stopped = false;
  ASSERT_TRUE(events.WaitFor(ListenerEvent::kReconnected));
  // The reconnection arrives through `Next` as an item of its own, ahead of later payloads. It
  // tells the consumer that notifications sent in the gap may have been missed.
  EXPECT_EQ(NextPayload(*listener), "<reconnected>");
  Notify("lease_events", "after restart");
  EXPECT_EQ(NextPayload(*listener), "after restart");
  for (const auto& [kind, error] : events.Events()) {
    const bool carries_error =
        kind == ListenerEvent::kDisconnected || kind == ListenerEvent::kConnectionAttemptFailed;
    EXPECT_EQ(error.has_value(), carries_error) << static_cast<int>(kind);
    if (kind == ListenerEvent::kDisconnected) {
      // This is what PostgreSQL tells sessions during a fast shutdown, so the check depends on the
      // mode `PgServer::Stop` uses.
      EXPECT_NE(error->find("terminating connection due to administrator command"),
                std::string::npos)
          << *error;
    }
  }
}

TEST_F(PgListenerTest, StoppingTheTokenEndsAWaitingSubscription) {
  EventRecorder events;
  auto listener = NewListener(events, /*port=*/1);
  std::stop_source stop;
  auto subscribed = std::async(std::launch::async,
                               [&] { return listener->Listen(stop.get_token(), "lease_events"); });
  // Makes sure the stop arrives after a failed attempt, while `Listen` is in its retries, and not
  // before it began.
  ASSERT_TRUE(events.WaitFor(ListenerEvent::kConnectionAttemptFailed));
  stop.request_stop();
  auto result = subscribed.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "context canceled");
  listener->Close();
}

// Uses no fixture, so it checks for a usable server and builds its configuration itself. The
// standby can be reached but rejects the statement, and `Listen` must return that error at once
// instead of retrying as it does for an unreachable server.
TEST(PgListenerStandbyTest, AServerThatRefusesListenFailsTheSubscription) {
  if (auto reason = PgServer::SkipReason(); !reason.empty()) GTEST_SKIP() << reason;
  auto standby = PgServer::Launch(/*standby=*/true);
  ASSERT_TRUE(standby.has_value()) << standby.error().Text();
  config::KeaPostgresConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = (*standby)->port();
  // A standby is read-only, so no database can be created on it; this one already exists in the
  // copied cluster.
  cfg.Database = "kea_template";
  cfg.User = std::string(PgServer::kRole);
  EventRecorder events;
  // Declared before the listener so that it is destroyed after it.
  const RealSteadyClock clock;
  auto listener =
      NewPgDriver(clock)->NewListener(BuildConnString(cfg, PgServer::kDefaultPassword),
                                      ListenerIntervals{20ms, 200ms}, events.Callback());
  auto result = listener->Listen({}, "lease_events");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "ERROR: cannot execute LISTEN during recovery (SQLSTATE 25006)");
  listener->Close();
}

}  // namespace
}  // namespace marrowgate::kea::testing
