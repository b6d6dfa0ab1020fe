#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/time.h"

namespace marrowgate::nftables {

// A one-shot timer started by a TimerFactory.
class Timer {
 public:
  virtual ~Timer() = default;
  // Keeps the function from running if it has not started yet; a timer that
  // has already fired is unaffected. Never waits.
  virtual void Stop() = 0;
};

// Starts one-shot timers. Behind an interface so the flush timing can be
// driven by hand in tests.
class TimerFactory {
 public:
  virtual ~TimerFactory() = default;
  // Runs `fn` once, on a thread of its own, `delay` from now unless the
  // returned timer is stopped first. Dropping the handle does not stop it.
  virtual std::unique_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) = 0;
};

// One thread per timer. The factory owns the threads: destroying it stops the
// timers that have not fired and waits for functions still running.
class ThreadTimerFactory final : public TimerFactory {
 public:
  ThreadTimerFactory();
  ~ThreadTimerFactory() override;
  ThreadTimerFactory(const ThreadTimerFactory&) = delete;
  ThreadTimerFactory& operator=(const ThreadTimerFactory&) = delete;

  std::unique_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) override;

 private:
  struct Entry;
  std::mutex mu_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace marrowgate::nftables
