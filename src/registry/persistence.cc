// The registry's state file: loading, start-up clean-up and writing.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/stop.h"
#include "registry/registry.h"
#include "registry/state_file.h"

namespace marrowgate::registry {

namespace {

// The whole file, or the errno of the failure in the error's code.
Result<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(PathError("open", path, errno));
  struct stat st {};
  const size_t expected = ::fstat(fd.get(), &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  // Sized from fstat, then read on until end of file in case it grew.
  std::string data(expected, '\0');
  size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(data.size() + 65536);
    const ssize_t n = ::read(fd.get(), data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("read", path, errno));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  data.resize(used);
  return data;
}

}  // namespace

Status Registry::Load() {
  std::unique_lock lock(mu_);
  auto data = ReadWholeFile(path_);
  if (!data) {
    if (data.error().code() == ENOENT) {
      logger_.Info("registry file not found, starting with empty state", {{"path", path_}});
      return {};
    }
    return Wrap("reading registry file", data.error());
  }
  auto state = DecodeState(*data);
  if (!state) return Wrap("parsing registry file", state.error());
  last_encoded_size_ = data->size();
  data->clear();
  data->shrink_to_fit();
  state_ = std::move(*state);
  last_sync_ = clock_.Now();
  dirty_ = false;
  logger_.Info("loaded registry", {{"path", path_},
                                   {"interfaces", state_.Interfaces.size()},
                                   {"version", state_.Version}});
  return {};
}

std::pair<int, int> Registry::Sanitize(const std::function<bool(const Route&)>& keep_route,
                                       const std::function<bool(const Neighbor&)>& keep_neighbor) {
  std::unique_lock lock(mu_);
  const Time now = clock_.Now();
  int routes_removed = 0;
  int neighbors_removed = 0;
  for (auto& [name, iface] : state_.Interfaces) {
    routes_removed += static_cast<int>(std::erase_if(iface.Routes, [&](const Route& r) { return !keep_route(r); }));
    neighbors_removed +=
        static_cast<int>(std::erase_if(iface.Neighbors, [&](const Neighbor& n) { return !keep_neighbor(n); }));
    iface.UpdateEmptySince(now);
  }
  if (routes_removed > 0 || neighbors_removed > 0) dirty_ = true;
  return {routes_removed, neighbors_removed};
}

Status Registry::SyncToDisk() {
  std::unique_lock lock(mu_);
  if (!dirty_) return {};
  return SyncToDiskLocked();
}

Status Registry::ForceSyncToDisk() {
  std::unique_lock lock(mu_);
  return SyncToDiskLocked();
}

Status Registry::SyncToDiskLocked() {
  state_.UpdatedAt = clock_.Now();
  std::string encoded;
  encoded.reserve(last_encoded_size_ + last_encoded_size_ / 8 + 4096);
  if (auto s = EncodeState(state_, encoded); !s) return Wrap("marshaling registry", s.error());
  last_encoded_size_ = encoded.size();

  if (auto w = WriteFileAtomic(fs_, path_, encoded); !w) {
    switch (w.error().step) {
      case AtomicWriteStep::kCreateDir:
        return Wrap("creating registry directory", w.error().error);
      case AtomicWriteStep::kWriteTemp:
        return Wrap("writing temp file", w.error().error);
      case AtomicWriteStep::kRename:
      case AtomicWriteStep::kSyncDir:
        // Until the directory is flushed the rename may not survive a power
        // cut, so the write counts as failed and stays dirty for a retry.
        return Wrap("renaming temp file", w.error().error);
    }
  }
  dirty_ = false;
  last_sync_ = clock_.Now();
  logger_.Debug("synced registry to disk", {{"path", path_}, {"interfaces", state_.Interfaces.size()}});
  return {};
}

void Registry::StartPeriodicSync(std::stop_token token, Duration interval) {
  sync_task_ = std::jthread(
      [this, token = std::move(token), interval](std::stop_token own) { PeriodicSync(token, own, interval); });
}

void Registry::PeriodicSync(std::stop_token root, std::stop_token own, Duration interval) {
  // Ends on the root cancellation, or when the registry itself goes away.
  std::stop_source stop;
  std::stop_callback on_root(root, [&] { stop.request_stop(); });
  std::stop_callback on_own(own, [&] { stop.request_stop(); });
  Ticker ticker(interval);
  while (ticker.Wait(stop.get_token())) {
    if (auto s = SyncToDisk(); !s) logger_.Error("failed to sync registry to disk", {{"error", s.error()}});
  }
  if (auto s = ForceSyncToDisk(); !s) logger_.Error("failed final registry sync", {{"error", s.error()}});
}

}  // namespace marrowgate::registry
