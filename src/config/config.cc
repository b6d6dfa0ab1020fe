/*
 * Builds the configuration from YAML text laid over built-in defaults. Parse starts from Default,
 * reads one key at a time through the typed readers, and lets the Set helpers replace a default
 * only with a non-empty text or list or a positive duration. The readers throw DecodeError, which
 * Parse turns into a failed Result along with the YAML library's own exceptions. Parse does not
 * call Validate, so the caller has to run it on the result. Keys that no reader asks for are
 * ignored.
 */
#include "config/config.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "base/quote.h"
#include "base/read_file.h"

namespace marrowgate::config {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kSecond = 1000000000;

// Decoding errors carry the reader's reason; they become "parsing config file: ...".
struct DecodeError {
  std::string Text;
};

// yaml-cpp counts lines from zero, so one is added to match what an editor shows.
std::string Mark(const YAML::Node& n) { return fmt::format("line {}", n.Mark().line + 1); }

// A whole number from a plain scalar; a fraction truncates toward zero.
std::optional<int64_t> ReadInt(const YAML::Node& root, const char* key) {
  // root is const, so looking up a missing key adds nothing to the map and gives an invalid node.
  // IsDefined must be asked before IsNull, which would throw on such a node.
  const YAML::Node n = root[key];
  if (!n.IsDefined() || n.IsNull()) return std::nullopt;
  // yaml-cpp tags a plain scalar "?" and a quoted one "!", so a number written in quotes is
  // refused as text.
  if (!n.IsScalar() || n.Tag() != "?") {
    throw DecodeError{fmt::format("{}: cannot unmarshal {} into {} (int64)", Mark(n),
                                  n.IsScalar()     ? "!!str `" + n.Scalar() + "`"
                                  : n.IsSequence() ? "!!seq"
                                                   : "!!map",
                                  key)};
  }
  const std::string& s = n.Scalar();
  int64_t v;
  // The integer decode comes first so that large whole numbers keep every digit, which a double
  // cannot promise above 2^53. 90.7 fails here, decodes as a double and gives 90.
  if (YAML::convert<int64_t>::decode(n, v)) return v;
  double d;
  if (YAML::convert<double>::decode(n, d) && std::isfinite(d)) {
    // The bound sits just under the int64_t limit of about 9.22e18, because casting a double
    // outside that range is undefined behaviour.
    if (d >= 9.2e18 || d <= -9.2e18) {
      throw DecodeError{fmt::format("{}: value {} of {} is out of range", Mark(n), s, key)};
    }
    return static_cast<int64_t>(std::trunc(d));
  }
  throw DecodeError{
      fmt::format("{}: cannot unmarshal !!str `{}` into {} (int64)", Mark(n), s, key)};
}

// A number that must be whole as written: a fraction is refused rather than
// truncated. Whether it is positive is left to Validate.
std::optional<int64_t> ReadWhole(const YAML::Node& root, const char* key) {
  const YAML::Node n = root[key];
  if (!n.IsDefined() || n.IsNull()) return std::nullopt;
  int64_t v;
  // There is no fallback to double, so 4096 is taken while 4096.5, 4096.0 and a quoted "4096" are
  // refused.
  if (n.IsScalar() && n.Tag() == "?" && YAML::convert<int64_t>::decode(n, v)) return v;
  throw DecodeError{fmt::format("{}: {} must be a positive whole number, got {}", Mark(n), key,
                                !n.IsScalar()    ? (n.IsSequence() ? "a list" : "a mapping")
                                : n.Tag() == "?" ? "`" + n.Scalar() + "`"
                                                 : "a quoted text")};
}

bool ReadBool(const YAML::Node& root, const char* key) {
  const YAML::Node n = root[key];
  // A missing key and an explicit null both mean false, so a switch is on only when the file says
  // so.
  if (!n.IsDefined() || n.IsNull()) return false;
  bool b;
  if (!n.IsScalar() || n.Tag() != "?" || !YAML::convert<bool>::decode(n, b)) {
    throw DecodeError{fmt::format("{}: cannot unmarshal `{}` into {} (bool)", Mark(n),
                                  n.IsScalar() ? n.Scalar() : "non-scalar", key)};
  }
  return b;
}

// Unlike the number readers, this takes plain and quoted scalars alike, so an unquoted 123 comes
// back as the text 123. A missing key gives an empty string, which SetText treats as not given.
std::string ReadText(const YAML::Node& root, const char* key) {
  const YAML::Node n = root[key];
  if (!n.IsDefined() || n.IsNull()) return {};
  if (!n.IsScalar()) {
    throw DecodeError{fmt::format("{}: cannot unmarshal {} into {} (string)", Mark(n),
                                  n.IsSequence() ? "!!seq" : "!!map", key)};
  }
  return n.Scalar();
}

std::vector<std::string> ReadList(const YAML::Node& root, const char* key) {
  const YAML::Node n = root[key];
  if (!n.IsDefined() || n.IsNull()) return {};
  if (!n.IsSequence()) {
    throw DecodeError{fmt::format("{}: cannot unmarshal {} into {} ([]string)", Mark(n),
                                  n.IsScalar() ? "!!str `" + n.Scalar() + "`" : "!!map", key)};
  }
  std::vector<std::string> out;
  for (const auto& e : n) {
    // A null element is an empty text, as for a null scalar key.
    if (e.IsNull()) {
      out.emplace_back();
      continue;
    }
    if (!e.IsScalar()) {
      throw DecodeError{fmt::format("{}: cannot unmarshal {} into {} element (string)", Mark(e),
                                    e.IsSequence() ? "!!seq" : "!!map", key)};
    }
    out.push_back(e.Scalar());
  }
  return out;
}

// n units as a duration; a number that would overflow the nanosecond count is refused.
void SetDuration(Duration& field, std::optional<int64_t> n, int64_t unit_ns, const char* key) {
  // Missing, zero and negative values leave the field as it was, so sync_interval_seconds: 0 keeps
  // the default 600 seconds.
  if (!n || *n <= 0) return;
  // Dividing the limit avoids the overflow that multiplying first could cause. With hours, unit_ns
  // is 3.6e12 and the largest accepted n is 2562047.
  if (*n > std::numeric_limits<int64_t>::max() / unit_ns) {
    throw DecodeError{fmt::format("{}: {} is too large for a duration", key, *n)};
  }
  field = Duration(*n * unit_ns);
}

void SetText(std::string& field, const std::string& v) {
  if (!v.empty()) field = v;
}

// An empty list keeps the default, so interface_filters: [] still yields custs.*, just as an empty
// text cannot blank a setting in SetText.
void SetList(std::vector<std::string>& field, std::vector<std::string> v) {
  if (!v.empty()) field = std::move(v);
}

}  // namespace

// Parse skips missing keys, so a setting not given a value here stays zero or empty unless the
// file names it. The switches rely on the false in their member initialisers.
Config Default() {
  Config c;
  c.InterfaceFilters = {"custs.*"};
  c.RegistryPath = "/var/lib/marrowgate/registry.json";
  c.SyncInterval = 600s;
  c.GC.Interval = 24h;
  c.GC.RouteTTL = 72h;
  c.GC.NeighborTTL = 168h;
  c.GC.RoutePruneDelay = 2h;
  c.InterfaceGC.MinAge = 7 * 24h;
  c.InterfaceGC.EmptyFor = 7 * 24h;
  c.NeighborTableGcThresh1 = 4096;
  c.NeighborTableGcThresh2 = 8192;
  c.NeighborTableGcThresh3 = 16384;
  c.NftablesUpdateDelay = 2s;
  c.RadvdUpdateDelay = 2s;
  c.NftablesTable = "inet filter";
  c.NftablesSet = "customer_interfaces";
  c.RadvdConfigPath = "/var/lib/marrowgate/radvd.conf";
  c.RAMode = "native";
  c.APIListen = "127.0.0.1:8080";
  c.APIReadTimeout = 5s;
  c.APIWriteTimeout = 10s;
  c.APIMaxConnections = 256;
  // Not the machine's host name: Debian maps it to 127.0.1.1, where a
  // PostgreSQL listening on its default addresses cannot be reached.
  c.KeaPostgres.Host = "localhost";
  c.KeaPostgres.Port = 5432;
  c.KeaPostgres.Database = "kea";
  c.KeaPostgres.User = "marrowgate";
  c.KeaPostgres.PasswordFile = "/etc/marrowgate/kea-db-password";
  c.KeaPostgres.PollInterval = 60min;
  c.NetlinkReconcileInterval = 60min;
  c.DataplaneMode = "kernel";
  return c;
}

Result<Config> Parse(std::string_view yaml) {
  Config c = Default();
  std::vector<std::string> prefixes;
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    // An empty document loads as null and is replaced by an empty map, so the lookups find nothing
    // and the defaults stand.
    if (root.IsNull() || !root.IsDefined()) root = YAML::Node(YAML::NodeType::Map);
    if (!root.IsMap()) {
      return Fail("parsing config file: the document is not a mapping of keys to values");
    }
    constexpr int64_t kMinute = 60 * kSecond, kHour = 60 * kMinute, kDay = 24 * kHour;
    SetList(c.InterfaceFilters, ReadList(root, "interface_filters"));
    SetText(c.RegistryPath, ReadText(root, "registry_path"));
    SetDuration(c.SyncInterval, ReadInt(root, "sync_interval_seconds"), kSecond,
                "sync_interval_seconds");
    // Booleans are assigned without a Set helper, because ReadBool's false for a missing key
    // equals their default.
    c.GC.Enabled = ReadBool(root, "gc_enabled");
    SetDuration(c.GC.Interval, ReadInt(root, "gc_interval_hours"), kHour, "gc_interval_hours");
    SetDuration(c.GC.RouteTTL, ReadInt(root, "gc_route_ttl_hours"), kHour, "gc_route_ttl_hours");
    SetDuration(c.GC.NeighborTTL, ReadInt(root, "gc_neighbor_ttl_hours"), kHour,
                "gc_neighbor_ttl_hours");
    SetDuration(c.GC.RoutePruneDelay, ReadInt(root, "gc_route_prune_delay_hours"), kHour,
                "gc_route_prune_delay_hours");
    c.InterfaceGC.Enabled = ReadBool(root, "gc_interface_enabled");
    SetDuration(c.InterfaceGC.MinAge, ReadInt(root, "gc_interface_min_age_days"), kDay,
                "gc_interface_min_age_days");
    SetDuration(c.InterfaceGC.EmptyFor, ReadInt(root, "gc_interface_empty_for_days"), kDay,
                "gc_interface_empty_for_days");
    SetList(c.InterfaceGC.ProtectedPatterns, ReadList(root, "gc_interface_protected_patterns"));
    c.InterfaceGC.DryRun = ReadBool(root, "gc_interface_dry_run");
    c.ManageSysctls = ReadBool(root, "manage_sysctls");
    // A whole number is stored even when zero or negative, so that Validate can refuse it; only a
    // missing or null key keeps the default.
    if (auto n = ReadWhole(root, "neighbor_table_gc_thresh1")) c.NeighborTableGcThresh1 = *n;
    if (auto n = ReadWhole(root, "neighbor_table_gc_thresh2")) c.NeighborTableGcThresh2 = *n;
    if (auto n = ReadWhole(root, "neighbor_table_gc_thresh3")) c.NeighborTableGcThresh3 = *n;
    SetDuration(c.NftablesUpdateDelay, ReadInt(root, "nftables_update_delay_seconds"), kSecond,
                "nftables_update_delay_seconds");
    SetDuration(c.RadvdUpdateDelay, ReadInt(root, "radvd_update_delay_seconds"), kSecond,
                "radvd_update_delay_seconds");
    SetText(c.NftablesTable, ReadText(root, "nftables_table"));
    SetText(c.NftablesSet, ReadText(root, "nftables_set"));
    SetText(c.RadvdConfigPath, ReadText(root, "radvd_config_path"));
    c.RadvdEnabled = ReadBool(root, "radvd_enabled");
    SetText(c.RAMode, ReadText(root, "ra_mode"));
    c.APIEnabled = ReadBool(root, "api_enabled");
    SetText(c.APIListen, ReadText(root, "api_listen"));
    SetDuration(c.APIReadTimeout, ReadInt(root, "api_read_timeout_seconds"), kSecond,
                "api_read_timeout_seconds");
    SetDuration(c.APIWriteTimeout, ReadInt(root, "api_write_timeout_seconds"), kSecond,
                "api_write_timeout_seconds");
    if (auto n = ReadInt(root, "api_max_connections"); n && *n > 0) c.APIMaxConnections = *n;
    c.KeaPostgres.Enabled = ReadBool(root, "kea_postgres_enabled");
    SetText(c.KeaPostgres.Host, ReadText(root, "kea_postgres_host"));
    if (auto port = ReadInt(root, "kea_postgres_port"); port && *port > 0)
      c.KeaPostgres.Port = *port;
    SetText(c.KeaPostgres.Database, ReadText(root, "kea_postgres_database"));
    SetText(c.KeaPostgres.User, ReadText(root, "kea_postgres_user"));
    SetText(c.KeaPostgres.PasswordFile, ReadText(root, "kea_postgres_password_file"));
    SetDuration(c.KeaPostgres.PollInterval, ReadInt(root, "kea_postgres_poll_interval_minutes"),
                kMinute, "kea_postgres_poll_interval_minutes");
    // Absent and zero are told apart here: no key keeps 60 minutes, while 0 or a negative number
    // gives a zero duration. The field is cleared first because SetDuration leaves it alone for
    // such values.
    if (auto n = ReadInt(root, "netlink_reconcile_interval_minutes")) {
      c.NetlinkReconcileInterval = Duration(0);
      SetDuration(c.NetlinkReconcileInterval, n, kMinute, "netlink_reconcile_interval_minutes");
    }
    SetText(c.DataplaneMode, ReadText(root, "dataplane_mode"));
    prefixes = ReadList(root, "customer_prefixes");
  } catch (const DecodeError& e) {
    return Wrap("parsing config file", Error(e.Text));
  } catch (const YAML::Exception& e) {
    return Wrap("parsing config file", Error(e.what()));
  }
  for (const auto& entry : prefixes) {
    // The first entry that does not parse fails the whole configuration. A null element arrives as
    // an empty text and goes through the same check.
    auto p = ParsePrefix(entry);
    if (!p)
      return Wrap(fmt::format("invalid customer_prefixes entry {}", GoQuote(entry)), p.error());
    c.CustomerPrefixes.push_back(*p);
  }
  return c;
}

// An unreadable file is an error and does not fall back to the defaults, whereas an empty file
// parses to them.
Result<Config> Load(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Wrap("reading config file", text.error());
  return Parse(*text);
}

// Stops at the first failure. For a Config from Parse, only the dataplane mode and the thresholds
// can fail, since the other checked fields hold either a valid default or a non-empty or positive
// value from the file. The remaining checks matter for a Config filled in another way.
Status Config::Validate() const {
  if (InterfaceFilters.empty()) return Fail("at least one interface filter is required");
  if (RegistryPath.empty()) return Fail("registry_path is required");
  if (SyncInterval < 1s) return Fail("sync_interval must be at least 1 second");
  if (GC.RouteTTL < 1h) return Fail("gc_route_ttl must be at least 1 hour");
  if (GC.NeighborTTL < 1h) return Fail("gc_neighbor_ttl must be at least 1 hour");
  if (DataplaneMode != "kernel" && DataplaneMode != "vpp") {
    return Failf("dataplane_mode must be \"kernel\" or \"vpp\", got {}", GoQuote(DataplaneMode));
  }
  if (APIMaxConnections < 1) return Fail("api_max_connections must be at least 1");
  const std::pair<const char*, int64_t> thresholds[] = {
      {"neighbor_table_gc_thresh1", NeighborTableGcThresh1},
      {"neighbor_table_gc_thresh2", NeighborTableGcThresh2},
      {"neighbor_table_gc_thresh3", NeighborTableGcThresh3},
  };
  for (const auto& [key, value] : thresholds) {
    // The kernel keeps these as int; a larger number would fail at the write.
    if (value < 1 || value > std::numeric_limits<int32_t>::max()) {
      return Failf("{} must be a positive whole number up to {}, got {}", key,
                   std::numeric_limits<int32_t>::max(), value);
    }
  }
  // Compares thresh1 with thresh2, then thresh2 with thresh3; equal values pass. Defaults take
  // part too, so a file that sets only thresh1, to 10000, fails against the default 8192.
  for (size_t i = 0; i + 1 < std::size(thresholds); ++i) {
    const auto& [lower_key, lower] = thresholds[i];
    const auto& [upper_key, upper] = thresholds[i + 1];
    if (lower > upper) {
      return Failf("{} ({}) must not be greater than {} ({})", lower_key, lower, upper_key, upper);
    }
  }
  return {};
}

bool PrefixesContain(const std::vector<IpPrefix>& prefixes, std::string_view value) {
  IpAddr addr;
  if (auto p = ParsePrefix(value)) {
    addr = p->addr();
  } else if (auto a = ParseAddr(value)) {
    addr = *a;
  } else {
    return false;
  }
  for (const auto& p : prefixes) {
    if (p.Contains(addr)) return true;
  }
  return false;
}

}  // namespace marrowgate::config
