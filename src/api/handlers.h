#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "api/http.h"
#include "api/reconciler.h"
#include "base/log.h"
#include "base/time.h"
#include "index/index.h"
#include "registry/registry.h"

namespace marrowgate::api {

// The endpoints' handlers. They touch shared state only through the
// registry, the index and the reconciler, which lock for themselves.
class Handlers {
 public:
  Handlers(registry::Registry& registry, index::Index& index, Logger logger, Reconciler* reconciler,
           std::chrono::steady_clock::time_point started_at);

  void Health(Request& r, Response& w);
  void ListInterfaces(Request& r, Response& w);
  void GetInterface(Request& r, Response& w);
  void GetInterfaceRoutes(Request& r, Response& w);
  void GetInterfaceNeighbors(Request& r, Response& w);
  void ListRoutes(Request& r, Response& w);
  void DeleteRoute(Request& r, Response& w);
  void Reconcile(Request& r, Response& w);
  void LookupIP(Request& r, Response& w);
  void LookupMAC(Request& r, Response& w);
  void LookupPrefix(Request& r, Response& w);
  void Stats(Request& r, Response& w);

 private:
  registry::Registry& registry_;
  index::Index& index_;
  Logger logger_;
  Reconciler* reconciler_;
  std::chrono::steady_clock::time_point started_at_;
};

// Lower case, '-' and '.' made ':', and a bare 12-digit form cut into pairs.
std::string NormalizeMAC(std::string_view text);

// Elapsed time rounded to whole seconds (halves away from zero) as 0s, 45s,
// 5m0s, 1h2m3s, 49h0m7s.
std::string FormatUptime(Duration elapsed);

}  // namespace marrowgate::api
