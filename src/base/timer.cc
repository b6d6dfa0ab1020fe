/*
 * Runs each delayed function on a jthread that sleeps until its deadline, a Stop call or a stop
 * request. The handle and the thread share one state block, whose phase leaves kPending at most
 * once, under its mutex, so either Stop or the start of the function wins. The factory's list
 * holds the threads, and finished ones are joined when the next timer is made.
 */
#include "base/timer.h"

#include <atomic>
#include <condition_variable>
#include <stop_token>
#include <thread>

namespace marrowgate {
namespace {

// Shared between a timer handle and its thread.
struct TimerState {
  std::mutex Mu;
  std::condition_variable_any Cv;
  enum class Phase { kPending, kStarted, kStopped } phase = Phase::kPending;
};

class ThreadTimer final : public Timer {
 public:
  explicit ThreadTimer(std::shared_ptr<TimerState> s) : s_(std::move(s)) {}
  bool Stop() override {
    std::lock_guard lock(s_->Mu);
    if (s_->phase != TimerState::Phase::kPending) return false;
    s_->phase = TimerState::Phase::kStopped;
    s_->Cv.notify_all();
    return true;
  }

 private:
  std::shared_ptr<TimerState> s_;
};

}  // namespace

struct ThreadTimerFactory::Task {
  std::atomic<bool> done{false};
  // Declared after done so that it is destroyed, and therefore joined, first; the thread writes
  // done as its last step.
  std::jthread thread;
};

ThreadTimerFactory::ThreadTimerFactory() = default;

ThreadTimerFactory::~ThreadTimerFactory() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mu_);
    // Swapping leaves the list nodes in place, so the threads' references to their tasks stay
    // valid. The joins happen after mu_ is released, so a running function waiting for it in
    // AfterFunc cannot deadlock with them.
    tasks.swap(tasks_);
  }
  // Destroying the jthreads stops the pending timers and joins them all.
}

std::unique_ptr<Timer> ThreadTimerFactory::AfterFunc(Duration delay, std::function<void()> fn) {
  auto state = std::make_shared<TimerState>();
  const auto deadline = SaturatingAdd(std::chrono::steady_clock::now(), delay);
  std::lock_guard lock(mu_);
  // Threads whose function has returned are only finishing; joining them is immediate.
  std::erase_if(tasks_, [](const Task& t) { return t.done.load(); });
  Task& task = tasks_.emplace_back();
  task.thread = std::jthread([state, deadline, fn = std::move(fn), &task](std::stop_token token) {
    {
      std::unique_lock l(state->Mu);
      state->Cv.wait_until(l, token, deadline,
                           [&] { return state->phase != TimerState::Phase::kPending; });
      if (state->phase != TimerState::Phase::kPending || token.stop_requested()) {
        task.done.store(true);
        return;
      }
      // The phase moves before the lock is dropped, so a later Stop returns false; fn then runs
      // unlocked and may call Stop itself.
      state->phase = TimerState::Phase::kStarted;
    }
    fn();
    task.done.store(true);
  });
  return std::make_unique<ThreadTimer>(std::move(state));
}

}  // namespace marrowgate
