// The registry's state file: loading, start-up clean-up and writing.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/allocator.h"
#include "base/stop.h"
#include "base/thread_priority.h"
#include "registry/registry.h"
#include "registry/state_file.h"

namespace marrowgate::registry {

namespace {

// A file this large is decoded in parts on one thread per processor, each
// part at least this large: below it the threads cost more than they save.
constexpr uint64_t kPartSize = 8 << 20;
constexpr size_t kMostThreads = 8;
// Parts per thread: enough that a faster processor can take on more of them
// than a slower one.
constexpr size_t kPartsPerThread = 4;

// Decodes a large state file in parts at once; empty when it is small, when
// there is one processor, or when its parts cannot be decoded apart (then it
// is read whole, which tells any error).
std::optional<StateInParts> ReadInParts(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<uint64_t>(st.st_size);
  const size_t threads = std::min<size_t>(std::thread::hardware_concurrency(), kMostThreads);
  const size_t parts = std::min<uint64_t>(size / kPartSize, threads * kPartsPerThread);
  if (threads < 2 || parts < 2) return std::nullopt;
  // The records take a little less memory than their text.
  LargeHeapGrowth growth(size);
  return DecodeStateInParts(
      size, parts, threads, [fd](uint64_t offset, std::span<char> into) -> Result<size_t> {
        for (;;) {
          const ssize_t n = ::pread(fd, into.data(), into.size(), static_cast<off_t>(offset));
          if (n >= 0) return static_cast<size_t>(n);
          if (errno != EINTR) return std::unexpected(Error("read", errno));
        }
      });
}

// Reads and decodes the state file through a small buffer, so that loading a
// large file needs no copy of its text. `*read_failed` tells a failure to
// read (with the errno in the error's code) from a failure to parse;
// `*parts` how many parts it was decoded in.
Result<State> ReadStateFile(const std::string& path, bool* read_failed, size_t* parts) {
  *read_failed = true;
  *parts = 1;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(PathError("open", path, errno));
  if (auto in_parts = ReadInParts(fd.get())) {
    *read_failed = false;
    *parts = in_parts->Parts;
    return std::move(in_parts->Decoded);
  }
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
  std::lock_guard no_save(save_mu_);
  std::unique_lock lock(mu_);
  bool read_failed = false;
  size_t parts = 1;
  auto state = ReadStateFile(path_, &read_failed, &parts);
  if (!state) {
    if (read_failed && state.error().code() == ENOENT) {
      logger_.Info("registry file not found, starting with empty state", {{"path", path_}});
      return {};
    }
    return Wrap(read_failed ? "reading registry file" : "parsing registry file", state.error());
  }
  if (parts > 1) logger_.Debug("decoded registry file in parts", {{"parts", parts}});
  state_ = std::move(*state);
  Recount();
  last_sync_ = clock_.Now();
  dirty_ = false;
  logger_.Info(
      "loaded registry",
      {{"path", path_}, {"interfaces", state_.Interfaces.size()}, {"version", state_.Version}});
  return {};
}

std::pair<int, int> Registry::Sanitize(const std::function<bool(const Route&)>& keep_route,
                                       const std::function<bool(const Neighbor&)>& keep_neighbor) {
  std::lock_guard no_save(save_mu_);
  std::unique_lock lock(mu_);
  const Time now = Now();
  int routes_removed = 0;
  int neighbors_removed = 0;
  for (auto& [name, iface] : state_.Interfaces) {
    routes_removed += static_cast<int>(
        std::erase_if(iface.Routes, [&](const Route& r) { return !keep_route(r); }));
    neighbors_removed += static_cast<int>(
        std::erase_if(iface.Neighbors, [&](const Neighbor& n) { return !keep_neighbor(n); }));
    iface.UpdateEmptySince(now);
  }
  Recount();
  if (routes_removed > 0 || neighbors_removed > 0) dirty_ = true;
  return {routes_removed, neighbors_removed};
}

Status Registry::SyncToDisk() { return CountedSave(false); }

Status Registry::ForceSyncToDisk() { return CountedSave(true); }

namespace {

// Encoded text handed to the writer at a time.
constexpr size_t kSaveSlice = 256 << 10;
// Interfaces, routes and neighbours encoded per batch: for subscribers with
// two routes and two neighbours, about 200 interfaces, 190 KB of text and a
// fifth of a millisecond of encoding. Only a writer to an interface of the
// batch waits for it.
constexpr size_t kSaveBatchEntries = 1024;
// Interfaces checked per hold of the shared lock: about 80 microseconds.
constexpr int kCheckSlice = 1024;

// Writes the pieces of a save on a thread of its own, so that encoding the
// next piece overlaps writing the last one and the disk catching up with it.
class PieceWriter {
 public:
  explicit PieceWriter(const ContentSink& sink) : sink_(sink), thread_([this] { Run(); }) {}
  ~PieceWriter() { (void)Close(); }
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;

  // Queues `piece`, waiting while kDepth pieces are queued, and leaves in it
  // a spent buffer to encode the next piece into. False once a write has
  // failed (Close tells the failure).
  bool Put(std::string& piece) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return queue_.size() < kDepth || error_; });
    if (error_) return false;
    queue_.push_back(std::move(piece));
    piece.clear();
    if (!spare_.empty()) {
      piece = std::move(spare_.back());
      spare_.pop_back();
    }
    work_.notify_one();
    return true;
  }

  // Waits until every queued piece has been written; the first failure.
  Status Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      work_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  static constexpr size_t kDepth = 2;

  void Run() {
    for (;;) {
      std::string piece;
      {
        std::unique_lock lock(mu_);
        work_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return;
        piece = std::move(queue_.front());
        queue_.pop_front();
      }
      Status s = sink_(piece);
      std::lock_guard lock(mu_);
      if (!s && !error_) error_ = s.error();
      // After a failure nothing more is written; the queue is dropped.
      if (error_) queue_.clear();
      spare_.push_back(std::move(piece));
      room_.notify_one();
    }
  }

  const ContentSink& sink_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;
  std::optional<Error> error_;
  bool closed_ = false;
  // Last member: started once the rest exists.
  std::thread thread_;
};

}  // namespace

bool Registry::InSaveBatch(const std::string& name) const {
  return save_batch_last_ && name <= *save_batch_last_ && (!save_written_ || name > *save_written_);
}

std::unique_lock<RwLock> Registry::LockToChange(const std::string& name) {
  // Waiting for the save's batch before taking the lock keeps the readers
  // from waiting too; KeepForSave waits again in the rare case that the next
  // batch has been opened in between.
  {
    std::unique_lock batch(save_batch_mu_);
    save_batch_closed_.wait(batch, [&] { return !InSaveBatch(name); });
  }
  std::unique_lock lock(mu_);
  KeepForSave(name);
  return lock;
}

void Registry::KeepForSave(const std::string& name) {
  if (!saving_) return;
  {
    std::unique_lock batch(save_batch_mu_);
    // The save reads its batch without the registry's lock.
    save_batch_closed_.wait(batch, [&] { return !InSaveBatch(name); });
    if (save_written_ && name <= *save_written_) return;
  }
  if (save_kept_.contains(name)) return;
  auto it = state_.Interfaces.find(name);
  save_kept_.emplace(
      name, it == state_.Interfaces.end() ? std::nullopt : std::optional<Interface>(it->second));
}

bool Registry::VisitSaved(std::optional<std::string>* after,
                          const std::function<bool(std::string_view, const Interface&)>& visit) {
  std::shared_lock lock(mu_);
  return VisitSavedLocked(after, visit);
}

bool Registry::VisitSavedLocked(
    std::optional<std::string>* after,
    const std::function<bool(std::string_view, const Interface&)>& visit) {
  const auto& current = state_.Interfaces;
  auto live = *after ? current.upper_bound(**after) : current.begin();
  auto kept = *after ? save_kept_.upper_bound(**after) : save_kept_.begin();
  std::optional<std::string_view> last;
  bool more = true;
  while (more && (live != current.end() || kept != save_kept_.end())) {
    // The two lists merged by name; a kept interface stands for the live one.
    std::string_view name;
    const Interface* iface = nullptr;
    if (kept != save_kept_.end() && (live == current.end() || kept->first <= live->first)) {
      name = kept->first;
      if (kept->second) iface = &*kept->second;
      if (live != current.end() && live->first == kept->first) ++live;
      ++kept;
    } else {
      name = live->first;
      iface = &live->second;
      ++live;
    }
    last = name;
    if (iface != nullptr) more = visit(name, *iface);
  }
  // Writers run only between two visits, so the cursor moves once per slice.
  if (last) *after = std::string(*last);
  return live == current.end() && kept == save_kept_.end();
}

bool Registry::OpenSaveBatch(SaveBatch& batch) {
  batch.clear();
  std::shared_lock lock(mu_);
  // Only this thread changes save_written_.
  std::optional<std::string> last = save_written_;
  size_t entries = 0;
  const bool done = VisitSavedLocked(&last, [&](std::string_view name, const Interface& iface) {
    batch.emplace_back(name, &iface);
    entries += 1 + iface.Routes.size() + iface.Neighbors.size();
    return entries < kSaveBatchEntries;
  });
  // Opened before the lock is released: from then on, a writer to one of
  // these interfaces waits for the batch to close.
  std::lock_guard guard(save_batch_mu_);
  save_batch_last_ = std::move(last);
  return done;
}

void Registry::CloseSaveBatch() {
  {
    std::lock_guard guard(save_batch_mu_);
    if (save_batch_last_) save_written_ = std::move(*save_batch_last_);
    save_batch_last_.reset();
  }
  save_batch_closed_.notify_all();
}

std::optional<Status> Registry::Save(bool force) {
  std::lock_guard one_save(save_mu_);
  int64_t version;
  Time updated_at;
  bool was_dirty;
  bool check_all;
  {
    std::unique_lock lock(mu_);
    if (!force && !dirty_) return std::nullopt;
    state_.UpdatedAt = clock_.Now();
    version = state_.Version;
    updated_at = state_.UpdatedAt;
    was_dirty = dirty_;
    check_all = may_hold_unencodable_;
    // A change from now on may come after its interface has been written,
    // so it makes the registry dirty again for the next save.
    dirty_ = false;
    saving_ = true;
  }
  bool view_open = true;
  const auto end_view = [&] {
    if (!view_open) return;
    view_open = false;
    std::map<std::string, std::optional<Interface>> kept;
    {
      std::unique_lock lock(mu_);
      saving_ = false;
      kept.swap(save_kept_);
      std::lock_guard batch(save_batch_mu_);
      save_written_.reset();
    }
    // `kept` is freed here, outside the lock.
  };
  const auto fail = [&](const char* doing, const Error& e) -> Status {
    end_view();
    if (was_dirty) {
      std::unique_lock lock(mu_);
      dirty_ = true;
    }
    return Wrap(doing, e);
  };

  // Checked up front so that an encoding failure never touches a file; the
  // encoding is then streamed into the temporary file and can fail only in
  // writing. The records' times come from the clock (or from a file, which
  // holds only times it can hold), so the walk over all of them, a tenth of
  // a large save, is made only once the clock has given a time it cannot.
  Status check = CheckEncodable(updated_at);
  std::optional<std::string> checked;
  for (bool done = !check || !check_all; !done;) {
    int n = 0;
    done = VisitSaved(&checked, [&](std::string_view, const Interface& iface) {
      check = CheckEncodable(iface);
      return check && ++n < kCheckSlice;
    });
    if (!check) break;
  }
  if (!check) return fail("marshaling registry", check.error());

  // Freeing the replaced file's storage is left to a thread of its own:
  // nothing waits for it, and for a large file it takes tens of milliseconds.
  AtomicWriteOptions options;
  options.ReleaseReplaced = [this](UniqueFd replaced) {
    if (release_replaced_.joinable()) release_replaced_.join();
    try {
      release_replaced_ = std::jthread([fd = std::move(replaced)]() mutable { fd.Reset(); });
    } catch (const std::system_error&) {
      // No thread to spare: the descriptor is closed here, as the rename would have.
    }
  };
  size_t interfaces = 0;
  auto w = WriteFileAtomic(
      fs_, path_,
      [&](const ContentSink& sink) -> Status {
        StateEncoder e(2 * kSaveSlice);
        if (auto s = e.Begin(version, updated_at); !s) return s;
        PieceWriter writer(sink);
        std::string piece;
        SaveBatch batch;
        for (bool done = false; !done;) {
          done = OpenSaveBatch(batch);
          Status encoded;
          for (const auto& [name, iface] : batch) {
            if (encoded = e.Add(name, *iface); !encoded) break;
          }
          interfaces += batch.size();
          CloseSaveBatch();
          if (!encoded) return encoded;
          // The last piece is written with the document's end, so no write is
          // left empty.
          if (done || e.text().size() < kSaveSlice) continue;
          e.DrainInto(piece);
          if (!writer.Put(piece)) return writer.Close();
        }
        end_view();
        e.End();
        e.DrainInto(piece);
        writer.Put(piece);
        return writer.Close();
      },
      options);
  if (!w) {
    switch (w.error().Step) {
      case AtomicWriteStep::kCreateDir:
        return fail("creating registry directory", w.error().Error);
      case AtomicWriteStep::kWriteTemp:
        return fail("writing temp file", w.error().Error);
      case AtomicWriteStep::kRename:
        return fail("renaming temp file", w.error().Error);
      case AtomicWriteStep::kSyncDir:
        // The new file is in place, but until the directory is flushed the
        // rename may not survive a power cut, so the write counts as failed
        // and stays dirty for a retry.
        return fail("flushing registry directory", w.error().Error);
    }
  }
  end_view();
  {
    std::unique_lock lock(mu_);
    last_sync_ = clock_.Now();
  }
  logger_.Debug("synced registry to disk", {{"path", path_}, {"interfaces", interfaces}});
  return Status();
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
  // A save keeps a processor busy for a while; requests and kernel events
  // should not wait for it. The threads a save starts inherit this.
  if (auto s = LowerThreadPriority(kSyncPriorityDrop); !s)
    logger_.Warn("cannot lower the state-file writer's priority", {{"error", s.error()}});
  Ticker ticker(clock, interval, "periodic state-file write");
  while (ticker.Wait(stop.get_token())) {
    if (auto s = SyncToDisk(); !s)
      logger_.Error("failed to sync registry to disk", {{"error", s.error()}});
  }
  if (auto s = ForceSyncToDisk(); !s)
    logger_.Error("failed final registry sync", {{"error", s.error()}});
}

}  // namespace marrowgate::registry
