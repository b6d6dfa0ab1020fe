#include "app/sysctl.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "base/unique_fd.h"

namespace marrowgate::app {
namespace {

Status WriteSysctl(const std::string& path, int64_t value) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(PathError("open", path, errno));
  const std::string text = fmt::format("{}\n", value);
  const ssize_t n = ::write(fd.get(), text.data(), text.size());
  if (n < 0) return std::unexpected(PathError("write", path, errno));
  if (static_cast<size_t>(n) != text.size()) return Failf("write {}: short write", path);
  return {};
}

}  // namespace

void ConfigureSysctls(const config::Config& config, const Logger& logger, const std::string& root) {
  const int64_t stale =
      std::chrono::duration_cast<std::chrono::seconds>(config.GC.NeighborTTL).count();
  const std::pair<const char*, int64_t> sysctls[] = {
      {"net.ipv4.neigh.default.gc_thresh1", 4096}, {"net.ipv4.neigh.default.gc_thresh2", 8192},
      {"net.ipv4.neigh.default.gc_thresh3", 16384}, {"net.ipv6.neigh.default.gc_thresh1", 4096},
      {"net.ipv6.neigh.default.gc_thresh2", 8192}, {"net.ipv6.neigh.default.gc_thresh3", 16384},
      {"net.ipv4.neigh.default.gc_stale_time", stale}, {"net.ipv6.neigh.default.gc_stale_time", stale},
  };
  for (const auto& [name, value] : sysctls) {
    std::string rel = name;
    std::replace(rel.begin(), rel.end(), '.', '/');
    if (auto st = WriteSysctl(root + "/" + rel, value); !st) {
      logger.Warn("failed to set sysctl", {{"name", name}, {"value", value}, {"error", st.error()}});
      continue;
    }
    logger.Debug("set sysctl", {{"name", name}, {"value", value}});
  }
}

}  // namespace marrowgate::app
