#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/netaddr.h"
#include "ra/system.h"
#include "../support/eventually.h"

namespace marrowgate::ra::testing {

// Steady time that moves only when told. In manual mode sleepers wait for
// Advance; in auto mode a sleep jumps the time to its deadline at once, so a
// single background task runs through its waits deterministically.
class FakeClock final : public SteadyClock {
 public:
  explicit FakeClock(bool auto_advance = false) : auto_(auto_advance) {}

  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool SleepUntil(std::stop_token token, TimePoint deadline) override {
    std::unique_lock lock(mu_);
    if (token.stop_requested()) return false;
    if (auto_) {
      if (deadline > now_) now_ = deadline;
      return true;
    }
    deadlines_.push_back(deadline);
    cv_.notify_all();
    cv_.wait(lock, token, [&] { return now_ >= deadline; });
    deadlines_.erase(std::find(deadlines_.begin(), deadlines_.end(), deadline));
    return !token.stop_requested();
  }

  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }
  // Waits (in real time, bounded) until `n` sleepers wait for a deadline
  // still ahead; returns the earliest such deadline.
  std::optional<TimePoint> AwaitSleepers(size_t n = 1) {
    std::unique_lock lock(mu_);
    auto pending = [&] {
      return static_cast<size_t>(std::count_if(deadlines_.begin(), deadlines_.end(),
                                               [&](TimePoint d) { return d > now_; }));
    };
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return pending() >= n; })) {
      return std::nullopt;
    }
    TimePoint earliest = TimePoint::max();
    for (TimePoint d : deadlines_) {
      if (d > now_) earliest = std::min(earliest, d);
    }
    return earliest;
  }
  TimePoint start() const { return TimePoint{}; }

 private:
  const bool auto_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  TimePoint now_{};
  std::vector<TimePoint> deadlines_;
};

// Interfaces as a fake kernel shows them. An address may be set to appear
// only from a given fake time on.
class FakeLookup final : public InterfaceLookup {
 public:
  explicit FakeLookup(const SteadyClock* clock = nullptr) : clock_(clock) {}

  struct Entry {
    Link link;
    std::vector<InterfaceAddress> addrs;
    std::optional<SteadyClock::TimePoint> addrs_from;  // addresses hidden before
    std::optional<Error> link_error;
    std::optional<Error> addrs_error;
  };

  void Set(const std::string& name, Entry e) {
    std::lock_guard lock(mu_);
    entries_[name] = std::move(e);
  }
  // An Ethernet interface with one link-local address fe80::<index>.
  void SetSimple(const std::string& name, int index) {
    Entry e;
    e.link = {index, {0x02, 0, 0, 0, 0, static_cast<uint8_t>(index)}};
    e.addrs = {{*ParseAddr(fmt::format("fe80::{:x}", index)), 64}};
    Set(name, std::move(e));
  }
  void Remove(const std::string& name) {
    std::lock_guard lock(mu_);
    entries_.erase(name);
  }
  // Fake times of the LinkByName calls for `name`.
  std::vector<SteadyClock::TimePoint> Calls(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(name);
    return it == calls_.end() ? std::vector<SteadyClock::TimePoint>{} : it->second;
  }
  size_t TotalCalls() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& [name, c] : calls_) n += c.size();
    return n;
  }

  Result<Link> LinkByName(const std::string& name) override {
    std::lock_guard lock(mu_);
    calls_[name].push_back(clock_ ? clock_->Now() : SteadyClock::TimePoint{});
    auto it = entries_.find(name);
    if (it == entries_.end()) return Failf("looking up interface {}: No such device", name);
    if (it->second.link_error) return std::unexpected(*it->second.link_error);
    return it->second.link;
  }
  Result<std::vector<InterfaceAddress>> Addresses(const Link& link) override {
    std::lock_guard lock(mu_);
    for (const auto& [name, e] : entries_) {
      if (e.link.index != link.index) continue;
      if (e.addrs_error) return std::unexpected(*e.addrs_error);
      if (e.addrs_from && clock_ && clock_->Now() < *e.addrs_from)
        return std::vector<InterfaceAddress>{};
      return e.addrs;
    }
    return std::vector<InterfaceAddress>{};
  }

 private:
  const SteadyClock* clock_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::map<std::string, std::vector<SteadyClock::TimePoint>> calls_;
};

// Packet sockets that record what they send.
class FakeSockets final : public PacketSocketFactory {
 public:
  struct Sent {
    int ifindex;
    std::vector<uint8_t> frame;
  };

  Result<std::unique_ptr<PacketSocket>> Open() override {
    std::lock_guard lock(mu_);
    if (open_error) return std::unexpected(*open_error);
    ++opened_;
    return std::make_unique<Socket>(this);
  }

  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  int opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }
  int closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Set before use; read under the lock.
  std::optional<Error> open_error;
  std::map<int, Error> send_errors;  // by interface index
  // Called outside the lock before each send (to block or to move time).
  std::function<void(int ifindex)> on_send;

 private:
  class Socket final : public PacketSocket {
   public:
    explicit Socket(FakeSockets* f) : f_(f) {}
    ~Socket() override {
      std::lock_guard lock(f_->mu_);
      ++f_->closed_;
    }
    Status SendTo(int ifindex, std::span<const uint8_t> frame) override {
      if (f_->on_send) f_->on_send(ifindex);
      std::lock_guard lock(f_->mu_);
      if (auto it = f_->send_errors.find(ifindex); it != f_->send_errors.end()) {
        return std::unexpected(it->second);
      }
      f_->sent_.push_back({ifindex, {frame.begin(), frame.end()}});
      return {};
    }

   private:
    FakeSockets* f_;
  };

  mutable std::mutex mu_;
  std::vector<Sent> sent_;
  int opened_ = 0;
  int closed_ = 0;
};

// Polls `pred` in real time for up to 10 s; for waiting on background tasks.
using marrowgate::testing::Eventually;

// Whether a log line carries `key=value` as one of its attributes.
inline bool HasAttr(const std::string& line, const std::string& kv) {
  const std::string token = " " + kv;
  for (size_t pos = line.find(token); pos != std::string::npos; pos = line.find(token, pos + 1)) {
    const size_t end = pos + token.size();
    if (end == line.size() || line[end] == ' ' || line[end] == '\n') return true;
  }
  return false;
}

}  // namespace marrowgate::ra::testing
