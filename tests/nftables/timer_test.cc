#include "nftables/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace marrowgate::nftables {
namespace {

using namespace std::chrono_literals;

TEST(ThreadTimerFactory, FiresOnItsOwnThreadUnlessStopped) {
  ThreadTimerFactory factory;
  std::atomic<bool> stopped_ran{false};
  auto stopped = factory.AfterFunc(10ms, [&] { stopped_ran = true; });
  stopped->Stop();

  std::promise<std::thread::id> fired;
  auto later = factory.AfterFunc(50ms, [&] { fired.set_value(std::this_thread::get_id()); });
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
  // The stopped timer was due well before the one that fired.
  EXPECT_FALSE(stopped_ran.load());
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

}  // namespace
}  // namespace marrowgate::nftables
