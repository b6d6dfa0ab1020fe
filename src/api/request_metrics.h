#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "metrics/metric.h"
#include "metrics/registry.h"

namespace marrowgate::api {

// Requests by route pattern and status, and their latency by route. The
// routes are known up front and the statuses the handlers answer form a
// small set, so every series exists from the start and none is made per
// request: a path never becomes a label value.
class RequestMetrics {
 public:
  // The label of requests that matched no route.
  static constexpr std::string_view kUnmatched = "unmatched";

  explicit RequestMetrics(const std::vector<std::string>& routes);

  // `route` is the matched pattern, empty for none.
  void Count(std::string_view route, int status, std::chrono::nanoseconds took);
  // Adds every series to `registry` and keeps this alive there.
  void Register(metrics::Registry& registry, std::shared_ptr<const RequestMetrics> self) const;

 private:
  static constexpr int kCodes[] = {200, 404, 405, 500, 501};
  struct Route {
    explicit Route(std::string pattern);
    std::string Pattern;
    // kCodes in order, then every other status.
    metrics::Counter Requests[std::size(kCodes) + 1];
    metrics::Histogram Latency;
  };
  Route& Find(std::string_view route);

  std::vector<std::unique_ptr<Route>> routes_;  // the last one is kUnmatched
};

// Counts each request that reaches the router, after recovery has fixed its
// status.
Middleware CountRequests(std::shared_ptr<RequestMetrics> metrics);

}  // namespace marrowgate::api
