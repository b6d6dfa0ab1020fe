#include "radvd/manager.h"

#include <unistd.h>

#include "radvd/file_write.h"
#include "radvd/render.h"

namespace marrowgate::radvd {

namespace {

std::string Dir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Manager::Manager(const config::Config& config, InterfaceNamesFn interface_names, Logger logger,
                 std::unique_ptr<Scheduler> scheduler, const Clock& clock)
    : config_(config),
      interface_names_(std::move(interface_names)),
      logger_(std::move(logger)),
      clock_(clock),
      scheduler_(std::move(scheduler)) {}

Manager::~Manager() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (timer_) timer_->Stop();
  }
  scheduler_.reset();
}

void Manager::ScheduleRegenerate() {
  if (!config_.RadvdEnabled) return;
  std::lock_guard lock(mu_);
  // An armed rewrite will include this change.
  if (regen_scheduled_ || stopped_) return;
  regen_scheduled_ = true;
  timer_ = scheduler_->AfterFunc(config_.RadvdUpdateDelay, [this] { Regenerate(); });
}

void Manager::ForceRegenerate() {
  {
    std::lock_guard lock(mu_);
    if (timer_) timer_->Stop();
    regen_scheduled_ = false;
  }
  Regenerate();
}

void Manager::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (timer_) timer_->Stop();
}

void Manager::Regenerate() {
  {
    std::lock_guard lock(mu_);
    regen_scheduled_ = false;
  }
  std::lock_guard write_lock(write_mu_);
  const std::vector<std::string> names = interface_names_();
  const std::string content = RenderConfig(MakeRenderInput(names, clock_.Now()));

  const std::string& path = config_.RadvdConfigPath;
  if (auto st = MakeDirs(Dir(path)); !st) {
    logger_.Error("failed to create radvd config directory", {{"error", st.error()}});
    return;
  }
  const std::string tmp = path + ".tmp";
  if (auto st = WriteAndSync(tmp, content); !st) {
    logger_.Error("failed to write radvd config", {{"error", st.error()}});
    return;
  }
  if (auto st = RenameAndSyncDir(tmp, path); !st) {
    ::unlink(tmp.c_str());
    logger_.Error("failed to rename radvd config", {{"error", st.error()}});
    return;
  }
  logger_.Info("regenerated radvd config", {{"interfaces", names.size()}});
}

void Manager::AtStart() {
  if (RadvdMode()) ForceRegenerate();
}

void Manager::OnInterfaceAdded(const std::string& /*name*/) {
  if (RadvdMode()) ScheduleRegenerate();
}

void Manager::OnInterfaceRemoved(const std::string& /*name*/) {
  if (RadvdMode()) ScheduleRegenerate();
}

void Manager::OnCollectorInterfaceRemoved(const std::string& /*name*/) { ScheduleRegenerate(); }

}  // namespace marrowgate::radvd
