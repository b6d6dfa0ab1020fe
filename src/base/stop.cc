#include "base/stop.h"

namespace marrowgate {

namespace {
bool WaitUntil(std::stop_token token, SteadyTime deadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_until(lock, token, deadline, [] { return false; });
}
}  // namespace

bool SleepFor(std::stop_token token, Duration d) {
  if (token.stop_requested()) return false;
  WaitUntil(token, SaturatingAdd(std::chrono::steady_clock::now(), d));
  return !token.stop_requested();
}

Ticker::Ticker(Duration period)
    : period_(period), next_(SaturatingAdd(std::chrono::steady_clock::now(), period)) {}

SteadyTime NextTick(SteadyTime due, Duration period, SteadyTime now) {
  const SteadyTime next = SaturatingAdd(due, period);
  if (next > now) return next;
  // Ticks that fell due while the caller was busy collapse into one.
  return SaturatingAdd(now - (now - next) % period, period);
}

bool Ticker::Wait(std::stop_token token) {
  if (token.stop_requested()) return false;
  WaitUntil(token, next_);
  if (token.stop_requested()) return false;
  next_ = NextTick(next_, period_, std::chrono::steady_clock::now());
  return true;
}

}  // namespace marrowgate
