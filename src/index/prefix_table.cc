#include "index/prefix_table.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "index/prefix_table_node.h"

namespace marrowgate::index {
namespace {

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
    : popcnt_(bit_count == BitCount::kPopcnt),
      root_(Trie<Bits>::NewNode(arena_)),
      jump_from_(jump_from) {}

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
      const int d = split_depth(s.Key, child_depth);
      if (d == child_depth) {
        ref = T::RefAt(sp, depth);
        depth = child_depth;
        continue;
      }
      // The prefix leaves the child's path above the child: a new node
      // where they part takes both.
      uint32_t fresh = T::NewNode(arena_);
      ++nodes_;
      T::InsertSlot(arena_, fresh, d, T::Octet(s.Key, d), s);
      T::PlaceLeaf(arena_, fresh, d, T::Leaf(key, len, value));
      T::Write(sp, depth, T::NodeSlot(key, d, fresh));
      break;
    }
    if (s.Len == len && s.Key == key) {
      uint32_t* v = T::RefAt(sp, depth);
      const uint32_t old = *v;
      *v = value;
      return old;
    }
    // Two prefixes now share this branch: a node where they part takes both.
    const int d = split_depth(s.Key, s.Len / 8);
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
      if (len < 8 * child_depth || Mask(key, 8 * child_depth) != s.Key) return std::nullopt;
      parent_slot[level + 1] = sp;
      parent_depth[level + 1] = depth;
      node_depth[level + 1] = child_depth;
      ref = T::RefAt(sp, depth);
      continue;
    }
    if (s.Len != len || s.Key != key) return std::nullopt;
    old = s.Ref;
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
  ++compactions_;
  if (!jump_.empty()) RebuildJump();
}

// The longest match for `key` among the node `b` at `depth` and the nodes
// below it on the key's path. `octets` is the key in network byte order.
template <int Bits>
std::optional<typename PrefixTable<Bits>::Match> Walk(const BlockArena& arena, const char* b,
                                                      int depth, typename Trie<Bits>::Key key,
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
      const typename T::Key masked = Table::Mask(key, s.Len);
      if ((masked & low) == (s.Key & low)) return typename Table::Match{masked, s.Len, s.Ref};
      break;
    }
    const int child_depth = T::ChildDepth(s);
    // A child further down holds only keys that agree with its slot's key.
    if (child_depth != depth + 1 && (Table::Mask(key, 8 * child_depth) & low) != (s.Key & low))
      break;
    depth = child_depth;
    b = arena.At(s.Ref);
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
          const Key masked = Mask(key, s.Len);
          if ((masked & low) == (s.Key & low)) return Match{masked, s.Len, s.Ref};
        } else if (const int child_depth = T::ChildDepth(s);
                   child_depth == jd + 2 || (Mask(key, 8 * child_depth) & low) == (s.Key & low)) {
          const char* child = arena_.At(s.Ref);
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
  if (!RefreshJump(first) && jump_first_[first] == kJumpNode)
    FillJump(first, Trie<Bits>::Octet(key, depth + 1));
}

template <int Bits>
auto PrefixTable<Bits>::Branching() const -> std::pair<int, Key> {
  using T = Trie<Bits>;
  const char* root = arena_.At(root_);
  if (Count(T::Children(root)) == 1 && Count(T::Prefixes(root)) == 0) {
    const typename T::Slot s = T::Read(T::SlotAt(root, 0, 0), 0);
    // Both octets the table indexes must lie inside the key.
    if (T::IsNode(s) && T::ChildDepth(s) <= T::kLevels - 2) return {T::ChildDepth(s), s.Key};
  }
  return {0, 0};
}

template <int Bits>
const char* PrefixTable<Bits>::BranchingNode() const {
  using T = Trie<Bits>;
  const char* root = arena_.At(root_);
  if (jump_depth_ == 0) return root;
  return arena_.At(T::Read(T::SlotAt(root, 0, 0), 0).Ref);
}

template <int Bits>
void PrefixTable<Bits>::RebuildJump() {
  const auto [depth, prefix] = Branching();
  jump_depth_ = depth;
  jump_prefix_ = prefix;
  short_prefixes_ = 0;
  for (int len = 0; len < std::min(8 * (depth + 2), Bits + 1); ++len)
    short_prefixes_ += count_by_len_[len];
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
    const typename T::Slot s =
        T::Read(T::SlotAt(node, depth, Rank(T::Children(node), first)), depth);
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
  const char* child = arena_.At(s.Ref);
  if (!TestBit(T::Children(child), second)) {
    e[kEntryLenAt<Bits>] = static_cast<char>(kJumpNone);
    return;
  }
  const Key high = jump_prefix_ | Key{first} << (Bits - 8 - 8 * depth);
  const typename T::Slot cs =
      T::Full(T::Read(T::SlotAt(child, depth + 1, Rank(T::Children(child), second)), depth + 1),
              depth + 1, high);
  T::Write(e.data(), kEntryDepth<Bits>, cs);
}

template class PrefixTable<32>;
template class PrefixTable<128>;

}  // namespace marrowgate::index
