/*
 * Assembles the API from handlers, router, middleware and HTTP server, and runs it. Start creates
 * them in dependency order, installs the routes, and only then listens and serves. Stop and
 * ListenAddr go through the HTTP server and give an empty result before it exists. The closures
 * built here keep plain pointers to the handlers and the router, so both must outlive the serving
 * threads.
 */
#include "api/server.h"

#include <algorithm>

#include "api/middleware.h"
#include "api/request_metrics.h"

namespace marrowgate::api {

void InstallRoutes(Router& r, Handlers& handlers, Logger logger,
                   std::shared_ptr<metrics::Registry> metrics) {
  // Captured as a pointer by each bound route, so the handlers must stay at this address while the
  // router is in use.
  Handlers* h = &handlers;
  auto bind = [h](void (Handlers::*fn)(Request&, Response&)) {
    return [h, fn](Request& req, Response& res) { (h->*fn)(req, res); };
  };
  r.Handle("GET", "/health", bind(&Handlers::Health));
  r.Handle("GET", "/api/v1/interfaces", bind(&Handlers::ListInterfaces));
  r.Handle("GET", "/api/v1/interfaces/{name}", bind(&Handlers::GetInterface));
  r.Handle("GET", "/api/v1/interfaces/{name}/routes", bind(&Handlers::GetInterfaceRoutes));
  r.Handle("GET", "/api/v1/interfaces/{name}/neighbors", bind(&Handlers::GetInterfaceNeighbors));
  r.Handle("GET", "/api/v1/routes", bind(&Handlers::ListRoutes));
  r.Handle("DELETE", "/api/v1/routes/{prefix}", bind(&Handlers::DeleteRoute));
  // A reconciliation waits on the lease database: keep it off the I/O threads.
  r.Handle("POST", "/api/v1/reconcile", bind(&Handlers::Reconcile), {.Blocking = true});
  r.Handle("GET", "/api/v1/lookup/ip/{ip}", bind(&Handlers::LookupIP));
  r.Handle("GET", "/api/v1/lookup/mac/{mac}", bind(&Handlers::LookupMAC));
  r.Handle("GET", "/api/v1/lookup/prefix/{prefix}", bind(&Handlers::LookupPrefix));
  r.Handle("GET", "/api/v1/stats", bind(&Handlers::Stats));

  std::shared_ptr<RequestMetrics> requests;
  if (metrics) {
    // Registered before Patterns() is read below, so /metrics gets series of its own. The closure
    // shares ownership of the registry.
    r.Handle("GET", "/metrics", [metrics](Request&, Response& res) {
      res.SetHeader("Content-Type", metrics::kContentType);
      res.WriteHeader(200);
      res.Write(metrics->Render());
    });
    // Every route is known now, so each has its series from the start.
    requests = std::make_shared<RequestMetrics>(r.Patterns());
    requests->Register(*metrics, requests);
  }

  // Requests pass through the layers in the order of these calls, and responses come back in
  // reverse. Changing the order changes what each layer sees.
  r.Use(RequestID());
  r.Use(RealIP());
  // Outside the recovery, so that a request it answers 500 counts as such.
  if (requests) r.Use(CountRequests(requests));
  r.Use(Recoverer());
  // Innermost, so it times only the routing and the handler. An exception passes it without a log
  // line and is reported by the recovery layer around it.
  r.Use(RequestLogger(std::move(logger)));
}

Server::Server(const config::Config& config, registry::Registry& registry, index::Index& index,
               Logger logger, Reconciler* reconciler)
    : config_(config),
      registry_(registry),
      index_(index),
      logger_(std::move(logger)),
      reconciler_(reconciler) {}

Server::~Server() = default;

void Server::SetReconciler(Reconciler* reconciler) { reconciler_ = reconciler; }

void Server::Start() {
  // The pointer is set before listening is tried, so a second call does nothing even when the
  // first could not bind.
  if (http_ != nullptr) return;
  const auto started = std::chrono::steady_clock::now();
  handlers_ = std::make_unique<Handlers>(registry_, index_, logger_, reconciler_, started);
  router_ = std::make_unique<Router>();
  // Must come before InstallRoutes, which leaves out /metrics and the request counts when given no
  // registry.
  if (metrics_ == nullptr) metrics_ = std::make_shared<metrics::Registry>();
  InstallRoutes(*router_, *handlers_, logger_, metrics_);
  Router& r = *router_;

  // An empty address means the HTTP port on every address.
  const std::string addr = config_.APIListen.empty() ? ":http" : config_.APIListen;
  // A negative connection limit is raised to 0 first; cast directly to size_t, -1 would become the
  // largest possible value. The last argument lets the transport ask, before running a request,
  // whether its handler may block.
  http_ = std::make_unique<HttpServer>(
      HttpServerOptions{
          .Addr = addr,
          .ReadTimeout = config_.APIReadTimeout,
          .WriteTimeout = config_.APIWriteTimeout,
          .MaxConnections = static_cast<size_t>(std::max<int64_t>(config_.APIMaxConnections, 0))},
      r.Build(), [router = router_.get()](const Request& req) { return router->IsBlocking(req); });
  started_at_ = Time::Now();
  // Shows the configured text, so an empty setting is logged as empty and not as ":http".
  logger_.Info("starting API server", {{"addr", config_.APIListen}});
  // On failure the HTTP server object is kept but never serves, and the caller learns of it only
  // through the log.
  if (Status st = http_->Listen(); !st) {
    logger_.Error("API server error", {{"error", st.error()}});
    return;
  }
  // Both callbacks hold their own copy of the logger, so they do not refer back to this object.
  // The first reports server errors, the second failures of a single connection.
  http_->Serve(
      [logger = logger_](const Error& err) {
        logger.Error("API server error", {{"error", err}});
      },
      [logger = logger_](const Error& err) {
        logger.Warn("API connection failed", {{"error", err}});
      });
}

Status Server::Stop(std::chrono::steady_clock::time_point deadline) {
  // Never started, so there is nothing to wait for and the result is success.
  if (http_ == nullptr) return {};
  return http_->Shutdown(deadline);
}

std::string Server::ListenAddr() const {
  return http_ == nullptr ? std::string() : http_->LocalAddr();
}

std::unique_ptr<Server> NewServer(const config::Config& config, registry::Registry& registry,
                                  index::Index& index, Logger logger, Reconciler* reconciler) {
  return std::make_unique<Server>(config, registry, index, std::move(logger), reconciler);
}

}  // namespace marrowgate::api
