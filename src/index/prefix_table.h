#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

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

  struct Match {
    Key key = 0;  // masked
    int len = 0;
    uint32_t value = 0;
  };

  PrefixTable();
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
  // Copies the nodes into a fresh arena once freed blocks pile up.
  void MaybeCompact();

  BlockArena arena_;
  uint32_t root_;
  size_t size_ = 0;
  size_t nodes_ = 1;
};

// Built once in prefix_table.cc, with the bit-counting instructions enabled.
extern template class PrefixTable<32>;
extern template class PrefixTable<128>;

}  // namespace marrowgate::index
