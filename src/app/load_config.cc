#include "app/load_config.h"

#include "app/descriptor_limit.h"

namespace marrowgate::app {

std::optional<config::Config> LoadConfig(const std::string& path, const Logger& logger) {
  auto cfg = config::Load(path);
  if (!cfg) {
    logger.Error("failed to load configuration", {{"error", cfg.error()}});
    return std::nullopt;
  }
  if (auto valid = cfg->Validate(); !valid) {
    logger.Error("invalid configuration", {{"error", valid.error()}});
    return std::nullopt;
  }
  // Before anything opens a descriptor; API clients at their bound must still
  // leave the state file, netlink and nft what they need.
  const uint64_t descriptor_limit = RaiseDescriptorLimit();
  if (cfg->APIEnabled) {
    if (auto budget = CheckDescriptorBudget(descriptor_limit, cfg->APIMaxConnections); !budget) {
      logger.Error("invalid configuration", {{"error", budget.error()}});
      return std::nullopt;
    }
  }
  return std::move(*cfg);
}

}  // namespace marrowgate::app
