#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/text_operators.h"

namespace marrowgate {

// A text that is usually empty, in 8 bytes: empty costs nothing more, any
// other text lives on the heap. For record members such as a route's
// preferred source or MAC, which most records leave out: an InlineString
// spends 24 bytes on every one of them.
//
// The text is always followed by a NUL, so data() is also a C string.
class SparseText : public TextOperators<SparseText> {
 public:
  SparseText() noexcept = default;
  SparseText(std::string_view s) : block_(Make(s)) {}                    // NOLINT: as std::string
  SparseText(const std::string& s) : SparseText(std::string_view(s)) {}  // NOLINT
  SparseText(const char* s) : SparseText(std::string_view(s)) {}         // NOLINT
  SparseText(const SparseText& o) : block_(Make(o.view())) {}
  SparseText(SparseText&& o) noexcept : block_(o.block_) { o.block_ = nullptr; }
  ~SparseText() { delete[] block_; }

  SparseText& operator=(const SparseText& o) {
    if (this != &o) assign(o.view());
    return *this;
  }
  SparseText& operator=(SparseText&& o) noexcept {
    if (this != &o) {
      delete[] block_;
      block_ = o.block_;
      o.block_ = nullptr;
    }
    return *this;
  }
  SparseText& operator=(std::string_view s) { return assign(s); }
  SparseText& operator=(const std::string& s) { return assign(s); }
  SparseText& operator=(const char* s) { return assign(s); }

  SparseText& assign(std::string_view s) {
    // `s` may point into this text; make the new one before freeing.
    char* next = Make(s);
    delete[] block_;
    block_ = next;
    return *this;
  }
  void clear() noexcept {
    delete[] block_;
    block_ = nullptr;
  }

  size_t size() const noexcept {
    if (block_ == nullptr) return 0;
    uint32_t n;
    std::memcpy(&n, block_, sizeof n);
    return n;
  }
  bool empty() const noexcept { return block_ == nullptr; }
  const char* data() const noexcept { return block_ ? block_ + sizeof(uint32_t) : ""; }
  const char* c_str() const noexcept { return data(); }
  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT

 private:
  // [size as uint32][text][NUL], or null for the empty text. Record texts
  // are addresses and names; anything beyond 4 GiB is cut there.
  static char* Make(std::string_view s) {
    if (s.empty()) return nullptr;
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(s.size(), UINT32_MAX - 8));
    char* b = new char[sizeof n + n + 1];
    std::memcpy(b, &n, sizeof n);
    std::memcpy(b + sizeof n, s.data(), n);
    b[sizeof n + n] = '\0';
    return b;
  }

  char* block_ = nullptr;
};

static_assert(sizeof(SparseText) == 8);

}  // namespace marrowgate
