/*
 * Waits that a stop token can cut short, with the tick arithmetic for Ticker, whose Wait sleeps to
 * a stored due time.
 */
#include "base/stop.h"

#include <utility>

namespace marrowgate {

bool SleepFor(const SteadyClock& clock, std::stop_token token, Duration d) {
  if (token.stop_requested()) return false;
  clock.SleepUntil(token, SaturatingAdd(clock.Now(), d));
  return !token.stop_requested();
}

Ticker::Ticker(const SteadyClock& clock, Duration period, std::string name, Liveness& liveness)
    : clock_(clock),
      period_(period),
      next_(SaturatingAdd(clock.Now(), period)),
      liveness_(liveness, std::move(name)) {}

SteadyTime NextTick(SteadyTime due, Duration period, SteadyTime now) {
  // With due 10, period 10 and now 35, next is 20, the latest grid point is 35 - 15 % 10 = 30, and
  // the result is 40.
  const SteadyTime next = SaturatingAdd(due, period);
  if (next > now) return next;
  // Ticks that fell due while the caller was busy collapse into one.
  return SaturatingAdd(now - (now - next) % period, period);
}

bool Ticker::Wait(std::stop_token token) {
  liveness_.Idle();
  if (token.stop_requested()) return false;
  clock_.SleepUntil(token, next_);
  if (token.stop_requested()) return false;
  next_ = NextTick(next_, period_, clock_.Now());
  liveness_.Busy();
  return true;
}

}  // namespace marrowgate
