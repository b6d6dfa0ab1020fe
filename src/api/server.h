#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "api/handlers.h"
#include "api/http_server.h"
#include "api/reconciler.h"
#include "api/router.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "config/config.h"
#include "index/index.h"
#include "metrics/registry.h"
#include "registry/registry.h"

namespace marrowgate::api {

// The HTTP JSON API: health, interfaces, routes, lookups, statistics, route
// deletion marks and manual reconciliation, on `api_listen`.
class Server {
 public:
  // The shutdown budget the run sequence gives Stop.
  static constexpr std::chrono::seconds kStopBudget{10};

  // `reconciler` may be null (see SetReconciler).
  Server(const config::Config& config, registry::Registry& registry, index::Index& index,
         Logger logger, Reconciler* reconciler);
  // Stops serving at once if Stop did not.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The operation behind POST /api/v1/reconcile; without one it answers 501.
  // Only before Start.
  void SetReconciler(Reconciler* reconciler);
  // What GET /metrics shows; the server adds its request counts to it.
  // Without one, Start makes its own. Only before Start.
  void SetMetrics(std::shared_ptr<metrics::Registry> metrics) { metrics_ = std::move(metrics); }

  // Logs "starting API server", binds `api_listen` and serves on background
  // threads, returning at once. Failing to listen is logged as ERROR "API
  // server error" and the daemon runs on without the API. Only the first
  // call does anything.
  void Start();

  // Graceful shutdown: stop accepting, close idle connections, wait for the
  // requests in progress, no later than `deadline`. Success when the server
  // never started or never listened.
  Status Stop(std::chrono::steady_clock::time_point deadline);
  Status Stop(Duration budget = kStopBudget) {
    return Stop(std::chrono::steady_clock::now() + budget);
  }

  // The address being served ("127.0.0.1:40123"), once Start has bound it.
  std::string ListenAddr() const;
  // When Start ran; the zero time before.
  Time started_at() const { return started_at_; }

 private:
  const config::Config& config_;
  registry::Registry& registry_;
  index::Index& index_;
  Logger logger_;
  Reconciler* reconciler_;
  std::shared_ptr<metrics::Registry> metrics_;
  Time started_at_;
  // Declared in this order so the HTTP server, whose threads call into the
  // router and handlers, goes first.
  std::unique_ptr<Handlers> handlers_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<HttpServer> http_;
};

// The middleware chain and the route table, as Start installs them. With
// `metrics`, GET /metrics shows it and each request is counted in it.
void InstallRoutes(Router& router, Handlers& handlers, Logger logger,
                   std::shared_ptr<metrics::Registry> metrics = nullptr);

std::unique_ptr<Server> NewServer(const config::Config& config, registry::Registry& registry,
                                  index::Index& index, Logger logger, Reconciler* reconciler);

}  // namespace marrowgate::api
