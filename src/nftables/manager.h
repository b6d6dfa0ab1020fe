#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/process.h"
#include "base/timer.h"
#include "config/config.h"

namespace marrowgate::nftables {

// A failed `nft` run for one element.
struct NftError {
  std::string Operation;  // "add element" or "delete element"
  std::string Interface;
  std::string Output;  // standard output and standard error of nft, combined
  Error Err;           // the start failure or the non-zero exit

  // "<Operation> <Interface>: <Err> (<Output>)".
  std::string Text() const;
  const Error& Unwrap() const { return Err; }
};

// Keeps the operator's nftables set of subscriber interfaces in step with the
// interfaces the daemon knows. Changes are collected for
// NftablesUpdateDelay after the first one of a burst and then applied, one
// `nft` process per element, the last change for a name winning.
class Manager {
 public:
  Manager(const config::Config& config, Logger logger, ProcessRunner& runner,
          std::unique_ptr<TimerFactory> timers);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void ScheduleAdd(const std::string& name);
  void ScheduleRemove(const std::string& name);
  // Stops the pending timer and applies everything queued, on this thread.
  void FlushPending();
  // The shutdown step: the same as FlushPending.
  void Stop();
  // Adds every name at once, without queueing; failures are logged per name.
  void SyncFromRegistry(const std::vector<std::string>& names);

 private:
  using Outcome = std::expected<void, NftError>;

  bool Refuse(const std::string& name) const;
  void ScheduleFlushLocked();
  void Flush();
  Outcome AddElement(const std::string& name);
  Outcome RemoveElement(const std::string& name);
  ProcessResult RunNft(std::string_view verb, const std::string& name);

  const config::Config& config_;
  Logger logger_;
  ProcessRunner& runner_;

  std::mutex mu_;  // guards the four fields below
  std::set<std::string> pending_adds_;
  std::set<std::string> pending_removes_;
  std::unique_ptr<Timer> timer_;
  bool flush_scheduled_ = false;

  // Held for a whole flush, so that the commands of one flush never overtake
  // those of an earlier one: the set ends as the last change for a name says.
  std::mutex flush_mu_;

  // Last, so its threads are stopped or finished before the rest goes away.
  std::unique_ptr<TimerFactory> timers_;
};

}  // namespace marrowgate::nftables
