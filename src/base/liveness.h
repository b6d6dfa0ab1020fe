#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/steady_clock.h"
#include "base/time.h"

namespace marrowgate {

// Which long-running loops are in the middle of their work, and since when, so
// that a watchdog can tell a loop stuck in its work from one that waits for
// its next tick or event. A waiting loop is alive however long it waits.
class Liveness {
 public:
  // One loop's slot; registered for the slot's lifetime. The board must
  // outlive it.
  class Task {
   public:
    struct Slot;

    Task(Liveness& board, std::string name);
    ~Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // The loop starts a piece of work now.
    void Busy();
    // The loop waits again.
    void Idle();

   private:
    Liveness& board_;
    std::shared_ptr<Slot> slot_;
  };

  explicit Liveness(const SteadyClock& clock) : clock_(clock) {}
  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;

  // The names of the loops that have been busy with one piece of work for
  // `limit` or longer.
  std::vector<std::string> Stuck(Duration limit) const;

 private:
  int64_t Nanos() const;

  const SteadyClock& clock_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Task::Slot>> slots_;
};

// The process's board, on the real steady clock: every Ticker and the kernel
// event listener report to it. Never destroyed.
Liveness& DefaultLiveness();

}  // namespace marrowgate
