#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace marrowgate {

// The file-system calls that replacing a file makes. Each returns 0 or the
// errno value of the failure. RealFileSystem makes the system calls; tests
// wrap it to inject failures at any step.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual int Mkdir(const std::string& path, mode_t mode) = 0;
  virtual int Stat(const std::string& path, struct stat* st) = 0;
  virtual int Open(const std::string& path, int flags, mode_t mode, UniqueFd* fd) = 0;
  // One write(2); `*written` may be short.
  virtual int Write(int fd, const char* data, size_t size, size_t* written) = 0;
  virtual int Fsync(int fd) = 0;
  // Asks the kernel to start writing a range of the file back to storage
  // without waiting for it. Only a hint (a later Fsync does the waiting), so
  // doing nothing is a valid implementation.
  virtual void StartWriteback(int /*fd*/, uint64_t /*offset*/, uint64_t /*length*/) {}
  virtual int Close(UniqueFd fd) = 0;
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  virtual int Unlink(const std::string& path) = 0;
};

class RealFileSystem final : public FileSystem {
 public:
  int Mkdir(const std::string& path, mode_t mode) override;
  int Stat(const std::string& path, struct stat* st) override;
  int Open(const std::string& path, int flags, mode_t mode, UniqueFd* fd) override;
  int Write(int fd, const char* data, size_t size, size_t* written) override;
  int Fsync(int fd) override;
  void StartWriteback(int fd, uint64_t offset, uint64_t length) override;
  int Close(UniqueFd fd) override;
  int Rename(const std::string& from, const std::string& to) override;
  int Unlink(const std::string& path) override;
};

// Creates `path` and any missing parents with `mode`, like `mkdir -p`.
// Errors read "mkdir <dir>: <reason>".
Status MkdirAll(FileSystem& fs, const std::string& path, mode_t mode);

// The directory part of `path` ("." when it has none).
std::string DirName(const std::string& path);

// The step of WriteFileAtomic that failed, so callers can word the error.
enum class AtomicWriteStep {
  kCreateDir,  // creating the file's directory
  kWriteTemp,  // creating, writing, flushing or closing the temporary file
  kRename,     // renaming the temporary file over the file
  kSyncDir,    // flushing the directory after the rename
};

struct AtomicWriteError {
  AtomicWriteStep Step;
  marrowgate::Error Error;
};

struct AtomicWriteOptions {
  mode_t DirMode = 0755;
  mode_t FileMode = 0640;
  // When set, the file being replaced is kept open across the rename and
  // handed here once the rename has happened, so that the caller chooses
  // where its storage is freed: for a large file that takes tens of
  // milliseconds, which the rename would otherwise spend.
  std::function<void(UniqueFd replaced)> ReleaseReplaced;
};

// Writes the content of a file in consecutive pieces; a failure it returns
// ends the write.
using ContentSink = std::function<Status(std::string_view piece)>;
// Produces the content of a file by calling the sink; returns a failure of
// the sink as it got it, or a failure of its own.
using ContentProducer = std::function<Status(const ContentSink& sink)>;

// Replaces the file at `path` with `data` so that a reader, or the file after
// a crash or power cut, shows either the old or the new content in full: the
// data goes to path + ".tmp" (created with file_mode, truncated if present),
// which is flushed to stable storage before it is renamed over `path`; the
// directory is flushed after the rename. Missing directories are created with
// dir_mode. A failed step removes the temporary file; up to kRename the file
// at `path` is untouched. After a kSyncDir failure the new content is in
// place but may not survive a power cut.
std::expected<void, AtomicWriteError> WriteFileAtomic(FileSystem& fs, const std::string& path,
                                                      std::string_view data,
                                                      const AtomicWriteOptions& options = {});

// The same with content produced piece by piece, so a large file needs no
// buffer of its full size and the write to storage overlaps producing it.
// A failure the producer returns ends the write as a kWriteTemp failure with
// the producer's error (callers that can fail to produce should check their
// content before they start, so that a failure touches no file at all).
std::expected<void, AtomicWriteError> WriteFileAtomic(FileSystem& fs, const std::string& path,
                                                      const ContentProducer& produce,
                                                      const AtomicWriteOptions& options = {});

}  // namespace marrowgate
