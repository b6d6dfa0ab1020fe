#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "app/platform.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "index/index.h"
#include "registry/registry.h"

namespace marrowgate::app {

// The optional services (nftables set, radvd file, native RAs, HTTP API,
// lease watcher, collector) and their turns at the fixed points of the run
// sequence. A service that the configuration leaves out skips its turns.
class Services {
 public:
  // `config`, `registry`, `index` and `platform` must outlive the services.
  Services(const config::Config& config, registry::Registry& registry, index::Index& index,
           const Logger& logger, const Platform& platform);
  ~Services();

  // Service construction point: builds the services and starts the lease
  // watcher and the API server.
  Status Construct(std::stop_token ctx);
  // Service start point, after the restore.
  void Start(std::stop_token ctx);
  // Service stop point, within the shutdown budget.
  void Stop(Duration budget);

  // The services' reactions to the listener's interface events.
  void OnInterfaceAdded(const std::string& name);
  void OnInterfaceRemoved(const std::string& name);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace marrowgate::app
