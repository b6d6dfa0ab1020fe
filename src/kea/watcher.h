#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.h"
#include "base/log.h"
#include "base/steady_clock.h"
#include "base/time.h"
#include "config/config.h"
#include "index/index.h"
#include "kea/driver.h"
#include "metrics/metric.h"
#include "metrics/registry.h"
#include "registry/registry.h"

namespace marrowgate::kea {

// Periods of the watcher's background work. The defaults are the product's;
// tests shorten them.
struct WatcherTiming {
  Duration ListenerMinReconnect = std::chrono::seconds(10);
  Duration ListenerMaxReconnect = std::chrono::seconds(60);
  // Pause before a listener task that failed is started again.
  Duration ListenerRestartDelay = std::chrono::seconds(5);
  // No reconciliation connection is used for longer than this.
  Duration ConnMaxLifetime = std::chrono::seconds(30);
};

inline constexpr std::string_view kLeaseEventsChannel = "lease_events";

// Follows the Kea lease database: lease notifications mark the routes whose
// lease ended, and reconciliation corrects the marks against the active
// leases, at start, every poll interval and on demand.
class Watcher {
 public:
  Watcher(const config::KeaPostgresConfig& cfg, registry::Registry& registry, index::Index& index,
          const Logger& logger, std::string conn_str, std::shared_ptr<Driver> driver,
          WatcherTiming timing, const SteadyClock& clock);
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // The main loop: the listener task, the initial and the periodic
  // reconciliations. Returns once `token` is stopped, with its tasks ended.
  void Run(std::stop_token token);

  // One reconciliation now. Stopping `token` abandons the database reads and
  // fails the run. A call while another run is in progress succeeds at once.
  Status Reconcile(std::stop_token token);

  // One lifetime of the notification listener: subscribe, then handle
  // notifications until `token` is stopped.
  Status RunListener(std::stop_token token);

  // Acts on one notification payload.
  void HandleNotification(std::string_view payload);

  // What the watcher counts; shared so that a scrape can outlive it.
  struct Metrics {
    metrics::Counter Notifications, NotificationMarks, Reconciled, ReconcileFailed, ReconcileMarks,
        ReconcileUnmarks;
    static void Register(metrics::Registry& registry, std::shared_ptr<const Metrics> m);
  };
  const std::shared_ptr<Metrics>& metrics() const { return metrics_; }

  // The active-lease set: canonical address texts of IPv4 and IPv6 leases.
  Result<std::unordered_set<std::string>> GetActiveLeases(std::stop_token token, Database& db);

 private:
  void OnListenerEvent(ListenerEvent event, const std::optional<Error>& error);
  // Reconcile once the run is this caller's.
  Status ReconcileNow(std::stop_token token);

  const config::KeaPostgresConfig cfg_;
  registry::Registry& registry_;
  index::Index& index_;
  const Logger logger_;
  const std::string conn_str_;  // holds the password: never logged
  std::atomic<bool> reconcile_running_{false};
  const std::shared_ptr<Driver> driver_;
  const WatcherTiming timing_;
  const SteadyClock& clock_;  // poll ticks and the restart pause
  std::shared_ptr<Metrics> metrics_ = std::make_shared<Metrics>();
};

// The watcher as the daemon builds it, on `driver` (the libpq one in the
// daemon). Fails with "reading password file: …" when the password file
// cannot be read.
Result<std::unique_ptr<Watcher>> NewWatcher(const config::KeaPostgresConfig& cfg,
                                            registry::Registry& registry, index::Index& index,
                                            const Logger& logger, std::shared_ptr<Driver> driver,
                                            WatcherTiming timing, const SteadyClock& clock);

}  // namespace marrowgate::kea
