#pragma once

#include <cstdint>

#include "base/error.h"

namespace marrowgate::app {

// Descriptors kept for the daemon's own work (netlink sockets, the state
// file and its temporary, nft and its pipes, the lease database, the packet
// socket, the API's listener and event loop) beyond what API connections may
// hold. A generous margin: the daemon needs a few dozen.
inline constexpr uint64_t kReservedDescriptors = 128;

// Raises the soft descriptor limit to the hard one, as far as the system
// allows, and returns the soft limit in force afterwards.
uint64_t RaiseDescriptorLimit();

// Fails when API connections at their bound would leave fewer than
// kReservedDescriptors of `limit` for the rest of the daemon.
Status CheckDescriptorBudget(uint64_t limit, int64_t api_max_connections);

}  // namespace marrowgate::app
