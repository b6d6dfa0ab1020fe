// What counting costs: one increment alone, shared between threads, a
// histogram observation, a scrape; and the listener handling route events
// from a fake kernel, so the counters' share of the event path shows without
// the kernel's noise. BM_ListenerRouteEvents builds against a tree without
// metrics as well, for the figure before them.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/log.h"
#include "base/time.h"
#include "config/config.h"
#include "kernel/listener.h"
#include "registry/registry.h"
// Absent from a tree before metrics, where only the listener figure is made.
#if __has_include("metrics/metric.h")
#define MG_HAVE_METRICS 1
#include "metrics/metric.h"
#include "metrics/registry.h"
#endif
#include "tests/fakes/fake_netlink.h"
#include "tests/fakes/memory_file_system.h"

namespace marrowgate {
namespace {

// With --benchmark_repetitions the minimum is reported too, the fairest
// figure on a shared machine.
void Min(benchmark::internal::Benchmark* b) {
  b->ComputeStatistics(
      "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

#ifdef MG_HAVE_METRICS
void BM_CounterInc(benchmark::State& state) {
  static metrics::Counter counter;
  for (auto _ : state) {
    counter.Inc();
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterInc)->ThreadRange(1, 2)->Apply(Min);

void BM_HistogramObserve(benchmark::State& state) {
  static metrics::Histogram histogram(metrics::DurationBuckets());
  double v = 0;
  for (auto _ : state) {
    histogram.Observe(v);
    v = v > 10 ? 0 : v + 0.37;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistogramObserve)->ThreadRange(1, 2)->Apply(Min);

// A scrape of about the daemon's size: 60 counters, 20 histograms.
void BM_Render(benchmark::State& state) {
  std::vector<std::unique_ptr<metrics::Counter>> counters;
  std::vector<std::unique_ptr<metrics::Histogram>> histograms;
  metrics::Registry r;
  for (int i = 0; i < 60; ++i) {
    counters.push_back(std::make_unique<metrics::Counter>());
    counters.back()->Inc(static_cast<uint64_t>(i) * 1000);
    r.Add(fmt::format("bench_family_{}_total", i / 6), "Help.", *counters.back(),
          {{"kind", fmt::format("k{}", i % 6)}});
  }
  for (int i = 0; i < 20; ++i) {
    histograms.push_back(std::make_unique<metrics::Histogram>(metrics::DurationBuckets()));
    histograms.back()->Observe(0.01 * i);
    r.Add("bench_duration_seconds", "Help.", *histograms.back(),
          {{"route", fmt::format("/r/{}", i)}});
  }
  size_t bytes = 0;
  for (auto _ : state) bytes = r.Render().size();
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Render)->Unit(benchmark::kMicrosecond)->Apply(Min);
#endif

class FixedClock final : public Clock {
 public:
  Time Now() const override { return Time::FromUnix(1767225600, 0); }
};

// Route events on 100 subscriber interfaces, each handed over and handled
// one at a time, through the registry as in the daemon.
void BM_ListenerRouteEvents(benchmark::State& state) {
  constexpr int kLinks = 100;
  auto nl = std::make_shared<testing::FakeNetlink>();
  testing::FakeSubscriber events;
  FixedClock clock;
  testing::MemoryFileSystem fs;
  config::Config config = config::Default();
  config.CustomerPrefixes = {*ParsePrefix("10.0.0.0/8")};
  std::vector<int> index;
  nl->AddLink("custs");
  for (int i = 1; i <= kLinks; ++i)
    index.push_back(nl->AddVlanLink(fmt::format("custs.{}", i), "custs", i));
  registry::Registry registry("/registry.json", Logger(), clock, fs);
  auto listener = kernel::NewListener(config, registry, Logger(), *nl, events);
  std::stop_source stop;
  std::atomic<bool> started{false};
  listener->SetOnStarted([&] { started = true; });
  std::jthread runner([&] { (void)listener->Run(stop.get_token()); });
  while (!started) std::this_thread::yield();
  std::vector<kernel::RouteUpdate> updates;
  for (int n = 0; n < 1000; ++n) {
    updates.push_back(kernel::RouteUpdate{
        .Type = n % 10 == 9 ? kernel::kRtmDelRoute : kernel::kRtmNewRoute,
        .Route =
            kernel::Route{.LinkIndex = index[static_cast<size_t>(n % kLinks)],
                          .Dst = *ParsePrefix(fmt::format("10.64.{}.{}/32", n / 256, n % 256))}});
  }
  size_t i = 0;
  for (auto _ : state) {
    events.Send(updates[i]);
    i = (i + 1) % updates.size();
  }
  events.Settle();
  state.SetItemsProcessed(state.iterations());
  stop.request_stop();
}
BENCHMARK(BM_ListenerRouteEvents)->MinTime(2)->Apply(Min);

}  // namespace
}  // namespace marrowgate

BENCHMARK_MAIN();
