/*
 * Helpers for tests that work with real files or fixed times: a directory that lives as long as
 * its object, reading and writing of whole files, and a short way to write a time.
 */
#pragma once

#include "../fakes/fake_clock.h"
#include "../fakes/faulty_file_system.h"
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/time.h"

namespace marrowgate::testing {

// A fresh directory under the system temp dir, removed afterwards.
class TempDir {
 public:
  // mkdtemp replaces the X characters in place, so it needs a writable buffer.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mg-registry-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// An empty file gives "", and only one that cannot be opened gives nullopt.
inline std::optional<std::string> ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The text must be valid RFC 3339, as the result is dereferenced without a check.
inline Time T(std::string_view rfc3339) { return *ParseRFC3339(rfc3339); }

}  // namespace marrowgate::testing
