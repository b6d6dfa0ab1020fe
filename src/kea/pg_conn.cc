/*
 * Drives libpq without blocking: an operation does what it can, waits in WaitSocket for the socket
 * or the Waker, and tries again. Connect runs the handshake, Send hands over a query, and
 * NextResult is then called until it gives null, which libpq requires before the next query. A
 * stop of the token surfaces as the Canceled error, while failures of the connection or of a query
 * get their text from ConnError or ResultError.
 */
#include "kea/pg_conn.h"

#include <poll.h>

#include "base/log.h"
#include "kea/wake_fd.h"

namespace marrowgate::kea {

Error Canceled() { return Error("context canceled"); }

// A run of line breaks and tabs turns into one space, and only once more text follows:
// "lost\n\tretry\n" becomes "lost retry".
std::string OneLine(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (const char c : text) {
    if (c == '\n' || c == '\r' || c == '\t') {
      pending_space = true;
      continue;
    }
    if (pending_space && !out.empty() && out.back() != ' ') out += ' ';
    pending_space = false;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

namespace {

std::string FieldText(const PGresult* res, int field) {
  const char* v = PQresultErrorField(res, field);
  return v ? v : "";
}

std::string DescribeServerMessage(const PGresult* res) {
  std::string severity = FieldText(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity.empty()) severity = FieldText(res, PG_DIAG_SEVERITY);
  const std::string primary = FieldText(res, PG_DIAG_MESSAGE_PRIMARY);
  // Without a primary message field, libpq's whole text is used, joined into one line.
  if (primary.empty()) return OneLine(PQresultErrorMessage(res));
  std::string text = severity.empty() ? primary : severity + ": " + primary;
  const std::string state = FieldText(res, PG_DIAG_SQLSTATE);
  if (!state.empty()) text += " (SQLSTATE " + state + ")";
  return text;
}

}  // namespace

// libpq keeps this pointer for OnNotice, so the object must stay at its address until PQfinish.
PgConn::PgConn(PGconn* conn) : conn_(conn), connected_at_(std::chrono::steady_clock::now()) {
  PQsetNoticeReceiver(conn_, &PgConn::OnNotice, this);
}

PgConn::~PgConn() { PQfinish(conn_); }

void PgConn::OnNotice(void* arg, const PGresult* res) {
  auto* self = static_cast<PgConn*>(arg);
  const std::string severity = FieldText(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  // An error the server sends while no query runs (it is about to close the
  // connection) arrives here; keep it as the reason for the loss.
  if (severity == "FATAL" || severity == "PANIC" || severity == "ERROR") {
    std::lock_guard lock(self->notice_mu_);
    self->server_error_ = DescribeServerMessage(res);
    return;
  }
  LogLibraryMessage(DescribeServerMessage(res));
}

Error PgConn::ConnError() const {
  {
    std::lock_guard lock(notice_mu_);
    if (!server_error_.empty()) return Error(server_error_);
  }
  std::string text = OneLine(PQerrorMessage(conn_));
  if (text.empty()) text = "connection lost";
  return Error(text);
}

Result<std::unique_ptr<PgConn>> PgConn::Connect(const std::string& conn_str, const Waker& waker) {
  if (waker.Token.stop_requested()) return std::unexpected(Canceled());
  PGconn* raw = PQconnectStart(conn_str.c_str());
  if (raw == nullptr) return Fail("out of memory starting a database connection");
  std::unique_ptr<PgConn> conn(new PgConn(raw));
  if (PQstatus(raw) == CONNECTION_BAD) return std::unexpected(conn->ConnError());
  // libpq asks for the first wait to be for writing, before any PQconnectPoll.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return std::unexpected(conn->ConnError());
    auto ready = conn->WaitSocket(st == PGRES_POLLING_READING ? POLLIN : POLLOUT, waker);
    if (!ready) return std::unexpected(ready.error());
    // A wake-up says nothing about the socket, so wait again for the same direction without
    // polling libpq.
    if (!*ready) continue;
    st = PQconnectPoll(raw);
  }
  if (PQsetnonblocking(raw, 1) != 0) return std::unexpected(conn->ConnError());
  // Counted from the end of the handshake, so a slow connect does not use up the connection's
  // lifetime.
  conn->connected_at_ = std::chrono::steady_clock::now();
  return conn;
}

Result<bool> PgConn::WaitSocket(short events, const Waker& waker) {
  // Asked anew for each wait, as libpq may change the socket while connecting.
  const int sock = PQsocket(conn_);
  if (sock < 0) return std::unexpected(ConnError());
  auto r = WaitFdOrWake(sock, events, waker.Fd);
  if (!r) return std::unexpected(r.error());
  if (*r == WaitResult::kReady) return true;
  // Checked before the read below: after a stop the signal stays on the descriptor, and later
  // waits return at once too.
  if (waker.Token.stop_requested()) return std::unexpected(Canceled());
  // Someone else's wake-up: let the caller look at its own state.
  uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(waker.Fd, &count, sizeof count);
  return false;
}

Status PgConn::Flush(const Waker& waker) {
  while (true) {
    const int r = PQflush(conn_);
    if (r == 0) return {};
    if (r < 0) return std::unexpected(ConnError());
    auto ready = WaitSocket(POLLIN | POLLOUT, waker);
    if (!ready) return std::unexpected(ready.error());
    // Reading what the server sends meanwhile keeps it from blocking on us.
    if (*ready && PQconsumeInput(conn_) == 0) return std::unexpected(ConnError());
  }
}

Status PgConn::Send(std::string_view sql, bool single_row, const Waker& waker) {
  const std::string text(sql);
  if (PQsendQuery(conn_, text.c_str()) == 0) return std::unexpected(ConnError());
  if (single_row) PQsetSingleRowMode(conn_);
  return Flush(waker);
}

Status PgConn::ConsumeInput() {
  if (PQconsumeInput(conn_) == 0 || PQstatus(conn_) != CONNECTION_OK) {
    return std::unexpected(ConnError());
  }
  return {};
}

Result<PgResult> PgConn::NextResult(const Waker& waker) {
  // PQgetResult would block while libpq is busy, so input is read until a whole result is there.
  while (PQisBusy(conn_)) {
    auto ready = WaitSocket(POLLIN, waker);
    if (!ready) return std::unexpected(ready.error());
    if (*ready && PQconsumeInput(conn_) == 0) return std::unexpected(ConnError());
  }
  return PgResult(PQgetResult(conn_));
}

Error ResultError(const PGresult* res, const PgConn& conn) {
  // A null result carries no message of its own, so the reason is taken from the connection.
  if (res == nullptr) return conn.ConnError();
  std::string text = DescribeServerMessage(res);
  if (text.empty()) return conn.ConnError();
  return Error(text);
}

}  // namespace marrowgate::kea
