/*
 * Lets another thread end a blocking poll by writing to an eventfd polled beside the socket; a
 * stop token can do the writing through a stop callback.
 */
#include "kea/wake_fd.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>

namespace marrowgate::kea {

Result<WakeFd> WakeFd::Create() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return Wrap("creating wake-up descriptor", ErrnoError(errno));
  return WakeFd(std::move(fd));
}

void WakeFd::Signal() const {
  const uint64_t one = 1;
  // A full counter already means "signalled"; nothing else can go wrong.
  [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

void WakeFd::Drain() const {
  uint64_t count;
  // One read resets the counter, so three signals need one drain; being non-blocking, it returns
  // at once when none is pending.
  [[maybe_unused]] ssize_t n = ::read(fd_.get(), &count, sizeof count);
}

Result<std::unique_ptr<StopWake>> StopWake::Create(std::stop_token token) {
  auto wake = WakeFd::Create();
  if (!wake) return std::unexpected(wake.error());
  std::unique_ptr<StopWake> w(new StopWake(std::move(*wake), token));
  // Emplaced once the object is on the heap, because the callback keeps a pointer to wake_; a
  // token already stopped signals right here.
  w->on_stop_.emplace(w->token_, SignalOnStop{&w->wake_});
  return w;
}

Result<WaitResult> WaitFdOrWake(int fd, short events, int wake_fd) {
  pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
  while (true) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wrap("poll", ErrnoError(errno));
    }
    // Checked first, so a wake-up wins when both descriptors are ready.
    if (fds[1].revents != 0) return WaitResult::kWoken;
    if (fds[0].revents != 0) return WaitResult::kReady;
  }
}

}  // namespace marrowgate::kea
