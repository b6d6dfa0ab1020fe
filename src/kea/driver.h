#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/steady_clock.h"
#include "base/time.h"

namespace marrowgate::kea {

// The watcher's view of PostgreSQL: a short-lived query handle for
// reconciliation and a self-reconnecting LISTEN/NOTIFY listener. The libpq
// implementation is PgDriver; tests substitute a fake.

// The rows of one query, read one at a time.
class Rows {
 public:
  virtual ~Rows() = default;
  // Steps to the next row; false at the end, on an error (see Err) and when
  // the query's cancellation fires.
  virtual bool Next() = 0;
  // The first column of the current row.
  virtual Result<int64_t> ScanInt64() = 0;
  virtual Result<std::string> ScanText() = 0;
  // The error that ended the stepping, if any.
  virtual Status Err() = 0;
};

// A database handle: connects on first use, runs queries one after another.
class Database {
 public:
  virtual ~Database() = default;
  // No connection is used for longer than this; a later query reconnects.
  virtual void SetConnMaxLifetime(Duration d) = 0;
  // Runs `sql` without parameters. Stopping `token` abandons the query and
  // makes the rows end with an error.
  virtual Result<std::unique_ptr<Rows>> Query(std::stop_token token, std::string_view sql) = 0;
};

// The listener's connection events, numbered as the logs show them.
enum class ListenerEvent {
  kConnected = 0,
  kDisconnected = 1,
  kReconnected = 2,
  kConnectionAttemptFailed = 3,
};

// Called from the listener's connection task; `error` is set for a lost
// connection and for a failed attempt.
using ListenerEventCallback = std::function<void(ListenerEvent, const std::optional<Error>& error)>;

struct Notification {
  // True for the empty notification delivered after a lost connection has
  // been re-established (notifications sent meanwhile are gone).
  bool Reconnected = false;
  std::string Channel;
  std::string Payload;
};

// A LISTEN/NOTIFY listener that keeps one connection, reconnecting on its own
// with a back-off between the two intervals it was built with.
class Listener {
 public:
  virtual ~Listener() = default;
  // Subscribes to `channel`. Returns once the subscription is in effect on a
  // live connection, waiting while the database cannot be reached; fails when
  // the server refuses it or `token` is stopped.
  virtual Status Listen(std::stop_token token, const std::string& channel) = 0;
  // The next notification in arrival order; nullopt once `token` is stopped.
  virtual std::optional<Notification> Next(std::stop_token token) = 0;
  // Ends the connection task and closes the connection. Never blocks on the
  // network.
  virtual void Close() = 0;
};

struct ListenerIntervals {
  Duration MinReconnect;
  Duration MaxReconnect;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // A handle for `conn_str`; connecting is left to the first query.
  virtual Result<std::unique_ptr<Database>> Open(const std::string& conn_str) = 0;
  virtual std::unique_ptr<Listener> NewListener(const std::string& conn_str,
                                                ListenerIntervals intervals,
                                                ListenerEventCallback on_event) = 0;
};

// The libpq driver; its listeners wait out reconnection back-off on `clock`,
// which outlives them.
std::shared_ptr<Driver> NewPgDriver(const SteadyClock& clock);

}  // namespace marrowgate::kea
