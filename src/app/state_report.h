#pragma once

#include <string>

#include "base/error.h"
#include "registry/types.h"

namespace marrowgate::app {

// What -check-state prints for a state file: counts first (interfaces,
// routes and neighbours by family, routes marked for deletion), then each
// interface with its tags, routes (with their deletion marks) and neighbours.
std::string DescribeState(const registry::State& state);

// Reads and decodes the state file at `path` without changing it: one
// read-only open, no lock file, no write. The errors carry a start's wording
// ("reading registry file: …", "parsing registry file: …").
Result<registry::State> ReadStateFileReadOnly(const std::string& path);

}  // namespace marrowgate::app
