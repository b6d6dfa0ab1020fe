#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/process.h"

namespace marrowgate::testing {

// A process runner that starts nothing: it records every command and answers
// with what the test's handler returns (success with no output by default).
// The handler runs on the caller's thread, outside the fake's lock, so a test
// can block it to hold a caller inside Run.
class FakeProcessRunner final : public ProcessRunner {
 public:
  struct Call {
    std::string Program;
    std::vector<std::string> Args;
    std::string Input;  // standard input; empty when none was given
  };
  using Handler = std::function<ProcessResult(const Call&)>;

  void SetHandler(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }

  ProcessResult RunWithInput(const std::string& program, const std::vector<std::string>& args,
                             std::string_view input) override {
    Call call{program, args, std::string(input)};
    Handler handler;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
      handler = handler_;
    }
    cv_.notify_all();
    if (!handler) return ProcessResult{};
    return handler(call);
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Waits until at least `n` commands were run; false on timeout.
  bool WaitForCalls(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
  Handler handler_;
};

}  // namespace marrowgate::testing
