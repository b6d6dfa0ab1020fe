/*
 * Runs a child process and gathers its output and errors through one pipe. The parent reads to end
 * of file before it waits, because a child blocked on a full pipe would never exit.
 */
#include "command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace marrowgate::kea::testing {

Result<std::string> RunCommand(const std::vector<std::string>& argv) {
  int fds[2];
  // Close-on-exec keeps the original descriptors out of the program; the copies that dup2 puts on
  // 1 and 2 do not inherit the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(ErrnoError(errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(ErrnoError(errno));
  if (pid == 0) {
    ::dup2(write_end.get(), 1);
    ::dup2(write_end.get(), 2);
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // While the parent holds a write end itself, read never reports end of file.
  write_end.Reset();
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The message shows the raw wait status, so exit code 127, a failed exec, appears as 32512.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Failf("{} failed (status {}): {}", fmt::join(argv, " "), status, out);
  }
  return out;
}

Result<std::string> RunCommandAs(const std::string& user, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"runuser", "-u", user, "--"});
  return RunCommand(argv);
}

}  // namespace marrowgate::kea::testing
