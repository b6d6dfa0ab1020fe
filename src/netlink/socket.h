#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "netlink/answer.h"
#include "netlink/kernel_error.h"

namespace marrowgate::netlink {

struct SocketOptions {
  ErrnoWording Wording = &KernelError;
  // Names the socket in the errors of opening it ("opening netlink socket").
  std::string_view Name = "netlink";
  // Lets the kernel filter dumps by the fields of the request; kernels that
  // do not know the option ignore it, and callers filter anyway.
  bool StrictCheck = false;
  // How long one receive may wait; zero waits as long as the kernel takes.
  std::chrono::milliseconds ReceiveTimeout{0};
};

// One NETLINK_ROUTE socket (close-on-exec) in the namespace of the thread
// that opened it, used for one request at a time.
class Socket {
 public:
  using OnMessage = Answer::OnMessage;

  static Result<Socket> Open(const SocketOptions& options = {});

  // Stamps `request` with the next sequence number (and, unless it is a
  // dump, asks for an acknowledgement), sends it and reads its answer as
  // Answer says. Failures are worded by the options' wording, except a
  // disturbed dump ("netlink dump interrupted", EINTR).
  Status Transact(std::span<uint8_t> request, const OnMessage& on_message = nullptr);

  // Sends several requests in one datagram, each asking for an
  // acknowledgement, and returns their outcomes in order. The answers must
  // fit the socket's receive buffer, so callers keep batches small.
  Result<std::vector<Status>> TransactBatch(std::vector<std::vector<uint8_t>>& requests);

  // False after a failure that may have left unread replies behind; such a
  // socket must not be reused.
  bool healthy() const { return healthy_; }
  int fd() const { return fd_.get(); }
  uint32_t port_id() const { return port_id_; }

 private:
  Socket(UniqueFd fd, uint32_t port_id, ErrnoWording wording)
      : fd_(std::move(fd)), port_id_(port_id), wording_(wording) {}
  Status Send(std::span<const uint8_t> bytes);
  Result<std::span<const uint8_t>> Receive();

  UniqueFd fd_;
  uint32_t port_id_ = 0;
  ErrnoWording wording_;
  uint32_t seq_ = 0;
  bool healthy_ = true;
  std::vector<uint8_t> buf_;
};

// A NETLINK_ROUTE socket (close-on-exec) that receives the kernel's events
// of multicast `groups`, its receive buffer forced to `receive_buffer_bytes`
// past the system maximum (which needs CAP_NET_ADMIN). Failures are the
// kernel's errno, worded by KernelError.
Result<UniqueFd> OpenMulticast(std::span<const unsigned> groups, int receive_buffer_bytes);

}  // namespace marrowgate::netlink
