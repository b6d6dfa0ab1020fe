#include "ra/native_ra.h"

namespace marrowgate::ra {

NativeRA::NativeRA(const config::Config& config, ListInterfacesFn list_interfaces, Logger logger,
                   ServiceFactory make_service)
    : list_interfaces_(std::move(list_interfaces)), logger_(std::move(logger)) {
  if (config.RAMode == "native") {
    service_ = make_service(logger_);
    service_->UpdateInterfaces(list_interfaces_());
    logger_.Info("native RA service initialized");
  } else if (config.RAMode == "disabled") {
    logger_.Info("RA sending disabled");
  } else {
    logger_.Info("using radvd for RA sending", {{"mode", config.RAMode}});
  }
}

NativeRA::~NativeRA() {
  if (run_task_.joinable()) {
    run_task_.request_stop();
    run_task_.join();
  }
}

void NativeRA::Start(std::stop_token root) {
  if (!service_) return;
  run_task_ = std::jthread([this, root](std::stop_token own) {
    // Ends with the root context, or with this object.
    std::stop_source stop;
    std::stop_callback on_root(root, [&stop] { stop.request_stop(); });
    std::stop_callback on_own(own, [&stop] { stop.request_stop(); });
    service_->Run(stop.get_token());
  });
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
