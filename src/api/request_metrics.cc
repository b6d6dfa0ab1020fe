/*
 * Counts answered requests and their latency in series made once, at construction. The middleware
 * times the inner chain, then Count finds the route's entry and updates its counter and histogram.
 * Register hands references to those same objects to the metrics registry, so later updates need
 * no further registration.
 */
#include "api/request_metrics.h"

#include <fmt/format.h>

#include <chrono>

namespace marrowgate::api {
namespace {

// From a cached lookup to a reconciliation that waits on the database.
std::vector<double> LatencyBuckets() {
  // Upper bounds in seconds, from half a millisecond to ten seconds.
  return {0.0005, 0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5, 10};
}

}  // namespace

RequestMetrics::Route::Route(std::string pattern)
    : Pattern(std::move(pattern)), Latency(LatencyBuckets()) {}

// The unmatched entry must be added last, because Find falls back on the last one. Each Route has
// its own allocation, so its address holds while the vector grows.
RequestMetrics::RequestMetrics(const std::vector<std::string>& routes) {
  for (const std::string& r : routes) routes_.push_back(std::make_unique<Route>(r));
  routes_.push_back(std::make_unique<Route>(std::string(kUnmatched)));
}

RequestMetrics::Route& RequestMetrics::Find(std::string_view route) {
  for (auto& r : routes_) {
    if (r->Pattern == route) return *r;
  }
  return *routes_.back();
}

void RequestMetrics::Count(std::string_view route, int status, std::chrono::nanoseconds took) {
  Route& r = Find(route);
  // Ends at the position of the status, or one past the codes for a status not listed: 404 gives
  // 1, 403 gives 5, the "other" slot.
  size_t i = 0;
  while (i < std::size(kCodes) && kCodes[i] != status) ++i;
  r.Requests[i].Inc();
  r.Latency.Observe(took);
}

void RequestMetrics::Register(metrics::Registry& registry,
                              std::shared_ptr<const RequestMetrics> self) const {
  for (const auto& r : routes_) {
    // The <= is deliberate and takes in the extra "other" slot. Two patterns make 3 routes with
    // the unmatched one, so 3 x 6 = 18 counters.
    for (size_t i = 0; i <= std::size(kCodes); ++i) {
      const std::string code = i < std::size(kCodes) ? fmt::format("{}", kCodes[i]) : "other";
      registry.Add("marrowgate_http_requests_total",
                   "API requests answered, by route pattern and status code.", r->Requests[i],
                   {{"route", r->Pattern}, {"code", code}});
    }
  }
  for (const auto& r : routes_) {
    registry.Add("marrowgate_http_request_duration_seconds",
                 "Time to answer an API request, by route pattern.", r->Latency,
                 {{"route", r->Pattern}});
  }
  // The registry was given references into this object, so `self` must be the owner of this same
  // object.
  registry.Hold(std::move(self));
}

Middleware CountRequests(std::shared_ptr<RequestMetrics> metrics) {
  return [metrics = std::move(metrics)](Handler next) -> Handler {
    return [next = std::move(next), metrics](Request& req, Response& res) {
      const auto start = std::chrono::steady_clock::now();
      next(req, res);
      // Route is read after the call because the router fills it in during it.
      metrics->Count(req.Route, res.status(), std::chrono::steady_clock::now() - start);
    };
  };
}

}  // namespace marrowgate::api
