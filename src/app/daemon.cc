#include "app/daemon.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "app/daemon_metrics.h"
#include "app/index_updates.h"
#include "app/populate_index.h"
#include "app/sysctl.h"
#include "base/liveness.h"
#include "base/stop.h"
#include "registry/startup.h"

namespace marrowgate::app {
namespace {

using namespace std::chrono_literals;

constexpr Duration kShutdownBudget = 10s;

}  // namespace

Daemon::Daemon(const config::Config& config, const Logger& logger, Platform platform)
    : config_(config),
      logger_(logger),
      platform_(std::move(platform)),
      registry_(std::make_unique<registry::Registry>(config.RegistryPath, logger, *platform_.Clock,
                                                     *platform_.Files)),
      index_(std::make_unique<index::Index>()) {
  if (platform_.Metrics == nullptr) platform_.Metrics = std::make_shared<metrics::Registry>();
  RegisterRegistryMetrics(*platform_.Metrics, *registry_, config);
}

Daemon::~Daemon() = default;

Status Daemon::Run(std::stop_token ctx) {
  if (auto st = StartUp(ctx); !st) return st;
  if (!ctx.stop_requested()) {
    // Ready once the restore is done and events flow.
    listener_->SetOnStarted([this] {
      Notify("READY=1\nSTATUS=running");
      if (const auto interval = platform_.ServiceManager->WatchdogInterval()) {
        watchdog_ = std::jthread(
            [this, interval = *interval](std::stop_token stop) { RunWatchdog(stop, interval); });
      }
    });
    auto listened = listener_->Run(ctx);
    // No pings once the listener is gone, on either path.
    watchdog_.request_stop();
    if (watchdog_.joinable()) watchdog_.join();
    if (!listened) return Wrap("netlink listener", listened.error());
  }
  Shutdown();
  return {};
}

bool Daemon::StopRequested(std::stop_token ctx, const char* step) {
  if (!ctx.stop_requested()) return false;
  logger_.Info("stop requested during start-up", {{"step", step}});
  return true;
}

Status Daemon::StartUp(std::stop_token ctx) {
  const config::Config& config = config_;
  const Logger& logger = logger_;

  // 1-4: the registry, loaded, cleaned and saved periodically.
  Notify("STATUS=loading the state file");
  registry::Registry& reg = *registry_;
  if (auto st = reg.Load(); !st) return Wrap("loading registry", st.error());
  if (StopRequested(ctx, "loading the state file")) return {};
  const auto [routes_removed, neighbors_removed] =
      reg.Sanitize(registry::KeepRouteOnStartup(config), registry::KeepNeighborOnStartup());
  if (routes_removed > 0 || neighbors_removed > 0) {
    logger.Info("sanitized registry on load",
                {{"routes_removed", routes_removed}, {"neighbors_removed", neighbors_removed}});
  }
  if (StopRequested(ctx, "cleaning the state")) return {};
  reg.StartPeriodicSync(ctx, config.SyncInterval, *platform_.SteadyClock);

  // 5: the index.
  index::Index& idx = *index_;
  if (!PopulateIndexFromRegistry(reg, idx, logger, ctx) &&
      StopRequested(ctx, "filling the index")) {
    return {};
  }

  // 6: service construction point.
  services_ = std::make_unique<Services>(config, reg, idx, logger, platform_);
  Services& services = *services_;
  if (auto st = services.Construct(ctx); !st) return std::unexpected(st.error());

  // 7: the event listener and its callbacks.
  listener_ =
      kernel::NewListener(config, reg, logger, *platform_.Netlink, *platform_.NetlinkEvents);
  kernel::ListenerMetrics::Register(*platform_.Metrics, listener_->metrics());
  index_updates_ = std::make_unique<IndexUpdates>(reg, idx);
  IndexUpdates& updates = *index_updates_;
  listener_->SetCallbacks(
      [&services](const std::string& name) { services.OnInterfaceAdded(name); },
      [&services, &updates](const std::string& name) {
        services.OnInterfaceRemoved(name);
        updates.OnInterfaceRemoved(name);
      },
      [&updates](const kernel::RouteChange& change) { updates.OnRouteChange(change); },
      [&updates](const kernel::NeighborChange& change) { updates.OnNeighborChange(change); });

  // 8: sysctl point.
  if (config.ManageSysctls) ConfigureSysctls(config, logger, *platform_.Files);
  if (StopRequested(ctx, "building the services")) return {};

  // 9: what the kernel holds now.
  Notify("STATUS=scanning the kernel");
  scanner_ = kernel::NewScanner(config, reg, logger, *platform_.Netlink);
  kernel::ScanMetrics::Register(*platform_.Metrics, scanner_->metrics());
  const auto scan = scanner_->Scan(ctx);
  if (StopRequested(ctx, "scanning the kernel")) return {};
  if (scan.RoutesNew > 0 || scan.NeighborsNew > 0) {
    logger.Info("kernel scan discovered new state",
                {{"routes_new", scan.RoutesNew}, {"neighbors_new", scan.NeighborsNew}});
    if (!PopulateIndexFromRegistry(reg, idx, logger, ctx) &&
        StopRequested(ctx, "filling the index")) {
      return {};
    }
  }

  // 10: the recorded state back into the kernel.
  Notify("STATUS=restoring the recorded state into the kernel");
  syncer_ = kernel::NewSyncer(config, reg, logger, *platform_.Netlink);
  const auto sync = syncer_->Sync(ctx);
  RecordRestore(*platform_.Metrics, sync);
  if (StopRequested(ctx, "restoring the recorded state")) return {};
  if (sync.InterfacesFailed > 0) {
    std::vector<std::string> errors;
    for (const auto& e : sync.Errors) errors.push_back(e.Text());
    logger.Warn("sync from registry had errors", {{"errors", errors}});
  }

  // 11-12: services catch up, periodic scan; the listener follows in Run.
  services.Start(ctx);
  if (StopRequested(ctx, "starting the services")) return {};
  scanner_->StartPeriodic(ctx, config.NetlinkReconcileInterval, *platform_.SteadyClock);
  return {};
}

void Daemon::Shutdown() {
  // Its own budget: the root context is already cancelled.
  Notify("STOPPING=1\nSTATUS=stopping");
  // Services exist unless the stop came early in start-up.
  if (services_) services_->Stop(kShutdownBudget);
  // The periodic writer makes the final write on cancellation. Waiting for it
  // keeps the process from exiting in the middle of that write, and a second
  // forced write racing it would leave the temporary file behind. Only what
  // changed after that write (a request finishing during the stop) is
  // written once more.
  registry::Registry& reg = *registry_;
  reg.StopPeriodicSync();
  if (auto st = reg.SyncToDisk(); !st) {
    logger_.Error("failed final registry sync", {{"error", st.error()}});
  }
}

void Daemon::Notify(const std::string& state) {
  if (auto st = platform_.ServiceManager->Notify(state); !st) {
    if (!notify_failed_.exchange(true)) {
      logger_.Warn("cannot notify the service manager", {{"error", st.error()}});
    }
  }
}

void Daemon::RunWatchdog(std::stop_token stop, Duration interval) {
  Ticker ticker(*platform_.SteadyClock, interval / 2, "watchdog");
  std::vector<std::string> reported;
  while (ticker.Wait(stop)) {
    const auto stuck = DefaultLiveness().Stuck(interval);
    if (stuck.empty()) {
      if (!reported.empty()) {
        logger_.Info("watchdog pings resumed");
        Notify("STATUS=running");
        reported.clear();
      }
      Notify("WATCHDOG=1");
      continue;
    }
    // Withholding the ping lets the service manager restart a daemon whose
    // listener or periodic task hangs; the status says which one.
    if (stuck != reported) {
      logger_.Warn("withholding watchdog ping, task stuck", {{"tasks", stuck}});
      reported = stuck;
    }
    Notify(fmt::format("STATUS=watchdog ping withheld, stuck: {}", fmt::join(stuck, ", ")));
  }
}

}  // namespace marrowgate::app
