#pragma once

#include <stop_token>

#include "base/error.h"
#include "base/log.h"
#include "config/config.h"

namespace marrowgate::app {

// The daemon's body: builds every component, brings kernel and registry into
// agreement, runs the event listener until `ctx` is stopped, then shuts down.
// Returns an error only when a start-up step or the listener fails.
Status Run(std::stop_token ctx, const config::Config& config, const Logger& logger);

}  // namespace marrowgate::app
