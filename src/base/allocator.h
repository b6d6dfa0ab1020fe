#pragma once

#include <cstddef>

namespace marrowgate {

// Sets the heap up for a long-running process with large one-off buffers (a
// save's pieces, a kernel dump): they go back to the system when freed.
// glibc would raise its threshold for that after the first such free and keep
// every later one in the heap, resident for good. Called first thing in main.
void SetUpAllocator();

// Hands the heap's freed memory back to the system, so that what a large
// one-off step left behind (a start-up, an announcement round over every
// interface) stops counting as resident.
//
// Does nothing in sanitizer builds: their allocators own the heap there,
// glibc's is never set up, and its first set-up is not safe against a second
// thread trimming at the same moment.
void ReleaseFreedMemory();

// While alive, the heap grows `bytes` at a time (at most 64 MiB, glibc's
// largest heap for a thread), and so does a thread's first heap. A step that
// builds much in little time, a large load, then faults its memory in on huge
// pages where the process allows them (glibc.malloc.hugetlb=1, as the
// packaged unit sets), not 4 KiB at a time: on a virtual machine each fault
// costs microseconds, and a load of 100,000 subscribers took thousands.
// Untouched growth is never resident; glibc's default padding is put back at
// the end, so the heap trims as before.
class LargeHeapGrowth {
 public:
  explicit LargeHeapGrowth(size_t bytes);
  ~LargeHeapGrowth();
  LargeHeapGrowth(const LargeHeapGrowth&) = delete;
  LargeHeapGrowth& operator=(const LargeHeapGrowth&) = delete;
};

}  // namespace marrowgate
