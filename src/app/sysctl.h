#pragma once

#include <string>

#include "base/log.h"
#include "config/config.h"

namespace marrowgate::app {

// Sets the kernel neighbour-table thresholds and stale times under `root`
// (normally /proc/sys). A sysctl that cannot be written is logged and skipped.
void ConfigureSysctls(const config::Config& config, const Logger& logger,
                      const std::string& root = "/proc/sys");

}  // namespace marrowgate::app
