// The daemon binary as a process: command line, configuration errors, signals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "tests/support/subprocess.h"

namespace marrowgate {
namespace {

using namespace std::chrono_literals;
using testing::Lines;
using testing::Subprocess;
using testing::TempDir;

const std::string kBinary = MARROWGATE_BINARY_DIR "/marrowgate";

TEST(Process, VersionLineWithoutReadingConfig) {
  Subprocess p({kBinary, "-version", "-config", "/does/not/exist.yaml"});
  ASSERT_EQ(p.Wait(10s), 0);
  EXPECT_TRUE(std::regex_match(
      p.Stdout(),
      std::regex(
          R"(marrowgate 0\.9\.3 \(commit: ([0-9a-f]{7}|unknown[^)]*\)), built: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\)\n)")))
      << p.Stdout();
  EXPECT_EQ(p.Stderr(), "");
}

TEST(Process, HelpAndUnknownFlag) {
  Subprocess help({kBinary, "-h"});
  ASSERT_EQ(help.Wait(10s), 0);
  EXPECT_NE(help.Stderr().find("Path to configuration file"), std::string::npos);
  Subprocess bad({kBinary, "-verbose"});
  ASSERT_EQ(bad.Wait(10s), 2);
  EXPECT_EQ(bad.Stderr().rfind("flag provided but not defined: -verbose\nUsage of ", 0), 0u)
      << bad.Stderr();
  EXPECT_EQ(bad.Stdout(), "");
}

TEST(Process, ConfigurationErrorsEndWithOneErrorRecord) {
  TempDir dir;
  std::ofstream(dir / "bridge.yaml") << "dataplane_mode: bridge\n";
  std::ofstream(dir / "typo.yaml") << "sync_interval_seconds: \"60\"\n";
  std::ofstream(dir / "thresholds.yaml") << "neighbor_table_gc_thresh3: 4096\n";
  struct Case {
    std::string Path;
    std::string Record;
  } cases[] = {
      {dir / "missing.yaml",
       "level=ERROR msg=\"failed to load configuration\" error=\"reading config file: open " +
           (dir / "missing.yaml") + ": No such file or directory\""},
      {dir.path(),
       "level=ERROR msg=\"failed to load configuration\" error=\"reading config file: read " +
           dir.path() + ": Is a directory\""},
      {dir / "bridge.yaml",
       "level=ERROR msg=\"invalid configuration\" error=\"dataplane_mode must be \\\"kernel\\\" or "
       "\\\"vpp\\\", got \\\"bridge\\\"\""},
      {dir / "typo.yaml",
       "level=ERROR msg=\"failed to load configuration\" error=\"parsing config file: "},
      {dir / "thresholds.yaml",
       "level=ERROR msg=\"invalid configuration\" error=\"neighbor_table_gc_thresh2 (8192) must "
       "not be greater than neighbor_table_gc_thresh3 (4096)\""},
  };
  for (const auto& c : cases) {
    Subprocess p({kBinary, "-config", c.Path});
    ASSERT_EQ(p.Wait(10s), 1) << c.Path;
    const auto lines = Lines(p.Stderr());
    ASSERT_EQ(lines.size(), 2u) << p.Stderr();
    EXPECT_NE(
        lines[0].find("level=INFO msg=\"starting marrowgate\" version=0.9.3 config=" + c.Path),
        std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find(c.Record), std::string::npos) << lines[1];
  }
}

TEST(Process, ApiBoundBeyondTheDescriptorLimitStopsTheStart) {
  TempDir dir;
  std::ofstream(dir / "c.yaml") << "api_enabled: true\napi_max_connections: 200\n";
  // The hard limit is lowered too, so the daemon cannot raise its way out.
  Subprocess p({"prlimit", "--nofile=256:256", kBinary, "-config", dir / "c.yaml"});
  ASSERT_EQ(p.Wait(10s), 1) << p.Stderr();
  const auto lines = Lines(p.Stderr());
  ASSERT_EQ(lines.size(), 2u) << p.Stderr();
  EXPECT_NE(lines[1].find("level=ERROR msg=\"invalid configuration\" error=\"api_max_connections "
                          "200 leaves too few "
                          "descriptors: the limit is 256 and 128 are kept"),
            std::string::npos)
      << lines[1];
}

TEST(Process, UnreadableLeasePasswordStopsTheStart) {
  TempDir dir;
  std::ofstream(dir / "c.yaml") << "registry_path: " << (dir / "registry.json") << "\n"
                                << "kea_postgres_enabled: true\n"
                                << "kea_postgres_password_file: " << (dir / "missing-password")
                                << "\n";
  Subprocess p({kBinary, "-config", dir / "c.yaml"});
  ASSERT_EQ(p.Wait(10s), 1) << p.Stderr();
  EXPECT_NE(p.Stderr().find("level=ERROR msg=\"controller error\" error=\"creating Kea watcher: "
                            "reading password file: open " +
                            (dir / "missing-password") + ": No such file or directory\""),
            std::string::npos)
      << p.Stderr();
}

// The daemon's kernel work needs its own network namespace, hence root.
std::vector<std::string> InPrivateNetns(std::vector<std::string> args) {
  args.insert(args.begin(), {"unshare", "--net", "--"});
  return args;
}

TEST(Process, SigtermStopsInOrder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  TempDir dir;
  std::ofstream(dir / "c.yaml") << "registry_path: " << (dir / "state/registry.json") << "\n";
  Subprocess p(InPrivateNetns({kBinary, "-config", dir / "c.yaml"}));
  ASSERT_TRUE(p.WaitForStderr("netlink listener started", 20s)) << p.Stderr();
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(20s), 0) << p.Stderr();
  const std::string err = p.Stderr();
  const size_t received = err.find("msg=\"received signal, shutting down\" signal=terminated");
  const size_t stopped = err.find("msg=\"marrowgate stopped\"");
  ASSERT_NE(received, std::string::npos) << err;
  ASSERT_NE(stopped, std::string::npos) << err;
  EXPECT_LT(received, stopped);
  EXPECT_EQ(err.find("level=ERROR"), std::string::npos) << err;
  // The shutdown writes create the state file even when nothing was recorded.
  std::ifstream state(dir / "state/registry.json");
  EXPECT_TRUE(state.good());
}

TEST(Process, SecondSignalDuringShutdownIsAbsorbed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  TempDir dir;
  std::ofstream(dir / "c.yaml") << "registry_path: " << (dir / "registry.json") << "\n";
  Subprocess p(InPrivateNetns({kBinary, "-config", dir / "c.yaml"}));
  ASSERT_TRUE(p.WaitForStderr("netlink listener started", 20s)) << p.Stderr();
  p.Signal(SIGINT);
  p.Signal(SIGINT);
  ASSERT_EQ(p.Wait(20s), 0) << p.Stderr();
  EXPECT_NE(p.Stderr().find("signal=interrupt"), std::string::npos);
  EXPECT_NE(p.Stderr().find("msg=\"marrowgate stopped\""), std::string::npos);
}

}  // namespace
}  // namespace marrowgate
