#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace marrowgate::kea {

// The JSON payload of one "lease_events" notification.
struct LeaseEvent {
  std::string Op;        // "op": the producer's name for the change; not interpreted
  std::string Address;   // "address": the leased address (or a prefix)
  int64_t SubnetID = 0;  // "subnet_id": logged only
};

// Decodes a payload. Unknown keys are ignored and missing or null ones leave
// their field empty; a value of the wrong JSON type fails the whole payload.
Result<LeaseEvent> ParseLeaseEvent(std::string_view payload);

}  // namespace marrowgate::kea
