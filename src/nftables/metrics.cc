/*
 * Publishes the two counters the manager raises in Flush and ApplyEach, then gives the registry
 * the shared pointer that owns them.
 */
#include "nftables/manager.h"

namespace marrowgate::nftables {

void Manager::Metrics::Register(metrics::Registry& r, std::shared_ptr<const Metrics> m) {
  r.Add("marrowgate_nftables_flushes_total", "Batches of queued nftables set changes applied.",
        m->Flushes);
  r.Add("marrowgate_nftables_element_failures_total",
        "Interfaces that nft failed to add to or delete from the set.", m->ElementFailures);
  r.Hold(std::move(m));
}

}  // namespace marrowgate::nftables
