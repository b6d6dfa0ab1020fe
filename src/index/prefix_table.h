#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "index/block_arena.h"

namespace marrowgate::index {

using Uint128 = unsigned __int128;

// How a table counts the bits of its node bitmaps, the core of every step:
// with the POPCNT instruction, or with a routine that any x86-64 CPU runs
// (QEMU's qemu64 and kvm64 models, common for virtual routers, lack POPCNT).
enum class BitCount { kPortable, kPopcnt };

// The faster of the two that this CPU runs.
BitCount CpuBitCount();

// Longest-prefix-match table over Bits-bit keys (32 for IPv4, 128 for IPv6)
// with 32-bit values. Not thread-safe; the index locks around it.
//
// A multibit trie with 8-bit strides. Each node covers one octet of the key:
// prefixes ending inside that octet (in-node lengths 0..7) sit in a 255-entry
// complete binary tree numbered like ART, kept as a bitmap plus a dense value
// array; the 256 possible children are a bitmap plus a dense slot array
// (popcount-compressed). A slot holds either a child node or, when nothing
// else shares that branch, the whole prefix as a leaf, so a lone /32 or /128
// costs one slot rather than a chain of nodes. Likewise a child node sits at
// the octet where the prefixes below it part, skipping the octets they all
// share. Deletion folds nodes back, so the shape depends only on the stored
// set.
template <int Bits>
class PrefixTable {
  static_assert(Bits == 32 || Bits == 128);

 public:
  using Key = std::conditional_t<Bits == 32, uint32_t, Uint128>;
  // Table size from which lookups use a jump table (see below): where its
  // 512 KiB (IPv4) or 1.5 MiB (IPv6) come to 8 bytes a prefix.
  static constexpr size_t kJumpFrom = Bits == 32 ? 65536 : 196608;

  struct Match {
    PrefixTable::Key Key = 0;  // masked
    int Len = 0;
    uint32_t Value = 0;
  };

  // Tests lower `jump_from`, and pick `bit_count` to cover both variants.
  explicit PrefixTable(size_t jump_from = kJumpFrom, BitCount bit_count = CpuBitCount());
  PrefixTable(const PrefixTable&) = delete;
  PrefixTable& operator=(const PrefixTable&) = delete;

  static constexpr Key Mask(Key key, int len) {
    return len == 0 ? Key{0} : key & (~Key{0} << (Bits - len));
  }

  // Stores key/len (masked here) with `value`; returns the value it replaced.
  std::optional<uint32_t> Insert(Key key, int len, uint32_t value);
  // Removes key/len (masked here); returns the value it held.
  std::optional<uint32_t> Delete(Key key, int len);
  // The longest stored prefix containing `key`.
  std::optional<Match> Lookup(Key key) const;

  size_t size() const { return size_; }
  // Nodes in use, the root included; for checking that deletes give memory back.
  size_t node_count() const { return nodes_; }
  // Times the nodes were copied into fresh memory; each copy costs the whole
  // table, so inserts alone must seldom cause one.
  size_t compactions() const { return compactions_; }
  // Bytes taken from the allocator, and the part of them in use.
  size_t reserved_bytes() const { return arena_.reserved(); }
  size_t live_bytes() const { return arena_.live(); }

 private:
  std::optional<uint32_t> InsertImpl(Key key, int len, uint32_t value);
  std::optional<uint32_t> DeleteImpl(Key key, int len);
  std::optional<Match> LookupImpl(Key key) const;
  // Copies the nodes into a fresh arena once freed blocks pile up.
  void MaybeCompact();

  // Large tables keep a jump table: for each value of the 16 key bits
  // below the octets that every stored prefix shares (none, usually, for
  // IPv4; the provider's aggregate, often, for IPv6), the slot those bits
  // lead to, or that none or something irregular does. Most lookups then
  // start two levels below the first node that branches. It is derived from
  // the nodes and brought up to date after each change.
  static constexpr size_t kJumpEntry = Bits == 32 ? 8 : 24;  // a narrow IPv4 or a wide IPv6 slot
  static constexpr uint8_t kJumpUnknown = 0xfc;
  static constexpr uint8_t kJumpNode = 0xfd;  // the branching node's slot is a child one level down
  static constexpr uint8_t kJumpNone = 0xfe;  // nothing stored below these 16 bits
  static constexpr uint8_t kJumpOther = 0xff;  // a leaf or a deeper node: take the long way
  // Book-keeping after a prefix was added (1), replaced (0) or removed (-1).
  void Changed(Key key, int len, int added);
  // The depth of the first node that branches, and the key above it.
  std::pair<int, Key> Branching() const;
  const char* BranchingNode() const;
  void RebuildJump();
  // Re-reads the branching node's slot for `first`; refreshes its 256
  // entries and returns true when the slot's kind changed.
  bool RefreshJump(unsigned first);
  void FillJump(unsigned first, unsigned second);

  BlockArena arena_;
  bool popcnt_;  // fixed at construction: the branch on it always goes the same way
  uint32_t root_;
  size_t size_ = 0;
  size_t nodes_ = 1;
  size_t compactions_ = 0;
  size_t jump_from_;
  std::array<uint32_t, Bits + 1> count_by_len_{};
  int jump_depth_ = -1;        // the branching node's; -1 without a jump table
  Key jump_prefix_ = 0;        // the key above it
  size_t short_prefixes_ = 0;  // stored above the jump table's reach
  // By the two octets from jump_depth_: a slot, or a kind in its length byte.
  std::vector<std::array<char, kJumpEntry>> jump_;
  std::array<uint8_t, 256> jump_first_{};  // by the first of them: the branching node's slot's kind
};

// Built once, in prefix_table.cc.
extern template class PrefixTable<32>;
extern template class PrefixTable<128>;

}  // namespace marrowgate::index
