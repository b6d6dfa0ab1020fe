#pragma once

#include <optional>
#include <type_traits>
#include <utility>

namespace marrowgate {

// How a CompactOptional<T> marks "no value": Make() gives a T that no
// ordinary value ever is, and Is() recognises it. Specialised beside T.
template <typename T>
struct AbsentValue;

namespace compact_optional_internal {

// What a CompactOptional<T> (O) takes as a value, and compares with, as
// std::optional does.
template <typename U, typename O, typename T>
concept ValueFor = std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, O> &&
                   !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> &&
                   !std::is_same_v<std::remove_cvref_t<U>, std::optional<T>>;
template <typename U, typename O, typename T>
concept ComparesWith = !std::is_same_v<U, O> && !std::is_same_v<U, std::nullopt_t> &&
                       requires(const T& t, const U& u) {
  t == u;
};

}  // namespace compact_optional_internal

// std::optional<T> without the flag: one value T never otherwise holds
// stands for absent. Record members kept hundreds of thousands of times save
// the 8 bytes std::optional spends on its flag and padding. The value is
// read-only, so the marker can only get in through reset().
template <typename T>
class CompactOptional {
  using Absent = AbsentValue<T>;

 public:
  using value_type = T;

  CompactOptional() noexcept : value_(Absent::Make()) {}
  CompactOptional(std::nullopt_t) noexcept : CompactOptional() {}  // NOLINT
  // As implicit as std::optional's.
  template <compact_optional_internal::ValueFor<CompactOptional, T> U>
  CompactOptional(U&& v) : value_(std::forward<U>(v)) {}                           // NOLINT
  CompactOptional(const std::optional<T>& o) : value_(o ? *o : Absent::Make()) {}  // NOLINT

  CompactOptional& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }
  template <compact_optional_internal::ValueFor<CompactOptional, T> U>
  CompactOptional& operator=(U&& v) {
    value_ = T(std::forward<U>(v));
    return *this;
  }

  bool has_value() const noexcept { return !Absent::Is(value_); }
  explicit operator bool() const noexcept { return has_value(); }
  const T& operator*() const noexcept { return value_; }
  const T* operator->() const noexcept { return &value_; }
  const T& value() const {
    if (!has_value()) throw std::bad_optional_access();
    return value_;
  }
  template <typename U>
  T value_or(U&& other) const {
    return has_value() ? value_ : static_cast<T>(std::forward<U>(other));
  }
  void reset() noexcept { value_ = Absent::Make(); }
  std::optional<T> get() const { return has_value() ? std::optional<T>(value_) : std::nullopt; }
  operator std::optional<T>() const { return get(); }  // NOLINT

  friend bool operator==(const CompactOptional& a, const CompactOptional& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || a.value_ == b.value_);
  }
  friend bool operator==(const CompactOptional& a, std::nullopt_t) noexcept {
    return !a.has_value();
  }
  template <compact_optional_internal::ComparesWith<CompactOptional, T> U>
  friend bool operator==(const CompactOptional& a, const U& b) {
    return a.has_value() && a.value_ == b;
  }

 private:
  T value_;
};

}  // namespace marrowgate
