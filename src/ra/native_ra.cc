#include "ra/native_ra.h"

#include "base/allocator.h"

namespace marrowgate::ra {

namespace {

// A task of the service that ends with the root context or with its owner.
template <typename Fn>
std::jthread RootTask(std::stop_token root, Fn fn) {
  return std::jthread([root, fn = std::move(fn)](std::stop_token own) {
    std::stop_source stop;
    std::stop_callback on_root(root, [&stop] { stop.request_stop(); });
    std::stop_callback on_own(own, [&stop] { stop.request_stop(); });
    fn(stop.get_token());
  });
}

}  // namespace

NativeRA::NativeRA(const config::Config& config, ListInterfacesFn list_interfaces, Logger logger,
                   ServiceFactory make_service)
    : list_interfaces_(std::move(list_interfaces)), logger_(std::move(logger)) {
  if (config.RAMode == "native") {
    // The set is filled by the start-up round: before the scan and the
    // restore the interfaces are often not there yet (after a reboot none
    // is), and looking each one up here only gave a warning per recorded
    // interface on the way to the listener.
    service_ = make_service(logger_);
    logger_.Info("native RA service initialized");
  } else if (config.RAMode == "disabled") {
    logger_.Info("RA sending disabled");
  } else {
    logger_.Info("using radvd for RA sending", {{"mode", config.RAMode}});
  }
}

NativeRA::~NativeRA() {
  for (std::jthread* task : {&start_task_, &run_task_}) {
    if (!task->joinable()) continue;
    task->request_stop();
    task->join();
  }
}

void NativeRA::Start(std::stop_token root) {
  if (!service_) return;
  // The set taken at construction predates the scan and the restore, so the
  // interfaces they brought back are missing from it and nothing would
  // advertise on them until some other interface is added or removed. One
  // task covers them all, however many there are.
  start_task_ = RootTask(root, [this, names = list_interfaces_()](std::stop_token stop) {
    service_->AnnounceAtStart(stop, names);
    // The round's name lists and lookups were freed in this thread's
    // allocator arena, which keeps them unless asked: with 100,000
    // interfaces that is tens of megabytes resident for good.
    ReleaseFreedMemory();
  });
  run_task_ = RootTask(root, [this](std::stop_token stop) { service_->Run(stop); });
  logger_.Info("native RA service started");
}

void NativeRA::OnInterfaceAdded(const std::string& name) {
  if (!service_) return;
  service_->UpdateInterfaces(list_interfaces_());
  service_->TriggerRADelayed(name);
}

void NativeRA::OnInterfaceRemoved(const std::string& /*name*/) {
  if (!service_) return;
  service_->UpdateInterfaces(list_interfaces_());
}

}  // namespace marrowgate::ra
