#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace marrowgate::index {

// Memory for the prefix tables' nodes: blocks of 32-byte units carved from
// large chunks and named by 32-bit numbers, so a reference costs 4 bytes, a
// block needs no allocator header, and big tables sit on huge pages (random
// lookups over millions of prefixes are otherwise dominated by TLB misses).
// Freed blocks are kept for reuse by blocks of the same size; since nothing
// coalesces them, the owner copies its live blocks into a fresh arena when
// too much lies free (see wasted()).
class BlockArena {
 public:
  static constexpr size_t kUnit = 32;

  BlockArena() = default;
  ~BlockArena();
  BlockArena(BlockArena&& other) noexcept { Swap(other); }
  BlockArena& operator=(BlockArena&& other) noexcept {
    Swap(other);
    return *this;
  }

  static uint32_t UnitsFor(size_t bytes) { return static_cast<uint32_t>((bytes + kUnit - 1) / kUnit); }

  // A block of `units` units, uninitialised.
  uint32_t Alloc(uint32_t units);
  void Free(uint32_t ref, uint32_t units);

  char* At(uint32_t ref) { return chunks_[ref >> kChunkShift] + (ref & kChunkMask) * kUnit; }
  const char* At(uint32_t ref) const {
    return chunks_[ref >> kChunkShift] + (ref & kChunkMask) * kUnit;
  }

  // Bytes taken from the system allocator.
  size_t reserved() const { return reserved_; }
  // Bytes in blocks handed out and not freed.
  size_t live() const { return size_t{live_units_} * kUnit; }
  // Bytes in freed blocks waiting for reuse.
  size_t wasted() const { return size_t{free_units_} * kUnit; }

 private:
  static constexpr int kChunkShift = 16;  // at most 2 MiB per chunk
  static constexpr uint32_t kChunkMask = (1u << kChunkShift) - 1;
  static constexpr uint32_t kNone = UINT32_MAX;

  void AddChunk();
  void Swap(BlockArena& other) noexcept;

  std::vector<char*> chunks_;
  uint32_t used_ = 0;      // units handed out from the last chunk
  uint32_t capacity_ = 0;  // units in the last chunk
  std::vector<uint32_t> free_;  // per size in units: first free block, linked through the blocks
  size_t reserved_ = 0;
  uint64_t live_units_ = 0;
  uint64_t free_units_ = 0;
};

}  // namespace marrowgate::index
