#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace marrowgate::testing {

// Polls `cond` every `poll` until it holds, for at most `timeout`, then checks
// once more: for waiting on work another thread or process does.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(poll);
  }
  return cond();
}

}  // namespace marrowgate::testing
