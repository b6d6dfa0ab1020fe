#include "kea/watcher.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/stop.h"
#include "kea/address.h"
#include "kea/conn_string.h"
#include "kea/lease_event.h"

namespace marrowgate::kea {

Watcher::Watcher(const config::KeaPostgresConfig& cfg, registry::Registry& registry,
                 index::Index& index, const Logger& logger, std::string conn_str,
                 std::shared_ptr<Driver> driver, WatcherTiming timing, const SteadyClock& clock)
    : cfg_(cfg),
      registry_(registry),
      index_(index),
      logger_(logger),
      conn_str_(std::move(conn_str)),
      driver_(std::move(driver)),
      timing_(timing),
      clock_(clock) {}

Result<std::unique_ptr<Watcher>> NewWatcher(const config::KeaPostgresConfig& cfg,
                                            registry::Registry& registry, index::Index& index,
                                            const Logger& logger, std::shared_ptr<Driver> driver,
                                            WatcherTiming timing, const SteadyClock& clock) {
  auto password = ReadPasswordFile(cfg.PasswordFile);
  if (!password) return Wrap("reading password file", password.error());
  return std::make_unique<Watcher>(
      cfg, registry, index, logger.With({{"component", "kea-watcher"}}),
      BuildConnString(cfg, *password), std::move(driver), timing, clock);
}

void Watcher::Run(std::stop_token token) {
  logger_.Info(
      "starting Kea PostgreSQL watcher",
      {{"host", cfg_.Host}, {"database", cfg_.Database}, {"poll_interval", cfg_.PollInterval}});

  // Room for the one result of the one listener task that runs at a time.
  std::mutex mu;
  std::optional<Status> listener_result;
  // The loop sleeps on the clock with this token: the root token and the
  // listener task handing in its result both stop it, so either ends the
  // sleep before the next tick. A fresh one after each result.
  std::stop_source wake;
  std::optional<std::stop_callback<std::function<void()>>> forward_root;
  auto rearm = [&] {
    forward_root.reset();
    wake = std::stop_source();
    forward_root.emplace(token, [w = wake]() mutable { w.request_stop(); });
  };
  rearm();
  std::jthread listener;
  auto start_listener = [&] {
    listener = std::jthread([this, token, &mu, &listener_result, done = wake]() mutable {
      Status result = RunListener(token);
      {
        std::lock_guard lock(mu);
        listener_result = std::move(result);
      }
      done.request_stop();
    });
  };
  start_listener();

  if (auto s = Reconcile(token); !s) {
    logger_.Error("initial reconciliation failed", {{"error", s.error()}});
  }

  // A non-positive interval (only possible outside the configuration file)
  // means no periodic runs rather than a busy loop.
  std::optional<Ticker> ticker;
  if (cfg_.PollInterval > Duration::zero())
    ticker.emplace(clock_, cfg_.PollInterval, "lease reconciliation");
  while (!token.stop_requested()) {
    const bool tick = ticker ? ticker->Wait(wake.get_token())
                             : clock_.SleepUntil(wake.get_token(), SteadyTime::max());
    if (token.stop_requested()) break;
    std::unique_lock lock(mu);
    if (listener_result) {
      // A tick due meanwhile is not lost: the ticker fires it on the next wait.
      Status result = std::move(*listener_result);
      listener_result.reset();
      lock.unlock();
      listener.join();
      rearm();
      if (!result) {
        logger_.Error("listener error, will restart", {{"error", result.error()}});
        if (!SleepFor(clock_, token, timing_.ListenerRestartDelay)) break;
        start_listener();
      }
      continue;
    }
    lock.unlock();
    if (!tick) continue;
    if (auto s = Reconcile(token); !s) {
      logger_.Error("reconciliation failed", {{"error", s.error()}});
    }
  }
  logger_.Info("Kea watcher shutting down");
  // The listener task sees the same stop and ends; the jthread joins it.
}

Status Watcher::RunListener(std::stop_token token) {
  auto listener = driver_->NewListener(
      conn_str_, ListenerIntervals{timing_.ListenerMinReconnect, timing_.ListenerMaxReconnect},
      [this](ListenerEvent event, const std::optional<Error>& error) {
        OnListenerEvent(event, error);
      });
  if (auto s = listener->Listen(token, std::string(kLeaseEventsChannel)); !s) {
    listener->Close();
    return Wrap("LISTEN lease_events", s.error());
  }
  logger_.Info("listening for lease events");
  while (auto n = listener->Next(token)) {
    // The empty notification after a reconnect carries nothing to act on.
    if (n->Reconnected) continue;
    HandleNotification(n->Payload);
  }
  listener->Close();
  return {};
}

void Watcher::OnListenerEvent(ListenerEvent event, const std::optional<Error>& error) {
  if (!error) return;
  logger_.Error("listener connection event",
                {{"event", static_cast<int>(event)}, {"error", *error}});
}

void Watcher::HandleNotification(std::string_view payload) {
  metrics_->Notifications.Inc();
  auto ev = ParseLeaseEvent(payload);
  if (!ev) {
    logger_.Warn("failed to parse lease event", {{"payload", payload}, {"error", ev.error()}});
    return;
  }
  const std::string ip = NormalizeIP(ev->Address);
  if (ip.empty()) {
    logger_.Warn("invalid IP in lease event", {{"address", ev->Address}});
    return;
  }
  logger_.Debug("received lease event",
                {{"op", ev->Op}, {"address", ip}, {"subnet_id", ev->SubnetID}});
  const index::LookupResult found = index_.LookupIP(ip);
  if (found.MatchType != index::kMatchExact && found.MatchType != index::kMatchPrefix) {
    logger_.Debug("no route found for lease IP", {{"ip", ip}});
    return;
  }
  if (registry_.MarkRouteDeleted(found.Interface.str(), found.Prefix.str())) {
    metrics_->NotificationMarks.Inc();
    logger_.Info("marked route for deletion", {{"interface", found.Interface.view()},
                                               {"prefix", found.Prefix.view()},
                                               {"reason", "lease_" + ev->Op}});
  }
}

}  // namespace marrowgate::kea
