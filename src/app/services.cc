#include "app/services.h"

#include <thread>

#include "base/process.h"
#include "gc/collector.h"
#include "nftables/manager.h"

namespace marrowgate::app {

struct Services::Impl {
  const config::Config& config;
  registry::Registry& registry;
  index::Index& index;
  Logger logger;

  PosixProcessRunner nft_runner;
  std::unique_ptr<nftables::Manager> nft;
  std::unique_ptr<gc::Collector> collector;
  std::jthread collector_task;

  // The collector's interface-removed reactions.
  void OnCollectedInterface(const std::string& name) { nft->ScheduleRemove(name); }
};

Services::Services(const config::Config& config, registry::Registry& registry, index::Index& index,
                   const Logger& logger)
    : impl_(std::make_unique<Impl>(config, registry, index, logger)) {}

Services::~Services() = default;

Status Services::Construct(std::stop_token) {
  Impl& s = *impl_;
  s.nft = std::make_unique<nftables::Manager>(s.config, s.logger, s.nft_runner);
  s.collector = std::make_unique<gc::Collector>(s.config, s.registry, s.index, s.logger);
  s.collector->SetCallbacks(nullptr, nullptr,
                            [&s](const std::string& name) { s.OnCollectedInterface(name); });
  return {};
}

void Services::Start(std::stop_token ctx) {
  Impl& s = *impl_;
  s.nft->SyncFromRegistry(s.registry.ListInterfaces());
  s.collector_task = std::jthread([&s, ctx] { s.collector->Run(ctx); });
}

void Services::Stop(Duration) {
  Impl& s = *impl_;
  s.nft->Stop();
}

void Services::OnInterfaceAdded(const std::string& name) { impl_->nft->ScheduleAdd(name); }

void Services::OnInterfaceRemoved(const std::string& name) { impl_->nft->ScheduleRemove(name); }

}  // namespace marrowgate::app
