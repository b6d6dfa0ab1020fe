/*
 * Renders a configuration as text, one setting per line in a fixed order. DescribeConfig turns
 * lists, switches and durations into plain values through small helpers and appends each line to
 * one string. It does no file access itself: whether a password exists is passed in, and
 * PasswordFileSet is the check that can supply that answer.
 */
#include "app/config_report.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <vector>

#include "base/read_file.h"

namespace marrowgate::app {
namespace {

using std::chrono::duration_cast;

// Gives the whole number of units and drops the remainder: 90 seconds is 1 in minutes, and 36
// hours is 1 in days. A duration shorter than one unit therefore shows as 0.
template <typename Unit>
int64_t In(Duration d) {
  return duration_cast<Unit>(d).count();
}

using Days = std::chrono::duration<int64_t, std::ratio<86400>>;

// Two items give "[a, b]" and an empty list gives "[]", so the line still has a visible value.
// Items are not quoted, so a comma inside one looks like a separator.
std::string List(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, ", "));
}

const char* Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string DescribeConfig(const config::Config& c, bool password_set) {
  // The prefixes are converted to text first, because List joins strings only.
  std::vector<std::string> prefixes;
  for (const auto& p : c.CustomerPrefixes) prefixes.push_back(p.ToString());
  std::string out;
  // Generic in the value, so strings and integers go through the same format; durations need In
  // first, to become a count in the unit that the key names.
  auto line = [&out](std::string_view key, const auto& value) {
    out += fmt::format("{}: {}\n", key, value);
  };
  line("interface_filters", List(c.InterfaceFilters));
  line("customer_prefixes", List(prefixes));
  line("registry_path", c.RegistryPath);
  line("sync_interval_seconds", In<std::chrono::seconds>(c.SyncInterval));
  line("netlink_reconcile_interval_minutes", In<std::chrono::minutes>(c.NetlinkReconcileInterval));
  line("dataplane_mode", c.DataplaneMode);
  line("manage_sysctls", Bool(c.ManageSysctls));
  line("neighbor_table_gc_thresh1", c.NeighborTableGcThresh1);
  line("neighbor_table_gc_thresh2", c.NeighborTableGcThresh2);
  line("neighbor_table_gc_thresh3", c.NeighborTableGcThresh3);
  line("gc_enabled", Bool(c.GC.Enabled));
  line("gc_interval_hours", In<std::chrono::hours>(c.GC.Interval));
  line("gc_route_ttl_hours", In<std::chrono::hours>(c.GC.RouteTTL));
  line("gc_neighbor_ttl_hours", In<std::chrono::hours>(c.GC.NeighborTTL));
  line("gc_route_prune_delay_hours", In<std::chrono::hours>(c.GC.RoutePruneDelay));
  line("gc_interface_enabled", Bool(c.InterfaceGC.Enabled));
  line("gc_interface_min_age_days", In<Days>(c.InterfaceGC.MinAge));
  line("gc_interface_empty_for_days", In<Days>(c.InterfaceGC.EmptyFor));
  line("gc_interface_protected_patterns", List(c.InterfaceGC.ProtectedPatterns));
  line("gc_interface_dry_run", Bool(c.InterfaceGC.DryRun));
  line("nftables_table", c.NftablesTable);
  line("nftables_set", c.NftablesSet);
  line("nftables_update_delay_seconds", In<std::chrono::seconds>(c.NftablesUpdateDelay));
  line("ra_mode", c.RAMode);
  line("radvd_enabled", Bool(c.RadvdEnabled));
  line("radvd_config_path", c.RadvdConfigPath);
  line("radvd_update_delay_seconds", In<std::chrono::seconds>(c.RadvdUpdateDelay));
  line("api_enabled", Bool(c.APIEnabled));
  // Printed as configured: an empty value leaves nothing after the colon, although the API server
  // then listens on ":http".
  line("api_listen", c.APIListen);
  line("api_read_timeout_seconds", In<std::chrono::seconds>(c.APIReadTimeout));
  line("api_write_timeout_seconds", In<std::chrono::seconds>(c.APIWriteTimeout));
  line("api_max_connections", c.APIMaxConnections);
  line("kea_postgres_enabled", Bool(c.KeaPostgres.Enabled));
  line("kea_postgres_host", c.KeaPostgres.Host);
  line("kea_postgres_port", c.KeaPostgres.Port);
  line("kea_postgres_database", c.KeaPostgres.Database);
  line("kea_postgres_user", c.KeaPostgres.User);
  line("kea_postgres_password_file", c.KeaPostgres.PasswordFile);
  // Only the presence of a password is printed. The line above shows the path of its file, not the
  // content.
  line("kea_postgres_password", password_set ? "set" : "unset");
  line("kea_postgres_poll_interval_minutes", In<std::chrono::minutes>(c.KeaPostgres.PollInterval));
  return out;
}

// Returns false for an empty path, a file that cannot be read, and one holding only spaces, tabs
// or line ends. A file with just "\n" counts as unset, while "pw\n" counts as set.
bool PasswordFileSet(const std::string& path) {
  if (path.empty()) return false;
  auto text = ReadFile(path);
  // The read result is tested first, since its text may be used only when reading succeeded.
  return text && text->find_first_not_of(" \t\r\n") != std::string::npos;
}

}  // namespace marrowgate::app
