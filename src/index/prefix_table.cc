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
    Key key = 0;    // leaf: the masked prefix; node: the key above the child
    uint32_t ref = 0;  // leaf: value; node: block
    uint8_t len = 0;   // leaf: prefix length; node: kNodeBase + child depth
  };

  static bool IsNode(const Slot& s) { return s.len >= kNodeBase; }
  static int ChildDepth(const Slot& s) { return s.len - kNodeBase; }
  static Slot Leaf(Key key, int len, uint32_t value) { return {key, value, static_cast<uint8_t>(len)}; }
  static Slot NodeSlot(Key key, int depth, uint32_t ref) {
    return {PrefixTable<Bits>::Mask(key, 8 * depth), ref, static_cast<uint8_t>(kNodeBase + depth)};
  }

  // The key bits of the octets from `depth` on.
  static Key LowMask(int depth) { return depth == 0 ? ~Key{0} : (Key{1} << (Bits - 8 * depth)) - 1; }

  static size_t SlotSize(int depth) { return depth < kNarrowFrom ? kWide : kNarrow; }
  static size_t RefOffset(int depth) {
    if (depth < kNarrowFrom) return Bits / 8;
    return Bits == 32 ? 0 : 12;
  }

  static Slot Read(const char* p, int depth) {
    Slot s;
    if (depth < kNarrowFrom) {
      if constexpr (Bits == 32) {
        std::memcpy(&s.key, p, 4);
      } else {
        uint32_t w[4];
        std::memcpy(w, p, 16);
        s.key = Key{w[0]} << 96 | Key{w[1]} << 64 | Key{w[2]} << 32 | w[3];
      }
      std::memcpy(&s.ref, p + Bits / 8, 4);
      s.len = static_cast<uint8_t>(p[Bits / 8 + 4]);
    } else if constexpr (Bits == 32) {
      uint32_t w[2];
      std::memcpy(w, p, 8);
      s.ref = w[0];
      s.key = w[1] >> 8;
      s.len = static_cast<uint8_t>(w[1]);
    } else {
      uint64_t lo;
      uint32_t mid;
      std::memcpy(&lo, p, 8);
      std::memcpy(&mid, p + 8, 4);
      std::memcpy(&s.ref, p + 12, 4);
      s.key = Key{mid >> 8} << 64 | lo;
      s.len = static_cast<uint8_t>(mid);
    }
    return s;
  }

  static void Write(char* p, int depth, const Slot& s) {
    if (depth < kNarrowFrom) {
      if constexpr (Bits == 32) {
        std::memcpy(p, &s.key, 4);
      } else {
        const uint32_t w[4] = {static_cast<uint32_t>(s.key >> 96), static_cast<uint32_t>(s.key >> 64),
                               static_cast<uint32_t>(s.key >> 32), static_cast<uint32_t>(s.key)};
        std::memcpy(p, w, 16);
      }
      std::memcpy(p + Bits / 8, &s.ref, 4);
      p[Bits / 8 + 4] = static_cast<char>(s.len);
      std::memset(p + Bits / 8 + 5, 0, 3);
    } else if constexpr (Bits == 32) {
      const uint32_t w[2] = {s.ref, (s.key & 0xffffff) << 8 | s.len};
      std::memcpy(p, w, 8);
    } else {
      const auto lo = static_cast<uint64_t>(s.key);
      const uint32_t mid = (static_cast<uint32_t>(s.key >> 64) & 0xffffff) << 8 | s.len;
      std::memcpy(p, &lo, 8);
      std::memcpy(p + 8, &mid, 4);
      std::memcpy(p + 12, &s.ref, 4);
    }
  }

  // The slot's whole key, its upper octets taken from `high`, any key that
  // reached the slot's node.
  static Slot Full(Slot s, int depth, Key high) {
    const Key low = LowMask(depth);
    s.key = (high & ~low) | (s.key & low);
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
  static uint32_t Units(int depth, int ns, int nv) { return BlockArena::UnitsFor(Bytes(depth, ns, nv)); }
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

  static void InsertSlot(BlockArena& a, uint32_t& ref, int depth, unsigned octet, const Slot& slot) {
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
      if (IsNode(s)) *RefAt(sp, depth) = Copy(from, to, s.ref, ChildDepth(s), s.key);
    }
    return fresh;
  }

  // Puts a leaf (with its whole key) into the node `ref` at `depth`.
  static void PlaceLeaf(BlockArena& a, uint32_t& ref, int depth, const Slot& leaf) {
    const unsigned octet = Octet(leaf.key, depth);
    if (leaf.len < 8 * (depth + 1)) {
      InsertValue(a, ref, depth, ArtIndex(octet, leaf.len - 8 * depth), leaf.ref);
    } else {
      InsertSlot(a, ref, depth, octet, leaf);
    }
  }
};

// Runs `body(args...)` compiled with POPCNT. A target attribute covers only
// the code inside its own function, so `flatten` pulls the whole body in,
// down to the bit counts; calls it cannot inline (into other files, or
// recursive) stay plain x86-64, slower but right, like everything else in the
// package.
template <typename F, typename... Args>
#if defined(__x86_64__)
[[gnu::flatten, gnu::target("popcnt")]]
#else
[[gnu::flatten]]
#endif
auto WithPopcnt(F body, Args... args) {
  return body(args...);
}

// Runs `body(args...)` as built. Out of line like WithPopcnt, so that the
// public functions that choose between them stay a test and a jump.
template <typename F, typename... Args>
[[gnu::noinline]] auto Portable(F body, Args... args) {
  return body(args...);
}

}  // namespace

BitCount CpuBitCount() {
#if defined(__x86_64__)
  // Needed when a table is built by a static initializer, before the
  // run-time has probed the CPU itself.
  __builtin_cpu_init();
  return __builtin_cpu_supports("popcnt") ? BitCount::kPopcnt : BitCount::kPortable;
#else
  return BitCount::kPortable;
#endif
}

template <int Bits>
PrefixTable<Bits>::PrefixTable(size_t jump_from, BitCount bit_count)
    : popcnt_(bit_count == BitCount::kPopcnt), root_(Trie<Bits>::NewNode(arena_)), jump_from_(jump_from) {}

template <int Bits>
std::optional<uint32_t> PrefixTable<Bits>::Insert(Key key, int len, uint32_t value) {
  constexpr auto body = [](PrefixTable* t, Key key, int len, uint32_t value) {
    const std::optional<uint32_t> old = t->InsertImpl(key, len, value);
    t->Changed(Mask(key, len), len, old ? 0 : 1);
    return old;
  };
  return popcnt_ ? WithPopcnt(body, this, key, len, value) : Portable(body, this, key, len, value);
}

template <int Bits>
std::optional<uint32_t> PrefixTable<Bits>::Delete(Key key, int len) {
  constexpr auto body = [](PrefixTable* t, Key key, int len) {
    const std::optional<uint32_t> old = t->DeleteImpl(key, len);
    if (old) t->Changed(Mask(key, len), len, -1);
    return old;
  };
  return popcnt_ ? WithPopcnt(body, this, key, len) : Portable(body, this, key, len);
}

template <int Bits>
auto PrefixTable<Bits>::Lookup(Key key) const -> std::optional<Match> {
  constexpr auto body = [](const PrefixTable* t, Key key) { return t->LookupImpl(key); };
  return popcnt_ ? WithPopcnt(body, this, key) : Portable(body, this, key);
}

template <int Bits>
std::optional<uint32_t> PrefixTable<Bits>::InsertImpl(Key key, int len, uint32_t value) {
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
        uint32_t& v = T::Values(b, depth)[Rank(T::Prefixes(b), idx)];
        const uint32_t old = v;
        v = value;
        return old;
      }
      T::InsertValue(arena_, *ref, depth, idx, value);
      break;
    }
    if (!TestBit(T::Children(b), octet)) {
      T::InsertSlot(arena_, *ref, depth, octet, T::Leaf(key, len, value));
      break;
    }
    // The arena never moves blocks, and this one is not resized below, so
    // `sp` stays valid while other nodes are allocated.
    char* sp = T::SlotAt(b, depth, Rank(T::Children(b), octet));
    const Slot s = T::Full(T::Read(sp, depth), depth, key);
    if (T::IsNode(s)) {
      const int child_depth = T::ChildDepth(s);
      const int d = split_depth(s.key, child_depth);
      if (d == child_depth) {
        ref = T::RefAt(sp, depth);
        depth = child_depth;
        continue;
      }
      // The prefix leaves the child's path above the child: a new node
      // where they part takes both.
      uint32_t fresh = T::NewNode(arena_);
      ++nodes_;
      T::InsertSlot(arena_, fresh, d, T::Octet(s.key, d), s);
      T::PlaceLeaf(arena_, fresh, d, T::Leaf(key, len, value));
      T::Write(sp, depth, T::NodeSlot(key, d, fresh));
      break;
    }
    if (s.len == len && s.key == key) {
      uint32_t* v = T::RefAt(sp, depth);
      const uint32_t old = *v;
      *v = value;
      return old;
    }
    // Two prefixes now share this branch: a node where they part takes both.
    const int d = split_depth(s.key, s.len / 8);
    uint32_t fresh = T::NewNode(arena_);
    ++nodes_;
    T::PlaceLeaf(arena_, fresh, d, s);
    T::PlaceLeaf(arena_, fresh, d, T::Leaf(key, len, value));
    T::Write(sp, depth, T::NodeSlot(key, d, fresh));
    break;
  }
  ++size_;
  MaybeCompact();
  return std::nullopt;
}

template <int Bits>
std::optional<uint32_t> PrefixTable<Bits>::DeleteImpl(Key key, int len) {
  using T = Trie<Bits>;
  using Slot = typename T::Slot;
  key = Mask(key, len);
  // The nodes on the way down, by level: their depth, and the slot pointing
  // at them with that slot's node's depth (none for the root).
  char* parent_slot[T::kLevels] = {};
  int parent_depth[T::kLevels] = {};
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
      old = T::Values(b, depth)[Rank(T::Prefixes(b), idx)];
      T::EraseValue(arena_, *ref, depth, idx);
      break;
    }
    if (!TestBit(T::Children(b), octet)) return std::nullopt;
    char* sp = T::SlotAt(b, depth, Rank(T::Children(b), octet));
    const Slot s = T::Full(T::Read(sp, depth), depth, key);
    if (T::IsNode(s)) {
      const int child_depth = T::ChildDepth(s);
      if (len < 8 * child_depth || Mask(key, 8 * child_depth) != s.key) return std::nullopt;
      parent_slot[level + 1] = sp;
      parent_depth[level + 1] = depth;
      node_depth[level + 1] = child_depth;
      ref = T::RefAt(sp, depth);
      continue;
    }
    if (s.len != len || s.key != key) return std::nullopt;
    old = s.ref;
    T::EraseSlot(arena_, *ref, depth, octet);
    break;
  }
  --size_;

  // Bottom up: drop emptied nodes, and put what is left of a node with a
  // single entry (a prefix, a leaf or a child node) into its parent's slot.
  for (; level > 0; --level) {
    char* ps = parent_slot[level];
    const int pdepth = parent_depth[level];
    const int depth = node_depth[level];
    uint32_t* node = T::RefAt(ps, pdepth);
    const char* b = arena_.At(*node);
    const int ns = Count(T::Children(b)), nv = Count(T::Prefixes(b));
    if (ns + nv > 1) break;
    Slot only;
    if (nv == 1) {
      const uint64_t* pbm = T::Prefixes(b);
      unsigned idx = 0;
      for (unsigned w = 0; w < 4; ++w) {
        if (pbm[w] != 0) idx = w * 64 + static_cast<unsigned>(std::countr_zero(pbm[w]));
      }
      const int l = std::bit_width(idx) - 1;
      const Key octet_bits = Key{idx ^ (1u << l)} << (8 - l);
      const Key lkey = Mask(key, 8 * depth) | octet_bits << (Bits - 8 - 8 * depth);
      only = T::Leaf(lkey, 8 * depth + l, T::Values(b, depth)[0]);
    } else if (ns == 1) {
      only = T::Full(T::Read(T::SlotAt(b, depth, 0), depth), depth, key);
    }
    arena_.Free(*node, T::Units(b, depth));
    --nodes_;
    if (ns + nv == 1) {
      T::Write(ps, pdepth, only);
      break;  // the parent keeps as many entries as before
    }
    uint32_t& up = level == 1 ? root_ : *T::RefAt(parent_slot[level - 1], parent_depth[level - 1]);
    T::EraseSlot(arena_, up, pdepth, T::Octet(key, pdepth));
  }
  MaybeCompact();
  return old;
}

template <int Bits>
void PrefixTable<Bits>::MaybeCompact() {
  // Keeps free space under an eighth of the live bytes (plus a floor, so
  // small tables never bother). Amortised: the copy costs the live bytes and
  // comes only after an eighth as many again have been freed.
  constexpr size_t kMinWaste = size_t{256} << 10;
  if (arena_.wasted() < kMinWaste || arena_.wasted() < arena_.live() / 8) return;
  BlockArena fresh;
  root_ = Trie<Bits>::Copy(arena_, fresh, root_, 0, 0);
  arena_ = std::move(fresh);
  if (!jump_.empty()) RebuildJump();
}

// The longest match for `key` among the node `b` at `depth` and the nodes
// below it on the key's path. `octets` is the key in network byte order.
template <int Bits>
std::optional<typename PrefixTable<Bits>::Match> Walk(const BlockArena& arena, const char* b, int depth,
                                                      typename Trie<Bits>::Key key,
                                                      const uint8_t* octets) {
  using T = Trie<Bits>;
  using Table = PrefixTable<Bits>;
  // The nodes on the key's path and their depths.
  const char* path[T::kLevels];
  int path_depth[T::kLevels];
  int level = 0;
  for (;; ++level) {
    path[level] = b;
    path_depth[level] = depth;
    const unsigned octet = octets[depth];
    const uint64_t* children = T::Children(b);
    if (!TestBit(children, octet)) break;
    const typename T::Slot s = T::Read(T::SlotAt(b, depth, Rank(children, octet)), depth);
    // Only the octets from this depth on are stored, and only they can differ.
    const typename T::Key low = T::LowMask(depth);
    if (!T::IsNode(s)) {
      // A leaf is longer than anything in the nodes above it.
      const typename T::Key masked = Table::Mask(key, s.len);
      if ((masked & low) == (s.key & low)) return typename Table::Match{masked, s.len, s.ref};
      break;
    }
    const int child_depth = T::ChildDepth(s);
    // A child further down holds only keys that agree with its slot's key.
    if (child_depth != depth + 1 && (Table::Mask(key, 8 * child_depth) & low) != (s.key & low)) break;
    depth = child_depth;
    b = arena.At(s.ref);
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
    return typename Table::Match{Table::Mask(key, len), len,
                                 T::Values(path[level], d)[Rank(prefixes, ArtIndex(octet, l))]};
  }
  return std::nullopt;
}

// Jump table entries hold a slot in the encoding of this depth: narrow for
// IPv4, wide (the whole key) for IPv6.
template <int Bits>
constexpr int kEntryDepth = Bits == 32 ? 1 : 0;
// Where an entry's length byte, which also carries the kinds, sits.
template <int Bits>
constexpr size_t kEntryLenAt = Bits == 32 ? 4 : 20;

template <int Bits>
auto PrefixTable<Bits>::LookupImpl(Key key) const -> std::optional<Match> {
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
  if (const int jd = jump_depth_; jd >= 0) {
    // Everything stored lies under the prefix above the branching node.
    if (jd > 0 && Mask(key, 8 * jd) != jump_prefix_) return std::nullopt;
    const std::array<char, kJumpEntry>& e = jump_[octets[jd] << 8 | octets[jd + 1]];
    const auto kind = static_cast<uint8_t>(e[kEntryLenAt<Bits>]);
    if (kind != kJumpOther) {
      if (kind != kJumpNone) {
        // The slot the two octets lead to: a leaf, or the next node.
        const typename T::Slot s = T::Read(e.data(), kEntryDepth<Bits>);
        const Key low = T::LowMask(jd + 1);
        if (!T::IsNode(s)) {
          const Key masked = Mask(key, s.len);
          if ((masked & low) == (s.key & low)) return Match{masked, s.len, s.ref};
        } else if (const int child_depth = T::ChildDepth(s);
                   child_depth == jd + 2 || (Mask(key, 8 * child_depth) & low) == (s.key & low)) {
          const char* child = arena_.At(s.ref);
          __builtin_prefetch(child + 64);
          __builtin_prefetch(child + 128);
          __builtin_prefetch(child + 192);
          if (auto m = Walk<Bits>(arena_, child, child_depth, key, octets)) return m;
        }
      }
      // Nothing below the two octets: only a shorter prefix can match.
      if (short_prefixes_ == 0) return std::nullopt;
    }
  }
  return Walk<Bits>(arena_, arena_.At(root_), 0, key, octets);
}

template <int Bits>
void PrefixTable<Bits>::Changed(Key key, int len, int added) {
  count_by_len_[len] += added;
  if (jump_.empty()) {
    if (size_ >= jump_from_) RebuildJump();
    return;
  }
  if (size_ < jump_from_ / 4) {
    jump_ = {};
    jump_depth_ = -1;
    return;
  }
  const auto [depth, prefix] = Branching();
  if (depth != jump_depth_ || prefix != jump_prefix_) {
    RebuildJump();
    return;
  }
  if (len < 8 * (depth + 2)) short_prefixes_ += added;
  const unsigned first = Trie<Bits>::Octet(key, depth);
  if (!RefreshJump(first) && jump_first_[first] == kJumpNode) FillJump(first, Trie<Bits>::Octet(key, depth + 1));
}

template <int Bits>
auto PrefixTable<Bits>::Branching() const -> std::pair<int, Key> {
  using T = Trie<Bits>;
  const char* root = arena_.At(root_);
  if (Count(T::Children(root)) == 1 && Count(T::Prefixes(root)) == 0) {
    const typename T::Slot s = T::Read(T::SlotAt(root, 0, 0), 0);
    // Both octets the table indexes must lie inside the key.
    if (T::IsNode(s) && T::ChildDepth(s) <= T::kLevels - 2) return {T::ChildDepth(s), s.key};
  }
  return {0, 0};
}

template <int Bits>
const char* PrefixTable<Bits>::BranchingNode() const {
  using T = Trie<Bits>;
  const char* root = arena_.At(root_);
  if (jump_depth_ == 0) return root;
  return arena_.At(T::Read(T::SlotAt(root, 0, 0), 0).ref);
}

template <int Bits>
void PrefixTable<Bits>::RebuildJump() {
  const auto [depth, prefix] = Branching();
  jump_depth_ = depth;
  jump_prefix_ = prefix;
  short_prefixes_ = 0;
  for (int len = 0; len < std::min(8 * (depth + 2), Bits + 1); ++len) short_prefixes_ += count_by_len_[len];
  jump_.resize(size_t{1} << 16);
  jump_first_.fill(kJumpUnknown);
  for (unsigned first = 0; first < 256; ++first) RefreshJump(first);
}

template <int Bits>
bool PrefixTable<Bits>::RefreshJump(unsigned first) {
  using T = Trie<Bits>;
  const char* node = BranchingNode();
  const int depth = jump_depth_;
  uint8_t kind = kJumpNone;
  if (TestBit(T::Children(node), first)) {
    const typename T::Slot s = T::Read(T::SlotAt(node, depth, Rank(T::Children(node), first)), depth);
    kind = T::IsNode(s) && T::ChildDepth(s) == depth + 1 ? kJumpNode : kJumpOther;
  }
  if (kind == jump_first_[first]) return false;
  jump_first_[first] = kind;
  for (unsigned second = 0; second < 256; ++second) FillJump(first, second);
  return true;
}

template <int Bits>
void PrefixTable<Bits>::FillJump(unsigned first, unsigned second) {
  using T = Trie<Bits>;
  std::array<char, kJumpEntry>& e = jump_[first << 8 | second];
  e.fill(0);
  const uint8_t kind = jump_first_[first];
  if (kind != kJumpNode) {
    e[kEntryLenAt<Bits>] = static_cast<char>(kind);
    return;
  }
  const int depth = jump_depth_;
  const char* node = BranchingNode();
  const typename T::Slot s = T::Read(T::SlotAt(node, depth, Rank(T::Children(node), first)), depth);
  const char* child = arena_.At(s.ref);
  if (!TestBit(T::Children(child), second)) {
    e[kEntryLenAt<Bits>] = static_cast<char>(kJumpNone);
    return;
  }
  const Key high = jump_prefix_ | Key{first} << (Bits - 8 - 8 * depth);
  const typename T::Slot cs =
      T::Full(T::Read(T::SlotAt(child, depth + 1, Rank(T::Children(child), second)), depth + 1), depth + 1, high);
  T::Write(e.data(), kEntryDepth<Bits>, cs);
}

template class PrefixTable<32>;
template class PrefixTable<128>;

}  // namespace marrowgate::index
