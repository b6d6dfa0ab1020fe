#include "base/allocator.h"

#include <malloc.h>

namespace marrowgate {

void SetUpAllocator() { mallopt(M_MMAP_THRESHOLD, 256 * 1024); }

void ReleaseFreedMemory() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  malloc_trim(0);
#endif
}

}  // namespace marrowgate
