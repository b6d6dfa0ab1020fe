#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace marrowgate::registry {

// Finds an entry of a list by its key text without scanning the list, so
// that an event for one route of an interface holding thousands costs the
// same as for an interface holding two. The list keeps its order and stays
// the one place the entries live: the table holds positions into it (four
// bytes a slot, no key copies). Short lists, the common case of one
// subscriber's addresses, are scanned and carry no table at all.
//
// The table follows the list through Appended and Erasing. A list changed
// in bulk behind its back (read from a file, filtered) is noticed by its
// length or storage having moved, and the table is rebuilt on next use.
template <typename T>
class KeyLookup {
 public:
  using KeyOf = std::string_view (*)(const T&);
  static constexpr size_t kScanLimit = 8;

  KeyLookup() = default;
  // Copies (the registry's answers to readers) carry no table; one is built
  // again should a copy ever be searched.
  KeyLookup(const KeyLookup&) {}
  KeyLookup& operator=(const KeyLookup&) {
    table_.reset();
    return *this;
  }
  KeyLookup(KeyLookup&&) noexcept = default;
  KeyLookup& operator=(KeyLookup&&) noexcept = default;
  // Derived from the list, so never a difference between two records.
  bool operator==(const KeyLookup&) const { return true; }

  // Position of the first entry whose key is `key`, or -1.
  ptrdiff_t Find(const std::vector<T>& list, KeyOf key_of, std::string_view key) {
    if (list.size() <= kScanLimit) {
      table_.reset();
      for (size_t i = 0; i < list.size(); ++i) {
        if (key_of(list[i]) == key) return static_cast<ptrdiff_t>(i);
      }
      return -1;
    }
    if (!Current(list)) Rebuild(list, key_of);
    const size_t mask = table_->slots.size() - 1;
    for (size_t i = Hash(key) & mask;; i = (i + 1) & mask) {
      const uint32_t slot = table_->slots[i];
      if (slot == 0) return -1;
      if (key_of(list[slot - 1]) == key) return static_cast<ptrdiff_t>(slot - 1);
    }
  }

  // After an entry with a key not yet in the list was pushed to its back.
  void Appended(const std::vector<T>& list, KeyOf key_of) {
    if (!table_) return;
    if (table_->count + 1 != list.size()) {
      table_.reset();
      return;
    }
    table_->data = list.data();
    table_->count = list.size();
    if (table_->count * 2 > table_->slots.size()) {
      Rebuild(list, key_of);
      return;
    }
    Insert(key_of(list.back()), list.size() - 1);
  }

  // Before the entry at `pos` is erased from the list.
  void Erasing(const std::vector<T>& list, KeyOf key_of, size_t pos) {
    if (!table_) return;
    if (!Current(list) || table_->duplicates) {
      // A later entry with the same key must become findable: start afresh.
      table_.reset();
      return;
    }
    std::vector<uint32_t>& slots = table_->slots;
    const size_t mask = slots.size() - 1;
    const uint32_t target = static_cast<uint32_t>(pos + 1);
    size_t hole = Hash(key_of(list[pos])) & mask;
    while (slots[hole] != target) hole = (hole + 1) & mask;
    // Backward-shift deletion keeps every probe chain unbroken.
    for (size_t j = (hole + 1) & mask; slots[j] != 0; j = (j + 1) & mask) {
      const size_t home = Hash(key_of(list[slots[j] - 1])) & mask;
      const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (stays) continue;
      slots[hole] = slots[j];
      hole = j;
    }
    slots[hole] = 0;
    for (uint32_t& slot : slots) {
      if (slot > target) --slot;
    }
    --table_->count;
  }

 private:
  struct Table {
    std::vector<uint32_t> slots;  // position + 1; 0 marks a free slot
    size_t count = 0;             // the list's length the table describes
    const T* data = nullptr;      // the list's storage when last followed
    bool duplicates = false;      // a key appears twice (only a hand-edited file does that)
  };

  static size_t Hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

  bool Current(const std::vector<T>& list) const {
    return table_ && table_->count == list.size() && table_->data == list.data();
  }

  void Rebuild(const std::vector<T>& list, KeyOf key_of) {
    if (!table_) table_ = std::make_unique<Table>();
    table_->slots.assign(std::bit_ceil(std::max<size_t>(16, list.size() * 2 + 1)), 0);
    table_->count = list.size();
    table_->data = list.data();
    table_->duplicates = false;
    const size_t mask = table_->slots.size() - 1;
    for (size_t pos = 0; pos < list.size(); ++pos) {
      const std::string_view key = key_of(list[pos]);
      size_t i = Hash(key) & mask;
      // The first of equal keys keeps the slot, as a scan would find it.
      bool seen = false;
      for (; table_->slots[i] != 0; i = (i + 1) & mask) {
        if (key_of(list[table_->slots[i] - 1]) == key) {
          seen = true;
          break;
        }
      }
      if (seen) {
        table_->duplicates = true;
        continue;
      }
      table_->slots[i] = static_cast<uint32_t>(pos + 1);
    }
  }

  void Insert(std::string_view key, size_t pos) {
    const size_t mask = table_->slots.size() - 1;
    size_t i = Hash(key) & mask;
    while (table_->slots[i] != 0) i = (i + 1) & mask;
    table_->slots[i] = static_cast<uint32_t>(pos + 1);
  }

  std::unique_ptr<Table> table_;
};

// The lookups of two lists of one record behind a single pointer, made
// only once a list outgrows scanning: most records hold short lists and
// then pay 8 bytes for both. The index picks the list: 0 for `A`, 1 for `B`.
template <typename A, typename B>
class KeyLookupPair {
 public:
  template <size_t I>
  using Entry = std::conditional_t<I == 0, A, B>;

  KeyLookupPair() = default;
  KeyLookupPair(const KeyLookupPair&) {}
  KeyLookupPair& operator=(const KeyLookupPair&) {
    lookups_.reset();
    return *this;
  }
  KeyLookupPair(KeyLookupPair&&) noexcept = default;
  KeyLookupPair& operator=(KeyLookupPair&&) noexcept = default;
  bool operator==(const KeyLookupPair&) const { return true; }

  template <size_t I>
  ptrdiff_t Find(const std::vector<Entry<I>>& list, typename KeyLookup<Entry<I>>::KeyOf key_of,
                 std::string_view key) {
    if (!lookups_ && list.size() <= KeyLookup<Entry<I>>::kScanLimit) {
      for (size_t i = 0; i < list.size(); ++i) {
        if (key_of(list[i]) == key) return static_cast<ptrdiff_t>(i);
      }
      return -1;
    }
    if (!lookups_) lookups_ = std::make_unique<Lookups>();
    return std::get<I>(*lookups_).Find(list, key_of, key);
  }
  template <size_t I>
  void Appended(const std::vector<Entry<I>>& list, typename KeyLookup<Entry<I>>::KeyOf key_of) {
    if (lookups_) std::get<I>(*lookups_).Appended(list, key_of);
  }
  template <size_t I>
  void Erasing(const std::vector<Entry<I>>& list, typename KeyLookup<Entry<I>>::KeyOf key_of,
               size_t pos) {
    if (lookups_) std::get<I>(*lookups_).Erasing(list, key_of, pos);
  }

 private:
  using Lookups = std::pair<KeyLookup<A>, KeyLookup<B>>;
  std::unique_ptr<Lookups> lookups_;
};

}  // namespace marrowgate::registry
