#include "base/interned_text.h"

#include <array>
#include <mutex>
#include <unordered_set>

namespace marrowgate {

namespace {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Texts {
  std::mutex mu;
  // Node-based: an entry never moves, so records can point at it.
  std::unordered_set<std::string, TextHash, std::equal_to<>> set;
};

Texts& AllTexts() {
  static Texts* texts = new Texts;  // never destroyed: records may outlive static destruction
  return *texts;
}

}  // namespace

const std::string* InternedText::Intern(std::string_view s) {
  if (s.empty()) return nullptr;
  // Records arrive in runs of the same few texts (a state file, a dump of
  // the kernel's tables), so each thread remembers the last ones it saw
  // and seldom takes the lock.
  thread_local std::array<const std::string*, 8> recent{};
  thread_local size_t next = 0;
  for (const std::string* t : recent) {
    if (t && *t == s) return t;
  }
  Texts& texts = AllTexts();
  const std::string* found;
  {
    std::lock_guard lock(texts.mu);
    auto it = texts.set.find(s);
    if (it == texts.set.end()) it = texts.set.emplace(s).first;
    found = &*it;
  }
  recent[next] = found;
  next = (next + 1) % recent.size();
  return found;
}

}  // namespace marrowgate
