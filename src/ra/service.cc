#include "ra/service.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <numeric>
#include <unordered_set>

#include "base/netaddr.h"
#include "base/stop.h"
#include "ra/packet.h"

namespace marrowgate::ra {

namespace {

constexpr const char* kAllNodesText = "ff02::1";

std::string LLText(std::span<const uint8_t> addr) { return AddrFromBytes(addr).ToString(); }

}  // namespace

Service::Service(Logger logger, std::shared_ptr<InterfaceLookup> lookup,
                 std::shared_ptr<PacketSocketFactory> sockets, const SteadyClock& clock)
    : logger_(std::move(logger)),
      lookup_(std::move(lookup)),
      sockets_(std::move(sockets)),
      clock_(clock) {}

Service::~Service() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  // Destroying the jthreads stops and joins them.
}

std::unique_ptr<Service> NewService(Logger logger, const SteadyClock& clock) {
  return std::make_unique<Service>(std::move(logger), NewNetlinkInterfaceLookup(),
                                   NewAfPacketSocketFactory(), clock);
}

namespace {

// What a send needs from the link and its addresses: the first address with
// a mask that is an IPv6 link-local unicast one.
Result<IfaceInfo> InfoFrom(const std::string& name, const Link& link,
                           const std::vector<InterfaceAddress>& addrs) {
  if (link.HardwareAddr.size() != 6) {
    return Failf("interface {} has no valid MAC address", name);
  }
  for (const InterfaceAddress& a : addrs) {
    if (!a.PrefixLen || a.Addr.Unmap().Is4() || !a.Addr.IsLinkLocalUnicast()) continue;
    IfaceInfo info;
    info.Index = link.Index;
    info.Mac = link.HardwareAddr;
    std::copy_n(a.Addr.bytes().begin(), 16, info.LlAddr.begin());
    return info;
  }
  return Failf("no link-local address on {} (interface may not be up)", name);
}

}  // namespace

Result<IfaceInfo> Service::GetIfaceInfo(const std::string& name) {
  auto link = lookup_->LinkByName(name);
  if (!link) return std::unexpected(link.error());
  if (link->HardwareAddr.size() != 6) return InfoFrom(name, *link, {});
  auto addrs = lookup_->Addresses(*link);
  if (!addrs) return std::unexpected(addrs.error());
  return InfoFrom(name, *link, *addrs);
}

void Service::ForEachIfaceInfo(const std::vector<std::string_view>& names,
                               const std::function<bool(size_t)>& wants_error,
                               const std::function<void(size_t, Result<IfaceInfo>)>& fn) {
  if (names.size() >= kDumpFrom) {
    if (auto links = lookup_->AllLinks(); links) {
      // An absent name whose error nobody reads costs no error text: with
      // many recorded interfaces absent (vpp mode) that text was most of the
      // work, and of the memory, of every interface event.
      static const Error kUnread("interface absent", ENODEV);
      for (size_t i = 0; i < names.size(); ++i) {
        auto it = links->find(std::string(names[i]));
        if (it != links->end()) {
          fn(i, InfoFrom(std::string(names[i]), it->second.Link, it->second.Addrs));
        } else if (wants_error(i)) {
          fn(i, std::unexpected(NoSuchInterface(std::string(names[i]))));
        } else {
          fn(i, std::unexpected(kUnread));
        }
      }
      return;
    } else {
      // A dump too large for the socket's buffer, for instance: one lookup
      // per name still works.
      logger_.Debug("listing all interfaces failed, looking them up one by one",
                    {{"error", links.error()}});
    }
  }
  for (size_t i = 0; i < names.size(); ++i) fn(i, GetIfaceInfo(std::string(names[i])));
}

void NameSet::Add(std::vector<std::string_view> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  const size_t old_size = names_.size();
  for (std::string_view n : names) {
    if (!std::binary_search(names_.begin(), names_.begin() + old_size, n, std::less<>())) {
      names_.emplace_back(n);
    }
  }
  std::inplace_merge(names_.begin(), names_.begin() + old_size, names_.end());
}

void NameSet::EraseIf(const std::function<bool(std::string_view)>& drop) {
  std::erase_if(names_, [&](const InlineString& n) { return drop(n); });
  // A set emptied after a start in vpp mode should not keep 100,000 slots.
  if (names_.capacity() > 2 * names_.size() + 64) names_.shrink_to_fit();
}

void Service::UpdateInterfaces(const std::vector<std::string>& names) {
  // Called with the whole list on every interface event, so it changes the
  // set in place and allocates only for what changed: rebuilding a set of
  // 100,000 names per event cost more than the event.
  std::unique_lock lock(mu_);
  const size_t old_count = ifaces_.size();
  int64_t kept = 0, added = 0, failed = 0;
  std::vector<std::string_view> fresh;  // new to the set, in list order
  std::vector<std::string_view> listed(names.begin(), names.end());
  std::sort(listed.begin(), listed.end());
  const bool repeats = std::adjacent_find(listed.begin(), listed.end()) != listed.end();
  std::unordered_set<std::string_view> seen;  // only when a name repeats
  for (const std::string& name : names) {
    if (repeats && !seen.insert(name).second) continue;  // a repeated name counts once
    if (ifaces_.contains(name)) {
      ++kept;
    } else {
      fresh.push_back(name);
    }
  }
  // Interfaces that left the list drop out.
  if (static_cast<size_t>(kept) < old_count) {
    for (auto it = ifaces_.begin(); it != ifaces_.end();) {
      if (std::binary_search(listed.begin(), listed.end(), std::string_view(it->first))) {
        ++it;
      } else {
        it = ifaces_.erase(it);
      }
    }
  }
  // Names that fail are looked at again on every call; their warning is
  // given once, not on every interface event (with many recorded interfaces
  // absent, as in vpp mode, each event would log them all again).
  size_t failed_known = 0;  // failures already in unready_
  std::vector<std::string_view> newly_failed;
  ForEachIfaceInfo(
      fresh, [&](size_t i) { return !unready_.Contains(fresh[i]); },
      [&](size_t i, Result<IfaceInfo> info) {
        const std::string_view name = fresh[i];
        if (!info) {
          ++failed;
          if (unready_.Contains(name)) {
            ++failed_known;
            return;
          }
          logger_.Warn("failed to get interface info for RA",
                       {{"interface", name}, {"error", info.error()}});
          newly_failed.push_back(name);
          return;
        }
        logger_.Info("added interface to RA service", {{"interface", name},
                                                       {"ifindex", info->Index},
                                                       {"mac", FormatMAC(info->Mac)},
                                                       {"lladdr", LLText(info->LlAddr)}});
        ifaces_.emplace(std::string(name), std::move(*info));
        ++added;
      });
  // The unread names become those that failed now. Usually they are the
  // same as before, and nothing is copied.
  if (failed_known < unready_.size()) {
    std::unordered_set<std::string_view> still;
    for (size_t i = 0; i < fresh.size(); ++i) {
      if (!ifaces_.contains(fresh[i])) still.insert(fresh[i]);
    }
    unready_.EraseIf([&](std::string_view n) { return !still.contains(n); });
  }
  if (!newly_failed.empty()) unready_.Add(std::move(newly_failed));
  const int64_t removed = static_cast<int64_t>(old_count) - kept;
  if (added > 0 || removed > 0) {
    logger_.Info(
        "RA interface list updated",
        {{"total", ifaces_.size()}, {"added", added}, {"removed", removed}, {"failed", failed}});
  }
}

void Service::Run(std::stop_token token) {
  {
    std::vector<std::string> names;
    std::shared_lock lock(mu_);
    for (const auto& [name, info] : ifaces_) names.push_back(name);
    lock.unlock();
    logger_.Info("RA service running (AF_PACKET mode)",
                 {{"interfaces", names.size()}, {"interface_list", names}});
  }
  // Ticks fall at start + n*period. A tick that falls due while a pass runs
  // is kept and fires as soon as the pass ends; any further ones are dropped.
  Ticker ticker(clock_, kPeriod, "periodic RA round");
  while (ticker.Wait(token)) SendPeriodicRAs();
  logger_.Info("RA service stopping");
}

void Service::SendPeriodicRAs() {
  // The read lock covers the whole pass so it never sees a half-replaced set.
  std::shared_lock lock(mu_);
  if (ifaces_.empty()) {
    logger_.Debug("periodic RA tick: no interfaces configured");
    return;
  }
  logger_.Info("sending periodic RAs", {{"interface_count", ifaces_.size()}});
  int64_t sent = 0, failed = 0;
  // One socket for the pass, as for the start-up round: a socket per frame
  // costs more than the send itself, every minute, on every interface.
  std::unique_ptr<PacketSocket> sock;
  const bool debug = logger_.Enabled(LogLevel::kDebug);
  for (const auto& [name, info] : ifaces_) {
    auto st = SendRAOn(sock, name, info.Index, info.Mac, info.LlAddr);
    if (!st) {
      logger_.Error("failed to send periodic RA", {{"interface", name},
                                                   {"ifindex", info.Index},
                                                   {"mac", FormatMAC(info.Mac)},
                                                   {"lladdr", LLText(info.LlAddr)},
                                                   {"error", st.error()}});
      ++failed;
      continue;
    }
    ++sent;
    // The record's texts cost more than the send; build them only when kept.
    if (!debug) continue;
    logger_.Debug("sent periodic RA", {{"interface", name},
                                       {"ifindex", info.Index},
                                       {"mac", FormatMAC(info.Mac)},
                                       {"lladdr", LLText(info.LlAddr)},
                                       {"dst", kAllNodesText}});
  }
  logger_.Info("periodic RA round complete", {{"sent", sent}, {"failed", failed}});
}

Status Service::SendRA(const std::string& name, int index, std::span<const uint8_t> mac,
                       std::span<const uint8_t> ll_addr) {
  std::unique_ptr<PacketSocket> sock;
  return SendRAOn(sock, name, index, mac, ll_addr);
}

Status Service::SendRAOn(std::unique_ptr<PacketSocket>& sock, const std::string& name, int index,
                         std::span<const uint8_t> mac, std::span<const uint8_t> ll_addr) {
  Status st = SendFrameOn(sock, name, index, mac, ll_addr);
  (st ? metrics_->Sent : metrics_->Failed).Inc();
  return st;
}

Status Service::SendFrameOn(std::unique_ptr<PacketSocket>& sock, const std::string& name, int index,
                            std::span<const uint8_t> mac, std::span<const uint8_t> ll_addr) {
  const std::vector<uint8_t> frame = BuildRAPacket(mac, ll_addr);
  if (!sock) {
    auto opened = sockets_->Open();
    if (!opened) return Wrap("creating AF_PACKET socket", opened.error());
    sock = std::move(*opened);
  }
  if (auto st = sock->SendTo(index, frame); !st) return Wrap("sendto", st.error());
  if (logger_.Enabled(LogLevel::kDebug)) {
    logger_.Debug("sent RA via AF_PACKET", {{"interface", name}, {"packet_len", frame.size()}});
  }
  return {};
}

void Service::TriggerRADelayed(const std::string& name) {
  std::lock_guard lock(tasks_mu_);
  std::erase_if(tasks_, [](const Task& t) { return t.Done.load(); });
  Task& task = tasks_.emplace_back();
  task.Thread = std::jthread([this, name, &task](std::stop_token token) {
    DelayedRA(token, name);
    task.Done.store(true);
  });
}

void Service::DelayedRA(std::stop_token token, const std::string& name) {
  if (!clock_.SleepUntil(token, clock_.Now() + kTriggerDelay)) return;
  Result<IfaceInfo> info = Fail("no attempt made");
  for (int attempt = 1; attempt <= kTriggerAttempts; ++attempt) {
    info = GetIfaceInfo(name);
    if (info) break;
    if (attempt == kTriggerAttempts) break;
    logger_.Debug("waiting for link-local address",
                  {{"interface", name}, {"attempt", attempt}, {"error", info.error()}});
    if (!clock_.SleepUntil(token, clock_.Now() + kTriggerRetryInterval)) return;
  }
  if (!info) {
    logger_.Warn("failed to get interface info after retries",
                 {{"interface", name}, {"error", info.error()}});
    return;
  }
  {
    std::unique_lock lock(mu_);
    ifaces_[name] = *info;
  }
  logger_.Info("sending delayed RA for new interface", {{"interface", name},
                                                        {"ifindex", info->Index},
                                                        {"mac", FormatMAC(info->Mac)},
                                                        {"lladdr", LLText(info->LlAddr)},
                                                        {"dst", kAllNodesText}});
  if (auto st = SendRA(name, info->Index, info->Mac, info->LlAddr); !st) {
    logger_.Error("failed to send delayed RA", {{"interface", name}, {"error", st.error()}});
    return;
  }
  logger_.Info("sent delayed RA",
               {{"interface", name}, {"ifindex", info->Index}, {"mac", FormatMAC(info->Mac)}});
}

void Service::AnnounceAtStart(std::stop_token token, const std::vector<std::string>& names) {
  // The round works on positions in `names`, first occurrences only, in list
  // order: with 100,000 names, copies and sets of them were most of the
  // round's memory.
  std::vector<uint32_t> pending(names.size());
  std::iota(pending.begin(), pending.end(), 0u);
  std::stable_sort(pending.begin(), pending.end(),
                   [&](uint32_t a, uint32_t b) { return names[a] < names[b]; });
  pending.erase(std::unique(pending.begin(), pending.end(),
                            [&](uint32_t a, uint32_t b) { return names[a] == names[b]; }),
                pending.end());
  std::sort(pending.begin(), pending.end());
  const size_t wanted = pending.size();
  {
    // Unready until the round reads them: an interface event meanwhile
    // would otherwise warn about each one the round has not reached yet,
    // and the round warns itself about those it cannot read in the end.
    std::vector<std::string_view> all;
    all.reserve(pending.size());
    for (uint32_t i : pending) all.emplace_back(names[i]);
    std::unique_lock lock(mu_);
    unready_.Add(std::move(all));
  }

  // One socket for the whole round: opening and closing a packet socket
  // costs several times the send itself, which adds up over many thousands
  // of interfaces.
  std::unique_ptr<PacketSocket> sock;
  int64_t sent = 0, failed = 0;
  // Interfaces the kernel does not have are not asked for again: waiting
  // cannot bring them, and one that is created later comes with an
  // interface event and its own advertisement.
  std::vector<uint32_t> absent;
  // The failures of the last attempt, logged once it is over; earlier ones
  // are not kept.
  std::vector<Error> errors;
  std::chrono::milliseconds wait = kStartRetryFirst;
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt == kStartAttempts;
    std::vector<uint32_t> retry;
    // Read this pass; they leave the unready set together at its end.
    std::vector<std::string_view> ready;
    std::vector<std::string_view> views;
    views.reserve(pending.size());
    for (uint32_t i : pending) views.emplace_back(names[i]);
    // Looked up afresh even when cached: the restore may have recreated
    // the interfaces under new indexes.
    ForEachIfaceInfo(
        views, [last](size_t) { return last; },
        [&](size_t k, Result<IfaceInfo> info) {
          if (token.stop_requested()) return;
          const std::string& name = names[pending[k]];
          if (!info) {
            if (info.error().code() == ENODEV) {
              absent.push_back(pending[k]);
              return;
            }
            retry.push_back(pending[k]);
            if (last) errors.push_back(std::move(info.error()));
            return;
          }
          {
            std::unique_lock lock(mu_);
            ifaces_[name] = *info;
          }
          ready.emplace_back(name);
          if (auto st = SendRAOn(sock, name, info->Index, info->Mac, info->LlAddr); !st) {
            logger_.Error("failed to send start-up RA",
                          {{"interface", name}, {"error", st.error()}});
            ++failed;
            return;
          }
          ++sent;
          if (!logger_.Enabled(LogLevel::kDebug)) return;
          logger_.Debug("sent start-up RA", {{"interface", name},
                                             {"ifindex", info->Index},
                                             {"mac", FormatMAC(info->Mac)},
                                             {"lladdr", LLText(info->LlAddr)}});
        });
    if (!ready.empty()) {
      std::sort(ready.begin(), ready.end());
      std::unique_lock lock(mu_);
      unready_.EraseIf(
          [&](std::string_view n) { return std::binary_search(ready.begin(), ready.end(), n); });
    }
    if (token.stop_requested()) return;
    pending = std::move(retry);
    if (pending.empty() || last) break;
    logger_.Debug("waiting for link-local addresses",
                  {{"attempt", attempt}, {"pending", pending.size()}});
    if (!clock_.SleepUntil(token, clock_.Now() + wait)) return;
    wait = std::min(wait * 2, kStartRetryMax);
  }
  for (size_t k = 0; k < pending.size(); ++k) {
    logger_.Warn("failed to get interface info after retries",
                 {{"interface", names[pending[k]]}, {"error", errors[k]}});
  }
  for (uint32_t i : absent) {
    logger_.Warn("failed to get interface info after retries",
                 {{"interface", names[i]}, {"error", NoSuchInterface(names[i])}});
  }
  logger_.Info("start-up RA round complete", {{"interfaces", wanted},
                                              {"sent", sent},
                                              {"failed", failed},
                                              {"unresolved", pending.size() + absent.size()}});
}

std::map<std::string, IfaceInfo> Service::Interfaces() const {
  std::shared_lock lock(mu_);
  return {ifaces_.begin(), ifaces_.end()};
}

}  // namespace marrowgate::ra
