/*
 * Turns interface changes into rewrites of the radvd file. Change callbacks arm one timer, and
 * further requests are absorbed until it fires; its task then takes the same path as a forced
 * rewrite, rendering the current names and replacing the file. The timer state has its own lock,
 * held only briefly, so callbacks don't wait for disk writes, which a second lock serialises.
 */
#include "radvd/manager.h"

#include "radvd/render.h"

namespace marrowgate::radvd {

Manager::Manager(const config::Config& config, InterfaceNamesFn interface_names, Logger logger,
                 std::unique_ptr<TimerFactory> timers, const Clock& clock, FileSystem& fs)
    : config_(config),
      interface_names_(std::move(interface_names)),
      logger_(std::move(logger)),
      clock_(clock),
      fs_(fs),
      timers_(std::move(timers)) {}

Manager::~Manager() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (timer_) timer_->Stop();
  }
  // Done without mu_: a running task takes that lock in Regenerate, so waiting for it here while
  // holding mu_ would deadlock.
  timers_.reset();
}

void Manager::ScheduleRegenerate() {
  if (!config_.RadvdEnabled) return;
  std::lock_guard lock(mu_);
  // An armed rewrite will include this change.
  if (regen_scheduled_ || stopped_) return;
  regen_scheduled_ = true;
  timer_ = timers_->AfterFunc(config_.RadvdUpdateDelay, [this] { Regenerate(); });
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
    // Cleared before the names are read, so a change arriving during the rewrite arms another one
    // instead of being lost.
    regen_scheduled_ = false;
  }
  // Taken before the names are read, so that of two overlapping rewrites the later one also has
  // the later names and an older list can't overwrite a newer.
  std::lock_guard write_lock(write_mu_);
  const std::vector<std::string> names = interface_names_();
  const std::string content = RenderConfig(MakeRenderInput(names, clock_.Now()));

  // Written through path + ".tmp" and a rename, flushed like the state file.
  auto written = WriteFileAtomic(fs_, config_.RadvdConfigPath, content);
  if (!written) {
    switch (written.error().Step) {
      case AtomicWriteStep::kCreateDir:
        logger_.Error("failed to create radvd config directory",
                      {{"error", written.error().Error}});
        break;
      case AtomicWriteStep::kWriteTemp:
        logger_.Error("failed to write radvd config", {{"error", written.error().Error}});
        break;
      case AtomicWriteStep::kRename:
        logger_.Error("failed to rename radvd config", {{"error", written.error().Error}});
        break;
      case AtomicWriteStep::kSyncDir:
        // The new file is in place; only its rename may not survive a power cut.
        logger_.Error("failed to flush radvd config directory", {{"error", written.error().Error}});
        break;
    }
    // A failure is only logged and arms no retry; the next request writes the file again.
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
