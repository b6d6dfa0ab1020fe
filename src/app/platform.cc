/*
 * Assembles the Platform that works on the real system. The lease driver and the SteadyClock
 * member use the same clock object, while make_timers builds a separate factory on each call.
 */
#include "app/platform.h"

#include "kernel/real_netlink.h"

namespace marrowgate::app {

Platform MakeRealPlatform() {
  // The driver keeps a reference to the clock; the platform keeps the clock.
  auto steady_clock = std::make_shared<RealSteadyClock>();
  // Metrics is not named here, so it stays null until the caller fills it in.
  return Platform{
      .Netlink = std::make_shared<kernel::RealNetlink>(),
      .NetlinkEvents = std::make_shared<kernel::RealSubscriber>(),
      .Processes = std::make_shared<PosixProcessRunner>(),
      .LeaseDatabase = kea::NewPgDriver(*steady_clock),
      .RaInterfaces = ra::NewNetlinkInterfaceLookup(),
      .PacketSockets = ra::NewAfPacketSocketFactory(),
      .Files = std::make_shared<RealFileSystem>(),
      .Clock = std::make_shared<SystemClock>(),
      .SteadyClock = steady_clock,
      .ServiceManager = std::make_shared<SystemdNotifier>(),
      .make_timers = [] { return std::make_unique<ThreadTimerFactory>(); },
  };
}

}  // namespace marrowgate::app
