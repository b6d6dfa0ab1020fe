#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace marrowgate::kea {

struct PgResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, PgResultFree>;

// What a network wait watches besides the socket: a wake-up descriptor and
// the token whose stop turns a wake-up into "context canceled".
struct Waker {
  int Fd;
  std::stop_token Token;
};

Error Canceled();

// One libpq connection in non-blocking mode. Every wait on the socket also
// watches a Waker, so no call here can hold up shutdown.
class PgConn {
 public:
  ~PgConn();
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  static Result<std::unique_ptr<PgConn>> Connect(const std::string& conn_str, const Waker& waker);

  PGconn* get() const { return conn_; }
  std::chrono::steady_clock::time_point connected_at() const { return connected_at_; }
  // Set when a query was abandoned midway: the connection's protocol state is
  // unknown and it must not be reused.
  void MarkBroken() { broken_ = true; }
  bool Usable() const { return !broken_ && PQstatus(conn_) == CONNECTION_OK; }

  // Sends a query and flushes it.
  Status Send(std::string_view sql, bool single_row, const Waker& waker);
  // The next result of the running query; null once it has finished.
  Result<PgResult> NextResult(const Waker& waker);
  // Reads what the server sent, without waiting.
  Status ConsumeInput();
  // Waits until the socket has `events` or the waker fires; a wake-up with
  // the token not stopped gives false.
  Result<bool> WaitSocket(short events, const Waker& waker);

  // Why the connection failed: the server's last fatal message when it sent
  // one, else libpq's own text.
  Error ConnError() const;

 private:
  explicit PgConn(PGconn* conn);
  static void OnNotice(void* arg, const PGresult* res);
  Status Flush(const Waker& waker);

  PGconn* conn_;
  std::chrono::steady_clock::time_point connected_at_;
  bool broken_ = false;
  mutable std::mutex notice_mu_;
  std::string server_error_;
};

// The error of a failed result: "ERROR: <message> (SQLSTATE <code>)".
Error ResultError(const PGresult* res, const PgConn& conn);

// libpq's multi-line messages as one line.
std::string OneLine(std::string_view text);

}  // namespace marrowgate::kea
