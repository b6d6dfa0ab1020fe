#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace marrowgate {

// What one finished (or unstartable) process left behind.
struct ProcessResult {
  // Everything the process wrote to standard output and standard error, in
  // the order it was written. Empty when the process could not start.
  std::string Output;
  // Success for exit status 0; otherwise the start failure ("... not found
  // in $PATH", a spawn errno) or "exit status N" / "signal: ...".
  marrowgate::Status Status;
};

// Runs outside programs. Behind an interface so callers can be tested
// without starting processes.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs `program` with `args` (not including argv[0]) and waits for it.
  // A program name without '/' is looked up on the search path. No shell is
  // involved: each argument reaches the program exactly as given.
  ProcessResult Run(const std::string& program, const std::vector<std::string>& args) {
    return RunWithInput(program, args, {});
  }
  // The same, with `input` as the program's standard input (empty: end of
  // input at once).
  virtual ProcessResult RunWithInput(const std::string& program,
                                     const std::vector<std::string>& args,
                                     std::string_view input) = 0;
};

// The real runner: posix_spawn with standard input from /dev/null (or from
// an anonymous memory file holding the given input), standard output and
// standard error into one pipe, and every other descriptor closed in the
// child.
class PosixProcessRunner final : public ProcessRunner {
 public:
  // `search_path` is a PATH-style list; absent means the PATH of the
  // environment at each run.
  explicit PosixProcessRunner(std::optional<std::string> search_path = std::nullopt);
  ProcessResult RunWithInput(const std::string& program, const std::vector<std::string>& args,
                             std::string_view input) override;

 private:
  Result<std::string> Locate(const std::string& program) const;

  std::optional<std::string> search_path_;
};

}  // namespace marrowgate
