#include <arpa/inet.h>
#include <fmt/format.h>
#include <libmnl/libmnl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/unique_fd.h"
#include "ra/system.h"

namespace marrowgate::ra {

namespace {

// One rtnetlink socket for the length of one request.
class NetlinkSocket {
 public:
  static Result<NetlinkSocket> Open() {
    mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (nl == nullptr) return Wrap("opening rtnetlink socket", ErrnoError(errno));
    NetlinkSocket s(nl);
    if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
      return Wrap("binding rtnetlink socket", ErrnoError(errno));
    }
    // Lets the kernel filter address dumps by interface; older kernels
    // ignore the request and the caller filters anyway.
    int on = 1;
    mnl_socket_setsockopt(nl, NETLINK_GET_STRICT_CHK, &on, sizeof(on));
    // A kernel that never answers must not hold a lookup (and the lock
    // around it) forever.
    timeval timeout{5, 0};
    ::setsockopt(mnl_socket_get_fd(nl), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    return s;
  }
  NetlinkSocket(NetlinkSocket&& o) noexcept : nl_(std::exchange(o.nl_, nullptr)) {}
  NetlinkSocket& operator=(NetlinkSocket&&) = delete;
  ~NetlinkSocket() {
    if (nl_ != nullptr) mnl_socket_close(nl_);
  }

  // Sends `nlh` and feeds every answer to `cb` until the request is done.
  // A kernel error comes back as its errno.
  Status Request(nlmsghdr* nlh, mnl_cb_t cb, void* data) {
    const uint32_t seq = nlh->nlmsg_seq;
    // A dump ends with NLMSG_DONE; a single request with its one answer.
    const bool dump = (nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    const uint32_t portid = mnl_socket_get_portid(nl_);
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return std::unexpected(ErrnoError(errno));
    std::vector<char> buf(16384);
    while (true) {
      const ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
      if (n < 0) return std::unexpected(ErrnoError(errno));
      const int ret = mnl_cb_run(buf.data(), n, seq, portid, cb, data);
      if (ret < 0) return std::unexpected(ErrnoError(errno));
      if (ret == MNL_CB_STOP || !dump) return {};
    }
  }

 private:
  explicit NetlinkSocket(mnl_socket* nl) : nl_(nl) {}
  mnl_socket* nl_;
};

uint32_t NextSeq() {
  static std::atomic<uint32_t> seq{static_cast<uint32_t>(time(nullptr))};
  return seq.fetch_add(1);
}

// Calls `fn` for each attribute after the family header of `nlh`.
template <typename Fn>
void ForEachAttr(const nlmsghdr* nlh, size_t header_len, Fn fn) {
  const auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, header_len));
  const auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
  while (mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr)))) {
    fn(attr);
    attr = mnl_attr_next(attr);
  }
}

struct LinkReply {
  Link link;
  bool found = false;
};

int OnLink(const nlmsghdr* nlh, void* data) {
  auto* reply = static_cast<LinkReply*>(data);
  if (nlh->nlmsg_type != RTM_NEWLINK) return MNL_CB_OK;
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  reply->link.index = ifi->ifi_index;
  reply->found = true;
  ForEachAttr(nlh, sizeof(*ifi), [reply](const nlattr* attr) {
    if (mnl_attr_get_type(attr) == IFLA_ADDRESS) {
      const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(attr));
      reply->link.hardware_addr.assign(p, p + mnl_attr_get_payload_len(attr));
    }
  });
  return MNL_CB_OK;
}

struct AddrReply {
  int index = 0;
  std::vector<InterfaceAddress> addrs;
};

int OnAddr(const nlmsghdr* nlh, void* data) {
  auto* reply = static_cast<AddrReply*>(data);
  if (nlh->nlmsg_type != RTM_NEWADDR) return MNL_CB_OK;
  const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  if (static_cast<int>(ifa->ifa_index) != reply->index) return MNL_CB_OK;
  std::span<const uint8_t> address, local;
  ForEachAttr(nlh, sizeof(*ifa), [&](const nlattr* attr) {
    const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(attr));
    const std::span<const uint8_t> value(p, mnl_attr_get_payload_len(attr));
    if (mnl_attr_get_type(attr) == IFA_ADDRESS) address = value;
    if (mnl_attr_get_type(attr) == IFA_LOCAL) local = value;
  });
  // On IPv4 point-to-point links IFA_ADDRESS is the peer; IFA_LOCAL is ours.
  const std::span<const uint8_t> own =
      (ifa->ifa_family == AF_INET && !local.empty()) ? local : address;
  const IpAddr ip = AddrFromBytes(own);
  if (ip.IsValid()) reply->addrs.push_back({ip, static_cast<int>(ifa->ifa_prefixlen)});
  return MNL_CB_OK;
}

class NetlinkInterfaceLookup final : public InterfaceLookup {
 public:
  Result<Link> LinkByName(const std::string& name) override {
    auto sock = NetlinkSocket::Open();
    if (!sock) return std::unexpected(sock.error());
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = RTM_GETLINK;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    nlh->nlmsg_seq = NextSeq();
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    mnl_attr_put_strz(nlh, IFLA_IFNAME, name.c_str());
    mnl_attr_put_u32(nlh, IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
    LinkReply reply;
    if (auto st = sock->Request(nlh, OnLink, &reply); !st) {
      return Wrap(fmt::format("looking up interface {}", name), st.error());
    }
    if (!reply.found) {
      return Wrap(fmt::format("looking up interface {}", name), ErrnoError(ENODEV));
    }
    return reply.link;
  }

  Result<std::vector<InterfaceAddress>> Addresses(const Link& link) override {
    auto sock = NetlinkSocket::Open();
    if (!sock) return std::unexpected(sock.error());
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = RTM_GETADDR;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    nlh->nlmsg_seq = NextSeq();
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = AF_UNSPEC;
    ifa->ifa_index = static_cast<uint32_t>(link.index);
    AddrReply reply{link.index, {}};
    if (auto st = sock->Request(nlh, OnAddr, &reply); !st) {
      return Wrap(fmt::format("listing addresses of interface index {}", link.index), st.error());
    }
    return reply.addrs;
  }
};

class AfPacketSocket final : public PacketSocket {
 public:
  explicit AfPacketSocket(UniqueFd fd) : fd_(std::move(fd)) {}
  Status SendTo(int ifindex, std::span<const uint8_t> frame) override {
    // The frame carries its own Ethernet header, so the link-layer address
    // names only the protocol and the interface.
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_IPV6);
    to.sll_ifindex = ifindex;
    if (::sendto(fd_.get(), frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof(to)) < 0) {
      return std::unexpected(ErrnoError(errno));
    }
    return {};
  }

 private:
  UniqueFd fd_;
};

class AfPacketSocketFactory final : public PacketSocketFactory {
 public:
  Result<std::unique_ptr<PacketSocket>> Open() override {
    UniqueFd fd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_IPV6)));
    if (!fd) return std::unexpected(ErrnoError(errno));
    return std::make_unique<AfPacketSocket>(std::move(fd));
  }
};

}  // namespace

std::unique_ptr<InterfaceLookup> NewNetlinkInterfaceLookup() {
  return std::make_unique<NetlinkInterfaceLookup>();
}

std::unique_ptr<PacketSocketFactory> NewAfPacketSocketFactory() {
  return std::make_unique<AfPacketSocketFactory>();
}

}  // namespace marrowgate::ra
