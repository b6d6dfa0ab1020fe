// The whole daemon at subscriber scale, each figure beside its reference in
// the same run. Runs the real marrowgate binary in a private network
// namespace of this process (unshare), with a real nftables set there:
//
//   startup  100,000 recorded subscribers (2 routes, 2 neighbours each),
//            dataplane_mode vpp, nftables set on, native RA on, API on
//            loopback: time from exec to "netlink listener started" beside
//            the sum of an in-process state-file load and one `nft -f`
//            adding every name to the set; resident memory after start-up
//            and after a save.
//   ra       10,000 veth interfaces recorded as subscribers: the start-up RA
//            round and one periodic round (60 s after start), wall and CPU
//            time per round beside the period.
//
//   daemon_bench [--daemon=PATH] [--dir=DIR] [--subscribers=N]
//                [--ra-interfaces=N] [--repetitions=N] [--only=startup|ra]
//
// Needs root (namespaces, nft, veth); exits 77 without it.

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "registry/registry.h"

extern char** environ;

namespace marrowgate::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kTable[] = "inet mgbench";
constexpr char kSet[] = "subs";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Distinct, increasing times with nanoseconds, so the file has the width a
// real one has.
class StepClock final : public marrowgate::Clock {
 public:
  Time Now() const override {
    const int64_t n = counter_.fetch_add(1, std::memory_order_relaxed);
    return Time::FromUnixNanos(kStart + n * 1234567891, 2 * 3600);
  }

 private:
  static constexpr int64_t kStart = 1787000000LL * 1000000000LL;
  mutable std::atomic<int64_t> counter_{0};
};

struct Options {
  std::string Daemon = MARROWGATE_BINARY;
  std::string Dir = std::filesystem::temp_directory_path().string();
  int Subscribers = 100000;
  int RaInterfaces = 10000;
  int Repetitions = 3;
  std::string Only;
};

struct RunResult {
  bool Ok = false;
  std::string Output;
};

// Runs argv to its end, `input` on its standard input, output collected.
RunResult Run(const std::vector<std::string>& argv, const std::string& input = "") {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return {false, "cannot start " + argv[0]};
  }
  std::thread writer([&] {
    size_t off = 0;
    while (off < input.size()) {
      const ssize_t n = write(in[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(in[1]);
  });
  RunResult r;
  char buf[65536];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) r.Output.append(buf, n);
  close(out[0]);
  writer.join();
  int status = 0;
  waitpid(pid, &status, 0);
  r.Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

bool MustRun(const std::vector<std::string>& argv, const std::string& input = "") {
  RunResult r = Run(argv, input);
  if (!r.Ok) std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r.Output.c_str());
  return r.Ok;
}

// Fields of /proc/PID/status in kB.
std::map<std::string, long> ProcStatus(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::map<std::string, long> out;
  std::string line;
  while (std::getline(f, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    if (key != "VmRSS" && key != "VmHWM" && key != "RssAnon" && key != "RssFile") continue;
    out[key] = std::stol(line.substr(colon + 1));
  }
  return out;
}

// User plus system CPU seconds of the whole process so far.
double ProcCpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream rest(text.substr(close_paren + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  // Fields 3.. of stat; utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The message of a log line: the msg value, quoted or bare.
std::string MessageOf(const std::string& line) {
  auto pos = line.find(" msg=");
  if (pos == std::string::npos) return {};
  pos += 5;
  if (pos < line.size() && line[pos] == '"') {
    const auto end = line.find('"', pos + 1);
    return line.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
  }
  const auto end = line.find(' ', pos);
  return line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

// The daemon as a child process; its log is read on a thread, kept in a file
// and summed up by message: first arrival, last arrival, count.
class Daemon {
 public:
  struct Seen {
    double First = 0, Last = 0;
    int64_t Count = 0;
    int Order = 0;
  };

  Daemon(const std::string& binary, const std::string& config, const std::string& log_path)
      : log_(log_path) {
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, err[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::string a0 = binary, a1 = "-config", a2 = config;
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    start_ = Clock::now();
    if (posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(err[1]);
    fd_ = err[0];
    reader_ = std::thread([this] { Read(); });
  }
  ~Daemon() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      Wait(10s);
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }

  pid_t pid() const { return pid_; }
  Clock::time_point start() const { return start_; }

  // Seconds from exec to the first record with `msg`, or nothing when it did
  // not come within `timeout` or the daemon ended before.
  std::optional<double> WaitFor(const std::string& msg, Clock::duration timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return seen_.contains(msg) || eof_; });
    auto it = seen_.find(msg);
    if (it == seen_.end()) return std::nullopt;
    return it->second.First;
  }
  std::optional<Seen> Get(const std::string& msg) {
    std::lock_guard lock(mu_);
    auto it = seen_.find(msg);
    if (it == seen_.end()) return std::nullopt;
    return it->second;
  }
  // Waits for a record with `msg` arriving after the `count`th one.
  bool WaitForCount(const std::string& msg, int64_t count, Clock::duration timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout,
                        [&] {
                          auto it = seen_.find(msg);
                          return eof_ || (it != seen_.end() && it->second.Count >= count);
                        }) &&
           seen_.contains(msg) && seen_[msg].Count >= count;
  }
  // Calls `at` on the reader thread when a record with `msg` arrives, before
  // it is recorded (so a probe runs as close to the record as possible).
  void OnMessage(std::string msg, std::function<void()> at) {
    std::lock_guard lock(mu_);
    hooks_[std::move(msg)] = std::move(at);
  }

  // Sends SIGTERM; seconds until the process ended, or nothing.
  std::optional<double> Stop(Clock::duration timeout) {
    const auto t0 = Clock::now();
    kill(pid_, SIGTERM);
    if (!Wait(timeout)) return std::nullopt;
    return Seconds(Clock::now() - t0);
  }
  int exit_status() const { return exit_status_; }

  // Records by first arrival.
  void PrintTimeline(double min_gap) {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, Seen>> all(seen_.begin(), seen_.end());
    std::sort(all.begin(), all.end(),
              [](const auto& a, const auto& b) { return a.second.Order < b.second.Order; });
    std::printf("  %9s %9s %8s  %s\n", "first s", "last s", "count", "message");
    for (const auto& [msg, s] : all) {
      if (s.Count == 1 && min_gap < 0) continue;
      std::printf("  %9.3f %9.3f %8lld  %s\n", s.First, s.Last, static_cast<long long>(s.Count),
                  msg.c_str());
    }
  }

 private:
  bool Wait(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  void Read() {
    std::string pending;
    char buf[65536];
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
      pending.append(buf, n);
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = pending.substr(start, nl - start);
        log_ << line << '\n';
        const std::string msg = MessageOf(line);
        std::function<void()> hook;
        {
          std::lock_guard lock(mu_);
          if (auto it = hooks_.find(msg); it != hooks_.end()) hook = it->second;
        }
        if (hook) hook();
        const double t = Seconds(Clock::now() - start_);
        std::lock_guard lock(mu_);
        auto [it, fresh] = seen_.try_emplace(msg);
        if (fresh) {
          it->second.First = t;
          it->second.Order = order_++;
        }
        it->second.Last = t;
        ++it->second.Count;
        cv_.notify_all();
      }
      pending.erase(0, start);
    }
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  std::ofstream log_;
  pid_t pid_ = -1;
  int fd_ = -1;
  bool exited_ = false;
  int exit_status_ = -1;
  Clock::time_point start_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Seen> seen_;
  std::map<std::string, std::function<void()>> hooks_;
  int order_ = 0;
  bool eof_ = false;
};

std::string SubscriberName(int i) {
  return fmt::format("custs.{}.{}", 100 + i / 4000, 1 + i % 4000);
}

// Records `count` subscribers named by `name_of`, each with an IPv4 /32
// with a metric, an IPv6 /56 via a gateway, an IPv4 and an IPv6 link-local
// neighbour, and writes them with the daemon's own writer.
bool WriteStateFile(const std::string& path, int count,
                    const std::function<std::string(int)>& name_of) {
  StepClock clock;
  RealFileSystem fs;
  registry::Registry reg(path, Logger(), clock, fs);
  for (int i = 0; i < count; ++i) {
    const std::string name = name_of(i);
    const int outer = 100 + i / 4000, inner = 1 + i % 4000;
    const uint8_t b1 = static_cast<uint8_t>(64 + (i >> 16)), b2 = static_cast<uint8_t>(i >> 8),
                  b3 = static_cast<uint8_t>(i);
    reg.AddRouteObserved(name, outer, inner, fmt::format("100.{}.{}.{}/32", b1, b2, b3), "unicast",
                         registry::RouteAttrs{"", "", 1024});
    reg.AddRouteObserved(name, outer, inner,
                         fmt::format("2001:db8:{:x}{:02x}:{:02x}00::/56", b1, b2, b3), "unicast",
                         registry::RouteAttrs{"", "fe80::1", 0});
    const std::vector<uint8_t> mac = {0x02, 0x00, 0x5e, b1, b2, b3};
    const std::vector<uint8_t> v4 = {100, b1, b2, b3};
    const std::vector<uint8_t> v6 = {0xfe, 0x80, 0,    0,    0,    0,  0,  0,
                                     0x00, 0x00, 0x5e, 0xff, 0xfe, b1, b2, b3};
    reg.AddNeighbor(name, outer, inner, v4, mac, "reachable");
    reg.AddNeighbor(name, outer, inner, v6, mac, "stale");
  }
  if (auto s = reg.ForceSyncToDisk(); !s) {
    std::fprintf(stderr, "writing the state file: %s\n", s.error().Text().c_str());
    return false;
  }
  return true;
}

// The registry benchmark's load: read, parse, build the records. Fastest of
// `reps`.
double TimeLoad(const std::string& path, int reps) {
  StepClock clock;
  RealFileSystem fs;
  double best = 1e9;
  for (int r = 0; r < reps; ++r) {
    auto reg = std::make_unique<registry::Registry>(path, Logger(), clock, fs);
    const auto t0 = Clock::now();
    if (auto s = reg->Load(); !s) {
      std::fprintf(stderr, "loading: %s\n", s.error().Text().c_str());
      return -1;
    }
    best = std::min(best, Seconds(Clock::now() - t0));
  }
  malloc_trim(0);
  return best;
}

bool CreateSet() {
  return MustRun({"nft", "-f", "-"}, fmt::format("add table {0}\n"
                                                 "add set {0} {1} {{ type ifname; }}\n",
                                                 kTable, kSet));
}

int64_t SetSize() {
  RunResult r = Run({"nft", "list", "set", kTable, kSet});
  if (!r.Ok) return -1;
  int64_t n = 0;
  for (size_t pos = 0; (pos = r.Output.find("\"custs.", pos)) != std::string::npos; ++pos) ++n;
  return n;
}

// One `nft -f` adding every name; fastest of `reps`, the set flushed between.
double TimeNftAddAll(int count, int reps) {
  std::string text = fmt::format("add element {} {} {{ ", kTable, kSet);
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ", ";
    text += '"' + SubscriberName(i) + '"';
  }
  text += " }\n";
  double best = 1e9;
  for (int r = 0; r < reps; ++r) {
    if (!MustRun({"nft", "flush", "set", kTable, kSet})) return -1;
    const auto t0 = Clock::now();
    if (!MustRun({"nft", "-f", "-"}, text)) return -1;
    best = std::min(best, Seconds(Clock::now() - t0));
  }
  if (SetSize() != count) {
    std::fprintf(stderr, "nft reference: the set does not hold %d names\n", count);
    return -1;
  }
  MustRun({"nft", "flush", "set", kTable, kSet});
  return best;
}

std::string Config(const std::string& dir, const std::string& state, int port, int sync_seconds) {
  return fmt::format(
      "registry_path: {}/{}\n"
      "interface_filters: [\"custs.*\"]\n"
      "dataplane_mode: vpp\n"
      "sync_interval_seconds: {}\n"
      "netlink_reconcile_interval_minutes: 0\n"
      "nftables_table: \"{}\"\n"
      "nftables_set: {}\n"
      "ra_mode: native\n"
      "api_enabled: true\n"
      "api_listen: 127.0.0.1:{}\n",
      dir, state, sync_seconds, kTable, kSet, port);
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  return static_cast<bool>(f);
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

long StatusKb(const std::map<std::string, long>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? 0L : it->second;
}

// `empty`: the same daemon with no subscribers, for what each one adds.
void PrintMemory(const char* when, const std::map<std::string, long>& m, int subscribers,
                 const std::map<std::string, long>& empty) {
  const auto kb = [&](const char* k) { return StatusKb(m, k); };
  std::printf(
      "  %-22s VmRSS %7.1f MB (%5.0f B/subscriber; %5.0f over an empty daemon)"
      "  VmHWM %7.1f MB (%5.0f B/subscriber)  RssAnon %7.1f MB\n",
      when, kb("VmRSS") / 1024.0, kb("VmRSS") * 1024.0 / subscribers,
      (kb("VmRSS") - StatusKb(empty, "VmRSS")) * 1024.0 / subscribers, kb("VmHWM") / 1024.0,
      kb("VmHWM") * 1024.0 / subscribers, kb("RssAnon") / 1024.0);
}

int StartupBench(const Options& o) {
  const int n = o.Subscribers;
  std::printf("== start-up with %d subscribers (2 routes, 2 neighbours each) ==\n", n);
  const std::string state = o.Dir + "/registry.json";
  if (!WriteStateFile(state, n, SubscriberName)) return 1;
  std::printf("state file: %.1f MB\n", std::filesystem::file_size(state) / 1e6);
  if (!CreateSet()) return 1;

  // The same daemon without a state file: libraries, threads, buffers.
  std::map<std::string, long> empty;
  {
    const std::string cfg = o.Dir + "/config.yaml";
    WriteFile(cfg, Config(o.Dir, "absent.json", 18079, 1));
    Daemon d(o.Daemon, cfg, o.Dir + "/daemon-empty.log");
    if (!d.WaitFor("netlink listener started", 60s)) {
      std::fprintf(stderr, "the empty daemon did not start (log in %s)\n", o.Dir.c_str());
      return 1;
    }
    empty = ProcStatus(d.pid());
    std::printf("with no subscribers: VmRSS %.1f MB, RssAnon %.1f MB\n",
                StatusKb(empty, "VmRSS") / 1024.0, StatusKb(empty, "RssAnon") / 1024.0);
    d.Stop(60s);
  }

  double best_daemon = 1e9, best_load = 1e9, best_nft = 1e9;
  for (int rep = 0; rep < o.Repetitions; ++rep) {
    // References and the daemon alternate, so drift in the machine's load
    // touches both sides alike.
    const double load = TimeLoad(state, 1);
    const double nft = TimeNftAddAll(n, 1);
    if (load < 0 || nft < 0) return 1;
    best_load = std::min(best_load, load);
    best_nft = std::min(best_nft, nft);

    const std::string cfg = o.Dir + "/config.yaml";
    WriteFile(cfg, Config(o.Dir, "registry.json", 18080 + rep, 1));
    Daemon d(o.Daemon, cfg, fmt::format("{}/daemon-startup-{}.log", o.Dir, rep));
    const auto started = d.WaitFor("netlink listener started", 600s);
    if (!started) {
      std::fprintf(stderr, "the daemon did not start (log in %s)\n", o.Dir.c_str());
      return 1;
    }
    best_daemon = std::min(best_daemon, *started);
    const auto after_start = ProcStatus(d.pid());
    const int64_t in_set = SetSize();
    std::printf(
        "\nrun %d: exec to \"netlink listener started\" %.3f s; load %.3f s, nft -f %.3f s;"
        " set holds %lld names\n",
        rep + 1, *started, load, nft, static_cast<long long>(in_set));
    PrintMemory("after start-up", after_start, n, empty);

    // A save: a new subscriber interface (a veth end: no dummy driver is
    // needed) makes the registry dirty and the
    // periodic write (every second here) writes the whole file.
    const ino_t before = Inode(state);
    MustRun({"ip", "link", "add", fmt::format("custs.4000.{}", rep + 1), "type", "veth", "peer",
             "name", fmt::format("mgsave{}", rep + 1)});
    const auto t0 = Clock::now();
    while (Inode(state) == before && Clock::now() - t0 < 60s) std::this_thread::sleep_for(20ms);
    if (Inode(state) == before) {
      std::fprintf(stderr, "no save within 60 s\n");
    } else {
      std::this_thread::sleep_for(200ms);
      PrintMemory("after a save", ProcStatus(d.pid()), n, empty);
    }
    MustRun({"ip", "link", "del", fmt::format("custs.4000.{}", rep + 1)});
    if (rep == 0) {
      std::printf("  records (first and last arrival, seconds from exec):\n");
      d.PrintTimeline(0);
    }
    const auto stopped = d.Stop(60s);
    std::printf("  SIGTERM to exit: %s, status %d\n",
                stopped ? fmt::format("{:.3f} s", *stopped).c_str() : "no exit within 60 s",
                d.exit_status());
    MustRun({"nft", "flush", "set", kTable, kSet});
    // The daemon's save holds the new interface; the next run starts from
    // the generated file again.
    if (!WriteStateFile(state, n, SubscriberName)) return 1;
  }
  const double sum = best_load + best_nft;
  std::printf("\nfastest: daemon start-up %.3f s; load %.3f s + nft -f %.3f s = %.3f s\n",
              best_daemon, best_load, best_nft, sum);
  std::printf("start-up vs (load + nft -f): %.2fx (target <= 2)\n", best_daemon / sum);
  return 0;
}

int RaBench(const Options& o) {
  const int n = o.RaInterfaces;
  std::printf("\n== native RA over %d veth interfaces ==\n", n);
  // Link-local addresses without duplicate address detection, so they are
  // usable at once.
  WriteFile("/proc/sys/net/ipv6/conf/default/accept_dad", "0\n");
  WriteFile("/proc/sys/net/ipv6/conf/all/accept_dad", "0\n");
  // IPv6 only on the subscriber ends, without router solicitations: with
  // 20,000 interfaces the kernel's own IPv6 chatter (and the link
  // notifications it brings, each an "interface added" to the listener)
  // would otherwise swamp the machine during the measurement.
  WriteFile("/proc/sys/net/ipv6/conf/default/router_solicitations", "0\n");
  WriteFile("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1\n");
  const auto name = SubscriberName;
  std::string batch;
  for (int i = 0; i < n; ++i) {
    batch += fmt::format("link add {} type veth peer name mgp{}\n", name(i), i);
  }
  for (int i = 0; i < n; ++i)
    batch += fmt::format("link set {} up\nlink set mgp{} up\n", name(i), i);
  const auto t0 = Clock::now();
  if (!MustRun({"ip", "-batch", "-"}, batch)) return 1;
  for (int i = 0; i < n; ++i) {
    WriteFile(fmt::format("/proc/sys/net/ipv6/conf/{}/disable_ipv6", name(i)), "0\n");
  }
  std::printf("%d veth pairs created and up in %.1f s\n", n, Seconds(Clock::now() - t0));

  const std::string state = o.Dir + "/registry-ra.json";
  if (!WriteStateFile(state, n, name)) return 1;
  if (!CreateSet()) return 1;
  const std::string cfg = o.Dir + "/config-ra.yaml";
  WriteFile(cfg, Config(o.Dir, "registry-ra.json", 18180, 600));
  Daemon d(o.Daemon, cfg, o.Dir + "/daemon-ra.log");
  if (!d.WaitFor("netlink listener started", 600s)) {
    std::fprintf(stderr, "the daemon did not start\n");
    return 1;
  }
  // CPU of the whole process at the first and the last record of a round;
  // by then nothing else in the daemon is busy.
  std::mutex mu;
  std::map<std::string, double> cpu_at;
  for (const char* msg :
       {"sending periodic RAs", "periodic RA round complete", "start-up RA round complete"}) {
    d.OnMessage(msg, [&, msg = std::string(msg)] {
      std::lock_guard lock(mu);
      cpu_at.try_emplace(msg, ProcCpuSeconds(d.pid()));
    });
  }
  const double cpu_listener = ProcCpuSeconds(d.pid());
  const auto startup_round = d.WaitFor("start-up RA round complete", 120s);
  const auto round_start = d.WaitFor("sending periodic RAs", 90s);
  if (!round_start || !d.WaitForCount("periodic RA round complete", 1, 120s)) {
    std::fprintf(stderr, "no periodic RA round (log in %s)\n", o.Dir.c_str());
    return 1;
  }
  const auto round_end = d.Get("periodic RA round complete");
  const auto started = d.Get("netlink listener started");
  long sent_lines = 0;
  {
    std::ifstream log(o.Dir + "/daemon-ra.log");
    std::string line;
    while (std::getline(log, line)) {
      if (MessageOf(line) == "periodic RA round complete") {
        std::printf("  %s\n", line.c_str());
        ++sent_lines;
      }
    }
  }
  if (startup_round) {
    std::printf("start-up round: ends %.3f s after \"netlink listener started\", CPU %.3f s\n",
                *startup_round - started->First,
                cpu_at["start-up RA round complete"] - cpu_listener);
  }
  const double wall = round_end->First - *round_start;
  const double cpu = cpu_at["periodic RA round complete"] - cpu_at["sending periodic RAs"];
  std::printf(
      "periodic round: %.3f s wall (%.2f%% of the 60 s period), %.3f s CPU"
      " (%.1f us per interface)\n",
      wall, wall / 60 * 100, cpu, cpu / n * 1e6);
  d.PrintTimeline(0);
  d.Stop(60s);
  // The veth pairs go with the namespace when this process ends; deleting
  // 10,000 of them one by one takes minutes.
  return 0;
}

}  // namespace
}  // namespace marrowgate::bench

int main(int argc, char** argv) {
  using namespace marrowgate::bench;
  // The daemon runs with the environment the packaged unit gives it. Its
  // children (the nft of the reference too) inherit it; this process's own
  // load reference does not, its allocator being set up already.
  setenv("GLIBC_TUNABLES", "glibc.malloc.hugetlb=1", /*overwrite=*/0);
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&](const char* flag) -> std::optional<std::string> {
      const std::string f = std::string(flag) + "=";
      if (a.rfind(f, 0) == 0) return a.substr(f.size());
      return std::nullopt;
    };
    if (auto v = value("--daemon")) {
      o.Daemon = *v;
    } else if (auto v = value("--dir")) {
      o.Dir = *v;
    } else if (auto v = value("--subscribers")) {
      o.Subscribers = std::stoi(*v);
    } else if (auto v = value("--ra-interfaces")) {
      o.RaInterfaces = std::stoi(*v);
    } else if (auto v = value("--repetitions")) {
      o.Repetitions = std::stoi(*v);
    } else if (auto v = value("--only")) {
      o.Only = *v;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "daemon_bench needs root (network namespace, nft, veth); skipped\n");
    return 77;
  }
  // A namespace of this process alone: the daemon and every nft and ip run
  // inherit it, and it goes away with the process.
  if (unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET)");
    return 1;
  }
  if (!MustRun({"ip", "link", "set", "lo", "up"})) return 1;
  std::string tmpl = o.Dir + "/mg-daemon-bench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  o.Dir = tmpl;
  std::printf("machine load (1/5/15 min): ");
  {
    std::ifstream f("/proc/loadavg");
    std::string l;
    std::getline(f, l);
    std::printf("%s; %ld CPUs\n", l.c_str(), sysconf(_SC_NPROCESSORS_ONLN));
  }
  int rc = 0;
  if (o.Only.empty() || o.Only == "startup") rc |= StartupBench(o);
  if (o.Only.empty() || o.Only == "ra") rc |= RaBench(o);
  // The state files are large; the logs stay for a look.
  std::error_code ec;
  std::filesystem::remove(o.Dir + "/registry.json", ec);
  std::filesystem::remove(o.Dir + "/registry-ra.json", ec);
  std::printf("logs kept in %s\n", o.Dir.c_str());
  return rc;
}
