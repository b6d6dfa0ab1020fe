#include "base/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace marrowgate {

Status LowerThreadPriority(int steps) {
  // On Linux the nice value belongs to the thread: PRIO_PROCESS with a
  // thread id sets it for that thread alone.
  const id_t tid = static_cast<id_t>(gettid());
  errno = 0;
  const int now = getpriority(PRIO_PROCESS, tid);
  if (now == -1 && errno != 0) return std::unexpected(ErrnoError(errno));
  if (setpriority(PRIO_PROCESS, tid, std::min(now + steps, 19)) != 0)
    return std::unexpected(ErrnoError(errno));
  return {};
}

}  // namespace marrowgate
