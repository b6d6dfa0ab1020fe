#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace marrowgate::metrics {

// One x86-64 cache line; fixed rather than the compiler's tuning-dependent
// hint, so every translation unit agrees on the layout.
inline constexpr size_t kCacheLine = 64;

// Counts up. Increments are relaxed atomics on a cache line of the counter's
// own, so counting on the event path neither orders memory nor shares a line
// with another thread's counter.
class alignas(kCacheLine) Counter {
 public:
  void Inc(uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A value that goes up and down, set by whoever owns it.
class alignas(kCacheLine) Gauge {
 public:
  void Set(double v) noexcept { value_.store(v, std::memory_order_relaxed); }
  double Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Observations counted into fixed buckets (upper bounds, ascending), with
// their sum. A scrape may see a bucket and the count of slightly different
// moments; Prometheus tolerates that.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  Histogram(std::initializer_list<double> bounds) : Histogram(std::vector<double>(bounds)) {}

  void Observe(double v) noexcept;
  // Seconds of a duration.
  void Observe(std::chrono::nanoseconds d) noexcept {
    Observe(std::chrono::duration<double>(d).count());
  }

  std::span<const double> bounds() const { return bounds_; }
  // Observations at or below each bound (not cumulative), then above the last.
  uint64_t BucketCount(size_t i) const noexcept {
    return buckets_[i].load(std::memory_order_relaxed);
  }
  uint64_t Count() const noexcept;
  double Sum() const noexcept { return sum_.load(std::memory_order_relaxed); }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_.size() + 1
  std::atomic<double> sum_{0};
};

// Seconds buckets for work from a millisecond to a few minutes.
std::vector<double> DurationBuckets();

// Observes the time from its construction to its destruction.
class ScopedTimer {
 public:
  explicit ScopedTimer(Histogram& h) : h_(h), start_(std::chrono::steady_clock::now()) {}
  ~ScopedTimer() { h_.Observe(std::chrono::steady_clock::now() - start_); }
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  Histogram& h_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace marrowgate::metrics
