#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/time.h"

namespace marrowgate::kernel {

// Wakes one consumer that watches several queues at once.
class Waker {
 public:
  uint64_t Generation() const {
    std::lock_guard lock(mu_);
    return generation_;
  }
  void Notify() {
    {
      std::lock_guard lock(mu_);
      ++generation_;
    }
    cv_.notify_all();
  }
  // Waits until something was notified after `seen`, the token stops or the
  // timeout passes.
  void Wait(std::stop_token token, uint64_t seen, Duration timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, token, timeout, [&] { return generation_ != seen; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t generation_ = 0;
};

// An unbuffered, closable hand-over point between one producer and one
// consumer: Put returns once the consumer has taken the item, so at most one
// update is in flight and bursts wait in the kernel's socket buffer.
template <typename T>
class UpdateQueue {
 public:
  enum class Take { kItem, kEmpty, kClosed };

  // Waits until the item is taken. False when the queue is closed or `token`
  // stops first; the item is then dropped.
  bool Put(T item, std::stop_token token) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    item_ = std::move(item);
    const uint64_t mine = ++put_count_;
    Notify(lock);
    const bool taken = cv_.wait(lock, token, [&] { return closed_ || taken_count_ >= mine; });
    if (!taken || taken_count_ < mine) {
      item_.reset();
      return false;
    }
    return true;
  }

  // Marks the end of the stream; an item not yet taken is dropped.
  void Close() { CloseWith(false); }
  // Marks the end of a stream that lost updates: the producer's buffer
  // overflowed, so the consumer must resynchronise from elsewhere.
  void CloseOverrun() { CloseWith(true); }

  // Takes the pending item if there is one; kClosed once closed.
  Take TryTake(T* out) {
    std::unique_lock lock(mu_);
    if (item_) {
      *out = std::move(*item_);
      item_.reset();
      ++taken_count_;
      lock.unlock();
      cv_.notify_all();
      return Take::kItem;
    }
    return closed_ ? Take::kClosed : Take::kEmpty;
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Whether the stream ended by CloseOverrun.
  bool Overran() const {
    std::lock_guard lock(mu_);
    return overran_;
  }

  // The consumer's waker, notified on every put and on close.
  void SetWaker(std::shared_ptr<Waker> waker) {
    std::lock_guard lock(mu_);
    waker_ = std::move(waker);
  }

 private:
  void CloseWith(bool overran) {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    overran_ = overran;
    item_.reset();
    Notify(lock);
  }
  void Notify(std::unique_lock<std::mutex>& lock) {
    auto waker = waker_;
    lock.unlock();
    cv_.notify_all();
    if (waker) waker->Notify();
    lock.lock();
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> item_;
  uint64_t put_count_ = 0;
  uint64_t taken_count_ = 0;
  bool closed_ = false;
  bool overran_ = false;
  std::shared_ptr<Waker> waker_;
};

}  // namespace marrowgate::kernel
