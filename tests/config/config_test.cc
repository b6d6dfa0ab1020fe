/*
 * Checks how YAML text becomes a Config: which defaults stand, which values replace them and which
 * texts are refused. Parse takes the text and Load a path; both give a Config or an error, and
 * Validate is a separate step on the finished Config, so a bad value may be caught at either
 * stage. Error tests compare the message, or its start, since that is what tells the operator
 * which key is wrong. The rest covers looking up addresses in a prefix list and the example file
 * that ships with the program.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/subprocess.h"

namespace marrowgate::config {
namespace {

using namespace std::chrono_literals;

// The expected values are written out instead of taken from Default(), so a changed default shows
// up here and has to be changed on purpose.
TEST(ConfigLoad, EmptyFileTakesDefaultsAndBooleansAreFalse) {
  auto c = Parse("");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->InterfaceFilters, std::vector<std::string>{"custs.*"});
  EXPECT_EQ(c->RegistryPath, "/var/lib/marrowgate/registry.json");
  EXPECT_EQ(c->SyncInterval, 600s);
  EXPECT_EQ(c->GC.Interval, 24h);
  EXPECT_EQ(c->GC.RouteTTL, 72h);
  EXPECT_EQ(c->GC.NeighborTTL, 168h);
  EXPECT_EQ(c->GC.RoutePruneDelay, 2h);
  EXPECT_EQ(c->InterfaceGC.MinAge, 168h);
  EXPECT_EQ(c->InterfaceGC.EmptyFor, 168h);
  EXPECT_EQ(c->NftablesUpdateDelay, 2s);
  EXPECT_EQ(c->RadvdUpdateDelay, 2s);
  EXPECT_EQ(c->NftablesTable, "inet filter");
  EXPECT_EQ(c->NftablesSet, "customer_interfaces");
  EXPECT_EQ(c->RadvdConfigPath, "/var/lib/marrowgate/radvd.conf");
  EXPECT_EQ(c->RAMode, "native");
  EXPECT_EQ(c->APIListen, "127.0.0.1:8080");
  EXPECT_EQ(c->APIReadTimeout, 5s);
  EXPECT_EQ(c->APIWriteTimeout, 10s);
  EXPECT_EQ(c->KeaPostgres.Port, 5432);
  EXPECT_EQ(c->KeaPostgres.Database, "kea");
  EXPECT_EQ(c->KeaPostgres.User, "marrowgate");
  EXPECT_EQ(c->KeaPostgres.PasswordFile, "/etc/marrowgate/kea-db-password");
  EXPECT_EQ(c->KeaPostgres.Host, "localhost");
  EXPECT_EQ(c->KeaPostgres.PollInterval, 60min);
  EXPECT_EQ(c->NetlinkReconcileInterval, 60min);
  EXPECT_EQ(c->DataplaneMode, "kernel");
  // The switches are joined with ||, so any one of them being on by default fails the check.
  EXPECT_FALSE(c->GC.Enabled || c->InterfaceGC.Enabled || c->InterfaceGC.DryRun ||
               c->ManageSysctls || c->RadvdEnabled || c->APIEnabled || c->KeaPostgres.Enabled);
  EXPECT_TRUE(c->CustomerPrefixes.empty());
  EXPECT_TRUE(c->Validate().has_value());
}

// The two intervals treat zero differently. For sync_interval_seconds a zero, negative or empty
// value leaves the 600 s default, while for netlink_reconcile_interval_minutes zero and negative
// values give 0 s. Fractions are cut: 1.5 gives 1 s, and 0.5, which cuts to 0, leaves the default.
TEST(ConfigLoad, OverlayRules) {
  struct Case {
    const char* Yaml;
    Duration Sync;
    Duration Reconcile;
  } cases[] = {
      {"sync_interval_seconds: 30", 30s, 60min},
      {"sync_interval_seconds: 0", 600s, 60min},
      {"sync_interval_seconds: -5", 600s, 60min},
      {"sync_interval_seconds: 1.5", 1s, 60min},
      {"sync_interval_seconds: 0.5", 600s, 60min},
      {"sync_interval_seconds:", 600s, 60min},
      {"netlink_reconcile_interval_minutes: 0", 600s, 0s},
      {"netlink_reconcile_interval_minutes: -3", 600s, 0s},
      {"netlink_reconcile_interval_minutes: 5", 600s, 5min},
      {"gc:\n  enabled: true\nunknown_key: [1, 2]", 600s, 60min},
  };
  for (const auto& c : cases) {
    auto cfg = Parse(c.Yaml);
    ASSERT_TRUE(cfg.has_value()) << c.Yaml << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->SyncInterval, c.Sync) << c.Yaml;
    EXPECT_EQ(cfg->NetlinkReconcileInterval, c.Reconcile) << c.Yaml;
    // This holds for the last case too: the switch is the flat key gc_enabled, so enabled nested
    // under gc is passed over like any unknown key and turns nothing on.
    EXPECT_FALSE(cfg->GC.Enabled) << c.Yaml;
  }
}

TEST(ConfigLoad, FileValuesReplaceDefaults) {
  auto c = Parse(R"(
interface_filters: [eth*, "vlan.*"]
interface_filters_extra: ignored
gc_enabled: true
gc_interface_dry_run: true
gc_interface_min_age_days: 2
kea_postgres_port: 6432
kea_postgres_host: db.example
ra_mode: radvd
api_listen: "[::1]:9000"
customer_prefixes:
  - 10.0.0.0/8
  - 2001:db8::/32
)");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  // The list replaces the default filter instead of adding to it, so custs.* is gone. The
  // similarly named interface_filters_extra has no effect.
  EXPECT_EQ(c->InterfaceFilters, (std::vector<std::string>{"eth*", "vlan.*"}));
  EXPECT_TRUE(c->GC.Enabled);
  EXPECT_TRUE(c->InterfaceGC.DryRun);
  EXPECT_EQ(c->InterfaceGC.MinAge, 48h);
  EXPECT_EQ(c->KeaPostgres.Port, 6432);
  EXPECT_EQ(c->KeaPostgres.Host, "db.example");
  EXPECT_EQ(c->RAMode, "radvd");
  EXPECT_EQ(c->APIListen, "[::1]:9000");
  ASSERT_EQ(c->CustomerPrefixes.size(), 2u);
  EXPECT_EQ(c->CustomerPrefixes[0].ToString(), "10.0.0.0/8");
  EXPECT_EQ(c->CustomerPrefixes[1].ToString(), "2001:db8::/32");
  // An empty list counts as not given, so the default filter stays. Clearing the filters takes an
  // edit of the Config itself, as the Validate test does.
  auto empty_list = Parse("interface_filters: []");
  ASSERT_TRUE(empty_list.has_value());
  EXPECT_EQ(empty_list->InterfaceFilters, std::vector<std::string>{"custs.*"});
  // A null element reads as an empty text, not as a mapping to refuse.
  auto null_element = Parse("interface_filters: [~, custs.*, null]");
  ASSERT_TRUE(null_element.has_value()) << null_element.error().Text();
  EXPECT_EQ(null_element->InterfaceFilters, (std::vector<std::string>{"", "custs.*", ""}));
  auto nested = Parse("interface_filters: [[a]]");
  ASSERT_FALSE(nested.has_value());
  // Searched for anywhere in the text, so the check does not depend on what is written before the
  // message.
  EXPECT_NE(nested.error().Text().find("cannot unmarshal !!seq into interface_filters element"),
            std::string::npos)
      << nested.error().Text();
}

// The two large numbers are well formed but too big for a Duration, whose 64-bit nanosecond count
// ends near 9.22e18: 99999999999 s is 1e20 ns, and 200000 days are about 1.73e19 ns. They must be
// refused by key name, not wrapped. A quoted "60" is refused as well, being text and not a number.
TEST(ConfigLoad, Errors) {
  struct Case {
    const char* Yaml;
    const char* Prefix;
  } cases[] = {
      {"sync_interval_seconds: \"60\"", "parsing config file: "},
      {"sync_interval_seconds: [1]", "parsing config file: "},
      {"sync_interval_seconds: abc", "parsing config file: "},
      {"registry_path: [a, b]", "parsing config file: "},
      {"interface_filters: {a: b}", "parsing config file: "},
      {"interface_filters: custs.*", "parsing config file: "},
      {"gc_enabled: maybe", "parsing config file: "},
      {"key: [unclosed", "parsing config file: "},
      {"- just\n- a list", "parsing config file: "},
      {"sync_interval_seconds: 99999999999", "parsing config file: sync_interval_seconds"},
      {"gc_interface_min_age_days: 200000", "parsing config file: gc_interface_min_age_days"},
      {"customer_prefixes: [10.0.0.0]", "invalid customer_prefixes entry \"10.0.0.0\": "},
  };
  for (const auto& c : cases) {
    auto cfg = Parse(c.Yaml);
    ASSERT_FALSE(cfg.has_value()) << c.Yaml;
    // Searching backwards from position 0 can only match at the start, so a result of 0 means the
    // text begins with the prefix.
    EXPECT_EQ(cfg.error().Text().rfind(c.Prefix, 0), 0u) << c.Yaml << " -> " << cfg.error().Text();
  }
}

TEST(ConfigLoad, UnreadableFile) {
  auto c = Load("/nonexistent/marrowgate.yaml");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(),
            "reading config file: open /nonexistent/marrowgate.yaml: No such file or directory");
  marrowgate::testing::TempDir dir;
  // A directory opens but cannot be read; it must not pass for an empty file.
  auto d = Load(dir.path());
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(), "reading config file: read " + dir.path() + ": Is a directory");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Load reads it.
  std::ofstream(dir / "c.yaml") << "gc_route_ttl_hours: 1\n";
  auto ok = Load(dir / "c.yaml");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->GC.RouteTTL, 1h);
  EXPECT_TRUE(ok->Validate().has_value());
}

// Limits are tried just below their edge: 999ms against one second, 59min against one hour. Mode
// names are case-sensitive, so "VPP" is refused where "vpp" passes. The last case breaks two rules
// at once and expects only the registry_path message, which pins the order of the checks.
TEST(ConfigValidate, FirstFailingRuleWins) {
  struct Case {
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*edit)(Config&);
    const char* Message;
  } cases[] = {
      {[](Config& c) { c.InterfaceFilters.clear(); }, "at least one interface filter is required"},
      {[](Config& c) { c.RegistryPath.clear(); }, "registry_path is required"},
      {[](Config& c) { c.SyncInterval = 999ms; }, "sync_interval must be at least 1 second"},
      {[](Config& c) { c.GC.RouteTTL = 59min; }, "gc_route_ttl must be at least 1 hour"},
      {[](Config& c) { c.GC.NeighborTTL = 0s; }, "gc_neighbor_ttl must be at least 1 hour"},
      {[](Config& c) { c.DataplaneMode = "VPP"; },
       "dataplane_mode must be \"kernel\" or \"vpp\", got \"VPP\""},
      {[](Config& c) {
         c.RegistryPath.clear();
         c.DataplaneMode = "bridge";
       },
       "registry_path is required"},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh default Config, so one case's damage cannot cause the next one's
    // error.
    Config cfg = Default();
    c.edit(cfg);
    auto v = cfg.Validate();
    ASSERT_FALSE(v.has_value()) << c.Message;
    EXPECT_EQ(v.error().Text(), c.Message);
  }
  Config vpp = Default();
  vpp.DataplaneMode = "vpp";
  EXPECT_TRUE(vpp.Validate().has_value());
}

// Zero and negative numbers in the file leave the default of 256, so they never get as far as
// Validate.
TEST(ConfigLoad, ApiMaxConnectionsTakesPositiveNumbersAndIsValidated) {
  struct Case {
    const char* Yaml;
    int64_t Want;
  } cases[] = {
      {"", 256},
      {"api_max_connections: 32", 32},
      {"api_max_connections: 0", 256},
      {"api_max_connections: -4", 256},
  };
  for (const auto& c : cases) {
    auto cfg = Parse(c.Yaml);
    ASSERT_TRUE(cfg.has_value()) << c.Yaml << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->APIMaxConnections, c.Want) << c.Yaml;
  }
  Config none = Default();
  // Set directly, because a 0 written in the file would have been replaced by the default.
  none.APIMaxConnections = 0;
  auto v = none.Validate();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Text(), "api_max_connections must be at least 1");
}

// Unlike the intervals and api_max_connections, a zero or negative threshold is an error here and
// does not fall back to the default.
TEST(ConfigLoad, NeighborTableThresholds) {
  auto defaults = Parse("");
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->NeighborTableGcThresh1, 4096);
  EXPECT_EQ(defaults->NeighborTableGcThresh2, 8192);
  EXPECT_EQ(defaults->NeighborTableGcThresh3, 16384);

  auto raised = Parse(
      "neighbor_table_gc_thresh1: 100000\nneighbor_table_gc_thresh2: 200000\n"
      "neighbor_table_gc_thresh3: 400000\n");
  ASSERT_TRUE(raised.has_value()) << raised.error().Text();
  EXPECT_EQ(raised->NeighborTableGcThresh1, 100000);
  EXPECT_EQ(raised->NeighborTableGcThresh2, 200000);
  EXPECT_EQ(raised->NeighborTableGcThresh3, 400000);
  EXPECT_TRUE(raised->Validate().has_value());
  // Equal thresholds are in order.
  auto equal = Parse("neighbor_table_gc_thresh1: 8192\nneighbor_table_gc_thresh3: 8192\n");
  ASSERT_TRUE(equal.has_value());
  EXPECT_TRUE(equal->Validate().has_value());

  // Each refused with the message that reaches the operator (from Parse or
  // from Validate).
  struct Case {
    const char* Yaml;
    const char* Message;
  } cases[] = {
      {"neighbor_table_gc_thresh1: 0",
       "neighbor_table_gc_thresh1 must be a positive whole number up to 2147483647, got 0"},
      {"neighbor_table_gc_thresh2: -8192",
       "neighbor_table_gc_thresh2 must be a positive whole number up to 2147483647, got -8192"},
      {"neighbor_table_gc_thresh3: 4294967296",
       "neighbor_table_gc_thresh3 must be a positive whole number up to 2147483647, got "
       "4294967296"},
      {"neighbor_table_gc_thresh3: 1.5",
       "parsing config file: line 1: neighbor_table_gc_thresh3 must be a positive whole number, "
       "got `1.5`"},
      {"neighbor_table_gc_thresh3: \"16384\"",
       "parsing config file: line 1: neighbor_table_gc_thresh3 must be a positive whole number, "
       "got a quoted text"},
      {"neighbor_table_gc_thresh3: lots",
       "parsing config file: line 1: neighbor_table_gc_thresh3 must be a positive whole number, "
       "got `lots`"},
      {"neighbor_table_gc_thresh1: [1]",
       "parsing config file: line 1: neighbor_table_gc_thresh1 must be a positive whole number, "
       "got a list"},
      {"neighbor_table_gc_thresh1: 10000",
       "neighbor_table_gc_thresh1 (10000) must not be greater than neighbor_table_gc_thresh2 "
       "(8192)"},
      {"neighbor_table_gc_thresh3: 5000",
       "neighbor_table_gc_thresh2 (8192) must not be greater than neighbor_table_gc_thresh3 "
       "(5000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Yaml);
    auto cfg = Parse(c.Yaml);
    // Parse's error if there is one, otherwise Validate's. If both accept the text this is empty,
    // which equals none of the expected messages, so the case fails.
    const std::string text =
        !cfg ? cfg.error().Text() : (cfg->Validate() ? "" : cfg->Validate().error().Text());
    EXPECT_EQ(text, c.Message);
  }
}

TEST(PrefixesContain, AddressPartAgainstListInOrder) {
  const std::vector<IpPrefix> ten = {*ParsePrefix("10.0.0.0/8")};
  const std::vector<IpPrefix> ten_one = {*ParsePrefix("10.1.0.0/16")};
  struct Case {
    const std::vector<IpPrefix>* List;
    const char* Value;
    bool In;
  } cases[] = {
      {&ten, "10.1.2.3/32", true},     {&ten, "10.1.2.3", true},
      {&ten, "10.200.0.0/16", true},   {&ten, "192.168.1.0/24", false},
      {&ten, "not an address", false}, {&ten, "::ffff:10.1.2.3", false},
      {&ten_one, "10.1.0.0/8", true},  {&ten_one, "10.0.0.0/8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PrefixesContain(*c.List, c.Value), c.In) << c.Value;
  EXPECT_FALSE(PrefixesContain({}, "10.1.2.3"));
  const std::vector<IpPrefix> ll = {*ParsePrefix("fe80::/10")};
  // An address with a zone is in no prefix here, though the same address without it is.
  EXPECT_FALSE(PrefixesContain(ll, "fe80::1%eth0"));
  EXPECT_TRUE(PrefixesContain(ll, "fe80::1"));
}

}  // namespace
}  // namespace marrowgate::config

namespace marrowgate::config {
namespace {

// The shipped example documents every key with its default; it must load,
// validate, and agree with the built-in defaults where it repeats them.
TEST(ConfigExample, ShippedExampleLoadsWithDefaults) {
  // The path is built by joining adjacent string literals, so the macro has to expand to a quoted
  // string.
  auto c = Load(MARROWGATE_SOURCE_DIR "/packaging/config.example.yaml");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_TRUE(c->Validate().has_value());
  Config d = Default();
  EXPECT_EQ(c->InterfaceFilters, d.InterfaceFilters);
  EXPECT_EQ(c->SyncInterval, d.SyncInterval);
  EXPECT_EQ(c->GC.RouteTTL, d.GC.RouteTTL);
  EXPECT_EQ(c->GC.NeighborTTL, d.GC.NeighborTTL);
  EXPECT_EQ(c->InterfaceGC.EmptyFor, d.InterfaceGC.EmptyFor);
  EXPECT_EQ(c->NftablesTable, d.NftablesTable);
  EXPECT_EQ(c->APIListen, d.APIListen);
  EXPECT_EQ(c->APIMaxConnections, d.APIMaxConnections);
  EXPECT_EQ(c->NeighborTableGcThresh1, d.NeighborTableGcThresh1);
  EXPECT_EQ(c->NeighborTableGcThresh2, d.NeighborTableGcThresh2);
  EXPECT_EQ(c->NeighborTableGcThresh3, d.NeighborTableGcThresh3);
  EXPECT_EQ(c->KeaPostgres.PollInterval, d.KeaPostgres.PollInterval);
  EXPECT_EQ(c->NetlinkReconcileInterval, d.NetlinkReconcileInterval);
  // Compared by count and not with the defaults, because the default list is empty while the
  // example shows two entries.
  EXPECT_EQ(c->CustomerPrefixes.size(), 2u);
}

}  // namespace
}  // namespace marrowgate::config
