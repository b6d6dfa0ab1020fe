#pragma once

#include <cstdint>
#include <optional>

#include "kernel/records.h"
#include "registry/types.h"
#include "registry/vlan_protocol.h"

namespace marrowgate::kernel {

// The protocol of a link's own tag as the kernel reported it; absent when
// the link is no VLAN. A VLAN that names no protocol, or one other than
// 802.1ad, counts as 802.1Q.
std::optional<registry::TagProtocol> ReportedTagProtocol(const Link& link);

// What to record about a subscriber link's tags: its own protocol and, for
// a QinQ interface, the protocol of `parent` (its lower link; null when
// unknown). Nothing for a link that is no VLAN.
registry::ReportedProtocols ProtocolsToRecord(const Link& link, bool qinq, const Link* parent);

// The ethertype a creation request names: absent for 802.1Q, which is the
// kernel's default, so such requests stay as they have always been.
std::optional<uint16_t> RequestedEthertype(registry::TagProtocol protocol);

}  // namespace marrowgate::kernel
