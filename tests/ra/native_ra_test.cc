/*
 * Drives NativeRA through construction, start, interface events and shutdown, using a fake lookup,
 * fake sockets and a fake clock. The registry list and the service factory are callbacks into the
 * fixture, so a test can change the list after construction and count the services built.
 * Background work is seen through log records, which the tests await with Eventually. The clock
 * moves only when a test advances it, after waiting until the expected tasks are asleep on it.
 */
#include "ra/native_ra.h"

#include <gtest/gtest.h>

#include <mutex>

#include "tests/fakes/fake_ra.h"

namespace marrowgate::ra {
namespace {

using testing::Eventually;
using testing::FakeClock;
using testing::FakeLookup;
using testing::FakeSockets;
using testing::HasAttr;

// Stands in for the registry's interface list.
class FakeRegistryList {
 public:
  void Set(std::vector<std::string> names) {
    std::lock_guard lock(mu_);
    names_ = std::move(names);
  }
  // Copies under the lock, so a reader on another thread cannot see the list half replaced by Set.
  std::vector<std::string> operator()() const {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;
};

class NativeRATest : public ::testing::Test {
 protected:
  NativeRATest()
      : clock_(/*auto_advance=*/false),
        lookup_(std::make_shared<FakeLookup>(&clock_)),
        sockets_(std::make_shared<FakeSockets>()),
        sink_(std::make_shared<MemoryLogSink>()),
        logger_(sink_, LogLevel::kDebug) {}

  // Both callbacks hold this, so the result must not outlive the fixture. The list is read from
  // registry_ at each call, so a later Set takes effect.
  std::unique_ptr<NativeRA> Build(const std::string& mode) {
    config::Config cfg = config::Default();
    cfg.RAMode = mode;
    return std::make_unique<NativeRA>(
        cfg, [this] { return registry_(); }, logger_,
        [this](Logger l) {
          ++services_built_;
          return std::make_unique<Service>(std::move(l), lookup_, sockets_, clock_);
        });
  }
  size_t Count(const char* msg) const { return sink_->WithMessage(msg).size(); }

  // Declared before lookup_, which is given its address, so that it is built first and destroyed
  // after it.
  FakeClock clock_;
  std::shared_ptr<FakeLookup> lookup_;
  std::shared_ptr<FakeSockets> sockets_;
  std::shared_ptr<MemoryLogSink> sink_;
  Logger logger_;
  FakeRegistryList registry_;
  int services_built_ = 0;
};

TEST_F(NativeRATest, ModeIsDecidedExactlyAtConstruction) {
  struct Case {
    std::string Mode;
    bool Service;
    std::string Record;
  };
  // The match is exact: "Native" and the empty mode get no service and end up with the radvd
  // record.
  const std::vector<Case> cases = {
      {"native", true, "native RA service initialized"},
      {"disabled", false, "RA sending disabled"},
      {"radvd", false, "using radvd for RA sending"},
      {"Native", false, "using radvd for RA sending"},
      {"", false, "using radvd for RA sending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Mode);
    sink_->Clear();
    services_built_ = 0;
    auto ra = Build(c.Mode);
    EXPECT_EQ(ra->service() != nullptr, c.Service);
    EXPECT_EQ(services_built_, c.Service ? 1 : 0);
    auto lines = sink_->WithMessage(c.Record);
    ASSERT_EQ(lines.size(), 1u) << sink_->All();
    EXPECT_NE(lines[0].find("level=INFO"), std::string::npos);
    // Three rows share this record, so the quoted mode is what tells them apart.
    if (c.Record == "using radvd for RA sending") {
      EXPECT_NE(lines[0].find(" mode=" + LogQuote(c.Mode)), std::string::npos) << lines[0];
    }
    // Without a service the other turns do nothing.
    if (!c.Service) {
      std::stop_source root;
      ra->Start(root.get_token());
      ra->OnInterfaceAdded("custs.100");
      ra->OnInterfaceRemoved("custs.100");
      EXPECT_EQ(Count("native RA service started"), 0u);
      EXPECT_EQ(lookup_->TotalCalls(), 0u);
    }
  }
}

TEST_F(NativeRATest, NativeModeFollowsTheRegistryList) {
  lookup_->SetSimple("custs.100", 10);
  lookup_->SetSimple("custs.200", 20);
  registry_.Set({"custs.100"});
  auto ra = Build("native");
  ASSERT_NE(ra->service(), nullptr);
  // Construction reads nothing: the start-up round fills the set.
  EXPECT_TRUE(ra->service()->Interfaces().empty());
  EXPECT_EQ(lookup_->TotalCalls(), 0u);

  std::stop_source root;
  ra->Start(root.get_token());
  // This record must exist when Start returns; the ones below may come later from another thread,
  // so they are waited for.
  EXPECT_EQ(Count("native RA service started"), 1u);
  ASSERT_TRUE(Eventually([&] { return Count("RA service running (AF_PACKET mode)") == 1; }));
  ASSERT_TRUE(Eventually([&] { return Count("start-up RA round complete") == 1; }));
  EXPECT_EQ(ra->service()->Interfaces().size(), 1u);

  // Added: the whole list is re-read, then one delayed advertisement.
  registry_.Set({"custs.100", "custs.200"});
  // The set is checked straight after the call, so the re-read must be finished when it returns;
  // only the advertisement is delayed.
  ra->OnInterfaceAdded("custs.200");
  EXPECT_TRUE(ra->service()->Interfaces().contains("custs.200"));
  // The periodic task and the trigger both wait; 100 ms wakes the trigger only.
  ASSERT_TRUE(clock_.AwaitSleepers(2).has_value());
  clock_.Advance(kTriggerDelay);
  ASSERT_TRUE(Eventually([&] { return Count("sent delayed RA") == 1; }));
  EXPECT_TRUE(HasAttr(sink_->WithMessage("sent delayed RA")[0], "interface=custs.200"));

  // Removed while the registry still records it: it stays in the set.
  ra->OnInterfaceRemoved("custs.200");
  EXPECT_TRUE(ra->service()->Interfaces().contains("custs.200"));
  registry_.Set({"custs.200"});
  // Now the name has left the list before the event arrives, so the re-read drops it.
  ra->OnInterfaceRemoved("custs.100");
  EXPECT_FALSE(ra->service()->Interfaces().contains("custs.100"));

  root.request_stop();
  ASSERT_TRUE(Eventually([&] { return Count("RA service stopping") == 1; }));
}

TEST_F(NativeRATest, DestructionEndsTheRunTaskWithoutTheRootStopping) {
  auto ra = Build("native");
  std::stop_source root;
  ra->Start(root.get_token());
  ASSERT_TRUE(Eventually([&] { return Count("RA service running (AF_PACKET mode)") == 1; }));
  ra.reset();
  // No Eventually here: the run task must have written its last record by the time reset returns.
  EXPECT_EQ(Count("RA service stopping"), 1u);
}

TEST_F(NativeRATest, StartAdvertisesOnTheInterfacesRecordedByThenWithoutAnyEvent) {
  // At construction the registry holds only what the state file had; the
  // scan and the restore add custs.200, whose link-local address follows
  // DAD, 250 ms after the start.
  lookup_->SetSimple("custs.100", 10);
  registry_.Set({"custs.100"});
  // Built while the list holds custs.100 alone. No event announces custs.200 later, so the
  // start-up round has to find it in the list itself.
  auto ra = Build("native");
  FakeLookup::Entry restored;
  restored.Link = {20, {2, 0, 0, 0, 0, 20}};
  restored.Addrs = {{*ParseAddr("fe80::20"), 64}};
  // The first attempt finds the link without an address; the retry at 250 ms lands exactly when
  // the address appears.
  restored.AddrsFrom = clock_.Now() + kStartRetryFirst;
  lookup_->Set("custs.200", restored);
  registry_.Set({"custs.100", "custs.200"});

  std::stop_source root;
  ra->Start(root.get_token());
  auto sent_on = [&] {
    std::vector<int> out;
    for (const auto& s : sockets_->sent()) out.push_back(s.Ifindex);
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return sent_on() == std::vector<int>{10}; })) << sink_->All();
  // The periodic task waits for its first tick, the round for its retry.
  ASSERT_TRUE(clock_.AwaitSleepers(2).has_value());
  clock_.Advance(kStartRetryFirst);
  ASSERT_TRUE(Eventually([&] { return Count("start-up RA round complete") == 1; })) << sink_->All();
  EXPECT_EQ(sent_on(), (std::vector<int>{10, 20}));
  EXPECT_TRUE(ra->service()->Interfaces().contains("custs.200"));

  // The first periodic pass, a minute after the start, covers both.
  ASSERT_TRUE(clock_.AwaitSleepers(1).has_value());
  // The clock already stands at 250 ms, so 60 s - 0.25 s = 59.75 s brings it exactly to the first
  // tick.
  clock_.Advance(kPeriod - kStartRetryFirst);
  ASSERT_TRUE(Eventually([&] { return Count("periodic RA round complete") == 1; }));
  EXPECT_EQ(sent_on(), (std::vector<int>{10, 20, 10, 20}));
  root.request_stop();
}

}  // namespace
}  // namespace marrowgate::ra
