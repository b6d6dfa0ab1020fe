/*
 * Records each timer's delay and callback instead of waiting, so a test decides whether and when
 * it fires. AfterFunc appends a record to state shared with the returned handle, and the test
 * addresses records by index in arming order, from 0. Stop and Fire exclude each other: the first
 * to come wins and the other returns false.
 */
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "radvd/timer.h"

namespace marrowgate::radvd::testing {

// Timers that fire only when the test says so, on the test's thread.
class FakeScheduler final : public Scheduler {
 public:
  struct Armed {
    Duration delay;
    std::function<void()> fn;
    bool stopped = false;
    bool fired = false;
  };

  std::unique_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) override {
    std::lock_guard lock(state_->mu);
    // Records are never removed, so an index stays valid and armed() also counts stopped and fired
    // timers.
    state_->armed.push_back(std::make_shared<Armed>(Armed{delay, std::move(fn)}));
    return std::make_unique<FakeTimer>(state_, state_->armed.back());
  }

  size_t armed() const {
    std::lock_guard lock(state_->mu);
    return state_->armed.size();
  }
  Duration delay(size_t i) const {
    std::lock_guard lock(state_->mu);
    return state_->armed.at(i)->delay;
  }
  bool stopped(size_t i) const {
    std::lock_guard lock(state_->mu);
    return state_->armed.at(i)->stopped;
  }
  // Runs timer `i` as if its delay had passed; false when it was stopped.
  bool Fire(size_t i) {
    std::shared_ptr<Armed> a;
    {
      std::lock_guard lock(state_->mu);
      a = state_->armed.at(i);
      if (a->stopped || a->fired) return false;
      a->fired = true;
    }
    // Runs outside the lock, because the callback may call AfterFunc, which takes the same
    // non-recursive mutex.
    a->fn();
    return true;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<std::shared_ptr<Armed>> armed;
  };
  class FakeTimer final : public Timer {
   public:
    FakeTimer(std::shared_ptr<State> s, std::shared_ptr<Armed> a)
        : s_(std::move(s)), a_(std::move(a)) {}
    bool Stop() override {
      std::lock_guard lock(s_->mu);
      if (a_->stopped || a_->fired) return false;
      a_->stopped = true;
      return true;
    }

   private:
    // Shared ownership keeps Stop usable after the scheduler itself is gone.
    std::shared_ptr<State> s_;
    std::shared_ptr<Armed> a_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace marrowgate::radvd::testing
