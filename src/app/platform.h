#pragma once

#include <functional>
#include <memory>

#include "app/notifier.h"
#include "base/atomic_file.h"
#include "base/process.h"
#include "base/steady_clock.h"
#include "base/time.h"
#include "base/timer.h"
#include "kea/driver.h"
#include "kernel/operations.h"
#include "metrics/registry.h"
#include "ra/system.h"

namespace marrowgate::app {

// Everything through which the daemon reaches the world outside its process.
// main builds the real one once; tests build one of fakes. The daemon shares
// ownership, so each part lives as long as whatever uses it.
struct Platform {
  std::shared_ptr<kernel::NetlinkOperations> Netlink;
  std::shared_ptr<kernel::NetlinkSubscriber> NetlinkEvents;
  // Runs nft.
  std::shared_ptr<ProcessRunner> Processes;
  // The Kea lease database.
  std::shared_ptr<kea::Driver> LeaseDatabase;
  // What the native RA sender looks up and sends on.
  std::shared_ptr<ra::InterfaceLookup> RaInterfaces;
  std::shared_ptr<ra::PacketSocketFactory> PacketSockets;
  // Where the state file, the radvd file and the sysctls are written.
  std::shared_ptr<FileSystem> Files;
  std::shared_ptr<const marrowgate::Clock> Clock;
  std::shared_ptr<const marrowgate::SteadyClock> SteadyClock;
  // Readiness, status and watchdog pings for the service manager.
  std::shared_ptr<Notifier> ServiceManager;
  // Where every component's metrics are registered, shown at GET /metrics.
  // The daemon makes one when this is null. Its scrapes read the daemon's
  // registry: render it only while the daemon exists.
  std::shared_ptr<metrics::Registry> Metrics;
  // A timer factory for each component that delays work; the component owns it.
  std::function<std::unique_ptr<TimerFactory>()> make_timers;
};

// The real world: rtnetlink, posix_spawn, libpq, AF_PACKET, the file system
// and the system clocks.
Platform MakeRealPlatform();

}  // namespace marrowgate::app
