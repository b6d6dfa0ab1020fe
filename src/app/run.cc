#include "app/run.h"

#include <chrono>
#include <memory>

#include "app/populate_index.h"
#include "app/services.h"
#include "app/sysctl.h"
#include "base/steady_clock.h"
#include "index/index.h"
#include "kernel/listener.h"
#include "kernel/real_netlink.h"
#include "kernel/scanner.h"
#include "kernel/syncer.h"
#include "registry/registry.h"
#include "registry/startup.h"

namespace marrowgate::app {
namespace {

using namespace std::chrono_literals;

constexpr Duration kShutdownBudget = 10s;

// Everything run builds lives until the process ends: background tasks may
// still be finishing when main exits, so nothing is torn down under them.
struct Components {
  RealSteadyClock steady_clock;
  std::unique_ptr<registry::Registry> registry;
  std::unique_ptr<index::Index> index;
  std::unique_ptr<kernel::RealNetlink> netlink;
  std::unique_ptr<kernel::RealSubscriber> subscriber;
  std::unique_ptr<Services> services;
  std::unique_ptr<kernel::Listener> listener;
  std::unique_ptr<kernel::Scanner> scanner;
  std::unique_ptr<kernel::Syncer> syncer;
};

}  // namespace

Status Run(std::stop_token ctx, const config::Config& config, const Logger& logger) {
  auto* c = new Components();  // deliberately never freed, see Components

  // 1-4: the registry, loaded, cleaned and saved periodically.
  c->registry = std::make_unique<registry::Registry>(config.RegistryPath, logger);
  registry::Registry& reg = *c->registry;
  if (auto st = reg.Load(); !st) return Wrap("loading registry", st.error());
  const auto [routes_removed, neighbors_removed] =
      reg.Sanitize(registry::KeepRouteOnStartup(config), registry::KeepNeighborOnStartup());
  if (routes_removed > 0 || neighbors_removed > 0) {
    logger.Info("sanitized registry on load",
                {{"routes_removed", routes_removed}, {"neighbors_removed", neighbors_removed}});
  }
  reg.StartPeriodicSync(ctx, config.SyncInterval, c->steady_clock);

  // 5: the index.
  c->index = std::make_unique<index::Index>();
  index::Index& idx = *c->index;
  PopulateIndexFromRegistry(reg, idx, logger);

  // 6: service construction point.
  c->services = std::make_unique<Services>(config, reg, idx, logger, c->steady_clock);
  Services& services = *c->services;
  if (auto st = services.Construct(ctx); !st) return std::unexpected(st.error());

  // 7: the event listener and its callbacks.
  c->netlink = std::make_unique<kernel::RealNetlink>();
  c->subscriber = std::make_unique<kernel::RealSubscriber>();
  c->listener = kernel::NewListener(config, reg, logger, *c->netlink, *c->subscriber);
  c->listener->SetCallbacks(
      [&services](const std::string& name) { services.OnInterfaceAdded(name); },
      [&services, &idx](const std::string& name) {
        services.OnInterfaceRemoved(name);
        idx.RemoveInterface(name);
      },
      [&reg, &idx](const std::string& name) {
        const auto iface = reg.GetInterface(name);
        if (!iface) return;
        for (const auto& route : iface->Routes) (void)idx.AddIP(name, route.Dst);
      },
      [&reg, &idx](const std::string& name) {
        const auto iface = reg.GetInterface(name);
        if (!iface) return;
        for (const auto& neigh : iface->Neighbors) {
          (void)idx.AddIP(name, neigh.IP);
          idx.AddMAC(name, neigh.MAC);
        }
      });

  // 8: sysctl point.
  if (config.ManageSysctls) ConfigureSysctls(config, logger);

  // 9: what the kernel holds now.
  c->scanner = kernel::NewScanner(config, reg, logger, *c->netlink);
  const auto scan = c->scanner->Scan();
  if (scan.RoutesNew > 0 || scan.NeighborsNew > 0) {
    logger.Info("kernel scan discovered new state",
                {{"routes_new", scan.RoutesNew}, {"neighbors_new", scan.NeighborsNew}});
    PopulateIndexFromRegistry(reg, idx, logger);
  }

  // 10: the recorded state back into the kernel.
  c->syncer = kernel::NewSyncer(config, reg, logger, *c->netlink);
  const auto sync = c->syncer->Sync();
  if (sync.InterfacesFailed > 0) {
    std::vector<std::string> errors;
    for (const auto& e : sync.Errors) errors.push_back(e.Text());
    logger.Warn("sync from registry had errors", {{"errors", errors}});
  }

  // 11-13: services catch up, periodic scan, then the listener on this flow.
  services.Start(ctx);
  c->scanner->StartPeriodic(ctx, config.NetlinkReconcileInterval, c->steady_clock);
  if (auto st = c->listener->Run(ctx); !st) return Wrap("netlink listener", st.error());

  // Shutdown, with its own budget: the root context is already cancelled.
  services.Stop(kShutdownBudget);
  // The periodic writer makes the final write on cancellation. Waiting for it
  // keeps the process from exiting in the middle of that write, and a second
  // forced write racing it would leave the temporary file behind. Only what
  // changed after that write (a request finishing during the stop) is
  // written once more.
  reg.StopPeriodicSync();
  if (auto st = reg.SyncToDisk(); !st) {
    logger.Error("failed final registry sync", {{"error", st.error()}});
  }
  return {};
}

}  // namespace marrowgate::app
