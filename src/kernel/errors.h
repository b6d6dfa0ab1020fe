#pragma once

#include "base/error.h"
#include "netlink/kernel_error.h"

namespace marrowgate::kernel {

using netlink::KernelError;

// How a kernel failure is treated. The numbers are compared by callers.
enum class ErrorClass : int {
  kTransient = 0,  // the kernel was busy or the call was interrupted
  kPermanent = 1,  // any other failure
  kExpected = 2,   // no error at all, or the object already exists
};

// Classifies by the error's whole text, so wrapped kernel errors keep their class.
ErrorClass ClassifyError(const Error& err);
// A success is kExpected.
ErrorClass ClassifyError(const Status& status);

inline bool IsExpectedError(const Error& err) {
  return ClassifyError(err) == ErrorClass::kExpected;
}
inline bool IsExpectedError(const Status& status) {
  return ClassifyError(status) == ErrorClass::kExpected;
}

}  // namespace marrowgate::kernel
