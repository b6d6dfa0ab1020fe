/*
 * Checks a board that names the tasks whose current piece of work has lasted at least a given
 * limit, using a fake clock moved by hand. A task appears between Busy and Idle, and disappears
 * when destroyed; a Ticker given a name and the board does this marking around its own waits.
 */
#include "base/liveness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/stop.h"
#include "tests/fakes/fake_steady_clock.h"

namespace marrowgate {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;
using testing::FakeSteadyClock;

TEST(Liveness, OnlyWorkLongerThanTheLimitCountsAsStuck) {
  FakeSteadyClock clock;
  Liveness board(clock);
  Liveness::Task scan(board, "scan");
  Liveness::Task write(board, "write");
  EXPECT_EQ(board.Stuck(1s), Names{});

  scan.Busy();
  clock.Advance(10min);  // waiting, however long, is not stuck
  write.Busy();
  EXPECT_EQ(board.Stuck(1min), Names{"scan"});
  clock.Advance(1min);
  // "write" has been busy for exactly one minute here, so the limit itself already counts.
  EXPECT_EQ(board.Stuck(1min), (Names{"scan", "write"}));
  scan.Idle();
  EXPECT_EQ(board.Stuck(1min), Names{"write"});
  {
    Liveness::Task gone(board, "gone");
    gone.Busy();
    clock.Advance(1min);
    EXPECT_EQ(board.Stuck(1min), (Names{"write", "gone"}));
  }
  EXPECT_EQ(board.Stuck(1min), Names{"write"});
}

TEST(Liveness, ATickerIsBusyFromItsTickUntilItWaitsAgain) {
  FakeSteadyClock clock;
  Liveness board(clock);
  Ticker ticker(clock, 10s, "sync", board);
  std::latch in_work(1), release(1);
  std::stop_source stop;
  std::jthread loop([&] {
    if (!ticker.Wait(stop.get_token())) return;
    in_work.count_down();
    release.wait();
    while (ticker.Wait(stop.get_token())) {
    }
  });
  ASSERT_TRUE(clock.AwaitSleepers());
  clock.Advance(9s);  // waiting for the tick is not stuck
  EXPECT_EQ(board.Stuck(1s), Names{});

  clock.Advance(1s);
  in_work.wait();
  clock.Advance(1min);  // a piece of work that does not come back
  EXPECT_EQ(board.Stuck(1min), Names{"sync"});

  release.count_down();
  // Until the loop sleeps again it may still be marked busy, and the next check would race with
  // it.
  ASSERT_TRUE(clock.AwaitSleepers());
  EXPECT_EQ(board.Stuck(1s), Names{});
  // The loop watches this source, not the jthread's own, so without the request the joining
  // destructor would wait forever.
  stop.request_stop();
}

}  // namespace
}  // namespace marrowgate
