#pragma once

#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "kernel/records.h"
#include "kernel/update_queue.h"

namespace marrowgate::kernel {

// The daemon's request/response conversation with the kernel about links,
// routes and neighbours. Errors carry the kernel's own text ("File exists").
class NetlinkOperations {
 public:
  virtual ~NetlinkOperations() = default;

  // Creates a link; fails with "File exists" when the name is taken.
  virtual Status LinkAdd(const Link& link) = 0;
  virtual Result<Link> LinkByIndex(int index) = 0;
  virtual Result<Link> LinkByName(const std::string& name) = 0;
  virtual Result<std::vector<Link>> LinkList() = 0;
  virtual Status LinkSetUp(const Link& link) = 0;
  // The family's neighbours of one interface.
  virtual Result<std::vector<Neigh>> NeighList(int link_index, int family) = 0;
  // Creates or replaces an entry.
  virtual Status NeighSet(const Neigh& neigh) = 0;
  // Creates a route; fails with "File exists" when it is there.
  virtual Status RouteAdd(const Route& route) = 0;
  // The family's main-table routes whose output interface is `link`, cloned ones excluded.
  virtual Result<std::vector<Route>> RouteList(const Link& link, int family) = 0;

  // One dump for every interface at once: RouteList and NeighList without
  // the interface filter, in dump order. A whole-machine scan uses these,
  // since the kernel walks its whole table for a filtered dump anyway.
  virtual Result<std::vector<Route>> RouteListAll(int family) = 0;
  virtual Result<std::vector<Neigh>> NeighListAll(int family) = 0;
  // RouteListAll over every routing table, not just main: the routes the
  // event stream reports, for telling which recorded routes still exist.
  virtual Result<std::vector<Route>> RouteListEveryTable(int family) = 0;

  // RouteAdd and NeighSet for many entries at once: the requests go out
  // together and the kernel answers each in turn, so a restore does not wait
  // for one answer before sending the next. One outcome per entry, in order.
  virtual std::vector<Status> RouteAddMany(std::span<const Route> routes) = 0;
  virtual std::vector<Status> NeighSetMany(std::span<const Neigh> neighs) = 0;
};

template <typename T>
using QueuePtr = std::shared_ptr<UpdateQueue<T>>;

// Kernel event subscriptions. Each queue closes when `ctx` stops or the
// subscription's socket fails; only changes from the call on are delivered.
// A queue whose subscription lost events to a full receive buffer closes
// with Overran() set; a new subscription of the same kind can be opened.
class NetlinkSubscriber {
 public:
  virtual ~NetlinkSubscriber() = default;
  virtual Result<QueuePtr<LinkUpdate>> SubscribeLink(std::stop_token ctx) = 0;
  virtual Result<QueuePtr<NeighUpdate>> SubscribeNeigh(std::stop_token ctx) = 0;
  virtual Result<QueuePtr<RouteUpdate>> SubscribeRoute(std::stop_token ctx) = 0;
};

}  // namespace marrowgate::kernel
