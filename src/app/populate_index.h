#pragma once

#include "base/log.h"
#include "index/index.h"
#include "registry/registry.h"

namespace marrowgate::app {

// Adds every recorded route and neighbour of the registry to the index (on
// top of what it holds). Entries the index rejects cost one warning each.
void PopulateIndexFromRegistry(const registry::Registry& registry, index::Index& index,
                               const Logger& logger);

}  // namespace marrowgate::app
