// The real sender on a real kernel: a veth pair between two private network
// namespaces, the peer end accepting router advertisements.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "base/process.h"
#include "base/steady_clock.h"
#include "base/unique_fd.h"
#include "config/config.h"
#include "ra/native_ra.h"
#include "ra/packet.h"
#include "ra/service.h"
#include "tests/fakes/fake_ra.h"

namespace marrowgate::ra {
namespace {

// A static lives until the program ends, so services and the threads they start can keep the
// reference beyond the test that asked for it.
const SteadyClock& RealClock() {
  static const RealSteadyClock clock;
  return clock;
}

using testing::Eventually;

// Runs a program without a shell; returns whether it exited 0 and its output.
std::pair<bool, std::string> RunProgram(const std::vector<std::string>& argv) {
  // The first element is the program and the rest are its arguments, so argv must not be empty.
  ProcessResult r = PosixProcessRunner().Run(argv[0], {argv.begin() + 1, argv.end()});
  return {r.Status.has_value(), std::move(r.Output)};
}

// Runs `fn` on a thread that has entered network namespace `ns`; threads
// it starts stay in that namespace.
template <typename Fn>
void InNetns(const std::string& ns, Fn fn) {
  // setns moves only the calling thread, so a thread made for the purpose leaves the test's own
  // thread in its original namespace.
  std::thread t([&] {
    UniqueFd fd(::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    // A failed ASSERT returns from this lambda alone: fn is skipped and the failure recorded, but
    // the caller carries on after the join.
    ASSERT_TRUE(fd.valid()) << ns;
    // Naming the namespace kind makes the kernel refuse a descriptor that is not a network
    // namespace.
    ASSERT_EQ(::setns(fd.get(), CLONE_NEWNET), 0) << ns;
    fn();
  });
  // Joining before the return is what lets the lambda, and fn with it, use the caller's locals by
  // reference. Sockets opened in fn stay in the namespace after the thread has ended.
  t.join();
}

// Two namespaces joined by veth pairs: custs.100 on the router side with
// MAC 02:00:00:00:00:01 and no address until told, sub0 on the subscriber
// side with accept_ra on; AddLink joins more pairs the same way.
class VethPair {
 public:
  VethPair() {
    // The process id separates test processes running side by side and the counter separates pairs
    // within one process; process 4242 would get mgra-r-4242-0 first.
    static std::atomic<int> counter{0};
    const std::string id = std::to_string(::getpid()) + "-" + std::to_string(counter++);
    router = "mgra-r-" + id;
    subscriber = "mgra-s-" + id;
    Must({"ip", "netns", "add", router});
    Must({"ip", "netns", "add", subscriber});
    AddLink("custs.100", "02:00:00:00:00:01", "sub0");
  }
  // Removing a namespace takes its veth ends with it. Results are ignored, so the second removal
  // is tried even if the first fails. Objects with sockets in these namespaces should be declared
  // after the pair, so that they close first.
  ~VethPair() {
    RunProgram({"ip", "netns", "del", router});
    RunProgram({"ip", "netns", "del", subscriber});
  }
  void AddLink(const std::string& dev, const std::string& mac, const std::string& peer) {
    Must({"ip", "-n", router, "link", "add", dev, "address", mac, "type", "veth", "peer", "name",
          peer, "netns", subscriber});
    // Set while the link is still down; otherwise the kernel would give it a link-local address of
    // its own on coming up, and tests that need the address missing would fail.
    Must({"ip", "-n", router, "link", "set", dev, "addrgenmode", "none"});
    // With accept_ra at 1 the kernel takes advertisements only on an interface that does not
    // forward, so forwarding is turned off first. Both settings are in place before the link comes
    // up.
    Must({"ip", "netns", "exec", subscriber, "sysctl", "-q", "-w",
          "net.ipv6.conf." + peer + ".forwarding=0"});
    Must({"ip", "netns", "exec", subscriber, "sysctl", "-q", "-w",
          "net.ipv6.conf." + peer + ".accept_ra=1"});
    Must({"ip", "-n", subscriber, "link", "set", peer, "up"});
    Must({"ip", "-n", router, "link", "set", dev, "up"});
  }
  void AddLinkLocal(const std::string& dev = "custs.100", const std::string& addr = "fe80::1") {
    // nodad skips duplicate address detection, so the address is usable at once and does not start
    // out tentative.
    Must({"ip", "-n", router, "addr", "add", addr + "/64", "dev", dev, "nodad"});
  }
  // Reports a failure without stopping, since the constructor calls it and ASSERT macros cannot be
  // used there. The message reads argv[1], so a command needs at least two words.
  void Must(const std::vector<std::string>& argv) {
    auto [ok, out] = RunProgram(argv);
    if (!ok) ADD_FAILURE() << argv[0] << " " << argv[1] << " ... failed: " << out;
  }

  std::string router, subscriber;
};

// An AF_PACKET socket on `dev` collecting IPv6 frames.
class Capture {
 public:
  explicit Capture(const std::string& ns, const std::string& dev = "sub0") {
    // A packet socket belongs to the namespace of the thread that creates it, and interface names
    // are looked up there too, so both steps have to run inside ns.
    InNetns(ns, [&] {
      // SOCK_RAW keeps the Ethernet header in what is received; the offsets in NextRA count from
      // it.
      fd_.Reset(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_IPV6)));
      ASSERT_TRUE(fd_.valid());
      sockaddr_ll addr{};
      addr.sll_family = AF_PACKET;
      addr.sll_protocol = htons(ETH_P_IPV6);
      addr.sll_ifindex = static_cast<int>(::if_nametoindex(dev.c_str()));
      ASSERT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
      // A 100 ms receive timeout lets the loop in NextRA wake on a quiet link and check its
      // deadline.
      timeval tv{0, 100'000};
      ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    });
  }
  // The next router advertisement received, waiting up to 5 s.
  std::optional<std::vector<uint8_t>> NextRA() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<uint8_t> buf(2048);
    while (std::chrono::steady_clock::now() < until) {
      sockaddr_ll from{};
      socklen_t len = sizeof(from);
      const ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
      // A timeout gives n below zero and just leads to another turn. The socket also sees frames
      // that this end sends itself, which must not count as received.
      if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
      // After 14 bytes of Ethernet header, the IPv6 next-header field is at 14 + 6 = 20 and, past
      // the 40-byte IPv6 header, the ICMPv6 type is at 54. 58 is ICMPv6 and 134 a router
      // advertisement. The length check comes first so that stale bytes from an earlier frame are
      // not read.
      if (n > 54 && buf[20] == 58 && buf[54] == 134)
        return std::vector<uint8_t>(buf.begin(), buf.begin() + n);
    }
    return std::nullopt;
  }

 private:
  UniqueFd fd_;
};

// The defaults describe custs.100. Since the frame comes from BuildRAPacket, a match shows that
// the right MAC and address were used and arrived intact, not that the packet format itself is
// right.
std::vector<uint8_t> ReferenceFrame(uint8_t mac_last = 0x01, const char* ll = "fe80::1") {
  const std::vector<uint8_t> mac = {0x02, 0, 0, 0, 0, mac_last};
  return BuildRAPacket(mac, ParseAddr(ll)->bytes());
}

class RealKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no namespace command is tried without
    // the rights for it.
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root to create network namespaces and packet sockets";
  }
};

TEST_F(RealKernel, DelayedAndPeriodicFramesReachThePeerWhichAcceptsTheRouter) {
  VethPair net;
  // Opened before the service starts, so the first frame waits in the socket's queue however late
  // it is read.
  Capture capture(net.subscriber);
  auto sink = std::make_shared<MemoryLogSink>();
  std::unique_ptr<Service> service;

  // The trigger starts before the link-local address exists and finds it
  // on a later attempt.
  InNetns(net.router, [&] {
    // Created inside the router's namespace so that the threads it starts inherit it; the service
    // itself outlives this short-lived thread.
    service = NewService(Logger(sink, LogLevel::kDebug), RealClock());
    service->TriggerRADelayed("custs.100");
  });
  // Only once an attempt has missed the address is it added.
  ASSERT_TRUE(Eventually([&] {
    return !sink->WithMessage("waiting for link-local address").empty();
  })) << sink->All();
  net.AddLinkLocal();
  ASSERT_TRUE(Eventually([&] { return sink->WithMessage("sent delayed RA").size() == 1; }))
      << sink->All();

  auto frame = capture.NextRA();
  ASSERT_TRUE(frame.has_value()) << "no router advertisement reached sub0";
  EXPECT_EQ(*frame, ReferenceFrame());
  const auto info = service->Interfaces().at("custs.100");
  EXPECT_EQ(FormatMAC(info.Mac), "02:00:00:00:00:01");
  EXPECT_EQ(AddrFromBytes(info.LlAddr).ToString(), "fe80::1");

  // The subscriber's kernel took the sender as its default router.
  std::smatch m;
  // Declared outside the lambda because m points into this string, and m[1] is read after the wait
  // has ended.
  std::string routes;
  ASSERT_TRUE(Eventually([&] {
    routes = RunProgram({"ip", "-n", net.subscriber, "-6", "route", "show", "default"}).second;
    return std::regex_search(
        routes, m, std::regex(R"(default via fe80::1 dev sub0 proto ra .*expires (\d+)sec)"));
  })) << routes;
  // The kernel shows the seconds left, which fall as time passes, so a range is checked; the
  // margin of 100 s allows for a slow machine.
  const int expires = std::stoi(m[1]);
  EXPECT_GT(expires, 1700);
  EXPECT_LE(expires, 1800);

  // A periodic pass sends the same frame from the cached entry.
  InNetns(net.router, [&] { service->SendPeriodicRAs(); });
  frame = capture.NextRA();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(*frame, ReferenceFrame());
  EXPECT_EQ(sink->WithMessage("periodic RA round complete").size(), 1u);
  EXPECT_NE(sink->WithMessage("periodic RA round complete")[0].find(" sent=1 failed=0"),
            std::string::npos);
  service.reset();
}

TEST_F(RealKernel, LookupFailuresFromTheKernel) {
  VethPair net;
  InNetns(net.router, [&] {
    auto service = NewService(Logger(), RealClock());
    EXPECT_EQ(service->GetIfaceInfo("nosuch0").error().Text(),
              "looking up interface nosuch0: No such device");
    // The link exists and is up, but AddLink turned off address generation and this test adds no
    // address, so the lookup gets as far as the address and fails there.
    EXPECT_EQ(service->GetIfaceInfo("custs.100").error().Text(),
              "no link-local address on custs.100 (interface may not be up)");
    // A bad index makes the send itself fail.
    const std::vector<uint8_t> mac = {2, 0, 0, 0, 0, 1};
    // No interface has this index, so the kernel refuses the send. The name plays no part in the
    // expected error.
    auto st = service->SendRA("gone", 999999, mac, ParseAddr("fe80::1")->bytes());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "sendto: No such device or address");
  });
}

TEST_F(RealKernel, OneDumpShowsWhatTheLookupsPerNameShow) {
  VethPair net;
  net.AddLink("custs.101", "02:00:00:00:00:02", "sub1");
  net.AddLinkLocal();
  net.AddLinkLocal("custs.100", "fe80::7");
  net.Must({"ip", "-n", net.router, "addr", "add", "2001:db8::1/64", "dev", "custs.100", "nodad"});
  // An IPv4 address that the dump must leave out, while the lookup by name returns it.
  net.Must({"ip", "-n", net.router, "addr", "add", "192.0.2.1/24", "dev", "custs.100"});
  InNetns(net.router, [&] {
    auto lookup = NewNetlinkInterfaceLookup();
    auto all = lookup->AllLinks();
    ASSERT_TRUE(all.has_value()) << all.error().Text();
    // custs.101 was given no address, so it also checks that a link with an empty address list
    // still appears in the dump.
    for (const char* name : {"custs.100", "custs.101", "lo"}) {
      ASSERT_TRUE(all->contains(name)) << name;
      const LinkAddresses& dumped = all->at(name);
      auto link = lookup->LinkByName(name);
      ASSERT_TRUE(link.has_value()) << name;
      EXPECT_EQ(dumped.Link.Index, link->Index) << name;
      EXPECT_EQ(dumped.Link.HardwareAddr, link->HardwareAddr) << name;
      auto addrs = lookup->Addresses(*link);
      ASSERT_TRUE(addrs.has_value()) << name;
      // The dump holds the IPv6 ones, in the kernel's order.
      std::vector<std::string> want, got;
      for (const auto& a : *addrs) {
        // Only the lookup's side is filtered. The dump is compared as it stands, so an IPv4 entry
        // in it or a different order would fail the test.
        if (!a.Addr.Is4()) want.push_back(fmt::format("{}/{}", a.Addr.ToString(), *a.PrefixLen));
      }
      for (const auto& a : dumped.Addrs) {
        got.push_back(fmt::format("{}/{}", a.Addr.ToString(), *a.PrefixLen));
      }
      EXPECT_EQ(got, want) << name;
    }
    // fe80::1, fe80::7 and 2001:db8::1.
    EXPECT_EQ(all->at("custs.100").Addrs.size(), 3u);
    EXPECT_FALSE(all->contains("sub0")) << "the peer lives in the other namespace";
  });
}

TEST_F(RealKernel, InterfacesPresentAtStartGetAnRAWithoutAnyOtherEvent) {
  VethPair net;
  net.AddLink("custs.101", "02:00:00:00:00:02", "sub1");
  net.AddLinkLocal();  // custs.100 is ready at start, custs.101 not yet
  // Both captures open before the sender starts, as custs.100 may get its frame at once.
  Capture sub0(net.subscriber, "sub0");
  Capture sub1(net.subscriber, "sub1");
  auto sink = std::make_shared<MemoryLogSink>();
  config::Config cfg = config::Default();
  cfg.RAMode = "native";
  std::stop_source root;
  std::unique_ptr<NativeRA> ra;
  InNetns(net.router, [&] {
    // Built and started on the namespace thread, so that threads begun here look up and send in
    // the router's namespace.
    ra = std::make_unique<NativeRA>(
        cfg,
        [] {
          return std::vector<std::string>{"custs.100", "custs.101"};
        },
        Logger(sink, LogLevel::kDebug),
        [](Logger l) { return NewService(std::move(l), RealClock()); });
    ra->Start(root.get_token());
  });

  auto frame = sub0.NextRA();
  ASSERT_TRUE(frame.has_value()) << "no router advertisement reached sub0\n" << sink->All();
  EXPECT_EQ(*frame, ReferenceFrame());
  // custs.101 gains its link-local address only after the round looked once.
  ASSERT_TRUE(Eventually([&] {
    return !sink->WithMessage("waiting for link-local addresses").empty();
  })) << sink->All();
  // Added only after a round has been seen waiting, which proves that the sender looks again and
  // does not give up on an interface that was not ready.
  net.AddLinkLocal("custs.101", "fe80::2");
  frame = sub1.NextRA();
  ASSERT_TRUE(frame.has_value()) << "no router advertisement reached sub1\n" << sink->All();
  EXPECT_EQ(*frame, ReferenceFrame(0x02, "fe80::2"));
  ASSERT_TRUE(Eventually([&] { return !sink->WithMessage("start-up RA round complete").empty(); }));
  // sent=2 counts both the interface that was ready and the one that became ready later;
  // unresolved=0 means that neither was abandoned.
  const auto summary = sink->WithMessage("start-up RA round complete")[0];
  EXPECT_TRUE(testing::HasAttr(summary, "sent=2") && testing::HasAttr(summary, "unresolved=0"))
      << summary;

  // Both subscribers now have their default route through the router.
  std::string routes;
  EXPECT_TRUE(Eventually([&] {
    routes = RunProgram({"ip", "-n", net.subscriber, "-6", "route", "show", "default"}).second;
    return routes.find("via fe80::1 dev sub0 proto ra") != std::string::npos &&
           routes.find("via fe80::2 dev sub1 proto ra") != std::string::npos;
  })) << routes;
  // Stops the sender and destroys it while the namespaces and captures still exist.
  root.request_stop();
  ra.reset();
}

}  // namespace
}  // namespace marrowgate::ra
