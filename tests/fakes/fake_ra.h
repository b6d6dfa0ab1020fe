#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/netaddr.h"
#include "ra/system.h"
#include "tests/fakes/fake_steady_clock.h"
#include "tests/support/blocked.h"
#include "tests/support/eventually.h"

namespace marrowgate::ra::testing {

// Steady time that moves only when told (see FakeSteadyClock).
using FakeClock = marrowgate::testing::FakeSteadyClock;

// Interfaces as a fake kernel shows them. An address may be set to appear
// only from a given fake time on.
class FakeLookup final : public InterfaceLookup {
 public:
  explicit FakeLookup(const SteadyClock* clock = nullptr) : clock_(clock) {}

  struct Entry {
    ra::Link Link;
    std::vector<InterfaceAddress> Addrs;
    std::optional<SteadyTime> AddrsFrom;  // addresses hidden before
    std::optional<Error> LinkError;
    std::optional<Error> AddrsError;
  };

  void Set(const std::string& name, Entry e) {
    std::lock_guard lock(mu_);
    entries_[name] = std::move(e);
  }
  // An Ethernet interface with one link-local address fe80::<index>.
  void SetSimple(const std::string& name, int index) {
    Entry e;
    e.Link = {index, {0x02, 0, 0, 0, 0, static_cast<uint8_t>(index)}};
    e.Addrs = {{*ParseAddr(fmt::format("fe80::{:x}", index)), 64}};
    Set(name, std::move(e));
  }
  void Remove(const std::string& name) {
    std::lock_guard lock(mu_);
    entries_.erase(name);
  }
  // Fake times of the LinkByName calls for `name`.
  std::vector<SteadyTime> Calls(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(name);
    return it == calls_.end() ? std::vector<SteadyTime>{} : it->second;
  }
  // The kernel id of the thread that last looked `name` up (0 if none did).
  pid_t LastCaller(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = last_caller_.find(name);
    return it == last_caller_.end() ? 0 : it->second;
  }
  // How many times AllLinks was called.
  size_t Dumps() const {
    std::lock_guard lock(mu_);
    return dumps_;
  }
  size_t TotalCalls() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& [name, c] : calls_) n += c.size();
    return n;
  }

  Result<Link> LinkByName(const std::string& name) override {
    std::lock_guard lock(mu_);
    calls_[name].push_back(clock_ ? clock_->Now() : SteadyTime{});
    last_caller_[name] = marrowgate::testing::ThisThreadId();
    auto it = entries_.find(name);
    if (it == entries_.end()) return std::unexpected(NoSuchInterface(name));
    if (it->second.LinkError) return std::unexpected(*it->second.LinkError);
    return it->second.Link;
  }
  Result<std::vector<InterfaceAddress>> Addresses(const Link& link) override {
    std::lock_guard lock(mu_);
    for (const auto& [name, e] : entries_) {
      if (e.Link.Index != link.Index) continue;
      if (e.AddrsError) return std::unexpected(*e.AddrsError);
      if (e.AddrsFrom && clock_ && clock_->Now() < *e.AddrsFrom)
        return std::vector<InterfaceAddress>{};
      return e.Addrs;
    }
    return std::vector<InterfaceAddress>{};
  }
  // What a dump shows: links without a link error, each with its addresses
  // as Addresses would give them; any address error fails the whole dump.
  Result<std::unordered_map<std::string, LinkAddresses>> AllLinks() override {
    std::lock_guard lock(mu_);
    ++dumps_;
    std::unordered_map<std::string, LinkAddresses> out;
    for (const auto& [name, e] : entries_) {
      if (e.AddrsError) return std::unexpected(*e.AddrsError);
      if (e.LinkError) continue;
      const bool hidden = e.AddrsFrom && clock_ && clock_->Now() < *e.AddrsFrom;
      out[name] = {e.Link, hidden ? std::vector<InterfaceAddress>{} : e.Addrs};
    }
    return out;
  }

 private:
  const SteadyClock* clock_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::map<std::string, std::vector<SteadyTime>> calls_;
  std::map<std::string, pid_t> last_caller_;
  size_t dumps_ = 0;
};

// Packet sockets that record what they send.
class FakeSockets final : public PacketSocketFactory {
 public:
  struct Sent {
    int Ifindex;
    std::vector<uint8_t> Frame;
  };

  Result<std::unique_ptr<PacketSocket>> Open() override {
    std::lock_guard lock(mu_);
    if (OpenError) return std::unexpected(*OpenError);
    ++opened_;
    return std::make_unique<Socket>(this);
  }

  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  int opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }
  int closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Set before use; read under the lock.
  std::optional<Error> OpenError;
  std::map<int, Error> send_errors;  // by interface index
  // Called outside the lock before each send (to block or to move time).
  std::function<void(int ifindex)> on_send;

 private:
  class Socket final : public PacketSocket {
   public:
    explicit Socket(FakeSockets* f) : f_(f) {}
    ~Socket() override {
      std::lock_guard lock(f_->mu_);
      ++f_->closed_;
    }
    Status SendTo(int ifindex, std::span<const uint8_t> frame) override {
      if (f_->on_send) f_->on_send(ifindex);
      std::lock_guard lock(f_->mu_);
      if (auto it = f_->send_errors.find(ifindex); it != f_->send_errors.end()) {
        return std::unexpected(it->second);
      }
      f_->sent_.push_back({ifindex, {frame.begin(), frame.end()}});
      return {};
    }

   private:
    FakeSockets* f_;
  };

  mutable std::mutex mu_;
  std::vector<Sent> sent_;
  int opened_ = 0;
  int closed_ = 0;
};

// Polls `pred` in real time for up to 10 s; for waiting on background tasks.
using marrowgate::testing::Eventually;

// Whether a log line carries `key=value` as one of its attributes.
inline bool HasAttr(const std::string& line, const std::string& kv) {
  const std::string token = " " + kv;
  for (size_t pos = line.find(token); pos != std::string::npos; pos = line.find(token, pos + 1)) {
    const size_t end = pos + token.size();
    if (end == line.size() || line[end] == ' ' || line[end] == '\n') return true;
  }
  return false;
}

}  // namespace marrowgate::ra::testing
