#include "index/prefix_table.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace marrowgate::index {
namespace {

using Table4 = PrefixTable<32>;
using Match4 = Table4::Match;

constexpr uint32_t V4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

TEST(PrefixTableTest, LongestMatchAcrossStrideBoundaries) {
  Table4 t;
  // Lengths on both sides of each 8-bit stride, a default route, and
  // prefixes that share a branch so leaves are pushed into nodes.
  const std::vector<std::pair<std::pair<uint32_t, int>, uint32_t>> stored = {
      {{V4(0, 0, 0, 0), 0}, 1},    {{V4(10, 0, 0, 0), 7}, 2},    {{V4(10, 0, 0, 0), 8}, 3},
      {{V4(10, 0, 0, 0), 9}, 4},   {{V4(10, 1, 0, 0), 16}, 5},   {{V4(10, 1, 2, 0), 23}, 6},
      {{V4(10, 1, 2, 0), 24}, 7},  {{V4(10, 1, 2, 128), 25}, 8}, {{V4(10, 1, 2, 3), 32}, 9},
      {{V4(10, 1, 2, 4), 31}, 10}, {{V4(10, 1, 3, 7), 32}, 11},  {{V4(192, 168, 9, 9), 32}, 12},
  };
  for (const auto& [p, v] : stored) EXPECT_FALSE(t.Insert(p.first, p.second, v).has_value());
  EXPECT_EQ(t.size(), stored.size());

  struct Case {
    uint32_t Addr;
    uint32_t WantKey;
    int WantLen;
    uint32_t WantValue;
  };
  const Case cases[] = {
      {V4(10, 1, 2, 3), V4(10, 1, 2, 3), 32, 9},   // exact leaf in a split node
      {V4(10, 1, 2, 5), V4(10, 1, 2, 4), 31, 10},  // /31 leaf next to it
      {V4(10, 1, 2, 6), V4(10, 1, 2, 0), 24, 7},   // falls back to the /24
      {V4(10, 1, 2, 200), V4(10, 1, 2, 128), 25, 8},
      {V4(10, 1, 3, 7), V4(10, 1, 3, 7), 32, 11},  // leaf beside the node
      {V4(10, 1, 3, 8), V4(10, 1, 2, 0), 23, 6},   // leaf misses: back to the /23
      {V4(10, 1, 200, 1), V4(10, 1, 0, 0), 16, 5},
      {V4(10, 100, 0, 1), V4(10, 0, 0, 0), 9, 4},
      {V4(10, 200, 0, 1), V4(10, 0, 0, 0), 8, 3},
      {V4(11, 0, 0, 1), V4(10, 0, 0, 0), 7, 2},
      {V4(192, 168, 9, 9), V4(192, 168, 9, 9), 32, 12},
      {V4(192, 168, 9, 8), 0, 0, 1},  // lone leaf misses: default route
      {V4(255, 255, 255, 255), 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Addr);
    const auto m = t.Lookup(c.Addr);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->Key, c.WantKey);
    EXPECT_EQ(m->Len, c.WantLen);
    EXPECT_EQ(m->Value, c.WantValue);
  }

  EXPECT_EQ(t.Delete(V4(0, 0, 0, 0), 0), 1u);
  EXPECT_FALSE(t.Lookup(V4(192, 168, 9, 8)).has_value());
}

TEST(PrefixTableTest, InsertReplacesAndDeleteNeedsTheExactPrefix) {
  Table4 t;
  // Host bits are cleared on the way in.
  EXPECT_FALSE(t.Insert(V4(10, 0, 0, 9), 24, 1).has_value());
  EXPECT_EQ(t.Insert(V4(10, 0, 0, 0), 24, 2), 1u);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_FALSE(t.Insert(V4(10, 0, 0, 9), 32, 3).has_value());
  EXPECT_EQ(t.Insert(V4(10, 0, 0, 9), 32, 4), 3u);

  EXPECT_FALSE(t.Delete(V4(10, 0, 0, 0), 25).has_value());
  EXPECT_FALSE(t.Delete(V4(10, 0, 0, 8), 32).has_value());
  EXPECT_FALSE(t.Delete(V4(10, 0, 0, 0), 16).has_value());
  EXPECT_EQ(t.Delete(V4(10, 0, 0, 77), 24), 2u);
  EXPECT_FALSE(t.Delete(V4(10, 0, 0, 0), 24).has_value());
  EXPECT_FALSE(t.Lookup(V4(10, 0, 0, 1)).has_value());
  EXPECT_EQ(t.Delete(V4(10, 0, 0, 9), 32), 4u);
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(t.node_count(), 1u);
}

// Subscriber routes share the provider's leading octets: nodes appear only
// where stored prefixes part, and lookups must still check the octets a node
// skips.
TEST(PrefixTableTest, SharedLeadingOctetsCostNoNodes) {
  using Table6 = PrefixTable<128>;
  auto v6 = [](uint64_t hi, uint64_t lo) { return Uint128{hi} << 64 | lo; };
  const Uint128 host1 = v6(0x20010db800000001, 1), host2 = v6(0x20010db800000001, 2);
  const Uint128 net64 = v6(0x20010db800000002, 0), net48 = v6(0x20010db800000000, 0);
  Table6 t;
  t.Insert(host1, 128, 1);
  t.Insert(host2, 128, 2);
  EXPECT_EQ(t.node_count(), 2u) << "one node where the two hosts part, under the root";
  t.Insert(net64, 64, 3);
  t.Insert(net48, 48, 4);
  EXPECT_EQ(t.node_count(), 4u);

  struct Case {
    Uint128 Addr;
    std::optional<uint32_t> Want;
  };
  const Case cases[] = {
      {host1, 1},
      {host2, 2},
      {v6(0x20010db800000001, 3), 4},                   // no host: the /48
      {v6(0x20010db800000001, 0xffff000000000001), 4},  // differs in skipped octets
      {v6(0x20010db800000002, 77), 3},
      {v6(0x20010db900000001, 1), std::nullopt},  // outside every prefix
  };
  auto value = [&t](Uint128 a) -> std::optional<uint32_t> {
    const auto m = t.Lookup(a);
    return m ? std::optional<uint32_t>(m->Value) : std::nullopt;
  };
  for (const Case& c : cases) EXPECT_EQ(value(c.Addr), c.Want) << static_cast<uint64_t>(c.Addr);

  // Deleting folds the nodes back.
  EXPECT_EQ(t.Delete(net48, 48), 4u);
  EXPECT_EQ(t.node_count(), 3u);
  EXPECT_EQ(value(v6(0x20010db800000001, 3)), std::nullopt);
  EXPECT_EQ(t.Delete(net64, 64), 3u);
  EXPECT_EQ(t.node_count(), 2u);
  EXPECT_EQ(value(host2), 2u);
  EXPECT_EQ(value(v6(0x20010db800000002, 2)), std::nullopt);
}

TEST(PrefixTableTest, MemoryComesBackAfterDeletes) {
  // Freed node blocks are only reused for equal sizes; past a threshold the
  // table moves its nodes into fresh memory, which must keep every entry.
  Table4 t;
  std::vector<uint32_t> keys;
  for (uint32_t i = 0; i < 300000; ++i) {
    keys.push_back(i * 2654435761u);  // distinct, spread over the space
    t.Insert(keys.back(), 32, i);
  }
  const size_t full = t.reserved_bytes();
  const size_t kept = 1000;
  for (size_t i = kept; i < keys.size(); ++i) t.Delete(keys[i], 32);
  EXPECT_LT(t.reserved_bytes(), full / 10);
  EXPECT_LT(t.reserved_bytes(), 2 * t.live_bytes() + (size_t{1} << 20));
  for (size_t i = 0; i < kept; ++i) {
    const auto m = t.Lookup(keys[i]);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->Value, i);
  }
  for (size_t i = 0; i < kept; ++i) t.Delete(keys[i], 32);
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(t.node_count(), 1u);
}

TEST(PrefixTableTest, KeysInOrderFillNodesWithoutRepeatedCompactions) {
  // Subscribers' addresses often come in order (a pool handed out, a state
  // file read back): each insert then grows the same node by one entry.
  // Growing must not leave so many freed blocks behind that the table keeps
  // copying itself.
  using Table6 = PrefixTable<128>;
  const Uint128 ll = Uint128{0xfe80000000000000} << 64 | 0x00005efffe000000;
  const Uint128 pool = Uint128{0x20010db840000000} << 64;
  Table6 t;
  Table4 t4;
  constexpr uint32_t kKeys = 100000;
  for (uint32_t i = 0; i < kKeys; ++i) {
    t.Insert(ll | i, 128, i);                  // link-local hosts
    t.Insert(pool | Uint128{i} << 72, 56, i);  // a /56 each
    t4.Insert(0x64400000u | i, 32, i);         // IPv4 hosts
  }
  EXPECT_EQ(t.size(), 2 * kKeys);
  EXPECT_LE(t.compactions(), 2u);
  EXPECT_LE(t4.compactions(), 2u);
  for (uint32_t i = 0; i < kKeys; i += 997) {
    ASSERT_EQ(t.Lookup(ll | i)->Value, i);
    ASSERT_EQ(t.Lookup(pool | Uint128{i} << 72 | 5)->Value, i);
    ASSERT_EQ(t4.Lookup(0x64400000u | i)->Value, i);
  }
}

// The tables reserve address space up front; under an address-space limit
// (ulimit -v) they must take only a share of it and still work, compactions
// included.
TEST(PrefixTableTest, WorksUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit";
#else
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const struct rlimit limit = {size_t{1} << 30, size_t{1} << 30};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    try {
      PrefixTable<32> t4(/*jump_from=*/1000);
      PrefixTable<128> t6(/*jump_from=*/1000);
      for (uint32_t i = 0; i < 200000; ++i) {
        t4.Insert(i * 2654435761u, 32, i);
        t6.Insert(Uint128{0x20010db8} << 96 | Uint128{i * 2654435761u} << 32, 96, i);
      }
      for (uint32_t i = 0; i < 190000; ++i) {  // enough freed to compact
        t4.Delete(i * 2654435761u, 32);
        t6.Delete(Uint128{0x20010db8} << 96 | Uint128{i * 2654435761u} << 32, 96);
      }
      const auto m = t4.Lookup(199999u * 2654435761u);
      _exit(m && m->Value == 199999 && t6.size() == 10000 ? 0 : 3);
    } catch (...) {
      _exit(4);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: setrlimit failed, 3: wrong answers, 4: out of memory";
#endif
}

// Compares the table with a map searched length by length, over random
// inserts, deletes and lookups drawn from a few clustered regions so that
// prefixes nest, share branches and split nodes. With `aggregate_bits`, all
// but a rare prefix lie under one shared prefix of that length, as subscriber
// routes lie under a provider's aggregate.
template <typename Table>
void AgreeWithBruteForce(uint64_t seed, int aggregate_bits, BitCount bit_count) {
  using Key = typename Table::Key;
  constexpr int kBits = sizeof(Key) * 8;
  using Ref = std::map<std::pair<Key, int>, uint32_t>;

  std::mt19937_64 rng(seed);
  auto random_key = [&] {
    if constexpr (kBits == 32) {
      return static_cast<Key>(rng());
    } else {
      return Key{rng()} << 64 | rng();
    }
  };
  const Key aggregate = random_key();
  auto under_aggregate = [&](Key k) {
    return Table::Mask(aggregate, aggregate_bits) | (k & ~Table::Mask(~Key{0}, aggregate_bits));
  };
  std::vector<Key> regions;
  for (int i = 0; i < 6; ++i) regions.push_back(under_aggregate(random_key()));
  // A key equal to a region's on the first `shared` bits, random after.
  auto near_key = [&] {
    const Key base = regions[rng() % regions.size()];
    const int shared = static_cast<int>(rng() % (kBits + 1));
    return under_aggregate(Table::Mask(base, shared) |
                           (random_key() & ~Table::Mask(~Key{0}, shared)));
  };
  auto random_len = [&] {
    // Mostly long prefixes, like host routes, but every length occurs.
    const int len = rng() % 3 == 0 ? static_cast<int>(rng() % (kBits + 1))
                                   : kBits - static_cast<int>(rng() % 9);
    // Under an aggregate, lengths within 16 bits of it are rare, as they
    // are what a lookup can match without the jump table's help.
    const int floor = aggregate_bits > 0 ? std::min(aggregate_bits + 16, kBits) : 0;
    return len >= floor || rng() % 1000 == 0 ? len : floor;
  };
  auto ref_lookup = [&](const Ref& ref, Key k) -> std::optional<typename Table::Match> {
    for (int len = kBits; len >= 0; --len) {
      auto it = ref.find({Table::Mask(k, len), len});
      if (it != ref.end()) return typename Table::Match{it->first.first, len, it->second};
    }
    return std::nullopt;
  };
  auto same = [](const std::optional<typename Table::Match>& a,
                 const std::optional<typename Table::Match>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->Key == b->Key && a->Len == b->Len && a->Value == b->Value);
  };

  // A low threshold, so that lookups go through the jump table, which is
  // built, kept up to date and dropped as the table grows and shrinks.
  Table t(/*jump_from=*/64, bit_count);
  Ref ref;
  for (int step = 0; step < 40000; ++step) {
    const uint64_t op = rng() % 10;
    if (op < 5) {
      const Key k = near_key();
      const int len = random_len();
      const uint32_t v = static_cast<uint32_t>(rng());
      auto it = ref.find({Table::Mask(k, len), len});
      const std::optional<uint32_t> want =
          it == ref.end() ? std::nullopt : std::optional<uint32_t>(it->second);
      ASSERT_EQ(t.Insert(k, len, v), want) << "insert at step " << step;
      ref[{Table::Mask(k, len), len}] = v;
    } else if (op < 8) {
      // Half the deletes hit a stored prefix, written with host bits set.
      Key k;
      int len;
      if (!ref.empty() && rng() % 2 == 0) {
        auto it = ref.begin();
        std::advance(it, rng() % ref.size());
        len = it->first.second;
        k = it->first.first | (random_key() & ~Table::Mask(~Key{0}, len));
      } else {
        k = near_key();
        len = random_len();
      }
      auto it = ref.find({Table::Mask(k, len), len});
      std::optional<uint32_t> want;
      if (it != ref.end()) {
        want = it->second;
        ref.erase(it);
      }
      ASSERT_EQ(t.Delete(k, len), want) << "delete at step " << step;
    }
    for (int i = 0; i < 3; ++i) {
      const Key k = i == 0 ? random_key() : near_key();
      ASSERT_TRUE(same(t.Lookup(k), ref_lookup(ref, k))) << "lookup at step " << step;
    }
    ASSERT_EQ(t.size(), ref.size());
  }

  // The shape depends only on the stored set: a fresh table with the same
  // prefixes has as many nodes.
  Table fresh;
  for (const auto& [p, v] : ref) fresh.Insert(p.first, p.second, v);
  EXPECT_EQ(t.node_count(), fresh.node_count());

  for (const auto& [p, v] : ref) ASSERT_EQ(t.Delete(p.first, p.second), v);
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(t.node_count(), 1u);
  EXPECT_FALSE(t.Lookup(random_key()).has_value());
}

// Both ways of counting bits where this CPU has POPCNT, so that the one
// for CPUs without it is checked here too; only the portable one elsewhere.
std::vector<BitCount> RunnableBitCounts() {
  std::vector<BitCount> v = {BitCount::kPortable};
  if (CpuBitCount() == BitCount::kPopcnt) v.push_back(BitCount::kPopcnt);
  return v;
}

template <typename Table>
class PrefixTableRandomTest : public testing::Test {};

using TableTypes = testing::Types<PrefixTable<32>, PrefixTable<128>>;
TYPED_TEST_SUITE(PrefixTableRandomTest, TableTypes);

TYPED_TEST(PrefixTableRandomTest, AgreesWithBruteForce) {
  for (BitCount bit_count : RunnableBitCounts()) {
    SCOPED_TRACE(bit_count == BitCount::kPopcnt ? "with POPCNT" : "portable");
    AgreeWithBruteForce<TypeParam>(20240611, 0, bit_count);
  }
}

TYPED_TEST(PrefixTableRandomTest, AgreesWithBruteForceUnderAnAggregate) {
  for (BitCount bit_count : RunnableBitCounts()) {
    SCOPED_TRACE(bit_count == BitCount::kPopcnt ? "with POPCNT" : "portable");
    AgreeWithBruteForce<TypeParam>(20261216, sizeof(typename TypeParam::Key) == 4 ? 12 : 32,
                                   bit_count);
  }
}

}  // namespace
}  // namespace marrowgate::index
