/*
 * Runs requests over a blocking route netlink socket, and opens separate sockets for multicast
 * events. Transact and TransactBatch number their requests from seq_, send them, then feed
 * received datagrams to an Answer or BatchAnswer until it is complete. A failed send or receive
 * clears healthy_, while a refusal by the kernel does not, since its answer has been read. All
 * receives share buf_, so each datagram must be used up before the next one.
 */
#include "netlink/socket.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <string>

namespace marrowgate::netlink {
namespace {

// Large enough for the biggest dump datagram the kernel builds (32 KiB).
constexpr size_t kReceiveBufferSize = 64 * 1024;

}  // namespace

Result<Socket> Socket::Open(const SocketOptions& options) {
  const std::string name(options.Name);
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return Wrap("opening " + name + " socket", options.Wording(errno));
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    return Wrap("binding " + name + " socket", options.Wording(errno));
  }
  // Bound with port 0, the socket gets its port from the kernel; it is read back because replies
  // are matched against it.
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    return Wrap("binding " + name + " socket", options.Wording(errno));
  }
  if (options.StrictCheck) {
    int on = 1;
    ::setsockopt(fd.get(), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof on);
  }
  if (options.ReceiveTimeout.count() > 0) {
    const auto ms = options.ReceiveTimeout.count();
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 and 500000.
    timeval timeout{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  // Extended acks are not needed; errors are reported by errno.
  return Socket(std::move(fd), addr.nl_pid, options.Wording);
}

Status Socket::Send(std::span<const uint8_t> bytes) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  while (true) {
    ssize_t n = ::sendto(fd_.get(), bytes.data(), bytes.size(), 0,
                         reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    healthy_ = false;
    return std::unexpected(wording_(errno));
  }
}

Result<std::span<const uint8_t>> Socket::Receive() {
  buf_.resize(kReceiveBufferSize);
  while (true) {
    // MSG_TRUNC returns the datagram's real length even when it exceeds the buffer, which is how
    // the check below notices a cut one.
    ssize_t n = ::recv(fd_.get(), buf_.data(), buf_.size(), MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      // An expired receive timeout ends here too; the reply may still arrive later, so the socket
      // counts as unhealthy.
      healthy_ = false;
      return std::unexpected(wording_(errno));
    }
    if (static_cast<size_t>(n) > buf_.size()) {
      healthy_ = false;
      return Fail("netlink message truncated");
    }
    return std::span<const uint8_t>(buf_.data(), static_cast<size_t>(n));
  }
}

Status Socket::Transact(std::span<uint8_t> request, const OnMessage& on_message) {
  if (request.size() < sizeof(nlmsghdr)) return Fail("netlink request too short");
  auto* req = reinterpret_cast<nlmsghdr*>(request.data());
  // Every request but a dump ends with an acknowledgement, which is what
  // the reader waits for.
  if ((req->nlmsg_flags & NLM_F_DUMP) != NLM_F_DUMP) req->nlmsg_flags |= NLM_F_ACK;
  req->nlmsg_seq = ++seq_;
  req->nlmsg_pid = 0;
  if (auto s = Send(request); !s) return s;
  Answer answer(req->nlmsg_seq, port_id_, wording_, on_message);
  // Reads on to the end of the answer even after on_message has failed, so the rest of a dump is
  // not left for the next request.
  while (!answer.complete()) {
    auto data = Receive();
    if (!data) return std::unexpected(data.error());
    answer.Feed(*data);
  }
  return answer.Outcome();
}

// An error as the result means the exchange itself failed; refusals of single requests are in the
// vector.
Result<std::vector<Status>> Socket::TransactBatch(std::vector<std::vector<uint8_t>>& requests) {
  if (requests.empty()) return std::vector<Status>{};
  // BatchAnswer finds a request by its distance from this number: with seq_ at 7, three requests
  // get 8, 9 and 10, and the reply to 9 fills slot 1.
  const uint32_t first = seq_ + 1;
  std::vector<uint8_t> batch;
  for (auto& r : requests) {
    if (r.size() < sizeof(nlmsghdr)) return Fail("netlink request too short");
    auto* nlh = reinterpret_cast<nlmsghdr*>(r.data());
    nlh->nlmsg_seq = ++seq_;
    nlh->nlmsg_pid = 0;
    nlh->nlmsg_flags |= NLM_F_ACK;
    // Messages must start at multiples of 4, so each request needs a padded length, as
    // MessageBuilder produces.
    batch.insert(batch.end(), r.begin(), r.end());
  }
  if (auto s = Send(batch); !s) return std::unexpected(s.error());
  BatchAnswer answer(first, requests.size(), port_id_, wording_);
  while (!answer.complete()) {
    auto data = Receive();
    if (!data) return std::unexpected(data.error());
    answer.Feed(*data);
  }
  return answer.outcomes();
}

Result<UniqueFd> OpenMulticast(std::span<const unsigned> groups, int receive_buffer_bytes) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return std::unexpected(KernelError(errno));
  // Set before joining any group, so the first events already find the larger buffer.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer_bytes,
                   sizeof receive_buffer_bytes) < 0) {
    return std::unexpected(KernelError(errno));
  }
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    return std::unexpected(KernelError(errno));
  }
  for (unsigned group : groups) {
    // Takes a group's number, not a bit mask as nl_groups does, hence one call per group.
    if (::setsockopt(fd.get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) < 0) {
      return std::unexpected(KernelError(errno));
    }
  }
  return fd;
}

}  // namespace marrowgate::netlink
