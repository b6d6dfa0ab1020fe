/*
 * Drives a registry through loading, start-up filtering, forced saves and periodic saves, and
 * checks the file, the log lines and the stats that result. The fixture's file system records
 * calls and fails on request, its wall clock stamps records and saves, and its steady clock lets
 * the periodic task through one tick at a time. Tests that need a save in flight bring their own
 * file system, which parks the first write: they wait until it is held, act on the registry,
 * release the write and join the saving thread before they judge the outcome. The start-up
 * predicates are also checked alone, against tables of routes and neighbors.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "registry/registry.h"
#include "registry/startup.h"
#include "registry/state_file.h"
#include "test_util.h"
#include "tests/fakes/fake_steady_clock.h"
#include "tests/support/blocked.h"

namespace marrowgate::registry {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FaultyFileSystem;
using testing::ReadFileText;
using testing::T;
using testing::TempDir;
using testing::WriteFileText;

const std::vector<uint8_t> kIPv4 = {100, 64, 1, 7};
const std::vector<uint8_t> kMAC = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};

// Registries are locals of the tests and refer to the clock and file system here, so they are
// destroyed before the members they use.
class PersistenceTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so it is fixed for the test and put back afterwards.
  // 022 takes nothing from the 0640 and 0755 expected below, while an inherited 077 could cut them
  // to 0600 and 0700.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  // Registries made in one test share the log sink and the file system, so message counts and
  // recorded calls add up across them.
  std::unique_ptr<Registry> Make(const std::string& path) {
    return std::make_unique<Registry>(path, Logger(sink_, LogLevel::kDebug), clock_, fs_);
  }

  mode_t old_umask_;
  TempDir dir_;
  std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
  // The quarter second makes sure that fractions reach the file: one second later, updated_at
  // reads 10:00:01.25.
  FakeClock clock_{T("2026-08-24T10:00:00.25+02:00")};
  FaultyFileSystem fs_;
  testing::FakeSteadyClock steady_;
};

// A missing file is a successful load, but not a sync: LastSync stays zero until something has
// been written.
TEST_F(PersistenceTest, MissingFileStartsEmptyAndShutdownWriteCreatesIt) {
  const std::string path = dir_ / "lib/marrowgate/registry.json";
  auto reg = Make(path);
  ASSERT_TRUE(reg->Load());
  ASSERT_EQ(sink_->WithMessage("registry file not found, starting with empty state").size(), 1u);
  EXPECT_NE(sink_->All().find("path=" + path), std::string::npos);
  EXPECT_TRUE(reg->Stats().LastSync.IsZero());

  // Nothing recorded: the periodic write has nothing to do.
  ASSERT_TRUE(reg->SyncToDisk());
  EXPECT_TRUE(fs_.Calls().empty());

  clock_.Advance(1s);
  // The forced save writes even a clean registry, and creates the parent directories on the way.
  ASSERT_TRUE(reg->ForceSyncToDisk());
  // The text is compared exactly: an empty registry still has its interfaces object, and no
  // newline follows the last brace.
  EXPECT_EQ(ReadFileText(path),
            "{\n  \"version\": 1,\n  \"updated_at\": \"2026-08-24T10:00:01.25+02:00\",\n  "
            "\"interfaces\": {}\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask leaves the permission bits only, as st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((dir_ / "lib").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const RegistryStats stats = reg->Stats();
  EXPECT_EQ(stats.LastSync, clock_.Now());
  EXPECT_FALSE(stats.Dirty);
  auto synced = sink_->WithMessage("synced registry to disk");
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_NE(synced[0].find("level=DEBUG"), std::string::npos);
  EXPECT_NE(synced[0].find("interfaces=0"), std::string::npos);
}

// Load takes the file's records over as they stand, even where they contradict themselves; putting
// them right is left to Sanitize. custs.100 is empty without a stamp, and custs.101 has a route
// and yet a stamp.
TEST_F(PersistenceTest, LoadReplacesStateAsWritten) {
  const std::string path = dir_ / "registry.json";
  WriteFileText(path, R"({"version": 4, "updated_at": "2026-01-01T00:00:00Z", "interfaces": {
      "custs.100": {"outer_vlan": 100, "created_at": "2026-01-01T00:00:00Z"},
      "custs.101": {"outer_vlan": 101, "created_at": "2026-01-01T00:00:00Z", "empty_since": "2026-01-01T00:00:00Z",
                    "routes": [{"dst": "100.64.1.7/32", "type": "unicast", "last_seen": "2026-01-01T00:00:00Z"}]}}})");
  auto reg = Make(path);
  reg->GetOrCreateInterface("custs.1", 1, std::nullopt);  // replaced by the file's state
  ASSERT_TRUE(reg->Load());
  const auto loaded = sink_->WithMessage("loaded registry");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_NE(loaded[0].find("interfaces=2 version=4"), std::string::npos) << loaded[0];

  const State s = reg->Snapshot();
  EXPECT_EQ(s.Version, 4);
  EXPECT_EQ(reg->ListInterfaces().size(), 2u);
  EXPECT_FALSE(reg->GetInterface("custs.1"));
  // The entry in the file has no name field, so the name has to come from its key.
  EXPECT_EQ(s.Interfaces.at("custs.100").Name, "custs.100");
  // Nothing recomputed on load.
  EXPECT_FALSE(s.Interfaces.at("custs.100").EmptySince);
  // The route does not clear the stamp at this point.
  EXPECT_TRUE(s.Interfaces.at("custs.101").EmptySince);
  const RegistryStats st = reg->Stats();
  // LastSync is the moment of the load, not the file's updated_at, which lies months earlier.
  EXPECT_EQ(st.LastSync, clock_.Now());
  EXPECT_FALSE(st.Dirty);
}

// A file larger than the read buffer comes back as it was written.
TEST_F(PersistenceTest, LargeFileRoundTrip) {
  const std::string path = dir_ / "registry.json";
  auto reg = Make(path);
  for (int i = 0; i < 5000; ++i) {
    const std::string name = "custs." + std::to_string(100 + i);
    // i % 7 gives inner VLANs 0 to 6, so a present 0 has to survive the round trip too.
    reg->AddRouteObserved(
        name, 100 + i, i % 7,
        "100.64." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "/32", "unicast",
        RouteAttrs{"", "", i});
    reg->AddNeighbor(name, 100 + i, std::nullopt, kIPv4, kMAC, "reachable");
    // An odd number of nanoseconds gives successive interfaces different times with long
    // fractions, so a loss of precision would show in the comparison.
    clock_.Advance(1234567ns);
  }
  reg->MarkRouteDeleted("custs.4000", "100.64.15.160/32");
  ASSERT_TRUE(reg->ForceSyncToDisk());
  // 2u << 20 is 2 MiB. The check keeps the test from passing on a file that has become too small
  // for its purpose.
  ASSERT_GT(std::filesystem::file_size(path), 2u << 20);

  auto loaded = Make(path);
  ASSERT_TRUE(loaded->Load());
  EXPECT_EQ(loaded->Snapshot(), reg->Snapshot());
  // The loaded registry writes first and the original then writes over it. The clock stands still
  // between the two, so updated_at agrees and the texts must match byte for byte.
  ASSERT_TRUE(loaded->ForceSyncToDisk());
  const std::string first = *ReadFileText(path);
  ASSERT_TRUE(reg->ForceSyncToDisk());  // same clock, same content
  EXPECT_EQ(*ReadFileText(path), first);
}

// A file large enough to be decoded in parts on several threads comes back
// as written.
TEST_F(PersistenceTest, LargeFileDecodedInParts) {
  // The state is built directly and encoded without a registry, so the expected value does not
  // depend on the code that loads it.
  State want;
  want.Version = 5;
  want.UpdatedAt = T("2026-08-24T10:00:00Z");
  for (int i = 0; i < 40000; ++i) {
    const std::string name = "custs." + std::to_string(100000 + i);
    Interface& iface = want.Interfaces[name];
    iface.Name = name;
    iface.OuterVLAN = 100 + i % 4000;
    // One interface in seven has an inner VLAN. For i = 0 it is a present 0, which must not come
    // back as absent.
    iface.InnerVLAN = i % 7 == 0 ? std::optional<int64_t>(i % 4096) : std::nullopt;
    iface.CreatedAt = T("2026-08-01T00:00:00Z").Add(std::chrono::seconds(i));
    const std::string ip = "100.64." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    iface.Routes = {Route{ip + "/32", "unicast", iface.CreatedAt, std::nullopt, "", "", "", i}};
    iface.Neighbors = {Neighbor{ip, "02:00:5e:10:00:01", "reachable", iface.CreatedAt}};
  }
  std::string text;
  ASSERT_TRUE(EncodeState(want, text));
  // 16u << 20 is 16 MiB, the size this test relies on to have the file decoded in parts.
  ASSERT_GT(text.size(), 16u << 20);
  const std::string path = dir_ / "registry.json";
  WriteFileText(path, text);

  auto reg = Make(path);
  ASSERT_TRUE(reg->Load());
  EXPECT_EQ(reg->Snapshot(), want);
  const auto in_parts = sink_->WithMessage("decoded registry file in parts");
  // The state must be right on any machine; only the log line depends on the processor count.
  // hardware_concurrency may return 0 when the count is unknown, which is then expected to behave
  // like a single processor: no decoding in parts.
  if (std::thread::hardware_concurrency() >= 2) {
    ASSERT_EQ(in_parts.size(), 1u);
    EXPECT_NE(in_parts[0].find("parts=2"), std::string::npos) << in_parts[0];
  } else {
    EXPECT_TRUE(in_parts.empty());
  }
}

// Counts the entries of /proc/self/fd, so it works on Linux only. The iterator's own descriptor is
// among them on each call, which cancels out when two counts are compared.
size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// Each save replaces the file and closes the one it replaced, on a thread of
// its own; no descriptor outlives the registry.
TEST_F(PersistenceTest, ReplacedFilesAreClosed) {
  const std::string path = dir_ / "registry.json";
  const size_t before = OpenDescriptors();
  {
    auto reg = Make(path);
    // The first save creates the file and the next two each replace one, so there are two replaced
    // files to close.
    for (int i = 0; i < 3; ++i) {
      reg->GetOrCreateInterface("custs." + std::to_string(i), i, std::nullopt);
      ASSERT_TRUE(reg->ForceSyncToDisk());
    }
    EXPECT_NE(ReadFileText(path)->find("custs.2"), std::string::npos);
  }
  // Counted only after the registry is gone: the closing happens on another thread, so a count
  // inside the block could still find a replaced file open.
  EXPECT_EQ(OpenDescriptors(), before);
}

// Each kind of bad content must fail the load and change neither the registry nor the file. An
// empty file counts as damaged, unlike a missing one, which loads as an empty registry.
TEST_F(PersistenceTest, UnreadableFileFailsLoadAndIsLeftAlone) {
  struct Case {
    std::string Content;
    std::string Error;  // whole text, or a prefix when it ends in "…"
  };
  const std::vector<Case> cases = {
      {"", "parsing registry file: …"},
      {"{\"version\": 1, \"interfaces\": {\"custs.100\": {\"outer_vlan\"",
       "parsing registry file: …"},
      {"<html>", "parsing registry file: …"},
      {R"({"version": "1"})",
       "parsing registry file: \"version\": expected an integer, found a string"},
      {R"({"updated_at": "2026-13-01T00:00:00Z"})",
       "parsing registry file: \"updated_at\": parsing time …"},
  };
  const std::string path = dir_ / "registry.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Content);
    WriteFileText(path, c.Content);
    auto reg = Make(path);
    // Something to lose: without it, a failed load that cleared the registry would look the same
    // as one that left it alone.
    reg->GetOrCreateInterface("custs.1", 1, std::nullopt);
    auto r = reg->Load();
    ASSERT_FALSE(r);
    const std::string text = r.error().Text();
    if (c.Error.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its length is measured, not taken as one.
      // The text must also be longer than the prefix, so an error without any detail after
      // "parsing registry file: " fails the check.
      const std::string prefix = c.Error.substr(0, c.Error.size() - std::string("…").size());
      EXPECT_TRUE(text.starts_with(prefix) && text.size() > prefix.size()) << text;
    } else {
      EXPECT_EQ(text, c.Error);
    }
    EXPECT_TRUE(reg->GetInterface("custs.1"));  // the state it had
    EXPECT_TRUE(reg->Stats().LastSync.IsZero());
    EXPECT_EQ(ReadFileText(path), c.Content);
  }

  std::filesystem::remove(path);
  // Linux lets a directory be opened for reading and fails only the read, which is why the
  // expected error names read and not open.
  std::filesystem::create_directory(path);
  auto r = Make(path)->Load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "reading registry file: read " + path + ": Is a directory");
}

// One interface for each outcome: empty from the start, stamped as empty though it has a route,
// partly filtered, and emptied by the filter.
TEST_F(PersistenceTest, SanitizeDropsWhatMustNotBeRestored) {
  const std::string path = dir_ / "registry.json";
  WriteFileText(path, R"({"version": 1, "updated_at": "2026-01-01T00:00:00Z", "interfaces": {
    "empty": {"outer_vlan": 1, "created_at": "2026-01-01T00:00:00Z"},
    "stale-stamp": {"outer_vlan": 2, "created_at": "2026-01-01T00:00:00Z", "empty_since": "2026-01-01T00:00:00Z",
      "routes": [{"dst": "100.64.1.7/32", "type": "unicast", "last_seen": "2026-01-01T00:00:00Z"}]},
    "mixed": {"outer_vlan": 3, "created_at": "2026-01-01T00:00:00Z",
      "routes": [{"dst": "100.64.1.8/32", "type": "unicast", "last_seen": "2026-01-01T00:00:00Z"},
                 {"dst": "100.64.1.9/32", "type": "local", "last_seen": "2026-01-01T00:00:00Z"},
                 {"dst": "10.0.0.0/24", "type": "unicast", "last_seen": "2026-01-01T00:00:00Z"},
                 {"dst": "100.64.2.0/24", "type": "unicast", "last_seen": "2026-01-01T00:00:00Z"}],
      "neighbors": [{"ip": "100.64.1.8", "mac": "02:00:5e:10:00:01", "state": "reachable", "last_seen": "2026-01-01T00:00:00Z"},
                    {"ip": "100.64.1.9", "mac": "01:00:5e:00:00:01", "state": "reachable", "last_seen": "2026-01-01T00:00:00Z"},
                    {"ip": "ff02::1", "mac": "02:00:5e:10:00:01", "state": "noarp", "last_seen": "2026-01-01T00:00:00Z"},
                    {"ip": "100.64.1.10", "mac": "", "state": "failed", "last_seen": "2026-01-01T00:00:00Z"},
                    {"ip": "255.255.255.255", "mac": "02:00:5e:10:00:02", "state": "permanent", "last_seen": "2026-01-01T00:00:00Z"}]},
    "emptied": {"outer_vlan": 4, "created_at": "2026-01-01T00:00:00Z",
      "routes": [{"dst": "fe80::/64", "type": "unicast", "last_seen": "2026-01-01T00:00:00Z"}],
      "neighbors": null}}})");
  auto reg = Make(path);
  ASSERT_TRUE(reg->Load());
  config::Config cfg;
  cfg.CustomerPrefixes = {*ParsePrefix("100.64.0.0/10")};
  // Moves the clock away from the time of the load, so that stamps set by Sanitize can be
  // recognised by their value.
  clock_.Advance(1h);
  EXPECT_EQ(reg->Sanitize(KeepRouteOnStartup(cfg), KeepNeighborOnStartup()), std::make_pair(3, 3));
  EXPECT_TRUE(reg->Stats().Dirty);

  const State s = reg->Snapshot();
  ASSERT_EQ(s.Interfaces.size(), 4u);  // interfaces are never removed
  // Nothing was removed from this one; it gets its stamp because it is empty and had none.
  EXPECT_EQ(s.Interfaces.at("empty").EmptySince, clock_.Now());
  // It still holds a route, so the stamp from the file is cleared.
  EXPECT_FALSE(s.Interfaces.at("stale-stamp").EmptySince);
  EXPECT_EQ(s.Interfaces.at("emptied").EmptySince, clock_.Now());
  EXPECT_TRUE(s.Interfaces.at("emptied").Routes.empty());
  const Interface& mixed = s.Interfaces.at("mixed");
  std::vector<std::string> kept;
  for (const Route& r : mixed.Routes) kept.push_back(r.Dst.str());
  for (const Neighbor& n : mixed.Neighbors) kept.push_back(n.IP.str());
  EXPECT_EQ(kept, (std::vector<std::string>{"100.64.1.8/32", "100.64.2.0/24", "100.64.1.8",
                                            "255.255.255.255"}));
}

TEST_F(PersistenceTest, SanitizeWithNothingRemovedStaysClean) {
  auto reg = Make(dir_ / "registry.json");
  reg->AddRouteObserved("custs.100", 100, std::nullopt, "100.64.1.7/32", "unicast", {});
  ASSERT_TRUE(reg->ForceSyncToDisk());
  // A config without customer prefixes keeps any unicast route, so nothing is filtered here, and a
  // pass that changes nothing must not cause another write.
  EXPECT_EQ(reg->Sanitize(KeepRouteOnStartup(config::Config{}), KeepNeighborOnStartup()),
            std::make_pair(0, 0));
  EXPECT_FALSE(reg->Stats().Dirty);
}

// Two rules are checked together: the type must be exactly "unicast", case included, and the
// destination must lie in a customer prefix if any are configured.
TEST(StartupPredicates, Routes) {
  config::Config none;
  config::Config some;
  some.CustomerPrefixes = {*ParsePrefix("100.64.0.0/10"), *ParsePrefix("2001:db8::/32")};
  struct Case {
    // The field has the same name as its type, so the type is written with its namespace.
    registry::Route Route;
    bool WithoutPrefixes;
    bool WithPrefixes;
  };
  // "garbage" is kept when there are no prefixes, since nothing is then asked of the destination,
  // and dropped when there are, since it lies in none of them.
  const std::vector<Case> cases = {
      {{"100.64.1.7/32", "unicast"}, true, true},   {{"2001:db8:1::/56", "unicast"}, true, true},
      {{"100.64.1.7", "unicast"}, true, true},  // a bare address counts as its /32
      {{"10.0.0.0/8", "unicast"}, true, false},     {{"100.64.1.7/32", "local"}, false, false},
      {{"100.64.1.7/32", "Unicast"}, false, false}, {{"garbage", "unicast"}, true, false},
  };
  const auto keep_any = KeepRouteOnStartup(none);
  const auto keep_customer = KeepRouteOnStartup(some);
  for (const auto& c : cases) {
    EXPECT_EQ(keep_any(c.Route), c.WithoutPrefixes) << c.Route.Dst << " " << c.Route.Type;
    EXPECT_EQ(keep_customer(c.Route), c.WithPrefixes) << c.Route.Dst << " " << c.Route.Type;
  }
}

// A neighbor is kept only if both halves hold: a plain unicast or broadcast address, and a MAC
// that parses and is not a group address.
TEST(StartupPredicates, Neighbors) {
  struct Case {
    std::string ip, mac;
    bool Kept;
  };
  // MACs may be written with colons, dashes or dots and have 6, 8 or 20 octets. The group bit is
  // the lowest bit of the first octet: set in 01, clear in 02. An IPv4 multicast address is
  // dropped in its IPv6-mapped form as well.
  const std::vector<Case> cases = {
      {"100.64.1.7", "02:00:5e:10:00:01", true},
      {"2001:db8::1", "02-00-5e-10-00-01", true},
      {"100.64.1.7", "0200.5e10.0001", true},
      {"100.64.1.7", "02:00:5e:10:00:01:02:03", true},  // 8 octets
      {"100.64.1.7", "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01",
       true},                                          // 20 octets
      {"255.255.255.255", "02:00:5e:10:00:01", true},  // broadcast is not multicast
      {"100.64.1.7", "", false},
      {"100.64.1.7", "01:00:5e:00:00:01", false},  // group bit
      {"100.64.1.7", "02:00:5e:10:00", false},     // 5 octets
      {"100.64.1.7", "zz:00:5e:10:00:01", false},
      {"ff02::1", "02:00:5e:10:00:01", false},
      {"224.0.0.1", "02:00:5e:10:00:01", false},
      {"::ffff:224.0.0.1", "02:00:5e:10:00:01", false},
      {"0.0.0.0", "02:00:5e:10:00:01", false},
      {"::", "02:00:5e:10:00:01", false},
      {"fe80::1%eth0", "02:00:5e:10:00:01", false},  // zone
      {"100.64.1.7/32", "02:00:5e:10:00:01", false},
      {"", "02:00:5e:10:00:01", false},
  };
  const auto keep = KeepNeighborOnStartup();
  for (const auto& c : cases) {
    EXPECT_EQ(keep(Neighbor{c.ip, c.mac, "reachable", Time()}), c.Kept) << c.ip << " " << c.mac;
  }
}

// Fails a save at one step after another. Whichever step it is, the registry must stay dirty,
// LastSync must not move and the temporary file must be gone.
TEST_F(PersistenceTest, FailedWritesKeepFileDirtyAndLastSync) {
  const std::string path = dir_ / "registry.json";
  const std::string tmp = path + ".tmp";
  auto reg = Make(path);
  reg->AddRouteObserved("custs.100", 100, std::nullopt, "100.64.1.7/32", "unicast", {});
  ASSERT_TRUE(reg->SyncToDisk());
  const std::string good = *ReadFileText(path);
  const Time synced = reg->Stats().LastSync;
  reg->AddNeighbor("custs.100", 100, std::nullopt, kIPv4, kMAC, "reachable");
  // Separates the time of the good save from that of the failing ones; otherwise a LastSync moved
  // by mistake would compare equal.
  clock_.Advance(1min);

  struct Case {
    FaultyFileSystem::Fault Fault;
    std::string Error;
  };
  // In the order in which a save takes the steps. The two fsync cases differ by path only: first
  // the temporary file, then the directory after the rename.
  const std::vector<Case> cases = {
      {{"open", tmp, ENOSPC}, "writing temp file: open " + tmp + ": No space left on device"},
      {{"write", tmp, ENOSPC, 10}, "writing temp file: write " + tmp + ": No space left on device"},
      {{"fsync", tmp, EIO}, "writing temp file: sync " + tmp + ": Input/output error"},
      {{"rename", tmp, EBUSY},
       "renaming temp file: rename " + tmp + " " + path + ": Device or resource busy"},
      {{"fsync", dir_.path(), EIO},
       "flushing registry directory: sync " + dir_.path() + ": Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Error);
    // Each fault has to displace the one before it: were open still failing, the write case would
    // report the error of open.
    fs_.Fail(c.Fault);
    auto r = reg->SyncToDisk();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.Error);
    const RegistryStats st = reg->Stats();
    EXPECT_TRUE(st.Dirty);
    EXPECT_EQ(st.LastSync, synced);
    // The directory is flushed after the rename, so in that case the new content is already in
    // place and only its durability is in doubt. The save still counts as failed.
    if (c.Fault.Op != "fsync" || c.Fault.Path != dir_.path()) {
      EXPECT_EQ(ReadFileText(path), good);
    }
    EXPECT_FALSE(std::filesystem::exists(tmp));
  }
  fs_.Heal();
  ASSERT_TRUE(reg->SyncToDisk());  // still dirty, so the retry writes
  EXPECT_NE(ReadFileText(path), good);
  EXPECT_EQ(reg->Stats().LastSync, clock_.Now());
}

TEST_F(PersistenceTest, DirectoryAndEncodingFailures) {
  // A regular file where the directory belongs stops even root.
  WriteFileText(dir_ / "plain", "");
  auto reg = Make(dir_ / "plain/registry.json");
  auto r = reg->ForceSyncToDisk();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "creating registry directory: mkdir " + (dir_ / "plain") + ": Not a directory");

  // The refusal is injected, not produced with permission bits, because root would pass those.
  fs_.Fail({"mkdir", dir_ / "sub", EACCES});
  r = Make(dir_ / "sub/registry.json")->ForceSyncToDisk();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "creating registry directory: mkdir " + (dir_ / "sub") + ": Permission denied");
  fs_.Heal();

  // A time RFC 3339 cannot hold fails before any file is touched.
  const auto calls = fs_.Calls().size();
  // 23:30 at one hour behind UTC is 00:30 the next day in UTC, which falls in year 10000. The text
  // itself has to stay within year 9999 to be parsed, hence the offset and the conversion.
  clock_.Set(T("9999-12-31T23:30:00-01:00").In(0));  // year 10000 in UTC
  reg = Make(dir_ / "registry.json");
  r = reg->ForceSyncToDisk();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("marshaling registry: time ")) << r.error().Text();
  EXPECT_EQ(fs_.Calls().size(), calls);
  EXPECT_TRUE(reg->Stats().LastSync.IsZero());

  // The same for such a time in a record, once the clock is back: the
  // document's own time is fine, the route's is not.
  reg->AddRouteObserved("custs.100", 100, std::nullopt, "100.64.1.7/32", "unicast", {});
  // The route was stamped before this line, so it keeps its time in year 10000 while the save
  // itself gets an ordinary one.
  clock_.Set(T("2026-08-24T10:11:46Z"));
  r = reg->ForceSyncToDisk();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "marshaling registry: time 10000-01-01T00:30:00Z: year outside of range [0,9999]");
  // The count is the one taken before the first encoding failure, so neither failed save made a
  // single file system call, not even to create a directory.
  EXPECT_EQ(fs_.Calls().size(), calls);
}

TEST_F(PersistenceTest, PeriodicSyncWritesOnlyWhenDirtyAndOnceMoreOnStop) {
  const std::string path = dir_ / "registry.json";
  auto reg = Make(path);
  std::stop_source root;
  reg->StartPeriodicSync(root.get_token(), 10s, steady_);
  // Waiting for the task to park on its next deadline also shows that the work of the tick before
  // is done, so the checks after such a wait do not race with it.
  ASSERT_EQ(steady_.AwaitSleepers(), steady_.start() + 10s);
  // The advance for tick 2 reaches 10s and the task parks until 20s; the one for tick 3 reaches
  // 20s and it parks until 30s.
  for (int tick = 2; tick <= 3; ++tick) {
    steady_.Advance(10s);
    ASSERT_EQ(steady_.AwaitSleepers(), steady_.start() + tick * 10s);
  }
  EXPECT_TRUE(fs_.Calls().empty());  // two ticks, nothing to write

  reg->AddRouteObserved("custs.100", 100, std::nullopt, "100.64.1.7/32", "unicast", {});
  steady_.Advance(10s);
  // The advance reached 30s, the write took place, and the task is parked until 40s.
  ASSERT_EQ(steady_.AwaitSleepers(), steady_.start() + 40s);
  EXPECT_FALSE(reg->Stats().Dirty);
  EXPECT_NE(ReadFileText(path)->find("100.64.1.7/32"), std::string::npos);

  // Cancellation writes once more although nothing changed.
  clock_.Advance(1h);
  root.request_stop();
  // Returns only once the last write is done, so LastSync can be read straight away. It shows the
  // hour added above, which only a new write can explain.
  reg->StopPeriodicSync();
  EXPECT_EQ(reg->Stats().LastSync, clock_.Now());
}

// The registry is dirty before the task starts, so a write made at the start, and not after a full
// period, would create the file too early.
TEST_F(PersistenceTest, PeriodicSyncFirstTickComesOnePeriodAfterStart) {
  const std::string path = dir_ / "registry.json";
  auto reg = Make(path);
  reg->AddRouteObserved("custs.100", 100, std::nullopt, "100.64.1.7/32", "unicast", {});
  std::stop_source root;
  reg->StartPeriodicSync(root.get_token(), 1h, steady_);
  // Parked on the first tick with the registry still dirty and unwritten.
  ASSERT_EQ(steady_.AwaitSleepers(), steady_.start() + 1h);
  EXPECT_FALSE(std::filesystem::exists(path));
  steady_.Advance(1h);
  ASSERT_EQ(steady_.AwaitSleepers(), steady_.start() + 2h);
  // No stop is requested in this test. Ending the task falls to the registry's destructor, which
  // runs while the fixture's clocks and file system still exist.
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(PersistenceTest, PeriodicSyncLogsFailuresAndKeepsTheOldFile) {
  const std::string path = dir_ / "registry.json";
  auto reg = Make(path);
  // Puts a good file in place, so that there is something the failing saves could damage.
  ASSERT_TRUE(reg->ForceSyncToDisk());
  const std::string good = *ReadFileText(path);
  fs_.Fail({"rename", path + ".tmp", EROFS});
  reg->AddRouteObserved("custs.100", 100, std::nullopt, "100.64.1.7/32", "unicast", {});
  std::stop_source root;
  reg->StartPeriodicSync(root.get_token(), 5s, steady_);
  // Each tick retries, since the registry stays dirty.
  ASSERT_TRUE(steady_.AwaitSleepers().has_value());
  for (int tick = 1; tick <= 3; ++tick) {
    steady_.Advance(5s);
    // Ticks 1 to 3 fall at 5s, 10s and 15s, and after them the task is parked until 10s, 15s and
    // 20s. A failed save must not end the task.
    ASSERT_EQ(steady_.AwaitSleepers(), steady_.start() + (tick + 1) * 5s);
  }
  ASSERT_EQ(sink_->WithMessage("failed to sync registry to disk").size(), 3u);
  const auto line = sink_->WithMessage("failed to sync registry to disk")[0];
  EXPECT_NE(line.find("level=ERROR"), std::string::npos);
  EXPECT_NE(line.find("error=\"renaming temp file: rename "), std::string::npos) << line;
  EXPECT_EQ(ReadFileText(path), good);

  root.request_stop();
  reg->StopPeriodicSync();
  // The last attempt fails under a message of its own, so the count of three above remains that of
  // the ticks.
  EXPECT_EQ(sink_->WithMessage("failed final registry sync").size(), 1u);
  // The task has already been stopped, so the destructor must not try, and log, a final save a
  // second time.
  reg.reset();
  EXPECT_EQ(sink_->WithMessage("failed final registry sync").size(), 1u);
  EXPECT_EQ(ReadFileText(path), good);
}

// On Linux the nice value belongs to the thread, and PRIO_PROCESS accepts a thread id, so this
// gives the value of the calling thread and not of the whole process.
int OwnNice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }

// Holds the first write of a file until the test lets it go, so that a write
// can be caught in flight.
class HeldWriteFileSystem final : public FileSystem {
 public:
  // Blocks until some write has begun, so a save must be under way or certain to come. WriterNice
  // may be read only after this returns, since its value is a plain int published by the latch.
  void WaitUntilHeld() { held_.wait(); }
  // To be called once per object: the latch starts at 1, and counting it below zero is undefined.
  // ReturnsWhileHeld calls it for its caller.
  void Release() { release_.count_down(); }
  int Opens() const { return opens_.load(); }
  // The nice value of the thread that made the held write.
  int WriterNice() const { return writer_nice_; }

  int Mkdir(const std::string& path, mode_t mode) override { return real_.Mkdir(path, mode); }
  int Stat(const std::string& path, struct stat* st) override { return real_.Stat(path, st); }
  int Open(const std::string& path, int flags, mode_t mode, UniqueFd* fd) override {
    ++opens_;
    return real_.Open(path, flags, mode, fd);
  }
  int Write(int fd, const char* data, size_t size, size_t* written) override {
    // The exchange lets exactly one write through to the latch, even with several threads. Later
    // writes, those of later saves included, go straight on.
    if (!first_write_seen_.exchange(true)) {
      writer_nice_ = OwnNice();
      held_.count_down();
      release_.wait();
    }
    return real_.Write(fd, data, size, written);
  }
  int Fsync(int fd) override { return real_.Fsync(fd); }
  int Close(UniqueFd fd) override { return real_.Close(std::move(fd)); }
  int Rename(const std::string& from, const std::string& to) override {
    // Returned without touching the disk, so the target keeps its old content and the temporary
    // file is left for the caller to remove.
    if (rename_error_ != 0) return rename_error_;
    return real_.Rename(from, to);
  }
  int Unlink(const std::string& path) override { return real_.Unlink(path); }
  // Every rename fails with `err` from now on.
  void FailRenames(int err) { rename_error_ = err; }

 private:
  RealFileSystem real_;
  std::atomic<int> rename_error_{0};
  std::latch held_{1};
  std::latch release_{1};
  std::atomic<bool> first_write_seen_{false};
  std::atomic<int> opens_{0};
  int writer_nice_ = 0;  // set before held_ counts down
};

TEST_F(PersistenceTest, PeriodicSavesRunBelowTheDaemonsPriority) {
  const std::string path = dir_ / "registry.json";
  HeldWriteFileSystem fs;
  Registry reg(path, Logger(sink_, LogLevel::kDebug), clock_, fs);
  reg.AddRouteObserved("custs.100", 100, std::nullopt, "100.64.1.7/32", "unicast", {});
  std::stop_source root;
  reg.StartPeriodicSync(root.get_token(), 10s, steady_);
  ASSERT_EQ(steady_.AwaitSleepers(), steady_.start() + 10s);
  steady_.Advance(10s);
  // The test thread stands for the daemon in the comparison that follows. Nice values end at 19,
  // hence the cap there.
  fs.WaitUntilHeld();
  // The write is made by a thread the save started.
  EXPECT_EQ(fs.WriterNice(), std::min(OwnNice() + Registry::kSyncPriorityDrop, 19));
  // Must come before the stop: StopPeriodicSync waits for the write in flight and would wait
  // forever on a held one.
  fs.Release();
  root.request_stop();
  reg.StopPeriodicSync();
  EXPECT_FALSE(reg.Stats().Dirty);
}

TEST_F(PersistenceTest, StoppingThePeriodicSyncWaitsForTheWriteInFlight) {
  const std::string path = dir_ / "registry.json";
  HeldWriteFileSystem fs;
  auto reg = std::make_unique<Registry>(path, Logger(sink_, LogLevel::kDebug), clock_, fs);
  reg->AddRouteObserved("custs.100", 100, std::nullopt, "100.64.1.7/32", "unicast", {});
  std::stop_source root;
  reg->StartPeriodicSync(root.get_token(), 1s, steady_);
  ASSERT_TRUE(steady_.AwaitSleepers().has_value());
  steady_.Advance(1s);
  fs.WaitUntilHeld();  // a periodic write has started and is held
  // Requested while the tick's write is held, so the task still has its final write to make when
  // StopPeriodicSync is called.
  root.request_stop();

  std::latch started(1);
  // Plain variables shared with the thread below: the id is written before the latch opens and
  // read after it. The results are read only after the join. Only the flag is read while the
  // thread runs, so it alone is atomic.
  pid_t stopper_tid = 0;
  std::atomic<bool> stopped{false};
  bool tmp_left = true;
  std::optional<std::string> text;
  int opens_at_stop = 0;
  std::thread stopper([&] {
    stopper_tid = testing::ThisThreadId();
    started.count_down();
    reg->StopPeriodicSync();
    stopped = true;
    // What a process exit at this moment would leave on disk.
    tmp_left = std::filesystem::exists(path + ".tmp");
    text = ReadFileText(path);
    opens_at_stop = fs.Opens();
  });
  started.wait();
  // Only EXPECT is used until the join: an ASSERT would leave the function with the thread still
  // joinable, which ends the process.
  EXPECT_TRUE(testing::WaitUntilBlocked(stopper_tid, [&] { return stopped.load(); }));
  EXPECT_FALSE(stopped.load()) << "returned while a write was in flight";
  fs.Release();
  stopper.join();

  EXPECT_FALSE(tmp_left);
  ASSERT_TRUE(text.has_value());
  // A file system of its own keeps the reread out of the count of opens that is compared at the
  // end.
  RealFileSystem real_fs;
  Registry reread(path, Logger(sink_, LogLevel::kDebug), clock_, real_fs);
  ASSERT_TRUE(reread.Load());
  EXPECT_EQ(reread.GetInterface("custs.100")->Routes.size(), 1u);
  EXPECT_FALSE(reg->Stats().Dirty);
  // Nothing is written once the task has been waited for.
  reg.reset();
  EXPECT_EQ(fs.Opens(), opens_at_stop);
}

// Runs `change` on its own thread while the write of a save is held, then
// lets the write go. Says whether `change` returned within a generous bound
// before that: a call stuck behind the held save would not.
bool ReturnsWhileHeld(HeldWriteFileSystem& fs, const std::function<void()>& change) {
  // The future of std::async waits in its destructor until the function has returned. The write
  // must therefore be released before this function returns, or a change stuck behind the save
  // would hang the test and never be reported.
  auto done = std::async(std::launch::async, change);
  const bool returned = done.wait_for(10s) == std::future_status::ready;
  fs.Release();
  return returned;
}

// Interfaces large enough that a save writes each in a piece of its own, so
// that a write can be held with some of them written and some not.
void AddLargeInterface(Registry& reg, const std::string& name, int routes) {
  // Addresses stay distinct and valid up to 65536 routes; the last of 2000 is 100.64.7.207.
  for (int i = 0; i < routes; ++i) {
    reg.AddRouteObserved(name, 100, std::nullopt, fmt::format("100.64.{}.{}/32", i / 256, i % 256),
                         "unicast", RouteAttrs{"100.64.0.1", "", 100});
  }
}

TEST_F(PersistenceTest, ChangesDuringASaveWaitForTheNextOneAndDoNotWaitForTheWrite) {
  const std::string path = dir_ / "registry.json";
  HeldWriteFileSystem fs;
  Registry reg(path, Logger(sink_, LogLevel::kDebug), clock_, fs);
  // With the first write held, the save encodes at most a few pieces ahead
  // before it waits: custs.10 is then encoded, custs.20 and beyond are not.
  // Each of these interfaces is a batch and a piece of its own.
  for (int i = 10; i <= 24; i += 2) AddLargeInterface(reg, fmt::format("custs.{}", i), 2000);
  ASSERT_TRUE(reg.Stats().Dirty);
  // Taken before the save starts and with no change in between, so it is the content the file must
  // have.
  const State before = reg.Snapshot();

  std::promise<Status> saved;
  std::thread saver([&] { saved.set_value(reg.SyncToDisk()); });
  fs.WaitUntilHeld();  // custs.10 is encoded, its write held

  // Sets the time of the changes apart from the start of the save, which is the time the file must
  // carry.
  clock_.Advance(1min);
  const bool returned = ReturnsWhileHeld(fs, [&] {
    // Behind and ahead of what the save has encoded so far.
    reg.AddRouteObserved("custs.10", 100, std::nullopt, "100.65.0.1/32", "unicast", {});
    // New interfaces on both sides of the save's position: custs.0 sorts before custs.10, and
    // custs.21 between custs.20 and custs.22. Neither may appear in the file being written.
    reg.AddRouteObserved("custs.0", 100, std::nullopt, "100.65.0.2/32", "unicast", {});
    reg.AddRouteObserved("custs.21", 100, std::nullopt, "100.65.0.3/32", "unicast", {});
    // Not yet encoded, so the save must still write it although the registry no longer has it.
    EXPECT_TRUE(reg.RemoveInterface("custs.20"));
    EXPECT_TRUE(reg.RemoveRoute("custs.22", "100.64.0.0/32"));
    reg.AddNeighbor("custs.22", 100, std::nullopt, kIPv4, kMAC, "reachable");
    EXPECT_TRUE(reg.MarkRouteDeleted("custs.24", "100.64.0.1/32"));
    // The second list names the route marked on the line before, hence a count of 1 in second
    // place and 0 for the empty first list.
    EXPECT_EQ(reg.ApplyMarks({}, {{"custs.24", "100.64.0.1/32"}}), std::make_pair(0, 1));
    reg.GetOrCreateInterface("custs.24", 100, std::nullopt, {TagProtocol::k8021ad, std::nullopt});
    // Readers see the registry as it is now.
    EXPECT_FALSE(reg.GetInterface("custs.20").has_value());
    // Eight at the start, plus custs.0 and custs.21, minus custs.20.
    EXPECT_EQ(reg.Stats().InterfaceCount, 9);
  });
  // Joined before the first ASSERT, which would otherwise return with the thread still running.
  saver.join();
  ASSERT_TRUE(returned) << "a change waited for the held write";
  ASSERT_TRUE(saved.get_future().get());

  // The file is the registry as it was when the save began, byte for byte.
  State expected = before;
  // The document's time is that of the start of the save, one minute before the clock's present
  // time.
  expected.UpdatedAt = clock_.Now().Add(-1min);
  std::string text;
  ASSERT_TRUE(EncodeState(expected, text));
  // Compared as a whole: a diff of texts this long takes gtest ages.
  EXPECT_TRUE(ReadFileText(path) == text) << "the file is not the registry as the save began";

  // The changes made the registry dirty again, and the next save has them.
  EXPECT_TRUE(reg.Stats().Dirty);
  ASSERT_TRUE(reg.SyncToDisk());
  EXPECT_FALSE(reg.Stats().Dirty);
  ASSERT_TRUE(EncodeState(reg.Snapshot(), text));
  EXPECT_TRUE(ReadFileText(path) == text) << "the next save misses a change";
  EXPECT_EQ(sink_->WithMessage("synced registry to disk").size(), 2u);
  // The first save reports the eight interfaces it wrote, not the nine that were there by the time
  // it finished.
  EXPECT_NE(sink_->WithMessage("synced registry to disk")[0].find("interfaces=8"),
            std::string::npos);
}

// The save encodes its batches without the registry's lock while a writer
// changes interfaces all over the registry: ahead of the save, behind it and
// in the batch being encoded. A change to the open batch must wait for it (a
// race the thread sanitizer reports), one ahead must be kept from the save.
TEST_F(PersistenceTest, ChangesRacingTheEncodingLeaveTheFileAsTheSaveBegan) {
  const std::string path = dir_ / "registry.json";
  HeldWriteFileSystem fs;
  Registry reg(path, Logger(sink_, LogLevel::kDebug), clock_, fs);
  constexpr int kInterfaces = 20000;
  const auto name = [](int i) { return fmt::format("custs.{}", i); };
  for (int i = 0; i < kInterfaces; ++i) {
    reg.AddRouteObserved(name(i), 100, std::nullopt,
                         fmt::format("100.64.{}.{}/32", i / 256 % 256, i % 256), "unicast", {});
    reg.AddNeighbor(name(i), 100, std::nullopt, kIPv4, kMAC, "reachable");
  }
  // With the writer not yet started, this is the state the save has to write, whatever is changed
  // afterwards.
  const State before = reg.Snapshot();

  std::thread saver([&] { EXPECT_TRUE(reg.SyncToDisk()); });
  fs.WaitUntilHeld();
  std::atomic<bool> stop{false};
  std::atomic<int> changes{0};
  std::thread writer([&] {
    // The targets step by 7919 modulo 20000: 0, 7919, 15838, 3757 and so on. The two numbers share
    // no factor, so 20000 changes in a row reach each interface once. The product is formed in 64
    // bits because 32 would overflow after about 271,000 changes.
    for (int n = 0; !stop.load(); ++n) {
      // Consecutive changes land far apart.
      const std::string target = name(static_cast<int>(int64_t{n} * 7919 % kInterfaces));
      switch (n % 3) {
        case 0:
          reg.AddRouteObserved(target, 100, std::nullopt, "100.65.0.1/32", "unicast", {});
          break;
        case 1:
          // The result is ignored, because on a later pass the interface may already be gone.
          reg.RemoveInterface(target);
          break;
        default:
          reg.AddNeighbor(target, 100, std::nullopt, kIPv4, kMAC, "stale");
      }
      ++changes;
    }
  });
  // Released only after the writer thread is created, so that the rest of the encoding can run
  // beside the changes.
  fs.Release();
  saver.join();
  // Set only after the save has returned, so the writer goes on making changes for as long as
  // there is anything left to encode.
  stop = true;
  writer.join();
  // Guards against a run in which the writer never got a turn, which would prove nothing about the
  // race.
  ASSERT_GT(changes.load(), 0);

  State expected = before;
  // The clock does not move in this test, so the present time is also that of the start of the
  // save.
  expected.UpdatedAt = clock_.Now();
  std::string text;
  ASSERT_TRUE(EncodeState(expected, text));
  EXPECT_TRUE(ReadFileText(path) == text) << "the file is not the registry as the save began";
  EXPECT_TRUE(reg.Stats().Dirty);
}

TEST_F(PersistenceTest, OneSaveAtATime) {
  const std::string path = dir_ / "registry.json";
  HeldWriteFileSystem fs;
  Registry reg(path, Logger(sink_, LogLevel::kDebug), clock_, fs);
  reg.AddRouteObserved("custs.100", 100, std::nullopt, "100.64.1.7/32", "unicast", {});
  std::thread first([&] { EXPECT_TRUE(reg.ForceSyncToDisk()); });
  fs.WaitUntilHeld();
  const int opens = fs.Opens();

  std::atomic<bool> second_done{false};
  pid_t second_tid = 0;
  std::latch started(1);
  std::thread second([&] {
    second_tid = testing::ThisThreadId();
    started.count_down();
    // Forced, because a plain SyncToDisk could find the registry clean after the first save and
    // write nothing, and the count of two below would not hold.
    EXPECT_TRUE(reg.ForceSyncToDisk());
    second_done = true;
  });
  started.wait();
  EXPECT_TRUE(testing::WaitUntilBlocked(second_tid, [&] { return second_done.load(); }));
  EXPECT_FALSE(second_done.load()) << "a second save ran beside the first";
  // The second save has not opened anything, so it waits before its first file and not halfway
  // through its own work.
  EXPECT_EQ(fs.Opens(), opens);
  fs.Release();
  first.join();
  second.join();
  EXPECT_EQ(sink_->WithMessage("synced registry to disk").size(), 2u);
}

TEST_F(PersistenceTest, AChangeDuringAFailedSaveKeepsTheRegistryDirty) {
  const std::string path = dir_ / "registry.json";
  HeldWriteFileSystem fs;
  // The rename comes after the write, so the change below lands in a save that is already bound to
  // fail.
  fs.FailRenames(EROFS);
  Registry reg(path, Logger(sink_, LogLevel::kDebug), clock_, fs);
  // Clean at the start, which is why the save has to be forced, and why a save that put back the
  // state it began with would wrongly end up clean.
  ASSERT_FALSE(reg.Stats().Dirty);
  std::thread saver([&] { EXPECT_FALSE(reg.ForceSyncToDisk()); });
  fs.WaitUntilHeld();
  const bool returned = ReturnsWhileHeld(fs, [&] {
    reg.AddRouteObserved("custs.100", 100, std::nullopt, "100.64.1.7/32", "unicast", {});
  });
  saver.join();
  ASSERT_TRUE(returned) << "a change waited for the held write";
  // The change arrived after the save had begun and is in no file, so the failure must not wipe
  // out the mark it left.
  EXPECT_TRUE(reg.Stats().Dirty);
}

}  // namespace
}  // namespace marrowgate::registry
