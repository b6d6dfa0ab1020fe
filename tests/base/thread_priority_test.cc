/*
 * Runs LowerThreadPriority on a scratch thread and reads nice values back thread by thread: the
 * drop is relative, is inherited and stops at 19.
 */
#include "base/thread_priority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace marrowgate {
namespace {

// On Linux, PRIO_PROCESS with a thread id reads that one thread's nice value.
int OwnNice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }

TEST(LowerThreadPriority, LowersTheCallingThreadAndWhatItStartsUpToNineteen) {
  const int caller = OwnNice();
  std::thread([] {
    const int before = OwnNice();
    ASSERT_TRUE(LowerThreadPriority(3));
    EXPECT_EQ(OwnNice(), std::min(before + 3, 19));
    int started = -100;
    std::thread([&] { started = OwnNice(); }).join();
    EXPECT_EQ(started, std::min(before + 3, 19));
    ASSERT_TRUE(LowerThreadPriority(40));
    EXPECT_EQ(OwnNice(), 19);
  }).join();
  EXPECT_EQ(OwnNice(), caller) << "another thread's priority changed";
}

}  // namespace
}  // namespace marrowgate
