#pragma once

#include <functional>
#include <memory>

#include "base/time.h"

namespace marrowgate::radvd {

// A one-shot timer that runs its function in a task of its own.
class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the function from running; false when it has already started
  // (or the timer was stopped before).
  virtual bool Stop() = 0;
};

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Runs `fn` once, `delay` from now, unless the returned timer is stopped.
  virtual std::unique_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) = 0;
};

// Timers on threads. Dropping a Timer does not cancel it; destroying the
// scheduler cancels the pending ones and waits for those running.
std::unique_ptr<Scheduler> NewThreadScheduler();

}  // namespace marrowgate::radvd
