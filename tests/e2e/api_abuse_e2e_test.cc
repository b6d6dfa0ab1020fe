// Hostile API clients against the daemon as a process in a private network
// namespace: oversized fields, an error in the middle of a pipeline, more
// connections than the bound and the descriptor limit allow, slow clients.
// Throughout, the daemon must keep answering /health and keep writing its
// state file.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "base/unique_fd.h"
#include "http_client.h"
#include "netns_daemon.h"
#include "tests/support/eventually.h"

namespace marrowgate {
namespace {

using namespace std::chrono_literals;
using api::testing::RawConnection;
using testing::NetnsDaemon;
using testing::ReadFile;

constexpr char kAddr[] = "127.0.0.1:18081";
constexpr int kMaxConnections = 16;
// Low enough that connections beyond the bound would exhaust it quickly,
// high enough for the bound plus the daemon's own reserve.
const std::vector<std::string> kLowDescriptorLimit = {"prlimit", "--nofile=160:160"};

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Runs `fn` on a thread that has joined the namespace, so the sockets it
// creates live there; the descriptors stay usable from any thread.
template <typename F>
void InNamespace(const std::string& ns, F fn) {
  std::thread([&] {
    UniqueFd nsfd(::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(nsfd) << "opening namespace " << ns;
    ASSERT_EQ(::setns(nsfd.get(), CLONE_NEWNET), 0) << "joining namespace " << ns;
    fn();
  }).join();
}

class ApiAbuseE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for private network namespaces";
    ASSERT_TRUE(net_.ok()) << "ip netns add failed";
    net_.WriteConfig(fmt::format(
        "api_enabled: true\napi_listen: {}\napi_read_timeout_seconds: 2\napi_max_connections: {}\n"
        "ra_mode: disabled\n",
        kAddr, kMaxConnections));
    net_.AddSubscriber("custs.100", "sub100");
    ASSERT_TRUE(net_.Start({}, kLowDescriptorLimit)) << net_.Log();
  }

  void TearDown() override {
    if (geteuid() != 0 || !net_.ok()) return;
    EXPECT_EQ(net_.Stop(), 0) << "the daemon did not survive: " << net_.Log();
    EXPECT_FALSE(Contains(net_.Log(), "failed to sync registry to disk")) << net_.Log();
    EXPECT_FALSE(Contains(net_.Log(), "Too many open files")) << net_.Log();
  }

  std::optional<RawConnection> Dial() {
    std::optional<RawConnection> out;
    InNamespace(net_.ns(), [&] {
      if (auto c = RawConnection::Dial(kAddr)) out.emplace(*std::move(c));
    });
    return out;
  }

  // The status of GET /health on a fresh connection, or 0 when no answer came
  // within a generous five seconds.
  int Health() {
    auto r = net_.Exec({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                        std::string("http://") + kAddr + "/health"});
    return r.Status == 0 ? std::atoi(r.Out.c_str()) : 0;
  }

  // A route added now must reach the state file: the periodic write runs
  // every second.
  void ExpectStateFileKeepsUp(const std::string& dst) {
    ASSERT_EQ(net_.Ip({"route", "add", dst, "dev", "custs.100"}).Status, 0);
    EXPECT_TRUE(marrowgate::testing::Eventually(
        [&] { return Contains(ReadFile(net_.StatePath()), dst); }, 10s, 100ms))
        << dst << " never reached the state file: " << net_.Log();
  }

  NetnsDaemon net_;
};

TEST_F(ApiAbuseE2E, OversizedFieldsAndAnErrorInAPipelineEndOnlyTheirConnection) {
  const std::string head = "GET /health HTTP/1.1\r\nHost: t\r\n";
  struct Case {
    std::string name, request;
  } oversized[] = {
      {"value", head + "X-Big: " + std::string(65534, 'a') + "\r\n\r\n"},
      {"name", head + std::string(65534, 'N') + ": v\r\n\r\n"},
  };
  for (const auto& c : oversized) {
    SCOPED_TRACE(c.name);
    auto conn = Dial();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(c.request));
    bool closed = false;
    EXPECT_TRUE(conn->ReadUntilClose(5s, &closed)
                    .starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
    EXPECT_TRUE(closed);
    EXPECT_FALSE(conn->reset());
  }

  std::string burst;
  for (int i = 0; i < 100; ++i) burst += "GET /health HTTP/1.1\r\nHost: t\r\n\r\n";
  burst += "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n";
  for (int i = 0; i < 3000; ++i) burst += "GET /health HTTP/1.1\r\nHost: t\r\n\r\n";
  auto conn = Dial();
  ASSERT_TRUE(conn);
  auto sent = std::async(std::launch::async, [&] { return conn->Send(burst); });
  auto answers = conn->ReadAnswers(101, 10s);
  ASSERT_TRUE(answers) << answers.error().Text().substr(0, 200);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ((*answers)[i].Body, "{\"status\":\"ok\"}\n") << "answer " << i;
  EXPECT_EQ((*answers)[100].Status, 400);
  bool closed = false;
  EXPECT_EQ(conn->ReadUntilClose(5s, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_FALSE(conn->reset());
  EXPECT_TRUE(sent.get());

  EXPECT_EQ(Health(), 200);
  ExpectStateFileKeepsUp("100.64.1.1/32");
}

TEST_F(ApiAbuseE2E, ConnectionsBeyondTheBoundAndTheDescriptorLimitStarveNothing) {
  // Far more busy clients than the bound, and more than the daemon's whole
  // descriptor limit. Each keeps asking, which renews its read timeout, and
  // dials again when it is turned away.
  constexpr int kClients = 200;
  std::atomic<int> rounds{0};
  std::atomic<int> refused{0};
  std::jthread pressure([&](std::stop_token stop) {
    InNamespace(net_.ns(), [&] {
      std::vector<std::optional<RawConnection>> conns(kClients);
      while (!stop.stop_requested()) {
        for (auto& c : conns) {
          if (!c) {
            if (auto d = RawConnection::Dial(kAddr)) c.emplace(*std::move(d));
            if (!c) continue;
          }
          bool closed = false;
          const std::string got = c->ReadUntilClose(1ms, &closed);
          if (Contains(got, "503 too many API connections")) refused.fetch_add(1);
          if (closed || !c->Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n")) c.reset();
        }
        rounds.fetch_add(1);
        std::this_thread::sleep_for(100ms);
      }
    });
  });
  ASSERT_TRUE(marrowgate::testing::Eventually([&] { return rounds.load() >= 3; }, 20s, 50ms));

  // The API gives a clear answer at once, and the daemon's own work goes on.
  const int during = Health();
  EXPECT_TRUE(during == 200 || during == 503) << during;
  ExpectStateFileKeepsUp("100.64.2.2/32");

  pressure.request_stop();
  pressure.join();
  EXPECT_GT(refused.load(), 0) << "the bound never turned a client away";
  EXPECT_TRUE(marrowgate::testing::Eventually([&] { return Health() == 200; }, 10s, 100ms))
      << "the API did not come back once the clients left";
}

TEST_F(ApiAbuseE2E, SlowClientsAreCutOffByTheReadTimeout) {
  // More trickling clients than the bound: each sends a byte of its header
  // every 200 ms and would never finish.
  constexpr int kClients = 2 * kMaxConnections;
  std::vector<std::optional<RawConnection>> slow(kClients);
  for (auto& c : slow) {
    c = Dial();
    ASSERT_TRUE(c);
  }
  const std::string request = "GET /health HTTP/1.1\r\nHost: t\r\nX-Slow: " + std::string(100, 's');
  std::vector<bool> ended(kClients, false);
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  for (size_t sent = 0; std::chrono::steady_clock::now() < deadline; ++sent) {
    bool all_ended = true;
    for (int i = 0; i < kClients; ++i) {
      if (ended[i]) continue;
      bool closed = false;
      (void)slow[i]->ReadUntilClose(1ms, &closed);
      if (closed || !slow[i]->Send(request.substr(sent % request.size(), 1))) {
        ended[i] = true;
      } else {
        all_ended = false;
      }
    }
    if (all_ended) break;
    if (sent == 2) {
      EXPECT_NE(Health(), 0) << "no answer while slow clients are connected";
    }
    std::this_thread::sleep_for(200ms);
  }
  for (int i = 0; i < kClients; ++i)
    EXPECT_TRUE(ended[i]) << "slow client " << i << " was never cut off";
  EXPECT_TRUE(marrowgate::testing::Eventually([&] { return Health() == 200; }, 10s, 100ms));
  ExpectStateFileKeepsUp("100.64.3.3/32");
}

}  // namespace
}  // namespace marrowgate
