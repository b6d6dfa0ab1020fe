/*
 * Wraps the file system calls so that they return 0 or an errno value, and builds directory
 * creation and atomic file replacement on top of them. Both WriteFileAtomic overloads share one
 * path: content goes through a sink into a temporary file, which is flushed, closed and renamed
 * over the target before the directory is flushed. That order is what makes the replacement hold
 * across a crash.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace marrowgate {

int RealFileSystem::Mkdir(const std::string& path, mode_t mode) {
  return ::mkdir(path.c_str(), mode) == 0 ? 0 : errno;
}

int RealFileSystem::Stat(const std::string& path, struct stat* st) {
  return ::stat(path.c_str(), st) == 0 ? 0 : errno;
}

// Adds O_CLOEXEC whatever the caller passes, so no descriptor leaks into an executed program. On
// failure `*fd` is left as it was.
int RealFileSystem::Open(const std::string& path, int flags, mode_t mode, UniqueFd* fd) {
  const int r = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (r < 0) return errno;
  fd->Reset(r);
  return 0;
}

// Retries only a call that was interrupted before it wrote anything; a short count goes back to
// the caller, who has to loop.
int RealFileSystem::Write(int fd, const char* data, size_t size, size_t* written) {
  ssize_t r;
  do {
    r = ::write(fd, data, size);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errno;
  *written = static_cast<size_t>(r);
  return 0;
}

int RealFileSystem::Fsync(int fd) {
  int r;
  do {
    r = ::fsync(fd);
  } while (r < 0 && errno == EINTR);
  return r == 0 ? 0 : errno;
}

void RealFileSystem::StartWriteback(int fd, uint64_t offset, uint64_t length) {
  ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                    SYNC_FILE_RANGE_WRITE);
}

int RealFileSystem::Close(UniqueFd fd) {
  // close(2) must not be retried on EINTR: the descriptor is gone either way.
  return ::close(fd.Release()) == 0 ? 0 : errno;
}

int RealFileSystem::Rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int RealFileSystem::Unlink(const std::string& path) {
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

// "a/b/" gives "a", "a//b" gives "a", "/x" and "/" give "/", "x" gives ".". For an empty path end
// - 1 wraps to npos, which rfind accepts, and the result is ".".
std::string DirName(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // "a/b/" names b
  const size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  size_t dir_end = slash;
  while (dir_end > 0 && path[dir_end - 1] == '/') --dir_end;
  return dir_end == 0 ? "/" : path.substr(0, dir_end);
}

Status MkdirAll(FileSystem& fs, const std::string& path, mode_t mode) {
  struct stat st {};
  // Any failure of Stat is taken as "missing"; if the cause is another one, the Mkdir below
  // reports it.
  if (fs.Stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(PathError("mkdir", path, ENOTDIR));
  }
  const std::string parent = DirName(path);
  // These two cases end the recursion: "/" is its own parent, and "." needs no creating. For
  // "/a/b/c" with only "/a" present, the calls go up to "/a", then create "/a/b" and "/a/b/c" on
  // the way back.
  if (parent != path && parent != ".") {
    if (auto r = MkdirAll(fs, parent, mode); !r) return r;
  }
  if (const int err = fs.Mkdir(path, mode); err != 0) {
    // Someone else may have created it meanwhile.
    if (fs.Stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(PathError("mkdir", path, err));
  }
  return {};
}

std::expected<void, AtomicWriteError> WriteFileAtomic(FileSystem& fs, const std::string& path,
                                                      std::string_view data,
                                                      const AtomicWriteOptions& options) {
  // The lambda holds only a view of the data, which is enough because it runs before this call
  // returns.
  return WriteFileAtomic(
      fs, path, [data](const ContentSink& sink) { return sink(data); }, options);
}

std::expected<void, AtomicWriteError> WriteFileAtomic(FileSystem& fs, const std::string& path,
                                                      const ContentProducer& produce,
                                                      const AtomicWriteOptions& options) {
  const auto fail = [](AtomicWriteStep step, Error e) {
    return std::unexpected(AtomicWriteError{step, std::move(e)});
  };
  const std::string dir = DirName(path);
  if (auto r = MkdirAll(fs, dir, options.DirMode); !r)
    return fail(AtomicWriteStep::kCreateDir, r.error());

  // In the same directory as the target, since rename cannot move a file between file systems.
  const std::string tmp = path + ".tmp";
  UniqueFd fd;
  if (const int err = fs.Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, options.FileMode, &fd); err != 0) {
    return fail(AtomicWriteStep::kWriteTemp, PathError("open", tmp, err));
  }
  // For failures while the file may still be open; once Close has taken the descriptor, only the
  // Unlink is left to do.
  const auto drop_temp = [&] {
    if (fd) fs.Close(std::move(fd));
    fs.Unlink(tmp);
  };

  // Writeback is started every few megabytes while the rest is produced, so
  // that the final flush has little left to wait for.
  constexpr uint64_t kWritebackChunk = 8 << 20;
  uint64_t written_total = 0;
  uint64_t writeback_from = 0;
  std::optional<Error> write_error;
  const ContentSink sink = [&](std::string_view piece) -> Status {
    size_t done = 0;
    // Continues after short writes: if 4 bytes of a 10-byte piece were taken, the next call starts
    // at byte 4 with 6 to go.
    while (done < piece.size()) {
      size_t written = 0;
      int err = fs.Write(fd.get(), piece.data() + done, piece.size() - done, &written);
      if (err == 0 && written == 0) err = EIO;  // no progress: never spin
      if (err != 0) {
        write_error = PathError("write", tmp, err);
        return std::unexpected(*write_error);
      }
      done += written;
    }
    written_total += piece.size();
    // With pieces of 3 MiB nothing happens at 3 and 6; at 9 the range 0 to 9 is started, and the
    // next one, 9 to 18, at 18.
    if (written_total - writeback_from >= kWritebackChunk) {
      fs.StartWriteback(fd.get(), writeback_from, written_total - writeback_from);
      writeback_from = written_total;
    }
    return {};
  };
  if (Status produced = produce(sink); !produced) {
    drop_temp();
    // The sink's own error wins over whatever the producer returned, so a failed write is reported
    // with its path and reason.
    return fail(AtomicWriteStep::kWriteTemp, write_error ? *write_error : produced.error());
  }

  // Without the flush a power cut after the rename can leave an empty or
  // partial file in place of the old one.
  if (const int err = fs.Fsync(fd.get()); err != 0) {
    drop_temp();
    return fail(AtomicWriteStep::kWriteTemp, PathError("sync", tmp, err));
  }
  // Checked because some file systems report a delayed write error only here, and the old file is
  // still in place at this point.
  if (const int err = fs.Close(std::move(fd)); err != 0) {
    fs.Unlink(tmp);
    return fail(AtomicWriteStep::kWriteTemp, PathError("close", tmp, err));
  }

  // Not there, or not a regular file we could hold: the rename frees it.
  UniqueFd replaced;
  // Must come before the rename, after which the path names the new file. The open descriptor
  // keeps the old file's storage allocated, and O_NONBLOCK keeps the open from waiting on a FIFO.
  if (options.ReleaseReplaced) fs.Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, &replaced);

  if (const int err = fs.Rename(tmp, path); err != 0) {
    fs.Unlink(tmp);
    return fail(AtomicWriteStep::kRename,
                Error(fmt::format("rename {} {}", tmp, path), ErrnoError(err)));
  }

  // The rename itself is durable only once the directory is flushed.
  const auto sync_dir = [&]() -> std::expected<void, AtomicWriteError> {
    UniqueFd dir_fd;
    if (const int err = fs.Open(dir, O_RDONLY | O_DIRECTORY, 0, &dir_fd); err != 0) {
      return fail(AtomicWriteStep::kSyncDir, PathError("open", dir, err));
    }
    const int sync_err = fs.Fsync(dir_fd.get());
    fs.Close(std::move(dir_fd));  // read-only: nothing to lose on close
    if (sync_err != 0) return fail(AtomicWriteStep::kSyncDir, PathError("sync", dir, sync_err));
    return {};
  };
  // The result is held back so that the replaced file is handed over even when the directory flush
  // failed; the rename has happened in either case.
  auto synced = sync_dir();
  if (replaced) options.ReleaseReplaced(std::move(replaced));
  return synced;
}

}  // namespace marrowgate
