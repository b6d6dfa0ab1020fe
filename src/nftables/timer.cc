/*
 * Runs each delayed function on a thread of its own that sleeps first. The timer handle and the
 * factory's entry share one stop state, so either can end the sleep early. Entries marked done are
 * joined by the next AfterFunc, the rest by the destructor.
 */
#include "nftables/timer.h"

#include <atomic>
#include <stop_token>
#include <thread>

#include "base/stop.h"

namespace marrowgate::nftables {

namespace {

class ThreadTimer final : public Timer {
 public:
  explicit ThreadTimer(std::stop_source source) : source_(std::move(source)) {}
  void Stop() override { source_.request_stop(); }

 private:
  std::stop_source source_;
};

}  // namespace

struct ThreadTimerFactory::Entry {
  std::atomic<bool> done{false};
  // Declared after the flag so that it is destroyed, and thereby joined, before the flag it
  // writes.
  std::jthread thread;
};

ThreadTimerFactory::ThreadTimerFactory() = default;

ThreadTimerFactory::~ThreadTimerFactory() {
  std::lock_guard lock(mu_);
  // All are asked to stop before the first join, so the sleeps end together.
  for (auto& e : entries_) e->thread.request_stop();
  entries_.clear();  // joins
}

std::unique_ptr<Timer> ThreadTimerFactory::AfterFunc(Duration delay, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  // Threads whose function has returned are only finishing; joining them is immediate.
  std::erase_if(entries_, [](const std::unique_ptr<Entry>& e) { return e->done.load(); });
  auto entry = std::make_unique<Entry>();
  // Stays valid when the vector grows, since the entry itself is on the heap.
  Entry* raw = entry.get();
  entry->thread = std::jthread([raw, delay, fn = std::move(fn)](std::stop_token token) {
    if (SleepFor(token, delay)) fn();
    raw->done.store(true);
  });
  auto timer = std::make_unique<ThreadTimer>(entry->thread.get_stop_source());
  entries_.push_back(std::move(entry));
  return timer;
}

}  // namespace marrowgate::nftables
