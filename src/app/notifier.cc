/*
 * Passes state strings to systemd and reads its watchdog period, turning the C library's return
 * codes into a Status or an optional.
 */
#include "app/notifier.h"

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace marrowgate::app {

Status SystemdNotifier::Notify(const std::string& state) {
  // Keeps NOTIFY_SOCKET in the environment: every later notification needs it.
  const int r = sd_notify(0, state.c_str());
  // A negative result is a negated errno value, hence -r below; 0 means no notification socket is
  // set and counts as success.
  if (r < 0) {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return Fail(fmt::format("notifying the service manager at {}: {}",
                            socket != nullptr ? socket : "",
                            std::error_code(-r, std::generic_category()).message()));
  }
  return {};
}

std::optional<Duration> SystemdNotifier::WatchdogInterval() const {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

}  // namespace marrowgate::app
