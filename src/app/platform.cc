#include "app/platform.h"

#include "kernel/real_netlink.h"

namespace marrowgate::app {

Platform MakeRealPlatform() {
  // The driver keeps a reference to the clock; the platform keeps the clock.
  auto steady_clock = std::make_shared<RealSteadyClock>();
  return Platform{
      .netlink = std::make_shared<kernel::RealNetlink>(),
      .netlink_events = std::make_shared<kernel::RealSubscriber>(),
      .processes = std::make_shared<PosixProcessRunner>(),
      .lease_database = kea::NewPgDriver(*steady_clock),
      .ra_interfaces = ra::NewNetlinkInterfaceLookup(),
      .packet_sockets = ra::NewAfPacketSocketFactory(),
      .files = std::make_shared<RealFileSystem>(),
      .clock = std::make_shared<SystemClock>(),
      .steady_clock = steady_clock,
      .make_timers = [] { return std::make_unique<ThreadTimerFactory>(); },
  };
}

}  // namespace marrowgate::app
