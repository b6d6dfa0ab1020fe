/*
 * Checks that WriteFileAtomic leaves either the old file or the complete new one at the path.
 * Content goes to a ".tmp" file beside the target, is flushed, and is renamed over it, after which
 * the directory is flushed. FaultyFileSystem records these calls and can make a chosen one fail,
 * while the files themselves are real, so both the order of steps and what remains on disk can be
 * checked. The real file system serves for modes and for failures that need no injection.
 */
#include "base/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "tests/fakes/faulty_file_system.h"
#include "tests/support/file_text.h"
#include "tests/support/temp_dir.h"

namespace marrowgate {
namespace {

using testing::FaultyFileSystem;
using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFileText;

// The mask drops the file type bits, so the result compares directly with values such as 0640.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process and takes bits off the modes of new files. It is fixed
  // so that the expected modes do not depend on who runs the tests, and put back afterwards.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  mode_t old_umask_;
  TempDir dir_;
  RealFileSystem real_fs_;
};

TEST_F(AtomicFileTest, CreatesDirectoriesAndFileWithModes) {
  const std::string path = dir_ / "a/b/state.json";
  ASSERT_TRUE(WriteFileAtomic(real_fs_, path, "first"));
  EXPECT_EQ(ReadFileText(path), "first");
  EXPECT_EQ(ModeOf(dir_ / "a"), 0755u);
  EXPECT_EQ(ModeOf(dir_ / "a/b"), 0755u);
  EXPECT_EQ(ModeOf(path), 0640u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // The second write meets an existing file and must replace it just the same.
  ASSERT_TRUE(WriteFileAtomic(real_fs_, path, "second, longer"));
  EXPECT_EQ(ReadFileText(path), "second, longer");
}

// The file reaches stable storage before it replaces the old one, and the
// directory entry after.
TEST_F(AtomicFileTest, FlushesFileBeforeRenameAndDirectoryAfter) {
  FaultyFileSystem fs;
  const std::string path = dir_ / "state.json";
  ASSERT_TRUE(WriteFileAtomic(fs, path, "data"));
  const std::string tmp = path + ".tmp";
  EXPECT_EQ(fs.Calls(),
            (std::vector<std::string>{"open " + tmp, "write " + tmp, "fsync " + tmp, "close " + tmp,
                                      "rename " + tmp, "open " + dir_.path(),
                                      "fsync " + dir_.path(), "close " + dir_.path()}));
}

// The rows follow the order of the steps. Up to and including the rename, a failure leaves the old
// content; if the directory flush fails, the rename has already happened, so an error is returned
// although the new content is in place.
TEST_F(AtomicFileTest, FailureAtEachStepKeepsThePreviousFile) {
  const std::string path = dir_ / "state.json";
  const std::string tmp = path + ".tmp";
  const std::string sub = dir_ / "new";
  struct Case {
    FaultyFileSystem::Fault Fault;
    std::string Target;  // the file written
    AtomicWriteStep Step;
    std::string Error;
    bool Replaced;  // the new content is in place despite the error
  };
  const std::vector<Case> cases = {
      {{"mkdir", sub, EACCES},
       sub + "/state.json",
       AtomicWriteStep::kCreateDir,
       "mkdir " + sub + ": Permission denied",
       false},
      {{"open", tmp, EACCES},
       path,
       AtomicWriteStep::kWriteTemp,
       "open " + tmp + ": Permission denied",
       false},
      {{"write", tmp, ENOSPC, 3},
       path,
       AtomicWriteStep::kWriteTemp,
       "write " + tmp + ": No space left on device",
       false},
      {{"fsync", tmp, EIO},
       path,
       AtomicWriteStep::kWriteTemp,
       "sync " + tmp + ": Input/output error",
       false},
      {{"close", tmp, EIO},
       path,
       AtomicWriteStep::kWriteTemp,
       "close " + tmp + ": Input/output error",
       false},
      {{"rename", tmp, EXDEV},
       path,
       AtomicWriteStep::kRename,
       "rename " + tmp + " " + path + ": Invalid cross-device link",
       false},
      {{"fsync", dir_.path(), EIO},
       path,
       AtomicWriteStep::kSyncDir,
       "sync " + dir_.path() + ": Input/output error",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Error);
    // The last row replaces the file, so the old content is written afresh each time. The new file
    // system object keeps one row's fault out of the next.
    WriteFileText(path, "old");
    FaultyFileSystem fs;
    fs.Fail(c.Fault);
    auto r = WriteFileAtomic(fs, c.Target, "new content");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Step, c.Step);
    EXPECT_EQ(r.error().Error.Text(), c.Error);
    // This reads the original path even in the mkdir row, whose target lies in another directory.
    EXPECT_EQ(ReadFileText(path), c.Replaced ? "new content" : "old");
    EXPECT_FALSE(std::filesystem::exists(tmp));
    EXPECT_FALSE(std::filesystem::exists(sub));
  }
}

TEST_F(AtomicFileTest, ContentInPiecesAndProducerFailure) {
  const std::string path = dir_ / "state.json";
  FaultyFileSystem fs;
  // The producer hands pieces to the sink in order and must pass on a failed sink call; its own
  // status decides whether the file is replaced.
  ASSERT_TRUE(WriteFileAtomic(fs, path, [](const ContentSink& sink) -> Status {
    for (const char* piece : {"one ", "two ", "three"}) {
      if (auto s = sink(piece); !s) return s;
    }
    return {};
  }));
  EXPECT_EQ(ReadFileText(path), "one two three");

  // The producer gives up half-way: nothing replaced, nothing left behind.
  auto r = WriteFileAtomic(fs, path, [](const ContentSink& sink) -> Status {
    if (auto s = sink("partial"); !s) return s;
    return Fail("cannot encode");
  });
  ASSERT_FALSE(r);
  // A producer that fails counts as a failure to write the temporary file.
  EXPECT_EQ(r.error().Step, AtomicWriteStep::kWriteTemp);
  EXPECT_EQ(r.error().Error.Text(), "cannot encode");
  EXPECT_EQ(ReadFileText(path), "one two three");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // A failing write reaches the producer; the write's own error is reported
  // even if the producer words it differently.
  fs.Fail({"write", path + ".tmp", ENOSPC});
  r = WriteFileAtomic(fs, path, [](const ContentSink& sink) -> Status {
    // The producer hides the sink's error behind its own text, yet the disk error is what the
    // caller gets.
    if (auto s = sink("x"); !s) return Fail("gave up");
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Step, AtomicWriteStep::kWriteTemp);
  EXPECT_EQ(r.error().Error.Text(), "write " + path + ".tmp: No space left on device");
  EXPECT_EQ(ReadFileText(path), "one two three");
}

// The replaced file can be handed to the caller, still open, after the
// rename: it reads the old content while the new one is in place.
TEST_F(AtomicFileTest, ReplacedFileIsHandedOverAfterTheRename) {
  const std::string path = dir_ / "state.json";
  FaultyFileSystem fs;
  std::vector<std::string> released;
  AtomicWriteOptions options;
  // The callback receives ownership, so the old file is closed when fd goes out of scope at its
  // end.
  options.ReleaseReplaced = [&](UniqueFd fd) {
    char buf[64];
    // The descriptor still refers to the old file, although its name now leads to the new one.
    // pread starts at offset 0 whatever the current file position is.
    const ssize_t n = ::pread(fd.get(), buf, sizeof buf, 0);
    released.emplace_back(buf, n > 0 ? static_cast<size_t>(n) : 0);
    EXPECT_EQ(ReadFileText(path), "new");
  };
  // There is no file at the path yet, so the callback must not run.
  ASSERT_TRUE(WriteFileAtomic(fs, path, "old", options));
  EXPECT_TRUE(released.empty()) << "nothing was replaced";
  ASSERT_TRUE(WriteFileAtomic(fs, path, "new", options));
  EXPECT_EQ(released, std::vector<std::string>{"old"});
  // Opened before the rename, so it is the file the rename replaces.
  const auto& calls = fs.Calls();
  // Searching from the back finds the calls of the second write. Among reverse iterators the
  // smaller one is the later call, so renamed < opened means that the open came first.
  const auto opened = std::find(calls.rbegin(), calls.rend(), "open " + path);
  const auto renamed = std::find(calls.rbegin(), calls.rend(), "rename " + path + ".tmp");
  EXPECT_TRUE(opened != calls.rend() && renamed < opened);

  // A failed rename replaces nothing and hands nothing over.
  fs.Fail({"rename", path + ".tmp", EXDEV});
  ASSERT_FALSE(WriteFileAtomic(fs, path, "newer", options));
  // The count stays at 1 from the earlier replacement.
  EXPECT_EQ(released.size(), 1u);
  EXPECT_EQ(ReadFileText(path), "new");
}

TEST_F(AtomicFileTest, RealFailuresAsRoot) {
  // Modes do not stop root, so these use shapes that fail for anyone.
  WriteFileText(dir_ / "plain", "x");
  // A regular file stands where a directory is needed, so creating the path fails.
  auto r = WriteFileAtomic(real_fs_, dir_ / "plain/sub/state.json", "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Step, AtomicWriteStep::kCreateDir);
  EXPECT_EQ(r.error().Error.Text(), "mkdir " + (dir_ / "plain") + ": Not a directory");

  // A directory occupies the temporary name, so it cannot be opened for writing.
  std::filesystem::create_directory(dir_ / "state.json.tmp");
  r = WriteFileAtomic(real_fs_, dir_ / "state.json", "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Step, AtomicWriteStep::kWriteTemp);
  EXPECT_EQ(r.error().Error.Text(), "open " + (dir_ / "state.json.tmp") + ": Is a directory");
}

// Repeated slashes before the last name go together, so "a//b" gives "a". A trailing slash adds no
// empty name: "a/b/" gives "a", not "a/b". The root keeps its slash, and a bare name gives ".".
TEST(DirName, Forms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/var/lib/x/registry.json", "/var/lib/x"},
      {"registry.json", "."},
      {"/registry.json", "/"},
      {"a//b", "a"},
      {"a/b/", "a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DirName(in), want) << in;
}

}  // namespace
}  // namespace marrowgate
