#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "tests/support/blocked.h"
#include "tests/support/eventually.h"

namespace marrowgate {
namespace {

using namespace std::chrono_literals;
using marrowgate::testing::Eventually;

TEST(ThreadTimerFactory, FiresOnItsOwnThreadUnlessStopped) {
  ThreadTimerFactory factory;
  std::atomic<bool> stopped_ran{false};
  auto stopped = factory.AfterFunc(10ms, [&] { stopped_ran = true; });
  // On a loaded machine the 10 ms may pass before Stop; Stop then says so.
  const bool stopped_in_time = stopped->Stop();

  std::promise<std::thread::id> fired;
  auto later = factory.AfterFunc(50ms, [&] { fired.set_value(std::this_thread::get_id()); });
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
  // The stopped timer was due well before the one that fired.
  if (stopped_in_time) {
    EXPECT_FALSE(stopped_ran.load());
  }
}

TEST(ThreadTimerFactory, FiresOnceUnlessStoppedFirst) {
  // A sanitizer's run-time starts its own helper thread along with the
  // process's first one; start and end one first so the baseline counts it.
  std::thread([] {}).join();
  const size_t threads_before = testing::ThreadCount();
  ThreadTimerFactory factory;
  std::atomic<int> fired{0}, stopped_fired{0};
  const auto start = std::chrono::steady_clock::now();
  std::atomic<std::chrono::steady_clock::duration> fired_after{};
  auto t1 = factory.AfterFunc(30ms, [&] {
    fired_after = std::chrono::steady_clock::now() - start;
    ++fired;
  });
  auto t2 = factory.AfterFunc(30ms, [&] { ++stopped_fired; });
  EXPECT_TRUE(t2->Stop());
  EXPECT_FALSE(t2->Stop());
  ASSERT_TRUE(Eventually([&] { return fired.load() == 1; }));
  EXPECT_GE(fired_after.load(), 30ms);
  EXPECT_FALSE(t1->Stop()) << "stopping a timer that already ran";
  // Both timer threads end: the stopped one without running its function,
  // which nothing can run once its thread is gone.
  ASSERT_TRUE(Eventually([&] { return testing::ThreadCount() == threads_before; }));
  EXPECT_EQ(stopped_fired.load(), 0);
  EXPECT_EQ(fired.load(), 1);
}

TEST(ThreadTimerFactory, HugeDelaysDoNotWrapIntoThePast) {
  ThreadTimerFactory factory;
  std::atomic<int> huge_fired{0};
  auto largest = factory.AfterFunc(Duration::max(), [&] { ++huge_fired; });
  auto configured = factory.AfterFunc(std::chrono::minutes(153722867), [&] { ++huge_fired; });
  std::promise<void> fired;
  auto later = factory.AfterFunc(20ms, [&] { fired.set_value(); });
  ASSERT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  // A deadline that overflowed would have fired at once, before this one.
  EXPECT_EQ(huge_fired.load(), 0);
}

TEST(ThreadTimerFactory, DroppingTheHandleDoesNotStopTheTimer) {
  ThreadTimerFactory factory;
  std::promise<void> fired;
  factory.AfterFunc(1ms, [&] { fired.set_value(); }).reset();
  EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
}

TEST(ThreadTimerFactory, DestructionCancelsUnfiredTimersWithoutWaitingForThem) {
  std::atomic<bool> ran{false};
  {
    ThreadTimerFactory factory;
    auto timer = factory.AfterFunc(1h, [&] { ran = true; });
  }  // would hang for an hour if the pending timer were waited out
  EXPECT_FALSE(ran.load());
}

TEST(ThreadTimerFactory, DestructionWaitsForRunningFunctions) {
  std::atomic<int> pending_ran{0};
  std::atomic<bool> running_done{false};
  std::promise<void> entered;
  {
    ThreadTimerFactory factory;
    factory.AfterFunc(1h, [&] { ++pending_ran; });
    factory.AfterFunc(0ms, [&] {
      entered.set_value();
      std::this_thread::sleep_for(20ms);
      running_done = true;
    });
    entered.get_future().wait();
  }
  EXPECT_TRUE(running_done.load());
  EXPECT_EQ(pending_ran.load(), 0);
}

}  // namespace
}  // namespace marrowgate
