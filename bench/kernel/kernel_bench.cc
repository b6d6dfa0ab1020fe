// Scan, restore and listener at subscriber scale, each beside iproute2
// doing the same work in the same namespace and run.
//
// A namespace gets 1,000 veth pairs named custs.1..custs.1000, 20,000 routes
// (ten IPv4 host routes and ten IPv6 /128s per interface) and 20,000
// neighbours (ten of each family per interface). The restore at scale has a
// namespace of its own, made when that pair runs: 10,000 veth pairs with
// 100,000 routes and 100,000 neighbours (five of each family and kind per
// interface); --atscale_interfaces=N makes it N pairs, for a shorter run.
// New links in every namespace here get no IPv6 address, duplicate address
// detection or router solicitation: for thousands of links that work kept
// the RTNL lock busy for minutes and slowed whatever ran beside it.
//
// The neighbour table's size limits are global and set in the initial
// namespace, so the run raises them and puts them back at the end, on a
// failed step and when a signal ends it; the namespaces go away then too.
// Needs root.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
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

// ---- clean-up of a run that ends early ----
//
// A signal may land on any thread, also one that has entered a benchmark
// namespace, so what its handler needs is prepared beforehand as plain data
// that works from any namespace.

// The global neighbour-table limits, held open from the initial namespace:
// current kernels (6.18 here) show neigh/default under /proc/sys/net only
// there, so the path opened from a thread inside a benchmark namespace does
// not exist, while a descriptor opened at home reaches the global value
// from any thread.
struct HeldLimit {
  int Fd = -1;
  char Saved[32] = {};
  size_t SavedLen = 0;
};
constexpr int kLimitFiles = 6;
HeldLimit g_limits[kLimitFiles];
std::atomic<int> g_limits_raised{0};  // the first n of g_limits, to put back

// Live namespaces by their mount point; unmounting and unlinking it is all
// `ip netns del` does, and both are safe in a signal handler.
struct TrackedNamespace {
  std::atomic<bool> Live{false};
  char Path[128] = {};
};
TrackedNamespace g_namespaces[8];

void PutLimitsBack() {
  const int raised = g_limits_raised.exchange(0);
  // Back to front, so thresh3 comes down before the others.
  for (int i = raised - 1; i >= 0; --i) {
    [[maybe_unused]] auto n = ::pwrite(g_limits[i].Fd, g_limits[i].Saved, g_limits[i].SavedLen, 0);
  }
}

void RemoveLiveNamespaces() {
  for (TrackedNamespace& ns : g_namespaces) {
    if (!ns.Live.exchange(false)) continue;
    ::umount2(ns.Path, MNT_DETACH);
    ::unlink(ns.Path);
  }
}

// Async-signal-safe, and does nothing the second time.
void CleanUp() {
  RemoveLiveNamespaces();
  PutLimitsBack();
}

void OnFatalSignal(int sig) {
  CleanUp();
  // SA_RESETHAND restored the default action, which ends the process as
  // soon as the handler returns and the signal is unblocked.
  ::raise(sig);
}

// Covers Ctrl-C, kill, a closed terminal or pipe, and crashes; only SIGKILL
// gets past it. exit() from a failed step runs CleanUp too.
void InstallCleanUp() {
  struct sigaction action {};
  action.sa_handler = OnFatalSignal;
  action.sa_flags = SA_RESETHAND;
  sigfillset(&action.sa_mask);
  for (int sig :
       {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    ::sigaction(sig, &action, nullptr);
  }
  std::atexit(CleanUp);
}

// A benchmark namespace: known to the clean-up while it exists, and with
// IPv6 on new links kept to what the routes and neighbours need. ok() is
// false when any of that failed.
class BenchNamespace : public TestNamespace {
 public:
  BenchNamespace() {
    if (!created()) return;
    for (TrackedNamespace& slot : g_namespaces) {
      if (slot.Live.load()) continue;
      std::snprintf(slot.Path, sizeof slot.Path, "/run/netns/%s", name().c_str());
      slot.Live.store(true);
      slot_ = &slot;
      break;
    }
    // No link-local address, hence no duplicate address detection, and no
    // router solicitations; IPv6 itself stays on for the restored /128s and
    // IPv6 neighbours.
    quiet_ = SetSysctl("net/ipv6/conf/default/addr_gen_mode", "1") &&
             SetSysctl("net/ipv6/conf/default/accept_dad", "0") &&
             SetSysctl("net/ipv6/conf/all/accept_dad", "0") &&
             SetSysctl("net/ipv6/conf/default/router_solicitations", "0") &&
             SetSysctl("net/ipv6/conf/all/router_solicitations", "0");
  }
  ~BenchNamespace() {
    if (slot_) slot_->Live.store(false);
  }

  bool ok() const { return created() && slot_ && quiet_; }

 private:
  TrackedNamespace* slot_ = nullptr;
  bool quiet_ = false;
};

BenchNamespace* g_ns = nullptr;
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

double SecondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

size_t Count(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

// Adds veth pairs custs.1..custs.<count> with peers p1..p<count>, each
// customer end made up and, when asked, its peer too. The customer end is
// made up in its add; the kernel will not open a veth peer while the pair
// is being made (ENOTCONN), so the peer takes a command of its own. Peers
// brought up all at once instead (one `link set group`) return sooner but
// leave the kernel taking their carrier changes a hundred at a time, under
// the RTNL lock, for tens of seconds into what is measured next.
void AddVeths(const TestNamespace& ns, int count, bool peers_up) {
  std::string links;
  for (int i = 1; i <= count; ++i) {
    links += fmt::format("link add custs.{} up type veth peer name p{}\n", i, i);
    if (peers_up) links += fmt::format("link set p{} up\n", i);
  }
  Check(ns.IpBatch(links), "creating interfaces");
  if (!peers_up) return;
  // Then the kernel has taken every carrier change, or nearly: wait for the
  // rest, so that none of that work runs into a measurement.
  const auto t0 = std::chrono::steady_clock::now();
  const auto limit = std::chrono::seconds(30 + count / 50);
  size_t up = 0;
  while (true) {
    up = Count(ns.Ip({"-o", "link", "show"}).Output, " state UP ");
    if (up >= static_cast<size_t>(2 * count) || std::chrono::steady_clock::now() - t0 > limit)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (up < static_cast<size_t>(2 * count)) {
    std::fprintf(stderr, "%s: %zu of %d links up after %.0fs; going on\n", ns.name().c_str(), up,
                 2 * count, SecondsSince(t0));
  }
}

void Populate(const TestNamespace& ns) {
  AddVeths(ns, kInterfaces, /*peers_up=*/true);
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

constexpr int kScalePerFamily = 5;
int g_scale_interfaces = 10000;  // --atscale_interfaces

// The namespace of the restore at scale, made on first use and kept for the
// rest of the run; its registry holds what a scan of it recorded. Both sides
// of the comparison restore into it, each from the same flushed state.
struct ScaleNamespace {
  BenchNamespace ns;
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
    if (!s->ns.ok()) {
      std::fprintf(stderr, "could not set up namespace %s\n", s->ns.name().c_str());
      std::exit(1);
    }
    // An IPv4 address on the loopback, as a router has. Without any, the
    // kernel walks every device of the namespace for each IPv4 route it adds,
    // looking for a source address (inet_select_addr): at 20,000 devices that
    // walk took most of either side's time, so the ratio measured the kernel
    // and not the restore. TEST-NET-1, in this namespace only.
    Check(s->ns.Ip({"link", "set", "lo", "up"}), "bringing the loopback up");
    Check(s->ns.Ip({"addr", "add", "192.0.2.1/32", "dev", "lo"}), "addressing the loopback");
    const auto t0 = std::chrono::steady_clock::now();
    AddVeths(s->ns, g_scale_interfaces, /*peers_up=*/true);
    const double links_s = SecondsSince(t0);
    for (int i = 1; i <= g_scale_interfaces; ++i) {
      for (int k = 1; k <= kScalePerFamily; ++k) {
        s->batch += fmt::format("route add {}/32 dev custs.{}\n", V4(i, k), i);
        s->batch += fmt::format("route add {}/128 dev custs.{}\n", V6(i, k), i);
        s->batch += fmt::format("neigh replace {} lladdr {} dev custs.{} nud stale\n",
                                V4(i, 100 + k), Mac(i, k), i);
        s->batch += fmt::format("neigh replace {} lladdr {} dev custs.{} nud stale\n",
                                V6(i, 100 + k), Mac(i, 100 + k), i);
      }
    }
    const auto t1 = std::chrono::steady_clock::now();
    Check(s->ns.IpBatch(s->batch), "adding routes and neighbours");
    const double adds_s = SecondsSince(t1);
    const auto t2 = std::chrono::steady_clock::now();
    s->ns.Run([&] {
      RealNetlink nl;
      NewScanner(BenchConfig(), s->registry, Logger(), nl)->Scan();
    });
    std::fprintf(stderr,
                 "namespace %s: %d veth pairs in %.1fs, %zu routes and neighbours in %.1fs, "
                 "scanned in %.1fs\n",
                 s->ns.name().c_str(), g_scale_interfaces, links_s, Lines(s->batch), adds_s,
                 SecondsSince(t2));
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
  state.counters["interfaces"] = g_scale_interfaces;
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
  state.counters["interfaces"] = g_scale_interfaces;
  state.counters["lines"] = static_cast<double>(Lines(scale.batch));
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
    BenchNamespace ns;
    if (!ns.ok()) {
      std::fprintf(stderr, "could not set up namespace %s\n", ns.name().c_str());
      std::exit(1);
    }
    std::string routes;
    AddVeths(ns, kLinks, /*peers_up=*/false);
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

// The global neighbour-table limits, raised for the run so that no entry of
// either namespace is collected, and put back when this goes away (or by
// CleanUp when the run ends early).
class NeighLimits {
 public:
  // entries: the most neighbours of one family the run holds at once.
  explicit NeighLimits(int entries) {
    // gc_thresh1 is the size below which the collector leaves entries alone;
    // twice the need leaves room for flushed entries not yet freed.
    constexpr long kFloor = 100000;
    const long low = std::max(kFloor, 2L * entries);
    const long wanted[3] = {low, 2 * low, 4 * low};
    int held = 0;
    for (const char* family : {"ipv4", "ipv6"}) {
      for (int n = 1; n <= 3; ++n, ++held) {
        const std::string path =
            fmt::format("/proc/sys/net/{}/neigh/default/gc_thresh{}", family, n);
        HeldLimit& limit = g_limits[held];
        limit.Fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        const ssize_t got =
            limit.Fd < 0 ? -1 : ::pread(limit.Fd, limit.Saved, sizeof limit.Saved - 1, 0);
        if (got <= 0) {
          error_ = fmt::format("reading {}: {}", path, got < 0 ? std::strerror(errno) : "empty");
          return;
        }
        limit.SavedLen = static_cast<size_t>(got);
        while (limit.SavedLen > 0 && limit.Saved[limit.SavedLen - 1] == '\n') --limit.SavedLen;
        limit.Saved[limit.SavedLen] = '\0';
      }
    }
    // Every value is saved before the first is raised, so an interruption
    // between two writes finds all of them to put back.
    g_limits_raised.store(held);
    for (int i = 0; i < held; ++i) {
      const long saved = std::atol(g_limits[i].Saved);
      // No usual setting comes near the floor this run raises gc_thresh1 to.
      if (i % 3 == 0 && saved >= kFloor) {
        std::fprintf(stderr,
                     "note: %s gc_thresh1 is already %ld; if an earlier run left the limits "
                     "raised, put them back by hand (kernel defaults 128/512/1024)\n",
                     i < 3 ? "ipv4" : "ipv6", saved);
      }
      // Never lowered: a limit set higher by hand stays as it is.
      const std::string value = std::to_string(std::max(saved, wanted[i % 3]));
      if (::pwrite(g_limits[i].Fd, value.data(), value.size(), 0) !=
          static_cast<ssize_t>(value.size())) {
        error_ = fmt::format("raising gc_thresh{}: {}", i % 3 + 1, std::strerror(errno));
        return;
      }
    }
  }
  ~NeighLimits() {
    PutLimitsBack();
    for (HeldLimit& limit : g_limits) {
      if (limit.Fd >= 0) ::close(limit.Fd);
      limit.Fd = -1;
    }
  }
  NeighLimits(const NeighLimits&) = delete;
  NeighLimits& operator=(const NeighLimits&) = delete;

  const std::string& error() const { return error_; }

 private:
  std::string error_;
};

// Takes --atscale_interfaces=N out of the arguments. False, with a message,
// for a value the interface names and addresses cannot hold (1..65535).
bool TakeScaleFlag(int& argc, char** argv) {
  constexpr std::string_view kFlag = "--atscale_interfaces=";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with(kFlag)) {
      argv[kept++] = argv[i];
      continue;
    }
    const std::string_view value = arg.substr(kFlag.size());
    int n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || n < 1 || n > 65535) {
      std::fprintf(stderr, "--atscale_interfaces wants a count from 1 to 65535, not \"%.*s\"\n",
                   static_cast<int>(value.size()), value.data());
      return false;
    }
    g_scale_interfaces = n;
  }
  argc = kept;
  argv[argc] = nullptr;
  return true;
}

// Held for the whole run: a second run at the same time would save the
// first one's raised limits as the ones to put back.
bool LockOutOtherRuns() {
  const int fd =
      ::open("/run/lock/marrowgate-kernel-bench.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return true;  // no lock directory: nothing to share it through either
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // released when the process ends
  ::close(fd);
  return false;
}

}  // namespace
}  // namespace marrowgate::kernel

int main(int argc, char** argv) {
  using namespace marrowgate::kernel;
  if (!TakeScaleFlag(argc, argv)) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (::geteuid() != 0) {
    std::fprintf(stderr,
                 "kernel_bench needs root (network namespaces, neighbour limits); skipped\n");
    return 0;
  }
  if (!LockOutOtherRuns()) {
    std::fprintf(stderr, "another kernel_bench is running\n");
    return 1;
  }
  InstallCleanUp();
  const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int status = 0;
  {
    // Written in the initial namespace, where they live.
    NeighLimits limits(g_scale_interfaces * kScalePerFamily + kInterfaces * kPerFamily);
    if (!limits.error().empty()) {
      std::fprintf(stderr, "neighbour limits: %s\n", limits.error().c_str());
      return 1;
    }
    BenchNamespace ns;
    if (!ns.ok()) {
      std::fprintf(stderr, "could not set up namespace %s\n", ns.name().c_str());
      return 1;
    }
    g_ns = &ns;
    const auto t0 = std::chrono::steady_clock::now();
    Populate(ns);
    AddEverything(ns);
    std::fprintf(stderr, "namespace %s populated in %.1fs\n", ns.name().c_str(), SecondsSince(t0));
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
