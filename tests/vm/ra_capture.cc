// Prints one line for every IPv6 router advertisement that arrives on an
// interface, with the VLAN tags it carried on the wire:
//
//   ra tags=88a8:200,8100:30 src=02:00:00:00:00:01
//
// Usage: mg_vm_ra_capture <interface> <seconds>. Runs until the time is up or
// SIGTERM/SIGINT arrives. The VM tests run it on the far end of the trunk.
#include <arpa/inet.h>
#include <fmt/core.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

constexpr uint16_t kTpid8021Q = 0x8100;
constexpr uint16_t kTpid8021AD = 0x88a8;
constexpr uint8_t kIcmpv6 = 58;
constexpr uint8_t kRouterAdvertisement = 134;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The line for a frame that is a router advertisement, or empty text.
std::string Describe(const std::vector<uint8_t>& f) {
  size_t off = 12;
  std::string tags;
  while (off + 4 <= f.size()) {
    const uint16_t type = Be16(&f[off]);
    if (type != kTpid8021Q && type != kTpid8021AD) break;
    if (!tags.empty()) tags += ",";
    tags += fmt::format("{:04x}:{}", type, Be16(&f[off + 2]) & 0x0fff);
    off += 4;
  }
  if (off + 2 > f.size() || Be16(&f[off]) != ETH_P_IPV6) return "";
  off += 2;
  // IPv6 header: next header at 6, then the ICMPv6 type right after 40 bytes.
  if (off + 41 > f.size() || f[off + 6] != kIcmpv6 || f[off + 40] != kRouterAdvertisement)
    return "";
  return fmt::format("ra tags={} src={:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}",
                     tags.empty() ? "none" : tags, f[6], f[7], f[8], f[9], f[10], f[11]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: {} <interface> <seconds>\n", argv[0]);
    return 2;
  }
  const unsigned ifindex = if_nametoindex(argv[1]);
  if (ifindex == 0) {
    fmt::print(stderr, "no interface {}: {}\n", argv[1], strerror(errno));
    return 1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(argv[2]));

  marrowgate::UniqueFd fd(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
  if (!fd) {
    fmt::print(stderr, "packet socket: {}\n", strerror(errno));
    return 1;
  }
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(ETH_P_ALL);
  addr.sll_ifindex = static_cast<int>(ifindex);
  // The kernel may hand over the outer tag beside the frame rather than in it.
  const int on = 1;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      setsockopt(fd.get(), SOL_PACKET, PACKET_AUXDATA, &on, sizeof on) != 0) {
    fmt::print(stderr, "binding to {}: {}\n", argv[1], strerror(errno));
    return 1;
  }
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  // Ready: the caller may start sending.
  fmt::print("listening on {}\n", argv[1]);
  std::fflush(stdout);

  std::vector<uint8_t> buf(65536);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
  while (!g_stop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd.get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 200))) <= 0) continue;

    sockaddr_ll from{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd.get(), &msg, MSG_DONTWAIT);
    if (n < 14 || from.sll_pkttype == PACKET_OUTGOING) continue;

    std::vector<uint8_t> frame(buf.begin(), buf.begin() + n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA) continue;
      tpacket_auxdata aux;
      std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
      if (!(aux.tp_status & TP_STATUS_VLAN_VALID)) continue;
      const uint16_t tpid =
          (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) ? aux.tp_vlan_tpid : kTpid8021Q;
      const uint8_t tag[4] = {static_cast<uint8_t>(tpid >> 8), static_cast<uint8_t>(tpid),
                              static_cast<uint8_t>(aux.tp_vlan_tci >> 8),
                              static_cast<uint8_t>(aux.tp_vlan_tci)};
      frame.insert(frame.begin() + 12, tag, tag + 4);
    }
    if (const std::string line = Describe(frame); !line.empty()) {
      fmt::print("{}\n", line);
      std::fflush(stdout);
    }
  }
  return 0;
}
