/*
 * Checks the process runner by starting real programs, mostly small shell scripts, and comparing
 * the combined output and the exit status text. The cases cover what the child receives
 * (arguments, standard input, signal mask, open descriptors), how the program is found, and how a
 * failed start differs from a failed run. They need a POSIX system with sh, printf and cat, and
 * the descriptor test also needs /proc.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace marrowgate {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

void WriteFile(const TempDir& dir, const std::string& name, const std::string& text,
               fs::perms perms) {
  // The temporary stream closes at the end of this statement, so the text is on file before the
  // permissions change and the script is run.
  std::ofstream(dir / name) << text;
  fs::permissions(dir / name, perms);
}

TEST(PosixProcessRunner, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  PosixProcessRunner runner;
  // printf repeats its format for each remaining argument, so the bars show where one ends and the
  // next begins. A shell in between would have expanded $HOME and * and split at the semicolon.
  const auto r =
      runner.Run("printf", {"%s|", "inet filter", "$HOME", "\"custs.100\"", "*", "a;b", "`x`"});
  ASSERT_TRUE(r.Status) << r.Status.error().Text();
  EXPECT_EQ(r.Output, "inet filter|$HOME|\"custs.100\"|*|a;b|`x`|");
}

TEST(PosixProcessRunner, CombinesOutputStreamsAndReportsTheExit) {
  struct Case {
    std::string Script;
    std::string Output;
    std::string Error;  // empty for success
  };
  const std::vector<Case> cases = {
      {"echo out; echo err >&2; echo out2", "out\nerr\nout2\n", ""},
      {"echo Error: nope >&2; exit 3", "Error: nope\n", "exit status 3"},
      // Standard input is /dev/null, so this ends instead of waiting.
      {"cat; echo done", "done\n", ""},
      {"kill -TERM $$", "", "signal: Terminated"},
  };
  // The child starts with an empty signal mask whatever the caller blocks.
  sigset_t block, old;
  sigemptyset(&block);
  // A blocked signal stays blocked across fork and exec. Had the child inherited this mask, the
  // script's kill would stay pending and the shell would exit normally instead of ending by
  // SIGTERM.
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  PosixProcessRunner runner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Script);
    const auto r = runner.Run("sh", {"-c", c.Script});
    EXPECT_EQ(r.Output, c.Output);
    if (c.Error.empty()) {
      EXPECT_TRUE(r.Status) << r.Status.error().Text();
    } else {
      ASSERT_FALSE(r.Status);
      EXPECT_EQ(r.Status.error().Text(), c.Error);
    }
  }
  // The mask belongs to the thread, which goes on to run later tests.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(PosixProcessRunner, InputReachesStandardInputWhateverItsSize) {
  // Larger than a pipe buffer, echoed back while it is read: a runner that
  // fed the input through a pipe it wrote before draining the output would
  // block here. Reopening /dev/stdin is how `nft -f -` reads it.
  std::string big;
  // Grows to at least 1 MiB. The lines are numbered, so a lost or swapped chunk changes the text.
  for (int i = 0; big.size() < (1u << 20); ++i) big += fmt::format("add element {}\n", i);
  PosixProcessRunner runner;
  for (const char* reader : {"cat", "cat /dev/stdin"}) {
    SCOPED_TRACE(reader);
    const auto r = runner.RunWithInput("sh", {"-c", reader}, big);
    ASSERT_TRUE(r.Status) << r.Status.error().Text();
    EXPECT_EQ(r.Output.size(), big.size());
    // Compared as a bool so that a mismatch does not print both texts of a megabyte each.
    EXPECT_TRUE(r.Output == big);
  }
  // read and cat share one standard input, so cat must carry on right after the first line.
  const auto r =
      runner.RunWithInput("sh", {"-c", "read line; echo \"[$line]\"; cat"}, "one\ntwo\n");
  ASSERT_TRUE(r.Status) << r.Status.error().Text();
  EXPECT_EQ(r.Output, "[one]\ntwo\n");
}

TEST(PosixProcessRunner, SearchesThePathForTheFirstExecutableFile) {
  TempDir first, second;
  // Has no execute bit, so the search must pass over it although the name matches.
  WriteFile(first, "tool", "#!/bin/sh\necho first\n",
            fs::perms::owner_read | fs::perms::owner_write);
  WriteFile(second, "tool", "#!/bin/sh\necho second\n", fs::perms::owner_all);
  // The leading colon makes an empty first entry, which must not end the search.
  PosixProcessRunner runner(":" + first.path() + ":" + second.path());
  const auto r = runner.Run("tool", {});
  ASSERT_TRUE(r.Status) << r.Status.error().Text();
  EXPECT_EQ(r.Output, "second\n");
}

TEST(PosixProcessRunner, StartFailuresHaveEmptyOutput) {
  TempDir empty;
  struct Case {
    // An empty string is a search path with nowhere to look, which differs from nullopt, where
    // none is given. The last case names its program with a slash, so it fails on starting the
    // file and not in the search.
    std::optional<std::string> SearchPath;
    std::string Program;
    std::string Error;
  };
  const std::vector<Case> cases = {
      {empty.path(), "nft", "\"nft\": executable file not found in $PATH"},
      {"", "nft", "\"nft\": executable file not found in $PATH"},
      {std::nullopt, "/nonexistent/nft", "starting /nonexistent/nft: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Program);
    PosixProcessRunner runner(c.SearchPath);
    const auto r = runner.Run(c.Program, {"list", "ruleset"});
    ASSERT_FALSE(r.Status);
    EXPECT_EQ(r.Status.error().Text(), c.Error);
    EXPECT_EQ(r.Output, "");
  }
}

TEST(PosixProcessRunner, ChildInheritsNoDescriptorsBeyondTheStandardThree) {
  // Deliberately not close-on-exec: the runner must close it in the child anyway.
  UniqueFd leaky(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaky.valid());
  PosixProcessRunner runner;
  // The descriptor number is put into the script, and $$ is the shell's own process ID, so the
  // shell looks for that number among its own open descriptors.
  const auto r = runner.Run(
      "sh", {"-c", fmt::format("[ -e /proc/$$/fd/{} ] && echo open || echo closed", leaky.get())});
  ASSERT_TRUE(r.Status) << r.Status.error().Text();
  EXPECT_EQ(r.Output, "closed\n");
}

}  // namespace
}  // namespace marrowgate
