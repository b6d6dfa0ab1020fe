#pragma once

#include <fmt/format.h>

#include <compare>
#include <concepts>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace marrowgate {

// The comparisons, streaming and concatenation of a compact text type that
// reads as a string_view through view(): D derives from TextOperators<D>.
// Every form of the other side is spelled out, because D converts from each
// of them and a string_view overload alone would be ambiguous.
template <typename D>
class TextOperators {
 public:
  std::string str() const { return std::string(Self().view()); }
  explicit operator std::string() const { return str(); }

  friend bool operator==(const D& a, const D& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const D& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const D& a, const std::string& b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend bool operator==(const D& a, const char* b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const D& a, const D& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const D& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }
  friend std::strong_ordering operator<=>(const D& a, const std::string& b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const D& a, const char* b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::ostream& operator<<(std::ostream& os, const D& s) { return os << s.view(); }
  friend std::string operator+(const D& a, std::string_view b) {
    std::string s(a.view());
    s += b;
    return s;
  }
  friend std::string operator+(std::string_view a, const D& b) {
    std::string s(a);
    s += b.view();
    return s;
  }
  friend std::string operator+(const char* a, const D& b) { return std::string_view(a) + b; }
  friend std::string operator+(const std::string& a, const D& b) { return std::string_view(a) + b; }

 private:
  const D& Self() const { return static_cast<const D&>(*this); }
};

// A text type built on TextOperators: hashed and formatted as its view.
template <typename T>
concept CompactText = std::derived_from<T, TextOperators<T>>;

}  // namespace marrowgate

template <marrowgate::CompactText T>
struct std::hash<T> {
  size_t operator()(const T& s) const noexcept { return std::hash<std::string_view>{}(s.view()); }
};

template <marrowgate::CompactText T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const T& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.view(), ctx);
  }
};
