// The LISTEN/NOTIFY listener on libpq. A connection task of its own owns the
// connection: it connects with back-off, re-subscribes after a reconnect,
// runs subscription requests and queues notifications. Callers only touch the
// queue and the request list, under one mutex.
#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/stop.h"
#include "kea/driver.h"
#include "kea/pg_conn.h"
#include "kea/pg_driver.h"
#include "kea/wake_fd.h"

namespace marrowgate::kea {

namespace {

// Callers and the connection task signal each other both ways: wake_ breaks the task out of a
// socket wait when a request or a stop comes in, and cv_ tells callers of finished requests, new
// notifications and closing. mu_ is released before network work, so a slow server does not hold
// up Next.
class PgListener final : public Listener {
 public:
  PgListener(std::string conn_str, ListenerIntervals intervals, ListenerEventCallback on_event,
             WakeFd wake, const SteadyClock& clock)
      : conn_str_(std::move(conn_str)),
        intervals_(intervals),
        on_event_(std::move(on_event)),
        wake_(std::move(wake)),
        clock_(clock),
        task_([this](std::stop_token stop) { Loop(stop); }) {}

  ~PgListener() override { Close(); }

  Status Listen(std::stop_token token, const std::string& channel) override {
    // Shared with the task, which may still be working on the request when the caller gives up.
    auto req = std::make_shared<Request>();
    req->Channel = channel;
    std::unique_lock lock(mu_);
    if (closed_) return Fail("listener closed");
    pending_.push_back(req);
    lock.unlock();
    wake_.Signal();
    lock.lock();
    cv_.wait(lock, token, [&] { return req->Done || closed_; });
    // A finished request reports its own result even if the listener closed or the token stopped
    // meanwhile.
    if (req->Done) {
      if (req->Error) return std::unexpected(*req->Error);
      return {};
    }
    // Withdrawn, so that a later connection does not run it for nobody.
    std::erase(pending_, req);
    if (closed_) return Fail("listener closed");
    return std::unexpected(Canceled());
  }

  std::optional<Notification> Next(std::stop_token token) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, token, [&] { return !queue_.empty() || closed_; });
    // After Close the notifications still queued are handed out first; a stopped token ends at
    // once, whatever is queued.
    if (queue_.empty() || token.stop_requested()) return std::nullopt;
    Notification n = std::move(queue_.front());
    queue_.pop_front();
    return n;
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      // Set under the lock, or a waiter that has just checked it could go to sleep and miss the
      // notify.
      closed_ = true;
    }
    cv_.notify_all();
    task_.request_stop();
    // An event callback runs on the task itself, and a thread cannot join itself. After a join, a
    // second Close such as the destructor's finds nothing left to join.
    if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
  }

 private:
  struct Request {
    std::string Channel;
    bool Done = false;
    std::optional<marrowgate::Error> Error;
  };

  void Emit(ListenerEvent ev, std::optional<Error> err) {
    if (on_event_) on_event_(ev, err);
  }

  void Loop(std::stop_token stop) {
    // request_stop runs this callback, which gets the task out of a socket wait.
    std::stop_callback wake_on_stop(stop, [this] { wake_.Signal(); });
    const Waker waker{wake_.fd(), stop};
    Duration backoff = intervals_.MinReconnect;
    bool had_connection = false;
    while (!stop.stop_requested()) {
      auto conn = PgConn::Connect(conn_str_, waker);
      // The connection counts as up only with all earlier channels subscribed again; a refusal is
      // handled like a failed connect.
      Status ready = conn ? Resubscribe(**conn, waker) : Status(std::unexpected(conn.error()));
      if (!ready) {
        if (stop.stop_requested()) break;
        Emit(ListenerEvent::kConnectionAttemptFailed, ready.error());
        if (!SleepFor(clock_, stop, backoff)) break;
        // With intervals of 1 s and 5 s, failures in a row wait 1, 2, 4, 5 and 5 seconds.
        backoff = std::min(backoff * 2, intervals_.MaxReconnect);
        continue;
      }
      // The first connection queues nothing, because no channel was subscribed before it and so no
      // notification can have been missed.
      if (had_connection) {
        Emit(ListenerEvent::kReconnected, std::nullopt);
        Push(Notification{.Reconnected = true});
      } else {
        Emit(ListenerEvent::kConnected, std::nullopt);
      }
      had_connection = true;
      backoff = intervals_.MinReconnect;
      const SteadyTime connected_at = clock_.Now();
      Status served = Serve(**conn, waker);
      conn->reset();
      if (stop.stop_requested()) break;
      Emit(ListenerEvent::kDisconnected, served ? Error("connection closed") : served.error());
      // A server that drops connections at once is not hammered.
      const auto next = connected_at + intervals_.MinReconnect;
      // With a minimum of 10 s, a connection lost after 3 s is followed by a wait of 7 s, and one
      // that lasted 10 s or more by none.
      if (next > clock_.Now() && !clock_.SleepUntil(stop, next)) break;
    }
    // No task is left to answer them, so waiting Listen calls are released here.
    FailPending(Error("listener closed"));
  }

  // Subscribes a fresh connection to the channels already listened on.
  Status Resubscribe(PgConn& conn, const Waker& waker) {
    std::vector<std::string> channels;
    {
      std::lock_guard lock(mu_);
      // Copied, so that the lock is not held over the server round trips below.
      channels = channels_;
    }
    for (const auto& ch : channels) {
      if (auto s = ListenOn(conn, ch, waker); !s) return s;
    }
    return {};
  }

  // Runs until the connection fails (error) or the task is stopped (success).
  Status Serve(PgConn& conn, const Waker& waker) {
    while (true) {
      // Run before each wait: a request added after this check leaves wake_ signalled, and the
      // wait then returns false and the loop comes back here.
      if (auto s = RunRequests(conn, waker); !s) return s;
      auto ready = conn.WaitSocket(POLLIN, waker);
      if (!ready) {
        return waker.Token.stop_requested() ? Status() : Status(std::unexpected(ready.error()));
      }
      if (!*ready) continue;
      if (auto s = conn.ConsumeInput(); !s) return s;
      TakeNotifications(conn);
    }
  }

  Status RunRequests(PgConn& conn, const Waker& waker) {
    // Goes on until the list is empty, since a wait inside ListenOn may have used up the wake-up
    // of a request added meanwhile.
    while (true) {
      std::shared_ptr<Request> req;
      {
        std::lock_guard lock(mu_);
        if (pending_.empty()) return {};
        req = pending_.front();
      }
      Status s = ListenOn(conn, req->Channel, waker);
      if (!s && !conn.Usable()) return s;  // the request stays pending for the next connection
      {
        std::lock_guard lock(mu_);
        std::erase(pending_, req);
        req->Done = true;
        if (s) {
          // A channel listened on twice is kept once, so a reconnect subscribes it once.
          if (std::find(channels_.begin(), channels_.end(), req->Channel) == channels_.end()) {
            channels_.push_back(req->Channel);
          }
        } else {
          req->Error = s.error();
        }
      }
      cv_.notify_all();
    }
  }

  Status ListenOn(PgConn& conn, const std::string& channel, const Waker& waker) {
    // Quoting keeps the name's case and special characters: lease_events becomes LISTEN
    // "lease_events".
    char* quoted = PQescapeIdentifier(conn.get(), channel.data(), channel.size());
    if (quoted == nullptr) return std::unexpected(conn.ConnError());
    const std::string sql = std::string("LISTEN ") + quoted;
    PQfreemem(quoted);
    if (auto s = conn.Send(sql, /*single_row=*/false, waker); !s) {
      conn.MarkBroken();
      return s;
    }
    std::optional<Error> failure;
    // Results are read up to the null even after a failure, or the connection could not take
    // another query.
    while (true) {
      auto res = conn.NextResult(waker);
      if (!res) {
        conn.MarkBroken();
        return std::unexpected(res.error());
      }
      if (!*res) break;
      if (PQresultStatus(res->get()) != PGRES_COMMAND_OK && !failure) {
        failure = ResultError(res->get(), conn);
      }
    }
    // libpq may have read notifications along with the reply. The socket need not turn readable
    // again for those, so they are collected now.
    TakeNotifications(conn);
    if (failure) return std::unexpected(*failure);
    return {};
  }

  void TakeNotifications(PgConn& conn) {
    std::vector<Notification> got;
    while (PGnotify* n = PQnotifies(conn.get())) {
      got.push_back(Notification{.Channel = n->relname, .Payload = n->extra ? n->extra : ""});
      PQfreemem(n);
    }
    if (got.empty()) return;
    {
      std::lock_guard lock(mu_);
      for (auto& n : got) queue_.push_back(std::move(n));
    }
    cv_.notify_all();
  }

  void Push(Notification n) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(n));
    }
    cv_.notify_all();
  }

  void FailPending(const Error& err) {
    {
      std::lock_guard lock(mu_);
      for (auto& req : pending_) {
        req->Done = true;
        req->Error = err;
      }
      pending_.clear();
    }
    cv_.notify_all();
  }

  const std::string conn_str_;
  const ListenerIntervals intervals_;
  const ListenerEventCallback on_event_;
  WakeFd wake_;
  const SteadyClock& clock_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Notification> queue_;
  std::vector<std::string> channels_;
  std::vector<std::shared_ptr<Request>> pending_;
  bool closed_ = false;

  std::jthread task_;  // last: starts once everything above exists
};

// Stands in when no wake-up descriptor can be had: every subscription fails.
class FailedListener final : public Listener {
 public:
  explicit FailedListener(Error err) : err_(std::move(err)) {}
  Status Listen(std::stop_token, const std::string&) override { return std::unexpected(err_); }
  std::optional<Notification> Next(std::stop_token) override { return std::nullopt; }
  void Close() override {}

 private:
  Error err_;
};

class PgDriver final : public Driver {
 public:
  explicit PgDriver(const SteadyClock& clock) : clock_(clock) {}
  Result<std::unique_ptr<Database>> Open(const std::string& conn_str) override {
    // A malformed connection string is reported by the first Query, not here.
    return NewPgDatabase(conn_str);
  }
  std::unique_ptr<Listener> NewListener(const std::string& conn_str, ListenerIntervals intervals,
                                        ListenerEventCallback on_event) override {
    return NewPgListener(conn_str, intervals, std::move(on_event), clock_);
  }

 private:
  const SteadyClock& clock_;
};

}  // namespace

std::unique_ptr<Listener> NewPgListener(const std::string& conn_str, ListenerIntervals intervals,
                                        ListenerEventCallback on_event, const SteadyClock& clock) {
  auto wake = WakeFd::Create();
  // Callers get an object, not a null pointer, and see the error from Listen.
  if (!wake) return std::make_unique<FailedListener>(wake.error());
  return std::make_unique<PgListener>(conn_str, intervals, std::move(on_event), std::move(*wake),
                                      clock);
}

std::shared_ptr<Driver> NewPgDriver(const SteadyClock& clock) {
  return std::make_shared<PgDriver>(clock);
}

}  // namespace marrowgate::kea
