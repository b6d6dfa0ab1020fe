#include "base/allocator.h"

#include <malloc.h>

#include <algorithm>

namespace marrowgate {

void SetUpAllocator() { mallopt(M_MMAP_THRESHOLD, 256 * 1024); }

void ReleaseFreedMemory() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  malloc_trim(0);
#endif
}

namespace {

// glibc's default top padding (mallopt(3)); it has no call to read it back.
constexpr size_t kDefaultTopPad = 128 * 1024;
// HEAP_MAX_SIZE on 64-bit: a thread's heap is never larger.
constexpr size_t kLargestThreadHeap = 64 << 20;

}  // namespace

LargeHeapGrowth::LargeHeapGrowth(size_t bytes) {
  mallopt(M_TOP_PAD, static_cast<int>(std::clamp(bytes, kDefaultTopPad, kLargestThreadHeap)));
}

LargeHeapGrowth::~LargeHeapGrowth() { mallopt(M_TOP_PAD, static_cast<int>(kDefaultTopPad)); }

}  // namespace marrowgate
