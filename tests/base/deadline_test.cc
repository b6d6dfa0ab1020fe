#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "base/stop.h"
#include "base/time.h"

namespace marrowgate {
namespace {

using namespace std::chrono_literals;

// A steady time `d` after the clock's epoch; a running machine sits well
// after it, which is what makes now + a huge period overflow.
SteadyTime At(Duration d) {
  return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(d));
}

// The largest period the configuration accepts, in minutes.
constexpr Duration kHugeMinutes = std::chrono::minutes(153722867);

TEST(SaturatingAdd, ClampsToTheClockRange) {
  constexpr SteadyTime kMax = SteadyTime::max(), kMin = SteadyTime::min();
  struct Case {
    SteadyTime T;
    Duration D;
    SteadyTime Want;
  } cases[] = {
      {At(1000s), 2s, At(1002s)},
      {At(1000s), -2s, At(998s)},
      {At(1000s), 0s, At(1000s)},
      {At(1000s), kHugeMinutes, kMax},
      {At(1000s), Duration::max(), kMax},
      {kMax - 1ns, 1ns, kMax},
      {kMax, 1ns, kMax},
      {kMax, Duration::max(), kMax},
      {kMin + 1ns, -2ns, kMin},
      {At(-1000s), Duration::min(), kMin},
      {kMax, Duration::min(), At(Duration::max() + Duration::min())},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SaturatingAdd(c.T, c.D), c.Want)
        << c.T.time_since_epoch().count() << " + " << c.D.count();
  }
}

TEST(NextTick, FollowsTheGridAndCollapsesMissedTicks) {
  struct Case {
    const char* Name;
    SteadyTime Due;
    Duration Period;
    SteadyTime Now;
    SteadyTime Want;
  } cases[] = {
      {"on time", At(100s), 10s, At(100s), At(110s)},
      {"slightly late", At(100s), 10s, At(104s), At(110s)},
      {"three ticks missed", At(100s), 10s, At(135s), At(140s)},
      {"landing on a tick", At(100s), 10s, At(120s), At(130s)},
      {"huge period", At(100s), kHugeMinutes, At(100s), SteadyTime::max()},
      {"largest period", At(100s), Duration::max(), At(100s), SteadyTime::max()},
      {"already at the end", SteadyTime::max(), 1h, At(100s), SteadyTime::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextTick(c.Due, c.Period, c.Now), c.Want) << c.Name;
  }
}

// Drives the tick schedule with a simulated clock that moves one second per
// wake-up, the way a loop waiting on its ticker would see it.
int TicksWithin(Duration period, Duration span) {
  SteadyTime now = At(1000s);
  SteadyTime due = SaturatingAdd(now, period);
  int ticks = 0;
  for (const SteadyTime end = now + span; now < end; now += 1s) {
    if (due > now) continue;
    ++ticks;
    due = NextTick(due, period, now);
  }
  return ticks;
}

TEST(NextTick, HugePeriodsNeverBurst) {
  EXPECT_EQ(TicksWithin(10s, 100s), 9);  // ticks at 1010 .. 1090
  EXPECT_EQ(TicksWithin(kHugeMinutes, 1h), 0);
  EXPECT_EQ(TicksWithin(Duration::max(), 1h), 0);
  EXPECT_EQ(TicksWithin(Duration::max() - 1000s, 1h), 0);
}

}  // namespace
}  // namespace marrowgate
