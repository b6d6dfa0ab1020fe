/*
 * Keeps a list of slots, one per registered loop, each with the time its current work began or an
 * idle mark. A Task adds its slot when built and removes it when destroyed. In between the loop
 * stamps the slot without locking, and Stuck compares the stamps with the clock. The mutex guards
 * the list, not the stamps.
 */
#include "base/liveness.h"

#include <algorithm>
#include <limits>

namespace marrowgate {
namespace {

constexpr int64_t kIdle = std::numeric_limits<int64_t>::min();

}  // namespace

struct Liveness::Task::Slot {
  std::string Name;
  // Steady-clock nanoseconds since the epoch when the current work began, or
  // kIdle. Atomic: written by the loop, read by the watchdog.
  std::atomic<int64_t> BusySince{kIdle};
};

Liveness::Task::Task(Liveness& board, std::string name)
    : board_(board), slot_(std::make_shared<Slot>()) {
  // Named before it joins the list, so Stuck never reads a half-written name.
  slot_->Name = std::move(name);
  std::lock_guard lock(board_.mu_);
  board_.slots_.push_back(slot_);
}

Liveness::Task::~Task() {
  std::lock_guard lock(board_.mu_);
  std::erase(board_.slots_, slot_);
}

void Liveness::Task::Busy() { slot_->BusySince.store(board_.Nanos(), std::memory_order_relaxed); }

void Liveness::Task::Idle() { slot_->BusySince.store(kIdle, std::memory_order_relaxed); }

int64_t Liveness::Nanos() const {
  return std::chrono::duration_cast<Duration>(clock_.Now().time_since_epoch()).count();
}

std::vector<std::string> Liveness::Stuck(Duration limit) const {
  const int64_t now = Nanos();
  std::vector<std::string> stuck;
  std::lock_guard lock(mu_);
  for (const auto& slot : slots_) {
    const int64_t since = slot->BusySince.load(std::memory_order_relaxed);
    // The idle test comes first because subtracting kIdle could overflow. A loop busy since second
    // 10 is reported from second 40 at a limit of 30 seconds.
    if (since != kIdle && now - since >= limit.count()) stuck.push_back(slot->Name);
  }
  return stuck;
}

Liveness& DefaultLiveness() {
  static const RealSteadyClock* clock = new RealSteadyClock();
  static Liveness* board = new Liveness(*clock);
  return *board;
}

}  // namespace marrowgate
