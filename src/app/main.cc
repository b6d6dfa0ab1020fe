// marrowgate: keeps broadband subscribers' interfaces, routes and neighbours
// across restarts, with a lookup index, garbage collection, an nftables set,
// IPv6 router advertisements, a Kea lease watcher and an HTTP API.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/descriptor_limit.h"
#include "app/flags.h"
#include "app/platform.h"
#include "app/run.h"
#include "app/version.h"
#include "base/log.h"
#include "config/config.h"

namespace {

using marrowgate::Logger;

void WriteStderr(const std::string& text) { marrowgate::FdLogSink(2).Write(text); }

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "unknown signal";
  }
}

// Blocks SIGINT and SIGTERM in every thread started from now on and starts the
// watcher: the first signal cancels the root context; later ones are absorbed.
void StartSignalWatcher(std::stop_source root, const Logger& logger) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, root, logger]() mutable {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    logger.Info("received signal, shutting down", {{"signal", SignalName(sig)}});
    root.request_stop();
    for (;;) sigwait(&set, &sig);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  namespace app = marrowgate::app;
  const std::string program = argc > 0 ? argv[0] : "marrowgate";
  const auto parsed =
      app::ParseFlags(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (parsed.Action == app::FlagOutcome::Kind::kHelp) {
    WriteStderr(app::Usage(program));
    return 0;
  }
  if (parsed.Action == app::FlagOutcome::Kind::kError) {
    WriteStderr(parsed.Error + "\n" + app::Usage(program));
    return 2;
  }
  const app::Flags& flags = parsed.Flags;
  if (flags.Version) {
    std::printf("marrowgate %s (commit: %s, built: %s)\n", app::kVersion, app::kRevision,
                app::kBuildTime);
    return 0;
  }

  Logger logger(std::make_shared<marrowgate::FdLogSink>(2),
                flags.Debug ? marrowgate::LogLevel::kDebug : marrowgate::LogLevel::kInfo);
  marrowgate::SetDefaultLogger(logger);
  logger.Info("starting marrowgate", {{"version", app::kVersion}, {"config", flags.Config}});

  auto cfg = marrowgate::config::Load(flags.Config);
  if (!cfg) {
    logger.Error("failed to load configuration", {{"error", cfg.error()}});
    return 1;
  }
  if (auto valid = cfg->Validate(); !valid) {
    logger.Error("invalid configuration", {{"error", valid.error()}});
    return 1;
  }
  // Before anything opens a descriptor; API clients at their bound must still
  // leave the state file, netlink and nft what they need.
  const uint64_t descriptor_limit = app::RaiseDescriptorLimit();
  if (cfg->APIEnabled) {
    if (auto budget = app::CheckDescriptorBudget(descriptor_limit, cfg->APIMaxConnections);
        !budget) {
      logger.Error("invalid configuration", {{"error", budget.error()}});
      return 1;
    }
  }

  std::stop_source root;
  StartSignalWatcher(root, logger);

  auto result = app::Run(root.get_token(), *cfg, logger, app::MakeRealPlatform());
  if (!result) {
    logger.Error("controller error", {{"error", result.error()}});
    // Background tasks are abandoned, not joined.
    _exit(1);
  }
  logger.Info("marrowgate stopped");
  root.request_stop();
  _exit(0);
}
