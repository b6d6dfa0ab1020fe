#include "base/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

#include "base/quote.h"
#include "base/unique_fd.h"

extern char** environ;

namespace marrowgate {

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

std::string DefaultSearchPath() {
  if (const char* env = ::getenv("PATH")) return env;
  // PATH unset: the system's standard utility path, as the exec family uses.
  const size_t n = ::confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return "/bin:/usr/bin";
  std::string path(n, '\0');
  ::confstr(_CS_PATH, path.data(), n);
  path.resize(n - 1);
  return path;
}

// Owns the spawn attribute objects for one spawn.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The child gets `in` (or /dev/null when it is -1) as input, `out` as both
  // output streams, nothing else open, an empty signal mask and default
  // signal dispositions (the daemon may block or ignore signals that the
  // child must not inherit).
  int Prepare(int in, int out) {
    if (in >= 0) {
      if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, in, 0)) return rc;
    } else if (int rc =
                   ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)) {
      return rc;
    }
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, out, 1)) return rc;
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, out, 2)) return rc;
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) return rc;
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &none)) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &all)) return rc;
    return ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

Status WaitStatusToStatus(int ws) {
  if (WIFEXITED(ws)) {
    if (WEXITSTATUS(ws) == 0) return {};
    return Failf("exit status {}", WEXITSTATUS(ws));
  }
  if (WIFSIGNALED(ws)) {
    const char* descr = ::sigdescr_np(WTERMSIG(ws));
    return Failf("signal: {}", descr != nullptr ? descr : std::to_string(WTERMSIG(ws)));
  }
  return Failf("unexpected wait status {}", ws);
}

// The input in an anonymous memory file, positioned at its start. A file
// rather than a pipe: the child can read it at its own pace while we drain
// its output, so neither side can block the other whatever the sizes.
Result<UniqueFd> InputFile(std::string_view input) {
  UniqueFd fd(::memfd_create("process-input", MFD_CLOEXEC));
  if (!fd) return Wrap("creating input file", ErrnoError(errno));
  size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = ::write(fd.get(), input.data() + done, input.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wrap("writing input file", ErrnoError(errno));
    }
    done += static_cast<size_t>(n);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) return Wrap("rewinding input file", ErrnoError(errno));
  return fd;
}

}  // namespace

PosixProcessRunner::PosixProcessRunner(std::optional<std::string> search_path)
    : search_path_(std::move(search_path)) {}

Result<std::string> PosixProcessRunner::Locate(const std::string& program) const {
  if (program.empty()) return Fail("empty program name");
  if (program.find('/') != std::string::npos) return program;
  const std::string path = search_path_ ? *search_path_ : DefaultSearchPath();
  std::string_view rest = path;
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty entry would mean the working directory; never search it implicitly.
    if (!dir.empty()) {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += program;
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return Failf("{}: executable file not found in $PATH", GoQuote(program));
}

ProcessResult PosixProcessRunner::RunWithInput(const std::string& program,
                                               const std::vector<std::string>& args,
                                               std::string_view input) {
  ProcessResult result;
  auto located = Locate(program);
  if (!located) {
    result.Status = std::unexpected(located.error());
    return result;
  }
  const std::string& exe = *located;

  UniqueFd input_fd;
  if (!input.empty()) {
    auto f = InputFile(input);
    if (!f) {
      result.Status = std::unexpected(f.error());
      return result;
    }
    input_fd = std::move(*f);
  }

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.Status = Wrap("creating output pipe", ErrnoError(errno));
    return result;
  }
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);

  SpawnSetup setup;
  if (int rc = setup.Prepare(input_fd ? input_fd.get() : -1, write_end.get()); rc != 0) {
    result.Status = Wrap("preparing process start", ErrnoError(rc));
    return result;
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (int rc =
          ::posix_spawn(&pid, exe.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
      rc != 0) {
    result.Status = Wrap(fmt::format("starting {}", exe), ErrnoError(rc));
    return result;
  }
  // Only the child keeps a write end, so reading ends when the child exits.
  write_end.Reset();
  input_fd.Reset();

  char buf[4096];
  while (true) {
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n > 0) {
      result.Output.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // end of output, or a read error: the exit status still tells the outcome
  }

  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0) {
    if (errno != EINTR) {
      result.Status = Wrap("waiting for process", ErrnoError(errno));
      return result;
    }
  }
  result.Status = WaitStatusToStatus(ws);
  return result;
}

}  // namespace marrowgate
