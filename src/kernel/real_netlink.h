#pragma once

#include <functional>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/operations.h"
#include "kernel/subscription.h"
#include "netlink/socket.h"

namespace marrowgate::kernel {

// NetlinkOperations over rtnetlink in the namespace of the calling thread.
// Safe from several threads: each call borrows an idle socket (opening one
// when none is idle) and returns it once its answer has been read in full,
// so sequential callers such as the restore keep reusing one socket.
class RealNetlink final : public NetlinkOperations {
 public:
  Status LinkAdd(const Link& link) override;
  Result<Link> LinkByIndex(int index) override;
  Result<Link> LinkByName(const std::string& name) override;
  Result<std::vector<Link>> LinkList() override;
  Status LinkSetUp(const Link& link) override;
  Result<std::vector<Neigh>> NeighList(int link_index, int family) override;
  Status NeighSet(const Neigh& neigh) override;
  Status RouteAdd(const Route& route) override;
  Result<std::vector<Route>> RouteList(const Link& link, int family) override;
  Result<std::vector<Route>> RouteListAll(int family) override;
  Result<std::vector<Neigh>> NeighListAll(int family) override;
  Result<std::vector<Route>> RouteListEveryTable(int family) override;
  std::vector<Status> RouteAddMany(std::span<const Route> routes) override;
  std::vector<Status> NeighSetMany(std::span<const Neigh> neighs) override;

 private:
  std::optional<netlink::Socket> Acquire(Error* err);
  void Release(netlink::Socket sock);
  // Sends the requests in chunks small enough for the socket's receive
  // buffer to hold every answer; entries whose request could not be built
  // keep their error.
  std::vector<Status> DoMany(std::vector<Result<std::vector<uint8_t>>> requests);
  Status Do(Result<std::vector<uint8_t>> request,
            const netlink::Socket::OnMessage& on_message = nullptr);
  Result<Link> GetLink(int index, const std::string& name);
  // Main-table routes only unless `every_table`.
  Result<std::vector<Route>> DumpRoutes(int family, int link_index, bool every_table = false);
  Result<std::vector<Neigh>> DumpNeighbors(int family, int link_index);

  std::mutex mu_;
  std::vector<netlink::Socket> idle_;
};

// NetlinkSubscriber over rtnetlink multicast groups, in the namespace of the
// calling thread. Each subscription has a receive task that this object
// owns; destroying the subscriber stops and joins them.
class RealSubscriber final : public NetlinkSubscriber {
 public:
  // The receive buffer each subscription socket is forced to by default.
  static constexpr int kReceiveBufferBytes = 64 * 1024 * 1024;

  explicit RealSubscriber(int receive_buffer_bytes = kReceiveBufferBytes)
      : receive_buffer_bytes_(receive_buffer_bytes) {}
  ~RealSubscriber() override;
  RealSubscriber(const RealSubscriber&) = delete;
  RealSubscriber& operator=(const RealSubscriber&) = delete;

  Result<QueuePtr<LinkUpdate>> SubscribeLink(std::stop_token ctx) override;
  Result<QueuePtr<NeighUpdate>> SubscribeNeigh(std::stop_token ctx) override;
  Result<QueuePtr<RouteUpdate>> SubscribeRoute(std::stop_token ctx) override;

 private:
  // A receive task and whether its queue has closed, which is the last
  // thing the task does.
  struct Task {
    std::jthread Thread;
    std::function<bool()> Ended;
  };

  Result<UniqueFd> Open(std::initializer_list<unsigned> groups) const;
  // Keeps the receive task, joining those that have ended (a subscription
  // reopened after an overrun leaves one behind); hands out its queue.
  template <typename T>
  Result<QueuePtr<T>> Adopt(Result<Receiver<T>> receiver);

  const int receive_buffer_bytes_;
  std::mutex mu_;
  std::vector<Task> tasks_;
};

}  // namespace marrowgate::kernel
