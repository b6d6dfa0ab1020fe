// The registry's state file: loading, start-up clean-up and writing.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/stop.h"
#include "registry/registry.h"
#include "registry/state_file.h"

namespace marrowgate::registry {

namespace {

// Reads and decodes the state file through a small buffer, so that loading a
// large file needs no copy of its text. `*read_failed` tells a failure to
// read (with the errno in the error's code) from a failure to parse.
Result<State> ReadStateFile(const std::string& path, bool* read_failed) {
  *read_failed = true;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(PathError("open", path, errno));
  StateDecoder decoder;
  std::string buf;
  buf.resize_and_overwrite(1 << 20, [](char*, size_t n) { return n; });
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("read", path, errno));
    }
    if (n == 0) break;
    if (auto s = decoder.Write(std::string_view(buf.data(), static_cast<size_t>(n))); !s) {
      *read_failed = false;
      return std::unexpected(s.error());
    }
  }
  *read_failed = false;
  return decoder.Finish();
}

}  // namespace

Status Registry::Load() {
  std::unique_lock lock(mu_);
  bool read_failed = false;
  auto state = ReadStateFile(path_, &read_failed);
  if (!state) {
    if (read_failed && state.error().code() == ENOENT) {
      logger_.Info("registry file not found, starting with empty state", {{"path", path_}});
      return {};
    }
    return Wrap(read_failed ? "reading registry file" : "parsing registry file", state.error());
  }
  state_ = std::move(*state);
  last_sync_ = clock_.Now();
  dirty_ = false;
  logger_.Info(
      "loaded registry",
      {{"path", path_}, {"interfaces", state_.Interfaces.size()}, {"version", state_.Version}});
  return {};
}

std::pair<int, int> Registry::Sanitize(const std::function<bool(const Route&)>& keep_route,
                                       const std::function<bool(const Neighbor&)>& keep_neighbor) {
  std::unique_lock lock(mu_);
  const Time now = clock_.Now();
  int routes_removed = 0;
  int neighbors_removed = 0;
  for (auto& [name, iface] : state_.Interfaces) {
    routes_removed += static_cast<int>(
        std::erase_if(iface.Routes, [&](const Route& r) { return !keep_route(r); }));
    neighbors_removed += static_cast<int>(
        std::erase_if(iface.Neighbors, [&](const Neighbor& n) { return !keep_neighbor(n); }));
    iface.UpdateEmptySince(now);
  }
  if (routes_removed > 0 || neighbors_removed > 0) dirty_ = true;
  return {routes_removed, neighbors_removed};
}

Status Registry::SyncToDisk() {
  std::unique_lock lock(mu_);
  if (!dirty_) return {};
  return CountedSyncToDiskLocked();
}

Status Registry::ForceSyncToDisk() {
  std::unique_lock lock(mu_);
  return CountedSyncToDiskLocked();
}

Status Registry::SyncToDiskLocked() {
  state_.UpdatedAt = clock_.Now();
  // Checked up front so that an encoding failure never touches a file; the
  // encoding itself is streamed into the temporary file and can then fail
  // only in writing.
  if (auto s = CheckEncodable(state_); !s) return Wrap("marshaling registry", s.error());
  auto w = WriteFileAtomic(fs_, path_,
                           [this](const ContentSink& sink) { return EncodeState(state_, sink); });
  if (!w) {
    switch (w.error().Step) {
      case AtomicWriteStep::kCreateDir:
        return Wrap("creating registry directory", w.error().Error);
      case AtomicWriteStep::kWriteTemp:
        return Wrap("writing temp file", w.error().Error);
      case AtomicWriteStep::kRename:
        return Wrap("renaming temp file", w.error().Error);
      case AtomicWriteStep::kSyncDir:
        // The new file is in place, but until the directory is flushed the
        // rename may not survive a power cut, so the write counts as failed
        // and stays dirty for a retry.
        return Wrap("flushing registry directory", w.error().Error);
    }
  }
  dirty_ = false;
  last_sync_ = clock_.Now();
  logger_.Debug("synced registry to disk",
                {{"path", path_}, {"interfaces", state_.Interfaces.size()}});
  return {};
}

void Registry::StartPeriodicSync(std::stop_token token, Duration interval,
                                 const SteadyClock& clock) {
  sync_task_ =
      std::jthread([this, token = std::move(token), interval, &clock](std::stop_token own) {
        PeriodicSync(token, own, interval, clock);
      });
}

void Registry::StopPeriodicSync() {
  if (!sync_task_.joinable()) return;
  sync_task_.request_stop();
  sync_task_.join();
}

void Registry::PeriodicSync(std::stop_token root, std::stop_token own, Duration interval,
                            const SteadyClock& clock) {
  // Ends on the root cancellation, or when the registry itself goes away.
  std::stop_source stop;
  std::stop_callback on_root(root, [&] { stop.request_stop(); });
  std::stop_callback on_own(own, [&] { stop.request_stop(); });
  Ticker ticker(clock, interval, "periodic state-file write");
  while (ticker.Wait(stop.get_token())) {
    if (auto s = SyncToDisk(); !s)
      logger_.Error("failed to sync registry to disk", {{"error", s.error()}});
  }
  if (auto s = ForceSyncToDisk(); !s)
    logger_.Error("failed final registry sync", {{"error", s.error()}});
}

}  // namespace marrowgate::registry
