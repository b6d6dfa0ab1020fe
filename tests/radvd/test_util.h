/*
 * Reads back what a test left on disk, for comparison with what the code under test should have
 * written.
 */
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/time.h"
#include "tests/support/temp_dir.h"

namespace marrowgate::radvd::testing {

using marrowgate::testing::TempDir;

// A file that cannot be opened reads as empty.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

inline mode_t Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Drops the file type: 0100640 gives 0640.
  return st.st_mode & 07777;
}

}  // namespace marrowgate::radvd::testing
