/*
 * Runs request and reply exchanges with the kernel over an rtnetlink socket. Transact sends one
 * request and reads until its reply ends; TransactBatch sends several in one datagram and collects
 * an acknowledgement for each. Both number their requests from seq_, which is how replies are told
 * from leftovers of an earlier exchange. Send and Receive clear healthy_ when the socket fails,
 * while an error the kernel reports for a request leaves it alone. Exchanges share one receive
 * buffer, so they must run one after another.
 */
#include "kernel/nl_socket.h"

#include <libmnl/libmnl.h>
#include <sys/socket.h>

#include <cerrno>

#include "kernel/errors.h"
#include "kernel/messages.h"

namespace marrowgate::kernel {
namespace {

// Large enough for the biggest dump datagram the kernel builds (32 KiB).
constexpr size_t kReceiveBufferSize = 64 * 1024;

}  // namespace

Result<NetlinkSocket> NetlinkSocket::Open() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return Wrap("opening netlink socket", KernelError(errno));
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    return Wrap("binding netlink socket", KernelError(errno));
  }
  socklen_t len = sizeof addr;
  // The address was bound with port id zero, so the kernel chose one; Transact needs it to
  // recognise its replies.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    return Wrap("binding netlink socket", KernelError(errno));
  }
  // Extended acks are not needed; errors are reported by errno.
  return NetlinkSocket(std::move(fd), addr.nl_pid);
}

Status NetlinkSocket::Send(std::span<const uint8_t> bytes) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  while (true) {
    ssize_t n = ::sendto(fd_.get(), bytes.data(), bytes.size(), 0,
                         reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    healthy_ = false;
    return std::unexpected(KernelError(errno));
  }
}

// The span points into buf_ and is valid only until the next Receive.
Result<std::span<const uint8_t>> NetlinkSocket::Receive() {
  buf_.resize(kReceiveBufferSize);
  while (true) {
    // MSG_TRUNC makes recv return the datagram's full length even when it did not fit, which is
    // what lets the check below notice a cut message.
    ssize_t n = ::recv(fd_.get(), buf_.data(), buf_.size(), MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      healthy_ = false;
      return std::unexpected(KernelError(errno));
    }
    if (static_cast<size_t>(n) > buf_.size()) {
      healthy_ = false;
      return Fail("netlink message truncated");
    }
    return std::span<const uint8_t>(buf_.data(), static_cast<size_t>(n));
  }
}

Status NetlinkSocket::Transact(std::span<uint8_t> request, const OnMessage& on_message) {
  auto* req = reinterpret_cast<nlmsghdr*>(request.data());
  // Both bits must be set: NLM_F_EXCL and NLM_F_REPLACE each share a bit with NLM_F_DUMP, so a
  // plain add would otherwise pass for a dump and not be given its NLM_F_ACK.
  const bool dump = (req->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
  // Every other request ends with an acknowledgement, which is what the
  // reader waits for.
  if (!dump) req->nlmsg_flags |= NLM_F_ACK;
  req->nlmsg_seq = ++seq_;
  req->nlmsg_pid = 0;
  if (auto s = Send(request); !s) return s;
  bool interrupted = false;
  Status outcome;
  bool done = false;
  while (!done) {
    auto data = Receive();
    if (!data) return std::unexpected(data.error());
    const void* p = data->data();
    int len = static_cast<int>(data->size());
    for (auto* nlh = static_cast<const nlmsghdr*>(p); MessageFits(nlh, len);
         nlh = mnl_nlmsg_next(nlh, &len)) {
      if (nlh->nlmsg_seq != req->nlmsg_seq || (nlh->nlmsg_pid != 0 && nlh->nlmsg_pid != port_id_)) {
        continue;  // a stale reply of an earlier, abandoned request
      }
      // The table changed while it was dumped. The rest is read and dropped and the call ends in
      // EINTR; messages handed over before this point may be inconsistent, so the caller has to
      // discard them.
      if (nlh->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
      if (nlh->nlmsg_type == NLMSG_ERROR) {
        auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
        if (err->error != 0 && outcome) outcome = std::unexpected(KernelError(-err->error));
        done = true;
        break;
      }
      if (nlh->nlmsg_type == NLMSG_DONE) {
        if (nlh->nlmsg_len >= mnl_nlmsg_size(sizeof(int))) {
          int code = *static_cast<const int*>(mnl_nlmsg_get_payload(nlh));
          if (code != 0 && outcome) outcome = std::unexpected(KernelError(-code));
        }
        done = true;
        break;
      }
      // After a failure the loop still reads to the end of the reply, so that nothing is left over
      // for the next exchange.
      if (nlh->nlmsg_type < NLMSG_MIN_TYPE || !on_message || !outcome) continue;
      if (interrupted) continue;
      if (auto s = on_message(nlh); !s) outcome = std::unexpected(s.error());
    }
  }
  if (interrupted) return std::unexpected(Error("netlink dump interrupted", EINTR));
  return outcome;
}

Result<std::vector<Status>> NetlinkSocket::TransactBatch(
    std::vector<std::vector<uint8_t>>& requests) {
  std::vector<Status> outcomes(requests.size());
  if (requests.empty()) return outcomes;
  // Maps a reply to its request: with seq_ at 7 and three requests, first is 8 and the reply
  // numbered 9 belongs to outcomes[1].
  const uint32_t first = seq_ + 1;
  std::vector<uint8_t> batch;
  for (auto& r : requests) {
    auto* nlh = reinterpret_cast<nlmsghdr*>(r.data());
    nlh->nlmsg_seq = ++seq_;
    nlh->nlmsg_pid = 0;
    nlh->nlmsg_flags |= NLM_F_ACK;
    batch.insert(batch.end(), r.begin(), r.end());
  }
  if (auto s = Send(batch); !s) return std::unexpected(s.error());
  size_t acked = 0;
  while (acked < requests.size()) {
    auto data = Receive();
    if (!data) return std::unexpected(data.error());
    const void* p = data->data();
    int len = static_cast<int>(data->size());
    for (auto* nlh = static_cast<const nlmsghdr*>(p); MessageFits(nlh, len);
         nlh = mnl_nlmsg_next(nlh, &len)) {
      if (nlh->nlmsg_type != NLMSG_ERROR || nlh->nlmsg_seq < first || nlh->nlmsg_seq > seq_)
        continue;
      auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
      if (err->error != 0)
        outcomes[nlh->nlmsg_seq - first] = std::unexpected(KernelError(-err->error));
      ++acked;
    }
  }
  return outcomes;
}

}  // namespace marrowgate::kernel
