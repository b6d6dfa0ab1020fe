#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "base/time.h"

namespace marrowgate::config {

struct GCConfig {
  bool Enabled = false;
  Duration Interval{};
  Duration RouteTTL{};
  Duration NeighborTTL{};
  Duration RoutePruneDelay{};
};

struct InterfaceGCConfig {
  bool Enabled = false;
  Duration MinAge{};
  Duration EmptyFor{};
  std::vector<std::string> ProtectedPatterns;
  bool DryRun = false;
};

struct KeaPostgresConfig {
  bool Enabled = false;
  std::string Host;
  int64_t Port = 0;
  std::string Database;
  std::string User;
  std::string PasswordFile;
  Duration PollInterval{};
};

// The whole configuration; built once at start-up and read-only afterwards.
struct Config {
  std::vector<std::string> InterfaceFilters;
  std::string RegistryPath;
  Duration SyncInterval{};
  GCConfig GC;
  InterfaceGCConfig InterfaceGC;
  bool ManageSysctls = false;
  // The kernel neighbour table's gc_thresh1..3, the same for IPv4 and IPv6.
  // Unlike other numbers, one given as zero or less is refused, not defaulted:
  // a mistyped cap would silently drop subscribers' neighbours.
  int64_t NeighborTableGcThresh1 = 0;
  int64_t NeighborTableGcThresh2 = 0;
  int64_t NeighborTableGcThresh3 = 0;
  Duration NftablesUpdateDelay{};
  Duration RadvdUpdateDelay{};
  std::string NftablesTable;
  std::string NftablesSet;
  std::string RadvdConfigPath;
  bool RadvdEnabled = false;
  std::string RAMode;
  bool APIEnabled = false;
  std::string APIListen;
  Duration APIReadTimeout{};
  Duration APIWriteTimeout{};
  // API connections served at once; more are refused.
  int64_t APIMaxConnections = 0;
  KeaPostgresConfig KeaPostgres;
  Duration NetlinkReconcileInterval{};
  std::string DataplaneMode;
  std::vector<IpPrefix> CustomerPrefixes;

  // The first rule that fails, as an error; success when all hold.
  Status Validate() const;
};

// Every non-boolean default.
Config Default();

// Reads the YAML file at `path`, overlays it on the defaults and converts units.
Result<Config> Load(const std::string& path);
// The same from text already read (the decoding and overlay steps of Load).
Result<Config> Parse(std::string_view yaml);

// Whether `value` (a CIDR prefix or a bare address) lies inside one of
// `prefixes`; the value's own length is not compared. Empty list: false.
bool PrefixesContain(const std::vector<IpPrefix>& prefixes, std::string_view value);

}  // namespace marrowgate::config
