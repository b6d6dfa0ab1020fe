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
  // The wait reports the predicate, false both at the deadline and on a stop,
  // so the token tells the two apart.
  cv.wait_until(lock, token, deadline, [] { return false; });
  return !token.stop_requested();
}

}  // namespace marrowgate
