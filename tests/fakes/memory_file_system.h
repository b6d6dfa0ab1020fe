#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/atomic_file.h"

namespace marrowgate::testing {

// A file system held in memory, with the errors a real one gives for missing
// parents and files. Only "/" exists at first. Each open file holds a real
// descriptor of /dev/null so that the UniqueFd handed out closes something
// of its own.
class MemoryFileSystem final : public FileSystem {
 public:
  // Creates `path` and its parents.
  void MakeDirs(const std::string& path) {
    std::lock_guard lock(mu_);
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
      dirs_.insert(path.substr(0, pos));
    }
    dirs_.insert(path);
  }
  // The content of a file; nullopt when there is none.
  std::optional<std::string> Read(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  // Waits (in real time, bounded) until `pred` holds for the content of
  // `path` (nullopt for no file); false on timeout.
  bool WaitFor(const std::string& path,
               const std::function<bool(const std::optional<std::string>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      auto it = files_.find(path);
      return pred(it == files_.end() ? std::nullopt : std::optional<std::string>(it->second));
    });
  }

  int Mkdir(const std::string& path, mode_t /*mode*/) override {
    std::lock_guard lock(mu_);
    if (dirs_.contains(path) || files_.contains(path)) return EEXIST;
    if (!dirs_.contains(Parent(path))) return ENOENT;
    dirs_.insert(path);
    return 0;
  }
  int Stat(const std::string& path, struct stat* st) override {
    std::lock_guard lock(mu_);
    *st = {};
    if (dirs_.contains(path)) {
      st->st_mode = S_IFDIR | 0755;
      return 0;
    }
    auto it = files_.find(path);
    if (it == files_.end()) return ENOENT;
    st->st_mode = S_IFREG | 0640;
    st->st_size = static_cast<off_t>(it->second.size());
    return 0;
  }
  int Open(const std::string& path, int flags, mode_t /*mode*/, UniqueFd* fd) override {
    std::lock_guard lock(mu_);
    if (flags & O_DIRECTORY) {
      if (!dirs_.contains(path)) return files_.contains(path) ? ENOTDIR : ENOENT;
    } else if (dirs_.contains(path)) {
      return EISDIR;
    } else if (!files_.contains(path)) {
      if (!(flags & O_CREAT)) return ENOENT;
      if (!dirs_.contains(Parent(path))) return ENOENT;
      files_[path];
    } else if (flags & O_TRUNC) {
      files_[path].clear();
    }
    const int real = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (real < 0) return errno;
    open_[real] = path;
    fd->Reset(real);
    cv_.notify_all();
    return 0;
  }
  int Write(int fd, const char* data, size_t size, size_t* written) override {
    std::lock_guard lock(mu_);
    auto it = open_.find(fd);
    if (it == open_.end()) return EBADF;
    files_[it->second].append(data, size);
    *written = size;
    cv_.notify_all();
    return 0;
  }
  int Fsync(int fd) override {
    std::lock_guard lock(mu_);
    return open_.contains(fd) ? 0 : EBADF;
  }
  int Close(UniqueFd fd) override {
    std::lock_guard lock(mu_);
    return open_.erase(fd.get()) == 1 ? 0 : EBADF;
  }
  int Rename(const std::string& from, const std::string& to) override {
    std::lock_guard lock(mu_);
    auto it = files_.find(from);
    if (it == files_.end()) return ENOENT;
    if (!dirs_.contains(Parent(to))) return ENOENT;
    if (dirs_.contains(to)) return EISDIR;
    std::string content = std::move(it->second);
    files_.erase(it);
    files_[to] = std::move(content);
    cv_.notify_all();
    return 0;
  }
  int Unlink(const std::string& path) override {
    std::lock_guard lock(mu_);
    if (files_.erase(path) == 0) return ENOENT;
    cv_.notify_all();
    return 0;
  }

 private:
  static std::string Parent(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::set<std::string> dirs_{"/"};
  std::map<std::string, std::string> files_;
  std::map<int, std::string> open_;  // real descriptor -> path
};

}  // namespace marrowgate::testing
