/*
 * Runs ConfigureSysctls against a temporary directory in place of the real sysctl tree and reads
 * back the files it wrote. The log sink shows the other half of the result: one record for each
 * setting, whether written or failed. The function reports no status, so files and log are all
 * there is to check.
 */
#include "app/sysctl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/subprocess.h"

namespace marrowgate::app {
namespace {

using namespace std::chrono_literals;

// A file that is missing reads as an empty string, which matches no expected content.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Sysctls, WritesDigitsAndNewlineUnderRoot) {
  testing::TempDir dir;
  for (const char* fam : {"ipv4", "ipv6"}) {
    std::filesystem::create_directories(dir.path() + "/net/" + fam + "/neigh/default");
  }
  // An existing file is truncated, not appended to.
  std::ofstream(dir.path() + "/net/ipv4/neigh/default/gc_thresh3") << "1024000000\n";
  // The second threshold is left at its default, which is why 8192 is expected below. The TTL of
  // 1h is written in seconds, as 3600.
  config::Config cfg = config::Default();
  cfg.GC.NeighborTTL = 1h;
  cfg.NeighborTableGcThresh1 = 50000;
  cfg.NeighborTableGcThresh3 = 262144;
  auto sink = std::make_shared<MemoryLogSink>();
  RealFileSystem fs;
  ConfigureSysctls(cfg, Logger(sink, LogLevel::kDebug), fs, dir.path());
  struct Case {
    const char* File;
    const char* Content;
  } cases[] = {
      // The configured thresholds, the same for both families.
      {"net/ipv4/neigh/default/gc_thresh1", "50000\n"},
      {"net/ipv4/neigh/default/gc_thresh2", "8192\n"},
      {"net/ipv4/neigh/default/gc_thresh3", "262144\n"},
      {"net/ipv6/neigh/default/gc_thresh1", "50000\n"},
      {"net/ipv6/neigh/default/gc_thresh2", "8192\n"},
      {"net/ipv6/neigh/default/gc_thresh3", "262144\n"},
      {"net/ipv4/neigh/default/gc_stale_time", "3600\n"},
      {"net/ipv6/neigh/default/gc_stale_time", "3600\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(dir.path() + "/" + c.File), c.Content) << c.File;
  // Four settings for each of two families make eight records.
  EXPECT_EQ(sink->WithMessage("set sysctl").size(), 8u);
  EXPECT_TRUE(sink->WithMessage("failed to set sysctl").empty());
  EXPECT_NE(sink->WithMessage("set sysctl")[0].find(" level=DEBUG "), std::string::npos);
}

TEST(Sysctls, EachFailureIsOneWarningAndTheRestGoOn) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/net/ipv4/neigh/default");  // no ipv6 tree
  config::Config cfg = config::Default();
  auto sink = std::make_shared<MemoryLogSink>();
  RealFileSystem fs;
  ConfigureSysctls(cfg, Logger(sink, LogLevel::kInfo), fs, dir.path());
  const auto warnings = sink->WithMessage("failed to set sysctl");
  // The four IPv6 settings fail at open because their directory is missing.
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_NE(warnings[0].find("name=net.ipv6.neigh.default."), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("error=\"open " + dir.path() + "/net/ipv6/neigh/default/"),
            std::string::npos);
  // The IPv4 side is still written in full; the default TTL of seven days gives 7 * 86400 =
  // 604800.
  EXPECT_EQ(Read(dir.path() + "/net/ipv4/neigh/default/gc_stale_time"), "604800\n");
}

}  // namespace
}  // namespace marrowgate::app
