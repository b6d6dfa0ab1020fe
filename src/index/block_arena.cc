#include "index/block_arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace marrowgate::index {
namespace {

constexpr uint32_t kFirstChunkUnits = 2048;  // 64 KiB: small tables stay small
constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

BlockArena::~BlockArena() {
  for (char* c : chunks_) std::free(c);
}

void BlockArena::Swap(BlockArena& other) noexcept {
  std::swap(chunks_, other.chunks_);
  std::swap(used_, other.used_);
  std::swap(capacity_, other.capacity_);
  std::swap(free_, other.free_);
  std::swap(reserved_, other.reserved_);
  std::swap(live_units_, other.live_units_);
  std::swap(free_units_, other.free_units_);
}

void BlockArena::AddChunk() {
  // Hand the tail of the current chunk to the free lists before moving on.
  if (capacity_ > used_) {
    const uint32_t tail = static_cast<uint32_t>((chunks_.size() - 1) << kChunkShift | used_);
    live_units_ += capacity_ - used_;
    Free(tail, capacity_ - used_);
  }
  const uint32_t units = chunks_.empty() ? kFirstChunkUnits : std::min<uint32_t>(capacity_ * 2, kChunkMask + 1);
  const size_t bytes = size_t{units} * kUnit;
  const size_t align = bytes >= kHugePage ? kHugePage : 64;
  void* p = std::aligned_alloc(align, bytes);
  if (p == nullptr) throw std::bad_alloc();
  if (bytes >= kHugePage) madvise(p, bytes, MADV_HUGEPAGE);  // advisory; failure only costs speed
  chunks_.push_back(static_cast<char*>(p));
  reserved_ += bytes;
  used_ = 0;
  capacity_ = units;
}

uint32_t BlockArena::Alloc(uint32_t units) {
  if (units < free_.size() && free_[units] != kNone) {
    const uint32_t ref = free_[units];
    std::memcpy(&free_[units], At(ref), sizeof(uint32_t));
    free_units_ -= units;
    live_units_ += units;
    return ref;
  }
  if (chunks_.empty() || capacity_ - used_ < units) AddChunk();
  const uint32_t ref = static_cast<uint32_t>((chunks_.size() - 1) << kChunkShift | used_);
  used_ += units;
  live_units_ += units;
  return ref;
}

void BlockArena::Free(uint32_t ref, uint32_t units) {
  if (units >= free_.size()) free_.resize(units + 1, kNone);
  std::memcpy(At(ref), &free_[units], sizeof(uint32_t));
  free_[units] = ref;
  live_units_ -= units;
  free_units_ += units;
}

}  // namespace marrowgate::index
