#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace marrowgate::index {

// Singly linked lists of unmasked prefixes of one address width, in one pool
// so that a list costs a 4-byte head and each entry 9 (IPv4) or 21 (IPv6)
// bytes, its fields in separate arrays to spare the padding. Cell numbers
// start at 1; 0 ends a list.
//
// A list that grows long (an interface with thousands of routes) moves into a
// hash set of its owner's, so that an event for one of its prefixes costs the
// same as for a subscriber's few instead of a walk over all of them. Its head
// is 0 from then on; the set goes when the list is drained.
template <size_t N>
class PrefixListPool {
 public:
  using Addr = std::array<uint8_t, N>;
  // Lengths up to this are walked: a subscriber's addresses never reach it.
  static constexpr size_t kLongList = 16;

  // Adds addr/bits to `owner`'s list unless it holds it already.
  void Add(uint32_t owner, uint32_t& head, const Addr& addr, int bits) {
    if (EntrySet* set = LongSet(owner)) {
      set->insert(Entry{addr, static_cast<uint8_t>(bits)});
      return;
    }
    size_t length = 0;
    for (uint32_t c = head; c != 0; c = next_[c - 1], ++length) {
      if (Equal(c, addr, bits)) return;
    }
    if (length < kLongList) {
      Push(head, addr, bits);
      return;
    }
    EntrySet set;
    set.reserve(length * 2);
    while (head != 0) {
      const uint32_t c = head;
      set.insert(Entry{addrs_[c - 1], bits_[c - 1]});
      head = next_[c - 1];
      Release(c);
    }
    set.insert(Entry{addr, static_cast<uint8_t>(bits)});
    long_.emplace(owner, std::move(set));
  }

  // Removes the entry equal to addr/bits; false when there is none.
  bool Remove(uint32_t owner, uint32_t& head, const Addr& addr, int bits) {
    if (EntrySet* set = LongSet(owner))
      return set->erase(Entry{addr, static_cast<uint8_t>(bits)}) > 0;
    for (uint32_t* link = &head; *link != 0; link = &next_[*link - 1]) {
      const uint32_t c = *link;
      if (!Equal(c, addr, bits)) continue;
      *link = next_[c - 1];
      Release(c);
      return true;
    }
    return false;
  }

  // Calls f(addr, bits) for each entry, then empties the list.
  template <typename F>
  void Drain(uint32_t owner, uint32_t& head, F&& f) {
    if (auto it = long_.find(owner); it != long_.end()) {
      EntrySet set = std::move(it->second);
      long_.erase(it);
      for (const Entry& e : set) f(e.Key, static_cast<int>(e.Bits));
    }
    while (head != 0) {
      const uint32_t c = head;
      f(addrs_[c - 1], static_cast<int>(bits_[c - 1]));
      head = next_[c - 1];
      Release(c);
    }
  }

 private:
  struct Entry {
    Addr Key;
    uint8_t Bits;
    bool operator==(const Entry&) const = default;
  };
  struct EntryHash {
    size_t operator()(const Entry& e) const noexcept {
      return std::hash<std::string_view>{}(
                 std::string_view(reinterpret_cast<const char*>(e.Key.data()), N)) ^
             e.Bits;
    }
  };
  using EntrySet = std::unordered_set<Entry, EntryHash>;

  EntrySet* LongSet(uint32_t owner) {
    if (long_.empty()) return nullptr;  // the usual case: no owner has a long list
    auto it = long_.find(owner);
    return it == long_.end() ? nullptr : &it->second;
  }

  void Push(uint32_t& head, const Addr& addr, int bits) {
    uint32_t c;
    if (free_ != 0) {
      c = free_;
      free_ = next_[c - 1];
    } else {
      addrs_.emplace_back();
      next_.emplace_back();
      bits_.emplace_back();
      c = static_cast<uint32_t>(next_.size());
    }
    addrs_[c - 1] = addr;
    next_[c - 1] = head;
    bits_[c - 1] = static_cast<uint8_t>(bits);
    head = c;
  }
  bool Equal(uint32_t c, const Addr& addr, int bits) const {
    return bits_[c - 1] == bits && addrs_[c - 1] == addr;
  }
  void Release(uint32_t c) {
    next_[c - 1] = free_;
    free_ = c;
  }

  std::deque<Addr> addrs_;
  std::deque<uint32_t> next_;
  std::deque<uint8_t> bits_;
  uint32_t free_ = 0;
  std::unordered_map<uint32_t, EntrySet> long_;  // by owner
};

// What the index keeps per interface, apart from the name.
struct InterfaceEntry {
  uint32_t Ipv4List = 0;  // heads in the prefix list pools
  uint32_t Ipv6List = 0;
  uint32_t TableRefs = 0;  // table entries whose value is this interface
  bool HasIpKey = false;   // AddIP recorded it and RemoveInterface has not run since
  bool HasMacKey = false;
  uint32_t MacList = 0;  // head in the MAC list pool; texts not in hex form are kept apart

  bool Unused() const { return !HasIpKey && !HasMacKey && TableRefs == 0; }
};

// Interned interface names: the tables store a 32-bit number per prefix
// instead of a string. Names sit in a dense array of 16-byte records (kernel
// names fit inline), apart from the rest of the entry, because a lookup reads
// one of them at random and should find it in cache. Numbers of unused
// entries are recycled.
class InterfaceTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  InterfaceEntry& operator[](uint32_t id) { return entries_[id]; }
  const InterfaceEntry& operator[](uint32_t id) const { return entries_[id]; }
  std::string_view Name(uint32_t id) const {
    const ShortName& n = names_[id];
    if (n.Size == ShortName::kLong) return long_names_.at(id);
    return {n.chars, n.Size};
  }

  // Names of up to 15 bytes (every kernel name) can be copied with
  // PutShortName: its whole 16-byte record goes over in one fixed-size move,
  // so `out` needs room for 16 bytes. Returns the end of the name.
  bool HasShortName(uint32_t id) const { return names_[id].Size != ShortName::kLong; }
  // Starts fetching the name's record, for a caller with other work to do
  // before it reads the name.
  void PrefetchName(uint32_t id) const { __builtin_prefetch(&names_[id]); }
  char* PutShortName(uint32_t id, char* out) const {
    const ShortName& n = names_[id];
    static_assert(sizeof(ShortName) == 16);
    std::memcpy(out, &n, sizeof n);
    return out + n.Size;
  }

  // The number for `name`, or kNone.
  uint32_t Find(std::string_view name) const {
    if (slots_.empty()) return kNone;
    for (size_t i = Hash(name) & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const uint32_t s = slots_[i];
      if (s == 0) return kNone;
      if (Name(s - 1) == name) return s - 1;
    }
  }

  uint32_t FindOrAdd(std::string_view name) {
    if (const uint32_t id = Find(name); id != kNone) return id;
    uint32_t id;
    if (!free_.empty()) {
      id = free_.back();
      free_.pop_back();
    } else {
      id = static_cast<uint32_t>(names_.size());
      names_.emplace_back();
      entries_.emplace_back();
    }
    ShortName& n = names_[id];
    if (name.size() < ShortName::kLong) {
      n.Size = static_cast<uint8_t>(name.size());
      std::memcpy(n.chars, name.data(), name.size());
    } else {
      n.Size = ShortName::kLong;
      long_names_[id] = std::string(name);
    }
    if ((count_ + 1) * 4 > slots_.size() * 3) Grow();
    Place(id);
    ++count_;
    return id;
  }

  // Forgets the entry when nothing refers to it any more.
  void ReleaseIfUnused(uint32_t id) {
    if (!entries_[id].Unused()) return;
    Unplace(id);
    --count_;
    if (names_[id].Size == ShortName::kLong) long_names_.erase(id);
    names_[id] = ShortName{};
    entries_[id] = InterfaceEntry{};
    free_.push_back(id);
  }

 private:
  struct ShortName {
    static constexpr uint8_t kLong = 16;  // longer than 15 bytes: kept in long_names_
    char chars[15];
    uint8_t Size = 0;
  };

  static size_t Hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

  void Place(uint32_t id) {
    size_t i = Hash(Name(id)) & (slots_.size() - 1);
    while (slots_[i] != 0) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = id + 1;
  }

  // Linear-probing removal: shift later members of the run back into the gap.
  void Unplace(uint32_t id) {
    const size_t mask = slots_.size() - 1;
    size_t gap = Hash(Name(id)) & mask;
    while (slots_[gap] != id + 1) gap = (gap + 1) & mask;
    slots_[gap] = 0;
    for (size_t i = (gap + 1) & mask; slots_[i] != 0; i = (i + 1) & mask) {
      const size_t home = Hash(Name(slots_[i] - 1)) & mask;
      // Move it if its home is not in the cyclic range (gap, i].
      if (((i - home) & mask) >= ((i - gap) & mask)) {
        slots_[gap] = slots_[i];
        slots_[i] = 0;
        gap = i;
      }
    }
  }

  void Grow() {
    std::vector<uint32_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, 0);
    for (uint32_t s : old) {
      if (s != 0) Place(s - 1);
    }
  }

  std::vector<ShortName> names_;
  std::unordered_map<uint32_t, std::string> long_names_;
  std::deque<InterfaceEntry> entries_;
  std::vector<uint32_t> free_;
  std::vector<uint32_t> slots_;  // entry number + 1; 0 is empty
  size_t count_ = 0;
};

}  // namespace marrowgate::index
