#pragma once

#include <stop_token>

#include "app/platform.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"

namespace marrowgate::app {

// The daemon's body: runs a Daemon on `platform` until `ctx` is stopped (see
// Daemon::Run). The daemon is never destroyed, see run.cc.
Status Run(std::stop_token ctx, const config::Config& config, const Logger& logger,
           Platform platform);

}  // namespace marrowgate::app
