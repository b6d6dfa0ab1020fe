#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/steady_clock.h"
#include "base/stop.h"
#include "tests/fakes/fake_steady_clock.h"

namespace marrowgate {
namespace {

using namespace std::chrono_literals;
using testing::FakeSteadyClock;

constexpr Duration kPeriod = 10s;

// A loop on a Ticker, on a thread of its own, recording the fake time of
// each tick; `work` runs on every tick (it may move the clock, as a long
// pass would).
class TickerLoop {
 public:
  TickerLoop(FakeSteadyClock& clock, Duration period, std::function<void(int)> work = {})
      : clock_(clock), ticker_(clock, period), thread_([this, work](std::stop_token stop) {
          while (ticker_.Wait(stop)) {
            int n;
            {
              std::lock_guard lock(mu_);
              ticks_.push_back(clock_.Now());
              n = static_cast<int>(ticks_.size());
            }
            if (work) work(n);
          }
          finished_ = true;
        }) {}

  std::vector<SteadyTime> ticks() const {
    std::lock_guard lock(mu_);
    return ticks_;
  }
  // The deadline the loop is parked on once it waits again.
  SteadyTime Parked() const {
    auto d = clock_.AwaitSleepers();
    EXPECT_TRUE(d.has_value()) << "the loop never waited";
    return d.value_or(SteadyTime{});
  }
  void Stop() {
    thread_.request_stop();
    thread_.join();
  }
  bool finished() const { return finished_; }

 private:
  FakeSteadyClock& clock_;
  mutable std::mutex mu_;
  std::vector<SteadyTime> ticks_;
  std::atomic<bool> finished_{false};
  Ticker ticker_;
  std::jthread thread_;  // last: starts once the rest exists
};

TEST(Ticker, TicksOnePeriodAfterStartAndThenOnTheGrid) {
  FakeSteadyClock clock;
  clock.Advance(1000s);
  const SteadyTime start = clock.Now();
  TickerLoop loop(clock, kPeriod);
  EXPECT_EQ(loop.Parked(), start + kPeriod);
  EXPECT_TRUE(loop.ticks().empty()) << "no tick at start";

  clock.Advance(kPeriod);
  EXPECT_EQ(loop.Parked(), start + 2 * kPeriod);
  // Waking late does not shift the grid.
  clock.Advance(kPeriod + 3s);
  EXPECT_EQ(loop.Parked(), start + 3 * kPeriod);
  EXPECT_EQ(loop.ticks(), (std::vector<SteadyTime>{start + kPeriod, start + 2 * kPeriod + 3s}));
  loop.Stop();
}

TEST(Ticker, TicksDueDuringABusySpellCollapseIntoOne) {
  struct Case {
    const char* Name;
    Duration FirstBusy;  // how long the work on the first tick takes
    size_t TicksBeforePark;
    Duration ParkedAt;  // after start
  } cases[] = {
      {"shorter than a period", 4s, 1, 2 * kPeriod},
      {"over one tick", kPeriod + 5s, 2, 3 * kPeriod},
      {"over three ticks", 3 * kPeriod + 5s, 2, 5 * kPeriod},
      {"ending on a tick", 2 * kPeriod, 2, 4 * kPeriod},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeSteadyClock clock;
    const SteadyTime start = clock.Now();
    TickerLoop loop(clock, kPeriod, [&](int n) {
      if (n == 1) clock.Advance(c.FirstBusy);
    });
    ASSERT_EQ(loop.Parked(), start + kPeriod);
    clock.Advance(kPeriod);
    EXPECT_EQ(loop.Parked(), start + c.ParkedAt);
    EXPECT_EQ(loop.ticks().size(), c.TicksBeforePark);
    loop.Stop();
  }
}

TEST(Ticker, AHugePeriodSaturatesInsteadOfWrapping) {
  // The last is the largest period the configuration accepts, in minutes.
  for (Duration period :
       {Duration::max(), Duration::max() - 1s, Duration(std::chrono::minutes(153722867))}) {
    FakeSteadyClock clock;
    clock.Advance(1000s);  // now + period overflows the clock
    TickerLoop loop(clock, period);
    EXPECT_EQ(loop.Parked(), SteadyTime::max()) << period.count();
    EXPECT_TRUE(loop.ticks().empty());
    loop.Stop();
  }
}

TEST(Ticker, StopWakesAParkedWaiterAndEndsLaterWaitsAtOnce) {
  FakeSteadyClock clock;
  TickerLoop loop(clock, kPeriod);
  loop.Parked();
  loop.Stop();
  EXPECT_TRUE(loop.finished());
  EXPECT_TRUE(loop.ticks().empty());

  std::stop_source stopped;
  stopped.request_stop();
  Ticker ticker(clock, kPeriod);
  const size_t sleeps = clock.SleepCount();
  EXPECT_FALSE(ticker.Wait(stopped.get_token()));
  EXPECT_EQ(clock.SleepCount(), sleeps) << "a stopped ticker does not sleep";
}

TEST(SleepFor, SleepsTheDurationOnTheClockOrUntilStopped) {
  FakeSteadyClock clock;
  clock.Advance(1000s);
  const SteadyTime start = clock.Now();
  std::stop_source stop;
  bool result = false;
  std::jthread sleeper([&] { result = SleepFor(clock, stop.get_token(), 5s); });
  EXPECT_EQ(clock.AwaitSleepers(), start + 5s);
  clock.Advance(5s);
  sleeper.join();
  EXPECT_TRUE(result);

  std::jthread long_sleeper([&] { result = SleepFor(clock, stop.get_token(), Duration::max()); });
  EXPECT_EQ(clock.AwaitSleepers(), SteadyTime::max());
  stop.request_stop();
  long_sleeper.join();
  EXPECT_FALSE(result);
}

TEST(RealSteadyClock, ReturnsAtAPastDeadlineAndAtOnceWhenStopped) {
  const RealSteadyClock clock;
  const SteadyTime before = clock.Now();
  EXPECT_TRUE(clock.SleepUntil({}, before - 1s));
  EXPECT_GE(clock.Now(), before);

  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(clock.SleepUntil(stop.get_token(), SteadyTime::max()));

  std::stop_source later;
  std::jthread stopper([&] {
    // Whether this lands before or during the sleep, the sleep must end.
    later.request_stop();
  });
  EXPECT_FALSE(clock.SleepUntil(later.get_token(), SteadyTime::max()));
}

}  // namespace
}  // namespace marrowgate
