// A real receive-buffer overflow in a private namespace: the listener's
// handler is held while the kernel sends far more route events than a small
// subscription buffer takes, some of them deletions. Once released, the
// listener must recover and the registry must match the kernel.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "kernel/ingest.h"
#include "kernel/listener.h"
#include "kernel/real_netlink.h"
#include "kernel/scanner.h"
#include "netns.h"
#include "tests/support/eventually.h"

namespace marrowgate::kernel {
namespace {

using testing::TestNamespace;

// As small as the kernel allows; a few events fill it.
constexpr int kTinyReceiveBuffer = 4096;

// Fixes the patience for this file: poll every 10 ms, give up after 30 s.
bool Eventually(const std::function<bool()>& cond) {
  return marrowgate::testing::Eventually(cond, std::chrono::seconds(30),
                                         std::chrono::milliseconds(10));
}

// Holds the first caller until opened.
class Gate {
 public:
  // Later callers pass at once, even while the first still waits. The wait gives up the mutex, so
  // Entered and Open can get in, and a gate opened beforehand does not block at all.
  void PassOrWait() {
    std::unique_lock lock(mu_);
    if (used_) return;
    used_ = true;
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  // May be called again: the test opens the gate itself and its stop function opens it once more.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool used_ = false;
  bool entered_ = false;
  bool open_ = false;
};

class OverrunKernelTest : public ::testing::Test {
 protected:
  OverrunKernelTest()
      : config_(config::Default()), registry_("/nonexistent/registry.json", log_, clock_, fs_) {}
  // The namespace is made after the root check, not with the fixture, because its constructor
  // already runs ip.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    ns_ = std::make_unique<TestNamespace>();
    ASSERT_TRUE(ns_->created()) << "ip netns add failed";
    ASSERT_TRUE(ns_->AddVeth("custs.100", "peer100"));
    // Covers every route the test adds, from 10.1 to 10.4.
    config_.CustomerPrefixes = {*ParsePrefix("10.0.0.0/8")};
  }
  void Batch(const std::string& lines) {
    auto r = ns_->IpBatch(lines);
    ASSERT_TRUE(r.ok()) << r.Output;
  }
  // Empty while the interface is not recorded, so callers can poll it without a special case.
  std::set<std::string> Recorded() {
    std::set<std::string> out;
    if (auto iface = registry_.GetInterface("custs.100")) {
      for (const auto& r : iface->Routes) out.insert(r.Dst.str());
    }
    return out;
  }

  // Declaration order matters: registry_ is built from log_, clock_ and fs_, and log_ from sink_,
  // so each stands below what it needs.
  config::Config config_;
  std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
  Logger log_{sink_, LogLevel::kInfo};
  SystemClock clock_;
  RealFileSystem fs_;
  registry::Registry registry_;
  std::unique_ptr<TestNamespace> ns_;
};

TEST_F(OverrunKernelTest, ListenerRecoversFromAFullReceiveBuffer) {
  // Recorded before the burst, then deleted during it.
  std::string before;
  for (int i = 1; i <= 50; ++i) before += fmt::format("route add 10.1.0.{}/32 dev custs.100\n", i);
  Batch(before);

  // A netlink socket belongs to the namespace of the thread that opens it, so the netlink objects
  // are made in here. The listener's thread is started from here too and inherits the namespace.
  const bool entered = ns_->Run([&] {
    RealNetlink nl;
    RealSubscriber subscriber(kTinyReceiveBuffer);
    ASSERT_EQ(NewScanner(config_, registry_, log_, nl)->Scan().RoutesNew, 50);

    auto listener = NewListener(config_, registry_, log_, nl, subscriber);
    Gate gate;
    listener->SetCallbacks(
        nullptr, nullptr, [&](const RouteChange&) { gate.PassOrWait(); }, nullptr);
    std::stop_source ctx;
    Status result;
    std::jthread runner([&] { result = listener->Run(ctx.get_token()); });
    // The gate opens before the join, otherwise a listener held in its handler would never see the
    // stop request and the join would wait forever. A second call finds nothing to join.
    auto stop = [&] {
      gate.Open();
      ctx.request_stop();
      if (runner.joinable()) runner.join();
    };
    // Whatever assertion ends the body, the listener is released and stopped.
    struct Stopper {
      // Declared after runner, so it is destroyed first. The destructor of jthread would join too,
      // but it neither opens the gate nor signals ctx, whose token Run was given.
      std::function<void()> Stop;
      ~Stopper() { Stop(); }
    } stopper{stop};
    ASSERT_TRUE(
        Eventually([&] { return !sink_->WithMessage("netlink listener started").empty(); }));

    // One route brings the listener into the closed gate before the burst, so it cannot drain the
    // buffer as events arrive.
    Batch("route add 10.2.0.1/32 dev custs.100\n");
    ASSERT_TRUE(Eventually([&] { return gate.Entered(); })) << "the handler was never called";
    std::string burst;
    // A lost deletion is the harder half: looking only for new routes would leave these 50
    // recorded.
    for (int i = 1; i <= 50; ++i) burst += fmt::format("route del 10.1.0.{}/32 dev custs.100\n", i);
    for (int i = 0; i < 2000; ++i) {
      burst += fmt::format("route add 10.3.{}.{}/32 dev custs.100\n", i / 250, i % 250 + 1);
    }
    Batch(burst);
    // Batch returns once ip has exited, so the whole burst has been applied before the listener
    // moves again.
    gate.Open();

    const bool recovered = Eventually(
        [&] { return !sink_->WithMessage("netlink subscription resynchronised").empty(); });
    auto warns = sink_->WithMessage("netlink subscription overrun, resynchronising");
    ASSERT_TRUE(recovered && !warns.empty()) << "no overrun recovery; " << sink_->All();
    EXPECT_NE(warns[0].find("level=WARN"), std::string::npos) << warns[0];
    EXPECT_NE(warns[0].find("kind=route"), std::string::npos) << warns[0];

    // The registry holds what the kernel holds: the deleted routes are gone.
    auto link = nl.LinkByName("custs.100");
    ASSERT_TRUE(link);
    auto held = nl.RouteList(*link, kAfInet);
    ASSERT_TRUE(held) << held.error().Text();
    std::set<std::string> kernel;
    for (const auto& r : *held) kernel.insert(FormatDst(r.Dst));
    EXPECT_EQ(kernel.size(), 2001u);
    EXPECT_TRUE(Eventually([&] { return Recorded() == kernel; }))
        << Recorded().size() << " recorded";
    EXPECT_FALSE(Recorded().contains("10.1.0.1/32"));

    // Still listening, on the reopened subscription.
    Batch("route add 10.4.0.1/32 dev custs.100\nroute del 10.3.0.1/32 dev custs.100\n");
    EXPECT_TRUE(Eventually([&] {
      // One snapshot serves both conditions, so the addition and the deletion must hold together.
      auto now = Recorded();
      return now.contains("10.4.0.1/32") && !now.contains("10.3.0.1/32");
    }));
    EXPECT_TRUE(runner.joinable());
    // Joins the thread that writes result, which must happen before result is read.
    stop();
    EXPECT_TRUE(result) << result.error().Text();
  });
  // Run returns false without calling the function, and then nothing above was checked.
  ASSERT_TRUE(entered) << "could not enter namespace " << ns_->name();
}

}  // namespace
}  // namespace marrowgate::kernel
