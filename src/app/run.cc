#include "app/run.h"

#include <utility>

#include "app/daemon.h"

namespace marrowgate::app {

Status Run(std::stop_token ctx, const config::Config& config, const Logger& logger,
           Platform platform) {
  // Deliberately never freed: background tasks may still be finishing when
  // main exits, so nothing is torn down under them, and none is waited for.
  auto* daemon = new Daemon(config, logger, std::move(platform));
  return daemon->Run(ctx);
}

}  // namespace marrowgate::app
