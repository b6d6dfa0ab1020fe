#include "base/steady_clock.h"

#include <condition_variable>
#include <mutex>

namespace marrowgate {

SteadyTime RealSteadyClock::Now() const { return std::chrono::steady_clock::now(); }

bool RealSteadyClock::SleepUntil(std::stop_token token, SteadyTime deadline) const {
  if (token.stop_requested()) return false;
  // A private condition variable: only the stop token ever wakes it early.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_until(lock, token, deadline, [] { return false; });
}

}  // namespace marrowgate
