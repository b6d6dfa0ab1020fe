#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace marrowgate::kernel {

// One NETLINK_ROUTE socket in the namespace of the thread that opened it,
// used for one request at a time.
class NetlinkSocket {
 public:
  using OnMessage = std::function<Status(const nlmsghdr*)>;

  static Result<NetlinkSocket> Open();

  // Sends one request and reads its answer: data messages go to
  // `on_message`, and the call returns at the acknowledgement (or the end
  // of a dump). A kernel refusal comes back as its errno text. A dump that
  // the kernel marks as disturbed by a concurrent change fails with EINTR;
  // what `on_message` saw of it is then incomplete.
  Status Transact(std::span<uint8_t> request, const OnMessage& on_message = nullptr);

  // Sends several requests that each ask for an acknowledgement, and
  // returns their outcomes in order.
  Result<std::vector<Status>> TransactBatch(std::vector<std::vector<uint8_t>>& requests);

  // False after a failure that may have left unread replies behind; such a
  // socket must not be reused.
  bool healthy() const { return healthy_; }
  int fd() const { return fd_.get(); }

 private:
  explicit NetlinkSocket(UniqueFd fd, uint32_t port_id) : fd_(std::move(fd)), port_id_(port_id) {}
  Status Send(std::span<const uint8_t> bytes);
  Result<std::span<const uint8_t>> Receive();

  UniqueFd fd_;
  uint32_t port_id_ = 0;
  uint32_t seq_ = 0;
  bool healthy_ = true;
  std::vector<uint8_t> buf_;
};

}  // namespace marrowgate::kernel
