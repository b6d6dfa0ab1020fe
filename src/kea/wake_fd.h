#pragma once

#include <optional>
#include <stop_token>

#include "base/error.h"
#include "base/unique_fd.h"

namespace marrowgate::kea {

// An eventfd that a blocking poll(2) watches beside a socket, so that a wait
// on the network can be cut short from another thread.
class WakeFd {
 public:
  static Result<WakeFd> Create();
  void Signal() const;
  void Drain() const;
  int fd() const { return fd_.get(); }

 private:
  explicit WakeFd(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// A wake-up descriptor signalled when `token` is stopped.
class StopWake {
 public:
  static Result<std::unique_ptr<StopWake>> Create(std::stop_token token);
  int fd() const { return wake_.fd(); }
  const WakeFd& wake() const { return wake_; }
  const std::stop_token& token() const { return token_; }

 private:
  struct SignalOnStop {
    const WakeFd* Wake;
    void operator()() const noexcept { Wake->Signal(); }
  };
  StopWake(WakeFd wake, std::stop_token token) : wake_(std::move(wake)), token_(std::move(token)) {}

  WakeFd wake_;
  std::stop_token token_;
  std::optional<std::stop_callback<SignalOnStop>> on_stop_;
};

enum class WaitResult { kReady, kWoken };

// Waits until `fd` has one of `events` or `wake_fd` is signalled.
Result<WaitResult> WaitFdOrWake(int fd, short events, int wake_fd);

}  // namespace marrowgate::kea
