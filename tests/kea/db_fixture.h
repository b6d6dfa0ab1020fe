#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/steady_clock.h"
#include "config/config.h"
#include "kea/conn_string.h"
#include "kea/driver.h"
#include "pg_server.h"

namespace marrowgate::kea::testing {

// A test on the process's PostgreSQL server with a fresh Kea lease database.
class KeaDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = PgServer::SkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    auto pg = PgServer::Shared();
    ASSERT_TRUE(pg.has_value()) << pg.error().Text();
    pg_ = *pg;
    auto db = pg_->NewKeaDatabase();
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = *db;
    ASSERT_TRUE(pg_->SetRolePassword(PgServer::kDefaultPassword).has_value());
  }

  config::KeaPostgresConfig KeaConfig(int port = 0) const {
    config::KeaPostgresConfig cfg;
    cfg.Enabled = true;
    cfg.Host = "127.0.0.1";
    cfg.Port = port != 0 ? port : pg_->port();
    cfg.Database = db_;
    cfg.User = std::string(PgServer::kRole);
    cfg.PollInterval = std::chrono::minutes(60);
    return cfg;
  }

  std::string ConnString(std::string_view password = PgServer::kDefaultPassword,
                         int port = 0) const {
    return BuildConnString(KeaConfig(port), password);
  }

  void Sql(const std::string& sql) const {
    auto s = pg_->Exec(db_, sql);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
  }

  // Starts the server again if a test stopped it and failed before it could.
  struct Restarter {
    PgServer* Pg;
    bool Stopped = false;
    ~Restarter() {
      if (Stopped) (void)Pg->Start();
    }
  };

  PgServer* pg_ = nullptr;
  std::string db_;
  // Real time: these tests talk to a real server.
  RealSteadyClock steady_clock_;
};

// Records a listener's connection events and lets a test wait for one.
class EventRecorder {
 public:
  ListenerEventCallback Callback() {
    return [this](ListenerEvent ev, const std::optional<Error>& err) {
      {
        std::lock_guard lock(mu_);
        events_.emplace_back(ev, err ? std::optional<std::string>(err->Text()) : std::nullopt);
      }
      cv_.notify_all();
    };
  }

  // Waits (up to a generous bound) until `count` events of `kind` arrived.
  bool WaitFor(ListenerEvent kind, int count = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return Count(kind) >= count; });
  }

  std::vector<std::pair<ListenerEvent, std::optional<std::string>>> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  int Count(ListenerEvent kind) const {
    int n = 0;
    for (const auto& e : events_) n += e.first == kind;
    return n;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<ListenerEvent, std::optional<std::string>>> events_;
};

}  // namespace marrowgate::kea::testing
