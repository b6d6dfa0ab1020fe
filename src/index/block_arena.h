#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace marrowgate::index {

// Memory for the prefix tables' nodes: blocks of 32-byte units in one
// contiguous region, named by 32-bit unit numbers, so a reference costs 4
// bytes, a block needs no allocator header, and turning a reference into an
// address is one multiply-add on the lookup path. The region's address space
// is reserved up front and committed as it fills, so blocks never move; big
// tables sit on huge pages (random lookups over millions of prefixes are
// otherwise dominated by TLB misses). Freed blocks are kept for reuse by
// blocks of the same size; since nothing coalesces them, the owner copies its
// live blocks into a fresh arena when too much lies free (see wasted()).
class BlockArena {
 public:
  static constexpr size_t kUnit = 32;

  BlockArena();
  ~BlockArena();
  BlockArena(BlockArena&& other) noexcept { Swap(other); }
  BlockArena& operator=(BlockArena&& other) noexcept {
    Swap(other);
    return *this;
  }

  static uint32_t UnitsFor(size_t bytes) {
    return static_cast<uint32_t>((bytes + kUnit - 1) / kUnit);
  }

  // A block of `units` units, uninitialised. Throws std::bad_alloc when the
  // region is full or memory cannot be committed.
  uint32_t Alloc(uint32_t units);
  void Free(uint32_t ref, uint32_t units);

  char* At(uint32_t ref) { return base_ + size_t{ref} * kUnit; }
  const char* At(uint32_t ref) const { return base_ + size_t{ref} * kUnit; }

  // Bytes committed.
  size_t reserved() const { return committed_; }
  // Bytes in blocks handed out and not freed.
  size_t live() const { return size_t{live_units_} * kUnit; }
  // Bytes in freed blocks waiting for reuse.
  size_t wasted() const { return size_t{free_units_} * kUnit; }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  void Commit(size_t bytes);
  void Swap(BlockArena& other) noexcept;

  char* base_ = nullptr;  // aligned start of the reservation
  void* mapping_ = nullptr;
  size_t mapping_size_ = 0;
  size_t limit_ = 0;  // usable bytes from base_
  size_t committed_ = 0;
  uint64_t used_units_ = 0;
  std::vector<uint32_t> free_;  // per size in units: first free block, linked through the blocks
  uint64_t live_units_ = 0;
  uint64_t free_units_ = 0;
};

}  // namespace marrowgate::index
