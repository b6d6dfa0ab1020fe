#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

// The operating-system facilities the native RA sender needs, each behind a
// narrow interface so the service logic runs against fakes in tests.
namespace marrowgate::ra {

// A link as the kernel describes it.
struct Link {
  int Index = 0;
  std::vector<uint8_t> HardwareAddr;  // as long as the link type makes it
};

// One address of an interface; prefix_len is absent for an address listed
// without a mask.
struct InterfaceAddress {
  IpAddr Addr;
  std::optional<int> PrefixLen;
};

// A link with its IPv6 addresses in the order the kernel lists them.
struct LinkAddresses {
  ra::Link Link;
  std::vector<InterfaceAddress> Addrs;
};

class InterfaceLookup {
 public:
  virtual ~InterfaceLookup() = default;
  virtual Result<Link> LinkByName(const std::string& name) = 0;
  // The interface's addresses in the order the kernel lists them.
  virtual Result<std::vector<InterfaceAddress>> Addresses(const Link& link) = 0;
  // Every link by name with its IPv6 addresses, from one dump of each: for
  // many names at once, where a lookup per name costs a socket and two round
  // trips each.
  virtual Result<std::unordered_map<std::string, LinkAddresses>> AllLinks() = 0;
};

// The failure of a lookup of an interface that does not exist.
Error NoSuchInterface(const std::string& name);

// One open raw packet socket; closed when destroyed.
class PacketSocket {
 public:
  virtual ~PacketSocket() = default;
  // Sends a complete Ethernet frame out of interface `ifindex`.
  virtual Status SendTo(int ifindex, std::span<const uint8_t> frame) = 0;
};

class PacketSocketFactory {
 public:
  virtual ~PacketSocketFactory() = default;
  virtual Result<std::unique_ptr<PacketSocket>> Open() = 0;
};

// The real ones: rtnetlink lookups, AF_PACKET sockets.
std::unique_ptr<InterfaceLookup> NewNetlinkInterfaceLookup();
std::unique_ptr<PacketSocketFactory> NewAfPacketSocketFactory();

}  // namespace marrowgate::ra
