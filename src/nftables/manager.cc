#include "nftables/manager.h"

#include <utility>

namespace marrowgate::nftables {

namespace {

constexpr char kNftProgram[] = "nft";

// The name goes into nft's command text as a double-quoted string; a quote or
// a backslash in it would end or alter that string and change the command.
bool SafeElementName(std::string_view name) {
  return name.find_first_of("\"\\") == std::string_view::npos;
}

}  // namespace

std::string NftError::Text() const {
  return fmt::format("{} {}: {} ({})", Operation, Interface, Err.Text(), Output);
}

Manager::Manager(const config::Config& config, Logger logger, ProcessRunner& runner,
                 std::unique_ptr<TimerFactory> timers)
    : config_(config), logger_(std::move(logger)), runner_(runner), timers_(std::move(timers)) {}

Manager::~Manager() = default;

bool Manager::Refuse(const std::string& name) const {
  if (SafeElementName(name)) return false;
  logger_.Warn("refusing interface name unsafe for nftables set", {{"interface", name}});
  return true;
}

void Manager::ScheduleAdd(const std::string& name) {
  if (Refuse(name)) return;
  std::lock_guard lock(mu_);
  pending_removes_.erase(name);
  pending_adds_.insert(name);
  ScheduleFlushLocked();
}

void Manager::ScheduleRemove(const std::string& name) {
  if (Refuse(name)) return;
  std::lock_guard lock(mu_);
  pending_adds_.erase(name);
  pending_removes_.insert(name);
  ScheduleFlushLocked();
}

void Manager::ScheduleFlushLocked() {
  if (flush_scheduled_) return;
  flush_scheduled_ = true;
  // The timer is not restarted by later changes: a burst is applied one delay
  // after its first change.
  timer_ = timers_->AfterFunc(config_.NftablesUpdateDelay, [this] { Flush(); });
}

void Manager::FlushPending() {
  {
    std::lock_guard lock(mu_);
    if (timer_) timer_->Stop();
  }
  Flush();
}

void Manager::Stop() { FlushPending(); }

void Manager::Flush() {
  std::lock_guard flush_lock(flush_mu_);
  std::set<std::string> adds;
  std::set<std::string> removes;
  {
    std::lock_guard lock(mu_);
    adds.swap(pending_adds_);
    removes.swap(pending_removes_);
    flush_scheduled_ = false;
  }
  for (const std::string& name : removes) {
    if (auto r = RemoveElement(name); !r) {
      logger_.Warn("failed to remove interface from nftables set",
                   {{"interface", name}, {"error", r.error().Text()}});
    }
  }
  for (const std::string& name : adds) {
    if (auto r = AddElement(name); !r) {
      logger_.Warn("failed to add interface to nftables set",
                   {{"interface", name}, {"error", r.error().Text()}});
    }
  }
  if (!adds.empty() || !removes.empty()) {
    logger_.Info("nftables set updated", {{"added", adds.size()}, {"removed", removes.size()}});
  }
}

ProcessResult Manager::RunNft(std::string_view verb, const std::string& name) {
  // Seven arguments, no shell. The table setting ("inet filter") stays one
  // argument: nft joins its arguments with blanks before parsing.
  return runner_.Run(kNftProgram, {std::string(verb), "element", config_.NftablesTable,
                                   config_.NftablesSet, "{", "\"" + name + "\"", "}"});
}

Manager::Outcome Manager::AddElement(const std::string& name) {
  ProcessResult r = RunNft("add", name);
  if (!r.Status) {
    return std::unexpected(NftError{"add element", name, std::move(r.Output), r.Status.error()});
  }
  logger_.Debug("added interface to nftables set", {{"interface", name}});
  return {};
}

Manager::Outcome Manager::RemoveElement(const std::string& name) {
  ProcessResult r = RunNft("delete", name);
  if (!r.Status) {
    if (r.Output.find("does not exist") != std::string::npos ||
        r.Output.find("No such file") != std::string::npos) {
      logger_.Debug("interface not in nftables set (ignoring)", {{"interface", name}});
      return {};
    }
    return std::unexpected(NftError{"delete element", name, std::move(r.Output), r.Status.error()});
  }
  logger_.Debug("removed interface from nftables set", {{"interface", name}});
  return {};
}

void Manager::SyncFromRegistry(const std::vector<std::string>& names) {
  if (names.empty()) return;
  logger_.Info("syncing nftables set from registry", {{"interfaces", names.size()}});
  for (const std::string& name : names) {
    if (Refuse(name)) continue;
    if (auto r = AddElement(name); !r) {
      logger_.Warn("failed to add interface during sync",
                   {{"interface", name}, {"error", r.error().Text()}});
    }
  }
}

}  // namespace marrowgate::nftables
