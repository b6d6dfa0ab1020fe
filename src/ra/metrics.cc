/*
 * Publishes the sent and failed counts as one metric, told apart by a result label, and hands the
 * registry shared ownership.
 */
#include "ra/service.h"

namespace marrowgate::ra {

void Service::Metrics::Register(metrics::Registry& r, std::shared_ptr<const Metrics> m) {
  r.Add("marrowgate_router_advertisements_total",
        "Router advertisements the daemon sent itself, by result.", m->Sent, {{"result", "sent"}});
  r.Add("marrowgate_router_advertisements_total", "", m->Failed, {{"result", "failed"}});
  r.Hold(std::move(m));
}

}  // namespace marrowgate::ra
