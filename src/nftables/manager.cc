#include "nftables/manager.h"

#include <algorithm>
#include <utility>

namespace marrowgate::nftables {

namespace {

constexpr char kNftProgram[] = "nft";

// Elements in the first transaction of a run, and in the pieces a refused
// larger one is tried again in. Bounds the work redone one element at a time
// when nft refuses a transaction (a transaction of this size takes tens of
// ms).
constexpr size_t kTransactionNames = 4096;
// Transactions double from there up to this size. Each nft run reads the
// set's elements before it changes them, so a large sync in equal small
// pieces cost far more than one run (100,000 names: about 3x); doubling keeps
// the whole near one run, while a stop still waits at most for one
// transaction of this size (well under a second).
constexpr size_t kMaxTransactionNames = 65536;

// nft echoes the offending command on failure, and a transaction's command
// holds thousands of names; the log keeps the start of it.
constexpr size_t kLoggedOutput = 1024;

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
  const std::vector<std::string> add_list(adds.begin(), adds.end());
  const std::vector<std::string> remove_list(removes.begin(), removes.end());
  Apply(remove_list, add_list, "failed to add interface to nftables set", {}, kMaxTransactionNames);
  if (!adds.empty() || !removes.empty()) {
    metrics_->Flushes.Inc();
    logger_.Info("nftables set updated", {{"added", adds.size()}, {"removed", removes.size()}});
  }
}

bool Manager::Apply(Names removes, Names adds, std::string_view add_failure, std::stop_token stop,
                    size_t max_names) {
  size_t limit = std::min(kTransactionNames, max_names);
  while (!removes.empty() || !adds.empty()) {
    if (stop.stop_requested()) return false;
    // Deletes before adds, as in the one-at-a-time path.
    const size_t nr = std::min(removes.size(), limit);
    const size_t na = std::min(adds.size(), limit - nr);
    const Names chunk_removes = removes.first(nr);
    const Names chunk_adds = adds.first(na);
    removes = removes.subspan(nr);
    adds = adds.subspan(na);
    // A single change is one plain command: as a transaction it would only
    // cost a second run when it fails.
    if (nr + na == 1) {
      if (!ApplyEach(chunk_removes, chunk_adds, add_failure, stop)) return false;
      continue;
    }
    if (Status st = RunTransaction(chunk_removes, chunk_adds); !st) {
      if (nr + na > kTransactionNames) {
        // A large one is tried again in first-size pieces, so only the
        // piece holding the bad name goes one element at a time.
        logger_.Debug("nftables transaction failed, applying it in smaller ones",
                      {{"elements", nr + na}, {"error", st.error()}});
        if (!Apply(chunk_removes, chunk_adds, add_failure, stop, kTransactionNames)) return false;
        continue;
      }
      // Often a delete of an element already gone, which the per-element
      // path tells apart; a bad name gets its own record there.
      logger_.Debug("nftables transaction failed, applying its elements one at a time",
                    {{"elements", nr + na}, {"error", st.error()}});
      if (!ApplyEach(chunk_removes, chunk_adds, add_failure, stop)) return false;
      continue;
    }
    limit = std::min(limit * 2, max_names);
    for (const std::string& name : chunk_removes) {
      logger_.Debug("removed interface from nftables set", {{"interface", name}});
    }
    for (const std::string& name : chunk_adds) {
      logger_.Debug("added interface to nftables set", {{"interface", name}});
    }
  }
  return true;
}

Status Manager::RunTransaction(Names removes, Names adds) {
  std::string text;
  const auto command = [&](std::string_view verb, Names names) {
    if (names.empty()) return;
    text += fmt::format("{} element {} {} {{ ", verb, config_.NftablesTable, config_.NftablesSet);
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) text += ", ";
      text += '"';
      text += names[i];
      text += '"';
    }
    text += " }\n";
  };
  command("delete", removes);
  command("add", adds);
  ProcessResult r = runner_.RunWithInput(kNftProgram, {"-f", "-"}, text);
  if (r.Status) return {};
  if (r.Output.size() > kLoggedOutput) {
    r.Output.resize(kLoggedOutput);
    r.Output += "...";
  }
  return Failf("{} ({})", r.Status.error().Text(), r.Output);
}

bool Manager::ApplyEach(Names removes, Names adds, std::string_view add_failure,
                        std::stop_token stop) {
  for (const std::string& name : removes) {
    if (stop.stop_requested()) return false;
    if (auto r = RemoveElement(name); !r) {
      metrics_->ElementFailures.Inc();
      logger_.Warn("failed to remove interface from nftables set",
                   {{"interface", name}, {"error", r.error().Text()}});
    }
  }
  for (const std::string& name : adds) {
    if (stop.stop_requested()) return false;
    if (auto r = AddElement(name); !r) {
      metrics_->ElementFailures.Inc();
      logger_.Warn(add_failure, {{"interface", name}, {"error", r.error().Text()}});
    }
  }
  return true;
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

void Manager::SyncFromRegistry(const std::vector<std::string>& names, std::stop_token stop) {
  if (names.empty()) return;
  logger_.Info("syncing nftables set from registry", {{"interfaces", names.size()}});
  std::vector<std::string> safe;
  safe.reserve(names.size());
  for (const std::string& name : names) {
    if (!Refuse(name)) safe.push_back(name);
  }
  if (!Apply({}, safe, "failed to add interface during sync", stop, kMaxTransactionNames)) {
    logger_.Info("nftables set sync stopped before it finished");
  }
}

}  // namespace marrowgate::nftables
