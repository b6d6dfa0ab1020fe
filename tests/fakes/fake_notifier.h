#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/notifier.h"

namespace marrowgate::testing {

// A service manager that records every notification in order; it can refuse
// them all (an unreachable socket) and announce a watchdog interval.
class FakeNotifier final : public app::Notifier {
 public:
  explicit FakeNotifier(std::optional<Duration> watchdog = std::nullopt, bool fail = false)
      : watchdog_(watchdog), fail_(fail) {}

  Status Notify(const std::string& state) override {
    {
      std::lock_guard lock(mu_);
      sent_.push_back(state);
    }
    cv_.notify_all();
    if (fail_) return Fail("connect: No such file or directory");
    return {};
  }
  std::optional<Duration> WatchdogInterval() const override { return watchdog_; }

  std::vector<std::string> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Waits up to 10 s until the notifications sent so far satisfy `pred`.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return pred(sent_); });
  }

 private:
  const std::optional<Duration> watchdog_;
  const bool fail_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> sent_;
};

}  // namespace marrowgate::testing
