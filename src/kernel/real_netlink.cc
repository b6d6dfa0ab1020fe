#include "kernel/real_netlink.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>

#include "kernel/messages.h"

namespace marrowgate::kernel {

// ---- RealNetlink ----

namespace {

// Requests per batch: their answers (error answers quote the request) must
// fit the socket's default receive buffer.
constexpr size_t kBatchSize = 64;

}  // namespace

std::optional<NetlinkSocket> RealNetlink::Acquire(Error* err) {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      NetlinkSocket sock = std::move(idle_.back());
      idle_.pop_back();
      return sock;
    }
  }
  auto opened = NetlinkSocket::Open();
  if (!opened) {
    *err = opened.error();
    return std::nullopt;
  }
  return std::move(*opened);
}

void RealNetlink::Release(NetlinkSocket sock) {
  if (!sock.healthy()) return;
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(sock));
}

Status RealNetlink::Do(std::vector<uint8_t> request, const NetlinkSocket::OnMessage& on_message) {
  Error err;
  auto sock = Acquire(&err);
  if (!sock) return std::unexpected(err);
  Status result = sock->Transact(request, on_message);
  Release(std::move(*sock));
  return result;
}

std::vector<Status> RealNetlink::DoMany(std::vector<Result<std::vector<uint8_t>>> requests) {
  std::vector<Status> out(requests.size());
  Error err;
  auto sock = Acquire(&err);
  size_t i = 0;
  while (i < requests.size()) {
    std::vector<std::vector<uint8_t>> chunk;
    std::vector<size_t> slots;
    for (; i < requests.size() && chunk.size() < kBatchSize; ++i) {
      if (!requests[i]) {
        out[i] = std::unexpected(requests[i].error());
        continue;
      }
      chunk.push_back(std::move(*requests[i]));
      slots.push_back(i);
    }
    if (chunk.empty()) continue;
    Result<std::vector<Status>> answers = sock ? sock->TransactBatch(chunk) : std::unexpected(err);
    for (size_t j = 0; j < slots.size(); ++j) {
      out[slots[j]] = answers ? (*answers)[j] : Status(std::unexpected(answers.error()));
    }
    if (sock && !sock->healthy()) {
      // The rest go out on a fresh socket.
      sock.reset();
      sock = Acquire(&err);
    }
  }
  if (sock) Release(std::move(*sock));
  return out;
}

std::vector<Status> RealNetlink::RouteAddMany(std::span<const Route> routes) {
  std::vector<Result<std::vector<uint8_t>>> requests;
  requests.reserve(routes.size());
  for (const Route& r : routes) requests.push_back(RouteAddRequest(r));
  return DoMany(std::move(requests));
}

std::vector<Status> RealNetlink::NeighSetMany(std::span<const Neigh> neighs) {
  std::vector<Result<std::vector<uint8_t>>> requests;
  requests.reserve(neighs.size());
  for (const Neigh& n : neighs) requests.push_back(NeighSetRequest(n));
  return DoMany(std::move(requests));
}

Status RealNetlink::LinkAdd(const Link& link) { return Do(LinkAddRequest(link)); }

Result<Link> RealNetlink::GetLink(int index, const std::string& name) {
  std::optional<Link> found;
  auto status = Do(LinkGetRequest(index, name), [&](const nlmsghdr* nlh) -> Status {
    if (nlh->nlmsg_type != RTM_NEWLINK) return {};
    auto link = DecodeLink(nlh);
    if (!link) return std::unexpected(link.error());
    found = std::move(*link);
    return {};
  });
  if (!status) return std::unexpected(status.error());
  if (!found) return Fail("Link not found");
  return std::move(*found);
}

Result<Link> RealNetlink::LinkByIndex(int index) {
  if (index <= 0) return Fail("Link not found");
  return GetLink(index, "");
}

Result<Link> RealNetlink::LinkByName(const std::string& name) { return GetLink(0, name); }

Result<std::vector<Link>> RealNetlink::LinkList() {
  std::vector<Link> links;
  auto status = Do(LinkDumpRequest(), [&](const nlmsghdr* nlh) -> Status {
    if (nlh->nlmsg_type != RTM_NEWLINK) return {};
    auto link = DecodeLink(nlh);
    if (!link) return std::unexpected(link.error());
    links.push_back(std::move(*link));
    return {};
  });
  if (!status) return std::unexpected(status.error());
  return links;
}

Status RealNetlink::LinkSetUp(const Link& link) { return Do(LinkSetUpRequest(link.Index)); }

Result<std::vector<Neigh>> RealNetlink::DumpNeighbors(int family, int link_index) {
  std::vector<Neigh> out;
  auto status = Do(NeighDumpRequest(family, link_index), [&](const nlmsghdr* nlh) -> Status {
    if (nlh->nlmsg_type != RTM_NEWNEIGH) return {};
    auto neigh = DecodeNeigh(nlh);
    if (!neigh) return std::unexpected(neigh.error());
    // The kernel may ignore the interface filter; keep only what was asked.
    if (neigh->Family != family) return {};
    if (link_index > 0 && neigh->LinkIndex != link_index) return {};
    out.push_back(std::move(*neigh));
    return {};
  });
  if (!status) return std::unexpected(status.error());
  return out;
}

Result<std::vector<Neigh>> RealNetlink::NeighList(int link_index, int family) {
  if (link_index <= 0) return std::vector<Neigh>{};
  return DumpNeighbors(family, link_index);
}

Result<std::vector<Neigh>> RealNetlink::NeighListAll(int family) { return DumpNeighbors(family, 0); }

Status RealNetlink::NeighSet(const Neigh& neigh) { return Do(NeighSetRequest(neigh)); }

Status RealNetlink::RouteAdd(const Route& route) {
  auto request = RouteAddRequest(route);
  if (!request) return std::unexpected(request.error());
  return Do(std::move(*request));
}

Result<std::vector<Route>> RealNetlink::DumpRoutes(int family, int link_index) {
  std::vector<Route> out;
  auto status = Do(RouteDumpRequest(family), [&](const nlmsghdr* nlh) -> Status {
    if (nlh->nlmsg_type != RTM_NEWROUTE) return {};
    auto route = DecodeRoute(nlh);
    if (!route) return std::unexpected(route.error());
    if (route->Table != kRtTableMain || (route->Flags & RTM_F_CLONED)) return {};
    if (link_index > 0 && route->LinkIndex != link_index) return {};
    out.push_back(std::move(*route));
    return {};
  });
  if (!status) return std::unexpected(status.error());
  return out;
}

Result<std::vector<Route>> RealNetlink::RouteList(const Link& link, int family) {
  if (link.Index <= 0) return std::vector<Route>{};
  return DumpRoutes(family, link.Index);
}

Result<std::vector<Route>> RealNetlink::RouteListAll(int family) { return DumpRoutes(family, 0); }

// ---- RealSubscriber ----

namespace {

constexpr size_t kEventBufferSize = 64 * 1024;

// What a subscription does with a message it cannot use.
enum class OnBadMessage { kSkip, kEnd };

Result<UniqueFd> OpenSubscription(std::initializer_list<unsigned> groups) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return std::unexpected(ErrnoError(errno));
  int size = RealSubscriber::kReceiveBufferBytes;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0) {
    return std::unexpected(ErrnoError(errno));
  }
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    return std::unexpected(ErrnoError(errno));
  }
  for (unsigned group : groups) {
    if (::setsockopt(fd.get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) < 0) {
      return std::unexpected(ErrnoError(errno));
    }
  }
  return fd;
}

// Reads the socket and hands each decoded update to the queue until `ctx`
// or the subscriber's own stop fires, or the socket fails; then closes both.
template <typename T, typename Decode>
void ReceiveLoop(UniqueFd sock, UniqueFd wake, QueuePtr<T> queue, std::stop_token ctx,
                 std::stop_token own, Decode decode, OnBadMessage on_bad) {
  std::stop_source stop;
  auto raise = [&] {
    stop.request_stop();
    ::eventfd_write(wake.get(), 1);
  };
  std::stop_callback on_ctx(ctx, raise);
  std::stop_callback on_own(own, raise);
  std::vector<uint8_t> buf(kEventBufferSize);
  bool running = true;
  while (running && !stop.stop_requested()) {
    pollfd fds[2] = {{sock.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    ssize_t n = ::recv(sock.get(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;  // ENOBUFS: the kernel dropped events; the subscription is over
    }
    if (static_cast<size_t>(n) > buf.size()) {
      if (on_bad == OnBadMessage::kEnd) break;
      continue;
    }
    const void* p = buf.data();
    int len = static_cast<int>(n);
    for (auto* nlh = static_cast<const nlmsghdr*>(p); mnl_nlmsg_ok(nlh, len);
         nlh = mnl_nlmsg_next(nlh, &len)) {
      if (nlh->nlmsg_type == NLMSG_DONE || nlh->nlmsg_type == NLMSG_NOOP) continue;
      if (nlh->nlmsg_type == NLMSG_ERROR) {
        auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
        if (err->error != 0 && on_bad == OnBadMessage::kEnd) {
          running = false;
          break;
        }
        continue;
      }
      std::optional<T> update = decode(nlh);
      if (!update) {
        if (on_bad == OnBadMessage::kEnd) {
          running = false;
          break;
        }
        continue;
      }
      if (!queue->Put(std::move(*update), stop.get_token())) {
        running = false;
        break;
      }
    }
  }
  sock.Reset();
  queue->Close();
}

template <typename T, typename Decode>
Result<std::pair<QueuePtr<T>, std::jthread>> Subscribe(std::stop_token ctx,
                                                       std::initializer_list<unsigned> groups,
                                                       Decode decode, OnBadMessage on_bad) {
  auto sock = OpenSubscription(groups);
  if (!sock) return std::unexpected(sock.error());
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(ErrnoError(errno));
  auto queue = std::make_shared<UpdateQueue<T>>();
  std::jthread task([sock = std::move(*sock), wake = std::move(wake), queue, ctx, decode,
                     on_bad](std::stop_token own) mutable {
    ReceiveLoop<T>(std::move(sock), std::move(wake), queue, ctx, own, decode, on_bad);
  });
  return std::make_pair(std::move(queue), std::move(task));
}

}  // namespace

RealSubscriber::~RealSubscriber() {
  std::lock_guard lock(mu_);
  for (auto& t : tasks_) t.request_stop();
  tasks_.clear();  // joins
}

void RealSubscriber::Adopt(std::jthread task) {
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(task));
}

Result<QueuePtr<LinkUpdate>> RealSubscriber::SubscribeLink(std::stop_token ctx) {
  auto decode = [](const nlmsghdr* nlh) -> std::optional<LinkUpdate> {
    auto link = DecodeLink(nlh);
    if (!link) return std::nullopt;
    return LinkUpdate{.Type = nlh->nlmsg_type, .Link = std::move(*link)};
  };
  auto sub = Subscribe<LinkUpdate>(ctx, {RTNLGRP_LINK}, decode, OnBadMessage::kSkip);
  if (!sub) return std::unexpected(sub.error());
  Adopt(std::move(sub->second));
  return std::move(sub->first);
}

Result<QueuePtr<NeighUpdate>> RealSubscriber::SubscribeNeigh(std::stop_token ctx) {
  auto decode = [](const nlmsghdr* nlh) -> std::optional<NeighUpdate> {
    auto neigh = DecodeNeigh(nlh);
    if (!neigh) return std::nullopt;
    return NeighUpdate{.Type = nlh->nlmsg_type, .Neigh = std::move(*neigh)};
  };
  auto sub = Subscribe<NeighUpdate>(ctx, {RTNLGRP_NEIGH}, decode, OnBadMessage::kEnd);
  if (!sub) return std::unexpected(sub.error());
  Adopt(std::move(sub->second));
  return std::move(sub->first);
}

Result<QueuePtr<RouteUpdate>> RealSubscriber::SubscribeRoute(std::stop_token ctx) {
  auto decode = [](const nlmsghdr* nlh) -> std::optional<RouteUpdate> {
    auto route = DecodeRoute(nlh);
    if (!route) return std::nullopt;
    return RouteUpdate{.Type = nlh->nlmsg_type, .Flags = nlh->nlmsg_flags, .Route = std::move(*route)};
  };
  auto sub = Subscribe<RouteUpdate>(ctx, {RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE}, decode,
                                    OnBadMessage::kSkip);
  if (!sub) return std::unexpected(sub.error());
  Adopt(std::move(sub->second));
  return std::move(sub->first);
}

}  // namespace marrowgate::kernel
