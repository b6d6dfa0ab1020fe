#pragma once

#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "registry/types.h"

namespace marrowgate::registry {

// The daemon's record of subscriber interfaces, routes and neighbours, behind
// one readers-writer lock, saved to a JSON state file.
class Registry {
 public:
  Registry(std::string path, Logger logger, const Clock& clock = SystemClock::Instance());
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Records.
  Interface GetOrCreateInterface(const std::string& name, int64_t outer_vlan,
                                 std::optional<int64_t> inner_vlan);
  std::optional<Interface> GetInterface(const std::string& name) const;
  bool RemoveInterface(const std::string& name);
  std::vector<std::string> ListInterfaces() const;
  void AddRouteObserved(const std::string& name, int64_t outer_vlan, std::optional<int64_t> inner_vlan,
                        const std::string& dst, const std::string& type, const RouteAttrs& attrs);
  bool RemoveRoute(const std::string& name, const std::string& dst);
  void AddNeighbor(const std::string& name, int64_t outer_vlan, std::optional<int64_t> inner_vlan,
                   std::span<const uint8_t> ip, std::span<const uint8_t> mac, const std::string& state);
  bool RemoveNeighbor(const std::string& name, const std::string& ip);

  // Marks, traversal, statistics.
  bool MarkRouteDeleted(const std::string& name, const std::string& dst);
  std::pair<int, int> ApplyMarks(const std::vector<RouteRef>& to_mark, const std::vector<RouteRef>& to_unmark);
  // Visitors run under the shared lock and must not call the registry.
  void ForEachRoute(const std::function<void(const std::string&, const Route&)>& visit) const;
  void ForEachNeighbor(const std::function<void(const std::string&, const Neighbor&)>& visit) const;
  State Snapshot() const;
  RegistryStats Stats() const;

  // Persistence.
  Status Load();
  std::pair<int, int> Sanitize(const std::function<bool(const Route&)>& keep_route,
                               const std::function<bool(const Neighbor&)>& keep_neighbor);
  Status SyncToDisk();
  Status ForceSyncToDisk();
  // Starts the periodic write task: a write every `interval` when dirty, and a
  // final forced write once `token` is stopped.
  void StartPeriodicSync(std::stop_token token, Duration interval);

  const std::string& path() const { return path_; }

 private:
  Status SyncToDiskLocked();

  mutable std::shared_mutex mu_;
  State state_;
  std::string path_;
  bool dirty_ = false;
  Time last_sync_;
  Logger logger_;
  const Clock& clock_;
  std::jthread sync_task_;
};

}  // namespace marrowgate::registry
