#include "index/prefix_table.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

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
template <int Bits>
struct Trie {
  using Key = typename PrefixTable<Bits>::Key;
  static constexpr int kLevels = Bits / 8;
  // A node slot's len: this plus the child's depth in octets; above any
  // prefix length.
  static constexpr uint8_t kNodeBase = 0xc0;
  static constexpr size_t kHeader = 64;

  // Keys are kept as 32-bit words so that an IPv6 slot is 24 bytes, not the
  // 32 that a 16-byte-aligned __int128 would need.
  // A child node need not sit one level down: where every prefix below a
  // branch shares further octets, the child starts at the octet where they
  // part (path compression), and its slot keeps the key up to there. Without
  // this the provider's /32 or /29 above every IPv6 subscriber route would
  // cost a chain of single-child nodes on each lookup.
  struct Slot {
    uint32_t key[Bits / 32];  // leaf: the masked prefix; node: the key above the child
    uint32_t ref;             // leaf: value; node: block
    uint8_t len;              // leaf: prefix length; node: kNodeBase + child depth
  };

  static bool IsNode(const Slot& s) { return s.len >= kNodeBase; }
  static int ChildDepth(const Slot& s) { return s.len - kNodeBase; }
  static Slot NodeSlot(Key key, int depth, uint32_t ref) {
    Slot s = Leaf(PrefixTable<Bits>::Mask(key, 8 * depth), 0, ref);
    s.len = static_cast<uint8_t>(kNodeBase + depth);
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
      return hi != 0 ? std::countl_zero(hi) / 8 : 8 + std::countl_zero(static_cast<uint64_t>(x)) / 8;
    }
  }

  static Key GetKey(const Slot& s) {
    if constexpr (Bits == 32) {
      return s.key[0];
    } else {
      return Key{s.key[0]} << 96 | Key{s.key[1]} << 64 | Key{s.key[2]} << 32 | s.key[3];
    }
  }
  static Slot Leaf(Key key, int len, uint32_t value) {
    Slot s{};
    for (int i = Bits / 32 - 1; i >= 0; --i) {
      s.key[i] = static_cast<uint32_t>(key);
      if constexpr (Bits > 32) key >>= 32;
    }
    s.ref = value;
    s.len = static_cast<uint8_t>(len);
    return s;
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
  static auto* Slots(B* b) {
    return reinterpret_cast<std::conditional_t<std::is_const_v<B>, const Slot, Slot>*>(b + kHeader);
  }
  template <typename B>
  static auto* Values(B* b) {
    return reinterpret_cast<std::conditional_t<std::is_const_v<B>, const uint32_t, uint32_t>*>(
        b + kHeader + Count(Children(b)) * sizeof(Slot));
  }

  static size_t Bytes(int ns, int nv) { return kHeader + ns * sizeof(Slot) + nv * sizeof(uint32_t); }
  static uint32_t Units(int ns, int nv) { return BlockArena::UnitsFor(Bytes(ns, nv)); }
  static uint32_t Units(const char* b) { return Units(Count(Children(b)), Count(Prefixes(b))); }

  static uint32_t NewNode(BlockArena& a) {
    const uint32_t ref = a.Alloc(Units(0, 0));
    std::memset(a.At(ref), 0, kHeader);
    return ref;
  }

  // Grows or shrinks node `ref` by dns slots and dnv values: `edit` gets a
  // block with room for the larger layout and rearranges it in place; the
  // node moves to a block of the new size when the size in units changes.
  template <typename F>
  static void Resize(BlockArena& a, uint32_t& ref, int dns, int dnv, F&& edit) {
    const char* b = a.At(ref);
    const int ns = Count(Children(b)), nv = Count(Prefixes(b));
    const uint32_t old_units = Units(ns, nv), new_units = Units(ns + dns, nv + dnv);
    if (old_units == new_units) {
      edit(a.At(ref), ns, nv);
      return;
    }
    const uint32_t fresh = a.Alloc(new_units);
    if (new_units > old_units) {
      std::memcpy(a.At(fresh), a.At(ref), Bytes(ns, nv));
      edit(a.At(fresh), ns, nv);
    } else {
      edit(a.At(ref), ns, nv);
      std::memcpy(a.At(fresh), a.At(ref), Bytes(ns + dns, nv + dnv));
    }
    a.Free(ref, old_units);
    ref = fresh;
  }

  static void InsertSlot(BlockArena& a, uint32_t& ref, unsigned octet, const Slot& slot) {
    Resize(a, ref, 1, 0, [&](char* b, int ns, int nv) {
      const int r = Rank(Children(b), octet);
      char* s = b + kHeader;
      std::memmove(s + (ns + 1) * sizeof(Slot), s + ns * sizeof(Slot), nv * sizeof(uint32_t));
      std::memmove(s + (r + 1) * sizeof(Slot), s + r * sizeof(Slot), (ns - r) * sizeof(Slot));
      std::memcpy(s + r * sizeof(Slot), &slot, sizeof(Slot));
      SetBit(Children(b), octet);
    });
  }

  static void EraseSlot(BlockArena& a, uint32_t& ref, unsigned octet) {
    Resize(a, ref, -1, 0, [&](char* b, int ns, int nv) {
      const int r = Rank(Children(b), octet);
      char* s = b + kHeader;
      std::memmove(s + r * sizeof(Slot), s + (r + 1) * sizeof(Slot), (ns - r - 1) * sizeof(Slot));
      std::memmove(s + (ns - 1) * sizeof(Slot), s + ns * sizeof(Slot), nv * sizeof(uint32_t));
      ClearBit(Children(b), octet);
    });
  }

  static void InsertValue(BlockArena& a, uint32_t& ref, unsigned idx, uint32_t value) {
    Resize(a, ref, 0, 1, [&](char* b, int, int nv) {
      const int r = Rank(Prefixes(b), idx);
      uint32_t* vals = Values(b);
      std::memmove(vals + r + 1, vals + r, (nv - r) * sizeof(uint32_t));
      vals[r] = value;
      SetBit(Prefixes(b), idx);
    });
  }

  static void EraseValue(BlockArena& a, uint32_t& ref, unsigned idx) {
    Resize(a, ref, 0, -1, [&](char* b, int, int nv) {
      const int r = Rank(Prefixes(b), idx);
      uint32_t* vals = Values(b);
      std::memmove(vals + r, vals + r + 1, (nv - r - 1) * sizeof(uint32_t));
      ClearBit(Prefixes(b), idx);
    });
  }

  // Copies the subtree at `ref` into `to`, parents before children.
  static uint32_t Copy(const BlockArena& from, BlockArena& to, uint32_t ref) {
    const char* b = from.At(ref);
    const int ns = Count(Children(b)), nv = Count(Prefixes(b));
    const uint32_t fresh = to.Alloc(Units(ns, nv));
    std::memcpy(to.At(fresh), b, Bytes(ns, nv));
    for (int i = 0; i < ns; ++i) {
      Slot& s = Slots(to.At(fresh))[i];
      if (IsNode(s)) s.ref = Copy(from, to, s.ref);
    }
    return fresh;
  }

  // Puts a leaf into the empty node `ref` at `depth`.
  static void PlaceLeaf(BlockArena& a, uint32_t& ref, int depth, const Slot& leaf) {
    const unsigned octet = Octet(GetKey(leaf), depth);
    if (leaf.len < 8 * (depth + 1)) {
      InsertValue(a, ref, ArtIndex(octet, leaf.len - 8 * depth), leaf.ref);
    } else {
      InsertSlot(a, ref, octet, leaf);
    }
  }
};

}  // namespace

template <int Bits>
PrefixTable<Bits>::PrefixTable() : root_(Trie<Bits>::NewNode(arena_)) {}


template <int Bits>
std::optional<uint32_t> PrefixTable<Bits>::Insert(Key key, int len, uint32_t value) {
  using T = Trie<Bits>;
  using Slot = typename T::Slot;
  key = Mask(key, len);
  // The deepest depth at which a new node can hold both this prefix and
  // `other` (a prefix or a child's key above it, `other_octets` octets long).
  auto split_depth = [&](Key other, int other_octets) {
    return std::min({T::FirstDifferentOctet(key, other), len / 8, other_octets, T::kLevels - 1});
  };
  uint32_t* ref = &root_;
  for (int depth = 0;;) {
    char* b = arena_.At(*ref);
    const unsigned octet = T::Octet(key, depth);
    if (len < 8 * (depth + 1)) {
      const unsigned idx = ArtIndex(octet, len - 8 * depth);
      if (TestBit(T::Prefixes(b), idx)) {
        uint32_t& v = T::Values(b)[Rank(T::Prefixes(b), idx)];
        const uint32_t old = v;
        v = value;
        return old;
      }
      T::InsertValue(arena_, *ref, idx, value);
      break;
    }
    if (!TestBit(T::Children(b), octet)) {
      T::InsertSlot(arena_, *ref, octet, T::Leaf(key, len, value));
      break;
    }
    Slot& s = T::Slots(b)[Rank(T::Children(b), octet)];
    if (T::IsNode(s)) {
      const int child_depth = T::ChildDepth(s);
      const int d = split_depth(T::GetKey(s), child_depth);
      if (d == child_depth) {
        ref = &s.ref;
        depth = child_depth;
        continue;
      }
      // The prefix leaves the child's path above the child: a new node
      // where they part takes both. Blocks never move while another is
      // allocated, so `s` stays valid.
      const Slot child = s;
      uint32_t fresh = T::NewNode(arena_);
      ++nodes_;
      T::InsertSlot(arena_, fresh, T::Octet(T::GetKey(child), d), child);
      T::PlaceLeaf(arena_, fresh, d, T::Leaf(key, len, value));
      s = T::NodeSlot(key, d, fresh);
      break;
    }
    if (s.len == len && T::GetKey(s) == key) {
      const uint32_t old = s.ref;
      s.ref = value;
      return old;
    }
    // Two prefixes now share this branch: a node where they part takes both.
    const Slot leaf = s;
    const int d = split_depth(T::GetKey(leaf), leaf.len / 8);
    uint32_t fresh = T::NewNode(arena_);
    ++nodes_;
    T::PlaceLeaf(arena_, fresh, d, leaf);
    T::PlaceLeaf(arena_, fresh, d, T::Leaf(key, len, value));
    s = T::NodeSlot(key, d, fresh);
    break;
  }
  ++size_;
  MaybeCompact();
  return std::nullopt;
}

template <int Bits>
std::optional<uint32_t> PrefixTable<Bits>::Delete(Key key, int len) {
  using T = Trie<Bits>;
  using Slot = typename T::Slot;
  key = Mask(key, len);
  // The nodes on the way down, by level: their depth and the slot pointing
  // at them (none for the root).
  Slot* parent_slot[T::kLevels] = {};
  int node_depth[T::kLevels] = {};
  uint32_t* ref = &root_;
  std::optional<uint32_t> old;
  int level = 0;
  for (;; ++level) {
    const int depth = node_depth[level];
    char* b = arena_.At(*ref);
    const unsigned octet = T::Octet(key, depth);
    if (len < 8 * (depth + 1)) {
      const unsigned idx = ArtIndex(octet, len - 8 * depth);
      if (!TestBit(T::Prefixes(b), idx)) return std::nullopt;
      old = T::Values(b)[Rank(T::Prefixes(b), idx)];
      T::EraseValue(arena_, *ref, idx);
      break;
    }
    if (!TestBit(T::Children(b), octet)) return std::nullopt;
    Slot& s = T::Slots(b)[Rank(T::Children(b), octet)];
    if (T::IsNode(s)) {
      const int child_depth = T::ChildDepth(s);
      if (len < 8 * child_depth || Mask(key, 8 * child_depth) != T::GetKey(s)) return std::nullopt;
      parent_slot[level + 1] = &s;
      node_depth[level + 1] = child_depth;
      ref = &s.ref;
      continue;
    }
    if (s.len != len || T::GetKey(s) != key) return std::nullopt;
    old = s.ref;
    T::EraseSlot(arena_, *ref, octet);
    break;
  }
  --size_;

  // Bottom up: drop emptied nodes, and put what is left of a node with a
  // single entry (a prefix, a leaf or a child node) into its parent's slot.
  for (; level > 0; --level) {
    Slot* ps = parent_slot[level];
    const int depth = node_depth[level];
    const char* b = arena_.At(ps->ref);
    const int ns = Count(T::Children(b)), nv = Count(T::Prefixes(b));
    if (ns + nv > 1) break;
    Slot only{};
    if (nv == 1) {
      const uint64_t* pbm = T::Prefixes(b);
      unsigned idx = 0;
      for (unsigned w = 0; w < 4; ++w) {
        if (pbm[w] != 0) idx = w * 64 + static_cast<unsigned>(std::countr_zero(pbm[w]));
      }
      const int l = std::bit_width(idx) - 1;
      const Key octet_bits = Key{idx ^ (1u << l)} << (8 - l);
      const Key lkey = Mask(key, 8 * depth) | octet_bits << (Bits - 8 - 8 * depth);
      only = T::Leaf(lkey, 8 * depth + l, T::Values(b)[0]);
    } else if (ns == 1) {
      only = T::Slots(b)[0];
    }
    arena_.Free(ps->ref, T::Units(b));
    --nodes_;
    if (ns + nv == 1) {
      *ps = only;
      break;  // the parent keeps as many entries as before
    }
    uint32_t& up = level == 1 ? root_ : parent_slot[level - 1]->ref;
    T::EraseSlot(arena_, up, T::Octet(key, node_depth[level - 1]));
  }
  MaybeCompact();
  return old;
}

template <int Bits>
void PrefixTable<Bits>::MaybeCompact() {
  // Keeps free space under a quarter of the live bytes (plus a floor, so
  // small tables never bother). Amortised: the copy costs the live bytes and
  // comes only after a quarter as many again have been freed.
  constexpr size_t kMinWaste = size_t{256} << 10;
  if (arena_.wasted() < kMinWaste || arena_.wasted() < arena_.live() / 4) return;
  BlockArena fresh;
  root_ = Trie<Bits>::Copy(arena_, fresh, root_);
  arena_ = std::move(fresh);
}


template <int Bits>
auto PrefixTable<Bits>::Lookup(Key key) const -> std::optional<Match> {
  using T = Trie<Bits>;
  // Octets by depth (the key in network byte order), so that each step
  // indexes rather than shifts 128 bits.
  uint8_t octets[T::kLevels];
  if constexpr (Bits == 32) {
    const uint32_t be = __builtin_bswap32(key);
    std::memcpy(octets, &be, 4);
  } else {
    const uint64_t be[2] = {__builtin_bswap64(static_cast<uint64_t>(key >> 64)),
                            __builtin_bswap64(static_cast<uint64_t>(key))};
    std::memcpy(octets, be, 16);
  }
  // The nodes on the key's path and their depths.
  const char* path[T::kLevels];
  int path_depth[T::kLevels];
  const char* b = arena_.At(root_);
  int depth = 0;
  int level = 0;
  for (;; ++level) {
    path[level] = b;
    path_depth[level] = depth;
    const unsigned octet = octets[depth];
    const uint64_t* children = T::Children(b);
    if (!TestBit(children, octet)) break;
    const typename T::Slot& s = T::Slots(b)[Rank(children, octet)];
    if (!T::IsNode(s)) {
      // A leaf is longer than anything in the nodes above it.
      if (Mask(key, s.len) == T::GetKey(s)) return Match{T::GetKey(s), s.len, s.ref};
      break;
    }
    const int child_depth = T::ChildDepth(s);
    // A child further down holds only keys that agree with its slot's key.
    if (child_depth != depth + 1 && Mask(key, 8 * child_depth) != T::GetKey(s)) break;
    depth = child_depth;
    b = arena_.At(s.ref);
    // Fetch the start of the child's slots together with its bitmaps rather
    // than after them: for the small nodes deep in a large table this turns
    // two dependent cache misses into one.
    __builtin_prefetch(b + 64);
    __builtin_prefetch(b + 128);
    __builtin_prefetch(b + 192);
  }
  for (; level >= 0; --level) {
    const uint64_t* prefixes = T::Prefixes(path[level]);
    const int d = path_depth[level];
    const unsigned octet = octets[d];
    const int l = LongestInNode(prefixes, octet);
    if (l < 0) continue;
    const int len = 8 * d + l;
    return Match{Mask(key, len), len, T::Values(path[level])[Rank(prefixes, ArtIndex(octet, l))]};
  }
  return std::nullopt;
}

template class PrefixTable<32>;
template class PrefixTable<128>;

}  // namespace marrowgate::index
