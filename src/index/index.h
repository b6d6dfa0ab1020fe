#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace marrowgate::index {

struct LookupResult {
  std::string IP;
  std::string Interface;
  std::string MatchType;  // "exact", "prefix", "not_found" or "invalid"
  std::string Prefix;
};

struct IndexStats {
  int64_t IPv4Prefixes = 0;
  int64_t IPv6Prefixes = 0;
  int64_t MACAddresses = 0;
  int64_t InterfaceCount = 0;
};

// Which subscriber interface serves an IP address (longest-prefix match) and
// which interfaces have been seen with a MAC address. Thread-safe.
class Index {
 public:
  Index();
  ~Index();

  Status AddIP(const std::string& iface, std::string_view ip_or_prefix);
  Status RemoveIP(const std::string& iface, std::string_view ip_or_prefix);
  LookupResult LookupIP(std::string_view ip) const;
  void AddMAC(const std::string& iface, std::string_view mac);
  void RemoveMAC(const std::string& iface, std::string_view mac);
  std::optional<std::vector<std::string>> LookupMAC(std::string_view mac) const;
  void RemoveInterface(const std::string& iface);
  IndexStats Stats() const;

 private:
  // Implementation chosen by the index subsystem (prefix tables and maps).
  struct Impl;
  mutable std::shared_mutex mu_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace marrowgate::index
