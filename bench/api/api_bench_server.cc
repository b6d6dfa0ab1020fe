// Serves the API over a registry and index holding many prefixes until
// SIGINT or SIGTERM. Usage: api_bench_server [listen-addr] [prefixes]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "api/server.h"
#include "config/config.h"
#include "prefixes.h"

int main(int argc, char** argv) {
  using namespace marrowgate;
  const std::string listen = argc > 1 ? argv[1] : "127.0.0.1:18080";
  // atoi gives 0 for text that is not a number, and RecordPrefixes then records nothing.
  const int prefixes = argc > 2 ? std::atoi(argv[2]) : 100000;

  // Both signals are blocked before the server starts, so they stay pending until sigwait takes
  // them instead of ending the process by default action.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by the server's threads

  Logger logger(std::make_shared<FdLogSink>(2), LogLevel::kInfo);
  const auto state = std::filesystem::temp_directory_path() / "api-bench-registry.json";
  SystemClock clock;
  RealFileSystem fs;
  registry::Registry registry(state.string(), logger, clock, fs);
  index::Index index;
  api::bench::RecordPrefixes(registry, index, prefixes);

  config::Config config = config::Default();
  config.APIEnabled = true;
  config.APIListen = listen;
  auto server = api::NewServer(config, registry, index, logger, nullptr);
  server->Start();
  // An empty address after Start is taken as a failure to listen.
  if (server->ListenAddr().empty()) return 1;
  std::printf("listening on %s with %d prefixes\n", server->ListenAddr().c_str(), prefixes);
  // Piped stdout is fully buffered, so without the flush a script waiting for this line would see
  // nothing while sigwait blocks.
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  if (auto st = server->Stop(); !st) {
    logger.Warn("error stopping API server", {{"error", st.error()}});
  }
  return 0;
}
