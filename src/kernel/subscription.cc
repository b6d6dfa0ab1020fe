/*
 * Turns an open netlink socket into a stream of typed updates. Each public starter pairs a decoder
 * with a policy for unusable messages, and Start adds a queue, an eventfd and a thread that runs
 * ReceiveLoop. The loop polls the socket and the eventfd, decodes what it reads and blocks in Put
 * until the consumer has taken the update. Whichever way the loop ends, the socket is closed first
 * and the queue after it.
 */
#include "kernel/subscription.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "kernel/errors.h"
#include "kernel/messages.h"
#include "netlink/answer.h"
#include "netlink/message.h"

namespace marrowgate::kernel {
namespace {

constexpr size_t kEventBufferSize = 64 * 1024;

// What a subscription does with a message it cannot use.
enum class OnBadMessage { kSkip, kEnd };

// Reads the socket and hands each decoded update to the queue until `ctx`
// or the subscriber's own stop fires, or the socket fails; then closes both.
template <typename T, typename Decode>
void ReceiveLoop(UniqueFd sock, UniqueFd wake, QueuePtr<T> queue, std::stop_token ctx,
                 std::stop_token own, Decode decode, OnBadMessage on_bad) {
  // Merges the two stop tokens, since Put accepts only one. The eventfd covers the other place
  // where the loop blocks, poll, which a stop token cannot interrupt.
  std::stop_source stop;
  auto raise = [&] {
    stop.request_stop();
    ::eventfd_write(wake.get(), 1);
  };
  // A token that has already stopped runs raise right here, so the loop below never starts. Both
  // callbacks are declared after `stop` and unregister before it is destroyed; unregistering waits
  // for a raise still running on another thread.
  std::stop_callback on_ctx(ctx, raise);
  std::stop_callback on_own(own, raise);
  std::vector<uint8_t> buf(kEventBufferSize);
  bool running = true;
  bool overran = false;
  while (running && !stop.stop_requested()) {
    pollfd fds[2] = {{sock.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The eventfd is never read, so once raised it stays readable, and a stop that lands between
    // the loop check and poll is still noticed. Testing it before the socket keeps pending events
    // from delaying a stop.
    if (fds[1].revents) break;
    // MSG_TRUNC makes recv report the full message length even when it exceeds the buffer, which
    // is how a cut-off message is recognised below.
    ssize_t n = ::recv(sock.get(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // ENOBUFS: the kernel dropped events. Said so on the queue, so that
      // the consumer can open a fresh subscription and resynchronise.
      overran = errno == ENOBUFS;
      break;
    }
    if (n == 0) break;  // the other end is gone
    if (static_cast<size_t>(n) > buf.size()) {
      if (on_bad == OnBadMessage::kEnd) break;
      continue;
    }
    for (const nlmsghdr* nlh : netlink::Messages({buf.data(), static_cast<size_t>(n)})) {
      if (nlh->nlmsg_type == NLMSG_DONE || nlh->nlmsg_type == NLMSG_NOOP) continue;
      if (nlh->nlmsg_type == NLMSG_ERROR) {
        // One too short to hold its code is as bad as a refusal.
        auto code = netlink::ErrorCode(nlh);
        // Code 0 is an acknowledgement and is skipped under either policy.
        if ((!code || *code != 0) && on_bad == OnBadMessage::kEnd) {
          running = false;
          break;
        }
        continue;
      }
      std::optional<T> update = decode(nlh);
      if (!update) {
        if (on_bad == OnBadMessage::kEnd) {
          running = false;
          break;
        }
        continue;
      }
      if (!queue->Put(std::move(*update), stop.get_token())) {
        running = false;
        break;
      }
    }
  }
  sock.Reset();
  if (overran) {
    queue->CloseOverrun();
  } else {
    queue->Close();
  }
}

template <typename T, typename Decode>
Result<Receiver<T>> Start(UniqueFd sock, std::stop_token ctx, Decode decode, OnBadMessage on_bad) {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(KernelError(errno));
  auto queue = std::make_shared<UpdateQueue<T>>();
  // The lambda is mutable because it moves the captured descriptors on into ReceiveLoop. `own` is
  // the jthread's token, so destroying the thread object stops the loop and joins it.
  std::jthread task([sock = std::move(sock), wake = std::move(wake), queue, ctx, decode,
                     on_bad](std::stop_token own) mutable {
    ReceiveLoop<T>(std::move(sock), std::move(wake), queue, ctx, own, decode, on_bad);
  });
  return Receiver<T>{std::move(queue), std::move(task)};
}

}  // namespace

Result<Receiver<LinkUpdate>> StartLinkReceiver(UniqueFd sock, std::stop_token ctx) {
  auto decode = [](const nlmsghdr* nlh) -> std::optional<LinkUpdate> {
    auto link = DecodeLink(nlh);
    if (!link) return std::nullopt;
    return LinkUpdate{.Type = nlh->nlmsg_type, .Link = std::move(*link)};
  };
  return Start<LinkUpdate>(std::move(sock), ctx, decode, OnBadMessage::kSkip);
}

Result<Receiver<NeighUpdate>> StartNeighReceiver(UniqueFd sock, std::stop_token ctx) {
  auto decode = [](const nlmsghdr* nlh) -> std::optional<NeighUpdate> {
    auto neigh = DecodeNeigh(nlh);
    if (!neigh) return std::nullopt;
    return NeighUpdate{.Type = nlh->nlmsg_type, .Neigh = std::move(*neigh)};
  };
  return Start<NeighUpdate>(std::move(sock), ctx, decode, OnBadMessage::kEnd);
}

Result<Receiver<RouteUpdate>> StartRouteReceiver(UniqueFd sock, std::stop_token ctx) {
  auto decode = [](const nlmsghdr* nlh) -> std::optional<RouteUpdate> {
    auto route = DecodeRoute(nlh);
    if (!route) return std::nullopt;
    return RouteUpdate{
        .Type = nlh->nlmsg_type, .Flags = nlh->nlmsg_flags, .Route = std::move(*route)};
  };
  return Start<RouteUpdate>(std::move(sock), ctx, decode, OnBadMessage::kSkip);
}

}  // namespace marrowgate::kernel
