#pragma once

// Stateful stand-ins for the kernel seam: FakeNetlink keeps links, routes
// and neighbours the way the kernel would answer for them, logs every call
// and can be told to fail an operation; FakeSubscriber hands out queues that
// a test feeds by hand.

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "kernel/errors.h"
#include "kernel/ingest.h"
#include "kernel/messages.h"
#include "kernel/operations.h"

namespace marrowgate::testing {

class FakeNetlink final : public kernel::NetlinkOperations {
 public:
  struct FakeLink {
    kernel::Link Link;
    bool Up = false;
  };

  // Adds a link (a trunk or an existing subscriber interface); returns its index.
  int AddLink(const std::string& name, bool up = true) {
    std::lock_guard lock(mu_);
    const int index = next_index_++;
    links_[index] = FakeLink{kernel::Link{.Index = index, .Name = name}, up};
    return index;
  }
  // Adds a VLAN on the link named `parent`, as the kernel would report it.
  int AddVlanLink(const std::string& name, const std::string& parent, int64_t vlan,
                  uint16_t protocol = kernel::kEthP8021Q) {
    std::lock_guard lock(mu_);
    FakeLink* lower = FindLocked(parent);
    const int index = next_index_++;
    links_[index] = FakeLink{kernel::Link{.Index = index,
                                          .Name = name,
                                          .Kind = "vlan",
                                          .ParentIndex = lower ? lower->Link.Index : 0,
                                          .VlanId = vlan,
                                          .VlanProtocol = protocol},
                             true};
    return index;
  }
  void RemoveLink(const std::string& name) {
    std::lock_guard lock(mu_);
    std::erase_if(links_, [&](const auto& kv) { return kv.second.Link.Name == name; });
  }
  void AddRoute(kernel::Route route) {
    std::lock_guard lock(mu_);
    routes_.push_back(std::move(route));
  }
  void AddNeigh(kernel::Neigh neigh) {
    std::lock_guard lock(mu_);
    if (neigh.Family == 0)
      neigh.Family = neigh.IP.Unmap().Is4() ? kernel::kAfInet : kernel::kAfInet6;
    neighs_.push_back(std::move(neigh));
  }

  // Deletes every route with that destination, or every neighbour entry of
  // that address, as the kernel would on request.
  void RemoveRoute(const std::string& dst) {
    std::lock_guard lock(mu_);
    std::erase_if(routes_, [&](const kernel::Route& r) { return kernel::FormatDst(r.Dst) == dst; });
  }
  void RemoveNeigh(const std::string& ip) {
    std::lock_guard lock(mu_);
    std::erase_if(neighs_, [&](const kernel::Neigh& n) { return kernel::IpStr(n.IP) == ip; });
  }

  // Makes every later call of `op` (an operation's name, such as "LinkList")
  // fail with `err`; with a `key` only the calls whose argument text is `key`
  // (a link name for LinkByName and LinkAdd, the destination for RouteAdd,
  // the family for the list operations, the address for NeighSet).
  void Fail(const std::string& op, Error err, const std::string& key = "") {
    std::lock_guard lock(mu_);
    failures_[op + "|" + key] = std::move(err);
  }
  // Runs `hook` at the start of every later call of `op`, outside the
  // fake's lock, on the calling thread: a test acts at a chosen moment of
  // the code under test (stops it, say).
  void OnCall(const std::string& op, std::function<void()> hook) {
    std::lock_guard lock(mu_);
    hooks_[op] = std::move(hook);
  }
  // Whether VLAN creation works; when it does not, LinkAdd of a new name
  // fails the way a kernel without 802.1Q support does.
  void SetVlanSupported(bool supported) {
    std::lock_guard lock(mu_);
    vlan_supported_ = supported;
  }
  // Whether 802.1ad tags work; when not, LinkAdd of one fails the way the
  // kernel refuses a protocol it does not know.
  void Set8021adSupported(bool supported) {
    std::lock_guard lock(mu_);
    qinq_8021ad_supported_ = supported;
  }

  // Every call so far, as "<Operation> <argument text>".
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> CallsOf(const std::string& op) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_) {
      if (c == op || c.rfind(op + " ", 0) == 0) out.push_back(c);
    }
    return out;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  std::optional<FakeLink> LinkNamed(const std::string& name) const {
    std::lock_guard lock(mu_);
    for (const auto& [i, l] : links_) {
      if (l.Link.Name == name) return l;
    }
    return std::nullopt;
  }
  std::vector<kernel::Route> Routes() const {
    std::lock_guard lock(mu_);
    return routes_;
  }
  std::vector<kernel::Neigh> Neighs() const {
    std::lock_guard lock(mu_);
    return neighs_;
  }

  Status LinkAdd(const kernel::Link& link) override {
    RunHook("LinkAdd");
    std::lock_guard lock(mu_);
    Record("LinkAdd",
           fmt::format("{} {} {} parent {}{}", link.Name, link.Kind, link.VlanId, link.ParentIndex,
                       link.VlanProtocol ? fmt::format(" protocol {:#06x}", *link.VlanProtocol)
                                         : std::string()));
    if (auto e = Failure("LinkAdd", link.Name)) return std::unexpected(*e);
    // What the real encoder refuses never reaches a kernel.
    if (auto request = kernel::LinkAddRequest(link); !request)
      return std::unexpected(request.error());
    if (FindLocked(link.Name)) return std::unexpected(kernel::KernelError(EEXIST));
    if (!links_.contains(link.ParentIndex)) return std::unexpected(kernel::KernelError(ENODEV));
    if (!vlan_supported_) return std::unexpected(kernel::KernelError(EOPNOTSUPP));
    if (link.VlanProtocol == kernel::kEthP8021AD && !qinq_8021ad_supported_)
      return std::unexpected(kernel::KernelError(EPROTONOSUPPORT));
    const int index = next_index_++;
    kernel::Link stored = link;
    stored.Index = index;
    // The kernel fills in its default and reports it.
    if (stored.Kind == "vlan" && !stored.VlanProtocol) stored.VlanProtocol = kernel::kEthP8021Q;
    links_[index] = FakeLink{stored, false};
    return {};
  }
  Result<kernel::Link> LinkByIndex(int index) override {
    std::lock_guard lock(mu_);
    Record("LinkByIndex", std::to_string(index));
    if (auto e = Failure("LinkByIndex", std::to_string(index))) return std::unexpected(*e);
    auto it = links_.find(index);
    if (it == links_.end()) return std::unexpected(kernel::KernelError(ENODEV));
    return it->second.Link;
  }
  Result<kernel::Link> LinkByName(const std::string& name) override {
    RunHook("LinkByName");
    std::lock_guard lock(mu_);
    Record("LinkByName", name);
    if (auto e = Failure("LinkByName", name)) return std::unexpected(*e);
    if (auto* l = FindLocked(name)) return l->Link;
    return std::unexpected(kernel::KernelError(ENODEV));
  }
  Result<std::vector<kernel::Link>> LinkList() override {
    std::lock_guard lock(mu_);
    Record("LinkList", "");
    if (auto e = Failure("LinkList", "")) return std::unexpected(*e);
    std::vector<kernel::Link> out;
    for (const auto& [i, l] : links_) out.push_back(l.Link);
    return out;
  }
  Status LinkSetUp(const kernel::Link& link) override {
    std::lock_guard lock(mu_);
    Record("LinkSetUp", link.Name);
    if (auto e = Failure("LinkSetUp", link.Name)) return std::unexpected(*e);
    auto it = links_.find(link.Index);
    if (it == links_.end()) return std::unexpected(kernel::KernelError(ENODEV));
    it->second.Up = true;
    return {};
  }
  Result<std::vector<kernel::Neigh>> NeighList(int link_index, int family) override {
    std::lock_guard lock(mu_);
    Record("NeighList", fmt::format("{} {}", link_index, family));
    if (auto e = Failure("NeighList", std::to_string(family))) return std::unexpected(*e);
    std::vector<kernel::Neigh> out;
    for (const auto& n : neighs_) {
      if (n.LinkIndex == link_index && n.Family == family) out.push_back(n);
    }
    return out;
  }
  Status NeighSet(const kernel::Neigh& neigh) override {
    std::lock_guard lock(mu_);
    const std::string ip = kernel::IpStr(neigh.IP);
    Record("NeighSet", fmt::format("{} dev {} lladdr {} state {}", ip, neigh.LinkIndex,
                                   FormatMAC(neigh.MAC), neigh.State));
    if (auto e = Failure("NeighSet", ip)) return std::unexpected(*e);
    if (!links_.contains(neigh.LinkIndex)) return std::unexpected(kernel::KernelError(ENODEV));
    kernel::Neigh stored = neigh;
    stored.Family = neigh.IP.Unmap().Is4() ? kernel::kAfInet : kernel::kAfInet6;
    std::erase_if(neighs_, [&](const kernel::Neigh& n) {
      return n.LinkIndex == neigh.LinkIndex && kernel::IpStr(n.IP) == ip;
    });
    neighs_.push_back(std::move(stored));
    return {};
  }
  Status RouteAdd(const kernel::Route& route) override {
    std::lock_guard lock(mu_);
    const std::string dst = kernel::FormatDst(route.Dst);
    Record("RouteAdd",
           fmt::format("{} dev {} metric {} src {} via {}", dst, route.LinkIndex, route.Priority,
                       kernel::IpStr(route.Src), kernel::IpStr(route.Gateway)));
    if (auto e = Failure("RouteAdd", dst)) return std::unexpected(*e);
    if (auto request = kernel::RouteAddRequest(route); !request)
      return std::unexpected(request.error());
    if (!links_.contains(route.LinkIndex)) return std::unexpected(kernel::KernelError(ENODEV));
    for (const auto& r : routes_) {
      if (kernel::FormatDst(r.Dst) == dst && r.Priority == route.Priority &&
          r.Table == route.Table) {
        return std::unexpected(kernel::KernelError(EEXIST));
      }
    }
    routes_.push_back(route);
    return {};
  }
  Result<std::vector<kernel::Route>> RouteList(const kernel::Link& link, int family) override {
    std::lock_guard lock(mu_);
    Record("RouteList", fmt::format("{} {}", link.Name, family));
    return RoutesLocked(link.Index, family, "RouteList");
  }
  Result<std::vector<kernel::Route>> RouteListAll(int family) override {
    RunHook("RouteListAll");
    std::lock_guard lock(mu_);
    Record("RouteListAll", std::to_string(family));
    return RoutesLocked(0, family, "RouteListAll");
  }
  Result<std::vector<kernel::Route>> RouteListEveryTable(int family) override {
    std::lock_guard lock(mu_);
    Record("RouteListEveryTable", std::to_string(family));
    return RoutesLocked(0, family, "RouteListEveryTable", /*every_table=*/true);
  }
  Result<std::vector<kernel::Neigh>> NeighListAll(int family) override {
    RunHook("NeighListAll");
    std::lock_guard lock(mu_);
    Record("NeighListAll", std::to_string(family));
    if (auto e = Failure("NeighListAll", std::to_string(family))) return std::unexpected(*e);
    std::vector<kernel::Neigh> out;
    for (const auto& n : neighs_) {
      if (n.Family == family) out.push_back(n);
    }
    return out;
  }

  std::vector<Status> RouteAddMany(std::span<const kernel::Route> routes) override {
    std::vector<Status> out;
    for (const auto& r : routes) out.push_back(RouteAdd(r));
    return out;
  }
  std::vector<Status> NeighSetMany(std::span<const kernel::Neigh> neighs) override {
    std::vector<Status> out;
    for (const auto& n : neighs) out.push_back(NeighSet(n));
    return out;
  }

 private:
  void RunHook(const std::string& op) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      if (auto it = hooks_.find(op); it != hooks_.end()) hook = it->second;
    }
    if (hook) hook();
  }
  void Record(const std::string& op, const std::string& arg) {
    calls_.push_back(arg.empty() ? op : op + " " + arg);
  }
  std::optional<Error> Failure(const std::string& op, const std::string& key) const {
    if (auto it = failures_.find(op + "|" + key); it != failures_.end()) return it->second;
    if (auto it = failures_.find(op + "|"); it != failures_.end()) return it->second;
    return std::nullopt;
  }
  FakeLink* FindLocked(const std::string& name) {
    for (auto& [i, l] : links_) {
      if (l.Link.Name == name) return &l;
    }
    return nullptr;
  }
  Result<std::vector<kernel::Route>> RoutesLocked(int link_index, int family, const std::string& op,
                                                  bool every_table = false) {
    if (auto e = Failure(op, std::to_string(family))) return std::unexpected(*e);
    std::vector<kernel::Route> out;
    for (const auto& r : routes_) {
      const int f = r.Dst && r.Dst->addr().Is6() ? kernel::kAfInet6 : kernel::kAfInet;
      if (f != family || (!every_table && r.Table != kernel::kRtTableMain)) continue;
      if (link_index != 0 && r.LinkIndex != link_index) continue;
      out.push_back(r);
    }
    return out;
  }

  mutable std::mutex mu_;
  int next_index_ = 1;
  std::map<int, FakeLink> links_;
  std::vector<kernel::Route> routes_;
  std::vector<kernel::Neigh> neighs_;
  std::map<std::string, Error> failures_;
  bool vlan_supported_ = true;
  bool qinq_8021ad_supported_ = true;
  std::vector<std::string> calls_;
  std::map<std::string, std::function<void()>> hooks_;
};

class FakeSubscriber final : public kernel::NetlinkSubscriber {
 public:
  ~FakeSubscriber() override { stop_.request_stop(); }

  // Makes the next Subscribe… of that kind ("link", "route", "neigh") fail.
  void Fail(const std::string& kind, Error err) {
    std::lock_guard lock(mu_);
    failures_[kind] = std::move(err);
  }
  // Called on every Subscribe… with its kind, before it opens.
  void OnSubscribe(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mu_);
    on_subscribe_ = std::move(hook);
  }
  // Ends the open subscription of that kind the way a receive-buffer
  // overflow does; the consumer may subscribe again.
  void Overrun(const std::string& kind) {
    std::lock_guard lock(mu_);
    if (kind == "link" && link_) link_->CloseOverrun();
    if (kind == "route" && route_) route_->CloseOverrun();
    if (kind == "neigh" && neigh_) neigh_->CloseOverrun();
  }

  Result<kernel::QueuePtr<kernel::LinkUpdate>> SubscribeLink(std::stop_token ctx) override {
    return Open("link", ctx, link_);
  }
  Result<kernel::QueuePtr<kernel::NeighUpdate>> SubscribeNeigh(std::stop_token ctx) override {
    return Open("neigh", ctx, neigh_);
  }
  Result<kernel::QueuePtr<kernel::RouteUpdate>> SubscribeRoute(std::stop_token ctx) override {
    return Open("route", ctx, route_);
  }

  // Deliveries wait until the consumer takes them; false once the queue
  // is closed or missing.
  bool Send(kernel::LinkUpdate u) { return Deliver(std::move(u), Slot(link_)); }
  bool Send(kernel::RouteUpdate u) { return Deliver(std::move(u), Slot(route_)); }
  bool Send(kernel::NeighUpdate u) { return Deliver(std::move(u), Slot(neigh_)); }
  // Returns once everything sent before has been handled: the consumer
  // takes the next update only after it has finished with the last one.
  bool Settle() { return Send(kernel::LinkUpdate{.Type = 0}); }

  kernel::UpdateQueue<kernel::LinkUpdate>* link_queue() { return Slot(link_).get(); }
  kernel::UpdateQueue<kernel::RouteUpdate>* route_queue() { return Slot(route_).get(); }
  kernel::UpdateQueue<kernel::NeighUpdate>* neigh_queue() { return Slot(neigh_).get(); }
  std::vector<std::string> subscribed() const {
    std::lock_guard lock(mu_);
    return subscribed_;
  }

 private:
  // The queue open now; a subscription reopened after an overrun replaces it.
  template <typename T>
  kernel::QueuePtr<T> Slot(const kernel::QueuePtr<T>& slot) const {
    std::lock_guard lock(mu_);
    return slot;
  }
  template <typename T>
  bool Deliver(T update, const kernel::QueuePtr<T>& queue) {
    return queue && queue->Put(std::move(update), stop_.get_token());
  }
  template <typename T>
  Result<kernel::QueuePtr<T>> Open(const std::string& kind, std::stop_token ctx,
                                   kernel::QueuePtr<T>& slot) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mu_);
      hook = on_subscribe_;
    }
    if (hook) hook(kind);
    std::lock_guard lock(mu_);
    subscribed_.push_back(kind);
    if (auto it = failures_.find(kind); it != failures_.end()) return std::unexpected(it->second);
    slot = std::make_shared<kernel::UpdateQueue<T>>();
    auto queue = slot;
    closers_.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
        ctx, std::function<void()>([queue] { queue->Close(); })));
    return slot;
  }

  mutable std::mutex mu_;
  std::stop_source stop_;
  std::function<void(const std::string&)> on_subscribe_;
  std::map<std::string, Error> failures_;
  std::vector<std::string> subscribed_;
  kernel::QueuePtr<kernel::LinkUpdate> link_;
  kernel::QueuePtr<kernel::RouteUpdate> route_;
  kernel::QueuePtr<kernel::NeighUpdate> neigh_;
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> closers_;
};

}  // namespace marrowgate::testing
