// Reconciliation's query handle on libpq: one lazily opened connection, rows
// streamed in single-row mode so a failure midway is told apart from a
// failed query.
#include <charconv>

#include "kea/driver.h"
#include "kea/pg_conn.h"
#include "kea/pg_driver.h"
#include "kea/wake_fd.h"

namespace marrowgate::kea {

namespace {

std::string ColumnName(const PGresult* res) {
  const char* name = PQfname(res, 0);
  return name ? name : "?";
}

// The rows of one running query, on a connection shared with PgDatabase. Once the stepping has
// ended, the connection has either been read up to the query's end, and can take the next one, or
// been marked broken. wake_ lives as long as the rows, so a stop also interrupts waits between
// rows.
class PgRows final : public Rows {
 public:
  PgRows(std::shared_ptr<PgConn> conn, std::unique_ptr<StopWake> wake, PgResult first)
      : conn_(std::move(conn)), wake_(std::move(wake)), pending_(std::move(first)) {
    if (!pending_) Finish();
  }
  ~PgRows() override {
    // Dropped midway, the query still has results on the way, which the next query would trip
    // over; marking the connection makes PgDatabase replace it.
    if (!done_) conn_->MarkBroken();
  }

  bool Next() override {
    current_.reset();
    if (done_) return false;
    // Query has already fetched the first row to learn whether the query succeeded; it is handed
    // out before reading on.
    if (pending_) {
      current_ = std::move(pending_);
      return true;
    }
    auto res = conn_->NextResult(Waker{wake_->fd(), wake_->token()});
    if (!res) return Abort(res.error());
    if (!*res) {
      done_ = true;
      return false;
    }
    switch (PQresultStatus(res->get())) {
      case PGRES_SINGLE_TUPLE:
        current_ = std::move(*res);
        return true;
      // In single-row mode a result without rows follows the last row, so this is the normal end.
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
        Finish();
        return false;
      default: {
        Error e = ResultError(res->get(), *conn_);
        // Finish runs first and sets done_, so Abort records the error but keeps a connection that
        // was read to the end.
        Finish();
        return Abort(std::move(e));
      }
    }
  }

  Result<int64_t> ScanInt64() override {
    auto text = Cell();
    if (!text) return std::unexpected(text.error());
    int64_t v = 0;
    const char* end = text->data() + text->size();
    auto [ptr, ec] = std::from_chars(text->data(), end, v);
    // The whole text must be used up: for "12a" from_chars gives 12 but stops at the "a", and the
    // value is refused.
    if (ec != std::errc() || ptr != end) {
      return Failf("column \"{}\": \"{}\" is not a 64-bit integer", ColumnName(current_.get()),
                   *text);
    }
    return v;
  }

  Result<std::string> ScanText() override { return Cell(); }

  Status Err() override {
    if (err_) return std::unexpected(*err_);
    return {};
  }

 private:
  Result<std::string> Cell() const {
    if (!current_ || PQntuples(current_.get()) < 1 || PQnfields(current_.get()) < 1) {
      return marrowgate::Fail("no row to read");
    }
    if (PQgetisnull(current_.get(), 0, 0)) {
      return Failf("column \"{}\": NULL cannot be read as a value", ColumnName(current_.get()));
    }
    return std::string(PQgetvalue(current_.get(), 0, 0), PQgetlength(current_.get(), 0, 0));
  }

  bool Abort(Error e) {
    err_ = std::move(e);
    if (!done_) conn_->MarkBroken();
    done_ = true;
    return false;
  }

  // Reads the query's remaining results (already received) so the connection
  // is ready for the next query.
  void Finish() {
    done_ = true;
    while (true) {
      auto res = conn_->NextResult(Waker{wake_->fd(), wake_->token()});
      if (!res) {
        conn_->MarkBroken();
        return;
      }
      if (!*res) return;
    }
  }

  std::shared_ptr<PgConn> conn_;
  std::unique_ptr<StopWake> wake_;
  PgResult pending_;
  PgResult current_;
  bool done_ = false;
  std::optional<Error> err_;
};

class PgDatabase final : public Database {
 public:
  explicit PgDatabase(std::string conn_str) : conn_str_(std::move(conn_str)) {}

  void SetConnMaxLifetime(Duration d) override { max_lifetime_ = d; }

  Result<std::unique_ptr<Rows>> Query(std::stop_token token, std::string_view sql) override {
    auto wake = StopWake::Create(token);
    if (!wake) return std::unexpected(wake.error());
    const Waker waker{(*wake)->fd(), token};
    if (token.stop_requested()) return std::unexpected(Canceled());
    // The age is checked only between queries, so a running one is not cut off. With a limit of 5
    // minutes, a connection made 6 minutes ago is replaced here; a zero limit turns the check off.
    if (conn_ && (!conn_->Usable() ||
                  (max_lifetime_ > Duration::zero() &&
                   std::chrono::steady_clock::now() - conn_->connected_at() >= max_lifetime_))) {
      conn_.reset();
    }
    if (!conn_) {
      auto c = PgConn::Connect(conn_str_, waker);
      if (!c) return std::unexpected(c.error());
      conn_ = std::move(*c);
    }
    if (auto s = conn_->Send(sql, /*single_row=*/true, waker); !s) {
      conn_->MarkBroken();
      return std::unexpected(s.error());
    }
    // Waiting for the first result here lets a refused query fail in Query itself, not while its
    // rows are stepped through.
    auto first = conn_->NextResult(waker);
    if (!first) {
      conn_->MarkBroken();
      return std::unexpected(first.error());
    }
    // A null result takes the error path, where ResultError falls back to the connection's own
    // error.
    const ExecStatusType st = *first ? PQresultStatus(first->get()) : PGRES_FATAL_ERROR;
    if (st == PGRES_SINGLE_TUPLE) {
      return std::make_unique<PgRows>(conn_, std::move(*wake), std::move(*first));
    }
    if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) {
      // No rows came: the empty result makes the PgRows constructor read to the end at once.
      return std::make_unique<PgRows>(conn_, std::move(*wake), PgResult());
    }
    Error e = ResultError(first->get(), *conn_);
    // Leave the connection ready for the next query.
    PgRows drain(conn_, std::move(*wake), PgResult());
    return std::unexpected(std::move(e));
  }

 private:
  std::string conn_str_;
  Duration max_lifetime_ = Duration::zero();
  std::shared_ptr<PgConn> conn_;
};

}  // namespace

std::unique_ptr<Database> NewPgDatabase(const std::string& conn_str) {
  return std::make_unique<PgDatabase>(conn_str);
}

}  // namespace marrowgate::kea
