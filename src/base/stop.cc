#include "base/stop.h"

namespace marrowgate {

namespace {
bool WaitUntil(std::stop_token token, std::chrono::steady_clock::time_point deadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_until(lock, token, deadline, [] { return false; });
}
}  // namespace

bool SleepFor(std::stop_token token, Duration d) {
  if (token.stop_requested()) return false;
  WaitUntil(token, std::chrono::steady_clock::now() + d);
  return !token.stop_requested();
}

Ticker::Ticker(Duration period)
    : period_(period), next_(std::chrono::steady_clock::now() + period) {}

bool Ticker::Wait(std::stop_token token) {
  if (token.stop_requested()) return false;
  WaitUntil(token, next_);
  if (token.stop_requested()) return false;
  const auto now = std::chrono::steady_clock::now();
  next_ += period_;
  if (next_ <= now) {
    // Skip the ticks that fell due while the caller was busy.
    const auto behind = (now - next_) / period_ + 1;
    next_ += behind * period_;
  }
  return true;
}

}  // namespace marrowgate
