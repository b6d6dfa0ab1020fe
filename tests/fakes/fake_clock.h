#pragma once

#include <mutex>

#include "base/time.h"

namespace marrowgate::testing {

// A wall clock that moves only when the test moves it; safe to read from
// background tasks.
class FakeClock final : public Clock {
 public:
  FakeClock() = default;
  explicit FakeClock(Time now) : now_(now) {}
  Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }

 private:
  mutable std::mutex mu_;
  Time now_ = Time::FromUnix(1'800'000'000, 0);
};

}  // namespace marrowgate::testing
