#pragma once

#include "base/error.h"

namespace marrowgate {

// Lowers the calling thread's CPU priority by `steps` nice levels (to 19 at
// most), for background work that should leave the processors to threads
// someone waits on. Threads it starts afterwards inherit the priority.
// Raising it again needs CAP_SYS_NICE, so this is for threads that do
// nothing else.
Status LowerThreadPriority(int steps);

}  // namespace marrowgate
