#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "index/block_arena.h"

namespace marrowgate::index {

using Uint128 = unsigned __int128;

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
  static constexpr size_t kJumpFrom = 16384;  // prefixes before a jump table's 512 KiB pay off

  struct Match {
    Key key = 0;  // masked
    int len = 0;
    uint32_t value = 0;
  };

  // `jump_from`: table size from which IPv4 lookups use a jump table (see
  // below); tests lower it.
  explicit PrefixTable(size_t jump_from = kJumpFrom);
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
  // Bytes taken from the allocator, and the part of them in use.
  size_t reserved_bytes() const { return arena_.reserved(); }
  size_t live_bytes() const { return arena_.live(); }

 private:
  std::optional<uint32_t> InsertImpl(Key key, int len, uint32_t value);
  std::optional<uint32_t> DeleteImpl(Key key, int len);
  // Copies the nodes into a fresh arena once freed blocks pile up.
  void MaybeCompact();

  // IPv4 tables of many prefixes keep a jump table: for each /16, the slot
  // that the first two octets lead to (or that none or something irregular
  // does), so most lookups start two levels down. It is derived from the
  // nodes and brought up to date after each change.
  static constexpr uint8_t kJumpUnknown = 0xfc;
  static constexpr uint8_t kJumpNode = 0xfd;   // the root's slot is a child one level down
  static constexpr uint8_t kJumpNone = 0xfe;   // nothing stored below the first 16 bits
  static constexpr uint8_t kJumpOther = 0xff;  // a leaf or a deeper node: take the long way
  // Book-keeping after a prefix was added (1), replaced (0) or removed (-1).
  void Changed(Key key, int len, int added);
  void RebuildJump();
  // Re-reads the root's slot for `first`; refreshes its 256 entries and
  // returns true when the slot's kind changed.
  bool RefreshJump(unsigned first);
  uint64_t JumpEntry(unsigned first, unsigned second) const;

  BlockArena arena_;
  uint32_t root_;
  size_t size_ = 0;
  size_t nodes_ = 1;
  size_t jump_from_;
  size_t short_prefixes_ = 0;  // shorter than /16: stored above the jump table's reach
  std::vector<uint64_t> jump_;  // by the first 16 bits: a raw slot, or a kind above in its length byte
  std::array<uint8_t, 256> jump_first_{};  // by the first octet: the root slot's kind
};

// Built once in prefix_table.cc, with the bit-counting instructions enabled.
extern template class PrefixTable<32>;
extern template class PrefixTable<128>;

}  // namespace marrowgate::index
