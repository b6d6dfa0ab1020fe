/*
 * Runs file operations on the real file system but makes those that match one chosen operation and
 * path fail with a chosen error. Stat and StartWriteback go straight through; the others pass
 * through Check, which logs the call and looks up the fault. Open remembers the path behind each
 * descriptor, so calls that get only a descriptor can be logged and matched by path too. A fault
 * stays in force until Heal clears it or Fail replaces it.
 */
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_file.h"

namespace marrowgate::testing {

// The real file system, with one chosen call failing. Calls are recorded as
// "op path" so tests can check their order.
class FaultyFileSystem final : public FileSystem {
 public:
  struct Fault {
    std::string Op;    // "mkdir", "open", "write", "fsync", "close", "rename"
    std::string Path;  // the call's path (for write/fsync/close: the path it was opened as)
    int Err;
    // For "write": bytes that go through before the failure.
    size_t Partial = 0;
  };

  void Fail(Fault f) {
    std::lock_guard lock(mu_);
    fault_ = std::move(f);
  }
  void Heal() {
    std::lock_guard lock(mu_);
    fault_.reset();
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  int Mkdir(const std::string& path, mode_t mode) override {
    if (int e = Check("mkdir", path)) return e;
    return real_.Mkdir(path, mode);
  }
  int Stat(const std::string& path, struct stat* st) override { return real_.Stat(path, st); }
  int Open(const std::string& path, int flags, mode_t mode, UniqueFd* fd) override {
    if (int e = Check("open", path)) return e;
    const int e = real_.Open(path, flags, mode, fd);
    if (e == 0) {
      std::lock_guard lock(mu_);
      // The system reuses descriptor numbers, so a new open overwrites the path that an earlier
      // file left under the same number.
      fd_paths_[fd->get()] = path;
    }
    return e;
  }
  int Write(int fd, const char* data, size_t size, size_t* written) override {
    const std::string path = PathOf(fd);
    std::optional<Fault> f = Matching("write", path);
    // A partial write goes to the real file and returns a short count without an error, so the
    // caller has to come back for the rest, and that next write meets the fault. With Partial 3
    // and 10 bytes to write, min(10, 3) = 3 bytes are passed on.
    if (f && f->Partial > 0 && !partial_done_) {
      partial_done_ = true;
      return real_.Write(fd, data, std::min(size, f->Partial), written);
    }
    if (int e = Check("write", path)) return e;
    return real_.Write(fd, data, size, written);
  }
  int Fsync(int fd) override {
    if (int e = Check("fsync", PathOf(fd))) return e;
    return real_.Fsync(fd);
  }
  void StartWriteback(int fd, uint64_t offset, uint64_t length) override {
    real_.StartWriteback(fd, offset, length);
  }
  int Close(UniqueFd fd) override {
    // The path is looked up first because the descriptor is moved away below.
    const std::string path = PathOf(fd.get());
    const int e = Check("close", path);
    // The real close runs even when a fault is set, so the descriptor is not leaked; the injected
    // error then takes precedence over the real result.
    const int r = real_.Close(std::move(fd));
    return e != 0 ? e : r;
  }
  int Rename(const std::string& from, const std::string& to) override {
    if (int e = Check("rename", from)) return e;
    return real_.Rename(from, to);
  }
  int Unlink(const std::string& path) override {
    if (int e = Check("unlink", path)) return e;
    return real_.Unlink(path);
  }

 private:
  std::string PathOf(int fd) {
    std::lock_guard lock(mu_);
    auto it = fd_paths_.find(fd);
    return it == fd_paths_.end() ? "?" : it->second;
  }
  std::optional<Fault> Matching(const std::string& op, const std::string& path) {
    std::lock_guard lock(mu_);
    if (fault_ && fault_->Op == op && fault_->Path == path) return fault_;
    return std::nullopt;
  }
  int Check(const std::string& op, const std::string& path) {
    std::lock_guard lock(mu_);
    calls_.push_back(op + " " + path);
    if (fault_ && fault_->Op == op && fault_->Path == path) return fault_->Err;
    return 0;
  }

  RealFileSystem real_;
  mutable std::mutex mu_;
  std::optional<Fault> fault_;
  bool partial_done_ = false;
  std::vector<std::string> calls_;
  std::map<int, std::string> fd_paths_;
};

}  // namespace marrowgate::testing
