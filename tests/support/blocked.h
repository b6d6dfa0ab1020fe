#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace marrowgate::testing {

// The calling thread's kernel id, for WaitUntilBlocked.
inline pid_t ThisThreadId() { return static_cast<pid_t>(::gettid()); }

// Whether thread `tid` of this process sits in a futex wait, that is, blocks
// on a mutex or a condition variable.
inline bool ThreadBlocked(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  // A running thread shows "running" and leaves `nr` unread.
  return (in >> nr) && nr == SYS_futex;
}

// The threads this process has now. A thread that has returned is gone from
// the count even before it is joined, so a test can wait for a background
// thread to end: after that it can run nothing more.
inline size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// Waits (bounded) until thread `tid` blocks or `done()` holds, whichever comes
// first. A test that expects a call to wait starts it on a thread, waits here
// and then checks that the call has not returned: a call that does not wait
// returns instead of blocking, so the check fails rather than passing for
// lack of time. Returns false on time-out.
inline bool WaitUntilBlocked(pid_t tid, const std::function<bool()>& done,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (done() || ThreadBlocked(tid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace marrowgate::testing
