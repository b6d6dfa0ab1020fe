#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/log.h"
#include "base/rw_lock.h"
#include "base/steady_clock.h"
#include "base/time.h"
#include "metrics/metric.h"
#include "metrics/registry.h"
#include "registry/types.h"

namespace marrowgate::registry {

// State-file writes: how many succeeded or failed, and how long they took.
struct SaveMetrics {
  metrics::Counter Saved, Failed;
  metrics::Histogram Duration{metrics::DurationBuckets()};

  static void Register(metrics::Registry& registry, std::shared_ptr<const SaveMetrics> m);
};

// The daemon's record of subscriber interfaces, routes and neighbours, behind
// one readers-writer lock, saved to a JSON state file.
class Registry {
 public:
  // Holds a new state (version 1, no interfaces); not dirty, never synced.
  // `fs` is where the state file is written. `clock` and `fs` must outlive
  // the registry.
  Registry(std::string path, Logger logger, const Clock& clock, FileSystem& fs);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Records. GetOrCreateInterface also takes the tag protocols the kernel
  // reported for the link, which replace recorded ones (the VLAN ids of a
  // recorded interface stay as they are).
  Interface GetOrCreateInterface(const std::string& name, int64_t outer_vlan,
                                 std::optional<int64_t> inner_vlan,
                                 const ReportedProtocols& reported = {});
  std::optional<Interface> GetInterface(const std::string& name) const;
  bool RemoveInterface(const std::string& name);
  std::vector<std::string> ListInterfaces() const;
  void AddRouteObserved(const std::string& name, int64_t outer_vlan,
                        std::optional<int64_t> inner_vlan, const std::string& dst,
                        const std::string& type, const RouteAttrs& attrs);
  bool RemoveRoute(const std::string& name, std::string_view dst);
  void AddNeighbor(const std::string& name, int64_t outer_vlan, std::optional<int64_t> inner_vlan,
                   std::span<const uint8_t> ip, std::span<const uint8_t> mac,
                   const std::string& state);
  bool RemoveNeighbor(const std::string& name, std::string_view ip);

  // Marks, traversal, statistics.
  bool MarkRouteDeleted(const std::string& name, std::string_view dst);
  std::pair<int, int> ApplyMarks(const std::vector<RouteRef>& to_mark,
                                 const std::vector<RouteRef>& to_unmark);
  // Visitors run under the shared lock and must not call the registry. The
  // walk holds the lock for a slice of interfaces at a time, so it sees each
  // interface as it was at one moment, but changes made between two slices
  // may show or not; callers act on what they collected as on a selection.
  void ForEachRoute(const std::function<void(const std::string&, const Route&)>& visit) const;
  void ForEachNeighbor(const std::function<void(const std::string&, const Neighbor&)>& visit) const;
  // Visits up to `max` interfaces in name order, from the one after `*after`
  // (from the first when empty) on, under the shared lock; `*after` then
  // names the last one visited. True once every interface has been visited.
  // For walks over many interfaces that should neither copy them nor keep
  // writers waiting for the whole walk.
  bool VisitInterfaces(
      std::optional<std::string>* after, size_t max,
      const std::function<void(const std::string&, const Interface&)>& visit) const;
  State Snapshot() const;
  RegistryStats Stats() const;

  // Persistence. Load reads the state file (a missing file leaves the new
  // state); Sanitize drops what the predicates reject and recomputes
  // EmptySince; SyncToDisk writes when dirty, ForceSyncToDisk always. A
  // write saves the registry as it was when it began. It blocks other
  // operations only while it collects the next batch of interfaces to
  // encode, and a change to an interface of the batch being encoded waits
  // for that batch; a change made meanwhile leaves the registry dirty for the
  // next write. Writes run one at a time.
  Status Load();
  std::pair<int, int> Sanitize(const std::function<bool(const Route&)>& keep_route,
                               const std::function<bool(const Neighbor&)>& keep_neighbor);
  Status SyncToDisk();
  Status ForceSyncToDisk();
  // How many nice levels below the daemon's threads the periodic write task
  // runs, with the threads its saves start.
  static constexpr int kSyncPriorityDrop = 10;
  // Starts the periodic write task and returns: a write every `interval` when
  // dirty (the first one interval after the start), and a final forced write
  // once `token` is stopped (or the registry is destroyed). Ticks come from
  // `clock`, which outlives the task. Called once.
  void StartPeriodicSync(std::stop_token token, Duration interval, const SteadyClock& clock);
  // Ends the periodic write task and waits until it has returned, its final
  // write included, so that no write is in flight afterwards and the process
  // may exit. Does nothing when the task was not started.
  void StopPeriodicSync();

  const std::string& path() const { return path_; }
  // The state-file writes counted; shared so that a scrape can outlive the
  // registry.
  const std::shared_ptr<SaveMetrics>& save_metrics() const { return save_metrics_; }

 private:
  // Writes the state file; unless `force`, only when dirty. Nothing when
  // it had nothing to write, else how the write went.
  std::optional<Status> Save(bool force);
  // Save, counted in save_metrics_ when it attempted a write.
  Status CountedSave(bool force);
  // Visits the interfaces as they were when the running save began, in name
  // order, from the one after `*after` on, under the shared lock, until
  // `visit` returns false; `*after` then names the last one visited. True
  // once every interface has been visited.
  bool VisitSaved(std::optional<std::string>* after,
                  const std::function<bool(std::string_view, const Interface&)>& visit);
  // The same, for a caller that holds mu_.
  bool VisitSavedLocked(std::optional<std::string>* after,
                        const std::function<bool(std::string_view, const Interface&)>& visit);
  // The next interfaces of the running save, by name and as they were when it
  // began, in name order from the one after `save_written_` on. Opens a
  // batch: until CloseSaveBatch, the interfaces stay as they are, so the save
  // encodes them without holding mu_. True once every interface is in a batch.
  using SaveBatch = std::vector<std::pair<std::string_view, const Interface*>>;
  bool OpenSaveBatch(SaveBatch& batch);
  // Marks the open batch as written and lets the writers waiting for it go on.
  // Does not take mu_: such a writer holds it.
  void CloseSaveBatch();
  // Called by every operation that changes the interface `name` (or creates
  // or removes it), under the exclusive lock and before the change: while a
  // save runs and has not yet written that interface, its old content is
  // kept for the save. Waits while the interface is in the save's open batch.
  void KeepForSave(const std::string& name);
  // The exclusive lock, for an operation that changes the interface `name`,
  // with KeepForSave done.
  std::unique_lock<RwLock> LockToChange(const std::string& name);
  // Whether `name` is in the save's open batch. Under save_batch_mu_.
  bool InSaveBatch(const std::string& name) const;
  void PeriodicSync(std::stop_token root, std::stop_token own, Duration interval,
                    const SteadyClock& clock);
  // Keep `counts_` in step with a change: what one route, neighbour or
  // interface (with all it holds) adds (+1) or takes away (-1). Under mu_,
  // held exclusively.
  void CountRoute(const Route& r, int64_t sign);
  void CountNeighbor(const Neighbor& n, int64_t sign);
  void CountInterface(const Interface& iface, int64_t sign);
  void Recount();
  // The clock's time for a change, under mu_ held exclusively. Notes a time
  // the state file cannot hold (a year past 9999), which makes the next saves
  // check every record before they write.
  Time Now();
  // The interface `name`, created (and counted) if it is not recorded.
  Interface& InterfaceFor(const std::string& name, int64_t outer_vlan,
                          std::optional<int64_t> inner_vlan, const Time& now);

  // One save at a time; taken before mu_, never while holding it.
  std::mutex save_mu_;
  // Prefers writers: the save's check and the walks over all interfaces take
  // it for reading a slice at a time, and with a lock that lets new readers in
  // past a waiting writer, the listener's next change waited for most of a
  // walk.
  mutable RwLock mu_;
  State state_;
  // The statistics' counts, kept up to date by every change, so that a
  // statistics request or a metrics scrape costs the same at any size
  // instead of a walk over every interface. Guarded by mu_.
  RegistryStats counts_;
  // While a save runs it encodes the state as it was when it began, a batch
  // of interfaces at a time. It takes the shared lock only to collect a
  // batch: neither the encoding nor the save's thread being preempted holds
  // up the registry, and only a writer to an interface of the open batch
  // waits for it. Interfaces up to `save_written_` are encoded; the ones
  // after it that have changed since the save began are kept in
  // `save_kept_` as they were then (absent: the interface did not exist).
  // Both guarded by mu_, which writers hold exclusively; the save's thread
  // reads them under the shared lock, and the open batch's entries also
  // without it.
  bool saving_ = false;
  std::map<std::string, std::optional<Interface>> save_kept_;
  // Guards `save_written_` and the open batch: the interfaces after it up to
  // `save_batch_last_`. Taken after mu_, or alone.
  std::mutex save_batch_mu_;
  std::condition_variable save_batch_closed_;
  std::optional<std::string> save_written_;
  std::optional<std::string> save_batch_last_;
  std::string path_;
  bool dirty_ = false;
  // The clock has given a time that the state file cannot hold, and a record
  // may still have it. Guarded by mu_.
  bool may_hold_unencodable_ = false;
  Time last_sync_;
  Logger logger_;
  const Clock& clock_;
  FileSystem& fs_;
  std::shared_ptr<SaveMetrics> save_metrics_ = std::make_shared<SaveMetrics>();
  // Closes the file the last save replaced, which frees its storage. Guarded
  // by save_mu_.
  std::jthread release_replaced_;
  // Last member: stopped and joined before the rest is destroyed.
  std::jthread sync_task_;
};

}  // namespace marrowgate::registry
