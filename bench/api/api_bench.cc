/*
 * Times how long the API's handler chain takes to answer a GET, without starting a server.
 * RunChain fills a registry and index with the benchmark's argument as prefix count and builds the
 * routed chain once. The timed loop then covers building a request, parsing its target and running
 * the chain.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "api/handlers.h"
#include "api/router.h"
#include "api/server.h"
#include "prefixes.h"

namespace marrowgate::api {
namespace {

// Everything a request costs once the transport has parsed it.
void RunChain(benchmark::State& state, std::string_view target) {
  Logger logger;
  SystemClock clock;
  RealFileSystem fs;
  registry::Registry registry(
      (std::filesystem::temp_directory_path() / "api-bench-unused.json").string(), logger, clock,
      fs);
  index::Index index;
  bench::RecordPrefixes(registry, index, static_cast<int>(state.range(0)));
  Handlers handlers(registry, index, logger, nullptr, std::chrono::steady_clock::now());
  Router router;
  InstallRoutes(router, handlers, logger);
  const Handler chain = router.Build();
  for (auto _ : state) {
    Request req;
    req.Method = "GET";
    req.Headers = {{"Host", "127.0.0.1:18080"}};
    (void)ParseTarget(target, req);
    Response res;
    chain(req, res);
    benchmark::DoNotOptimize(res.body().data());
  }
}

void BM_Health(benchmark::State& state) { RunChain(state, "/health"); }
void BM_LookupIP(benchmark::State& state) { RunChain(state, bench::kLookupTarget); }

BENCHMARK(BM_Health)->Arg(0);
BENCHMARK(BM_LookupIP)->Arg(100000);

}  // namespace
}  // namespace marrowgate::api

BENCHMARK_MAIN();
