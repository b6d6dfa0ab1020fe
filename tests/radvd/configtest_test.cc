// radvd's own parser accepts the generated file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/process.h"
#include "radvd/manager.h"
#include "tests/radvd/test_util.h"

namespace marrowgate::radvd {
namespace {

using testing::TempDir;

constexpr const char* kRadvd = "/usr/sbin/radvd";

// Runs `radvd --configtest -C path` without a shell.
ProcessResult ConfigTest(const std::string& path) {
  // The arguments go as a list straight to the program, so no character in the path needs quoting.
  return PosixProcessRunner().Run(kRadvd, {"--configtest", "-C", path});
}

TEST(RadvdConfigTest, AcceptsTheFileWithZeroAndSeveralInterfaces) {
  // The check needs the real binary, so a machine without an executable one skips the test instead
  // of failing it.
  if (::access(kRadvd, X_OK) != 0) GTEST_SKIP() << "radvd is not installed (" << kRadvd << ")";
  TempDir dir;
  config::Config cfg = config::Default();
  cfg.RadvdConfigPath = dir / "radvd.conf";
  // The empty list checks that a file without interface blocks still parses; the other mixes names
  // with one and two numbers.
  for (const std::vector<std::string>& names :
       {std::vector<std::string>{},
        std::vector<std::string>{"custs.100", "custs.100.200", "custs.4094.1"}}) {
    SCOPED_TRACE(names.size());
    SystemClock clock;
    RealFileSystem fs;
    Manager manager(
        cfg, [&] { return names; }, Logger(), std::make_unique<ThreadTimerFactory>(), clock, fs);
    manager.ForceRegenerate();
    const ProcessResult r = ConfigTest(cfg.RadvdConfigPath);
    EXPECT_TRUE(r.Status.has_value()) << r.Output;
    EXPECT_NE(r.Output.find("syntax ok"), std::string::npos) << r.Output;
  }
  // The check is real: a broken file is refused.
  std::ofstream(cfg.RadvdConfigPath) << "interface custs.100 {\n    AdvSendAdvert on\n};\n";
  // The stream above is a temporary, closed at the end of its statement, so the text is on disk
  // before radvd reads it. The AdvSendAdvert line lacks its semicolon.
  EXPECT_FALSE(ConfigTest(cfg.RadvdConfigPath).Status.has_value());
}

}  // namespace
}  // namespace marrowgate::radvd
