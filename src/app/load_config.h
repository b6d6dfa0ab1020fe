#pragma once

#include <optional>
#include <string>

#include "base/log.h"
#include "config/config.h"

namespace marrowgate::app {

// Loads and validates the configuration at `path` exactly as a start does,
// descriptor budget included, and logs a failure at ERROR with the start's
// wording. nullopt when the start would end with status 1.
std::optional<config::Config> LoadConfig(const std::string& path, const Logger& logger);

}  // namespace marrowgate::app
