/*
 * Keeps lease tables and a notification queue in memory and serves them through the driver
 * interface, so a test can script what the code under test sees. Databases and listeners handed
 * out by the driver hold a shared pointer to it and work on its state under one mutex, with one
 * condition variable for all waits. The driver must therefore be owned by a shared_ptr before Open
 * or NewListener is called, or shared_from_this throws. Tests prepare failures and tables first,
 * then use the waiting methods to line up with background threads.
 */
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kea/driver.h"

namespace marrowgate::kea::testing {

// A stateful stand-in for PostgreSQL: two lease tables with failure
// injection for reconciliation, and a listener whose subscriptions,
// notifications and connection events the test drives.
class FakeDriver final : public Driver, public std::enable_shared_from_this<FakeDriver> {
 public:
  // One lease-table cell; nullopt is SQL NULL.
  using Cell = std::optional<std::string>;

  // Each row is a single cell. A table that was never set reads as empty, without an error.
  struct Table {
    std::vector<Cell> Rows;
    std::optional<std::string> QueryError;    // the query itself fails
    std::optional<std::string> IterateError;  // the stepping fails after the rows
  };

  void SetTable(const std::string& name, Table t) {
    std::lock_guard lock(mu_);
    tables_[name] = std::move(t);
  }
  // Stays in force for all later calls to Open; nothing clears it.
  void FailOpen(std::string msg) {
    std::lock_guard lock(mu_);
    open_error_ = std::move(msg);
  }
  // Queries wait until ReleaseQueries(); WaitForHeldQuery() returns once one waits.
  void HoldQueries() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void ReleaseQueries() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  // Returns false if no query has waited within 30 seconds, so the result has to be checked.
  bool WaitForHeldQuery() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return held_ > 0; });
  }

  std::vector<std::string> queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }
  std::vector<std::string> opened_with() const {
    std::lock_guard lock(mu_);
    return opened_with_;
  }
  std::optional<Duration> conn_max_lifetime() const {
    std::lock_guard lock(mu_);
    return max_lifetime_;
  }

  // The next `n` subscriptions fail with `msg`.
  void FailListens(int n, std::string msg) {
    // Counts down by one per failed attempt; after `n` failures subscriptions succeed again.
    std::lock_guard lock(mu_);
    listen_failures_ = n;
    listen_error_ = std::move(msg);
  }
  // Waits until `n` subscriptions have succeeded in total.
  bool WaitForListening(int n = 1) {
    // The total never falls, so waiting for a second subscription after a reconnect takes `n` = 2.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return listens_ok_ >= n; });
  }
  int listeners_created() const {
    std::lock_guard lock(mu_);
    return listeners_created_;
  }
  std::optional<ListenerIntervals> intervals() const {
    std::lock_guard lock(mu_);
    return intervals_;
  }
  // Delivered to the listener that subscribed last.
  void Notify(std::string payload) {
    Deliver(Notification{.Channel = "lease_events", .Payload = std::move(payload)});
  }
  void NotifyReconnected() { Deliver(Notification{.Reconnected = true}); }
  // Raised through the callback of the listener created last.
  void RaiseEvent(ListenerEvent ev, std::optional<Error> err) {
    // The callback is copied under the lock but called without it; a callback that uses the driver
    // would otherwise deadlock on the mutex.
    ListenerEventCallback cb;
    {
      std::lock_guard lock(mu_);
      cb = callback_;
    }
    if (cb) cb(ev, err);
  }
  // Waits until every delivered notification has been taken by the watcher.
  bool WaitDrained() {
    // An empty queue is not enough, because the last notification may still be in processing. It
    // counts as done when the watcher calls Next again; a watcher that never does makes this
    // return false after 30 seconds.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30),
                        [&] { return queue_.empty() && !handing_out_; });
  }

  Result<std::unique_ptr<Database>> Open(const std::string& conn_str) override;
  std::unique_ptr<Listener> NewListener(const std::string& conn_str, ListenerIntervals intervals,
                                        ListenerEventCallback on_event) override;

 private:
  class FakeDatabase;
  class FakeRows;
  class FakeListener;

  void Deliver(Notification n) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(n));
    }
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  // The _any variant is needed because Next waits with a stop token, which std::condition_variable
  // does not support.
  std::condition_variable_any cv_;
  std::map<std::string, Table> tables_;
  std::optional<std::string> open_error_;
  bool hold_ = false;
  int held_ = 0;
  std::vector<std::string> queries_;
  std::vector<std::string> opened_with_;
  std::optional<Duration> max_lifetime_;

  int listen_failures_ = 0;
  std::string listen_error_;
  int listens_ok_ = 0;
  int listeners_created_ = 0;
  std::optional<ListenerIntervals> intervals_;
  ListenerEventCallback callback_;
  // One queue for all listeners: whichever calls Next takes the front, and a notification sent
  // before any subscription stays until then.
  std::deque<Notification> queue_;
  bool handing_out_ = false;
};

class FakeDriver::FakeRows final : public Rows {
 public:
  FakeRows(std::vector<Cell> rows, std::optional<std::string> iterate_error)
      : rows_(std::move(rows)), iterate_error_(std::move(iterate_error)) {}
  bool Next() override { return ++pos_ < rows_.size(); }
  Result<int64_t> ScanInt64() override {
    auto cell = ScanText();
    if (!cell) return std::unexpected(cell.error());
    // std::stoll stops at the first character that does not fit: "12ab" gives 12 with `used` = 2
    // of 4, so it is rejected. Text without a number and values out of range throw; both end in
    // the same error below.
    try {
      size_t used = 0;
      const int64_t v = std::stoll(*cell, &used);
      if (used == cell->size()) return v;
    } catch (...) {
    }
    return Failf("\"{}\" is not a 64-bit integer", *cell);
  }
  Result<std::string> ScanText() override {
    // Valid only after Next has returned true. NULL is an error and so differs from an empty
    // string.
    if (!rows_[pos_]) return Fail("NULL cannot be read as a value");
    return *rows_[pos_];
  }
  Status Err() override {
    // Shows only once the rows are used up: with two rows, after the third call to Next.
    if (pos_ >= rows_.size() && iterate_error_) return Fail(*iterate_error_);
    return {};
  }

 private:
  std::vector<Cell> rows_;
  std::optional<std::string> iterate_error_;
  // Starts one before the first row: the first increment wraps around to 0, which is well defined
  // for unsigned types.
  size_t pos_ = static_cast<size_t>(-1);
};

class FakeDriver::FakeDatabase final : public Database {
 public:
  explicit FakeDatabase(std::shared_ptr<FakeDriver> d) : d_(std::move(d)) {}
  void SetConnMaxLifetime(Duration v) override {
    std::lock_guard lock(d_->mu_);
    d_->max_lifetime_ = v;
  }
  // The stop token is ignored, so a held query ends only through ReleaseQueries.
  Result<std::unique_ptr<Rows>> Query(std::stop_token, std::string_view sql) override {
    std::unique_lock lock(d_->mu_);
    d_->queries_.emplace_back(sql);
    // Raised even when nothing is held, but then the lock is kept until it is lowered again, so
    // others see a positive count only for a query that really waited.
    ++d_->held_;
    d_->cv_.notify_all();
    d_->cv_.wait(lock, [&] { return !d_->hold_; });
    --d_->held_;
    const std::string table = sql.find("lease6") != std::string_view::npos ? "lease6" : "lease4";
    // Looked up after the wait, so a table replaced while the query was held is the one returned.
    // The rows are copied; later changes do not reach them.
    const Table& t = d_->tables_[table];
    if (t.QueryError) return Fail(*t.QueryError);
    return std::make_unique<FakeRows>(t.Rows, t.IterateError);
  }

 private:
  std::shared_ptr<FakeDriver> d_;
};

class FakeDriver::FakeListener final : public Listener {
 public:
  explicit FakeListener(std::shared_ptr<FakeDriver> d) : d_(std::move(d)) {}
  Status Listen(std::stop_token, const std::string& channel) override {
    std::lock_guard lock(d_->mu_);
    // Checked first, so a wrong channel does not use up an injected failure.
    if (channel != "lease_events") return Fail("unexpected channel " + channel);
    if (d_->listen_failures_ > 0) {
      --d_->listen_failures_;
      return Fail(d_->listen_error_);
    }
    ++d_->listens_ok_;
    d_->cv_.notify_all();
    return {};
  }
  std::optional<Notification> Next(std::stop_token token) override {
    std::unique_lock lock(d_->mu_);
    // Asking for the next notification means the previous one has been dealt with; this wakes
    // WaitDrained.
    d_->handing_out_ = false;
    d_->cv_.notify_all();
    d_->cv_.wait(lock, token, [&] { return !d_->queue_.empty(); });
    // A stop wins over a waiting notification, which then stays in the queue.
    if (token.stop_requested()) return std::nullopt;
    Notification n = std::move(d_->queue_.front());
    d_->queue_.pop_front();
    // Counts as handed out until the watcher asks for the next one.
    d_->handing_out_ = true;
    return n;
  }
  // Does not wake a blocked Next; only a notification or the stop token does.
  void Close() override {}

 private:
  std::shared_ptr<FakeDriver> d_;
};

inline Result<std::unique_ptr<Database>> FakeDriver::Open(const std::string& conn_str) {
  std::lock_guard lock(mu_);
  // Recorded before the failure check, so failed attempts are listed too.
  opened_with_.push_back(conn_str);
  if (open_error_) return Fail(*open_error_);
  return std::make_unique<FakeDatabase>(shared_from_this());
}

inline std::unique_ptr<Listener> FakeDriver::NewListener(const std::string&,
                                                         ListenerIntervals intervals,
                                                         ListenerEventCallback on_event) {
  std::lock_guard lock(mu_);
  ++listeners_created_;
  intervals_ = intervals;
  // Replaces the callback of any earlier listener, so RaiseEvent reaches only the newest.
  callback_ = std::move(on_event);
  return std::make_unique<FakeListener>(shared_from_this());
}

}  // namespace marrowgate::kea::testing
