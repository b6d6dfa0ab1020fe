#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "netlink/kernel_error.h"

// Reading the kernel's answers to requests, one received datagram at a time.
// Pure logic over bytes: the socket feeds it what it receives.
namespace marrowgate::netlink {

// The code of an NLMSG_ERROR message: 0 for an acknowledgement, otherwise
// the errno of the refusal. Fails for a message too short to hold the whole
// nlmsgerr, whose code would lie past its end.
Result<int> ErrorCode(const nlmsghdr* nlh);

// The answer to one request (sequence number `seq`, sent from port
// `port_id`). Messages of other requests, stale replies of abandoned ones,
// are passed over. Data messages go to `on_message` until it fails once;
// the answer is complete at the acknowledgement, the error or the end of a
// dump. A dump that the kernel marks as disturbed by a concurrent change
// fails with EINTR, and its later messages are not handed on.
class Answer {
 public:
  using OnMessage = std::function<Status(const nlmsghdr*)>;

  Answer(uint32_t seq, uint32_t port_id, ErrnoWording wording, OnMessage on_message = nullptr)
      : seq_(seq), port_id_(port_id), wording_(wording), on_message_(std::move(on_message)) {}

  // Reads one datagram; true once the answer is complete.
  bool Feed(std::span<const uint8_t> datagram);
  bool complete() const { return complete_; }
  // The first failure: the kernel's refusal, a malformed error message, or
  // what `on_message` returned. Meaningful once complete.
  Status Outcome() const;

 private:
  bool Mine(const nlmsghdr* nlh) const;
  void Fail(Error err);

  uint32_t seq_;
  uint32_t port_id_;
  ErrnoWording wording_;
  OnMessage on_message_;
  bool complete_ = false;
  bool interrupted_ = false;
  Status outcome_;
};

// The acknowledgements of a batch of `count` requests numbered from
// `first_seq` on, sent together from port `port_id`.
class BatchAnswer {
 public:
  BatchAnswer(uint32_t first_seq, size_t count, uint32_t port_id, ErrnoWording wording)
      : first_seq_(first_seq),
        port_id_(port_id),
        wording_(wording),
        outcomes_(count),
        answered_(count, false) {}

  // Reads one datagram; true once every request has its answer.
  bool Feed(std::span<const uint8_t> datagram);
  bool complete() const { return left_ == 0; }
  // Each request's outcome, in the order they were sent.
  const std::vector<Status>& outcomes() const { return outcomes_; }

 private:
  uint32_t first_seq_;
  uint32_t port_id_;
  ErrnoWording wording_;
  std::vector<Status> outcomes_;
  std::vector<bool> answered_;
  size_t left_ = outcomes_.size();
};

}  // namespace marrowgate::netlink
