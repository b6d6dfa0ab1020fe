#include "app/services.h"

namespace marrowgate::app {

struct Services::Impl {
  const config::Config& config;
  registry::Registry& registry;
  index::Index& index;
  Logger logger;
};

Services::Services(const config::Config& config, registry::Registry& registry, index::Index& index,
                   const Logger& logger)
    : impl_(std::make_unique<Impl>(Impl{config, registry, index, logger})) {}

Services::~Services() = default;

Status Services::Construct(std::stop_token) { return {}; }
void Services::Start(std::stop_token) {}
void Services::Stop(Duration) {}
void Services::OnInterfaceAdded(const std::string&) {}
void Services::OnInterfaceRemoved(const std::string&) {}

}  // namespace marrowgate::app
