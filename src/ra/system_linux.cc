/*
 * Implements the lookups and frame sending of the RA service on Linux, with rtnetlink requests and
 * raw AF_PACKET sockets. A lookup opens a netlink socket, sends a request built elsewhere and lets
 * a callback gather the decoded answers into local variables, so the lookup object itself holds no
 * state. Sending is separate: the factory opens a packet socket, and its owner can pass it many
 * frames, naming the interface each time. Failures come back as error values, and lookups add what
 * was being asked.
 */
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
      // Other message types are passed over and leave `found` empty, which becomes the ENODEV
      // error below.
      if (nlh->nlmsg_type != RTM_NEWLINK) return {};
      auto link = DecodeLinkAnswer(nlh);
      if (!link) return std::unexpected(link.error());
      found = std::move(*link);
      return {};
    });
    if (!st) return Wrap(context, st.error());
    if (!found) return std::unexpected(NoSuchInterface(name));
    return std::move(*found);
  }

  // An interface with no addresses gives an empty list, not an error. Order matters to the caller:
  // InfoFrom takes the first link-local address that has a prefix length.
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
      // The decoder can succeed and still yield no address; such a message adds nothing to the
      // list.
      if (*addr) addrs.push_back(**addr);
      return {};
    });
    if (!st) return Wrap(context, st.error());
    return addrs;
  }

  // Joins two dumps by interface index. A link "eth0" with index 3 is stored as links["eth0"] and
  // by_index[3] points at that entry, so a later address message for index 3 is appended to it.
  // Links must come first, since addresses carry only the index. If either dump fails, the partial
  // map is discarded and ForEachIfaceInfo falls back to one lookup per name.
  Result<std::unordered_map<std::string, LinkAddresses>> AllLinks() override {
    auto sock = netlink::Socket::Open(LookupSocketOptions());
    if (!sock) return std::unexpected(sock.error());
    auto links_request = LinkDumpRequest();
    if (!links_request) return Wrap("listing interfaces", links_request.error());
    std::unordered_map<std::string, LinkAddresses> links;
    // Points into `links`; an unordered_map keeps its elements in place when it rehashes, so the
    // pointers hold while more links are added.
    std::unordered_map<int, LinkAddresses*> by_index;
    auto st = sock->Transact(*links_request, [&](const nlmsghdr* nlh) -> Status {
      if (nlh->nlmsg_type != RTM_NEWLINK) return {};
      auto name = DecodeLinkName(nlh);
      if (!name) return std::unexpected(name.error());
      auto link = DecodeLinkAnswer(nlh);
      if (!link) return std::unexpected(link.error());
      if (name->empty()) return {};
      LinkAddresses& entry = links[*name];
      entry.Link = std::move(*link);
      by_index[entry.Link.Index] = &entry;
      return {};
    });
    if (!st) return Wrap("listing interfaces", st.error());
    auto addrs_request = IPv6AddressDumpRequest();
    if (!addrs_request) return Wrap("listing addresses", addrs_request.error());
    st = sock->Transact(*addrs_request, [&](const nlmsghdr* nlh) -> Status {
      if (nlh->nlmsg_type != RTM_NEWADDR) return {};
      auto index = DecodeAddressIndex(nlh);
      if (!index) return std::unexpected(index.error());
      auto it = by_index.find(*index);
      // The address belongs to a link the first dump did not record, such as one created between
      // the two dumps.
      if (it == by_index.end()) return {};
      auto addr = DecodeAddressAnswer(nlh, *index);
      if (!addr) return std::unexpected(addr.error());
      if (*addr) it->second->Addrs.push_back(**addr);
      return {};
    });
    if (!st) return Wrap("listing addresses", st.error());
    return links;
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
    // SOCK_RAW makes the kernel take the Ethernet header from the frame itself, and SOCK_CLOEXEC
    // keeps the descriptor out of programs started by exec.
    UniqueFd fd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_IPV6)));
    if (!fd) return std::unexpected(ErrnoError(errno));
    return std::make_unique<AfPacketSocket>(std::move(fd));
  }
};

}  // namespace

// Uses the same prefix as LinkByName, so an absent interface reads alike whether it was missed by
// a dump or by a single lookup. AnnounceAtStart tests for the ENODEV code to stop retrying a name.
Error NoSuchInterface(const std::string& name) {
  return Wrap(fmt::format("looking up interface {}", name), ErrnoError(ENODEV)).error();
}

std::unique_ptr<InterfaceLookup> NewNetlinkInterfaceLookup() {
  return std::make_unique<NetlinkInterfaceLookup>();
}

std::unique_ptr<PacketSocketFactory> NewAfPacketSocketFactory() {
  return std::make_unique<AfPacketSocketFactory>();
}

}  // namespace marrowgate::ra
