#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/process.h"
#include "base/timer.h"
#include "config/config.h"
#include "metrics/metric.h"
#include "metrics/registry.h"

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
// NftablesUpdateDelay after the first one of a burst and then applied, the
// last change for a name winning. Many changes go to nft as one transaction
// (`nft -f -`), since a process per element is what made large syncs slow;
// a transaction nft refuses is applied again one element at a time, so one
// bad name fails alone.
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
  // Returns early, leaving the rest out, once `stop` is requested.
  void SyncFromRegistry(const std::vector<std::string>& names, std::stop_token stop = {});

  // What the manager counts; shared so that a scrape can outlive it.
  struct Metrics {
    metrics::Counter Flushes, ElementFailures;
    static void Register(metrics::Registry& registry, std::shared_ptr<const Metrics> m);
  };
  const std::shared_ptr<Metrics>& metrics() const { return metrics_; }

 private:
  using Outcome = std::expected<void, NftError>;
  using Names = std::span<const std::string>;

  bool Refuse(const std::string& name) const;
  void ScheduleFlushLocked();
  void Flush();
  // Applies `removes` and then `adds` in transactions growing from a small
  // size up to `max_names`, logging each element's outcome with
  // `add_failure` as the message of a failed add. False when `stop` ended it
  // before everything was applied.
  bool Apply(Names removes, Names adds, std::string_view add_failure, std::stop_token stop,
             size_t max_names);
  // One transaction; success means every element in it was applied.
  Status RunTransaction(Names removes, Names adds);
  // The one-element-at-a-time path, used alone for a single change.
  bool ApplyEach(Names removes, Names adds, std::string_view add_failure, std::stop_token stop);
  Outcome AddElement(const std::string& name);
  Outcome RemoveElement(const std::string& name);
  ProcessResult RunNft(std::string_view verb, const std::string& name);

  const config::Config& config_;
  Logger logger_;
  ProcessRunner& runner_;
  std::shared_ptr<Metrics> metrics_ = std::make_shared<Metrics>();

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
