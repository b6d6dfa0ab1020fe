#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/timer.h"

namespace marrowgate::testing {

// Timers that fire only when the test says so, on the thread the test picks.
class FakeTimers final : public TimerFactory {
 public:
  std::unique_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) override {
    std::lock_guard lock(state_->Mu);
    state_->Timers.push_back(std::make_shared<Armed>(Armed{delay, std::move(fn)}));
    return std::make_unique<Handle>(state_, state_->Timers.back());
  }

  // Timers started so far.
  size_t Count() const {
    std::lock_guard lock(state_->Mu);
    return state_->Timers.size();
  }
  Duration DelayOf(size_t i) const {
    std::lock_guard lock(state_->Mu);
    return state_->Timers.at(i)->Delay;
  }
  bool Stopped(size_t i) const {
    std::lock_guard lock(state_->Mu);
    return state_->Timers.at(i)->Stopped;
  }
  // Expiry of timer `i`: runs its function on the calling thread unless it
  // was stopped or has fired already. Returns whether it ran.
  bool Fire(size_t i) {
    std::shared_ptr<Armed> a;
    {
      std::lock_guard lock(state_->Mu);
      a = state_->Timers.at(i);
      if (a->Stopped || a->Fired) return false;
      a->Fired = true;
    }
    a->fn();
    return true;
  }

 private:
  struct Armed {
    Duration Delay;
    std::function<void()> fn;
    bool Stopped = false;
    bool Fired = false;
  };
  struct State {
    mutable std::mutex Mu;
    std::vector<std::shared_ptr<Armed>> Timers;
  };
  class Handle final : public Timer {
   public:
    Handle(std::shared_ptr<State> s, std::shared_ptr<Armed> a)
        : s_(std::move(s)), a_(std::move(a)) {}
    bool Stop() override {
      std::lock_guard lock(s_->Mu);
      if (a_->Stopped || a_->Fired) return false;
      a_->Stopped = true;
      return true;
    }

   private:
    std::shared_ptr<State> s_;
    std::shared_ptr<Armed> a_;
  };

  // Shared with the handles, which may outlive the factory.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace marrowgate::testing
