#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/inline_string.h"
#include "base/log.h"
#include "base/steady_clock.h"
#include "metrics/metric.h"
#include "metrics/registry.h"
#include "ra/system.h"

namespace marrowgate::ra {

using namespace std::chrono_literals;

// Fixed timing of the sender; no configuration changes it.
inline constexpr std::chrono::seconds kPeriod = 60s;
inline constexpr std::chrono::milliseconds kTriggerDelay = 100ms;
inline constexpr std::chrono::milliseconds kTriggerRetryInterval = 200ms;
inline constexpr int kTriggerAttempts = 5;
// The start-up round waits longer than a trigger: after a reboot the restored
// interfaces come up together and their link-local addresses follow DAD.
// Waits double from the first to the cap: about 24 s from first to last try.
inline constexpr std::chrono::milliseconds kStartRetryFirst = 250ms;
inline constexpr std::chrono::milliseconds kStartRetryMax = 4s;
inline constexpr int kStartAttempts = 10;
// From this many names on, lookups read all links and addresses in one dump
// instead of asking for each name.
inline constexpr size_t kDumpFrom = 16;

// A set of names kept sorted in one array: in vpp mode every recorded
// interface can be in it, 100,000 of them, and a hash set spent 56 bytes
// on each where this spends 24.
class NameSet {
 public:
  bool Contains(std::string_view name) const {
    return std::binary_search(names_.begin(), names_.end(), name, std::less<>());
  }
  size_t size() const { return names_.size(); }
  // Adds `names`, in any order and with repeats; costs the set's size once,
  // not once per name.
  void Add(std::vector<std::string_view> names);
  // Removes the names for which drop(name) is true.
  void EraseIf(const std::function<bool(std::string_view)>& drop);

 private:
  std::vector<InlineString> names_;  // sorted, no repeats
};

// What is needed to address a frame to one interface.
struct IfaceInfo {
  int Index = 0;
  std::vector<uint8_t> Mac;          // 6 bytes
  std::array<uint8_t, 16> LlAddr{};  // IPv6 link-local unicast

  bool operator==(const IfaceInfo&) const = default;
};

// Sends router advertisements itself on every subscriber interface: one per
// interface a minute, and one shortly after an interface is added.
class Service {
 public:
  Service(Logger logger, std::shared_ptr<InterfaceLookup> lookup,
          std::shared_ptr<PacketSocketFactory> sockets, const SteadyClock& clock);
  // Ends and joins the delayed-trigger tasks still sleeping or retrying.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Replaces the set by `names`; only names new to the set are looked up.
  void UpdateInterfaces(const std::vector<std::string>& names);
  // The periodic task: a pass every minute (none at start) until `token` stops.
  void Run(std::stop_token token);
  // Sends one advertisement on `name` in the background once it has its
  // link-local address; returns at once.
  void TriggerRADelayed(const std::string& name);
  // The start-up round, on the caller's thread: puts each of `names` into
  // the set with fresh information and sends one advertisement on it,
  // looking again at those still without a link-local address until they
  // have one or the attempts run out. Returns early when `token` stops.
  void AnnounceAtStart(std::stop_token token, const std::vector<std::string>& names);
  // One periodic pass over the set.
  void SendPeriodicRAs();
  // Builds and sends one frame on its own socket.
  Status SendRA(const std::string& name, int index, std::span<const uint8_t> mac,
                std::span<const uint8_t> ll_addr);
  // Reads the interface's index, MAC and first IPv6 link-local address.
  Result<IfaceInfo> GetIfaceInfo(const std::string& name);

  // A copy of the current set.
  std::map<std::string, IfaceInfo> Interfaces() const;

  // Advertisements sent and failed; shared so that a scrape can outlive the
  // service.
  struct Metrics {
    metrics::Counter Sent, Failed;
    static void Register(metrics::Registry& registry, std::shared_ptr<const Metrics> m);
  };
  const std::shared_ptr<Metrics>& metrics() const { return metrics_; }

 private:
  struct Task {
    std::atomic<bool> Done{false};
    std::jthread Thread;
  };

  void DelayedRA(std::stop_token token, const std::string& name);
  // GetIfaceInfo for each name, with one dump when there are many: calls
  // fn(i, result) for names[i] in order. A name absent from the dump gets
  // its own error text only where wants_error(i) is true.
  void ForEachIfaceInfo(const std::vector<std::string_view>& names,
                        const std::function<bool(size_t)>& wants_error,
                        const std::function<void(size_t, Result<IfaceInfo>)>& fn);
  // Sends one frame on `sock`, opening it first when it is null.
  Status SendRAOn(std::unique_ptr<PacketSocket>& sock, const std::string& name, int index,
                  std::span<const uint8_t> mac, std::span<const uint8_t> ll_addr);
  // SendRAOn without the counting.
  Status SendFrameOn(std::unique_ptr<PacketSocket>& sock, const std::string& name, int index,
                     std::span<const uint8_t> mac, std::span<const uint8_t> ll_addr);

  Logger logger_;
  std::shared_ptr<InterfaceLookup> lookup_;
  std::shared_ptr<PacketSocketFactory> sockets_;
  const SteadyClock& clock_;
  std::shared_ptr<Metrics> metrics_ = std::make_shared<Metrics>();

  mutable std::shared_mutex mu_;
  std::map<std::string, IfaceInfo, std::less<>> ifaces_;
  // Names of the list that could not be read and have been warned about.
  NameSet unready_;

  std::mutex tasks_mu_;
  // Last member: destroyed first, so no task outlives what it uses.
  std::list<Task> tasks_;
};

// A service on the real kernel: rtnetlink lookups and AF_PACKET sockets.
std::unique_ptr<Service> NewService(Logger logger, const SteadyClock& clock);

}  // namespace marrowgate::ra
