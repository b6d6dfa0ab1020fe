#include "app/platform.h"

#include "kernel/real_netlink.h"

namespace marrowgate::app {

Platform MakeRealPlatform() {
  return Platform{
      .netlink = std::make_shared<kernel::RealNetlink>(),
      .netlink_events = std::make_shared<kernel::RealSubscriber>(),
      .processes = std::make_shared<PosixProcessRunner>(),
      .lease_database = kea::NewPgDriver(),
      .ra_interfaces = ra::NewNetlinkInterfaceLookup(),
      .packet_sockets = ra::NewAfPacketSocketFactory(),
      .files = std::make_shared<RealFileSystem>(),
      .clock = std::make_shared<SystemClock>(),
      .steady_clock = std::make_shared<RealSteadyClock>(),
      .make_timers = [] { return std::make_unique<ThreadTimerFactory>(); },
  };
}

}  // namespace marrowgate::app
