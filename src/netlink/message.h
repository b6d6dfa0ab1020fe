#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// Netlink messages as bytes: building requests, walking datagrams and
// reading attributes. No socket involved.
namespace marrowgate::netlink {

// A request under construction: the netlink header, a family header, then
// attributes. The sequence number and port stay 0; the socket stamps its
// own. The buffer grows as needed, so no value can write past it.
class MessageBuilder {
 public:
  // `flags` come on top of NLM_F_REQUEST.
  MessageBuilder(uint16_t type, uint16_t flags);

  // The family header (ifinfomsg, rtmsg, ...), filled in before it is put.
  template <typename T>
  void PutHeader(const T& header) {
    Append(&header, sizeof header);
  }
  void Put(uint16_t type, std::span<const uint8_t> payload);
  void PutU16(uint16_t type, uint16_t value);
  void PutU32(uint16_t type, uint32_t value);
  // The text up to its first NUL, NUL-terminated.
  void PutStrz(uint16_t type, std::string_view text);
  // Everything put until the matching EndNest goes inside the nest.
  size_t BeginNest(uint16_t type);
  void EndNest(size_t nest);

  // Fails when an attribute outgrew its 16-bit length field.
  Result<std::vector<uint8_t>> Finish() &&;

 private:
  void Append(const void* data, size_t len);
  void PutAttr(uint16_t type, const void* payload, size_t len);

  std::vector<uint8_t> buf_;
  bool too_long_ = false;
};

// Whether a whole message starts at `nlh` within the `len` bytes left of a
// datagram. As mnl_nlmsg_ok, except that a length of 2 GiB or more does not
// fit: libmnl compares it as a negative int, and the walk then jumps far
// outside the buffer.
bool MessageFits(const nlmsghdr* nlh, int len);

// The whole messages of one datagram, in order, for a range-for loop. The
// walk ends at the first message that does not fit what is left. The bytes
// must be aligned as a receive buffer is.
class Messages {
 public:
  explicit Messages(std::span<const uint8_t> datagram)
      : first_(reinterpret_cast<const nlmsghdr*>(datagram.data())),
        len_(datagram.size() > INT32_MAX ? INT32_MAX : static_cast<int>(datagram.size())) {}

  struct End {};
  class Iterator {
   public:
    Iterator(const nlmsghdr* nlh, int len) : nlh_(nlh), len_(len) {}
    const nlmsghdr* operator*() const { return nlh_; }
    Iterator& operator++();
    bool operator==(End) const { return !MessageFits(nlh_, len_); }

   private:
    const nlmsghdr* nlh_;
    int len_;
  };
  Iterator begin() const { return {first_, len_}; }
  End end() const { return {}; }

 private:
  const nlmsghdr* first_;
  int len_;
};

// Whether `nlh` is long enough to hold a family header of `header_len` bytes.
bool HasHeader(const nlmsghdr* nlh, size_t header_len);

namespace internal {
// The walks behind AttributeTable, shared by every size of table: `at` has
// room for types 0..max_type.
bool CollectAttributes(const nlmsghdr* nlh, size_t header_len, std::span<const uint16_t> u32_types,
                       size_t max_type, const nlattr** at);
void CollectNested(const nlattr* nest, size_t max_type, const nlattr** at);
}  // namespace internal

// The attributes of one level of a message, by type; types above N are
// ignored, a later attribute of a type replaces an earlier one.
template <size_t N>
class AttributeTable {
 public:
  // The attributes after the family header of `nlh`, which must fit the
  // message. Fails when one of `u32_types` is not four bytes long, since
  // reading it as a 32-bit value would pass its end.
  bool Parse(const nlmsghdr* nlh, size_t header_len, std::span<const uint16_t> u32_types = {}) {
    return internal::CollectAttributes(nlh, header_len, u32_types, N, at_);
  }
  // The attributes inside `nest`. Attributes that do not fit the nest end
  // the walk without harm.
  void ParseNested(const nlattr* nest) { internal::CollectNested(nest, N, at_); }

  const nlattr* operator[](uint16_t type) const { return type <= N ? at_[type] : nullptr; }

 private:
  const nlattr* at_[N + 1] = {};
};

// The payload of an attribute.
std::span<const uint8_t> AttrBytes(const nlattr* attr);
// A text attribute up to its NUL, but never past the attribute.
std::string AttrString(const nlattr* attr);
// Whether `attr` is present with a payload of exactly `len` bytes: only such
// a value can be read as a fixed-size number without reading past it.
bool HasPayload(const nlattr* attr, size_t len);

}  // namespace marrowgate::netlink
