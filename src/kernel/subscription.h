#pragma once

#include <stop_token>
#include <thread>

#include "base/error.h"
#include "base/unique_fd.h"
#include "kernel/operations.h"

namespace marrowgate::kernel {

// The receive side of one subscription: a task that reads event messages
// from an open socket and hands each decoded update to the queue. It ends
// when `ctx` or its own stop fires or the socket fails, closing the socket
// and then the queue; an overflow of the receive buffer closes the queue
// with CloseOverrun.
template <typename T>
struct Receiver {
  QueuePtr<T> Queue;
  std::jthread Task;
};

// Links and routes skip messages they cannot use: error messages and
// undecodable ones. The neighbour receiver ends on either.
Result<Receiver<LinkUpdate>> StartLinkReceiver(UniqueFd sock, std::stop_token ctx);
Result<Receiver<RouteUpdate>> StartRouteReceiver(UniqueFd sock, std::stop_token ctx);
Result<Receiver<NeighUpdate>> StartNeighReceiver(UniqueFd sock, std::stop_token ctx);

}  // namespace marrowgate::kernel
