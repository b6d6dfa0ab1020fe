#pragma once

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

}  // namespace marrowgate
