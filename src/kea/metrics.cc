/*
 * Publishes the watcher's counters in a metrics registry, where counters that share a metric name
 * are told apart by a label.
 */
#include "kea/watcher.h"

namespace marrowgate::kea {

void Watcher::Metrics::Register(metrics::Registry& r, std::shared_ptr<const Metrics> m) {
  r.Add("marrowgate_lease_notifications_total",
        "Lease notifications received from the lease database.", m->Notifications);
  const std::string marks = "marrowgate_lease_route_marks_total";
  const std::string help = "Routes marked for deletion by the lease watcher, by what marked them.";
  r.Add(marks, help, m->NotificationMarks, {{"source", "notification"}});
  r.Add(marks, help, m->ReconcileMarks, {{"source", "reconciliation"}});
  r.Add("marrowgate_lease_route_unmarks_total",
        "Deletion marks a reconciliation cleared because the lease is active again.",
        m->ReconcileUnmarks);
  r.Add("marrowgate_lease_reconciliations_total", "Lease reconciliations run, by result.",
        m->Reconciled, {{"result", "ok"}});
  // The help text is empty here because the entry above already gave it for this name.
  r.Add("marrowgate_lease_reconciliations_total", "", m->ReconcileFailed, {{"result", "failed"}});
  // Moved last, since the calls above still read the counters through m.
  r.Hold(std::move(m));
}

}  // namespace marrowgate::kea
