#pragma once

#include <stop_token>

#include "base/log.h"
#include "index/index.h"
#include "registry/registry.h"

namespace marrowgate::app {

// Adds every recorded route and neighbour of the registry to the index (on
// top of what it holds). Entries the index rejects cost one warning each.
// A stop of `stop` ends it after the interface at hand; returns whether it
// went through.
bool PopulateIndexFromRegistry(const registry::Registry& registry, index::Index& index,
                               const Logger& logger, std::stop_token stop = {});

}  // namespace marrowgate::app
