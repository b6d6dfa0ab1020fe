#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

#include "base/text_operators.h"

namespace marrowgate {

// A text of 24 bytes that holds up to 23 characters in
// place and only longer ones on the heap. The registry keeps hundreds of
// thousands of short texts (addresses, MACs, states); std::string spends 32
// bytes on each and the heap on anything over 15 characters, which a MAC or
// an IPv6 prefix already is.
//
// The text is always followed by a NUL, so data() is also a C string. Reads
// go through string_view; a std::string is made only on request.
class InlineString : public TextOperators<InlineString> {
 public:
  static constexpr size_t kInlineCapacity = 23;

  InlineString() noexcept { SetInlineSize(0); }
  InlineString(std::string_view s) { Init(s); }    // NOLINT: as implicit as std::string
  InlineString(const std::string& s) { Init(s); }  // NOLINT
  InlineString(const char* s) { Init(s); }         // NOLINT
  InlineString(const InlineString& o) { Init(o.view()); }
  InlineString(InlineString&& o) noexcept {
    std::memcpy(raw_, o.raw_, sizeof raw_);
    o.SetInlineSize(0);
  }
  ~InlineString() { Free(); }

  InlineString& operator=(const InlineString& o) {
    if (this != &o) assign(o.view());
    return *this;
  }
  InlineString& operator=(InlineString&& o) noexcept {
    if (this != &o) {
      Free();
      std::memcpy(raw_, o.raw_, sizeof raw_);
      o.SetInlineSize(0);
    }
    return *this;
  }
  InlineString& operator=(std::string_view s) { return assign(s); }
  InlineString& operator=(const std::string& s) { return assign(s); }
  InlineString& operator=(const char* s) { return assign(s); }

  InlineString& assign(std::string_view s) {
    // `s` may point into this text; build the new one before freeing.
    InlineString next(s);
    *this = std::move(next);
    return *this;
  }
  void clear() noexcept {
    Free();
    SetInlineSize(0);
  }

  bool is_inline() const noexcept { return raw_[kTag] != kHeapTag; }
  size_t size() const noexcept {
    if (is_inline()) return kInlineCapacity - raw_[kTag];
    size_t n;
    std::memcpy(&n, raw_ + sizeof(char*), sizeof n);
    return n;
  }
  bool empty() const noexcept { return size() == 0; }
  const char* data() const noexcept {
    if (is_inline()) return reinterpret_cast<const char*>(raw_);
    const char* p;
    std::memcpy(&p, raw_, sizeof p);
    return p;
  }
  const char* c_str() const noexcept { return data(); }
  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT

 private:
  static constexpr size_t kTag = kInlineCapacity;
  static constexpr uint8_t kHeapTag = 0xff;

  void SetInlineSize(size_t n) noexcept {
    raw_[n] = 0;
    // At the full inline size the tag is 0 and doubles as the NUL.
    raw_[kTag] = static_cast<uint8_t>(kInlineCapacity - n);
  }
  void Init(std::string_view s) {
    if (s.size() <= kInlineCapacity) {
      std::memcpy(raw_, s.data(), s.size());
      SetInlineSize(s.size());
      return;
    }
    char* p = new char[s.size() + 1];
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    const size_t n = s.size();
    std::memcpy(raw_, &p, sizeof p);
    std::memcpy(raw_ + sizeof p, &n, sizeof n);
    raw_[kTag] = kHeapTag;
  }
  void Free() noexcept {
    if (!is_inline()) delete[] const_cast<char*>(data());
  }

  alignas(8) uint8_t raw_[kInlineCapacity + 1];
};

static_assert(sizeof(InlineString) == 24);

}  // namespace marrowgate
