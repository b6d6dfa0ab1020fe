/*
 * Filters kernel routes and neighbours without keeping state, and turns type numbers, state bits
 * and addresses into text, with a fixed word for an unlisted number and an empty string for an
 * absent address.
 */
#include "kernel/ingest.h"

#include <algorithm>

#include "config/config.h"
#include "kernel/records.h"

namespace marrowgate::kernel {

bool RouteIngestible(int route_type, std::string_view dst, const std::vector<IpPrefix>& prefixes) {
  if (route_type != kRtnUnicast) return false;
  if (prefixes.empty()) return true;
  return config::PrefixesContain(prefixes, dst);
}

bool NeighborIngestible(std::span<const uint8_t> ip, std::span<const uint8_t> mac) {
  if (ip.empty()) return false;
  const IpAddr addr = AddrFromBytes(ip).Unmap();
  if (addr.IsValid() && (addr.IsUnspecified() || addr.IsMulticast())) return false;
  if (mac.size() < 6) return false;
  // The lowest bit of the first byte marks a group address: 01:00:5e:00:00:01 and the broadcast
  // ff:ff:ff:ff:ff:ff are both refused.
  if (mac[0] & 0x01) return false;
  return std::any_of(mac.begin(), mac.end(), [](uint8_t b) { return b != 0; });
}

std::string RouteTypeString(int route_type) {
  switch (route_type) {
    case 1:
      return "unicast";
    case 2:
      return "local";
    case 3:
      return "broadcast";
    case 5:
      return "multicast";
    case 6:
      return "blackhole";
    case 7:
      return "unreachable";
    case 8:
      return "prohibit";
    default:
      return "unknown";
  }
}

std::string NeighStateString(int state) {
  // States are single bits and the switch compares the whole value, so 0x06, with two bits set, is
  // UNKNOWN, as is 0.
  switch (state) {
    case 0x01:
      return "INCOMPLETE";
    case 0x02:
      return "REACHABLE";
    case 0x04:
      return "STALE";
    case 0x08:
      return "DELAY";
    case 0x10:
      return "PROBE";
    case 0x20:
      return "FAILED";
    case 0x40:
      return "NOARP";
    case 0x80:
      return "PERMANENT";
    default:
      return "UNKNOWN";
  }
}

std::string FormatDst(const std::optional<IpPrefix>& dst) {
  if (!dst || !dst->addr().IsValid()) return "";
  // IpAddr's own text, so that an IPv4-mapped IPv6 prefix stays IPv6
  // (::ffff:100.64.20.0/120) and parses back as the prefix it is.
  return dst->addr().WithoutZone().ToString() + "/" + std::to_string(dst->bits());
}

std::string IpStr(const IpAddr& ip) {
  if (!ip.IsValid()) return "";
  return IpBytesString(ip.bytes());
}

}  // namespace marrowgate::kernel
