// Scan, restore and listener at subscriber scale, each beside iproute2
// doing the same work in the same namespace and run.
//
// A namespace gets 1,000 veth pairs named custs.1..custs.1000, 20,000 routes
// (ten IPv4 host routes and ten IPv6 /128s per interface) and 20,000
// neighbours (ten of each family per interface). The restore at scale has a
// namespace of its own, made when that pair runs: 10,000 veth pairs with
// 100,000 routes and 100,000 neighbours (five of each family and kind per
// interface). The neighbour table's size limits are global and set in the
// initial namespace, so the run raises them and puts them back at the end.
// Needs root.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "../../tests/kernel/netns.h"
#include "index/index.h"
#include "kernel/listener.h"
#include "kernel/real_netlink.h"
#include "kernel/scanner.h"
#include "kernel/syncer.h"

namespace marrowgate::kernel {
namespace {

using testing::CommandResult;
using testing::RunCommand;
using testing::TestNamespace;

constexpr int kInterfaces = 1000;
constexpr int kPerFamily = 10;

TestNamespace* g_ns = nullptr;
std::string g_restore_batch;  // the adds of every route and neighbour, for ip -batch

config::Config BenchConfig() {
  config::Config c = config::Default();
  c.CustomerPrefixes = {*ParsePrefix("10.0.0.0/8"), *ParsePrefix("2001:db8::/32")};
  return c;
}

std::string V4(int i, int k) { return fmt::format("10.{}.{}.{}", i / 256, i % 256, k); }
std::string V6(int i, int k) { return fmt::format("2001:db8:{:x}::{:x}", i, k); }
std::string Mac(int i, int k) {
  return fmt::format("02:00:{:02x}:{:02x}:00:{:02x}", i / 256, i % 256, k);
}

void Check(const CommandResult& r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.Output.c_str());
    std::exit(1);
  }
}

void Populate(const TestNamespace& ns) {
  std::string links;
  for (int i = 1; i <= kInterfaces; ++i) {
    links += fmt::format(
        "link add custs.{} type veth peer name p{}\nlink set custs.{} up\nlink set p{} up\n", i, i,
        i, i);
  }
  Check(ns.IpBatch(links), "creating interfaces");
  for (int i = 1; i <= kInterfaces; ++i) {
    for (int k = 1; k <= kPerFamily; ++k) {
      g_restore_batch += fmt::format("route add {}/32 dev custs.{}\n", V4(i, k), i);
      g_restore_batch += fmt::format("route add {}/128 dev custs.{}\n", V6(i, k), i);
    }
    for (int k = 1; k <= kPerFamily; ++k) {
      g_restore_batch += fmt::format("neigh replace {} lladdr {} dev custs.{} nud stale\n",
                                     V4(i, 100 + k), Mac(i, k), i);
      g_restore_batch += fmt::format("neigh replace {} lladdr {} dev custs.{} nud stale\n",
                                     V6(i, 100 + k), Mac(i, 100 + k), i);
    }
  }
}

void AddEverything(const TestNamespace& ns) {
  Check(ns.IpBatch(g_restore_batch), "adding routes and neighbours");
}

void FlushEverything(const TestNamespace& ns) {
  Check(ns.Ip({"-4", "route", "flush", "proto", "boot"}), "flushing IPv4 routes");
  Check(ns.Ip({"-6", "route", "flush", "proto", "boot"}), "flushing IPv6 routes");
  Check(ns.Ip({"neigh", "flush", "nud", "all"}), "flushing neighbours");
}

size_t Lines(const std::string& s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

// ---- scan ----

void BM_Scan(benchmark::State& state) {
  const config::Config config = BenchConfig();
  RealNetlink nl;
  SystemClock clock;
  RealFileSystem fs;
  ScanResult last;
  for (auto _ : state) {
    state.PauseTiming();
    auto registry =
        std::make_unique<registry::Registry>("/nonexistent/registry.json", Logger(), clock, fs);
    auto scanner = NewScanner(config, *registry, Logger(), nl);
    state.ResumeTiming();
    last = scanner->Scan();
    state.PauseTiming();
    scanner.reset();
    registry.reset();
    state.ResumeTiming();
  }
  state.counters["interfaces"] = static_cast<double>(last.InterfacesScanned);
  state.counters["routes"] = static_cast<double>(last.RoutesDiscovered);
  state.counters["neighbors"] = static_cast<double>(last.NeighborsDiscovered);
}

// A second scan over a registry that already holds everything.
void BM_Rescan(benchmark::State& state) {
  const config::Config config = BenchConfig();
  RealNetlink nl;
  SystemClock clock;
  RealFileSystem fs;
  registry::Registry registry("/nonexistent/registry.json", Logger(), clock, fs);
  auto scanner = NewScanner(config, registry, Logger(), nl);
  scanner->Scan();
  ScanResult last;
  for (auto _ : state) last = scanner->Scan();
  state.counters["routes"] = static_cast<double>(last.RoutesDiscovered);
  state.counters["routes_new"] = static_cast<double>(last.RoutesNew);
}

// The removal pass of a resynchronisation after lost events, over a
// registry that matches the kernel: what it adds to a rescan. Arg 0 for
// routes, 1 for neighbours.
void BM_RemoveVanished(benchmark::State& state) {
  const config::Config config = BenchConfig();
  RealNetlink nl;
  SystemClock clock;
  RealFileSystem fs;
  registry::Registry registry("/nonexistent/registry.json", Logger(), clock, fs);
  auto scanner = NewScanner(config, registry, Logger(), nl);
  const ScanResult scan = scanner->Scan();
  const ObjectKind kind = state.range(0) == 0 ? ObjectKind::kRoute : ObjectKind::kNeighbor;
  VanishedResult last;
  for (auto _ : state) last = scanner->RemoveVanished(kind);
  state.counters["recorded"] = static_cast<double>(
      kind == ObjectKind::kRoute ? scan.RoutesDiscovered : scan.NeighborsDiscovered);
  state.counters["removed"] = static_cast<double>(last.Routes.size() + last.Neighbors.size());
  state.counters["errors"] = static_cast<double>(last.Errors.size());
}

void BM_IpShow(benchmark::State& state) {
  size_t lines = 0;
  for (auto _ : state) {
    auto v4 = RunCommand({"ip", "-4", "route", "show"});
    auto v6 = RunCommand({"ip", "-6", "route", "show"});
    auto neigh = RunCommand({"ip", "neigh", "show"});
    lines = Lines(v4.Output) + Lines(v6.Output) + Lines(neigh.Output);
  }
  state.counters["lines"] = static_cast<double>(lines);
}

// ---- restore ----

void BM_Restore(benchmark::State& state) {
  const config::Config config = BenchConfig();
  RealNetlink nl;
  SystemClock clock;
  RealFileSystem fs;
  registry::Registry registry("/nonexistent/registry.json", Logger(), clock, fs);
  NewScanner(config, registry, Logger(), nl)->Scan();
  SyncResult last;
  for (auto _ : state) {
    state.PauseTiming();
    FlushEverything(*g_ns);
    state.ResumeTiming();
    last = NewSyncer(config, registry, Logger(), nl)->Sync();
  }
  state.counters["routes_restored"] = static_cast<double>(last.RoutesRestored);
  state.counters["neighbors_restored"] = static_cast<double>(last.NeighborsRestored);
  state.counters["failed"] =
      static_cast<double>(last.RoutesFailed + last.NeighborsFailed + last.InterfacesFailed);
}

void BM_IpBatchRestore(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    FlushEverything(*g_ns);
    state.ResumeTiming();
    AddEverything(*g_ns);
  }
}

// ---- restore at scale ----

constexpr int kScaleInterfaces = 10000;
constexpr int kScalePerFamily = 5;

// The namespace of the restore at scale, made on first use and kept for the
// rest of the run; its registry holds what a scan of it recorded.
struct ScaleNamespace {
  TestNamespace ns;
  std::string batch;
  SystemClock clock;
  RealFileSystem fs;
  registry::Registry registry{"/nonexistent/registry.json", Logger(), clock, fs};
};

std::unique_ptr<ScaleNamespace> g_scale;  // removed at the end of main

ScaleNamespace& Scale() {
  if (!g_scale) {
    g_scale = std::make_unique<ScaleNamespace>();
    ScaleNamespace* s = g_scale.get();
    const auto t0 = std::chrono::steady_clock::now();
    std::string links;
    for (int i = 1; i <= kScaleInterfaces; ++i) {
      links += fmt::format(
          "link add custs.{} type veth peer name p{}\nlink set custs.{} up\nlink set p{} up\n", i,
          i, i, i);
    }
    Check(s->ns.IpBatch(links), "creating interfaces");
    for (int i = 1; i <= kScaleInterfaces; ++i) {
      for (int k = 1; k <= kScalePerFamily; ++k) {
        s->batch += fmt::format("route add {}/32 dev custs.{}\n", V4(i, k), i);
        s->batch += fmt::format("route add {}/128 dev custs.{}\n", V6(i, k), i);
        s->batch += fmt::format("neigh replace {} lladdr {} dev custs.{} nud stale\n",
                                V4(i, 100 + k), Mac(i, k), i);
        s->batch += fmt::format("neigh replace {} lladdr {} dev custs.{} nud stale\n",
                                V6(i, 100 + k), Mac(i, 100 + k), i);
      }
    }
    Check(s->ns.IpBatch(s->batch), "adding routes and neighbours");
    s->ns.Run([&] {
      RealNetlink nl;
      NewScanner(BenchConfig(), s->registry, Logger(), nl)->Scan();
    });
    std::fprintf(stderr, "namespace %s populated in %.1fs\n", s->ns.name().c_str(),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return *g_scale;
}

void BM_RestoreAtScale(benchmark::State& state) {
  ScaleNamespace& scale = Scale();
  const config::Config config = BenchConfig();
  SyncResult last;
  for (auto _ : state) {
    state.PauseTiming();
    FlushEverything(scale.ns);
    state.ResumeTiming();
    scale.ns.Run([&] {
      RealNetlink nl;
      last = NewSyncer(config, scale.registry, Logger(), nl)->Sync();
    });
  }
  state.counters["routes_restored"] = static_cast<double>(last.RoutesRestored);
  state.counters["neighbors_restored"] = static_cast<double>(last.NeighborsRestored);
  state.counters["failed"] =
      static_cast<double>(last.RoutesFailed + last.NeighborsFailed + last.InterfacesFailed);
}

void BM_IpBatchRestoreAtScale(benchmark::State& state) {
  ScaleNamespace& scale = Scale();
  for (auto _ : state) {
    state.PauseTiming();
    FlushEverything(scale.ns);
    state.ResumeTiming();
    Check(scale.ns.IpBatch(scale.batch), "adding routes and neighbours");
  }
}

// ---- listener ----

// 100,000 routes added by ip -batch as fast as the kernel takes them, with
// the listener recording them in a namespace of its own and each event
// adding its route to an index, as the daemon does.
void BM_Listener(benchmark::State& state) {
  const int kRoutes = static_cast<int>(state.range(0));
  const int kLinks = static_cast<int>(state.range(1));
  SystemClock clock;
  RealFileSystem fs;
  for (auto _ : state) {
    state.PauseTiming();
    TestNamespace ns;
    std::string links, routes;
    for (int i = 1; i <= kLinks; ++i) {
      links +=
          fmt::format("link add custs.{} type veth peer name p{}\nlink set custs.{} up\n", i, i, i);
    }
    Check(ns.IpBatch(links), "creating interfaces");
    for (int n = 0; n < kRoutes; ++n) {
      routes += fmt::format("route add 10.{}.{}.{}/32 dev custs.{}\n", 64 + n / 65536,
                            (n / 256) % 256, n % 256, 1 + n % kLinks);
    }
    const config::Config config = BenchConfig();
    registry::Registry registry("/nonexistent/registry.json", Logger(), clock, fs);
    std::atomic<int64_t> recorded{0};
    Status result;
    std::stop_source ctx;
    std::chrono::steady_clock::time_point batch_start, batch_end, last_event;
    ns.Run([&] {
      RealNetlink nl;
      RealSubscriber subscriber;
      auto listener = NewListener(config, registry, Logger(), nl, subscriber);
      index::Index idx;
      listener->SetCallbacks(
          nullptr, nullptr,
          [&](const RouteChange& change) {
            if (!change.Removed) (void)idx.AddIP(change.Interface, change.Dst);
            recorded.fetch_add(1);
          },
          nullptr);
      std::atomic<bool> ended{false};
      std::jthread runner([&] {
        result = listener->Run(ctx.get_token());
        ended = true;
      });
      // Wait until the three subscriptions are open: a probe route shows up.
      // Each probe is a new route, since replacing an identical one sends no event.
      for (int probe = 1; recorded.load() == 0 && !ended; ++probe) {
        ns.Ip({"route", "add", fmt::format("10.63.{}.{}/32", probe / 256, probe % 256), "dev",
               "custs.1"});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      recorded.store(0);
      state.ResumeTiming();
      batch_start = std::chrono::steady_clock::now();
      Check(ns.IpBatch(routes), "adding routes");
      batch_end = std::chrono::steady_clock::now();
      while (recorded.load() < kRoutes && !ended) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (std::chrono::steady_clock::now() - batch_end > std::chrono::seconds(60)) break;
      }
      last_event = std::chrono::steady_clock::now();
      state.PauseTiming();
      ctx.request_stop();
    });
    const double total = std::chrono::duration<double>(last_event - batch_start).count();
    state.counters["recorded"] = static_cast<double>(recorded.load());
    state.counters["events_per_s"] = static_cast<double>(recorded.load()) / total;
    state.counters["ip_batch_s"] = std::chrono::duration<double>(batch_end - batch_start).count();
    state.counters["lag_after_batch_ms"] =
        std::chrono::duration<double, std::milli>(last_event - batch_end).count();
    state.counters["listener_failed"] = result ? 0 : 1;
    if (!result) state.SetLabel(result.error().Text());
    state.ResumeTiming();
  }
}

BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Rescan)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_RemoveVanished)
    ->ArgName("neighbors")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK(BM_IpShow)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_IpBatchRestore)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RestoreAtScale)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_IpBatchRestoreAtScale)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Listener)
    ->Args({100000, 50})
    ->Args({100000, 1000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Saved limits as plain text, so a signal handler can put them back.
struct SavedLimit {
  char path[96];
  char value[32];
};
SavedLimit g_saved[6];
int g_saved_count = 0;

void RestoreLimitsRaw() {
  for (int i = g_saved_count - 1; i >= 0; --i) {
    const int fd = ::open(g_saved[i].path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) continue;
    [[maybe_unused]] auto n = ::write(fd, g_saved[i].value, std::strlen(g_saved[i].value));
    ::close(fd);
  }
}

void OnSignal(int sig) {
  RestoreLimitsRaw();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// The global neighbour-table limits, raised for the run and put back after
// (also when the run is interrupted by SIGINT or SIGTERM).
class NeighLimits {
 public:
  NeighLimits() {
    ::signal(SIGINT, OnSignal);
    ::signal(SIGTERM, OnSignal);
    for (const char* fam : {"ipv4", "ipv6"}) {
      for (int n = 1; n <= 3; ++n) {
        const std::string path = fmt::format("/proc/sys/net/{}/neigh/default/gc_thresh{}", fam, n);
        std::ifstream in(path);
        std::string value;
        in >> value;
        saved_.emplace_back(path, value);
        SavedLimit& raw = g_saved[g_saved_count++];
        std::snprintf(raw.path, sizeof raw.path, "%s", path.c_str());
        std::snprintf(raw.value, sizeof raw.value, "%s", value.c_str());
        Write(path, n == 1 ? "100000" : n == 2 ? "200000" : "400000");
      }
    }
  }
  ~NeighLimits() {
    // Back to front, so no step has thresh2 above thresh3.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Write(it->first, it->second);
  }

 private:
  static void Write(const std::string& path, const std::string& value) {
    std::ofstream out(path);
    out << value;
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace
}  // namespace marrowgate::kernel

int main(int argc, char** argv) {
  using namespace marrowgate::kernel;
  benchmark::Initialize(&argc, argv);
  if (::geteuid() != 0) {
    std::fprintf(stderr,
                 "kernel_bench needs root (network namespaces, neighbour limits); skipped\n");
    return 0;
  }
  const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int status = 0;
  {
    NeighLimits limits;  // written in the initial namespace, where they live
    TestNamespace ns;
    if (!ns.created()) {
      std::fprintf(stderr, "could not create a namespace\n");
      return 1;
    }
    g_ns = &ns;
    const auto t0 = std::chrono::steady_clock::now();
    Populate(ns);
    AddEverything(ns);
    std::fprintf(stderr, "namespace %s populated in %.1fs\n", ns.name().c_str(),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    // The benchmarks run on this thread, inside the namespace.
    const int fd = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "could not enter the namespace\n");
      status = 1;
    } else {
      benchmark::RunSpecifiedBenchmarks();
      ::setns(home, CLONE_NEWNET);
      g_scale.reset();
    }
    if (fd >= 0) ::close(fd);
    g_ns = nullptr;
  }
  ::close(home);
  benchmark::Shutdown();
  return status;
}
