#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "app/index_updates.h"
#include "app/platform.h"
#include "app/services.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "index/index.h"
#include "kernel/listener.h"
#include "kernel/scanner.h"
#include "kernel/syncer.h"
#include "registry/registry.h"

namespace marrowgate::app {

// Every component of the daemon, wired together on one platform.
class Daemon {
 public:
  // Builds the (empty) registry and index; the rest is built by Run.
  // `config` must outlive the daemon.
  Daemon(const config::Config& config, const Logger& logger, Platform platform);
  // Joins the background tasks, which end only once the token given to Run
  // is stopped: destroy a daemon only after that.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The run sequence: builds every component, brings kernel and registry into
  // agreement, runs the event listener until `ctx` is stopped, then shuts
  // down. Returns an error only when a start-up step or the listener fails.
  // Called once.
  Status Run(std::stop_token ctx);

  registry::Registry& registry() { return *registry_; }
  index::Index& index() { return *index_; }
  metrics::Registry& metrics() { return *platform_.Metrics; }

 private:
  // Start-up steps 1 to 12. Returns early, without error, once `ctx` is
  // stopped, so that a stop during a long start is honoured at once.
  Status StartUp(std::stop_token ctx);
  // Logs and returns true when `ctx` was stopped during `step`.
  bool StopRequested(std::stop_token ctx, const char* step);
  // Stops the services that exist and writes the state file.
  void Shutdown();
  // Tells the service manager `state`; the first failure is logged, later
  // ones are not, and none stops the daemon.
  void Notify(const std::string& state);
  // Pings the service manager every half `interval` while no listener or
  // periodic task has been stuck in one piece of work for `interval`.
  void RunWatchdog(std::stop_token stop, Duration interval);

  const config::Config& config_;
  Logger logger_;
  // First member: destroyed last, after everything that uses it.
  Platform platform_;
  std::unique_ptr<registry::Registry> registry_;
  std::unique_ptr<index::Index> index_;
  std::unique_ptr<Services> services_;
  std::unique_ptr<IndexUpdates> index_updates_;
  std::unique_ptr<kernel::Listener> listener_;
  std::unique_ptr<kernel::Scanner> scanner_;
  std::unique_ptr<kernel::Syncer> syncer_;
  std::atomic<bool> notify_failed_{false};
  // Runs while the listener does; stopped before the shutdown steps.
  std::jthread watchdog_;
};

}  // namespace marrowgate::app
