#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "base/time.h"

namespace marrowgate {

// A one-shot timer that runs its function in a task of its own.
class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the function from running; false when it has already started
  // (or the timer was stopped before). Never waits.
  virtual bool Stop() = 0;
};

// Starts one-shot timers. Behind an interface so that delayed work can be
// driven by hand in tests.
class TimerFactory {
 public:
  virtual ~TimerFactory() = default;
  // Runs `fn` once, on a thread of its own, `delay` from now unless the
  // returned timer is stopped first. Dropping the handle does not stop it.
  virtual std::unique_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) = 0;
};

// One thread per timer. The factory owns the threads: destroying it cancels
// the timers that have not fired and waits for functions still running.
class ThreadTimerFactory final : public TimerFactory {
 public:
  ThreadTimerFactory();
  ~ThreadTimerFactory() override;
  ThreadTimerFactory(const ThreadTimerFactory&) = delete;
  ThreadTimerFactory& operator=(const ThreadTimerFactory&) = delete;

  std::unique_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) override;

 private:
  struct Task;
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace marrowgate
