/*
 * Builds rtnetlink link and address requests as byte vectors and decodes the messages that answer
 * them. The decoders check that the fixed header is complete before they read it, and those that
 * need attributes then parse what follows it into a table. No state is kept between calls.
 */
#include "ra/lookup_messages.h"

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <span>
#include <utility>

#include "base/netaddr.h"
#include "netlink/message.h"

namespace marrowgate::ra {

using netlink::AttributeTable;
using netlink::MessageBuilder;

Result<std::vector<uint8_t>> LinkByNameRequest(std::string_view name) {
  MessageBuilder b(RTM_GETLINK, 0);
  // The interface index stays 0, so the kernel finds the link by the name attribute.
  b.PutHeader(ifinfomsg{.ifi_family = AF_UNSPEC});
  b.PutStrz(IFLA_IFNAME, name);
  b.PutU32(IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
  return std::move(b).Finish();
}

Result<std::vector<uint8_t>> AddressDumpRequest(int index) {
  MessageBuilder b(RTM_GETADDR, NLM_F_DUMP);
  b.PutHeader(ifaddrmsg{.ifa_family = AF_UNSPEC, .ifa_index = static_cast<uint32_t>(index)});
  return std::move(b).Finish();
}

Result<std::vector<uint8_t>> LinkDumpRequest() {
  MessageBuilder b(RTM_GETLINK, NLM_F_DUMP);
  b.PutHeader(ifinfomsg{.ifi_family = AF_UNSPEC});
  b.PutU32(IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
  return std::move(b).Finish();
}

Result<std::vector<uint8_t>> IPv6AddressDumpRequest() {
  MessageBuilder b(RTM_GETADDR, NLM_F_DUMP);
  // With the family set, the kernel leaves IPv4 addresses out; the index stays 0, which selects no
  // single interface.
  b.PutHeader(ifaddrmsg{.ifa_family = AF_INET6});
  return std::move(b).Finish();
}

Result<std::string> DecodeLinkName(const nlmsghdr* nlh) {
  if (!netlink::HasHeader(nlh, sizeof(ifinfomsg))) return Fail("short link message");
  AttributeTable<IFLA_MAX> attrs;
  if (!attrs.Parse(nlh, sizeof(ifinfomsg))) return Fail("malformed link message");
  const nlattr* name = attrs[IFLA_IFNAME];
  return name == nullptr ? std::string() : netlink::AttrString(name);
}

// Attributes are not parsed here, so a message with malformed ones still gives its index.
Result<int> DecodeAddressIndex(const nlmsghdr* nlh) {
  if (!netlink::HasHeader(nlh, sizeof(ifaddrmsg))) return Fail("short address message");
  return static_cast<int>(static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh))->ifa_index);
}

Result<Link> DecodeLinkAnswer(const nlmsghdr* nlh) {
  if (!netlink::HasHeader(nlh, sizeof(ifinfomsg))) return Fail("short link message");
  AttributeTable<IFLA_MAX> attrs;
  if (!attrs.Parse(nlh, sizeof(ifinfomsg))) return Fail("malformed link message");
  // The length check above is what keeps reads through this pointer inside the message.
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  Link link;
  link.Index = ifi->ifi_index;
  // A link without a hardware address is still a success; the field just keeps its default.
  if (const nlattr* hw = attrs[IFLA_ADDRESS]) {
    const auto bytes = netlink::AttrBytes(hw);
    link.HardwareAddr.assign(bytes.begin(), bytes.end());
  }
  return link;
}

Result<std::optional<InterfaceAddress>> DecodeAddressAnswer(const nlmsghdr* nlh, int index) {
  if (!netlink::HasHeader(nlh, sizeof(ifaddrmsg))) return Fail("short address message");
  AttributeTable<IFA_MAX> attrs;
  if (!attrs.Parse(nlh, sizeof(ifaddrmsg))) return Fail("malformed address message");
  const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  // Comes after parsing, so a malformed entry is an error even when it belongs to another
  // interface.
  if (static_cast<int>(ifa->ifa_index) != index) return std::nullopt;
  std::span<const uint8_t> address, local;
  if (attrs[IFA_ADDRESS]) address = netlink::AttrBytes(attrs[IFA_ADDRESS]);
  if (attrs[IFA_LOCAL]) local = netlink::AttrBytes(attrs[IFA_LOCAL]);
  const IpAddr ip = AddrFromBytes(ifa->ifa_family == AF_INET && !local.empty() ? local : address);
  if (!ip.IsValid()) return std::nullopt;
  return InterfaceAddress{ip, static_cast<int>(ifa->ifa_prefixlen)};
}

}  // namespace marrowgate::ra
