#pragma once

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace marrowgate::testing {

// A whole file's bytes, or nothing when it cannot be opened.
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

}  // namespace marrowgate::testing
