// The manager against the real nft program, inside a private network
// namespace that this test creates and removes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "base/process.h"
#include "base/unique_fd.h"
#include "config/config.h"
#include "nftables/manager.h"
#include "tests/support/eventually.h"

namespace marrowgate::nftables {
namespace {

using namespace std::chrono_literals;

// A named network namespace made with `ip netns`; the calling thread enters
// it, so nft processes started from it and from threads it starts (the flush
// timers) act inside it. Leaves and deletes the namespace on destruction.
class PrivateNetns {
 public:
  PrivateNetns() {
    static std::atomic<int> counter{0};
    name_ = fmt::format("mgnft{}-{}", ::getpid(), counter++);
    auto r = runner_.Run("ip", {"netns", "add", name_});
    if (!r.Status) {
      error_ = r.Status.error().Text() + ": " + r.Output;
      return;
    }
    created_ = true;
    original_ = UniqueFd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    UniqueFd target(::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
    if (!original_ || !target || ::setns(target.get(), CLONE_NEWNET) != 0) {
      error_ = fmt::format("entering {}: {}", name_, ErrnoError(errno).Text());
      return;
    }
    entered_ = true;
  }
  ~PrivateNetns() {
    if (entered_ && ::setns(original_.get(), CLONE_NEWNET) != 0) std::abort();
    if (created_) runner_.Run("ip", {"netns", "delete", name_});
  }

  bool ok() const { return entered_; }
  const std::string& error() const { return error_; }

 private:
  PosixProcessRunner runner_;
  std::string name_;
  std::string error_;
  bool created_ = false;
  bool entered_ = false;
  UniqueFd original_;
};

class ManagerKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    netns_ = std::make_unique<PrivateNetns>();
    ASSERT_TRUE(netns_->ok()) << netns_->error();
    Nft({"add", "table", "inet", "mgtest"});
    Nft({"add", "set", "inet", "mgtest", "subscribers", "{ type ifname; }"});

    config_ = config::Default();
    config_.NftablesTable = "inet mgtest";
    config_.NftablesSet = "subscribers";
    config_.NftablesUpdateDelay = 50ms;
  }
  void TearDown() override {
    manager_.reset();  // its timer threads end before the namespace is left
    netns_.reset();
  }

  void Nft(const std::vector<std::string>& args) {
    auto r = runner_.Run("nft", args);
    ASSERT_TRUE(r.Status) << r.Status.error().Text() << ": " << r.Output;
  }

  std::set<std::string> Elements() {
    auto r = runner_.Run("nft", {"list", "set", "inet", "mgtest", "subscribers"});
    EXPECT_TRUE(r.Status) << r.Output;
    std::set<std::string> out;
    static const std::regex quoted("\"([^\"]*)\"");
    for (std::sregex_iterator it(r.Output.begin(), r.Output.end(), quoted), end; it != end; ++it) {
      out.insert((*it)[1]);
    }
    return out;
  }

  Manager& NewManager() {
    manager_ = std::make_unique<Manager>(config_, Logger(sink_, LogLevel::kDebug), runner_,
                                         std::make_unique<ThreadTimerFactory>());
    return *manager_;
  }

  bool WaitForRecord(const std::string& msg, size_t count) {
    return marrowgate::testing::Eventually([&] { return sink_->WithMessage(msg).size() >= count; });
  }

  std::unique_ptr<PrivateNetns> netns_;
  PosixProcessRunner runner_;
  config::Config config_;
  std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
  std::unique_ptr<Manager> manager_;
};

TEST_F(ManagerKernelTest, SetElementsFollowTheInterfaces) {
  Manager& m = NewManager();
  m.SyncFromRegistry({"custs.100", "custs.200.7"});
  EXPECT_EQ(Elements(), (std::set<std::string>{"custs.100", "custs.200.7"}));

  // Through the flush timer; custs.999 was never in the set.
  m.ScheduleAdd("custs.300");
  m.ScheduleRemove("custs.100");
  m.ScheduleRemove("custs.999");
  ASSERT_TRUE(WaitForRecord("nftables set updated", 1)) << sink_->All();
  EXPECT_EQ(Elements(), (std::set<std::string>{"custs.200.7", "custs.300"}));
  const auto ignored = sink_->WithMessage("interface not in nftables set (ignoring)");
  ASSERT_EQ(ignored.size(), 1u) << sink_->All();
  EXPECT_NE(ignored[0].find("interface=custs.999"), std::string::npos);
  EXPECT_NE(sink_->WithMessage("nftables set updated")[0].find("added=1 removed=2"),
            std::string::npos);

  // The shutdown flush applies at once.
  m.ScheduleAdd("custs.400");
  m.Stop();
  EXPECT_EQ(Elements(), (std::set<std::string>{"custs.200.7", "custs.300", "custs.400"}));
  EXPECT_EQ(sink_->All().find("level=WARN"), std::string::npos) << sink_->All();
}

TEST_F(ManagerKernelTest, LargeSyncGoesInAsTransactions) {
  std::vector<std::string> names;
  for (int i = 0; i < 4096 + 10; ++i) names.push_back(fmt::format("custs.{}", 2 + i));
  NewManager().SyncFromRegistry(names);
  EXPECT_EQ(Elements(), std::set<std::string>(names.begin(), names.end()));
  EXPECT_EQ(sink_->All().find("level=WARN"), std::string::npos) << sink_->All();
  EXPECT_TRUE(sink_->WithMessage("nftables transaction failed, applying its elements one at a time")
                  .empty())
      << sink_->All();
}

// nft refuses the whole transaction for one name too long for an ifname set
// element and for the delete of an element that is not there; applied one
// by one, only the long name fails.
TEST_F(ManagerKernelTest, RefusedTransactionStillAppliesTheGoodNames) {
  Manager& m = NewManager();
  const std::string too_long = "custs.1234567890123";
  m.ScheduleAdd("custs.100");
  m.ScheduleAdd(too_long);
  m.ScheduleAdd("custs.200");
  m.ScheduleRemove("custs.999");
  m.FlushPending();

  EXPECT_EQ(Elements(), (std::set<std::string>{"custs.100", "custs.200"}));
  EXPECT_EQ(
      sink_->WithMessage("nftables transaction failed, applying its elements one at a time").size(),
      1u)
      << sink_->All();
  const auto warns = sink_->WithMessage("failed to add interface to nftables set");
  ASSERT_EQ(warns.size(), 1u) << sink_->All();
  EXPECT_NE(warns[0].find("interface=" + too_long), std::string::npos) << warns[0];
  EXPECT_EQ(sink_->WithMessage("interface not in nftables set (ignoring)").size(), 1u);
}

TEST_F(ManagerKernelTest, AddToAMissingSetFailsWithNftsOutput) {
  config_.NftablesSet = "nosuchset";
  NewManager().SyncFromRegistry({"custs.100"});
  const auto warns = sink_->WithMessage("failed to add interface during sync");
  ASSERT_EQ(warns.size(), 1u) << sink_->All();
  // The error carries the exit status and, in parentheses, what nft said.
  EXPECT_NE(warns[0].find("error=\"add element custs.100: exit status 1 (Error: "),
            std::string::npos)
      << warns[0];
  EXPECT_TRUE(Elements().empty());
}

}  // namespace
}  // namespace marrowgate::nftables
