// The daemon binary as a process: command line, configuration errors, signals.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/support/subprocess.h"

namespace marrowgate {
namespace {

using namespace std::chrono_literals;
using testing::Lines;
using testing::Subprocess;
using testing::TempDir;

const std::string kBinary = MARROWGATE_BINARY_DIR "/marrowgate";

// The named config file does not exist, so exit status 0 shows that the version is printed before
// any attempt to load it.
TEST(Process, VersionLineWithoutReadingConfig) {
  Subprocess p({kBinary, "-version", "-config", "/does/not/exist.yaml"});
  ASSERT_EQ(p.Wait(10s), 0);
  // regex_match has to cover the whole output, so an extra line before or after the version fails.
  // The commit is either seven hex digits or text that starts with "unknown".
  EXPECT_TRUE(std::regex_match(
      p.Stdout(),
      std::regex(
          R"(marrowgate 0\.9\.3 \(commit: ([0-9a-f]{7}|unknown[^)]*\)), built: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\)\n)")))
      << p.Stdout();
  EXPECT_EQ(p.Stderr(), "");
}

TEST(Process, HelpAndUnknownFlag) {
  Subprocess help({kBinary, "-h"});
  // Help that was asked for exits with 0 but still prints to standard error; a bad flag exits with
  // 2, which keeps it apart from the 1 used for configuration errors.
  ASSERT_EQ(help.Wait(10s), 0);
  EXPECT_NE(help.Stderr().find("Path to configuration file"), std::string::npos);
  Subprocess bad({kBinary, "-verbose"});
  ASSERT_EQ(bad.Wait(10s), 2);
  // rfind with position 0 can match only at the start, so this is a prefix test: the message comes
  // first and the usage text follows it.
  EXPECT_EQ(bad.Stderr().rfind("flag provided but not defined: -verbose\nUsage of ", 0), 0u)
      << bad.Stderr();
  EXPECT_EQ(bad.Stdout(), "");
}

TEST(Process, ConfigurationErrorsEndWithOneErrorRecord) {
  TempDir dir;
  // Each ofstream is a temporary that is closed at the end of its statement, so the content is on
  // disk before a daemon is started on it.
  std::ofstream(dir / "bridge.yaml") << "dataplane_mode: bridge\n";
  // The quotes make the value a string where a number is expected, so this file fails while
  // loading, not in the later validation.
  std::ofstream(dir / "typo.yaml") << "sync_interval_seconds: \"60\"\n";
  // Only the third threshold is set. The second keeps its default of 8192, and 8192 > 4096 breaks
  // the required order.
  std::ofstream(dir / "thresholds.yaml") << "neighbor_table_gc_thresh3: 4096\n";
  struct Case {
    std::string Path;
    std::string Record;
  } cases[] = {
      {dir / "missing.yaml",
       "level=ERROR msg=\"failed to load configuration\" error=\"reading config file: open " +
           (dir / "missing.yaml") + ": No such file or directory\""},
      {dir.path(),
       "level=ERROR msg=\"failed to load configuration\" error=\"reading config file: read " +
           dir.path() + ": Is a directory\""},
      {dir / "bridge.yaml",
       "level=ERROR msg=\"invalid configuration\" error=\"dataplane_mode must be \\\"kernel\\\" or "
       "\\\"vpp\\\", got \\\"bridge\\\"\""},
      {dir / "typo.yaml",
       "level=ERROR msg=\"failed to load configuration\" error=\"parsing config file: "},
      {dir / "thresholds.yaml",
       "level=ERROR msg=\"invalid configuration\" error=\"neighbor_table_gc_thresh2 (8192) must "
       "not be greater than neighbor_table_gc_thresh3 (4096)\""},
  };
  for (const auto& c : cases) {
    Subprocess p({kBinary, "-config", c.Path});
    ASSERT_EQ(p.Wait(10s), 1) << c.Path;
    const auto lines = Lines(p.Stderr());
    // One record announces the start and one reports the error. The count is asserted before
    // lines[0] and lines[1] are read.
    ASSERT_EQ(lines.size(), 2u) << p.Stderr();
    EXPECT_NE(
        lines[0].find("level=INFO msg=\"starting marrowgate\" version=0.9.3 config=" + c.Path),
        std::string::npos)
        << lines[0];
    // A substring search leaves the time stamp out, and for the typo case also the YAML parser's
    // own wording after the prefix.
    EXPECT_NE(lines[1].find(c.Record), std::string::npos) << lines[1];
  }
}

TEST(Process, ApiBoundBeyondTheDescriptorLimitStopsTheStart) {
  TempDir dir;
  // With 128 of the 256 descriptors kept back, 128 remain for connections, fewer than the 200
  // asked for here.
  std::ofstream(dir / "c.yaml") << "api_enabled: true\napi_max_connections: 200\n";
  // The hard limit is lowered too, so the daemon cannot raise its way out.
  Subprocess p({"prlimit", "--nofile=256:256", kBinary, "-config", dir / "c.yaml"});
  // prlimit replaces itself with the daemon by exec, so this is the daemon's own exit status.
  ASSERT_EQ(p.Wait(10s), 1) << p.Stderr();
  const auto lines = Lines(p.Stderr());
  ASSERT_EQ(lines.size(), 2u) << p.Stderr();
  EXPECT_NE(lines[1].find("level=ERROR msg=\"invalid configuration\" error=\"api_max_connections "
                          "200 leaves too few "
                          "descriptors: the limit is 256 and 128 are kept"),
            std::string::npos)
      << lines[1];
}

TEST(Process, UnreadableLeasePasswordStopsTheStart) {
  TempDir dir;
  // The configuration itself is valid. The missing password file is noticed only when the Kea
  // watcher is created, hence "controller error" below and not "invalid configuration".
  std::ofstream(dir / "c.yaml") << "registry_path: " << (dir / "registry.json") << "\n"
                                << "kea_postgres_enabled: true\n"
                                << "kea_postgres_password_file: " << (dir / "missing-password")
                                << "\n";
  Subprocess p({kBinary, "-config", dir / "c.yaml"});
  ASSERT_EQ(p.Wait(10s), 1) << p.Stderr();
  EXPECT_NE(p.Stderr().find("level=ERROR msg=\"controller error\" error=\"creating Kea watcher: "
                            "reading password file: open " +
                            (dir / "missing-password") + ": No such file or directory\""),
            std::string::npos)
      << p.Stderr();
}

// The daemon's kernel work needs its own network namespace, hence root.
std::vector<std::string> InPrivateNetns(std::vector<std::string> args) {
  // Without --fork, unshare execs the command in its own process. A signal sent to the child
  // therefore reaches the daemon, and the exit status is the daemon's.
  args.insert(args.begin(), {"unshare", "--net", "--"});
  return args;
}

TEST(Process, SigtermStopsInOrder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  TempDir dir;
  // The "state" directory does not exist yet; the daemon has to create it for the last check of
  // this test to pass.
  std::ofstream(dir / "c.yaml") << "registry_path: " << (dir / "state/registry.json") << "\n";
  Subprocess p(InPrivateNetns({kBinary, "-config", dir / "c.yaml"}));
  // The signal is held back until the listener runs, so that the test covers the shutdown of a
  // running daemon and not an interrupted start.
  ASSERT_TRUE(p.WaitForStderr("netlink listener started", 20s)) << p.Stderr();
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(20s), 0) << p.Stderr();
  const std::string err = p.Stderr();
  const size_t received = err.find("msg=\"received signal, shutting down\" signal=terminated");
  const size_t stopped = err.find("msg=\"marrowgate stopped\"");
  // Both positions must be found before they are compared: npos is the largest size_t, so a
  // missing "stopped" record would otherwise pass the less-than check.
  ASSERT_NE(received, std::string::npos) << err;
  ASSERT_NE(stopped, std::string::npos) << err;
  EXPECT_LT(received, stopped);
  EXPECT_EQ(err.find("level=ERROR"), std::string::npos) << err;
  // The shutdown writes create the state file even when nothing was recorded.
  std::ifstream state(dir / "state/registry.json");
  EXPECT_TRUE(state.good());
}

TEST(Process, SecondSignalDuringShutdownIsAbsorbed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  TempDir dir;
  std::ofstream(dir / "c.yaml") << "registry_path: " << (dir / "registry.json") << "\n";
  Subprocess p(InPrivateNetns({kBinary, "-config", dir / "c.yaml"}));
  ASSERT_TRUE(p.WaitForStderr("netlink listener started", 20s)) << p.Stderr();
  // If the second SIGINT met the default action, the process would die before logging that it
  // stopped, and the checks below would fail.
  p.Signal(SIGINT);
  p.Signal(SIGINT);
  ASSERT_EQ(p.Wait(20s), 0) << p.Stderr();
  EXPECT_NE(p.Stderr().find("signal=interrupt"), std::string::npos);
  EXPECT_NE(p.Stderr().find("msg=\"marrowgate stopped\""), std::string::npos);
}

// A bound datagram socket in place of systemd's notification socket.
class NotifySocket {
 public:
  // Construct this before the daemon is started, so that the name is bound when the first
  // notification is sent. The bind check is an EXPECT because ASSERT macros cannot be used in a
  // constructor.
  explicit NotifySocket(const std::string& path) : fd_(socket(AF_UNIX, SOCK_DGRAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most size - 1 bytes are copied into the zeroed address, which leaves the terminating NUL
    // in place.
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // recv gives up after a second, so Await gets to look at its deadline even when nothing
    // arrives.
    timeval timeout{.tv_sec = 1, .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~NotifySocket() { close(fd_); }
  // Receives until a datagram equals `want` (true) or 20 s pass (false).
  bool Await(const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    char buf[512];
    while (std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      // A receive timeout lands here and goes back to the deadline check; it does not end the
      // wait.
      if (n < 0) continue;
      // Datagrams that do not match are kept for received(), but a later Await never looks at them
      // again. Wait for messages in the order they are sent: one that was read while waiting for
      // another is not found afterwards.
      received_.emplace_back(buf, static_cast<size_t>(n));
      if (received_.back() == want) return true;
    }
    return false;
  }
  const std::vector<std::string>& received() const { return received_; }

 private:
  int fd_;
  std::vector<std::string> received_;
};

TEST(Process, NotifiesReadinessWatchdogAndStopping) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  TempDir dir;
  std::ofstream(dir / "c.yaml") << "registry_path: " << (dir / "registry.json") << "\n";
  NotifySocket manager(dir / "notify.sock");
  // WATCHDOG_USEC is in microseconds, so this asks for a 0.2 s watchdog and keeps the wait for
  // WATCHDOG=1 short.
  Subprocess p(InPrivateNetns({kBinary, "-config", dir / "c.yaml"}),
               {"NOTIFY_SOCKET=" + (dir / "notify.sock"), "WATCHDOG_USEC=200000"});
  ASSERT_TRUE(manager.Await("READY=1\nSTATUS=running")) << p.Stderr();
  ASSERT_TRUE(manager.Await("WATCHDOG=1")) << p.Stderr();
  p.Signal(SIGTERM);
  ASSERT_TRUE(manager.Await("STOPPING=1\nSTATUS=stopping")) << p.Stderr();
  ASSERT_EQ(p.Wait(20s), 0) << p.Stderr();
  // The loading message was read and stored while the first Await waited for READY=1. That Await
  // succeeded, so the list is not empty.
  EXPECT_EQ(manager.received().front(), "STATUS=loading the state file");
  EXPECT_EQ(p.Stderr().find("level=WARN"), std::string::npos) << p.Stderr();
}

TEST(Process, AnUnreachableNotifySocketIsLoggedOnceAndTheDaemonRuns) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  TempDir dir;
  std::ofstream(dir / "c.yaml") << "registry_path: " << (dir / "registry.json") << "\n";
  // No socket is bound at this path, so every notification fails. The test above shows at least
  // three of them (loading, ready, stopping), yet one warning is expected.
  Subprocess p(InPrivateNetns({kBinary, "-config", dir / "c.yaml"}),
               {"NOTIFY_SOCKET=" + (dir / "nobody.sock")});
  ASSERT_TRUE(p.WaitForStderr("netlink listener started", 20s)) << p.Stderr();
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(20s), 0) << p.Stderr();
  const auto lines = Lines(p.Stderr());
  const auto warnings = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find(
               "level=WARN msg=\"cannot notify the "
               "service manager\"") != std::string::npos;
  });
  EXPECT_EQ(warnings, 1) << p.Stderr();
}

TEST(Process, CheckConfigPrintsEffectiveValuesOrTheStartError) {
  TempDir dir;
  std::ofstream(dir / "secret") << "hunter2\n";
  std::ofstream(dir / "ok.yaml") << "ra_mode: radvd\nkea_postgres_password_file: "
                                 << (dir / "secret") << "\n";
  std::ofstream(dir / "bridge.yaml") << "dataplane_mode: bridge\n";

  // This run needs no private namespace or root: the daemon prints the values and exits.
  Subprocess ok({kBinary, "-check-config", "-config", dir / "ok.yaml"});
  ASSERT_EQ(ok.Wait(10s), 0) << ok.Stderr();
  // The leading newline ties the key to the start of a line, so a longer key that ends in
  // "ra_mode" does not match.
  EXPECT_NE(ok.Stdout().find("\nra_mode: radvd\n"), std::string::npos) << ok.Stdout();
  EXPECT_NE(ok.Stdout().find("\nsync_interval_seconds: "), std::string::npos) << ok.Stdout();
  // The password is shown as set or not, never by value; the next check looks for the file's
  // content in the output.
  EXPECT_NE(ok.Stdout().find("\nkea_postgres_password: set\n"), std::string::npos) << ok.Stdout();
  EXPECT_EQ(ok.Stdout().find("hunter2"), std::string::npos);
  EXPECT_EQ(ok.Stderr().find("starting marrowgate"), std::string::npos) << ok.Stderr();
  EXPECT_NE(ok.Stderr().find("msg=\"configuration is valid\""), std::string::npos) << ok.Stderr();
  // Every key the loader reads is shown, so a new key cannot be forgotten here.
  std::ifstream loader(MARROWGATE_SOURCE_DIR "/src/config/config.cc");
  const std::string source((std::istreambuf_iterator<char>(loader)), {});
  // Group 2 is the key name. The raw string needs the "re" delimiter because the pattern contains
  // a parenthesis followed by a quote, which would end a plain raw string.
  const std::regex read_key(R"re(Read(Int|Bool|Text|List)\(root, "([a-z0-9_]+)"\))re");
  int keys = 0;
  for (std::sregex_iterator it(source.begin(), source.end(), read_key), end; it != end; ++it) {
    ++keys;
    const std::string key = (*it)[2];
    // A newline is put before the output so that the key on its very first line can match as well.
    EXPECT_NE(("\n" + ok.Stdout()).find("\n" + key + ": "), std::string::npos) << key;
  }
  // Guards the loop above: if the source could not be opened or its calls no longer fit the
  // pattern, no key would be compared and the loop would pass.
  EXPECT_GT(keys, 30);

  // The same records a start gives, and nothing on standard output.
  struct Case {
    std::string Path;
    std::string Record;
  } cases[] = {
      {dir / "missing.yaml",
       "level=ERROR msg=\"failed to load configuration\" error=\"reading config file: open " +
           (dir / "missing.yaml") + ": No such file or directory\""},
      {dir / "bridge.yaml", "level=ERROR msg=\"invalid configuration\" error=\"dataplane_mode"},
  };
  for (const auto& c : cases) {
    Subprocess start({kBinary, "-config", c.Path});
    Subprocess check({kBinary, "-check-config", "-config", c.Path});
    ASSERT_EQ(start.Wait(10s), 1) << c.Path;
    ASSERT_EQ(check.Wait(10s), 1) << c.Path;
    const auto start_lines = Lines(start.Stderr());
    const auto check_lines = Lines(check.Stderr());
    // A check logs no "starting" record, so its only line corresponds to the second line of a real
    // start.
    ASSERT_EQ(check_lines.size(), 1u) << check.Stderr();
    ASSERT_EQ(start_lines.size(), 2u) << start.Stderr();
    EXPECT_NE(check_lines[0].find(c.Record), std::string::npos) << check_lines[0];
    // Equal apart from the time stamp.
    EXPECT_EQ(check_lines[0].substr(check_lines[0].find(" level=")),
              start_lines[1].substr(start_lines[1].find(" level=")));
    EXPECT_EQ(check.Stdout(), "");
  }
}

TEST(Process, CheckStateReportsWithoutTouchingTheFile) {
  TempDir dir;
  const std::string state = dir / "registry.json";
  // One route carries marked_deleted_at. It still counts in the total, so the report says 2
  // routes, 1 for each address family, and 1 marked for deletion.
  std::ofstream(state)
      << R"({"version":1,"updated_at":"2026-08-24T10:11:46Z","interfaces":{)"
      << R"("custs.100":{"name":"custs.100","outer_vlan":100,)"
      << R"("created_at":"2026-08-01T00:00:00Z","routes":[)"
      << R"({"dst":"10.0.0.7/32","type":"unicast","last_seen":"2026-08-24T10:00:00Z"},)"
      << R"({"dst":"2001:db8::/64","type":"unicast","last_seen":"2026-08-24T10:00:00Z",)"
      << R"("marked_deleted_at":"2026-08-24T11:00:00Z"}],)"
      << R"("neighbors":[{"ip":"10.0.0.7","mac":"02:00:00:00:00:07","state":"REACHABLE",)"
      << R"("last_seen":"2026-08-24T10:00:00Z"}]}}})";
  // Reads the directory anew on each call, so the result reflects the moment of the call and not
  // that of this definition.
  auto entries = [&dir] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      names.push_back(e.path().filename());
    }
    return names;
  };
  // The struct keyword is needed because the function stat hides the type of the same name.
  struct stat before {};
  ASSERT_EQ(stat(state.c_str(), &before), 0);

  Subprocess p({kBinary, "-check-state", state});
  ASSERT_EQ(p.Wait(10s), 0) << p.Stderr();
  const std::string out = p.Stdout();
  for (const char* want :
       {"interfaces: 1\n", "routes: 2 (ipv4 1, ipv6 1)\n", "neighbors: 1 (ipv4 1, ipv6 0)\n",
        "routes marked for deletion: 1\n", "interface custs.100: vlan 100",
        "  route 2001:db8::/64 last seen 2026-08-24T10:00:00Z, marked for deletion "
        "2026-08-24T11:00:00Z\n",
        "  neighbor 10.0.0.7 02:00:00:00:00:07 REACHABLE"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  struct stat after {};
  ASSERT_EQ(stat(state.c_str(), &after), 0);
  // Seconds and nanoseconds are both compared, so a rewrite with identical content within the same
  // second shows up too.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // The change time also moves when only the mode or owner changes, which leaves the modification
  // time alone.
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  // No lock or temporary file left beside it.
  EXPECT_EQ(entries(), std::vector<std::string>{"registry.json"});

  // Written only after the directory listing was checked, as a second file would make that
  // comparison fail. The JSON breaks off inside an array, so parsing fails.
  std::ofstream(dir / "bad.json") << "{\"version\":1,\"interfaces\":[";
  Subprocess bad({kBinary, "-check-state", dir / "bad.json"});
  ASSERT_EQ(bad.Wait(10s), 1);
  EXPECT_NE(bad.Stderr().find("level=ERROR msg=\"cannot read state file\""), std::string::npos)
      << bad.Stderr();
  EXPECT_NE(bad.Stderr().find("error=\"parsing registry file: "), std::string::npos)
      << bad.Stderr();
  // A failed read prints no partial report.
  EXPECT_EQ(bad.Stdout(), "");
}

}  // namespace
}  // namespace marrowgate
