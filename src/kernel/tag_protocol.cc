/*
 * Translates between the VLAN protocol of a kernel link and the registry's two-valued form, in
 * both directions.
 */
#include "kernel/tag_protocol.h"

namespace marrowgate::kernel {

std::optional<registry::TagProtocol> ReportedTagProtocol(const Link& link) {
  if (link.Kind != "vlan") return std::nullopt;
  return link.VlanProtocol == kEthP8021AD ? registry::TagProtocol::k8021ad
                                          : registry::TagProtocol::k8021Q;
}

registry::ReportedProtocols ProtocolsToRecord(const Link& link, bool qinq, const Link* parent) {
  registry::ReportedProtocols reported;
  reported.Vlan = ReportedTagProtocol(link);
  // The outer protocol is filled in only when the link itself is a VLAN, so Outer is never set
  // without Vlan.
  if (reported.Vlan && qinq && parent != nullptr) reported.Outer = ReportedTagProtocol(*parent);
  return reported;
}

std::optional<uint16_t> RequestedEthertype(registry::TagProtocol protocol) {
  if (protocol == registry::TagProtocol::k8021ad) return kEthP8021AD;
  return std::nullopt;
}

}  // namespace marrowgate::kernel
