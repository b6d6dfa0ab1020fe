// The kernel's link, route and neighbour messages, walked the way the
// receivers and the dump readers walk a datagram, decoded, and put through
// the acceptance rules the listener applies next.
#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/netaddr.h"
#include "kernel/iface.h"
#include "kernel/ingest.h"
#include "kernel/messages.h"
#include "netlink/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace marrowgate;
  using namespace marrowgate::kernel;
  // A private copy, aligned as a receive buffer is, so that an overread is
  // caught at the end of the datagram.
  if (size == 0) return 0;
  std::vector<uint32_t> storage((size + 3) / 4);
  std::memcpy(storage.data(), data, size);
  const std::vector<IpPrefix> prefixes = {*ParsePrefix("100.64.0.0/10"),
                                          *ParsePrefix("2001:db8::/32")};
  const std::vector<std::string> filters = {"custs.*"};

  const std::span<const uint8_t> datagram(reinterpret_cast<const uint8_t*>(storage.data()), size);
  for (const nlmsghdr* nlh : netlink::Messages(datagram)) {
    // Every decoder must refuse any message it cannot read, whatever its type.
    if (auto link = DecodeLink(nlh)) {
      if (MatchesFilter(link->Name, filters)) {
        (void)ParseInterfaceName(link->Name);
        (void)ParentInterfaceName(link->Name);
        (void)BaseInterfaceName(link->Name);
      }
    }
    if (auto route = DecodeRoute(nlh)) {
      const std::string dst = FormatDst(route->Dst);
      (void)RouteIngestible(route->Type, dst, prefixes);
      (void)IpStr(route->Src);
      (void)IpStr(route->Gateway);
      (void)RouteTypeString(route->Type);
    }
    if (auto neigh = DecodeNeigh(nlh)) {
      (void)NeighborIngestible(neigh->IP.bytes(), neigh->MAC);
      (void)IpStr(neigh->IP);
      (void)FormatMAC(neigh->MAC);
      (void)NeighStateString(neigh->State);
    }
  }
  return 0;
}
