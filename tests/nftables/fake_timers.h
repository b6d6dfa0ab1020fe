#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "nftables/timer.h"

namespace marrowgate::nftables::testing {

// Timers that fire only when the test says so, on the thread the test picks.
class FakeTimers final : public TimerFactory {
 public:
  std::unique_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) override {
    auto state = std::make_shared<State>();
    state->delay = delay;
    state->fn = std::move(fn);
    std::lock_guard lock(mu_);
    timers_.push_back(state);
    return std::make_unique<Handle>(state);
  }

  size_t Count() const {
    std::lock_guard lock(mu_);
    return timers_.size();
  }
  Duration DelayOf(size_t i) const { return Get(i)->delay; }
  bool Stopped(size_t i) const { return Get(i)->stopped.load(); }

  // Expiry of timer `i`: runs its function on the calling thread unless the
  // timer was stopped. Returns whether it ran.
  bool Fire(size_t i) {
    auto state = Get(i);
    if (state->stopped.load()) return false;
    state->fn();
    return true;
  }

 private:
  struct State {
    Duration delay{};
    std::function<void()> fn;
    std::atomic<bool> stopped{false};
  };
  class Handle final : public Timer {
   public:
    explicit Handle(std::shared_ptr<State> s) : s_(std::move(s)) {}
    void Stop() override { s_->stopped.store(true); }

   private:
    std::shared_ptr<State> s_;
  };

  std::shared_ptr<State> Get(size_t i) const {
    std::lock_guard lock(mu_);
    return timers_.at(i);
  }

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<State>> timers_;
};

}  // namespace marrowgate::nftables::testing
