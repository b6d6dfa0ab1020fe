// Lookup speed, memory per prefix and insertion rate of the index with a
// million prefixes per family; the same for MAC addresses at 100,000
// subscribers.
//
// Data: IPv4 prefixes spread over the whole address space (the sparsest,
// most memory-hungry case for a trie), 90% /32 and 10% /24-/30; IPv6 prefixes
// inside one provider /32 (2001:db8::/32, the deepest paths), 90% /128 and
// 10% /48-/64. Four prefixes per interface, names like custs.1234.56.
// Lookups: "hit" addresses lie inside a stored prefix (what the API and the
// lease watcher ask for); "random" addresses are uniform over the same space
// and mostly miss. Each runs over a million distinct addresses (addrs:1000000,
// memory-bound: the table is far larger than the caches) and over the first
// 512 of them (addrs:512: the cost once the paths are in cache).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/netaddr.h"
#include "index/index.h"
#include "index/prefix_table.h"

namespace marrowgate::index {
namespace {

constexpr size_t kPrefixes = 1'000'000;
constexpr size_t kPrefixesPerInterface = 4;

// Heap bytes in use, mmapped blocks included: what the allocator has handed
// out. The tables' node arenas are mapped outside the heap and are counted
// from their own committed size, free space inside them included.
// (Resident-set deltas are no good here: pages freed by earlier set-up get
// reused.)
size_t HeapInUse() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

std::string InterfaceName(size_t i) {
  const size_t n = i / kPrefixesPerInterface;
  return fmt::format("custs.{}.{}", 100 + n / 4000, 1 + n % 4000);
}

std::string Text4(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, a >> 16 & 0xff, a >> 8 & 0xff, a & 0xff);
}

std::string Text6(Uint128 a) {
  std::array<uint8_t, 16> b{};
  for (int i = 15; i >= 0; --i, a >>= 8) b[i] = static_cast<uint8_t>(a);
  return IpAddr::V6(b).ToString();
}

// Address texts back to back at a fixed stride, the way a request buffer
// holds them: a million std::strings would add a pointer chase (IPv6 text is
// longer than the inline buffer) and twice the memory streaming through the
// caches, which is the benchmark's own cost, not the lookup's.
class TextList {
 public:
  explicit TextList(size_t stride) : stride_(stride) {}
  void push_back(const std::string& text) {
    chars_.resize(chars_.size() + stride_, '\0');
    std::copy(text.begin(), text.end(), chars_.end() - static_cast<std::ptrdiff_t>(stride_));
    sizes_.push_back(static_cast<uint8_t>(text.size()));
  }
  std::string_view operator[](size_t i) const { return {chars_.data() + i * stride_, sizes_[i]}; }

 private:
  size_t stride_;
  std::vector<char> chars_;
  std::vector<uint8_t> sizes_;
};

template <int Bits>
struct Family;

template <>
struct Family<32> {
  using Key = uint32_t;
  static constexpr int kHostLen = 32;
  static Key RandomAddr(std::mt19937_64& rng) { return static_cast<Key>(rng()); }
  static int RandomLen(std::mt19937_64& rng) {
    return rng() % 10 == 0 ? 24 + static_cast<int>(rng() % 7) : 32;
  }
  static std::string Text(Key k) { return Text4(k); }
};

template <>
struct Family<128> {
  using Key = Uint128;
  static constexpr int kHostLen = 128;
  static Key RandomAddr(std::mt19937_64& rng) {
    const Key provider = Key{0x20010db8} << 96;
    return provider | ((Key{rng()} << 64 | rng()) & ((Key{1} << 96) - 1));
  }
  static int RandomLen(std::mt19937_64& rng) {
    return rng() % 10 == 0 ? 48 + static_cast<int>(rng() % 17) : 128;
  }
  static std::string Text(Key k) { return Text6(k); }
};

// The stored prefixes and the addresses looked up, generated once.
template <int Bits>
struct Data {
  using F = Family<Bits>;
  using Key = typename F::Key;
  static constexpr size_t kTextStride = Bits == 32 ? 16 : 40;  // the longest text, rounded up

  std::vector<Key> Keys;
  std::vector<int> Lens;
  std::vector<std::string> PrefixTexts;
  std::vector<Key> hit_addrs, random_addrs;
  TextList hit_texts, random_texts;

  static const Data& Get() {
    static const Data* data = new Data();
    return *data;
  }

 private:
  Data() : hit_texts(kTextStride), random_texts(kTextStride) {
    std::mt19937_64 rng(Bits);
    for (size_t i = 0; i < kPrefixes; ++i) {
      const int len = F::RandomLen(rng);
      const Key k = PrefixTable<Bits>::Mask(F::RandomAddr(rng), len);
      Keys.push_back(k);
      Lens.push_back(len);
      PrefixTexts.push_back(F::Text(k) + "/" + std::to_string(len));
    }
    for (size_t i = 0; i < kPrefixes; ++i) {
      const size_t p = rng() % kPrefixes;
      const Key host_bits = F::RandomAddr(rng) & ~PrefixTable<Bits>::Mask(~Key{0}, Lens[p]);
      hit_addrs.push_back(Keys[p] | host_bits);
      random_addrs.push_back(F::RandomAddr(rng));
    }
    for (Key k : hit_addrs) hit_texts.push_back(F::Text(k));
    for (Key k : random_addrs) random_texts.push_back(F::Text(k));
  }
};

template <int Bits>
const PrefixTable<Bits>& BuiltTable() {
  static const PrefixTable<Bits>* table = [] {
    const Data<Bits>& d = Data<Bits>::Get();
    auto* t = new PrefixTable<Bits>();
    for (size_t i = 0; i < kPrefixes; ++i)
      t->Insert(d.Keys[i], d.Lens[i], static_cast<uint32_t>(i / 4));
    return t;
  }();
  return *table;
}

template <int Bits>
const Index& BuiltIndex() {
  static const Index* index = [] {
    const Data<Bits>& d = Data<Bits>::Get();
    auto* idx = new Index();
    for (size_t i = 0; i < kPrefixes; ++i) (void)idx->AddIP(InterfaceName(i), d.PrefixTexts[i]);
    return idx;
  }();
  return *index;
}

// Table only: insert rate and memory, then lookups of integer keys.
template <int Bits>
void BM_TableBuild(benchmark::State& state) {
  const Data<Bits>& d = Data<Bits>::Get();
  for (auto _ : state) {
    const size_t heap0 = HeapInUse();
    auto t = std::make_unique<PrefixTable<Bits>>();
    for (size_t i = 0; i < kPrefixes; ++i)
      t->Insert(d.Keys[i], d.Lens[i], static_cast<uint32_t>(i / 4));
    state.PauseTiming();
    state.counters["prefixes"] = static_cast<double>(t->size());
    state.counters["bytes_per_prefix"] =
        double(HeapInUse() - heap0 + t->reserved_bytes()) / t->size();
    state.counters["live_bytes_per_prefix"] = double(t->live_bytes()) / t->size();
    t.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPrefixes));
}

template <int Bits, bool kHit>
void BM_TableLookup(benchmark::State& state) {
  const Data<Bits>& d = Data<Bits>::Get();
  const PrefixTable<Bits>& t = BuiltTable<Bits>();
  const auto& addrs = kHit ? d.hit_addrs : d.random_addrs;
  const size_t n = static_cast<size_t>(state.range(0));
  size_t i = 0, found = 0;
  for (auto _ : state) {
    auto m = t.Lookup(addrs[i]);
    found += m.has_value();
    benchmark::DoNotOptimize(m);
    if (++i == n) i = 0;
  }
  state.counters["found_ratio"] = double(found) / state.iterations();
}

// The whole index: AddIP rate and memory (tables, interface names and lists).
template <int Bits>
void BM_AddIP(benchmark::State& state) {
  const Data<Bits>& d = Data<Bits>::Get();
  std::vector<std::string> names;
  for (size_t i = 0; i < kPrefixes; ++i) names.push_back(InterfaceName(i));
  for (auto _ : state) {
    const size_t heap0 = HeapInUse();
    auto idx = std::make_unique<Index>();
    for (size_t i = 0; i < kPrefixes; ++i) {
      if (!idx->AddIP(names[i], d.PrefixTexts[i])) state.SkipWithError("AddIP failed");
    }
    state.PauseTiming();
    const IndexStats s = idx->Stats();
    const double n = double(s.IPv4Prefixes + s.IPv6Prefixes);
    state.counters["prefixes"] = n;
    state.counters["bytes_per_prefix"] = double(HeapInUse() - heap0 + idx->TableBytes()) / n;
    idx.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPrefixes));
}

template <int Bits, bool kHit>
void BM_LookupIP(benchmark::State& state) {
  const Data<Bits>& d = Data<Bits>::Get();
  const Index& idx = BuiltIndex<Bits>();
  const auto& texts = kHit ? d.hit_texts : d.random_texts;
  const size_t n = static_cast<size_t>(state.range(0));
  size_t i = 0, found = 0;
  for (auto _ : state) {
    LookupResult r = idx.LookupIP(texts[i]);
    found += !r.Interface.empty();
    benchmark::DoNotOptimize(r);
    if (++i == n) i = 0;
  }
  state.counters["found_ratio"] = double(found) / state.iterations();
}

// MAC addresses: 100,000 subscriber interfaces with one random MAC each,
// written the way leases report them (lower-case, colon-separated).
constexpr size_t kMacs = 100'000;

struct MacData {
  std::vector<std::string> Ifaces;
  std::vector<std::string> Macs;
  std::vector<size_t> order;  // lookups visit the MACs in random order

  static const MacData& Get() {
    static const MacData* data = new MacData();
    return *data;
  }

 private:
  MacData() {
    std::mt19937_64 rng(48);
    for (size_t i = 0; i < kMacs; ++i) {
      Ifaces.push_back(fmt::format("custs.{}.{}", 100 + i / 4000, 1 + i % 4000));
      const uint64_t m = rng() & 0xfeffffffffff;  // unicast
      Macs.push_back(fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m >> 40 & 0xff,
                                 m >> 32 & 0xff, m >> 24 & 0xff, m >> 16 & 0xff, m >> 8 & 0xff,
                                 m & 0xff));
      order.push_back(i);
    }
    std::shuffle(order.begin(), order.end(), rng);
  }
};

// Each interface exists (with an address) before its MAC arrives, so the
// heap delta is what the MAC map costs, not the interface names.
std::unique_ptr<Index> IndexWithMacInterfaces() {
  const MacData& d = MacData::Get();
  auto idx = std::make_unique<Index>();
  for (size_t i = 0; i < kMacs; ++i) {
    (void)idx->AddIP(d.Ifaces[i], Text4(0x0a000000 + static_cast<uint32_t>(i)));
  }
  return idx;
}

void BM_AddMAC(benchmark::State& state) {
  const MacData& d = MacData::Get();
  for (auto _ : state) {
    state.PauseTiming();
    auto idx = IndexWithMacInterfaces();
    const size_t heap0 = HeapInUse();
    state.ResumeTiming();
    for (size_t i = 0; i < kMacs; ++i) idx->AddMAC(d.Ifaces[i], d.Macs[i]);
    state.PauseTiming();
    const double n = double(idx->Stats().MACAddresses);
    state.counters["macs"] = n;
    state.counters["bytes_per_mac"] = double(HeapInUse() - heap0) / n;
    idx.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMacs));
}

template <bool kHit>
void BM_LookupMAC(benchmark::State& state) {
  const MacData& d = MacData::Get();
  static const Index* index = [&d] {
    Index* idx = IndexWithMacInterfaces().release();
    for (size_t i = 0; i < kMacs; ++i) idx->AddMAC(d.Ifaces[i], d.Macs[i]);
    return idx;
  }();
  // Misses: the same texts with the locally administered bit flipped.
  std::vector<std::string> texts;
  for (size_t i : d.order) {
    std::string t = d.Macs[i];
    if (!kHit) t[1] = "0123456789abcdef"[(t[1] - (t[1] <= '9' ? '0' : 'a' - 10)) ^ 2];
    texts.push_back(std::move(t));
  }
  size_t i = 0, found = 0;
  for (auto _ : state) {
    auto owners = index->LookupMAC(texts[i]);
    found += owners.has_value();
    benchmark::DoNotOptimize(owners);
    if (++i == texts.size()) i = 0;
  }
  state.counters["found_ratio"] = double(found) / state.iterations();
}

// For reading the figures above on a given machine: one dependent random
// read from a 64 MiB array (on huge pages, like the tables), i.e. the price of
// a cache miss that no structure can avoid.
void BM_MemoryLatency(benchmark::State& state) {
  const size_t n = (size_t{64} << 20) / sizeof(uint32_t);
  static std::vector<uint32_t>* next = [n] {
    auto* v = new std::vector<uint32_t>(n);
    madvise(v->data(), n * sizeof(uint32_t), MADV_HUGEPAGE);
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    std::shuffle(order.begin(), order.end(), std::mt19937_64(1));
    for (size_t i = 0; i < n; ++i) (*v)[order[i]] = order[(i + 1) % n];
    return v;
  }();
  uint32_t i = 0;
  for (auto _ : state) {
    i = (*next)[i];
    benchmark::DoNotOptimize(i);
  }
}

// Over a million and over 512 distinct addresses; with --benchmark_repetitions
// the minimum is reported too, the fairest figure on a shared machine.
void LookupArgs(benchmark::internal::Benchmark* b) {
  b->Arg(kPrefixes)->Arg(512)->ArgName("addrs");
  b->ComputeStatistics(
      "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

BENCHMARK(BM_MemoryLatency)->Name("MemoryLatency/random_read_64MiB");
BENCHMARK(BM_TableBuild<32>)
    ->Name("TableInsert/ipv4")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableBuild<128>)
    ->Name("TableInsert/ipv6")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableLookup<32, true>)->Name("TableLookup/ipv4/hit")->Apply(LookupArgs);
BENCHMARK(BM_TableLookup<32, false>)->Name("TableLookup/ipv4/random")->Apply(LookupArgs);
BENCHMARK(BM_TableLookup<128, true>)->Name("TableLookup/ipv6/hit")->Apply(LookupArgs);
BENCHMARK(BM_TableLookup<128, false>)->Name("TableLookup/ipv6/random")->Apply(LookupArgs);
BENCHMARK(BM_AddIP<32>)->Name("AddIP/ipv4")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddIP<128>)->Name("AddIP/ipv6")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupIP<32, true>)->Name("LookupIP/ipv4/hit")->Apply(LookupArgs);
BENCHMARK(BM_LookupIP<32, false>)->Name("LookupIP/ipv4/random")->Apply(LookupArgs);
BENCHMARK(BM_LookupIP<128, true>)->Name("LookupIP/ipv6/hit")->Apply(LookupArgs);
BENCHMARK(BM_LookupIP<128, false>)->Name("LookupIP/ipv6/random")->Apply(LookupArgs);
BENCHMARK(BM_AddMAC)->Name("AddMAC")->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupMAC<true>)->Name("LookupMAC/hit");
BENCHMARK(BM_LookupMAC<false>)->Name("LookupMAC/miss");

}  // namespace
}  // namespace marrowgate::index

BENCHMARK_MAIN();
