/*
 * Publishes the event and scan counters under their metric names and adds each scan's result to
 * the totals. Both Register functions add their series one by one, with labels telling apart those
 * that share a name, and then hand the shared pointer to the registry. Record feeds the scan
 * counters from one ScanResult.
 */
#include "kernel/kernel_metrics.h"

#include "kernel/scanner.h"

namespace marrowgate::kernel {

void ListenerMetrics::Register(metrics::Registry& r, std::shared_ptr<const ListenerMetrics> m) {
  const std::string events = "marrowgate_kernel_events_total";
  const std::string events_help =
      "Kernel events handled, by kind (link, route, neighbor) and action.";
  r.Add(events, events_help, m->LinkNew, {{"kind", "link"}, {"action", "new"}});
  r.Add(events, events_help, m->LinkDel, {{"kind", "link"}, {"action", "del"}});
  r.Add(events, events_help, m->RouteNew, {{"kind", "route"}, {"action", "new"}});
  r.Add(events, events_help, m->RouteDel, {{"kind", "route"}, {"action", "del"}});
  r.Add(events, events_help, m->NeighNew, {{"kind", "neighbor"}, {"action", "new"}});
  r.Add(events, events_help, m->NeighDel, {{"kind", "neighbor"}, {"action", "del"}});
  const std::string overruns = "marrowgate_netlink_subscription_overruns_total";
  const std::string overruns_help =
      "Kernel event subscriptions whose receive buffer overflowed, losing events.";
  r.Add(overruns, overruns_help, m->LinkOverruns, {{"subscription", "link"}});
  r.Add(overruns, overruns_help, m->RouteOverruns, {{"subscription", "route"}});
  r.Add(overruns, overruns_help, m->NeighOverruns, {{"subscription", "neighbor"}});
  // Last, because the move empties m and every Add above reads through it.
  r.Hold(std::move(m));
}

void ScanMetrics::Record(const ScanResult& result) {
  Scans.Inc();
  // Counted once per scan however many errors it lists: a scan with three errors adds 1 here and 1
  // to Scans.
  if (!result.Errors.empty()) IncompleteScans.Inc();
  // What an incomplete scan did find still counts.
  RoutesNew.Inc(static_cast<uint64_t>(result.RoutesNew));
  NeighborsNew.Inc(static_cast<uint64_t>(result.NeighborsNew));
  Duration.Observe(result.Duration);
}

void ScanMetrics::Register(metrics::Registry& r, std::shared_ptr<const ScanMetrics> m) {
  r.Add("marrowgate_kernel_scans_total", "Kernel scans run, at start-up and periodically.",
        m->Scans);
  r.Add("marrowgate_kernel_scan_failures_total", "Kernel scans left incomplete by a failure.",
        m->IncompleteScans);
  r.Add("marrowgate_kernel_scan_discovered_total",
        "Routes and neighbors a kernel scan found that were not recorded before.", m->RoutesNew,
        {{"kind", "route"}});
  // Second series of the name above; its help text is left empty, the text being given with the
  // first.
  r.Add("marrowgate_kernel_scan_discovered_total", "", m->NeighborsNew, {{"kind", "neighbor"}});
  r.Add("marrowgate_kernel_scan_duration_seconds", "Time a kernel scan took.", m->Duration);
  r.Hold(std::move(m));
}

}  // namespace marrowgate::kernel
