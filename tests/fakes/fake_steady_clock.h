#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/steady_clock.h"
#include "base/time.h"

namespace marrowgate::testing {

// Steady time that moves only when the test moves it. In manual mode a
// sleeper waits until Advance/Set reaches its deadline or its token stops;
// AwaitSleepers lets the test wait until the code under test is parked, so
// that no step depends on real timing. In auto mode a sleep jumps the time to
// its deadline at once, so one background task runs through its waits.
class FakeSteadyClock final : public SteadyClock {
 public:
  explicit FakeSteadyClock(bool auto_advance = false) : auto_(auto_advance) {}

  SteadyTime Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  bool SleepUntil(std::stop_token token, SteadyTime deadline) const override {
    std::unique_lock lock(mu_);
    if (token.stop_requested()) return false;
    if (auto_) {
      if (deadline > now_) now_ = deadline;
      ++sleeps_;
      cv_.notify_all();
      return true;
    }
    deadlines_.push_back(deadline);
    ++sleeps_;
    cv_.notify_all();
    cv_.wait(lock, token, [&] { return now_ >= deadline; });
    deadlines_.erase(std::find(deadlines_.begin(), deadlines_.end(), deadline));
    cv_.notify_all();
    return !token.stop_requested();
  }

  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ = SaturatingAdd(now_, d);
    cv_.notify_all();
  }
  void Set(SteadyTime t) {
    std::lock_guard lock(mu_);
    now_ = t;
    cv_.notify_all();
  }

  // Waits (in real time, bounded so a broken test fails instead of hanging)
  // until at least `n` sleepers wait for a deadline still ahead; returns the
  // earliest such deadline, or nothing on time-out.
  std::optional<SteadyTime> AwaitSleepers(size_t n = 1) const {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kAwaitLimit, [&] { return PendingLocked() >= n; })) return std::nullopt;
    SteadyTime earliest = SteadyTime::max();
    for (SteadyTime d : deadlines_) {
      if (d > now_) earliest = std::min(earliest, d);
    }
    return earliest;
  }

  // Waits (bounded) until SleepUntil has been entered `n` times in all, for
  // code whose sleeps may also be already due when entered.
  bool AwaitSleepCount(size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kAwaitLimit, [&] { return sleeps_ >= n; });
  }

  // Sleepers waiting for a deadline still ahead.
  size_t Pending() const {
    std::lock_guard lock(mu_);
    return PendingLocked();
  }
  // Calls of SleepUntil so far.
  size_t SleepCount() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

  // Where the fake time starts.
  SteadyTime start() const { return SteadyTime{}; }

 private:
  static constexpr std::chrono::seconds kAwaitLimit{10};

  size_t PendingLocked() const {
    return static_cast<size_t>(std::count_if(deadlines_.begin(), deadlines_.end(),
                                             [&](SteadyTime d) { return d > now_; }));
  }

  const bool auto_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  mutable SteadyTime now_{};
  mutable std::vector<SteadyTime> deadlines_;
  mutable size_t sleeps_ = 0;
};

}  // namespace marrowgate::testing
