// Load, save and Snapshot of a large registry, each beside a reference run in
// the same process: simdjson's DOM load of the same file for the load, and
// `dd conv=fsync` writing the same bytes for the save. Resident memory per
// interface is measured once, before the timed runs.
//
//   registry_bench [--registry_bench_dir=DIR] [google benchmark flags]
//
// DIR (default: the system temp directory) should be on the file system the
// state file lives on in production, since the save includes its fsyncs.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/handlers.h"
#include "api/router.h"
#include "api/server.h"
#include "base/allocator.h"
#include "base/process.h"
#include "base/thread_priority.h"
#include "index/index.h"
#include "registry/registry.h"
#include "registry/state_file.h"

extern char** environ;

namespace marrowgate::registry {
namespace {

constexpr int kInterfaces = 100000;

// Hands out distinct, increasing times with nanoseconds in a +02:00 zone, so
// that every time in the file has the full width a real one has.
class StepClock final : public Clock {
 public:
  Time Now() const override {
    const int64_t n = counter_.fetch_add(1, std::memory_order_relaxed);
    return Time::FromUnixNanos(kStart + n * 1234567891, 2 * 3600);
  }

 private:
  static constexpr int64_t kStart = 1787000000LL * 1000000000LL;
  mutable std::atomic<int64_t> counter_{0};
};

struct Shared {
  std::string Dir;
  std::string Path;
  std::string DdOut;
  size_t FileSize = 0;
  StepClock Clock;
  RealFileSystem Fs;
  std::unique_ptr<Registry> Loaded;
  // Per-run figures of each benchmark, for the closing summary.
  struct Figures {
    double WallSum = 0;
    double WallMin = 1e9;
    double CpuMin = 1e9;
    int64_t Runs = 0;
    double WallMean() const { return Runs == 0 ? 0 : WallSum / static_cast<double>(Runs); }
  };
  std::map<std::string, Figures> ByName;

  void Record(const std::string& name, double wall, double cpu) {
    Figures& f = ByName[name];
    f.WallSum += wall;
    f.WallMin = std::min(f.WallMin, wall);
    f.CpuMin = std::min(f.CpuMin, cpu);
    ++f.Runs;
  }
  // Ratios of two figures taken side by side, one per pair.
  std::map<std::string, std::vector<double>> Pairs;
  void Pair(const std::string& name, double ratio) { Pairs[name].push_back(ratio); }

  const Figures* Get(const std::string& name) const {
    auto it = ByName.find(name);
    return it == ByName.end() || it->second.Runs == 0 ? nullptr : &it->second;
  }
};
Shared* g = nullptr;

// Subscriber i: its QinQ interface and its IPv4 route.
struct Subscriber {
  int Outer;
  int Inner;
  std::string Name;
  std::string Route4;
};

Subscriber SubscriberAt(int i) {
  const int outer = 100 + i / 4000;
  const int inner = 1 + i % 4000;
  return {outer, inner, fmt::format("custs.{}.{}", outer, inner),
          fmt::format("100.{}.{}.{}/32", 64 + (i >> 16), (i >> 8) & 0xff, i & 0xff)};
}

// Each interface: QinQ name, two routes (IPv4 /32 with a metric, IPv6 /56
// via a gateway), two neighbours (IPv4 and IPv6 link-local) with MACs.
void Populate(Registry& reg) {
  for (int i = 0; i < kInterfaces; ++i) {
    const Subscriber sub = SubscriberAt(i);
    const int outer = sub.Outer;
    const int inner = sub.Inner;
    const std::string& name = sub.Name;
    const uint8_t b1 = static_cast<uint8_t>(64 + (i >> 16)), b2 = static_cast<uint8_t>(i >> 8),
                  b3 = static_cast<uint8_t>(i);
    reg.AddRouteObserved(name, outer, inner, sub.Route4, "unicast", RouteAttrs{"", "", 1024});
    reg.AddRouteObserved(name, outer, inner,
                         fmt::format("2001:db8:{:x}:{:x}00::/56", b1, b2 * 256 + b3), "unicast",
                         RouteAttrs{"", "fe80::1", 0});
    const std::vector<uint8_t> mac = {0x02, 0x00, 0x5e, b1, b2, b3};
    const std::vector<uint8_t> v4 = {100, b1, b2, b3};
    const std::vector<uint8_t> v6 = {0xfe, 0x80, 0,    0,    0,    0,  0,  0,
                                     0x00, 0x00, 0x5e, 0xff, 0xfe, b1, b2, b3};
    reg.AddNeighbor(name, outer, inner, v4, mac, "reachable");
    reg.AddNeighbor(name, outer, inner, v6, mac, "stale");
  }
}

int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

bool RunDd(const std::string& in, const std::string& out) {
  std::string a0 = "dd", a1 = "if=" + in, a2 = "of=" + out, a3 = "bs=1M", a4 = "conv=fsync",
              a5 = "status=none";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "dd", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// CPU time of this thread: unlike wall time it does not grow when other
// processes compete for the machine, but it leaves out waiting for storage.
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs `body` once and records wall and CPU time under `name`; the wall time
// goes to `*wall` if given, else it is reported as the iteration time. False
// when the body failed.
template <typename Body>
bool Timed(benchmark::State& state, const std::string& name, Body body, double* wall = nullptr) {
  const double c0 = ThreadCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  if (!body()) return false;
  const double took = Seconds(std::chrono::steady_clock::now() - t0);
  const double cpu = ThreadCpuSeconds() - c0;
  if (wall != nullptr) {
    *wall = took;
  } else {
    state.SetIterationTime(took);
  }
  g->Record(name, took, cpu);
  return true;
}

// The load and simdjson's parse of the same file, one of each per iteration
// in alternating order, so that a change in the machine's speed touches both
// sides of a pair alike; the summary takes the median of the pairs' ratios.
//
// Both sides work in memory they already have: simdjson's parser keeps its
// buffers from one parse to the next, and the heap keeps what the last
// registry freed (no trim), instead of handing it back and faulting it in
// again. Faulting in fresh memory, as the daemon's one load does, is what
// BM_ColdLoads measures, for both sides.
void BM_LoadBesideSimdjson(benchmark::State& state) {
  struct KeepFreedMemory {
    KeepFreedMemory() { mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max()); }
    ~KeepFreedMemory() { mallopt(M_TRIM_THRESHOLD, 128 * 1024); }  // glibc's default
  } keep;
  simdjson::dom::parser parser;
  bool load_first = true;
  for (auto _ : state) {
    double load = 0, simd = 0;
    const auto run_load = [&] {
      std::unique_ptr<Registry> reg;
      const bool ok = Timed(
          state, "load",
          [&] {
            reg = std::make_unique<Registry>(g->Path, Logger(), g->Clock, g->Fs);
            auto s = reg->Load();
            if (!s) state.SkipWithError(s.error().Text().c_str());
            return s.has_value();
          },
          &load);
      reg.reset();  // not timed
      return ok;
    };
    const auto run_simd = [&] {
      return Timed(
          state, "simdjson",
          [&] {
            simdjson::dom::element doc;
            if (auto err = parser.load(g->Path).get(doc); err) {
              state.SkipWithError(simdjson::error_message(err));
              return false;
            }
            benchmark::DoNotOptimize(doc);
            return true;
          },
          &simd);
    };
    const bool ok = load_first ? run_load() && run_simd() : run_simd() && run_load();
    if (!ok) return;
    load_first = !load_first;
    state.SetIterationTime(load + simd);
    g->Pair("load vs simdjson", simd / load);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(g->FileSize));
}

// A load as the daemon makes it: once, in a process of its own, into memory
// the process has never used, with every page it keeps faulted in for the
// first time. Each sample is a fresh process started from this program
// (ColdMain), alternately loading the file and parsing it with simdjson,
// which there allocates its parser afresh too.
constexpr std::string_view kColdFlag = "--registry_bench_cold=";

// Runs this program as `--registry_bench_cold=<what>` on the state file and
// returns the wall time it reports, in seconds; negative on failure.
double RunCold(const std::string& what) {
  const ProcessResult r =
      PosixProcessRunner().Run("/proc/self/exe", {std::string(kColdFlag) + what, g->Path});
  if (!r.Status) return -1;
  return std::strtod(r.Output.c_str(), nullptr);
}

// The child's side: one load (or simdjson parse) of `path`; prints its wall
// time in seconds.
int ColdMain(std::string_view what, const char* path) {
  StepClock clock;
  RealFileSystem fs;
  const auto t0 = std::chrono::steady_clock::now();
  if (what == "load") {
    Registry reg(path, Logger(), clock, fs);
    if (auto s = reg.Load(); !s) {
      std::fprintf(stderr, "%s\n", s.error().Text().c_str());
      return 1;
    }
    std::printf("%.9f\n", Seconds(std::chrono::steady_clock::now() - t0));
    std::fflush(stdout);
    std::_Exit(0);  // the daemon never frees a loaded registry either
  }
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (auto err = parser.load(path).get(doc); err) {
    std::fprintf(stderr, "%s\n", simdjson::error_message(err));
    return 1;
  }
  benchmark::DoNotOptimize(doc);
  std::printf("%.9f\n", Seconds(std::chrono::steady_clock::now() - t0));
  std::fflush(stdout);
  std::_Exit(0);
}

void BM_ColdLoads(benchmark::State& state) {
  for (auto _ : state) {
    const double load = RunCold("load");
    const double simd = RunCold("simdjson");
    if (load < 0 || simd < 0) {
      state.SkipWithError("a cold load failed");
      return;
    }
    state.SetIterationTime(load);
    g->Record("load cold", load, 0);
    g->Record("simd cold", simd, 0);
  }
}

// A save and `dd` writing the same bytes, one of each per iteration in
// alternating order (see BM_LoadBesideSimdjson).
void BM_SaveBesideDd(benchmark::State& state) {
  bool save_first = true;
  for (auto _ : state) {
    double save = 0, dd = 0;
    const auto run_save = [&] {
      return Timed(
          state, "save",
          [&] {
            auto s = g->Loaded->ForceSyncToDisk();
            if (!s) state.SkipWithError(s.error().Text().c_str());
            return s.has_value();
          },
          &save);
    };
    const auto run_dd = [&] {
      return Timed(
          state, "dd",
          [&] {
            if (RunDd(g->Path, g->DdOut)) return true;
            state.SkipWithError("dd failed");
            return false;
          },
          &dd);
    };
    const bool ok = save_first ? run_save() && run_dd() : run_dd() && run_save();
    if (!ok) return;
    save_first = !save_first;
    state.SetIterationTime(save + dd);
    g->Pair("save vs dd", save / dd);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(g->FileSize));
}

void BM_Snapshot(benchmark::State& state) {
  for (auto _ : state) {
    State snap;
    Timed(state, "snapshot", [&] {
      snap = g->Loaded->Snapshot();
      return true;
    });
    benchmark::DoNotOptimize(snap);
  }
}

// Where the time of a load and a save goes: the parse and the encoding alone,
// in memory.
void BM_DecodeOnly(benchmark::State& state) {
  std::string text(g->FileSize, '\0');
  std::ifstream(g->Path, std::ios::binary)
      .read(text.data(), static_cast<std::streamsize>(text.size()));
  for (auto _ : state) {
    Result<State> s;
    Timed(state, "decode", [&] {
      s = DecodeState(text);
      return true;
    });
    if (!s) {
      state.SkipWithError(s.error().Text().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(g->FileSize));
}

void BM_EncodeOnly(benchmark::State& state) {
  const State snap = g->Loaded->Snapshot();
  for (auto _ : state) {
    size_t bytes = 0;
    Timed(state, "encode", [&] {
      return EncodeState(snap,
                         [&](std::string_view piece) -> Status {
                           bytes += piece.size();
                           return {};
                         })
          .has_value();
    });
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(g->FileSize));
}

// How long the registry keeps its users waiting while saves run: a
// "listener" refreshes one route at a time, as it does per kernel event, and
// an "API client" asks for one interface and, now and then, the statistics,
// through the real router and handlers. Each call's latency is recorded;
// BM_StallWithoutSave runs the same load with no save, for comparison. The
// runs with range(0) == 0 leave the statistics requests out.
struct Latencies {
  std::vector<double> Write, Lookup, Stats;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

double Median(const std::vector<double>& v) { return Percentile(v, 0.5); }

double Max(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

std::map<std::string, Latencies> g_latencies;

void RunStall(benchmark::State& state, std::string name, bool save) {
  const bool with_stats = state.range(0) != 0;
  if (with_stats) name += ", +stats";
  Registry& reg = *g->Loaded;
  index::Index index;
  Logger logger;
  api::Handlers handlers(reg, index, logger, nullptr, std::chrono::steady_clock::now());
  api::Router router;
  api::InstallRoutes(router, handlers, logger);
  const api::Handler chain = router.Build();
  const auto get = [&](std::string_view target) {
    api::Request req;
    req.Method = "GET";
    req.Headers = {{"Host", "127.0.0.1:18080"}};
    (void)api::ParseTarget(target, req);
    api::Response res;
    chain(req, res);
    benchmark::DoNotOptimize(res.body().data());
  };
  Latencies& lat = g_latencies[name];
  const auto since = [](std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  };

  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<double> writes, lookups, stats;
    std::jthread listener([&] {
      uint32_t x = 12345;
      while (!stop.load(std::memory_order_relaxed)) {
        x = x * 1664525 + 1013904223;
        const Subscriber sub = SubscriberAt(static_cast<int>(x % kInterfaces));
        const auto t0 = std::chrono::steady_clock::now();
        reg.AddRouteObserved(sub.Name, sub.Outer, sub.Inner, sub.Route4, "unicast",
                             RouteAttrs{"", "", 1024});
        writes.push_back(since(t0));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    std::jthread client([&] {
      uint32_t x = 777;
      for (int n = 0; !stop.load(std::memory_order_relaxed); ++n) {
        x = x * 1664525 + 1013904223;
        const auto t0 = std::chrono::steady_clock::now();
        if (with_stats && n % 20 == 19) {
          get("/api/v1/stats");
          stats.push_back(since(t0));
        } else {
          get("/api/v1/interfaces/" + SubscriberAt(static_cast<int>(x % kInterfaces)).Name);
          lookups.push_back(since(t0));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
    const auto t0 = std::chrono::steady_clock::now();
    if (save) {
      // On a thread of its own at the priority of the daemon's periodic writer.
      std::jthread([&] {
        (void)LowerThreadPriority(Registry::kSyncPriorityDrop);
        if (auto s = reg.ForceSyncToDisk(); !s) state.SkipWithError(s.error().Text().c_str());
      }).join();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - t0));
    stop = true;
    listener.join();
    client.join();
    lat.Write.insert(lat.Write.end(), writes.begin(), writes.end());
    lat.Lookup.insert(lat.Lookup.end(), lookups.begin(), lookups.end());
    lat.Stats.insert(lat.Stats.end(), stats.begin(), stats.end());
  }
  state.counters["write_max_us"] = Max(lat.Write);
  state.counters["write_p99_us"] = Percentile(lat.Write, 0.99);
  state.counters["lookup_max_us"] = Max(lat.Lookup);
  state.counters["lookup_p99_us"] = Percentile(lat.Lookup, 0.99);
  state.counters["stats_max_us"] = Max(lat.Stats);
  state.counters["stats_p99_us"] = Percentile(lat.Stats, 0.99);
}

void BM_StallDuringSave(benchmark::State& state) { RunStall(state, "during save", true); }
void BM_StallWithoutSave(benchmark::State& state) { RunStall(state, "no save", false); }

// How long the machine itself keeps a running thread off its processor,
// with nothing of ours competing: one thread per processor reads the clock in
// a loop, and the longest gap between two readings is kept. On a virtual
// machine that includes time the host takes the processor away. The
// reference for the longest stalls above: a request or a write that happens
// to run then waits as long.
double g_machine_gap_us = 0;

void BM_MachineStalls(benchmark::State& state) {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<double> longest(threads);
  for (auto _ : state) {
    {
      std::vector<std::jthread> spinners;
      for (unsigned i = 0; i < threads; ++i) {
        spinners.emplace_back([&longest, i] {
          const auto start = std::chrono::steady_clock::now();
          for (auto last = start; last - start < std::chrono::milliseconds(500);) {
            const auto now = std::chrono::steady_clock::now();
            longest[i] =
                std::max(longest[i], std::chrono::duration<double, std::micro>(now - last).count());
            last = now;
          }
        });
      }
    }
    state.SetIterationTime(0.5);
  }
  g_machine_gap_us = Max(longest);
  state.counters["gap_max_us"] = g_machine_gap_us;
}

BENCHMARK(BM_LoadBesideSimdjson)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(4);
BENCHMARK(BM_ColdLoads)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_SaveBesideDd)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(4);
BENCHMARK(BM_Snapshot)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_DecodeOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_EncodeOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_StallWithoutSave)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Arg(0)
    ->Arg(1);
BENCHMARK(BM_StallDuringSave)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Arg(0)
    ->Arg(1);
BENCHMARK(BM_MachineStalls)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace
}  // namespace marrowgate::registry

int main(int argc, char** argv) {
  using namespace marrowgate::registry;
  // The allocator is set up as the packaged unit sets up the daemon's: on a
  // virtual machine, page faults otherwise decide much of what is measured,
  // and how many there are depends on what the allocator happened to keep
  // from the run before. It reads the setting only at exec, so the benchmark
  // starts itself again with it; an explicit GLIBC_TUNABLES (empty for none)
  // is left alone.
  if (std::getenv("GLIBC_TUNABLES") == nullptr) {
    setenv("GLIBC_TUNABLES", "glibc.malloc.hugetlb=1", /*overwrite=*/0);
    execv("/proc/self/exe", argv);
    std::perror("re-executing with the unit's allocator setting");
    return 1;
  }
  // And as the daemon sets its heap up itself.
  marrowgate::SetUpAllocator();
  if (argc == 3 && std::string_view(argv[1]).starts_with(kColdFlag)) {
    return ColdMain(std::string_view(argv[1]).substr(kColdFlag.size()), argv[2]);
  }
  std::string base = std::filesystem::temp_directory_path().string();
  const std::string flag = "--registry_bench_dir=";
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with(flag)) {
      base = std::string(a.substr(flag.size()));
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  benchmark::Initialize(&argc, argv);

  Shared shared;
  g = &shared;
  std::string tmpl = base + "/mg-registry-bench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  shared.Dir = tmpl;
  shared.Path = shared.Dir + "/registry.json";
  shared.DdOut = shared.Dir + "/dd.out";

  {
    Registry gen(shared.Path, marrowgate::Logger(), shared.Clock, shared.Fs);
    Populate(gen);
    if (auto s = gen.ForceSyncToDisk(); !s) {
      std::fprintf(stderr, "writing the state file: %s\n", s.error().Text().c_str());
      return 1;
    }
  }
  shared.FileSize = std::filesystem::file_size(shared.Path);

  // Memory held by a loaded registry: everything freed so far goes back to
  // the system first, so the load has to fault in every page it keeps.
  malloc_trim(0);
  const int64_t rss0 = ResidentBytes();
  const size_t heap0 = mallinfo2().uordblks;
  shared.Loaded =
      std::make_unique<Registry>(shared.Path, marrowgate::Logger(), shared.Clock, shared.Fs);
  if (auto s = shared.Loaded->Load(); !s) {
    std::fprintf(stderr, "loading the state file: %s\n", s.error().Text().c_str());
    return 1;
  }
  const int64_t rss1 = ResidentBytes();
  const size_t heap1 = mallinfo2().uordblks;
  const auto stats = shared.Loaded->Stats();

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double rss_per = static_cast<double>(rss1 - rss0) / kInterfaces;
  const double heap_per = static_cast<double>(heap1 - heap0) / kInterfaces;
  std::printf("\nallocator: GLIBC_TUNABLES=%s", std::getenv("GLIBC_TUNABLES"));
  std::printf("\nstate file: %lld interfaces, %lld routes, %lld neighbours, %zu bytes (%.1f MB)\n",
              static_cast<long long>(stats.InterfaceCount),
              static_cast<long long>(stats.RouteCount), static_cast<long long>(stats.NeighborCount),
              shared.FileSize, shared.FileSize / 1e6);
  std::printf("%-9s %10s %10s %10s %6s\n", "", "wall mean", "wall min", "cpu min", "runs");
  for (const char* name : {"load", "simdjson", "load cold", "simd cold", "save", "dd", "snapshot",
                           "decode", "encode"}) {
    if (const auto* f = shared.Get(name)) {
      const std::string_view n = name;
      const char* note = n == "dd"             ? "   (cpu: the child's, not shown)"
                         : n.ends_with("cold") ? "   (a fresh process each; cpu not shown)"
                                               : "";
      std::printf("%-9s %8.1fms %8.1fms %8.1fms %6lld%s\n", name, f->WallMean() * 1e3,
                  f->WallMin * 1e3, f->CpuMin * 1e3, static_cast<long long>(f->Runs), note);
    }
  }
  const auto* load = shared.Get("load");
  const auto* simd = shared.Get("simdjson");
  if (load && simd) {
    std::printf(
        "load speed vs simdjson DOM load: %.2f median of %zu pairs, %.2f by fastest wall time, "
        "%.2f by mean, %.2f by CPU time (target >= 0.5)\n",
        Median(shared.Pairs["load vs simdjson"]), shared.Pairs["load vs simdjson"].size(),
        simd->WallMin / load->WallMin, simd->WallMean() / load->WallMean(),
        simd->CpuMin / load->CpuMin);
  }
  const auto* load_cold = shared.Get("load cold");
  const auto* simd_cold = shared.Get("simd cold");
  if (load_cold && simd_cold) {
    std::printf("the same, each once in a fresh process: %.2f by fastest wall time, %.2f by mean\n",
                simd_cold->WallMin / load_cold->WallMin,
                simd_cold->WallMean() / load_cold->WallMean());
  }
  for (const auto& [name, lat] : g_latencies) {
    std::printf(
        "%-22s write max %7.0fus p99 %6.0fus | GET interface max %7.0fus p99 %6.0fus (%zu) | "
        "GET stats max %7.0fus p99 %6.0fus (%zu) (target: stall <= 5000us)\n",
        name.c_str(), Max(lat.Write), Percentile(lat.Write, 0.99), Max(lat.Lookup),
        Percentile(lat.Lookup, 0.99), lat.Lookup.size(), Max(lat.Stats),
        Percentile(lat.Stats, 0.99), lat.Stats.size());
  }
  if (g_machine_gap_us > 0) {
    std::printf("the machine alone: a running thread kept waiting up to %.0fus\n",
                g_machine_gap_us);
  }
  const auto* save = shared.Get("save");
  const auto* dd = shared.Get("dd");
  if (save && dd) {
    std::printf(
        "save time vs dd conv=fsync: %.2f median of %zu pairs, %.2f by fastest wall time, %.2f "
        "by mean (target <= 1.3)\n",
        Median(shared.Pairs["save vs dd"]), shared.Pairs["save vs dd"].size(),
        save->WallMin / dd->WallMin, save->WallMean() / dd->WallMean());
  }
  std::printf(
      "memory: %.0f bytes resident per interface (%.0f bytes of heap in use) (target <= 1536)\n",
      rss_per, heap_per);

  shared.Loaded.reset();
  std::error_code ec;
  std::filesystem::remove_all(shared.Dir, ec);
  return 0;
}
