/*
 * Writes the configured neighbour-table limits as kernel sysctls, one file per setting.
 * ConfigureSysctls maps each dotted name to a path under the root, and WriteSysctl opens, writes
 * and closes that file; its error ends up in a warning, never with the caller.
 */
#include "app/sysctl.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "base/unique_fd.h"

namespace marrowgate::app {
namespace {

// A failed close is not reported: a sysctl takes effect when write returns.
Status WriteSysctl(FileSystem& fs, const std::string& path, int64_t value) {
  UniqueFd fd;
  // O_CREAT matters only where the file is missing, as under a root that is a plain directory; the
  // directories on the path must already exist.
  if (int err = fs.Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644, &fd); err != 0) {
    return std::unexpected(PathError("open", path, err));
  }
  const std::string text = fmt::format("{}\n", value);
  size_t written = 0;
  const int err = fs.Write(fd.get(), text.data(), text.size(), &written);
  (void)fs.Close(std::move(fd));
  if (err != 0) return std::unexpected(PathError("write", path, err));
  // The rest is not sent in a second call; a value written in part counts as a failure.
  if (written != text.size()) return Failf("write {}: short write", path);
  return {};
}

}  // namespace

void ConfigureSysctls(const config::Config& config, const Logger& logger, FileSystem& fs,
                      const std::string& root) {
  // Whole seconds, cut off rather than rounded: 1500 ms gives 1, and anything below a second gives
  // 0.
  const int64_t stale =
      std::chrono::duration_cast<std::chrono::seconds>(config.GC.NeighborTTL).count();
  const std::pair<const char*, int64_t> sysctls[] = {
      {"net.ipv4.neigh.default.gc_thresh1", config.NeighborTableGcThresh1},
      {"net.ipv4.neigh.default.gc_thresh2", config.NeighborTableGcThresh2},
      {"net.ipv4.neigh.default.gc_thresh3", config.NeighborTableGcThresh3},
      {"net.ipv6.neigh.default.gc_thresh1", config.NeighborTableGcThresh1},
      {"net.ipv6.neigh.default.gc_thresh2", config.NeighborTableGcThresh2},
      {"net.ipv6.neigh.default.gc_thresh3", config.NeighborTableGcThresh3},
      {"net.ipv4.neigh.default.gc_stale_time", stale},
      {"net.ipv6.neigh.default.gc_stale_time", stale},
  };
  for (const auto& [name, value] : sysctls) {
    std::string rel = name;
    // "net.ipv4.neigh.default.gc_thresh1" becomes "net/ipv4/neigh/default/gc_thresh1". This works
    // only while no single component contains a dot itself.
    std::replace(rel.begin(), rel.end(), '.', '/');
    if (auto st = WriteSysctl(fs, root + "/" + rel, value); !st) {
      logger.Warn("failed to set sysctl",
                  {{"name", name}, {"value", value}, {"error", st.error()}});
      continue;
    }
    logger.Debug("set sysctl", {{"name", name}, {"value", value}});
  }
}

}  // namespace marrowgate::app
