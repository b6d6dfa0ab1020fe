/*
 * Times each attempted save, counts it as saved or failed, and publishes these figures to a
 * metrics registry; a save that found nothing to write leaves no trace in them.
 */
#include <chrono>

#include "registry/registry.h"

namespace marrowgate::registry {

Status Registry::CountedSave(bool force) {
  const auto start = std::chrono::steady_clock::now();
  const std::optional<Status> saved = Save(force);
  if (!saved) return {};
  const Status& st = *saved;
  save_metrics_->Duration.Observe(std::chrono::steady_clock::now() - start);
  (st ? save_metrics_->Saved : save_metrics_->Failed).Inc();
  return st;
}

void SaveMetrics::Register(metrics::Registry& r, std::shared_ptr<const SaveMetrics> m) {
  r.Add("marrowgate_state_file_writes_total", "State-file writes, by result.", m->Saved,
        {{"result", "ok"}});
  r.Add("marrowgate_state_file_writes_total", "", m->Failed, {{"result", "failed"}});
  r.Add("marrowgate_state_file_write_duration_seconds",
        "Time a state-file write took, failed ones included.", m->Duration);
  // Comes last because the calls above still read through m, which the move may leave empty.
  r.Hold(std::move(m));
}

}  // namespace marrowgate::registry
