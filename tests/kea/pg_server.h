#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace marrowgate::kea::testing {

// A private PostgreSQL 15 server on a free loopback port, run as the postgres
// user from a data directory in a temporary directory, stopped and removed
// when the object goes. Its cluster starts from a template made once per
// build tree (initdb plus Kea's lease schema from kea-admin, loaded into the
// database kea_template, readable by kRole), so each test process only copies
// and starts it.
class PgServer {
 public:
  // The role marrowgate connects as; it may log in over TCP with a password.
  static constexpr std::string_view kRole = "marrowgate";
  static constexpr std::string_view kDefaultPassword = "marrowgate-test";

  // Why no server can be run here (not root, PostgreSQL or kea-admin
  // missing); empty when one can.
  static std::string SkipReason();
  // The shared server of this test process, started on first use and stopped
  // when the tests end.
  static Result<PgServer*> Shared();
  // A server of its own; with `standby` it stays in hot-standby recovery
  // (read-only, refusing LISTEN).
  static Result<std::unique_ptr<PgServer>> Launch(bool standby);

  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  int port() const { return port_; }

  Status Start();
  // A fast shutdown: sessions are ended the way an administrator's restart
  // ends them.
  Status Stop();

  // SQL as the superuser over the server's Unix socket.
  Status Exec(const std::string& db, const std::string& sql) const;
  Result<std::string> QueryValue(const std::string& db, const std::string& sql) const;
  // Runs an SQL file with psql, as an administrator would.
  Status RunFile(const std::string& db, const std::string& path) const;

  // A new database with Kea's lease schema whose lease tables marrowgate may
  // read.
  Result<std::string> NewKeaDatabase();
  // The shipped lease-event triggers, installed with psql.
  Status InstallLeaseEvents(const std::string& db) const;
  Status RemoveLeaseEvents(const std::string& db) const;
  Status SetRolePassword(std::string_view password) const;

  // The superuser's libpq connection string (Unix socket, no password).
  std::string AdminConnString(const std::string& db) const;

 private:
  PgServer() = default;

  // Stops the server should this process end without its destructor.
  void StartWatchdog();

  std::string dir_;
  int port_ = 0;
  pid_t watchdog_ = -1;
  int watchdog_pipe_ = -1;
  bool running_ = false;
  int next_db_ = 0;
};

// Path of a file in the source tree.
std::string SourcePath(std::string_view relative);

}  // namespace marrowgate::kea::testing
