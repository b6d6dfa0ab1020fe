#pragma once

#include <stop_token>

#include "base/error.h"

namespace marrowgate::api {

// Runs one lease reconciliation now, on the caller's thread, and reports its
// failure. `stop` ends it early (the API client went away).
class Reconciler {
 public:
  virtual ~Reconciler() = default;
  virtual Status Reconcile(std::stop_token stop) = 0;
};

}  // namespace marrowgate::api
