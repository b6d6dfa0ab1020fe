#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/time.h"
#include "base/timer.h"
#include "config/config.h"
#include "registry/registry.h"

namespace marrowgate::radvd {

// Writes radvd's configuration file from the registry's interfaces and
// replaces it atomically; rewrite requests are coalesced behind a delay.
// radvd itself is never signalled: it reads the file when it reloads.
class Manager {
 public:
  // The names of the recorded interfaces, in the registry's snapshot order.
  using InterfaceNamesFn = std::function<std::vector<std::string>()>;

  // Nothing is scheduled and no file is written yet. `config`, whatever
  // `interface_names` reads, `clock` and `fs` must outlive the manager.
  Manager(const config::Config& config, InterfaceNamesFn interface_names, Logger logger,
          std::unique_ptr<TimerFactory> timers, const Clock& clock, FileSystem& fs);
  // Cancels a pending rewrite and waits for one that is running.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Asks for a rewrite `radvd_update_delay_seconds` after the first request
  // of a burst; does nothing when `radvd_enabled` is false or after Stop.
  void ScheduleRegenerate();
  // Cancels a pending rewrite and rewrites now, on the caller's thread,
  // whatever `radvd_enabled` says.
  void ForceRegenerate();
  // Cancels a pending rewrite (a running one is not waited for); no
  // rewrite is armed afterwards.
  void Stop();

  // The manager's turns in the run sequence.
  // Start point: in "radvd" mode, the file is written once, synchronously.
  void AtStart();
  // Stop point.
  void AtStop() { Stop(); }
  // Listener callbacks: a delayed rewrite in "radvd" mode.
  void OnInterfaceAdded(const std::string& name);
  void OnInterfaceRemoved(const std::string& name);
  // The collector's interface-removed callback: a delayed rewrite in every
  // mode (nothing when `radvd_enabled` is false).
  void OnCollectorInterfaceRemoved(const std::string& name);

 private:
  // One rewrite of the file.
  void Regenerate();
  bool RadvdMode() const { return config_.RAMode == "radvd"; }

  const config::Config& config_;
  InterfaceNamesFn interface_names_;
  Logger logger_;
  const Clock& clock_;
  FileSystem& fs_;

  std::mutex mu_;  // guards the three below; never held while writing
  bool regen_scheduled_ = false;
  bool stopped_ = false;
  std::unique_ptr<Timer> timer_;

  // Serialises rewrites: they share the temporary file.
  std::mutex write_mu_;

  // Last member: destroyed first, so no timer task outlives the rest.
  std::unique_ptr<TimerFactory> timers_;
};

// The interface names of a registry snapshot, in snapshot order.
inline std::vector<std::string> SnapshotInterfaceNames(const registry::Registry& registry) {
  std::vector<std::string> names;
  for (const auto& [name, iface] : registry.Snapshot().Interfaces) names.emplace_back(name);
  return names;
}

// The manager over the registry, as the run sequence builds it.
inline std::unique_ptr<Manager> NewManager(const config::Config& config,
                                           const registry::Registry& registry, Logger logger,
                                           std::unique_ptr<TimerFactory> timers, const Clock& clock,
                                           FileSystem& fs) {
  return std::make_unique<Manager>(
      config, [&registry] { return SnapshotInterfaceNames(registry); }, std::move(logger),
      std::move(timers), clock, fs);
}

}  // namespace marrowgate::radvd
