#include "app/descriptor_limit.h"

#include <sys/resource.h>

#include <limits>

namespace marrowgate::app {

uint64_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // An unlimited hard limit cannot be the soft one (the kernel caps it
    // at fs.nr_open); the current soft limit then stays.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(limit.rlim_cur);
}

Status CheckDescriptorBudget(uint64_t limit, int64_t api_max_connections) {
  const auto connections = static_cast<uint64_t>(api_max_connections < 0 ? 0 : api_max_connections);
  if (limit >= kReservedDescriptors && connections <= limit - kReservedDescriptors) return {};
  return Failf(
      "api_max_connections {} leaves too few descriptors: the limit is {} and {} are kept for the "
      "daemon's own work",
      api_max_connections, limit, kReservedDescriptors);
}

}  // namespace marrowgate::app
