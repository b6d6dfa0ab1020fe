// The manager on real thread timers, under concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "radvd/manager.h"
#include "radvd/render.h"
#include "tests/radvd/test_util.h"
#include "tests/support/eventually.h"

namespace marrowgate::radvd {
namespace {

using namespace std::chrono_literals;
using marrowgate::testing::Eventually;
using testing::ReadFile;
using testing::TempDir;

class ManagerOnThreads : public ::testing::Test {
 protected:
  ManagerOnThreads() : sink_(std::make_shared<MemoryLogSink>()) {
    config_ = config::Default();
    config_.RAMode = "radvd";
    config_.RadvdEnabled = true;
    config_.RadvdUpdateDelay = 40ms;
    config_.RadvdConfigPath = dir_ / "radvd.conf";
  }
  size_t Count(const char* msg) const { return sink_->WithMessage(msg).size(); }

  TempDir dir_;
  std::shared_ptr<MemoryLogSink> sink_;
  SystemClock clock_;
  RealFileSystem fs_;
  config::Config config_;
};

TEST_F(ManagerOnThreads, ABurstGivesOneDelayedRewrite) {
  Manager manager(
      config_, [] { return std::vector<std::string>{"custs.100"}; },
      Logger(sink_, LogLevel::kDebug), std::make_unique<ThreadTimerFactory>(), clock_, fs_);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) manager.ScheduleRegenerate();
  ASSERT_TRUE(Eventually([&] { return Count("regenerated radvd config") == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, config_.RadvdUpdateDelay);
  EXPECT_NE(ReadFile(config_.RadvdConfigPath).find("interface custs.100 {"), std::string::npos);
  // A later request is a fence: any rewrite left over from the burst was due
  // before it, so once the fence's rewrite is seen the count is final.
  manager.ScheduleRegenerate();
  ASSERT_TRUE(Eventually([&] { return Count("regenerated radvd config") >= 2; }));
  EXPECT_EQ(Count("regenerated radvd config"), 2u);
}

TEST_F(ManagerOnThreads, ConcurrentRewritesAreSerialised) {
  std::atomic<int> in_rewrite{0}, overlaps{0};
  std::atomic<int> generation{0};
  // The snapshot marks the rewrite as running until the file is in place
  // (checked by the next snapshot): two at once would share the temporary.
  Manager manager(
      config_,
      [&] {
        if (in_rewrite.fetch_add(1) != 0) ++overlaps;
        std::this_thread::sleep_for(1ms);
        in_rewrite.fetch_sub(1);
        const int g = ++generation;
        return std::vector<std::string>{"custs." + std::to_string(100 + g % 5)};
      },
      Logger(sink_, LogLevel::kDebug), std::make_unique<ThreadTimerFactory>(), clock_, fs_);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          manager.ForceRegenerate();
          manager.ScheduleRegenerate();
        }
      });
    }
  }
  ASSERT_TRUE(Eventually([&] { return !testing::Exists(config_.RadvdConfigPath + ".tmp"); }));
  manager.Stop();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(sink_->WithMessage("failed to write radvd config").size() +
                sink_->WithMessage("failed to rename radvd config").size(),
            0u)
      << sink_->All();
  EXPECT_GE(Count("regenerated radvd config"), 80u);
  // The file is always one whole rendering.
  const std::string file = ReadFile(config_.RadvdConfigPath);
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 8 + 9) << file;
}

}  // namespace
}  // namespace marrowgate::radvd
