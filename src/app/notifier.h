#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace marrowgate::app {

// The service manager's notification channel: readiness, status lines,
// stopping and watchdog pings.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Sends newline-separated "KEY=value" assignments. Succeeds without doing
  // anything when the process is not run under a notifying service manager.
  virtual Status Notify(const std::string& state) = 0;
  // How often the service manager expects a watchdog ping, when it expects
  // any.
  virtual std::optional<Duration> WatchdogInterval() const = 0;
};

// sd_notify(3) over the socket named in NOTIFY_SOCKET.
class SystemdNotifier final : public Notifier {
 public:
  Status Notify(const std::string& state) override;
  std::optional<Duration> WatchdogInterval() const override;
};

}  // namespace marrowgate::app
