// The shipped lease-event triggers on Kea's real lease schema.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <string>
#include <vector>

#include "db_fixture.h"
#include "kea/lease_event.h"

namespace marrowgate::kea::testing {
namespace {

// The tests share one subscriber: `listen_` is a second connection to the test's database that
// stays open for the whole test, while the SQL under test runs through `Sql`. A notification
// therefore always crosses from one session to another, as it would to a real listener.
class LeaseEventsSqlTest : public KeaDbTest {
 protected:
  void SetUp() override {
    KeaDbTest::SetUp();
    // The base `SetUp` can skip or fail and still return here, so without this check the lines
    // below would run without a usable server or database.
    if (IsSkipped() || HasFatalFailure()) return;
    auto s = pg_->InstallLeaseEvents(db_);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    Listen();
  }
  void TearDown() override {
    if (listen_ != nullptr) PQfinish(listen_);
  }

  void Listen() {
    // libpq hands back a connection object even when connecting fails, which is why the message
    // can be read from it and `TearDown` can still finish it.
    listen_ = PQconnectdb(pg_->AdminConnString(db_).c_str());
    ASSERT_EQ(PQstatus(listen_), CONNECTION_OK) << PQerrorMessage(listen_);
    PQclear(PQexec(listen_, "LISTEN lease_events"));
  }

  // Runs `sql` (committed when it returns) and gives the notifications it
  // caused, as "op address subnet_id".
  std::vector<std::string> Notified(const std::string& sql) {
    Sql(sql);
    // The notifier signalled this backend before its commit returned, so the
    // notifications precede this query's answer.
    PQclear(PQexec(listen_, "SELECT 1"));
    std::vector<std::string> out;
    // `PQnotifies` only takes what libpq has already read and gives null once that is used up, so
    // the loop ends without waiting when a statement caused no notification.
    while (PGnotify* n = PQnotifies(listen_)) {
      auto ev = ParseLeaseEvent(n->extra);
      // A payload the parser rejects stays in the result as text, so the comparison fails and
      // shows the raw payload instead of losing it.
      out.push_back(ev ? fmt::format("{} {} {}", ev->Op, ev->Address, ev->SubnetID)
                       : std::string("unreadable: ") + n->extra);
      PQfreemem(n);
    }
    return out;
  }

  int CountRows(const std::string& sql) {
    auto v = pg_->QueryValue(db_, sql);
    EXPECT_TRUE(v.has_value()) << v.error().Text();
    // No count can equal -1, so a failed query also fails the caller's comparison.
    return v ? std::stoi(*v) : -1;
  }

  PGconn* listen_ = nullptr;
};

using Payloads = std::vector<std::string>;

TEST_F(LeaseEventsSqlTest, OnlyChangesThatEndALeaseNotify) {
  struct Step {
    const char* Sql;
    Payloads Want;
  };
  const Step steps[] = {
      // 167772167 is 10.0.0.7.
      {"INSERT INTO lease4 (address, valid_lifetime, expire, subnet_id, state) "
       "VALUES (167772167, 3600, now() + interval '1 hour', 1, 0)",
       {}},
      {"UPDATE lease4 SET valid_lifetime = 7200, expire = now() + interval '2 hours'", {}},
      {"UPDATE lease4 SET state = 1", {"decline 10.0.0.7 1"}},
      {"UPDATE lease4 SET state = 2", {}},
      {"DELETE FROM lease4", {"delete 10.0.0.7 1"}},
      {"INSERT INTO lease4 (address, valid_lifetime, subnet_id, state) VALUES (167772167, 3600, 1, "
       "0)",
       {}},
      {"UPDATE lease4 SET state = 2", {"expire 10.0.0.7 1"}},
      {"BEGIN; DELETE FROM lease4; ROLLBACK", {}},
      {"INSERT INTO lease4 (address, valid_lifetime, subnet_id, state) VALUES (4294967295, 3600, "
       "2, 0), "
       "(1, 3600, 2, 0)",
       {}},
      {"DELETE FROM lease4 WHERE subnet_id = 2", {"delete 255.255.255.255 2", "delete 0.0.0.1 2"}},
      {"INSERT INTO lease6 (address, valid_lifetime, subnet_id, state, lease_type) "
       "VALUES ('2001:DB8::1', 3600, 7, 0, 0)",
       {}},
      {"DELETE FROM lease6", {"delete 2001:DB8::1 7"}},
      // A delegated prefix: the address column holds the prefix's address.
      {"INSERT INTO lease6 (address, valid_lifetime, subnet_id, state, lease_type, prefix_len) "
       "VALUES ('2001:db8:100::', 3600, 7, 0, 2, 56)",
       {}},
      {"UPDATE lease6 SET state = 2", {"expire 2001:db8:100:: 7"}},
  };
  for (const auto& step : steps) EXPECT_EQ(Notified(step.Sql), step.Want) << step.Sql;
}

TEST_F(LeaseEventsSqlTest, InetAddressColumnsOfLaterSchemasWork) {
  // Later Kea schemas store lease6.address as inet.
  Sql("ALTER TABLE lease6 ALTER COLUMN address TYPE inet USING address::inet");
  // `SetUp` installed the triggers while the column still had its original type; this installs
  // them again over the changed one.
  ASSERT_TRUE(pg_->InstallLeaseEvents(db_).has_value());
  EXPECT_EQ(Notified("INSERT INTO lease6 (address, valid_lifetime, subnet_id, state, lease_type) "
                     "VALUES ('2001:DB8::1', 3600, 7, 0, 0)"),
            Payloads{});
  // `inet` prints addresses in lower case, so the inserted `2001:DB8::1` comes back as
  // `2001:db8::1`, whereas the original column keeps the spelling it was given.
  EXPECT_EQ(Notified("DELETE FROM lease6"), Payloads{"delete 2001:db8::1 7"});
}

TEST_F(LeaseEventsSqlTest, InstallAndRemoveAreRepeatableAndLeaveKeaAlone) {
  const std::string kea_triggers =
      "SELECT count(*) FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid "
      "WHERE c.relname IN ('lease4', 'lease6') AND NOT t.tgisinternal AND t.tgname NOT LIKE "
      "'marrowgate%'";
  const std::string ours = "SELECT count(*) FROM pg_trigger WHERE tgname LIKE 'marrowgate%'";
  const std::string our_functions = "SELECT count(*) FROM pg_proc WHERE proname LIKE 'marrowgate%'";
  const int kea_before = CountRows(kea_triggers);
  // Without this, the comparison at the end could pass as 0 equals 0.
  EXPECT_GT(kea_before, 0);

  // A second install replaces the first: still one notification per change.
  ASSERT_TRUE(pg_->InstallLeaseEvents(db_).has_value());
  // `SetUp` already installed once, so an install that added to the old triggers would show more
  // than 4 here.
  EXPECT_EQ(CountRows(ours), 4);
  Sql("INSERT INTO lease4 (address, valid_lifetime, subnet_id, state) VALUES (167772167, 3600, 1, "
      "0)");
  EXPECT_EQ(Notified("DELETE FROM lease4"), Payloads{"delete 10.0.0.7 1"});

  // The second pass removes what is already gone and must succeed too.
  for (int i = 0; i < 2; ++i) {
    auto s = pg_->RemoveLeaseEvents(db_);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
  }
  EXPECT_EQ(CountRows(ours), 0);
  EXPECT_EQ(CountRows(our_functions), 0);
  EXPECT_EQ(CountRows(kea_triggers), kea_before);
  Sql("INSERT INTO lease4 (address, valid_lifetime, subnet_id, state) VALUES (167772167, 3600, 1, "
      "0)");
  // Kea's own lease statistics trigger still runs.
  EXPECT_EQ(CountRows("SELECT leases FROM lease4_stat WHERE subnet_id = 1 AND state = 0"), 1);
  EXPECT_EQ(Notified("DELETE FROM lease4"), Payloads{});
}

}  // namespace
}  // namespace marrowgate::kea::testing
