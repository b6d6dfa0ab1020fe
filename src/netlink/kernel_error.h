#pragma once

#include "base/error.h"

namespace marrowgate::netlink {

// An errno value from the kernel as an error, worded as the system shows
// kernel errors: the C library's text without its capital ("file exists").
// Carries the errno like ErrnoError.
Error KernelError(int err);

// How a socket words an errno, its own failures' and the kernel's refusals'
// alike. Each user keeps the wording its logs have always shown.
using ErrnoWording = Error (*)(int err);

}  // namespace marrowgate::netlink
