#include "index/block_arena.h"

#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

namespace marrowgate::index {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kFirstCommit = size_t{64} << 10;  // small tables stay small
// Address space only: 32-bit unit numbers reach 128 GiB. Under a tight
// address-space limit the reservation shrinks, down to the last size here
// (some 600,000 IPv4 prefixes).
constexpr size_t kMaxReserve = size_t{1} << 37;
constexpr size_t kMinReserve = size_t{16} << 20;

// Under an address-space limit, each arena takes at most an eighth of it,
// leaving room for the other table, a compaction's second arena and the heap.
size_t ReserveCeiling() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxReserve;
  return std::min<size_t>(kMaxReserve, limit.rlim_cur / 8);
}

}  // namespace

BlockArena::BlockArena() {
  for (size_t size = std::max(std::bit_floor(ReserveCeiling()), kMinReserve); size >= kMinReserve;
       size /= 2) {
    // Reserved without access, so nothing is committed or charged until used.
    void* p = mmap(nullptr, size + kHugePage, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) continue;
    mapping_ = p;
    mapping_size_ = size + kHugePage;
    const auto addr = reinterpret_cast<uintptr_t>(p);
    base_ = reinterpret_cast<char*>((addr + kHugePage - 1) & ~(kHugePage - 1));
    limit_ = size;
    return;
  }
  throw std::bad_alloc();
}

BlockArena::~BlockArena() {
  if (mapping_ != nullptr) munmap(mapping_, mapping_size_);
}

void BlockArena::Swap(BlockArena& other) noexcept {
  std::swap(base_, other.base_);
  std::swap(mapping_, other.mapping_);
  std::swap(mapping_size_, other.mapping_size_);
  std::swap(limit_, other.limit_);
  std::swap(committed_, other.committed_);
  std::swap(used_units_, other.used_units_);
  std::swap(free_, other.free_);
  std::swap(live_units_, other.live_units_);
  std::swap(free_units_, other.free_units_);
}

void BlockArena::Commit(size_t bytes) {
  // Doubling while small, then one huge page at a time: nothing moves, so
  // growing in small steps costs only a system call each.
  size_t target = std::max(bytes, kFirstCommit);
  if (target < kHugePage) target = std::max(target, std::min(committed_ * 2, kHugePage));
  if (target >= kHugePage) target = (target + kHugePage - 1) & ~(kHugePage - 1);
  target = std::min(target, limit_);
  if (target < bytes) throw std::bad_alloc();
  if (mprotect(base_ + committed_, target - committed_, PROT_READ | PROT_WRITE) != 0)
    throw std::bad_alloc();
  if (target >= kHugePage)
    madvise(base_, target, MADV_HUGEPAGE);  // advisory; failure only costs speed
  committed_ = target;
}

uint32_t BlockArena::Alloc(uint32_t units) {
  if (units < free_.size() && free_[units] != kNone) {
    const uint32_t ref = free_[units];
    std::memcpy(&free_[units], At(ref), sizeof(uint32_t));
    free_units_ -= units;
    live_units_ += units;
    return ref;
  }
  const size_t end = (used_units_ + units) * kUnit;
  if (end > committed_) Commit(end);
  const auto ref = static_cast<uint32_t>(used_units_);
  used_units_ += units;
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
