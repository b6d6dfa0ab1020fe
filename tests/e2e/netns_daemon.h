#pragma once

// A private network namespace with the daemon running inside it, for
// end-to-end tests. The namespace is removed when the fixture goes away.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/subprocess.h"

namespace marrowgate::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a command to completion; returns its exit status and output.
struct CommandResult {
  int Status = -1;
  std::string Out;
  std::string Err;
};
inline CommandResult RunCommand(const std::vector<std::string>& argv) {
  Subprocess p(argv);
  auto st = p.Wait(std::chrono::seconds(30));
  return {st.value_or(-1), p.Stdout(), p.Stderr()};
}

class NetnsDaemon {
 public:
  NetnsDaemon() {
    static std::atomic<int> counter{0};
    ns_ = "mg-e2e-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    ok_ = RunCommand({"ip", "netns", "add", ns_}).Status == 0;
    if (ok_) Ip({"link", "set", "lo", "up"});
  }
  ~NetnsDaemon() {
    daemon_.reset();
    RunCommand({"ip", "netns", "del", ns_});
  }

  bool ok() const { return ok_; }
  const std::string& ns() const { return ns_; }
  const TempDir& dir() const { return dir_; }
  std::string StatePath() const { return dir_ / "state/registry.json"; }

  // Runs a command inside the namespace.
  CommandResult Exec(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns_});
    return RunCommand(argv);
  }
  CommandResult Ip(std::vector<std::string> args) const {
    args.insert(args.begin(), "ip");
    return Exec(args);
  }
  // A veth pair whose first end stands in for a subscriber VLAN interface.
  void AddSubscriber(const std::string& name, const std::string& peer) const {
    ASSERT_EQ(Ip({"link", "add", name, "type", "veth", "peer", "name", peer}).Status, 0);
    ASSERT_EQ(Ip({"link", "set", name, "up"}).Status, 0);
    ASSERT_EQ(Ip({"link", "set", peer, "up"}).Status, 0);
  }

  // Writes the configuration: the state file under the temporary directory,
  // then `extra` YAML lines.
  void WriteConfig(const std::string& extra) const {
    std::ofstream(dir_ / "config.yaml") << "registry_path: " << StatePath() << "\n"
                                        << "sync_interval_seconds: 1\n"
                                        << extra;
  }

  // Starts the daemon and waits until its listener runs (or it exits).
  // `launcher` (such as prlimit and its arguments) runs the daemon.
  bool Start(const std::vector<std::string>& flags = {},
             const std::vector<std::string>& launcher = {}) {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns_};
    argv.insert(argv.end(), launcher.begin(), launcher.end());
    argv.insert(argv.end(), {MARROWGATE_BINARY_DIR "/marrowgate", "-config", dir_ / "config.yaml"});
    argv.insert(argv.end(), flags.begin(), flags.end());
    daemon_ = std::make_unique<Subprocess>(argv);
    bool exited = false;
    const bool ended = testing::Eventually(
        [&] {
          if (daemon_->Stderr().find("netlink listener started") != std::string::npos) return true;
          exited = daemon_->Wait(std::chrono::milliseconds(0)).has_value();  // exited early
          return exited;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(20));
    return ended && !exited;
  }
  Subprocess& daemon() { return *daemon_; }
  // SIGTERM and the exit status.
  std::optional<int> Stop() {
    daemon_->Signal(SIGTERM);
    return daemon_->Wait(std::chrono::seconds(20));
  }
  std::string Log() const { return daemon_ ? daemon_->Stderr() : ""; }

 private:
  std::string ns_;
  bool ok_ = false;
  TempDir dir_;
  std::unique_ptr<Subprocess> daemon_;
};

}  // namespace marrowgate::testing
