/*
 * Builds the optional services, wires them to one another and passes the run sequence's fixed
 * points on to them. Construct has to succeed before the other calls, since they use the nftables,
 * radvd and native RA objects without checking for null. The watcher's thread and the API server
 * begin in Construct, the collector's thread at the end of Start. Both threads run until the token
 * given to them is stopped; Stop deals only with the API server, nftables and radvd.
 */
#include "app/services.h"

#include <thread>

#include "api/reconciler.h"
#include "api/server.h"
#include "base/allocator.h"
#include "gc/collector.h"
#include "kea/watcher.h"
#include "nftables/manager.h"
#include "ra/native_ra.h"
#include "radvd/manager.h"

namespace marrowgate::app {

namespace {

// The lease watcher behind the API's reconcile endpoint.
class WatcherReconciler final : public api::Reconciler {
 public:
  explicit WatcherReconciler(kea::Watcher& watcher) : watcher_(watcher) {}
  Status Reconcile(std::stop_token stop) override { return watcher_.Reconcile(stop); }

 private:
  kea::Watcher& watcher_;
};

}  // namespace

struct Services::Impl {
  const config::Config& config;
  registry::Registry& registry;
  index::Index& index;
  // Held by value, unlike its neighbours, so the caller's logger need not outlive the services.
  Logger logger;
  const Platform& platform;

  std::unique_ptr<nftables::Manager> nft;
  std::unique_ptr<radvd::Manager> radvd;
  std::unique_ptr<ra::NativeRA> native_ra;
  std::unique_ptr<api::Server> api;
  std::unique_ptr<kea::Watcher> watcher;
  std::unique_ptr<WatcherReconciler> reconciler;
  // Declared after the watcher it runs, so it is destroyed, and thereby joined, while the watcher
  // still exists. The same holds for collector_task and collector.
  std::jthread watcher_task;
  std::unique_ptr<gc::Collector> collector;
  std::jthread collector_task;

  // The collector's interface-removed reactions.
  void OnCollectedInterface(const std::string& name) {
    nft->ScheduleRemove(name);
    radvd->OnCollectorInterfaceRemoved(name);
  }
};

// Impl is an aggregate: the arguments fill its first five members in declaration order and the
// service pointers start out null. Reordering those members means reordering this call.
Services::Services(const config::Config& config, registry::Registry& registry, index::Index& index,
                   const Logger& logger, const Platform& platform)
    : impl_(std::make_unique<Impl>(config, registry, index, logger, platform)) {}

// Defined here because unique_ptr can delete Impl only where its type is complete.
Services::~Services() = default;

Status Services::Construct(std::stop_token ctx) {
  Impl& s = *impl_;
  const Platform& p = s.platform;
  s.nft = std::make_unique<nftables::Manager>(s.config, s.logger, *p.Processes, p.make_timers());
  nftables::Manager::Metrics::Register(*p.Metrics, s.nft->metrics());
  s.radvd = radvd::NewManager(s.config, s.registry, s.logger, p.make_timers(), *p.Clock, *p.Files);
  // The callbacks refer to the registry and the platform themselves, not to locals of this
  // function, so they stay valid after Construct returns.
  s.native_ra = std::make_unique<ra::NativeRA>(
      s.config, [&reg = s.registry] { return reg.ListInterfaces(); }, s.logger,
      [&p](Logger logger) {
        auto service = std::make_unique<ra::Service>(std::move(logger), p.RaInterfaces,
                                                     p.PacketSockets, *p.SteadyClock);
        ra::Service::Metrics::Register(*p.Metrics, service->metrics());
        return service;
      });
  if (s.config.APIEnabled) {
    // The watcher does not exist yet, so the reconciler is filled in below; without Kea it stays
    // null.
    s.api = api::NewServer(s.config, s.registry, s.index, s.logger, /*reconciler=*/nullptr);
    s.api->SetMetrics(p.Metrics);
  }
  if (s.config.KeaPostgres.Enabled) {
    auto watcher = kea::NewWatcher(s.config.KeaPostgres, s.registry, s.index, s.logger,
                                   p.LeaseDatabase, kea::WatcherTiming{}, *p.SteadyClock);
    // Returns before the API server is started and before there is a collector.
    if (!watcher) return Wrap("creating Kea watcher", watcher.error());
    s.watcher = std::move(*watcher);
    kea::Watcher::Metrics::Register(*p.Metrics, s.watcher->metrics());
    if (s.api) {
      s.reconciler = std::make_unique<WatcherReconciler>(*s.watcher);
      s.api->SetReconciler(s.reconciler.get());
    }
    // The thread's function takes no token of its own, so a stop request made by the jthread does
    // not reach Run; only ctx does.
    s.watcher_task = std::jthread([w = s.watcher.get(), ctx] { w->Run(ctx); });
    s.logger.Info("Kea PostgreSQL watcher started");
  }
  // Started only once its metrics and reconciler are set, so no request meets a half-wired server.
  if (s.api) s.api->Start();
  s.collector = std::make_unique<gc::Collector>(s.config, s.registry, s.index, s.logger, *p.Clock,
                                                *p.SteadyClock);
  gc::Collector::Metrics::Register(*p.Metrics, s.collector->metrics());
  s.collector->SetCallbacks(nullptr, nullptr,
                            [&s](const std::string& name) { s.OnCollectedInterface(name); });
  return {};
}

void Services::Start(std::stop_token ctx) {
  Impl& s = *impl_;
  s.nft->SyncFromRegistry(s.registry.ListInterfaces(), ctx);
  s.radvd->AtStart();
  s.native_ra->Start(ctx);
  // Last, because a collection can call back into nftables and radvd, which have had their start
  // by then.
  s.collector_task = std::jthread([&s, ctx] { s.collector->Run(ctx); });
  // Start-up leaves much freed memory behind (the state file's text and its
  // parse, the name lists handed around); the allocator keeps it unless
  // asked to give it back, and it would count as resident for good.
  ReleaseFreedMemory();
}

void Services::Stop(Duration budget) {
  Impl& s = *impl_;
  if (s.api) {
    // The relative budget becomes one absolute deadline. A failure is only logged, so nftables and
    // radvd still get their stop.
    if (auto st = s.api->Stop(std::chrono::steady_clock::now() + budget); !st) {
      s.logger.Warn("error stopping API server", {{"error", st.error()}});
    }
  }
  s.nft->Stop();
  s.radvd->AtStop();
}

void Services::OnInterfaceAdded(const std::string& name) {
  Impl& s = *impl_;
  s.nft->ScheduleAdd(name);
  s.radvd->OnInterfaceAdded(name);
  s.native_ra->OnInterfaceAdded(name);
}

void Services::OnInterfaceRemoved(const std::string& name) {
  Impl& s = *impl_;
  s.nft->ScheduleRemove(name);
  s.radvd->OnInterfaceRemoved(name);
  s.native_ra->OnInterfaceRemoved(name);
}

}  // namespace marrowgate::app
