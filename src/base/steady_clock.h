#pragma once

#include <stop_token>

#include "base/time.h"

namespace marrowgate {

// The monotonic clock that periodic loops and deadlines run on, behind an
// interface so that tick rules and time-outs are tested without real waits.
class SteadyClock {
 public:
  virtual ~SteadyClock() = default;
  virtual SteadyTime Now() const = 0;
  // Waits until `deadline` unless `token` is stopped first. Returns false when
  // stopped.
  virtual bool SleepUntil(std::stop_token token, SteadyTime deadline) const = 0;
};

class RealSteadyClock final : public SteadyClock {
 public:
  SteadyTime Now() const override;
  bool SleepUntil(std::stop_token token, SteadyTime deadline) const override;
};

}  // namespace marrowgate
