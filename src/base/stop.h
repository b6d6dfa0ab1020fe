#pragma once

#include <stop_token>
#include <string>

#include "base/liveness.h"
#include "base/steady_clock.h"
#include "base/time.h"

namespace marrowgate {

// Sleeps for `d` on `clock` unless `token` is stopped first. Returns false
// when stopped. Background loops wait here rather than on a bare sleep, so
// shutdown is prompt.
bool SleepFor(const SteadyClock& clock, std::stop_token token, Duration d);

// The tick that follows the one due at `due`: one period later, or, when that
// has already passed at `now`, the first tick of the same grid after `now`.
// Saturates, so a period too large for the clock never yields a past tick.
// `period` must be positive.
SteadyTime NextTick(SteadyTime due, Duration period, SteadyTime now);

// A periodic tick source for one background loop: Wait() returns true at
// start + n*period (ticks that fell due while the caller was busy collapse
// into one, so they never stack) and false once the token is stopped. The
// loop counts as busy on `liveness` from a tick until it waits again, so a
// watchdog sees a loop stuck in its work. The clock and the board must
// outlive the ticker.
class Ticker {
 public:
  Ticker(const SteadyClock& clock, Duration period, std::string name = "periodic task",
         Liveness& liveness = DefaultLiveness());
  bool Wait(std::stop_token token);

 private:
  const SteadyClock& clock_;
  Duration period_;
  SteadyTime next_;
  Liveness::Task liveness_;
};

}  // namespace marrowgate
