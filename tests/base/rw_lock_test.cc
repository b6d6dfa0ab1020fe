#include "base/rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace marrowgate {
namespace {

TEST(RwLockTest, ReadersShare) {
  RwLock mu;
  std::shared_lock held(mu);
  bool entered = false;
  // Would block forever if a second reader had to wait for the first.
  std::jthread([&] {
    std::shared_lock lock(mu);
    entered = true;
  }).join();
  EXPECT_TRUE(entered);
}

// Writers keep two plain counters equal only while they hold the lock;
// readers must never see them differ, and no reader may be inside while a
// writer is. Run under TSan too, which also checks the memory ordering.
TEST(RwLockTest, WritersExcludeEveryoneReadersShare) {
  RwLock mu;
  long a = 0, b = 0;
  std::atomic<int> readers_inside{0};
  std::atomic<int> bad{0};
  std::atomic<bool> stop{false};
  std::vector<std::jthread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        std::shared_lock lock(mu);
        ++readers_inside;
        if (a != b) ++bad;
        --readers_inside;
      }
    });
  }
  std::vector<std::jthread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::unique_lock lock(mu);
        if (readers_inside != 0) ++bad;
        ++a;
        std::this_thread::yield();
        ++b;
      }
    });
  }
  writers.clear();  // writers finish although readers never stop asking
  stop = true;
  threads.clear();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(a, 40000);
  EXPECT_EQ(b, 40000);
}

}  // namespace
}  // namespace marrowgate
