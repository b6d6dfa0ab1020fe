// The node encoding of PrefixTable: bitmaps, slots and the operations on a
// node block in the arena.
//
// Only prefix_table.cc includes this, and everything here has internal
// linkage on purpose: the table's POPCNT variant is made by `flatten`, which
// inlines only what its translation unit can see, so the node code must be
// compiled there and nowhere else.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "index/block_arena.h"
#include "index/prefix_table.h"

namespace marrowgate::index {
namespace {

// In-node prefix of length l (0..7) over `octet`: 1 for l=0, 2..3 for l=1, ...
// Index i of length l lies in [2^l, 2^(l+1)).
constexpr unsigned ArtIndex(unsigned octet, int l) { return (1u << l) | (octet >> (8 - l)); }

// For each octet, the bits of the in-node indices of lengths 0..5 covering it
// (all below 64; lengths 6 and 7 are tested one by one).
constexpr auto kShortAncestors = [] {
  std::array<uint64_t, 256> t{};
  for (unsigned o = 0; o < 256; ++o) {
    for (int l = 0; l < 6; ++l) t[o] |= uint64_t{1} << ArtIndex(o, l);
  }
  return t;
}();

// 256-bit bitmaps as four words.
bool TestBit(const uint64_t* bm, unsigned i) { return bm[i >> 6] >> (i & 63) & 1; }
void SetBit(uint64_t* bm, unsigned i) { bm[i >> 6] |= uint64_t{1} << (i & 63); }
void ClearBit(uint64_t* bm, unsigned i) { bm[i >> 6] &= ~(uint64_t{1} << (i & 63)); }

// Set bits below i; branch-free, as i is as random as the key.
[[gnu::always_inline]] inline int Rank(const uint64_t* bm, unsigned i) {
  const unsigned w = i >> 6;
  const uint64_t below = (uint64_t{1} << (i & 63)) - 1;
  return std::popcount(bm[w] & below) + (std::popcount(bm[0]) & -int{w > 0}) +
         (std::popcount(bm[1]) & -int{w > 1}) + (std::popcount(bm[2]) & -int{w > 2});
}

int Count(const uint64_t* bm) {
  return std::popcount(bm[0]) + std::popcount(bm[1]) + std::popcount(bm[2]) + std::popcount(bm[3]);
}

// Length (0..7) of the longest in-node prefix covering `octet`, or -1.
int LongestInNode(const uint64_t* bm, unsigned octet) {
  if (TestBit(bm, ArtIndex(octet, 7))) return 7;
  if (TestBit(bm, ArtIndex(octet, 6))) return 6;
  const uint64_t low = bm[0] & kShortAncestors[octet];
  if (low == 0) return -1;
  return std::bit_width(static_cast<unsigned>(std::bit_width(low) - 1)) - 1;
}

// Node blocks in the arena: [children bitmap][prefix bitmap][slots][values],
// 32 bytes each for the bitmaps, one slot per set child bit in octet order,
// one 32-bit value per set prefix bit in index order.
//
// A slot holds a leaf (a whole prefix and its value) or a child node. A child
// need not sit one level down: where every prefix below a branch shares
// further octets, the child starts at the octet where they part (path
// compression), and its slot keeps the key up to there. Without this the
// provider's /32 or /29 above every IPv6 subscriber route would cost a chain
// of single-child nodes on each lookup.
//
// Every key reaching a node agrees with the node's path in the octets above
// it, so a slot need only keep the key's octets from the node's depth on.
// Deep nodes, which hold nearly all prefixes, use narrow slots that keep
// just those: 8 bytes instead of 12 for IPv4, 16 instead of 24 for IPv6.
template <int Bits>
struct Trie {
  using Key = typename PrefixTable<Bits>::Key;
  static constexpr int kLevels = Bits / 8;
  // A node slot's len: this plus the child's depth in octets; above any
  // prefix length.
  static constexpr uint8_t kNodeBase = 0xc0;
  static constexpr size_t kHeader = 64;
  // Narrow slots keep 24 (IPv4) or 88 (IPv6) key bits, enough from these
  // depths on.
  static constexpr int kNarrowFrom = Bits == 32 ? 1 : 5;
  // Wide IPv4: key, ref, len. Wide IPv6: key as four 32-bit words (a
  // 16-byte-aligned __int128 would make it 32 bytes), ref, len.
  // Narrow IPv4: ref, then key bits 0-23 above len. Narrow IPv6: key bits
  // 0-63, then bits 64-87 above len, then ref.
  static constexpr size_t kWide = Bits == 32 ? 12 : 24;
  static constexpr size_t kNarrow = Bits == 32 ? 8 : 16;

  // A slot as read from a node; `key` is whole only after Full().
  struct Slot {
    Trie::Key Key = 0;  // leaf: the masked prefix; node: the key above the child
    uint32_t Ref = 0;   // leaf: value; node: block
    uint8_t Len = 0;    // leaf: prefix length; node: kNodeBase + child depth
  };

  static bool IsNode(const Slot& s) { return s.Len >= kNodeBase; }
  static int ChildDepth(const Slot& s) { return s.Len - kNodeBase; }
  static Slot Leaf(Key key, int len, uint32_t value) {
    return {key, value, static_cast<uint8_t>(len)};
  }
  static Slot NodeSlot(Key key, int depth, uint32_t ref) {
    return {PrefixTable<Bits>::Mask(key, 8 * depth), ref, static_cast<uint8_t>(kNodeBase + depth)};
  }

  // The key bits of the octets from `depth` on.
  static Key LowMask(int depth) {
    return depth == 0 ? ~Key{0} : (Key{1} << (Bits - 8 * depth)) - 1;
  }

  static size_t SlotSize(int depth) { return depth < kNarrowFrom ? kWide : kNarrow; }
  static size_t RefOffset(int depth) {
    if (depth < kNarrowFrom) return Bits / 8;
    return Bits == 32 ? 0 : 12;
  }

  static Slot Read(const char* p, int depth) {
    Slot s;
    if (depth < kNarrowFrom) {
      if constexpr (Bits == 32) {
        std::memcpy(&s.Key, p, 4);
      } else {
        uint32_t w[4];
        std::memcpy(w, p, 16);
        s.Key = Key{w[0]} << 96 | Key{w[1]} << 64 | Key{w[2]} << 32 | w[3];
      }
      std::memcpy(&s.Ref, p + Bits / 8, 4);
      s.Len = static_cast<uint8_t>(p[Bits / 8 + 4]);
    } else if constexpr (Bits == 32) {
      uint32_t w[2];
      std::memcpy(w, p, 8);
      s.Ref = w[0];
      s.Key = w[1] >> 8;
      s.Len = static_cast<uint8_t>(w[1]);
    } else {
      uint64_t lo;
      uint32_t mid;
      std::memcpy(&lo, p, 8);
      std::memcpy(&mid, p + 8, 4);
      std::memcpy(&s.Ref, p + 12, 4);
      s.Key = Key{mid >> 8} << 64 | lo;
      s.Len = static_cast<uint8_t>(mid);
    }
    return s;
  }

  static void Write(char* p, int depth, const Slot& s) {
    if (depth < kNarrowFrom) {
      if constexpr (Bits == 32) {
        std::memcpy(p, &s.Key, 4);
      } else {
        const uint32_t w[4] = {static_cast<uint32_t>(s.Key >> 96),
                               static_cast<uint32_t>(s.Key >> 64),
                               static_cast<uint32_t>(s.Key >> 32), static_cast<uint32_t>(s.Key)};
        std::memcpy(p, w, 16);
      }
      std::memcpy(p + Bits / 8, &s.Ref, 4);
      p[Bits / 8 + 4] = static_cast<char>(s.Len);
      std::memset(p + Bits / 8 + 5, 0, 3);
    } else if constexpr (Bits == 32) {
      const uint32_t w[2] = {s.Ref, (s.Key & 0xffffff) << 8 | s.Len};
      std::memcpy(p, w, 8);
    } else {
      const auto lo = static_cast<uint64_t>(s.Key);
      const uint32_t mid = (static_cast<uint32_t>(s.Key >> 64) & 0xffffff) << 8 | s.Len;
      std::memcpy(p, &lo, 8);
      std::memcpy(p + 8, &mid, 4);
      std::memcpy(p + 12, &s.Ref, 4);
    }
  }

  // The slot's whole key, its upper octets taken from `high`, any key that
  // reached the slot's node.
  static Slot Full(Slot s, int depth, Key high) {
    const Key low = LowMask(depth);
    s.Key = (high & ~low) | (s.Key & low);
    return s;
  }

  // Index of the first octet in which a and b differ; kLevels when equal.
  static int FirstDifferentOctet(Key a, Key b) {
    const Key x = a ^ b;
    if (x == 0) return kLevels;
    if constexpr (Bits == 32) {
      return std::countl_zero(x) / 8;
    } else {
      const uint64_t hi = static_cast<uint64_t>(x >> 64);
      return hi != 0 ? std::countl_zero(hi) / 8
                     : 8 + std::countl_zero(static_cast<uint64_t>(x)) / 8;
    }
  }

  static unsigned Octet(Key key, int depth) {
    return static_cast<unsigned>(key >> (Bits - 8 - 8 * depth)) & 0xff;
  }

  template <typename B>
  static auto* Children(B* b) {
    return reinterpret_cast<std::conditional_t<std::is_const_v<B>, const uint64_t, uint64_t>*>(b);
  }
  template <typename B>
  static auto* Prefixes(B* b) {
    return Children(b) + 4;
  }
  template <typename B>
  static B* SlotAt(B* b, int depth, int i) {
    return b + kHeader + i * SlotSize(depth);
  }
  static uint32_t* RefAt(char* slot, int depth) {
    return reinterpret_cast<uint32_t*>(slot + RefOffset(depth));
  }
  template <typename B>
  static auto* Values(B* b, int depth) {
    return reinterpret_cast<std::conditional_t<std::is_const_v<B>, const uint32_t, uint32_t>*>(
        b + kHeader + Count(Children(b)) * SlotSize(depth));
  }

  static size_t Bytes(int depth, int ns, int nv) {
    return kHeader + ns * SlotSize(depth) + nv * sizeof(uint32_t);
  }
  // Blocks come in size classes a quarter apart, so a node filling up moves
  // to a new block only every few inserts. With exact sizes, keys that come
  // in order (a burst of adjacent addresses) grew one node by one slot per
  // insert: each step freed a block of the previous size, the freed blocks
  // piled up past the compaction threshold within a few hundred inserts, and
  // the table was copied whole again and again.
  static uint32_t SizeClass(uint32_t units) {
    if (units <= 8) return units;
    const int shift = std::bit_width(units) - 3;  // steps of 1/4 to 1/8 of the size
    return ((units + (1u << shift) - 1) >> shift) << shift;
  }
  static uint32_t Units(int depth, int ns, int nv) {
    return SizeClass(BlockArena::UnitsFor(Bytes(depth, ns, nv)));
  }
  static uint32_t Units(const char* b, int depth) {
    return Units(depth, Count(Children(b)), Count(Prefixes(b)));
  }

  static uint32_t NewNode(BlockArena& a) {
    const uint32_t ref = a.Alloc(Units(0, 0, 0));
    std::memset(a.At(ref), 0, kHeader);
    return ref;
  }

  // Grows or shrinks node `ref` by dns slots and dnv values: `edit` gets a
  // block with room for the larger layout and rearranges it in place; the
  // node moves to a block of the new size when the size in units changes.
  template <typename F>
  static void Resize(BlockArena& a, uint32_t& ref, int depth, int dns, int dnv, F&& edit) {
    const char* b = a.At(ref);
    const int ns = Count(Children(b)), nv = Count(Prefixes(b));
    const uint32_t old_units = Units(depth, ns, nv), new_units = Units(depth, ns + dns, nv + dnv);
    if (old_units == new_units) {
      edit(a.At(ref), ns, nv);
      return;
    }
    const uint32_t fresh = a.Alloc(new_units);
    if (new_units > old_units) {
      std::memcpy(a.At(fresh), a.At(ref), Bytes(depth, ns, nv));
      edit(a.At(fresh), ns, nv);
    } else {
      edit(a.At(ref), ns, nv);
      std::memcpy(a.At(fresh), a.At(ref), Bytes(depth, ns + dns, nv + dnv));
    }
    a.Free(ref, old_units);
    ref = fresh;
  }

  static void InsertSlot(BlockArena& a, uint32_t& ref, int depth, unsigned octet,
                         const Slot& slot) {
    const size_t size = SlotSize(depth);
    Resize(a, ref, depth, 1, 0, [&](char* b, int ns, int nv) {
      const int r = Rank(Children(b), octet);
      char* s = b + kHeader;
      std::memmove(s + (ns + 1) * size, s + ns * size, nv * sizeof(uint32_t));
      std::memmove(s + (r + 1) * size, s + r * size, (ns - r) * size);
      Write(s + r * size, depth, slot);
      SetBit(Children(b), octet);
    });
  }

  static void EraseSlot(BlockArena& a, uint32_t& ref, int depth, unsigned octet) {
    const size_t size = SlotSize(depth);
    Resize(a, ref, depth, -1, 0, [&](char* b, int ns, int nv) {
      const int r = Rank(Children(b), octet);
      char* s = b + kHeader;
      std::memmove(s + r * size, s + (r + 1) * size, (ns - r - 1) * size);
      std::memmove(s + (ns - 1) * size, s + ns * size, nv * sizeof(uint32_t));
      ClearBit(Children(b), octet);
    });
  }

  static void InsertValue(BlockArena& a, uint32_t& ref, int depth, unsigned idx, uint32_t value) {
    Resize(a, ref, depth, 0, 1, [&](char* b, int, int nv) {
      const int r = Rank(Prefixes(b), idx);
      uint32_t* vals = Values(b, depth);
      std::memmove(vals + r + 1, vals + r, (nv - r) * sizeof(uint32_t));
      vals[r] = value;
      SetBit(Prefixes(b), idx);
    });
  }

  static void EraseValue(BlockArena& a, uint32_t& ref, int depth, unsigned idx) {
    Resize(a, ref, depth, 0, -1, [&](char* b, int, int nv) {
      const int r = Rank(Prefixes(b), idx);
      uint32_t* vals = Values(b, depth);
      std::memmove(vals + r, vals + r + 1, (nv - r - 1) * sizeof(uint32_t));
      ClearBit(Prefixes(b), idx);
    });
  }

  // Copies the subtree of the node at `ref` and `depth` into `to`, parents
  // before children; `high` is any key that reaches the node.
  static uint32_t Copy(const BlockArena& from, BlockArena& to, uint32_t ref, int depth, Key high) {
    const char* b = from.At(ref);
    const int ns = Count(Children(b)), nv = Count(Prefixes(b));
    const uint32_t fresh = to.Alloc(Units(depth, ns, nv));
    std::memcpy(to.At(fresh), b, Bytes(depth, ns, nv));
    for (int i = 0; i < ns; ++i) {
      char* sp = SlotAt(to.At(fresh), depth, i);
      const Slot s = Full(Read(sp, depth), depth, high);
      if (IsNode(s)) *RefAt(sp, depth) = Copy(from, to, s.Ref, ChildDepth(s), s.Key);
    }
    return fresh;
  }

  // Puts a leaf (with its whole key) into the node `ref` at `depth`.
  static void PlaceLeaf(BlockArena& a, uint32_t& ref, int depth, const Slot& leaf) {
    const unsigned octet = Octet(leaf.Key, depth);
    if (leaf.Len < 8 * (depth + 1)) {
      InsertValue(a, ref, depth, ArtIndex(octet, leaf.Len - 8 * depth), leaf.Ref);
    } else {
      InsertSlot(a, ref, depth, octet, leaf);
    }
  }
};

}  // namespace
}  // namespace marrowgate::index
