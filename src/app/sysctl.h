#pragma once

#include <string>

#include "base/atomic_file.h"
#include "base/log.h"
#include "config/config.h"

namespace marrowgate::app {

// Sets the kernel neighbour-table thresholds and stale times under `root`
// (normally /proc/sys), writing through `fs`. A sysctl that cannot be written
// is logged and skipped.
void ConfigureSysctls(const config::Config& config, const Logger& logger, FileSystem& fs,
                      const std::string& root = "/proc/sys");

}  // namespace marrowgate::app
