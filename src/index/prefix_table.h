#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

namespace marrowgate::index {

using Uint128 = unsigned __int128;

namespace prefix_table_detail {

// In-node prefix of length l (0..7) over `octet`: 1 for l=0, 2..3 for l=1, ...
constexpr unsigned ArtIndex(unsigned octet, int l) { return (1u << l) | (octet >> (8 - l)); }

// For each octet, the bits of the in-node indices of lengths 0..5 covering it.
inline constexpr auto kShortAncestors = [] {
  std::array<uint64_t, 256> t{};
  for (unsigned o = 0; o < 256; ++o) {
    for (int l = 0; l < 6; ++l) t[o] |= uint64_t{1} << ArtIndex(o, l);
  }
  return t;
}();

}  // namespace prefix_table_detail

// Longest-prefix-match table over Bits-bit keys (32 for IPv4, 128 for IPv6)
// with 32-bit values.
//
// A multibit trie with 8-bit strides. Each node covers one octet of the key:
// prefixes ending inside that octet (in-node lengths 0..7) sit in a 255-entry
// complete binary tree addressed like ART, kept as a bitmap plus a dense
// value array; the 256 possible children are a bitmap plus a dense slot array
// (popcount-compressed). A slot holds either a child node or, when nothing
// else shares that branch, the whole prefix as a leaf, so a lone /32 or /128
// costs one slot rather than a chain of nodes. Deletion folds nodes back into
// leaves, so the shape depends only on the stored set.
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

  PrefixTable() { root_ = AllocNode(); }
  ~PrefixTable() {
    for (auto& chunk : chunks_) {
      for (size_t i = 0; i < kChunkNodes; ++i) std::free(chunk[i].slots);
    }
  }
  PrefixTable(const PrefixTable&) = delete;
  PrefixTable& operator=(const PrefixTable&) = delete;

  static constexpr Key Mask(Key key, int len) {
    return len == 0 ? Key{0} : key & (~Key{0} << (Bits - len));
  }

  // Stores key/len (masked here) with `value`; returns the value it replaced.
  std::optional<uint32_t> Insert(Key key, int len, uint32_t value) {
    key = Mask(key, len);
    uint32_t ni = root_;
    for (int depth = 0;; ++depth) {
      const unsigned octet = Octet(key, depth);
      if (len < 8 * (depth + 1)) {
        Node& n = At(ni);
        const unsigned idx = ArtIndex(octet, len - 8 * depth);
        const int rank = Rank(n.prefixes, idx);
        if (TestBit(n.prefixes, idx)) {
          uint32_t& v = Values(n)[rank];
          const uint32_t old = v;
          v = value;
          return old;
        }
        InsertValue(n, rank, value);
        SetBit(n.prefixes, idx);
        ++size_;
        return std::nullopt;
      }
      Node& n = At(ni);
      const int rank = Rank(n.children, octet);
      if (!TestBit(n.children, octet)) {
        InsertSlot(n, rank, LeafSlot(key, len, value));
        SetBit(n.children, octet);
        ++size_;
        return std::nullopt;
      }
      Slot& s = n.slots[rank];
      if (s.len == kNodeMark) {
        ni = s.ref;
        continue;
      }
      if (s.len == len && s.key.Get() == key) {
        const uint32_t old = s.ref;
        s.ref = value;
        return old;
      }
      // Two prefixes now share this branch: push the leaf one level down.
      const Slot leaf = s;
      const uint32_t child = AllocNode();  // nodes never move, so `s` stays valid
      s.len = kNodeMark;
      s.ref = child;
      PlaceLeaf(At(child), depth + 1, leaf);
      ni = child;
    }
  }

  // Removes key/len (masked here); returns the value it held.
  std::optional<uint32_t> Delete(Key key, int len) {
    key = Mask(key, len);
    uint32_t path[kLevels];
    uint32_t ni = root_;
    for (int depth = 0;; ++depth) {
      path[depth] = ni;
      Node& n = At(ni);
      const unsigned octet = Octet(key, depth);
      if (len < 8 * (depth + 1)) {
        const unsigned idx = ArtIndex(octet, len - 8 * depth);
        if (!TestBit(n.prefixes, idx)) return std::nullopt;
        const int rank = Rank(n.prefixes, idx);
        const uint32_t old = Values(n)[rank];
        EraseValue(n, rank);
        ClearBit(n.prefixes, idx);
        --size_;
        Fold(path, depth, key);
        return old;
      }
      if (!TestBit(n.children, octet)) return std::nullopt;
      const int rank = Rank(n.children, octet);
      const Slot& s = n.slots[rank];
      if (s.len == kNodeMark) {
        ni = s.ref;
        continue;
      }
      if (s.len != len || s.key.Get() != key) return std::nullopt;
      const uint32_t old = s.ref;
      EraseSlot(n, rank);
      ClearBit(n.children, octet);
      --size_;
      Fold(path, depth, key);
      return old;
    }
  }

  // The longest stored prefix containing `key`.
  std::optional<Match> Lookup(Key key) const {
    uint32_t path[kLevels];
    int depth = 0;
    for (uint32_t ni = root_;; ++depth) {
      path[depth] = ni;
      const Node& n = At(ni);
      const unsigned octet = Octet(key, depth);
      if (!TestBit(n.children, octet)) break;
      const Slot& s = n.slots[Rank(n.children, octet)];
      if (s.len != kNodeMark) {
        // A leaf is longer than anything in the nodes above it.
        if (Mask(key, s.len) == s.key.Get()) return Match{s.key.Get(), s.len, s.ref};
        break;
      }
      ni = s.ref;
    }
    for (; depth >= 0; --depth) {
      const Node& n = At(path[depth]);
      const int l = LongestInNode(n.prefixes, Octet(key, depth));
      if (l < 0) continue;
      const unsigned idx = ArtIndex(Octet(key, depth), l);
      const int len = 8 * depth + l;
      return Match{Mask(key, len), len, Values(n)[Rank(n.prefixes, idx)]};
    }
    return std::nullopt;
  }

  size_t size() const { return size_; }
  // Nodes in use, the root included; for checking that deletes give memory back.
  size_t node_count() const { return chunks_.size() * kChunkNodes - free_.size() - unused_; }

 private:
  static constexpr int kLevels = Bits / 8;
  static constexpr uint8_t kNodeMark = 0xff;
  static constexpr size_t kChunkNodes = 256;

  // Keys in slots are kept as 32-bit words so an IPv6 slot is 24 bytes, not
  // the 32 that a 16-byte-aligned __int128 would need.
  struct PackedKey {
    uint32_t w[Bits / 32];
    Key Get() const {
      if constexpr (Bits == 32) {
        return w[0];
      } else {
        return Key{w[0]} << 96 | Key{w[1]} << 64 | Key{w[2]} << 32 | w[3];
      }
    }
    void Set(Key k) {
      if constexpr (Bits == 32) {
        w[0] = k;
      } else {
        for (int i = 3; i >= 0; --i, k >>= 32) w[i] = static_cast<uint32_t>(k);
      }
    }
  };

  struct Slot {
    PackedKey key;  // leaf: the masked prefix
    uint32_t ref;   // leaf: value; node: node number
    uint8_t len;    // leaf: prefix length; kNodeMark for a node
  };

  struct Node {
    // One allocation: popcount(children) slots, then popcount(prefixes) values.
    Slot* slots = nullptr;
    uint64_t children[4] = {};
    uint64_t prefixes[4] = {};
  };

  static unsigned Octet(Key key, int depth) {
    return static_cast<unsigned>(key >> (Bits - 8 - 8 * depth)) & 0xff;
  }
  static unsigned ArtIndex(unsigned octet, int l) { return prefix_table_detail::ArtIndex(octet, l); }
  static bool TestBit(const uint64_t* bm, unsigned i) { return bm[i >> 6] >> (i & 63) & 1; }
  static void SetBit(uint64_t* bm, unsigned i) { bm[i >> 6] |= uint64_t{1} << (i & 63); }
  static void ClearBit(uint64_t* bm, unsigned i) { bm[i >> 6] &= ~(uint64_t{1} << (i & 63)); }
  // Number of set bits below i.
  static int Rank(const uint64_t* bm, unsigned i) {
    int r = std::popcount(bm[i >> 6] & ((uint64_t{1} << (i & 63)) - 1));
    for (unsigned w = 0; w < (i >> 6); ++w) r += std::popcount(bm[w]);
    return r;
  }
  static int Count(const uint64_t* bm) {
    return std::popcount(bm[0]) + std::popcount(bm[1]) + std::popcount(bm[2]) +
           std::popcount(bm[3]);
  }
  // Length (0..7) of the longest in-node prefix covering `octet`, or -1.
  static int LongestInNode(const uint64_t* bm, unsigned octet) {
    // Indices for l = 7 and l = 6 live in words 2-3 and 1; l = 0..5 in word 0.
    if (TestBit(bm, ArtIndex(octet, 7))) return 7;
    if (TestBit(bm, ArtIndex(octet, 6))) return 6;
    const uint64_t low = bm[0] & prefix_table_detail::kShortAncestors[octet];
    if (low == 0) return -1;
    // Index i of length l lies in [2^l, 2^(l+1)).
    return std::bit_width(static_cast<unsigned>(std::bit_width(low) - 1)) - 1;
  }


  static Slot LeafSlot(Key key, int len, uint32_t value) {
    Slot s{};
    s.key.Set(key);
    s.ref = value;
    s.len = static_cast<uint8_t>(len);
    return s;
  }

  static uint32_t* Values(const Node& n) {
    return reinterpret_cast<uint32_t*>(n.slots + Count(n.children));
  }

  Node& At(uint32_t i) { return chunks_[i / kChunkNodes][i % kChunkNodes]; }
  const Node& At(uint32_t i) const { return chunks_[i / kChunkNodes][i % kChunkNodes]; }

  uint32_t AllocNode() {
    if (!free_.empty()) {
      const uint32_t i = free_.back();
      free_.pop_back();
      return i;
    }
    if (unused_ == 0) {
      chunks_.push_back(std::make_unique<Node[]>(kChunkNodes));
      unused_ = kChunkNodes;
    }
    return static_cast<uint32_t>(chunks_.size() * kChunkNodes - unused_--);
  }
  void FreeNode(uint32_t i) {
    Node& n = At(i);
    std::free(n.slots);
    n = Node{};
    free_.push_back(i);
  }

  static size_t Bytes(int slots, int values) {
    return static_cast<size_t>(slots) * sizeof(Slot) + static_cast<size_t>(values) * sizeof(uint32_t);
  }
  static void Realloc(Node& n, size_t bytes) {
    if (bytes == 0) {
      std::free(n.slots);
      n.slots = nullptr;
      return;
    }
    void* p = std::realloc(n.slots, bytes);
    if (p == nullptr) throw std::bad_alloc();
    n.slots = static_cast<Slot*>(p);
  }
  static void InsertSlot(Node& n, int rank, const Slot& s) {
    const int ns = Count(n.children), nv = Count(n.prefixes);
    Realloc(n, Bytes(ns + 1, nv));
    char* base = reinterpret_cast<char*>(n.slots);
    std::memmove(base + Bytes(ns + 1, 0), base + Bytes(ns, 0), Bytes(0, nv));
    std::memmove(n.slots + rank + 1, n.slots + rank, Bytes(ns - rank, 0));
    n.slots[rank] = s;
  }
  static void EraseSlot(Node& n, int rank) {
    const int ns = Count(n.children), nv = Count(n.prefixes);
    char* base = reinterpret_cast<char*>(n.slots);
    std::memmove(n.slots + rank, n.slots + rank + 1, Bytes(ns - rank - 1, 0));
    std::memmove(base + Bytes(ns - 1, 0), base + Bytes(ns, 0), Bytes(0, nv));
    Realloc(n, Bytes(ns - 1, nv));
  }
  static void InsertValue(Node& n, int rank, uint32_t v) {
    const int ns = Count(n.children), nv = Count(n.prefixes);
    Realloc(n, Bytes(ns, nv + 1));
    uint32_t* vals = Values(n);
    std::memmove(vals + rank + 1, vals + rank, Bytes(0, nv - rank));
    vals[rank] = v;
  }
  static void EraseValue(Node& n, int rank) {
    const int ns = Count(n.children), nv = Count(n.prefixes);
    uint32_t* vals = Values(n);
    std::memmove(vals + rank, vals + rank + 1, Bytes(0, nv - rank - 1));
    Realloc(n, Bytes(ns, nv - 1));
  }

  // Puts a leaf into an empty node at `depth`.
  static void PlaceLeaf(Node& n, int depth, const Slot& leaf) {
    const Key key = leaf.key.Get();
    const unsigned octet = Octet(key, depth);
    if (leaf.len < 8 * (depth + 1)) {
      const unsigned idx = ArtIndex(octet, leaf.len - 8 * depth);
      InsertValue(n, Rank(n.prefixes, idx), leaf.ref);
      SetBit(n.prefixes, idx);
    } else {
      InsertSlot(n, Rank(n.children, octet), leaf);
      SetBit(n.children, octet);
    }
  }

  // After a removal below path[depth]: drops emptied nodes and turns nodes
  // left holding a single prefix back into leaves, bottom up.
  void Fold(const uint32_t* path, int depth, Key key) {
    for (; depth > 0; --depth) {
      Node& n = At(path[depth]);
      const int ns = Count(n.children), nv = Count(n.prefixes);
      Node& parent = At(path[depth - 1]);
      const unsigned poctet = Octet(key, depth - 1);
      const int prank = Rank(parent.children, poctet);
      if (ns + nv == 0) {
        FreeNode(path[depth]);
        EraseSlot(parent, prank);
        ClearBit(parent.children, poctet);
        continue;
      }
      if (ns + nv != 1) return;
      Slot leaf;
      if (nv == 1) {
        unsigned idx = 0;
        for (unsigned w = 0; w < 4; ++w) {
          if (n.prefixes[w] != 0) idx = w * 64 + static_cast<unsigned>(std::countr_zero(n.prefixes[w]));
        }
        const int l = std::bit_width(idx) - 1;
        const Key octet_bits = Key{idx ^ (1u << l)} << (8 - l);
        const Key lkey = Mask(key, 8 * depth) | octet_bits << (Bits - 8 - 8 * depth);
        leaf = LeafSlot(lkey, 8 * depth + l, Values(n)[0]);
      } else {
        if (n.slots[0].len == kNodeMark) return;
        leaf = n.slots[0];
      }
      FreeNode(path[depth]);
      parent.slots[prank] = leaf;
    }
  }

  std::vector<std::unique_ptr<Node[]>> chunks_;
  std::vector<uint32_t> free_;
  size_t unused_ = 0;
  uint32_t root_ = 0;
  size_t size_ = 0;
};

}  // namespace marrowgate::index
