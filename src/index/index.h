#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rw_lock.h"
#include "index/result_text.h"

namespace marrowgate::index {

inline constexpr std::string_view kMatchExact = "exact";
inline constexpr std::string_view kMatchPrefix = "prefix";
inline constexpr std::string_view kMatchNotFound = "not_found";
inline constexpr std::string_view kMatchInvalid = "invalid";

// Fields hold their text inline (see LookupText); use .str() or
// std::string(field) where a std::string is needed.
struct LookupResult {
  LookupText IP;
  LookupText Interface;
  LookupText MatchType;  // "exact", "prefix", "not_found" or "invalid"
  LookupText Prefix;

  bool operator==(const LookupResult&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const LookupResult& r);
};

struct IndexStats {
  int64_t IPv4Prefixes = 0;
  int64_t IPv6Prefixes = 0;
  int64_t MACAddresses = 0;
  int64_t InterfaceCount = 0;

  bool operator==(const IndexStats&) const = default;
};

// Which subscriber interface serves an IP address (longest-prefix match) and
// which interfaces have been seen with a MAC address. Thread-safe; created
// empty; never persisted.
class Index {
 public:
  Index();
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // `ip_or_prefix` is a CIDR prefix (kept unmasked in the interface's list,
  // masked in the table) or a bare address (a host prefix, zone dropped).
  // Fails only on text that is neither, with the address parser's error.
  Status AddIP(const std::string& iface, std::string_view ip_or_prefix);
  // Takes the prefix out of the table whichever interface it belongs to, and
  // out of this interface's list.
  Status RemoveIP(const std::string& iface, std::string_view ip_or_prefix);
  // Longest-prefix match of a bare address; never fails.
  LookupResult LookupIP(std::string_view ip) const;

  // MACs are normalised by lower-casing A-F only; any text is accepted.
  void AddMAC(const std::string& iface, std::string_view mac);
  void RemoveMAC(const std::string& iface, std::string_view mac);
  // A copy of the interfaces seen with `mac`, or nullopt when there are none.
  std::optional<std::vector<std::string>> LookupMAC(std::string_view mac) const;

  // Forgets the interface's prefixes (from the tables too) and MACs.
  void RemoveInterface(const std::string& iface);
  IndexStats Stats() const;
  // Memory committed for both prefix tables, which live outside the heap.
  size_t TableBytes() const;

 private:
  struct Impl;
  mutable RwLock mu_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace marrowgate::index
