#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ra/system.h"

// The rtnetlink requests and answers behind the sender's interface lookups,
// as bytes. No socket involved.
namespace marrowgate::ra {

// RTM_GETLINK for the interface called `name`, statistics left out.
Result<std::vector<uint8_t>> LinkByNameRequest(std::string_view name);
// RTM_GETADDR dump of every family. The kernel lists only interface `index`
// when the socket asks for strict checking; the decoder filters anyway.
Result<std::vector<uint8_t>> AddressDumpRequest(int index);

// RTM_GETLINK dump of every link, statistics left out.
Result<std::vector<uint8_t>> LinkDumpRequest();
// RTM_GETADDR dump of every interface's IPv6 addresses.
Result<std::vector<uint8_t>> IPv6AddressDumpRequest();

// The name of the link an RTM_NEWLINK message describes, empty when it has
// none. Fails as DecodeLinkAnswer.
Result<std::string> DecodeLinkName(const nlmsghdr* nlh);
// The interface index an RTM_NEWADDR message is about. Fails for a message
// too short for its header.
Result<int> DecodeAddressIndex(const nlmsghdr* nlh);

// The index and hardware address of an RTM_NEWLINK message. Fails for a
// message too short for its header or with a malformed attribute.
Result<Link> DecodeLinkAnswer(const nlmsghdr* nlh);
// The address that an RTM_NEWADDR message gives interface `index`: its own
// address (on IPv4 point-to-point links IFA_ADDRESS is the peer's, and
// IFA_LOCAL is ours), with the prefix length. Nothing for another
// interface's entry or one without an IPv4 or IPv6 address. Fails as
// DecodeLinkAnswer.
Result<std::optional<InterfaceAddress>> DecodeAddressAnswer(const nlmsghdr* nlh, int index);

}  // namespace marrowgate::ra
