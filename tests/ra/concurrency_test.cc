// The service's locking: a periodic pass holds the read lock throughout, an
// update holds the write lock throughout, a delayed trigger looks up and
// sends without the lock and takes the write lock only to store.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <random>
#include <thread>

#include "ra/packet.h"
#include "ra/service.h"
#include "tests/fakes/fake_ra.h"

namespace marrowgate::ra {
namespace {

using testing::Eventually;
using testing::FakeClock;
using testing::FakeLookup;
using testing::FakeSockets;

class ServiceLocking : public ::testing::Test {
 protected:
  ServiceLocking()
      : clock_(/*auto_advance=*/true),
        lookup_(std::make_shared<FakeLookup>(&clock_)),
        sockets_(std::make_shared<FakeSockets>()),
        sink_(std::make_shared<MemoryLogSink>()),
        service_(Logger(sink_, LogLevel::kDebug), lookup_, sockets_, clock_) {}

  size_t Count(const char* msg) const { return sink_->WithMessage(msg).size(); }

  FakeClock clock_;
  std::shared_ptr<FakeLookup> lookup_;
  std::shared_ptr<FakeSockets> sockets_;
  std::shared_ptr<MemoryLogSink> sink_;
  Service service_;
};

TEST_F(ServiceLocking, PassBlocksUpdatesAndStoresButNotTriggerLookups) {
  lookup_->SetSimple("custs.100", 10);
  lookup_->SetSimple("custs.200", 20);
  lookup_->SetSimple("custs.300", 30);
  service_.UpdateInterfaces({"custs.100"});

  std::latch in_send(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> blocked_once{false};
  sockets_->on_send = [&](int ifindex) {
    if (ifindex == 10 && !blocked_once.exchange(true)) {
      in_send.count_down();
      released.wait();
    }
  };
  std::jthread pass([&] { service_.SendPeriodicRAs(); });
  in_send.wait();

  std::latch update_started(1);
  pid_t update_tid = 0;
  std::atomic<bool> update_done{false};
  std::jthread update([&] {
    update_tid = marrowgate::testing::ThisThreadId();
    update_started.count_down();
    service_.UpdateInterfaces({"custs.100", "custs.300"});
    update_done = true;
  });
  service_.TriggerRADelayed("custs.200");
  // The trigger reads the kernel while the pass is still sending...
  ASSERT_TRUE(Eventually([&] { return lookup_->Calls("custs.200").size() == 1; }));
  // ...but the update and the trigger's store wait for the pass to end:
  // both threads block rather than finish.
  update_started.wait();
  ASSERT_TRUE(
      marrowgate::testing::WaitUntilBlocked(update_tid, [&] { return update_done.load(); }));
  EXPECT_FALSE(update_done.load());
  ASSERT_TRUE(marrowgate::testing::WaitUntilBlocked(lookup_->LastCaller("custs.200"), [&] {
    return Count("sending delayed RA for new interface") > 0;
  }));
  EXPECT_TRUE(lookup_->Calls("custs.300").empty())
      << "the update started while the pass held the lock";
  EXPECT_EQ(Count("sending delayed RA for new interface"), 0u);

  release.set_value();
  pass.join();
  update.join();
  ASSERT_TRUE(Eventually([&] { return Count("sent delayed RA") == 1; }));
  EXPECT_EQ(lookup_->Calls("custs.300").size(), 1u);
  auto set = service_.Interfaces();
  EXPECT_TRUE(set.contains("custs.100") && set.contains("custs.300"));
}

TEST_F(ServiceLocking, ConcurrentUpdatesPassesAndTriggersStayConsistent) {
  std::vector<std::string> names;
  for (int i = 1; i <= 8; ++i) {
    names.push_back("custs." + std::to_string(100 + i));
    lookup_->SetSimple(names.back(), i);
  }
  constexpr int kTriggers = 40;
  std::jthread updater([&] {
    std::mt19937 rng(1);
    for (int i = 0; i < 200; ++i) {
      std::vector<std::string> subset;
      for (const auto& n : names) {
        if (rng() % 2) subset.push_back(n);
      }
      service_.UpdateInterfaces(subset);
    }
  });
  std::jthread passer([&] {
    for (int i = 0; i < 200; ++i) service_.SendPeriodicRAs();
  });
  std::jthread triggerer([&] {
    for (int i = 0; i < kTriggers; ++i) service_.TriggerRADelayed(names[i % names.size()]);
  });
  std::jthread reader([&] {
    for (int i = 0; i < 200; ++i) {
      for (const auto& [name, info] : service_.Interfaces()) {
        ASSERT_EQ(name, "custs." + std::to_string(100 + info.Index));
      }
    }
  });
  updater.join();
  passer.join();
  triggerer.join();
  reader.join();
  ASSERT_TRUE(Eventually([&] { return Count("sent delayed RA") == kTriggers; }));

  // Every frame went out with the MAC and address of the interface it was
  // sent on: no pass saw a torn entry.
  for (const auto& s : sockets_->sent()) {
    const std::vector<uint8_t> mac = {0x02, 0, 0, 0, 0, static_cast<uint8_t>(s.Ifindex)};
    const auto ll = *ParseAddr(fmt::format("fe80::{:x}", s.Ifindex));
    ASSERT_EQ(s.Frame, BuildRAPacket(mac, ll.bytes()));
  }
  EXPECT_EQ(sockets_->opened(), sockets_->closed());
  service_.UpdateInterfaces(names);
  EXPECT_EQ(service_.Interfaces().size(), names.size());
}

}  // namespace
}  // namespace marrowgate::ra
