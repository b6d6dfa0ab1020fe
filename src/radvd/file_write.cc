/*
 * Filesystem steps for replacing a file so that a crash leaves either the old or the new content.
 * The caller creates the directory, writes and syncs a temporary file, then renames it over the
 * target, in that order. Syncing before the rename keeps the new name from pointing at unwritten
 * data. Each step returns the failing operation, path and errno.
 */
#include "radvd/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace marrowgate::radvd {

namespace {

// "a/b" gives "a", "/a" gives "/", and a bare "a" gives ".".
std::string Parent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Status MakeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(PathError("mkdir", dir, ENOTDIR));
  }
  // "/" and "." are their own parents, which ends the recursion.
  if (const std::string parent = Parent(dir); parent != dir) {
    if (auto s = MakeDirs(parent); !s) return s;
  }
  // EEXIST is accepted because another process may create the directory after the stat.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(PathError("mkdir", dir, errno));
  }
  return {};
}

Status WriteAndSync(const std::string& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
  if (!fd) return std::unexpected(PathError("open", path, errno));
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("write", path, errno));
    }
    // A write may be short: 4 of 10 bytes taken leaves 6 for the next pass.
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(PathError("sync", path, errno));
  if (::close(fd.Release()) != 0) return std::unexpected(PathError("close", path, errno));
  return {};
}

Status RenameAndSyncDir(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(PathError("rename", from + " " + to, errno));
  }
  const std::string dir = Parent(to);
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return std::unexpected(PathError("open", dir, errno));
  if (::fsync(dfd.get()) != 0) return std::unexpected(PathError("sync", dir, errno));
  return {};
}

}  // namespace marrowgate::radvd
