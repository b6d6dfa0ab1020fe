#pragma once

#include <cassert>
#include <cstddef>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>

namespace marrowgate::index {

// Text of a lookup result field. Every address, prefix and kernel interface
// name fits inside the object, so building a result allocates nothing; only
// longer text (an unusable lookup input is echoed back whole) goes to the
// heap. Hand-written: std::string and boost::container::string keep 15 and
// 22 bytes inline, boost::static_string has no heap fallback, and
// boost::container::small_vector is no string and carries a capacity word.
class LookupText {
 public:
  static constexpr size_t kInlineCapacity = 56;

  LookupText() noexcept {}
  // Implicit, so that results can be written as {"10.0.0.7", "custs.100", ...}.
  LookupText(std::string_view s) { Assign(s); }
  LookupText(const char* s) : LookupText(std::string_view(s)) {}
  LookupText(const std::string& s) : LookupText(std::string_view(s)) {}
  LookupText(const LookupText& other) : LookupText(other.view()) {}
  LookupText(LookupText&& other) noexcept { Take(other); }
  LookupText& operator=(const LookupText& other) {
    Assign(other.view());
    return *this;
  }
  LookupText& operator=(LookupText&& other) noexcept {
    if (this != &other) {
      Free();
      Take(other);
    }
    return *this;
  }
  ~LookupText() { Free(); }

  // `s` may point into this text itself.
  void Assign(std::string_view s) {
    if (s.size() > kInlineCapacity) return AssignLong(s);
    char* const old = OnHeap() ? heap_ : nullptr;
    CopyShort(inline_, s.data(), s.size());
    size_ = s.size();
    delete[] old;
  }

  // Replaces the text with what `write(char* out) -> char* end` puts at the
  // start of the inline buffer; `out` has room for kInlineCapacity bytes.
  template <typename Write>
  void Fill(Write&& write) {
    Free();
    const char* const end = write(inline_);
    size_ = static_cast<size_t>(end - inline_);
    assert(size_ <= kInlineCapacity);
  }

  const char* data() const noexcept { return OnHeap() ? heap_ : inline_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {data(), size_}; }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }

  // One overload per kind of text, so that none of them is ambiguous with
  // the conversions above; the reversed orders come from the language.
  friend bool operator==(const LookupText& a, const LookupText& b) noexcept {
    return a.view() == b.view();
  }
  friend bool operator==(const LookupText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const LookupText& a, const std::string& b) noexcept {
    return a.view() == b;
  }
  friend bool operator==(const LookupText& a, const char* b) {
    return a.view() == std::string_view(b);
  }

  friend std::ostream& operator<<(std::ostream& os, const LookupText& t);

 private:
  bool OnHeap() const noexcept { return size_ > kInlineCapacity; }

  void Free() noexcept {
    if (OnHeap()) delete[] heap_;
    size_ = 0;
  }

  // Leaves `other` empty. The whole buffer goes over in one fixed-size move,
  // the heap pointer with it when there is one.
  void Take(LookupText& other) noexcept {
    std::memcpy(inline_, other.inline_, kInlineCapacity);
    size_ = other.size_;
    other.size_ = 0;
  }

  void AssignLong(std::string_view s);

  // Two fixed-size moves of the size class of n (<= kInlineCapacity), which
  // may overlap each other: no library call and no read past src + n. Both
  // halves are read before either is written, so src may overlap dst.
  template <size_t K>
  static void MoveEnds(char* dst, const char* src, size_t n) noexcept {
    char head[K], tail[K];
    std::memcpy(head, src, K);
    std::memcpy(tail, src + n - K, K);
    std::memcpy(dst, head, K);
    std::memcpy(dst + n - K, tail, K);
  }
  static void CopyShort(char* dst, const char* src, size_t n) noexcept {
    static_assert(kInlineCapacity <= 64);
    if (n >= 16) {
      if (n >= 32) {
        MoveEnds<32>(dst, src, n);
      } else {
        MoveEnds<16>(dst, src, n);
      }
    } else if (n >= 8) {
      MoveEnds<8>(dst, src, n);
    } else if (n >= 4) {
      MoveEnds<4>(dst, src, n);
    } else if (n > 0) {
      const char a = src[0], b = src[n / 2], c = src[n - 1];
      dst[0] = a;
      dst[n / 2] = b;
      dst[n - 1] = c;
    }
  }

  union {
    char inline_[kInlineCapacity];
    char* heap_;  // when size_ > kInlineCapacity
  };
  size_t size_ = 0;
};

}  // namespace marrowgate::index
