#include "app/run.h"

#include <condition_variable>
#include <mutex>

namespace marrowgate::app {

Status Run(std::stop_token ctx, const config::Config& config, const Logger& logger) {
  (void)config;
  (void)logger;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, ctx, [] { return false; });
  return {};
}

}  // namespace marrowgate::app
