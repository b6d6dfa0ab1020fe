#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace marrowgate::index {

// The 48-bit value of "xx:xx:xx:xx:xx:xx" (hex digits in either case), or
// nullopt for any other text.
std::optional<uint64_t> ParseMacKey(std::string_view text);

// MAC keys to the interfaces seen with them, in the order added. Linear
// probing over 12-byte slots, most keys having a single owner held in the
// slot; keys with more owners keep the whole list in a side map. Deletion
// shifts the rest of the probe run back, so there are no tombstones and
// lookups stay as short as the load allows however many keys come and go.
class MacTable {
 public:
  // Appends `id` to the key's owners; false when it already is one.
  bool Add(uint64_t key, uint32_t id);
  // Removes `id` from the key's owners, and the key once none is left; false
  // when `id` was not an owner.
  bool Remove(uint64_t key, uint32_t id);
  // Calls f(id) for each owner in order; false when the key has none.
  template <typename F>
  bool ForEachOwner(uint64_t key, F&& f) const {
    const Slot* s = Find(key);
    if (s == nullptr) return false;
    if (s->Owner != kShared) {
      f(s->Owner - 1);
    } else {
      for (uint32_t id : shared_.at(key)) f(id);
    }
    return true;
  }
  size_t size() const { return count_; }

 private:
  static constexpr uint32_t kEmpty = 0;
  static constexpr uint32_t kShared = UINT32_MAX;  // owners in shared_
  // Split so that the slot is 12 bytes, not 16.
  struct Slot {
    uint32_t Lo = 0;
    uint32_t Owner = kEmpty;  // interface number + 1, kEmpty or kShared
    uint16_t Hi = 0;

    uint64_t Key() const { return uint64_t{Hi} << 32 | Lo; }
  };

  size_t Home(uint64_t key) const;
  const Slot* Find(uint64_t key) const;
  Slot* Find(uint64_t key) { return const_cast<Slot*>(std::as_const(*this).Find(key)); }
  void Place(const Slot& s);
  void Erase(Slot* s);
  void Grow();

  std::vector<Slot> slots_;  // a power of two in size, or empty
  size_t count_ = 0;
  std::unordered_map<uint64_t, std::vector<uint32_t>> shared_;
};

// Per-interface lists of MAC keys in one pool, so that a list costs a 4-byte
// head and each entry 12 bytes. Cell numbers start at 1; 0 ends a list.
class MacListPool {
 public:
  void Push(uint32_t& head, uint64_t key);
  // Removes one entry equal to `key`, if any.
  void Remove(uint32_t& head, uint64_t key);
  // Calls f(key) for each entry, then empties the list.
  template <typename F>
  void Drain(uint32_t& head, F&& f) {
    while (head != 0) {
      const uint32_t c = head;
      f(keys_[c - 1]);
      head = next_[c - 1];
      Release(c);
    }
  }

 private:
  void Release(uint32_t c) {
    next_[c - 1] = free_;
    free_ = c;
  }

  std::deque<uint64_t> keys_;
  std::deque<uint32_t> next_;
  uint32_t free_ = 0;
};

}  // namespace marrowgate::index
