// radvd's own parser accepts the generated file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "radvd/manager.h"
#include "tests/radvd/test_util.h"

namespace marrowgate::radvd {
namespace {

using testing::TempDir;

constexpr const char* kRadvd = "/usr/sbin/radvd";

// Runs `radvd --configtest -C path` without a shell; returns the exit status
// and the combined output.
std::pair<int, std::string> ConfigTest(const std::string& path) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {-1, "pipe failed"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    ::execl(kRadvd, kRadvd, "--configtest", "-C", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(RadvdConfigTest, AcceptsTheFileWithZeroAndSeveralInterfaces) {
  if (::access(kRadvd, X_OK) != 0) GTEST_SKIP() << "radvd is not installed (" << kRadvd << ")";
  TempDir dir;
  config::Config cfg = config::Default();
  cfg.RadvdConfigPath = dir / "radvd.conf";
  for (const std::vector<std::string>& names :
       {std::vector<std::string>{},
        std::vector<std::string>{"custs.100", "custs.100.200", "custs.4094.1"}}) {
    SCOPED_TRACE(names.size());
    Manager manager(
        cfg, [&] { return names; }, Logger());
    manager.ForceRegenerate();
    auto [status, out] = ConfigTest(cfg.RadvdConfigPath);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("syntax ok"), std::string::npos) << out;
  }
  // The check is real: a broken file is refused.
  std::ofstream(cfg.RadvdConfigPath) << "interface custs.100 {\n    AdvSendAdvert on\n};\n";
  EXPECT_NE(ConfigTest(cfg.RadvdConfigPath).first, 0);
}

}  // namespace
}  // namespace marrowgate::radvd
