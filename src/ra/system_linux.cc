#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/unique_fd.h"
#include "netlink/socket.h"
#include "ra/lookup_messages.h"
#include "ra/system.h"

namespace marrowgate::ra {

namespace {

// A fresh socket per lookup, so lookups from several threads never share one.
netlink::SocketOptions LookupSocketOptions() {
  return {.Wording = &ErrnoError,
          .Name = "rtnetlink",
          .StrictCheck = true,
          // A kernel that never answers must not hold a lookup (and the lock
          // around it) forever.
          .ReceiveTimeout = std::chrono::seconds(5)};
}

class NetlinkInterfaceLookup final : public InterfaceLookup {
 public:
  Result<Link> LinkByName(const std::string& name) override {
    auto sock = netlink::Socket::Open(LookupSocketOptions());
    if (!sock) return std::unexpected(sock.error());
    const std::string context = fmt::format("looking up interface {}", name);
    auto request = LinkByNameRequest(name);
    if (!request) return Wrap(context, request.error());
    std::optional<Link> found;
    auto st = sock->Transact(*request, [&](const nlmsghdr* nlh) -> Status {
      if (nlh->nlmsg_type != RTM_NEWLINK) return {};
      auto link = DecodeLinkAnswer(nlh);
      if (!link) return std::unexpected(link.error());
      found = std::move(*link);
      return {};
    });
    if (!st) return Wrap(context, st.error());
    if (!found) return Wrap(context, ErrnoError(ENODEV));
    return std::move(*found);
  }

  Result<std::vector<InterfaceAddress>> Addresses(const Link& link) override {
    auto sock = netlink::Socket::Open(LookupSocketOptions());
    if (!sock) return std::unexpected(sock.error());
    const std::string context = fmt::format("listing addresses of interface index {}", link.Index);
    auto request = AddressDumpRequest(link.Index);
    if (!request) return Wrap(context, request.error());
    std::vector<InterfaceAddress> addrs;
    auto st = sock->Transact(*request, [&](const nlmsghdr* nlh) -> Status {
      if (nlh->nlmsg_type != RTM_NEWADDR) return {};
      auto addr = DecodeAddressAnswer(nlh, link.Index);
      if (!addr) return std::unexpected(addr.error());
      if (*addr) addrs.push_back(**addr);
      return {};
    });
    if (!st) return Wrap(context, st.error());
    return addrs;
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
