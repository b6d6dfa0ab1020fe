#pragma once

// Private network namespaces for kernel tests and benchmarks: each object
// creates a uniquely named namespace and removes it when it goes away.

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace marrowgate::testing {

struct CommandResult {
  int Status = -1;     // exit status, or -1 when it could not run
  std::string Output;  // standard output and error together
  bool ok() const { return Status == 0; }
};

// Runs a program from the search path without a shell.
inline CommandResult RunCommand(const std::vector<std::string>& argv) {
  CommandResult result;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0)
      result.Output.append(buf, static_cast<size_t>(n));
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    result.Status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  } else {
    result.Output = "spawn failed";
  }
  ::close(pipefd[0]);
  return result;
}

class TestNamespace {
 public:
  TestNamespace() {
    static std::atomic<int> counter{0};
    name_ = "mgk-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    created_ = RunCommand({"ip", "netns", "add", name_}).ok();
    if (created_) Ip({"link", "set", "lo", "up"});
  }
  ~TestNamespace() {
    if (created_) RunCommand({"ip", "netns", "del", name_});
  }
  TestNamespace(const TestNamespace&) = delete;
  TestNamespace& operator=(const TestNamespace&) = delete;

  bool created() const { return created_; }
  const std::string& name() const { return name_; }

  // `ip -n <namespace> args...`
  CommandResult Ip(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"ip", "-n", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv);
  }

  // `ip -n <namespace> [-family] -batch <file>` with the given lines.
  CommandResult IpBatch(const std::string& lines, const std::string& family = "") const {
    char path[] = "/tmp/mgk-batch-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return {};
    ::close(fd);
    {
      std::ofstream out(path);
      out << lines;
    }
    std::vector<std::string> argv = {"ip", "-n", name_};
    if (!family.empty()) argv.push_back(family);
    argv.insert(argv.end(), {"-batch", path});
    CommandResult r = RunCommand(argv);
    ::unlink(path);
    return r;
  }

  // Adds a veth pair standing in for a subscriber interface; both ends up.
  bool AddVeth(const std::string& name, const std::string& peer) const {
    return Ip({"link", "add", name, "type", "veth", "peer", "name", peer}).ok() &&
           Ip({"link", "set", name, "up"}).ok() && Ip({"link", "set", peer, "up"}).ok();
  }

  // Writes a kernel setting as the namespace sees it, by its path under
  // /proc/sys: SetSysctl("net/ipv6/conf/default/accept_dad", "0"). The
  // write is made from inside, since /proc/sys/net shows the namespace of
  // the thread that opens it. False when it could not be entered or the
  // kernel refused the value.
  bool SetSysctl(const std::string& key, const std::string& value) const {
    bool written = false;
    Run([&] {
      const int fd = ::open(("/proc/sys/" + key).c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      written = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
      ::close(fd);
    });
    return written;
  }

  // Runs fn on a new thread inside the namespace and waits for it; threads
  // started from fn are in the namespace too. False (fn not run) when the
  // namespace could not be entered.
  template <typename F>
  bool Run(F&& fn) const {
    bool entered = false;
    std::thread t([&] {
      const std::string path = "/run/netns/" + name_;
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (!ok) return;
      entered = true;
      fn();
    });
    t.join();
    return entered;
  }

 private:
  std::string name_;
  bool created_ = false;
};

}  // namespace marrowgate::testing
