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

#include "app/config_report.h"
#include "app/daemon_metrics.h"
#include "app/flags.h"
#include "app/load_config.h"
#include "app/platform.h"
#include "app/run.h"
#include "app/state_report.h"
#include "app/version.h"
#include "base/allocator.h"
#include "base/log.h"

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

void WriteStdout(const std::string& text) { marrowgate::FdLogSink(1).Write(text); }

// -check-config and -check-state: report, change nothing, and exit 0 when
// every requested check passed.
int RunChecks(const marrowgate::app::Flags& flags, const Logger& logger) {
  namespace app = marrowgate::app;
  bool ok = true;
  if (flags.CheckConfig) {
    if (auto cfg = app::LoadConfig(flags.Config, logger)) {
      WriteStdout(app::DescribeConfig(*cfg, app::PasswordFileSet(cfg->KeaPostgres.PasswordFile)));
      logger.Info("configuration is valid", {{"config", flags.Config}});
    } else {
      ok = false;
    }
  }
  if (!flags.CheckState.empty()) {
    if (auto state = app::ReadStateFileReadOnly(flags.CheckState)) {
      WriteStdout(app::DescribeState(*state));
    } else {
      logger.Error("cannot read state file",
                   {{"path", flags.CheckState}, {"error", state.error()}});
      ok = false;
    }
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace app = marrowgate::app;
  marrowgate::SetUpAllocator();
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
  if (flags.CheckConfig || !flags.CheckState.empty()) return RunChecks(flags, logger);
  logger.Info("starting marrowgate", {{"version", app::kVersion}, {"config", flags.Config}});

  auto cfg = app::LoadConfig(flags.Config, logger);
  if (!cfg) return 1;

  std::stop_source root;
  StartSignalWatcher(root, logger);

  app::Platform platform = app::MakeRealPlatform();
  platform.Metrics = std::make_shared<marrowgate::metrics::Registry>();
  app::RegisterBuildInfo(*platform.Metrics, app::kVersion, app::kRevision);
  auto result = app::Run(root.get_token(), *cfg, logger, std::move(platform));
  if (!result) {
    logger.Error("controller error", {{"error", result.error()}});
    // Background tasks are abandoned, not joined.
    _exit(1);
  }
  logger.Info("marrowgate stopped");
  root.request_stop();
  _exit(0);
}
