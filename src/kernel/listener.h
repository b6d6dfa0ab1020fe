#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "base/liveness.h"
#include "base/log.h"
#include "config/config.h"
#include "kernel/iface.h"
#include "kernel/kernel_metrics.h"
#include "kernel/operations.h"
#include "kernel/scanner.h"
#include "registry/registry.h"

namespace marrowgate::kernel {

// Called with a subscriber interface's name; an empty function is not called.
using InterfaceCallback = std::function<void(const std::string&)>;

// The one route an event recorded (added or refreshed) or removed, so that
// a reaction costs the same however many routes the interface holds.
struct RouteChange {
  std::string Interface;
  std::string Dst;
  bool Removed = false;
};

// The one neighbour an event recorded or removed, in the texts the registry
// holds (the MAC is empty on removal).
struct NeighborChange {
  std::string Interface;
  std::string IP;
  std::string MAC;
  bool Removed = false;
};

using RouteCallback = std::function<void(const RouteChange&)>;
using NeighborCallback = std::function<void(const NeighborChange&)>;

// The daemon's main loop: records the kernel's link, route and neighbour
// events for subscriber interfaces in the registry, one event at a time,
// and tells the rest of the daemon through the callbacks.
class Listener {
 public:
  Listener(const config::Config& config, registry::Registry& registry, Logger logger,
           NetlinkOperations& nl, NetlinkSubscriber& subscriber);

  // Installed once, before Run.
  void SetCallbacks(InterfaceCallback on_interface_added, InterfaceCallback on_interface_removed,
                    RouteCallback on_route_change, NeighborCallback on_neighbor_change);

  // Called once from Run when every subscription is set up and events flow.
  void SetOnStarted(std::function<void()> on_started) { on_started_ = std::move(on_started); }

  // Called with the kind ("link", "route" or "neighbor") of a subscription
  // that lost events to a full receive buffer, before it is reopened.
  void SetOnOverrun(std::function<void(const std::string&)> on_overrun) {
    on_overrun_ = std::move(on_overrun);
  }

  // What the listener counts; shared so that a scrape can outlive it.
  const std::shared_ptr<ListenerMetrics>& metrics() const { return metrics_; }

  // Blocks until `ctx` stops (success) or the listener fails: the link cache
  // or a subscription cannot be set up, or a subscription closes early for
  // another reason than lost events, or cannot be reopened after losing them.
  Status Run(std::stop_token ctx);

 private:
  // After `kind`'s subscription lost events: opens it again, then brings
  // the registry in line with the kernel, so that nothing the lost events
  // reported is missed. Fails only when the subscription cannot be opened.
  template <typename T, typename Subscribe>
  Status Recover(const std::string& kind, QueuePtr<T>& queue, Subscribe subscribe,
                 const std::shared_ptr<Waker>& waker);
  void Resync(const std::string& kind);
  // Handles the links that came or went while link events were lost.
  void ResyncLinks();
  Status InitLinkCache();
  void HandleLinkUpdate(const LinkUpdate& update);
  void HandleRouteUpdate(const RouteUpdate& update);
  void HandleNeighUpdate(const NeighUpdate& update);
  // The interface's name from the cache or, failing that, the kernel.
  std::optional<std::string> ResolveName(int index);
  // The lower link of a VLAN, from the cache or the kernel; null when it
  // cannot be found. Its protocol is the outer one of a QinQ interface.
  const Link* ParentOf(const Link& link);
  void Record(const Link& link, const InterfaceInfo& info);
  template <typename Callback, typename Arg>
  static void Call(const Callback& callback, const Arg& arg) {
    if (callback) callback(arg);
  }

  const config::Config& config_;
  registry::Registry& registry_;
  Logger logger_;
  NetlinkOperations& nl_;
  NetlinkSubscriber& subscriber_;
  InterfaceCallback on_interface_added_;
  InterfaceCallback on_interface_removed_;
  RouteCallback on_route_change_;
  NeighborCallback on_neighbor_change_;
  std::function<void()> on_started_;
  std::function<void(const std::string&)> on_overrun_;
  // Brings the registry in line with the kernel after lost events.
  Scanner scanner_;

  std::shared_ptr<ListenerMetrics> metrics_ = std::make_shared<ListenerMetrics>();
  // Busy while an event is handled, so that a watchdog sees a handler that
  // never returns.
  Liveness::Task liveness_{DefaultLiveness(), "netlink listener"};
  // Interface index to link (its name and VLAN attributes); touched only by
  // the thread running Run.
  std::unordered_map<int, Link> link_cache_;
};

std::unique_ptr<Listener> NewListener(const config::Config& config, registry::Registry& registry,
                                      Logger logger, NetlinkOperations& nl,
                                      NetlinkSubscriber& subscriber);

}  // namespace marrowgate::kernel
