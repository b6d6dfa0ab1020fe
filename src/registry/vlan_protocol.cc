/*
 * Maps tag protocols to the text that records keep and back: 802.1Q is recorded as an absent
 * member, yet reading accepts it both absent and spelled out, and fails on an unknown text.
 */
#include "registry/vlan_protocol.h"

#include "base/quote.h"

namespace marrowgate::registry {

std::string_view TagProtocolText(TagProtocol p) {
  return p == TagProtocol::k8021ad ? kTagProtocol8021ad : kTagProtocol8021Q;
}

std::optional<InternedText> TagProtocolMember(TagProtocol p) {
  if (p == TagProtocol::k8021Q) return std::nullopt;
  return InternedText(TagProtocolText(p));
}

Result<TagProtocol> ParseTagProtocolMember(const std::optional<InternedText>& member) {
  if (!member || *member == kTagProtocol8021Q) return TagProtocol::k8021Q;
  if (*member == kTagProtocol8021ad) return TagProtocol::k8021ad;
  return Failf("unknown VLAN protocol {}", GoQuote(*member));
}

}  // namespace marrowgate::registry
