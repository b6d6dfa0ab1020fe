/*
 * Compares the routes in the registry with the active leases in PostgreSQL and changes deletion
 * marks where the two disagree. Reconcile admits one run at a time and counts its result.
 * ReconcileNow reads both lease tables into one set of address strings, walks the registry against
 * it and applies the changes in one call. A failed query ends the run before any route is touched,
 * so a partial lease list marks nothing.
 */
#include <string_view>
#include <utility>
#include <vector>

#include "kea/address.h"
#include "kea/watcher.h"

namespace marrowgate::kea {

namespace {

constexpr std::string_view kLease4Query =
    "SELECT address FROM lease4\n"
    "WHERE state = 0 AND valid_lifetime > 0";
constexpr std::string_view kLease6Query =
    "SELECT address FROM lease6\n"
    "WHERE state = 0 AND valid_lifetime > 0";

// Clears the run guard on every way out of a run.
class RunGuard {
 public:
  explicit RunGuard(std::atomic<bool>& flag) : flag_(flag) {}
  ~RunGuard() { flag_.store(false); }
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

Status Watcher::Reconcile(std::stop_token token) {
  bool idle = false;
  // Only the caller that turns the flag from false to true goes on; an overlapping call returns
  // success and counts as neither result.
  if (!reconcile_running_.compare_exchange_strong(idle, true)) {
    logger_.Warn("reconciliation already running, skipping this cycle");
    return {};
  }
  // Created after the exchange, so a skipped call does not clear the flag of the run in progress.
  RunGuard guard(reconcile_running_);
  Status st = ReconcileNow(token);
  (st ? metrics_->Reconciled : metrics_->ReconcileFailed).Inc();
  return st;
}

Status Watcher::ReconcileNow(std::stop_token token) {
  logger_.Debug("starting reconciliation");

  auto db = driver_->Open(conn_str_);
  if (!db) return Wrap("opening database", db.error());
  (*db)->SetConnMaxLifetime(timing_.ConnMaxLifetime);

  auto leases = GetActiveLeases(token, **db);
  if (!leases) return Wrap("getting active leases", leases.error());
  logger_.Debug("got active leases", {{"count", leases->size()}});

  // Only collect under the registry's read lock; the changes go in at once.
  std::vector<registry::RouteRef> to_mark;
  std::vector<registry::RouteRef> to_unmark;
  registry_.ForEachRoute([&](const std::string& iface, const registry::Route& route) {
    // Compared as text, so the registry's addresses and the lease set need the same spelling. A
    // route that yields no address is left as it is.
    const std::string ip = ExtractIP(route.Dst);
    if (ip.empty()) return;
    const bool active = leases->contains(ip);
    // A marked route with a lease is unmarked and an unmarked one without is marked; in the other
    // two cases mark and lease already agree.
    if (route.MarkedDeletedAt && active) {
      to_unmark.push_back({iface, route.Dst.str()});
    } else if (!route.MarkedDeletedAt && !active) {
      to_mark.push_back({iface, route.Dst.str()});
    }
  });
  const auto [marked, unmarked] = registry_.ApplyMarks(to_mark, to_unmark);
  metrics_->ReconcileMarks.Inc(marked);
  metrics_->ReconcileUnmarks.Inc(unmarked);

  if (logger_.Enabled(LogLevel::kDebug)) {
    for (const auto& r : to_mark) {
      logger_.Debug("marked route for deletion during reconciliation",
                    {{"interface", r.Interface}, {"prefix", r.Dst}, {"reason", "no_active_lease"}});
    }
    for (const auto& r : to_unmark) {
      logger_.Debug("unmarked route during reconciliation",
                    {{"interface", r.Interface}, {"prefix", r.Dst}, {"reason", "lease_exists"}});
    }
  }
  logger_.Info("reconciliation complete", {{"active_leases", leases->size()},
                                           {"routes_marked", marked},
                                           {"routes_unmarked", unmarked}});
  return {};
}

Result<std::unordered_set<std::string>> Watcher::GetActiveLeases(std::stop_token token,
                                                                 Database& db) {
  std::unordered_set<std::string> active;
  {
    // The enclosing braces end these rows before the second query runs on the same connection.
    auto rows = db.Query(token, kLease4Query);
    if (!rows) return Wrap("querying lease4", rows.error());
    while ((*rows)->Next()) {
      auto address = (*rows)->ScanInt64();
      if (!address) return Wrap("scanning lease4 row", address.error());
      // Numbers beyond 32 bits cannot be IPv4 addresses; they are dropped.
      if (std::string ip = IntToIPv4(*address); !ip.empty()) active.insert(std::move(ip));
    }
    // Next also gives false on an error. Without this check a cut-off list would look complete,
    // and routes with live leases would be marked.
    if (auto s = (*rows)->Err(); !s) return Wrap("iterating lease4", s.error());
  }
  {
    auto rows = db.Query(token, kLease6Query);
    if (!rows) return Wrap("querying lease6", rows.error());
    while ((*rows)->Next()) {
      auto address = (*rows)->ScanText();
      if (!address) return Wrap("scanning lease6 row", address.error());
      if (std::string ip = NormalizeIP(*address); !ip.empty()) active.insert(std::move(ip));
    }
    if (auto s = (*rows)->Err(); !s) return Wrap("iterating lease6", s.error());
  }
  return active;
}

}  // namespace marrowgate::kea
