/*
 * Each kernel operation here builds a request, exchanges it on a pooled netlink socket and decodes
 * the replies into plain records. Single requests go through Do, batches through DoMany, and dumps
 * wrap Do in RetryDump so that a disturbed listing starts again. The socket pool is the state
 * these calls share, and its mutex is held only while a socket is taken or put back. Subscriptions
 * follow another path: a multicast socket is opened, a receive task is started on it, and Adopt
 * keeps the task's thread while the caller gets its queue.
 */
#include "kernel/real_netlink.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>

#include "kernel/errors.h"
#include "kernel/messages.h"
#include "netlink/socket.h"

namespace marrowgate::kernel {

// ---- RealNetlink ----

namespace {

// Attempts of a dump that a concurrent change keeps disturbing.
constexpr int kDumpAttempts = 3;

// Runs a dump with a fresh result each time it has to be started over.
template <typename Attempt>
Status RetryDump(Attempt attempt) {
  for (int i = 1;; ++i) {
    Status s = attempt();
    // Only EINTR leads to another attempt. With three attempts, EINTR on the first two is retried,
    // while on the third it is returned to the caller like any other error.
    if (s || s.error().code() != EINTR || i == kDumpAttempts) return s;
  }
}

// Requests per batch: their answers (error answers quote the request) must
// fit the socket's default receive buffer.
constexpr size_t kBatchSize = 64;

}  // namespace

// Takes the most recently returned socket. The lock ends with the inner block, so opening a new
// socket does not hold up other threads. `*err` is written only when opening fails.
std::optional<netlink::Socket> RealNetlink::Acquire(Error* err) {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      netlink::Socket sock = std::move(idle_.back());
      idle_.pop_back();
      return sock;
    }
  }
  auto opened = netlink::Socket::Open();
  if (!opened) {
    *err = opened.error();
    return std::nullopt;
  }
  return std::move(*opened);
}

void RealNetlink::Release(netlink::Socket sock) {
  // An unhealthy socket is destroyed with the parameter instead of being pooled, since the next
  // borrower could read replies left over from an earlier request.
  if (!sock.healthy()) return;
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(sock));
}

// Taking the request as a Result lets callers pass a builder's output straight in; a build error
// returns before a socket is borrowed. `on_message` runs without `mu_` held.
Status RealNetlink::Do(Result<std::vector<uint8_t>> request,
                       const netlink::Socket::OnMessage& on_message) {
  if (!request) return std::unexpected(request.error());
  Error err;
  auto sock = Acquire(&err);
  if (!sock) return std::unexpected(err);
  Status result = sock->Transact(*request, on_message);
  // Whether the socket is reused depends on its health, not on `result`: a kernel refusal such as
  // "File exists" need not cost the socket.
  Release(std::move(*sock));
  return result;
}

// Sends the buildable requests in groups of up to 64 and puts each outcome at its request's own
// index. For example, 130 requests of which one could not be built go out as chunks of 64, 64 and
// 1.
std::vector<Status> RealNetlink::DoMany(std::vector<Result<std::vector<uint8_t>>> requests) {
  std::vector<Status> out(requests.size());
  Error err;
  auto sock = Acquire(&err);
  size_t i = 0;
  while (i < requests.size()) {
    std::vector<std::vector<uint8_t>> chunk;
    // `slots[j]` is the request index of `chunk[j]`. The two differ once a request is skipped: if
    // request 3 failed to build, `chunk[3]` holds request 4 and `slots[3]` is 4.
    std::vector<size_t> slots;
    for (; i < requests.size() && chunk.size() < kBatchSize; ++i) {
      if (!requests[i]) {
        out[i] = std::unexpected(requests[i].error());
        continue;
      }
      chunk.push_back(std::move(*requests[i]));
      slots.push_back(i);
    }
    // The chunk is empty only when every remaining request failed to build, so `i` is already at
    // the end and the loop finishes.
    if (chunk.empty()) continue;
    // With no socket, or when the batch fails as a whole, every entry of the chunk receives that
    // one error.
    Result<std::vector<Status>> answers = sock ? sock->TransactBatch(chunk) : std::unexpected(err);
    for (size_t j = 0; j < slots.size(); ++j) {
      out[slots[j]] = answers ? (*answers)[j] : Status(std::unexpected(answers.error()));
    }
    if (sock && !sock->healthy()) {
      // The rest go out on a fresh socket.
      sock.reset();
      // If this fails, `err` is overwritten and the remaining entries report the new error.
      sock = Acquire(&err);
    }
  }
  if (sock) Release(std::move(*sock));
  return out;
}

std::vector<Status> RealNetlink::RouteAddMany(std::span<const Route> routes) {
  std::vector<Result<std::vector<uint8_t>>> requests;
  requests.reserve(routes.size());
  // A request that cannot be built still takes its place in the vector, which keeps outcome `i`
  // matched to route `i`.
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

// Callers select by index with an empty name, or by name with index 0.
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
  // Reached when the exchange succeeded but no RTM_NEWLINK message came. A refusal by the kernel
  // has already returned with its own error.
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
  auto status = RetryDump([&] {
    // A disturbed attempt may have delivered part of the list; without this the retry would add
    // the same links again.
    links.clear();
    return Do(LinkDumpRequest(), [&](const nlmsghdr* nlh) -> Status {
      if (nlh->nlmsg_type != RTM_NEWLINK) return {};
      auto link = DecodeLink(nlh);
      if (!link) return std::unexpected(link.error());
      links.push_back(std::move(*link));
      return {};
    });
  });
  if (!status) return std::unexpected(status.error());
  return links;
}

Status RealNetlink::LinkSetUp(const Link& link) { return Do(LinkSetUpRequest(link.Index)); }

Result<std::vector<Neigh>> RealNetlink::DumpNeighbors(int family, int link_index) {
  std::vector<Neigh> out;
  auto status = RetryDump([&] {
    out.clear();
    return Do(NeighDumpRequest(family, link_index), [&](const nlmsghdr* nlh) -> Status {
      if (nlh->nlmsg_type != RTM_NEWNEIGH) return {};
      auto neigh = DecodeNeigh(nlh);
      if (!neigh) return std::unexpected(neigh.error());
      // The kernel may ignore the interface filter; keep only what was asked.
      if (neigh->Family != family) return {};
      if (link_index > 0 && neigh->LinkIndex != link_index) return {};
      out.push_back(std::move(*neigh));
      return {};
    });
  });
  if (!status) return std::unexpected(status.error());
  return out;
}

Result<std::vector<Neigh>> RealNetlink::NeighList(int link_index, int family) {
  // Must not reach DumpNeighbors, where an index of 0 means every interface.
  if (link_index <= 0) return std::vector<Neigh>{};
  return DumpNeighbors(family, link_index);
}

Result<std::vector<Neigh>> RealNetlink::NeighListAll(int family) {
  return DumpNeighbors(family, 0);
}

Status RealNetlink::NeighSet(const Neigh& neigh) { return Do(NeighSetRequest(neigh)); }

Status RealNetlink::RouteAdd(const Route& route) { return Do(RouteAddRequest(route)); }

// The request carries only the family, so table and interface are selected here, message by
// message. A `link_index` of 0 keeps routes of all interfaces.
Result<std::vector<Route>> RealNetlink::DumpRoutes(int family, int link_index, bool every_table) {
  std::vector<Route> out;
  auto status = RetryDump([&] {
    out.clear();
    return Do(RouteDumpRequest(family), [&](const nlmsghdr* nlh) -> Status {
      if (nlh->nlmsg_type != RTM_NEWROUTE) return {};
      auto route = DecodeRoute(nlh);
      if (!route) return std::unexpected(route.error());
      // A route in table 100 is dropped unless `every_table` is set; a cloned route is dropped
      // either way.
      if ((!every_table && route->Table != kRtTableMain) || (route->Flags & RTM_F_CLONED)) {
        return {};
      }
      if (link_index > 0 && route->LinkIndex != link_index) return {};
      out.push_back(std::move(*route));
      return {};
    });
  });
  if (!status) return std::unexpected(status.error());
  return out;
}

Result<std::vector<Route>> RealNetlink::RouteList(const Link& link, int family) {
  // As in NeighList, an unset index gives an empty list instead of the routes of every interface.
  if (link.Index <= 0) return std::vector<Route>{};
  return DumpRoutes(family, link.Index);
}

Result<std::vector<Route>> RealNetlink::RouteListAll(int family) { return DumpRoutes(family, 0); }

Result<std::vector<Route>> RealNetlink::RouteListEveryTable(int family) {
  return DumpRoutes(family, 0, /*every_table=*/true);
}

// ---- RealSubscriber ----

Result<UniqueFd> RealSubscriber::Open(std::initializer_list<unsigned> groups) const {
  return netlink::OpenMulticast(std::span(groups.begin(), groups.size()), receive_buffer_bytes_);
}

RealSubscriber::~RealSubscriber() {
  std::lock_guard lock(mu_);
  // All tasks are asked to stop before the first join, so they wind down side by side. Clearing
  // alone would stop and join them one after another.
  for (auto& t : tasks_) t.Thread.request_stop();
  tasks_.clear();  // joins
}

template <typename T>
Result<QueuePtr<T>> RealSubscriber::Adopt(Result<Receiver<T>> receiver) {
  if (!receiver) return std::unexpected(receiver.error());
  std::lock_guard lock(mu_);
  // Closing its queue is the last thing a task does, so these joins are short.
  std::erase_if(tasks_, [](const Task& t) { return t.Ended(); });
  QueuePtr<T> queue = receiver->Queue;
  // The caller and the `Ended` callback share the queue, so it can still be asked whether it
  // closed after the caller has dropped it.
  tasks_.push_back(Task{std::move(receiver->Task), [queue] { return queue->Closed(); }});
  return queue;
}

Result<QueuePtr<LinkUpdate>> RealSubscriber::SubscribeLink(std::stop_token ctx) {
  // Opened on the calling thread, not in the receive task, so the socket belongs to the caller's
  // network namespace.
  auto sock = Open({RTNLGRP_LINK});
  if (!sock) return std::unexpected(sock.error());
  return Adopt(StartLinkReceiver(std::move(*sock), ctx));
}

Result<QueuePtr<NeighUpdate>> RealSubscriber::SubscribeNeigh(std::stop_token ctx) {
  auto sock = Open({RTNLGRP_NEIGH});
  if (!sock) return std::unexpected(sock.error());
  return Adopt(StartNeighReceiver(std::move(*sock), ctx));
}

Result<QueuePtr<RouteUpdate>> RealSubscriber::SubscribeRoute(std::stop_token ctx) {
  // One socket joins both groups, so IPv4 and IPv6 route changes arrive through the same queue.
  auto sock = Open({RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE});
  if (!sock) return std::unexpected(sock.error());
  return Adopt(StartRouteReceiver(std::move(*sock), ctx));
}

}  // namespace marrowgate::kernel
