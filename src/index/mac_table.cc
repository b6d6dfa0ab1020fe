/*
 * Turns MAC text into 48-bit keys, maps each key to its owner ids, and threads lists of keys
 * through pooled cells. Add and Remove both start with Find, which probes from Home until it meets
 * the key or an empty slot; Place, Erase and Grow keep that probe valid. A key takes one slot
 * however many owners it has.
 */
#include "index/mac_table.h"

#include <algorithm>

namespace marrowgate::index {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<uint64_t> ParseMacKey(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  uint64_t key = 0;
  for (size_t i = 0; i < 17; i += 3) {
    const int high = HexValue(text[i]);
    const int low = HexValue(text[i + 1]);
    // The last pair starts at 15 and has no separator after it, hence the bound on i + 2.
    if (high < 0 || low < 0 || (i + 2 < 17 && text[i + 2] != ':')) return std::nullopt;
    key = key << 8 | static_cast<uint64_t>(high << 4 | low);
  }
  return key;
}

bool MacTable::Add(uint64_t key, uint32_t id) {
  if (Slot* s = Find(key)) {
    // Owners are stored plus one, so `id` must be below UINT32_MAX - 1 to stay clear of kEmpty and
    // kShared.
    if (s->Owner == id + 1) return false;
    if (s->Owner != kShared) {
      shared_[key] = {s->Owner - 1, id};
      s->Owner = kShared;
      return true;
    }
    std::vector<uint32_t>& owners = shared_.at(key);
    if (std::find(owners.begin(), owners.end(), id) != owners.end()) return false;
    owners.push_back(id);
    return true;
  }
  // Up to 80% full: a probe run mostly stays within a cache line or two of
  // 12-byte slots, and the table costs 15-30 bytes per key.
  if ((count_ + 1) * 5 > slots_.size() * 4) Grow();
  Place(Slot{static_cast<uint32_t>(key), id + 1, static_cast<uint16_t>(key >> 32)});
  ++count_;
  return true;
}

bool MacTable::Remove(uint64_t key, uint32_t id) {
  Slot* s = Find(key);
  if (s == nullptr) return false;
  if (s->Owner != kShared) {
    if (s->Owner != id + 1) return false;
    Erase(s);
    --count_;
    return true;
  }
  auto it = shared_.find(key);
  std::vector<uint32_t>& owners = it->second;
  auto pos = std::find(owners.begin(), owners.end(), id);
  if (pos == owners.end()) return false;
  owners.erase(pos);
  if (owners.size() == 1) {
    // Shared lists hold at least two owners, so the last one returns to the slot, read before the
    // erase destroys `owners`.
    s->Owner = owners.front() + 1;
    shared_.erase(it);
  }
  return true;
}

size_t MacTable::Home(uint64_t key) const {
  // MACs of one vendor differ in the low bytes only: mix every bit into the
  // ones the mask keeps.
  key ^= key >> 33;
  key *= 0xff51afd7ed558ccdULL;
  key ^= key >> 33;
  key *= 0xc4ceb9fe1a85ec53ULL;
  key ^= key >> 33;
  return key & (slots_.size() - 1);
}

const MacTable::Slot* MacTable::Find(uint64_t key) const {
  if (slots_.empty()) return nullptr;
  const uint32_t lo = static_cast<uint32_t>(key);
  const uint16_t hi = static_cast<uint16_t>(key >> 32);
  const size_t mask = slots_.size() - 1;
  // Stops because Add grows the table before it fills: with 16 slots, the 13th key gives 65 > 64.
  for (size_t i = Home(key);; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.Owner == kEmpty) return nullptr;
    if (s.Lo == lo && s.Hi == hi) return &s;
  }
}

void MacTable::Place(const Slot& s) {
  const size_t mask = slots_.size() - 1;
  size_t i = Home(s.Key());
  while (slots_[i].Owner != kEmpty) i = (i + 1) & mask;
  slots_[i] = s;
}

void MacTable::Erase(Slot* s) {
  const size_t mask = slots_.size() - 1;
  size_t gap = static_cast<size_t>(s - slots_.data());
  slots_[gap].Owner = kEmpty;
  // With the gap at 3, an entry at 4 whose home is 2 moves back (2 >= 1), while one whose home is
  // 4 stays (0 < 1).
  for (size_t i = (gap + 1) & mask; slots_[i].Owner != kEmpty; i = (i + 1) & mask) {
    const size_t home = Home(slots_[i].Key());
    // Move it if its home is not in the cyclic range (gap, i].
    if (((i - home) & mask) >= ((i - gap) & mask)) {
      slots_[gap] = slots_[i];
      slots_[i].Owner = kEmpty;
      gap = i;
    }
  }
}

void MacTable::Grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
  // The mask has changed, so each key is placed anew from its home.
  for (const Slot& s : old) {
    if (s.Owner != kEmpty) Place(s);
  }
}

void MacListPool::Push(uint32_t& head, uint64_t key) {
  uint32_t c;
  if (free_ != 0) {
    c = free_;
    free_ = next_[c - 1];
  } else {
    keys_.emplace_back();
    next_.emplace_back();
    c = static_cast<uint32_t>(next_.size());
  }
  keys_[c - 1] = key;
  next_[c - 1] = head;
  head = c;
}

void MacListPool::Remove(uint32_t& head, uint64_t key) {
  // `link` points at the head or at a cell's next field, so unlinking is the same for both.
  for (uint32_t* link = &head; *link != 0; link = &next_[*link - 1]) {
    const uint32_t c = *link;
    if (keys_[c - 1] != key) continue;
    *link = next_[c - 1];
    // Release overwrites next_[c - 1] with the free list's link, so the unlinking must come first.
    Release(c);
    return;
  }
}

}  // namespace marrowgate::index
