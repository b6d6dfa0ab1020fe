#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace marrowgate {

// A readers-writer lock for a read-mostly structure: taking and releasing it
// for reading is one atomic read-modify-write each, where std::shared_mutex
// goes through pthread_rwlock's bookkeeping. A writer announces itself first
// and new readers wait for it, so a stream of lookups cannot starve updates.
// Waiting polls briefly, then blocks in the kernel (atomic wait).
// Meets the SharedMutex requirements: use with std::unique_lock / std::shared_lock.
class RwLock {
 public:
  void lock_shared() {
    uint32_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
      if (s & kWriter) {
        s = SpinWhile(s, [](uint32_t v) { return (v & kWriter) != 0; });
        if (s & kWriter) state_.wait(s, std::memory_order_relaxed);
        s = state_.load(std::memory_order_relaxed);
      } else if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
        return;
      }
    }
  }

  void unlock_shared() {
    // The last reader out wakes a writer that waits for the readers to leave.
    if (state_.fetch_sub(1, std::memory_order_release) == kWriter + 1) state_.notify_all();
  }

  void lock() {
    writers_.lock();
    uint32_t s = state_.fetch_or(kWriter, std::memory_order_acquire) | kWriter;
    while (s != kWriter) {
      s = SpinWhile(s, [](uint32_t v) { return v != kWriter; });
      if (s != kWriter) state_.wait(s, std::memory_order_acquire);
      s = state_.load(std::memory_order_acquire);
    }
  }

  void unlock() {
    state_.store(0, std::memory_order_release);
    state_.notify_all();
    writers_.unlock();
  }

 private:
  static constexpr uint32_t kWriter = uint32_t{1} << 31;
  // About 20-50 microseconds of polling before sleeping: holders keep the
  // lock for microseconds, and a thread put to sleep may wait milliseconds
  // for a CPU after its wake-up on a busy machine, longer than the wait.
  static constexpr int kSpins = 2000;

  // Polls the state while `busy(state)`, up to kSpins times; the last state seen.
  template <typename Busy>
  uint32_t SpinWhile(uint32_t s, Busy busy) const {
    for (int i = 0; i < kSpins && busy(s); ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      s = state_.load(std::memory_order_acquire);
    }
    return s;
  }

  std::atomic<uint32_t> state_{0};  // kWriter | number of readers inside
  std::mutex writers_;              // one writer at a time
};

}  // namespace marrowgate
