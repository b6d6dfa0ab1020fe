#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/compact_optional.h"

namespace marrowgate {

// A text from a small set (a route type, a neighbour state, a tag protocol)
// kept once for the whole process, so that a record spends 8 bytes on it
// instead of 24. Hundreds of thousands of records name a handful of texts.
//
// Texts are never given back: the set holds only what the kernel reported
// or a state file contained, which is a few names. Hand-written because
// Boost.Flyweight looks the empty text up under a lock on every default
// construction and counts references on every copy, which cost more than
// the state file's whole parse at 400,000 records.
class InternedText {
 public:
  InternedText() noexcept = default;  // the empty text
  // Implicit, as std::string is: records are written as {"10.0.0.7", "stale"}.
  InternedText(std::string_view s) : text_(Intern(s)) {}                     // NOLINT
  InternedText(const std::string& s) : InternedText(std::string_view(s)) {}  // NOLINT
  InternedText(const char* s) : InternedText(std::string_view(s)) {}         // NOLINT

  std::string_view view() const noexcept { return text_ ? std::string_view(*text_) : ""; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: reads as a text
  const char* c_str() const noexcept { return text_ ? text_->c_str() : ""; }
  size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return text_ == nullptr; }
  std::string str() const { return std::string(view()); }

  // Equal texts are one entry, so equality is identity.
  friend bool operator==(InternedText a, InternedText b) noexcept { return a.text_ == b.text_; }
  friend bool operator==(InternedText a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(InternedText a, const char* b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend std::strong_ordering operator<=>(InternedText a, InternedText b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::ostream& operator<<(std::ostream& os, InternedText t) { return os << t.view(); }

 private:
  friend struct AbsentValue<InternedText>;

  // The set's entry for `s`; null for the empty text.
  static const std::string* Intern(std::string_view s);

  const std::string* text_ = nullptr;
};

static_assert(sizeof(InternedText) == 8);

// Points at a text outside the set, which no interned text does.
template <>
struct AbsentValue<InternedText> {
  static InternedText Make() noexcept {
    InternedText t;
    t.text_ = &kMarker;
    return t;
  }
  static bool Is(InternedText t) noexcept { return t.text_ == &kMarker; }

 private:
  static inline const std::string kMarker;
};

// An interned text or none, in 8 bytes.
using OptionalInternedText = CompactOptional<InternedText>;

}  // namespace marrowgate

template <>
struct std::hash<marrowgate::InternedText> {
  size_t operator()(marrowgate::InternedText t) const noexcept {
    return std::hash<std::string_view>{}(t.view());
  }
};

template <>
struct fmt::formatter<marrowgate::InternedText> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(marrowgate::InternedText t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(t.view(), ctx);
  }
};
