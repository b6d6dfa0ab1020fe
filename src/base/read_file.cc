/*
 * Loops over read(2) until it returns zero, with the descriptor held by a UniqueFd across every
 * return.
 */
#include "base/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace marrowgate {

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(PathError("open", path, errno));
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // An interrupted read has transferred nothing, so it is repeated and not reported.
      if (errno == EINTR) continue;
      return std::unexpected(PathError("read", path, errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

}  // namespace marrowgate
