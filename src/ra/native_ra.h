#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "config/config.h"
#include "ra/service.h"

namespace marrowgate::ra {

// The native RA sender's turns in the daemon's run sequence.
class NativeRA {
 public:
  using ListInterfacesFn = std::function<std::vector<std::string>()>;
  using ServiceFactory = std::function<std::unique_ptr<Service>(Logger)>;

  // Construction point: decides the mode from `ra_mode`, compared exactly.
  // "native" builds the service, empty until Start; "disabled" and any
  // other value build none.
  NativeRA(const config::Config& config, ListInterfacesFn list_interfaces, Logger logger,
           ServiceFactory make_service);
  // Ends the start-up round and the periodic task if they still run (for instance when the run
  // sequence failed without cancelling the root context).
  ~NativeRA();
  NativeRA(const NativeRA&) = delete;
  NativeRA& operator=(const NativeRA&) = delete;

  // The service, or null when RAs are not sent natively.
  Service* service() const { return service_.get(); }

  // Start point, after the scan and the restore: takes `list_interfaces()`
  // as it is now, sends one advertisement on each of those interfaces in a
  // background round, and runs the periodic task; both end when `root` stops.
  void Start(std::stop_token root);
  // Listener callbacks. The collector's interface-removed callback and the
  // stop point have nothing to do here.
  void OnInterfaceAdded(const std::string& name);
  void OnInterfaceRemoved(const std::string& name);

 private:
  ListInterfacesFn list_interfaces_;
  Logger logger_;
  std::unique_ptr<Service> service_;
  std::jthread start_task_;
  std::jthread run_task_;
};

}  // namespace marrowgate::ra
