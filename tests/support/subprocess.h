/*
 * The constructor forks, points the child's standard streams at two pipes and /dev/null, and execs
 * the program. One reader thread per pipe appends to its own string under a shared mutex, so the
 * text can be inspected while the child runs. Wait reaps the child, stores its status and joins
 * both readers before returning it, so the text no longer changes after that. The destructor kills
 * and reaps a child that has no stored status.
 */
#pragma once

// Runs a program as a child process for process-level tests: its stdout and
// stderr are collected on background threads; the child can be signalled and
// waited for with a deadline.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace marrowgate::testing {

class Subprocess {
 public:
  explicit Subprocess(const std::vector<std::string>& argv,
                      const std::vector<std::string>& extra_env = {}) {
    int out[2], err[2];
    // dup2 clears close-on-exec on its copies, so the program keeps descriptors 1 and 2 while the
    // original pipe ends close at exec.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      // A signal mask survives exec; without this reset, signals blocked in the parent would stay
      // blocked in the program.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (const auto& e : extra_env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      // Reached only if execvp fails; _exit skips the exit handlers and stdio buffers inherited
      // from the parent.
      _exit(127);
    }
    // While the parent holds a write end, its reader never sees end of file and joining it would
    // hang.
    close(out[1]);
    close(err[1]);
    out_reader_ = std::thread([this, fd = out[0]] { Drain(fd, &stdout_); });
    err_reader_ = std::thread([this, fd = err[0]] { Drain(fd, &stderr_); });
  }
  ~Subprocess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }

  pid_t pid() const { return pid_; }
  void Signal(int sig) const { kill(pid_, sig); }

  // The exit status (or 128+signal), or nullopt when the deadline passed.
  std::optional<int> Wait(std::chrono::milliseconds deadline) {
    // A child can be reaped only once, so later calls return the stored status.
    if (status_) return status_;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (true) {
      int st = 0;
      const pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (out_reader_.joinable()) out_reader_.join();
        if (err_reader_.joinable()) err_reader_.join();
        return status_;
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string Stdout() const {
    std::lock_guard lock(mu_);
    return stdout_;
  }
  std::string Stderr() const {
    std::lock_guard lock(mu_);
    return stderr_;
  }

  // Polls stderr until it contains `text` or the deadline passes.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds deadline) const {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      if (Stderr().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Stderr().find(text) != std::string::npos;
  }

 private:
  void Drain(int fd, std::string* into) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) {
        // Locked only for the append, so a blocked read never holds up Stdout or Stderr.
        std::lock_guard lock(mu_);
        into->append(buf, static_cast<size_t>(n));
      }
    }
    close(fd);
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::string stdout_, stderr_;
  std::thread out_reader_, err_reader_;
};

// Splits text into lines.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // "a\n\nb" gives "a", "", "b", while "a\n" gives just "a".
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace marrowgate::testing
