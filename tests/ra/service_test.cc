#include "ra/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <latch>
#include <memory>
#include <thread>

#include "ra/packet.h"
#include "tests/fakes/fake_ra.h"

namespace marrowgate::ra {
namespace {

using testing::Eventually;
using testing::FakeClock;
using testing::FakeLookup;
using testing::FakeSockets;
using testing::HasAttr;

IpAddr A(const char* text) { return *ParseAddr(text); }

std::vector<uint8_t> Bytes(const IpAddr& a) { return {a.bytes().begin(), a.bytes().end()}; }

class ServiceTest : public ::testing::Test {
 protected:
  explicit ServiceTest(bool auto_clock = false)
      : clock_(auto_clock),
        lookup_(std::make_shared<FakeLookup>(&clock_)),
        sockets_(std::make_shared<FakeSockets>()),
        sink_(std::make_shared<MemoryLogSink>()),
        service_(std::make_unique<Service>(Logger(sink_, LogLevel::kDebug), lookup_, sockets_,
                                           clock_)) {}

  size_t Count(const char* msg) const { return sink_->WithMessage(msg).size(); }
  std::string Only(const char* msg) const {
    auto lines = sink_->WithMessage(msg);
    EXPECT_EQ(lines.size(), 1u) << msg << "\n" << sink_->All();
    return lines.empty() ? "" : lines.front();
  }

  FakeClock clock_;
  std::shared_ptr<FakeLookup> lookup_;
  std::shared_ptr<FakeSockets> sockets_;
  std::shared_ptr<MemoryLogSink> sink_;
  std::unique_ptr<Service> service_;
};

TEST_F(ServiceTest, GetIfaceInfoPicksFirstLinkLocalAndReportsFailures) {
  FakeLookup::Entry rich;
  rich.Link = {7, {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee}};
  rich.Addrs = {
      {A("169.254.1.1"), 16},          // IPv4 link-local is skipped
      {A("::ffff:169.254.1.1"), 112},  // and so is its mapped form
      {A("2001:db8::1"), 64},          // global
      {A("fe80::5"), std::nullopt},    // listed without a mask
      {A("fe80::2"), 64},
      {A("fe80::3"), 64},
  };
  lookup_->Set("rich", rich);
  auto info = service_->GetIfaceInfo("rich");
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->Index, 7);
  EXPECT_EQ(info->Mac, rich.Link.HardwareAddr);
  EXPECT_EQ(AddrFromBytes(info->LlAddr), A("fe80::2"));

  struct Case {
    const char* Name;
    FakeLookup::Entry Entry;
    std::string Want;
  };
  int next_index = 20;
  auto with = [&](std::vector<uint8_t> mac, std::vector<InterfaceAddress> addrs) {
    FakeLookup::Entry e;
    e.Link = {next_index++, std::move(mac)};
    e.Addrs = std::move(addrs);
    return e;
  };
  const std::vector<uint8_t> mac6 = {2, 0, 0, 0, 0, 9};
  FakeLookup::Entry link_error = with(mac6, {});
  link_error.LinkError = Error("looking up interface x: Permission denied");
  FakeLookup::Entry addrs_error = with(mac6, {});
  addrs_error.AddrsError = Error("listing addresses: No buffer space available");
  const std::vector<Case> cases = {
      {"custs.1", with({}, {{A("fe80::1"), 64}}), "interface custs.1 has no valid MAC address"},
      {"custs.2", with({1, 2, 3, 4, 5, 6, 7, 8}, {{A("fe80::1"), 64}}),
       "interface custs.2 has no valid MAC address"},
      {"custs.3", with(mac6, {{A("2001:db8::1"), 64}, {A("169.254.0.1"), 16}}),
       "no link-local address on custs.3 (interface may not be up)"},
      {"custs.4", link_error, "looking up interface x: Permission denied"},
      {"custs.5", addrs_error, "listing addresses: No buffer space available"},
  };
  for (const Case& c : cases) {
    lookup_->Set(c.Name, c.Entry);
    auto got = service_->GetIfaceInfo(c.Name);
    ASSERT_FALSE(got.has_value()) << c.Name;
    EXPECT_EQ(got.error().Text(), c.Want);
  }
  EXPECT_EQ(service_->GetIfaceInfo("missing").error().Text(),
            "looking up interface missing: No such device");
}

TEST_F(ServiceTest, UpdateInterfacesReadsOnlyNewNamesAndSummarisesChanges) {
  lookup_->SetSimple("custs.100", 10);
  lookup_->SetSimple("custs.200", 20);
  service_->UpdateInterfaces({"custs.100", "custs.200"});
  EXPECT_EQ(lookup_->TotalCalls(), 2u);
  EXPECT_EQ(Count("added interface to RA service"), 2u);
  const auto added = sink_->WithMessage("added interface to RA service").front();
  EXPECT_TRUE(HasAttr(added, "interface=custs.100")) << added;
  EXPECT_TRUE(HasAttr(added, "ifindex=10")) << added;
  EXPECT_TRUE(HasAttr(added, "mac=02:00:00:00:00:0a")) << added;
  EXPECT_TRUE(HasAttr(added, "lladdr=fe80::a")) << added;
  auto summary = Only("RA interface list updated");
  for (const char* kv : {"total=2", "added=2", "removed=0", "failed=0"}) {
    EXPECT_TRUE(HasAttr(summary, kv)) << kv << " in " << summary;
  }

  // The same list again: nothing is read and nothing is logged.
  sink_->Clear();
  service_->UpdateInterfaces({"custs.200", "custs.100"});
  EXPECT_EQ(lookup_->TotalCalls(), 2u);
  EXPECT_TRUE(sink_->Lines().empty()) << sink_->All();

  // A kept interface keeps its cached entry even if the kernel now shows a
  // new index for it; one without a link-local address is left out.
  lookup_->SetSimple("custs.200", 21);
  lookup_->Set("custs.300", {{30, {2, 0, 0, 0, 0, 30}}, {{A("2001:db8::3"), 64}}});
  sink_->Clear();
  service_->UpdateInterfaces({"custs.200", "custs.300"});
  EXPECT_EQ(lookup_->TotalCalls(), 3u);
  auto set = service_->Interfaces();
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set.at("custs.200").Index, 20);
  auto warn = Only("failed to get interface info for RA");
  EXPECT_TRUE(HasAttr(warn, "interface=custs.300")) << warn;
  EXPECT_NE(warn.find("no link-local address on custs.300"), std::string::npos) << warn;
  summary = Only("RA interface list updated");
  for (const char* kv : {"total=1", "added=0", "removed=1", "failed=1"}) {
    EXPECT_TRUE(HasAttr(summary, kv)) << kv << " in " << summary;
  }

  // The failed name is looked at again on the next call, but its warning is
  // not repeated; a failure alone gives no summary either.
  sink_->Clear();
  service_->UpdateInterfaces({"custs.200", "custs.300"});
  EXPECT_EQ(lookup_->TotalCalls(), 4u);
  EXPECT_EQ(Count("failed to get interface info for RA"), 0u);
  EXPECT_EQ(Count("RA interface list updated"), 0u);
  // Once it has left the list, a failure warns again; once read, it joins.
  service_->UpdateInterfaces({"custs.200"});
  service_->UpdateInterfaces({"custs.200", "custs.300"});
  EXPECT_EQ(Count("failed to get interface info for RA"), 1u);
  lookup_->SetSimple("custs.300", 30);
  service_->UpdateInterfaces({"custs.200", "custs.300"});
  EXPECT_TRUE(service_->Interfaces().contains("custs.300"));
  service_->UpdateInterfaces({"custs.200"});

  // Emptying the set reports the old size as removed; emptying it again is silent.
  sink_->Clear();
  service_->UpdateInterfaces({});
  EXPECT_TRUE(service_->Interfaces().empty());
  summary = Only("RA interface list updated");
  for (const char* kv : {"total=0", "added=0", "removed=1", "failed=0"}) {
    EXPECT_TRUE(HasAttr(summary, kv)) << kv << " in " << summary;
  }
  sink_->Clear();
  service_->UpdateInterfaces({});
  EXPECT_TRUE(sink_->Lines().empty()) << sink_->All();
}

TEST_F(ServiceTest, ManyNewNamesAreReadFromOneDumpWithTheSameOutcomes) {
  // Enough names for the dump, with each kind of failure among them.
  std::vector<std::string> names;
  for (int i = 0; i < static_cast<int>(kDumpFrom); ++i) {
    names.push_back(fmt::format("custs.{}", 100 + i));
    lookup_->SetSimple(names.back(), 100 + i);
  }
  lookup_->Set("custs.1", {{1, {}}, {{A("fe80::1"), 64}}});                      // no MAC
  lookup_->Set("custs.2", {{2, {2, 0, 0, 0, 0, 2}}, {{A("2001:db8::2"), 64}}});  // no link-local
  FakeLookup::Entry two;  // the first link-local with a mask wins
  two.Link = {3, {2, 0, 0, 0, 0, 3}};
  two.Addrs = {{A("fe80::9"), std::nullopt}, {A("fe80::3"), 64}, {A("fe80::4"), 64}};
  lookup_->Set("custs.3", two);
  for (const char* n : {"custs.1", "custs.2", "custs.3", "custs.4" /* absent */}) {
    names.push_back(n);
  }

  service_->UpdateInterfaces(names);
  EXPECT_EQ(lookup_->Dumps(), 1u);
  EXPECT_EQ(lookup_->TotalCalls(), 0u) << "no lookup per name";
  const auto dumped = service_->Interfaces();
  const auto dumped_warnings = sink_->WithMessage("failed to get interface info for RA");
  const auto dumped_summary = Only("RA interface list updated");

  // Each name looked up alone gives the same entry or the same failure.
  ASSERT_EQ(dumped_warnings.size(), 3u);
  EXPECT_EQ(dumped.size(), kDumpFrom + 1);
  for (const std::string& name : names) {
    auto one = service_->GetIfaceInfo(name);
    if (one) {
      ASSERT_TRUE(dumped.contains(name)) << name;
      EXPECT_EQ(dumped.at(name), *one) << name;
      continue;
    }
    EXPECT_FALSE(dumped.contains(name)) << name;
    const auto warned =
        std::find_if(dumped_warnings.begin(), dumped_warnings.end(),
                     [&](const auto& l) { return HasAttr(l, "interface=" + name); });
    ASSERT_NE(warned, dumped_warnings.end()) << name;
    EXPECT_NE(warned->find("error=\"" + one.error().Text() + "\""), std::string::npos) << *warned;
  }
  EXPECT_EQ(AddrFromBytes(dumped.at("custs.3").LlAddr), A("fe80::3"));
  for (const char* kv : {"total=17", "added=17", "removed=0", "failed=3"}) {
    EXPECT_TRUE(HasAttr(dumped_summary, kv)) << kv << " in " << dumped_summary;
  }

  // A dump that fails falls back to a lookup per name.
  FakeLookup::Entry broken;
  broken.Link = {99, {2, 0, 0, 0, 0, 99}};
  broken.AddrsError = Error("listing addresses: No buffer space available");
  lookup_->Set("custs.99", broken);
  Service fallback(Logger(sink_, LogLevel::kDebug), lookup_, sockets_, clock_);
  const size_t lookups = lookup_->TotalCalls();
  fallback.UpdateInterfaces(names);
  EXPECT_EQ(lookup_->Dumps(), 2u);
  EXPECT_EQ(lookup_->TotalCalls(), lookups + names.size());
  EXPECT_EQ(fallback.Interfaces(), dumped);
}

TEST_F(ServiceTest, ManyAbsentNamesWarnOnceAcrossCallsAndAgainAfterLeaving) {
  // As in vpp mode: most recorded names have no kernel interface, and every
  // interface event passes the whole list again.
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back(fmt::format("custs.{}", 100 + i));
  lookup_->SetSimple("custs.100", 100);
  service_->UpdateInterfaces(names);
  EXPECT_EQ(Count("failed to get interface info for RA"), 39u);
  EXPECT_EQ(service_->Interfaces().size(), 1u);

  // The same list plus one absent name: only the new one warns, with its
  // own error text; one that became readable joins the set.
  sink_->Clear();
  lookup_->SetSimple("custs.101", 101);
  names.push_back("custs.900");
  service_->UpdateInterfaces(names);
  auto warn = Only("failed to get interface info for RA");
  EXPECT_TRUE(HasAttr(warn, "interface=custs.900")) << warn;
  EXPECT_NE(warn.find("looking up interface custs.900: No such device"), std::string::npos) << warn;
  EXPECT_EQ(service_->Interfaces().size(), 2u);
  auto summary = Only("RA interface list updated");
  for (const char* kv : {"total=2", "added=1", "removed=0", "failed=39"}) {
    EXPECT_TRUE(HasAttr(summary, kv)) << kv << " in " << summary;
  }

  // Names that left the list warn again when they come back; the others
  // stay quiet, and a repeated name counts once.
  sink_->Clear();
  std::vector<std::string> fewer(names.begin(), names.begin() + 20);
  service_->UpdateInterfaces(fewer);
  EXPECT_EQ(Count("failed to get interface info for RA"), 0u);
  names.push_back("custs.120");
  service_->UpdateInterfaces(names);
  EXPECT_EQ(Count("failed to get interface info for RA"), 21u);  // custs.120..139, custs.900
  EXPECT_EQ(service_->Interfaces().size(), 2u);
}

TEST_F(ServiceTest, PeriodicPassSendsCachedFramesAndCountsFailures) {
  // An empty set gives one DEBUG record and nothing at INFO.
  service_->SendPeriodicRAs();
  EXPECT_EQ(Count("periodic RA tick: no interfaces configured"), 1u);
  EXPECT_EQ(sink_->All().find("level=INFO"), std::string::npos) << sink_->All();

  lookup_->SetSimple("custs.100", 10);
  lookup_->SetSimple("custs.200", 20);
  service_->UpdateInterfaces({"custs.100", "custs.200"});
  const size_t lookups = lookup_->TotalCalls();
  sockets_->send_errors.emplace(20, Error("No such device"));
  sink_->Clear();

  service_->SendPeriodicRAs();
  EXPECT_EQ(lookup_->TotalCalls(), lookups) << "a pass must use the cached information";
  const auto sent = sockets_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Ifindex, 10);
  EXPECT_EQ(sent[0].Frame,
            BuildRAPacket(std::vector<uint8_t>{2, 0, 0, 0, 0, 10}, Bytes(A("fe80::a"))));
  // One socket serves the whole pass, a failed send included, and is closed.
  EXPECT_EQ(sockets_->opened(), 1);
  EXPECT_EQ(sockets_->closed(), 1);

  EXPECT_TRUE(HasAttr(Only("sending periodic RAs"), "interface_count=2"));
  auto ok = Only("sent periodic RA");
  for (const char* kv : {"interface=custs.100", "ifindex=10", "mac=02:00:00:00:00:0a",
                         "lladdr=fe80::a", "dst=ff02::1"}) {
    EXPECT_TRUE(HasAttr(ok, kv)) << kv << " in " << ok;
  }
  EXPECT_TRUE(HasAttr(Only("sent RA via AF_PACKET"), "packet_len=78"));
  auto failed = Only("failed to send periodic RA");
  EXPECT_NE(failed.find("level=ERROR"), std::string::npos);
  for (const char* kv :
       {"interface=custs.200", "ifindex=20", "mac=02:00:00:00:00:14", "lladdr=fe80::14"}) {
    EXPECT_TRUE(HasAttr(failed, kv)) << kv << " in " << failed;
  }
  EXPECT_NE(failed.find("error=\"sendto: No such device\""), std::string::npos) << failed;
  auto round = Only("periodic RA round complete");
  EXPECT_TRUE(HasAttr(round, "sent=1") && HasAttr(round, "failed=1")) << round;

  // Without the privilege to open packet sockets every send fails the same way.
  sockets_->OpenError = ErrnoError(EPERM);
  sink_->Clear();
  service_->SendPeriodicRAs();
  auto errors = sink_->WithMessage("failed to send periodic RA");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("error=\"creating AF_PACKET socket: Operation not permitted\""),
            std::string::npos)
      << errors[0];
  EXPECT_TRUE(HasAttr(Only("periodic RA round complete"), "failed=2"));
}

TEST_F(ServiceTest, RunWaitsAMinuteBeforeTheFirstPassAndMergesLateTicks) {
  lookup_->SetSimple("custs.100", 10);
  service_->UpdateInterfaces({"custs.100"});
  std::stop_source stop;
  std::jthread run([&] { service_->Run(stop.get_token()); });

  auto deadline = clock_.AwaitSleepers();
  ASSERT_TRUE(deadline.has_value());
  EXPECT_EQ(*deadline - clock_.start(), kPeriod);
  auto running = Only("RA service running (AF_PACKET mode)");
  EXPECT_TRUE(HasAttr(running, "interfaces=1") && HasAttr(running, "interface_list=[custs.100]"))
      << running;
  EXPECT_TRUE(sockets_->sent().empty()) << "nothing is sent at start";

  clock_.Advance(59s);
  ASSERT_TRUE(clock_.AwaitSleepers().has_value());
  EXPECT_TRUE(sockets_->sent().empty());

  // The first pass runs 150 s long: the tick at 120 s is kept and fires as
  // soon as it ends, the one at 180 s is dropped, and the next is at 240 s.
  int sends = 0;
  sockets_->on_send = [&](int) {
    if (++sends == 1) clock_.Advance(150s);
  };
  clock_.Advance(1s);
  deadline = clock_.AwaitSleepers();
  ASSERT_TRUE(deadline.has_value());
  EXPECT_EQ(sockets_->sent().size(), 2u);
  EXPECT_EQ(*deadline - clock_.start(), 4 * kPeriod);
  EXPECT_EQ(Count("periodic RA round complete"), 2u);

  stop.request_stop();
  run.join();
  EXPECT_EQ(Count("RA service stopping"), 1u);
  EXPECT_EQ(sockets_->sent().size(), 2u);
}

class DelayedTriggerTest : public ServiceTest {
 protected:
  DelayedTriggerTest() : ServiceTest(/*auto_clock=*/true) {}
};

TEST_F(DelayedTriggerTest, RetriesUntilTheLinkLocalAddressAppears) {
  // The address shows up 500 ms after the call: attempts run at 100, 300
  // and 500 ms, so the third succeeds after two waiting records.
  FakeLookup::Entry e;
  e.Link = {42, {2, 0, 0, 0, 0, 42}};
  e.Addrs = {{A("fe80::42"), 64}};
  e.AddrsFrom = clock_.Now() + 500ms;
  lookup_->Set("custs.100", e);

  service_->TriggerRADelayed("custs.100");
  ASSERT_TRUE(Eventually([&] { return Count("sent delayed RA") == 1; })) << sink_->All();
  const auto calls = lookup_->Calls("custs.100");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0] - clock_.start(), 100ms);
  EXPECT_EQ(calls[2] - clock_.start(), 500ms);
  auto waiting = sink_->WithMessage("waiting for link-local address");
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_TRUE(HasAttr(waiting[1], "attempt=2") && HasAttr(waiting[1], "interface=custs.100"))
      << waiting[1];
  EXPECT_NE(waiting[1].find("level=DEBUG"), std::string::npos);

  auto sending = Only("sending delayed RA for new interface");
  for (const char* kv : {"interface=custs.100", "ifindex=42", "mac=02:00:00:00:00:2a",
                         "lladdr=fe80::42", "dst=ff02::1"}) {
    EXPECT_TRUE(HasAttr(sending, kv)) << kv << " in " << sending;
  }
  ASSERT_EQ(sockets_->sent().size(), 1u);
  EXPECT_EQ(sockets_->sent()[0].Ifindex, 42);
  // The trigger stored the interface even though no update listed it.
  EXPECT_EQ(service_->Interfaces().at("custs.100").Index, 42);
}

TEST_F(DelayedTriggerTest, GivesUpAfterFiveAttempts) {
  lookup_->Set("custs.100", {{42, {2, 0, 0, 0, 0, 42}}, {}});
  service_->TriggerRADelayed("custs.100");
  ASSERT_TRUE(Eventually([&] { return Count("failed to get interface info after retries") == 1; }));
  const auto calls = lookup_->Calls("custs.100");
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls.back() - clock_.start(), 900ms);
  EXPECT_EQ(Count("waiting for link-local address"), 4u);
  auto warn = Only("failed to get interface info after retries");
  EXPECT_NE(warn.find("no link-local address on custs.100"), std::string::npos) << warn;
  EXPECT_TRUE(sockets_->sent().empty());
  EXPECT_TRUE(service_->Interfaces().empty());
}

TEST_F(DelayedTriggerTest, ReplacesACachedEntryAndReportsSendFailure) {
  // The interface was recreated under the same name: the update keeps the
  // old index, the trigger brings the new one.
  lookup_->SetSimple("custs.100", 10);
  service_->UpdateInterfaces({"custs.100"});
  lookup_->SetSimple("custs.100", 11);
  service_->UpdateInterfaces({"custs.100"});
  EXPECT_EQ(service_->Interfaces().at("custs.100").Index, 10);

  sockets_->send_errors.emplace(11, ErrnoError(ENETDOWN));
  service_->TriggerRADelayed("custs.100");
  ASSERT_TRUE(Eventually([&] { return Count("failed to send delayed RA") == 1; }));
  EXPECT_EQ(service_->Interfaces().at("custs.100").Index, 11);
  EXPECT_NE(Only("failed to send delayed RA").find("error=\"sendto: Network is down\""),
            std::string::npos);
  EXPECT_EQ(Count("sent delayed RA"), 0u);
}

TEST_F(DelayedTriggerTest, TwoTriggersSendTwice) {
  lookup_->SetSimple("custs.100", 10);
  service_->TriggerRADelayed("custs.100");
  service_->TriggerRADelayed("custs.100");
  ASSERT_TRUE(Eventually([&] { return Count("sent delayed RA") == 2; }));
  EXPECT_EQ(sockets_->sent().size(), 2u);
}

class StartRoundTest : public ServiceTest {
 protected:
  StartRoundTest() : ServiceTest(/*auto_clock=*/true) {}

  std::vector<int> SentIndexes() const {
    std::vector<int> out;
    for (const auto& s : sockets_->sent()) out.push_back(s.Ifindex);
    return out;
  }
};

TEST_F(StartRoundTest, TakesTheListAndAdvertisesOnceOnEachAsItsLinkLocalAppears) {
  // The set from construction holds custs.100, which the restore has since
  // recreated under a new index.
  lookup_->SetSimple("custs.100", 10);
  service_->UpdateInterfaces({"custs.100"});
  lookup_->SetSimple("custs.100", 11);
  lookup_->SetSimple("custs.200", 20);
  FakeLookup::Entry after_dad;
  after_dad.Link = {30, {2, 0, 0, 0, 0, 30}};
  after_dad.Addrs = {{A("fe80::30"), 64}};
  after_dad.AddrsFrom = clock_.Now() + 600ms;
  lookup_->Set("custs.300", after_dad);
  lookup_->Set("custs.400", {{40, {2, 0, 0, 0, 0, 40}}, {}});  // never gets one
  sink_->Clear();

  service_->AnnounceAtStart({}, {"custs.100", "custs.200", "custs.300", "custs.400", "custs.200"});

  EXPECT_EQ(SentIndexes(), (std::vector<int>{11, 20, 30}));
  EXPECT_EQ(sockets_->opened(), 1) << "one socket serves the whole round";
  EXPECT_EQ(sockets_->closed(), 1);
  EXPECT_EQ(sockets_->sent()[2].Frame,
            BuildRAPacket(std::vector<uint8_t>{2, 0, 0, 0, 0, 30}, Bytes(A("fe80::30"))));
  // Retries wait 250 ms, then twice as long each time up to 4 s.
  const auto late = lookup_->Calls("custs.300");
  ASSERT_EQ(late.size(), 3u);
  EXPECT_EQ(late[1] - clock_.start(), 250ms);
  EXPECT_EQ(late[2] - clock_.start(), 750ms);
  const auto never = lookup_->Calls("custs.400");
  ASSERT_EQ(never.size(), static_cast<size_t>(kStartAttempts));
  EXPECT_EQ(never.back() - clock_.start(), 250ms + 500ms + 1s + 2s + 5 * 4s);

  const auto set = service_->Interfaces();
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(set.at("custs.100").Index, 11);
  auto warn = Only("failed to get interface info after retries");
  EXPECT_TRUE(HasAttr(warn, "interface=custs.400")) << warn;
  EXPECT_NE(warn.find("no link-local address on custs.400"), std::string::npos) << warn;
  auto summary = Only("start-up RA round complete");
  for (const char* kv : {"interfaces=4", "sent=3", "failed=0", "unresolved=1"}) {
    EXPECT_TRUE(HasAttr(summary, kv)) << kv << " in " << summary;
  }

  // Periodic passes go on over the set the round built, from its cache.
  const size_t lookups = lookup_->TotalCalls();
  service_->SendPeriodicRAs();
  EXPECT_EQ(SentIndexes(), (std::vector<int>{11, 20, 30, 11, 20, 30}));
  EXPECT_EQ(lookup_->TotalCalls(), lookups);
}

TEST_F(StartRoundTest, AnInterfaceTheKernelLacksIsAskedForOnce) {
  // Waiting cannot bring it back (in vpp mode that is every name); it warns
  // at the end of the round like one that never got its address.
  lookup_->SetSimple("custs.100", 10);
  service_->AnnounceAtStart({}, {"custs.404", "custs.100"});
  EXPECT_EQ(lookup_->Calls("custs.404").size(), 1u);
  EXPECT_EQ(SentIndexes(), (std::vector<int>{10}));
  auto warn = Only("failed to get interface info after retries");
  EXPECT_TRUE(HasAttr(warn, "interface=custs.404")) << warn;
  EXPECT_NE(warn.find("looking up interface custs.404: No such device"), std::string::npos) << warn;
  auto summary = Only("start-up RA round complete");
  for (const char* kv : {"interfaces=2", "sent=1", "unresolved=1"}) {
    EXPECT_TRUE(HasAttr(summary, kv)) << kv << " in " << summary;
  }
  EXPECT_EQ(Count("waiting for link-local addresses"), 0u);
}

TEST_F(StartRoundTest, ManyInterfacesAreReadFromOneDump) {
  std::vector<std::string> names;
  for (int i = 0; i < static_cast<int>(kDumpFrom); ++i) {
    names.push_back(fmt::format("custs.{}", 100 + i));
    lookup_->SetSimple(names.back(), 100 + i);
  }
  FakeLookup::Entry after_dad;
  after_dad.Link = {30, {2, 0, 0, 0, 0, 30}};
  after_dad.Addrs = {{A("fe80::30"), 64}};
  after_dad.AddrsFrom = clock_.Now() + 100ms;
  lookup_->Set("custs.30", after_dad);
  names.push_back("custs.30");

  service_->AnnounceAtStart({}, names);

  // The first attempt reads all from one dump; the one left is asked for by
  // name on the next.
  EXPECT_EQ(lookup_->Dumps(), 1u);
  EXPECT_EQ(lookup_->TotalCalls(), 1u);
  EXPECT_EQ(lookup_->Calls("custs.30").size(), 1u);
  EXPECT_EQ(sockets_->sent().size(), names.size());
  EXPECT_EQ(sockets_->sent().back().Ifindex, 30);
  EXPECT_EQ(service_->Interfaces().size(), names.size());
  EXPECT_TRUE(HasAttr(Only("start-up RA round complete"), "unresolved=0"));
}

TEST_F(StartRoundTest, SendsOutsideTheLockAndCountsSendFailures) {
  lookup_->SetSimple("custs.100", 10);
  lookup_->SetSimple("custs.200", 20);
  sockets_->send_errors.emplace(20, ErrnoError(ENETDOWN));
  // While a frame goes out, the listener's update of the set must get
  // through. The writers outlive the send so a held lock fails the check
  // rather than hanging the test.
  std::vector<std::future<void>> writers;
  int blocked = 0;
  sockets_->on_send = [&](int) {
    writers.push_back(std::async(std::launch::async, [&] {
      std::vector<std::string> names;
      for (const auto& [name, info] : service_->Interfaces()) names.push_back(name);
      service_->UpdateInterfaces(names);
    }));
    if (writers.back().wait_for(5s) != std::future_status::ready) ++blocked;
  };

  service_->AnnounceAtStart({}, {"custs.100", "custs.200"});
  for (auto& w : writers) w.wait();
  EXPECT_EQ(writers.size(), 2u);
  EXPECT_EQ(blocked, 0);

  auto failed = Only("failed to send start-up RA");
  EXPECT_NE(failed.find("level=ERROR"), std::string::npos) << failed;
  EXPECT_TRUE(HasAttr(failed, "interface=custs.200")) << failed;
  EXPECT_NE(failed.find("error=\"sendto: Network is down\""), std::string::npos) << failed;
  auto summary = Only("start-up RA round complete");
  EXPECT_TRUE(HasAttr(summary, "sent=1") && HasAttr(summary, "failed=1")) << summary;
  // A failed send is not a failed lookup: the next periodic pass tries again.
  EXPECT_EQ(service_->Interfaces().size(), 2u);

  // A socket that cannot be opened fails each send, and each tries afresh.
  sockets_->on_send = nullptr;
  sockets_->OpenError = ErrnoError(EPERM);
  sink_->Clear();
  service_->AnnounceAtStart({}, {"custs.100", "custs.200"});
  auto errors = sink_->WithMessage("failed to send start-up RA");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[1].find("error=\"creating AF_PACKET socket: Operation not permitted\""),
            std::string::npos)
      << errors[1];
}

TEST_F(ServiceTest, StartRoundEndsQuietlyWhenStoppedWhileWaiting) {
  lookup_->Set("custs.100", {{10, {2, 0, 0, 0, 0, 10}}, {}});
  std::stop_source stop;
  std::jthread round([&] { service_->AnnounceAtStart(stop.get_token(), {"custs.100"}); });
  ASSERT_TRUE(clock_.AwaitSleepers().has_value());
  stop.request_stop();
  round.join();
  EXPECT_EQ(lookup_->Calls("custs.100").size(), 1u);
  EXPECT_EQ(Count("failed to get interface info after retries"), 0u);
  EXPECT_EQ(Count("start-up RA round complete"), 0u);
}

TEST_F(ServiceTest, InterfaceEventsDuringTheStartRoundLeaveItsNamesToIt) {
  // With many recorded interfaces not up yet, an interface event while the
  // round waits would otherwise warn about every one of them.
  lookup_->Set("custs.100", {{10, {2, 0, 0, 0, 0, 10}}, {}});
  std::stop_source stop;
  std::jthread round([&] { service_->AnnounceAtStart(stop.get_token(), {"custs.100"}); });
  ASSERT_TRUE(clock_.AwaitSleepers().has_value());
  service_->UpdateInterfaces({"custs.100", "custs.900"});
  auto warn = Only("failed to get interface info for RA");
  EXPECT_TRUE(HasAttr(warn, "interface=custs.900")) << warn;
  stop.request_stop();
  round.join();
}

// Names come in batches that repeat themselves and the set; each is kept
// once, and removal keeps the rest findable.
TEST(NameSetTest, AddsBatchesOnceAndErases) {
  NameSet set;
  set.Add({"custs.300", "custs.100", "custs.300"});
  set.Add({"custs.200", "custs.100", "a-name-longer-than-twenty-three"});
  set.Add({});
  EXPECT_EQ(set.size(), 4u);
  for (std::string_view n :
       {"custs.100", "custs.200", "custs.300", "a-name-longer-than-twenty-three"}) {
    EXPECT_TRUE(set.Contains(n)) << n;
  }
  EXPECT_FALSE(set.Contains("custs.10"));
  set.EraseIf([](std::string_view n) { return n == "custs.200" || n.size() > 20; });
  EXPECT_EQ(set.size(), 2u);
  EXPECT_FALSE(set.Contains("custs.200"));
  EXPECT_TRUE(set.Contains("custs.100"));
  EXPECT_TRUE(set.Contains("custs.300"));
  set.Add({"custs.250"});  // between the two left
  EXPECT_TRUE(set.Contains("custs.250"));
  EXPECT_TRUE(set.Contains("custs.300"));
}

}  // namespace
}  // namespace marrowgate::ra
