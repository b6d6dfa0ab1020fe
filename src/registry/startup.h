#pragma once

#include <functional>

#include "config/config.h"
#include "registry/types.h"

namespace marrowgate::registry {

// The predicates the start-up clean-up (Registry::Sanitize) is run with: they
// keep only what may be put back into the kernel.

// Keeps unicast routes; with customer prefixes configured, only those whose
// destination lies inside one of them. The prefixes are copied.
std::function<bool(const Route&)> KeepRouteOnStartup(const config::Config& config);

// Keeps neighbours with a zone-less unicast IP address (the broadcast address
// counts as unicast) and a parseable individual (not group) link-layer
// address; an empty MAC is not kept.
std::function<bool(const Neighbor&)> KeepNeighborOnStartup();

}  // namespace marrowgate::registry
