/*
 * Builds netlink requests in a growing byte vector and reads messages through libmnl. A builder
 * starts with a header whose length is 0, appends padded pieces, and has the length filled in by
 * Finish. On the reading side, Messages steps through a datagram and Collect files each
 * attribute's address by type. Tables and AttrBytes point into the message, so its buffer must
 * stay unchanged while they are in use.
 */
#include "netlink/message.h"

#include <libmnl/libmnl.h>

#include <algorithm>
#include <cstring>

namespace marrowgate::netlink {
namespace {

constexpr size_t kAttrHeaderLen = NLA_HDRLEN;
constexpr size_t kMaxAttrLen = UINT16_MAX;

struct Collector {
  std::span<const uint16_t> U32Types;
  size_t MaxType;
  const nlattr** At;
};

int Collect(const nlattr* attr, void* data) {
  auto* c = static_cast<Collector*>(data);
  const uint16_t type = mnl_attr_get_type(attr);
  // Checked before the store below, since At ends at index MaxType.
  if (type > c->MaxType) return MNL_CB_OK;
  // mnl_attr_get_u32 reads four bytes whatever the attribute holds.
  if (std::ranges::find(c->U32Types, type) != c->U32Types.end() &&
      mnl_attr_validate(attr, MNL_TYPE_U32) < 0) {
    // Stops the walk and makes CollectAttributes return false.
    return MNL_CB_ERROR;
  }
  c->At[type] = attr;
  return MNL_CB_OK;
}

}  // namespace

MessageBuilder::MessageBuilder(uint16_t type, uint16_t flags) {
  nlmsghdr header{};
  header.nlmsg_type = type;
  header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  buf_.reserve(256);
  Append(&header, sizeof header);
}

// Pads with zeros to the next multiple of 4, where the next piece must start.
void MessageBuilder::Append(const void* data, size_t len) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  buf_.insert(buf_.end(), bytes, bytes + len);
  buf_.resize(NLMSG_ALIGN(buf_.size()), 0);
}

void MessageBuilder::PutAttr(uint16_t type, const void* payload, size_t len) {
  // The length includes the 4-byte header, so a payload may have up to 65531 bytes. The flag holds
  // the failure until Finish.
  if (kAttrHeaderLen + len > kMaxAttrLen) {
    too_long_ = true;
    return;
  }
  nlattr header{};
  header.nla_type = type;
  // Padding is not counted: a 16-bit value has length 6 but takes 8 bytes in the buffer.
  header.nla_len = static_cast<uint16_t>(kAttrHeaderLen + len);
  Append(&header, sizeof header);
  Append(payload, len);
}

void MessageBuilder::Put(uint16_t type, std::span<const uint8_t> payload) {
  PutAttr(type, payload.data(), payload.size());
}

void MessageBuilder::PutU16(uint16_t type, uint16_t value) { PutAttr(type, &value, sizeof value); }

void MessageBuilder::PutU32(uint16_t type, uint32_t value) { PutAttr(type, &value, sizeof value); }

void MessageBuilder::PutStrz(uint16_t type, std::string_view text) {
  std::string terminated(text.substr(0, text.find('\0')));
  PutAttr(type, terminated.c_str(), terminated.size() + 1);
}

// Returns an offset, not a pointer, because later appends may reallocate the buffer.
size_t MessageBuilder::BeginNest(uint16_t type) {
  const size_t start = buf_.size();
  nlattr header{};
  header.nla_type = static_cast<uint16_t>(NLA_F_NESTED | type);
  Append(&header, sizeof header);
  return start;
}

void MessageBuilder::EndNest(size_t nest) {
  // Covers the nest's own header and all padding inside: a nest around one 16-bit value is 4 + 8 =
  // 12 bytes long.
  const size_t len = buf_.size() - nest;
  if (len > kMaxAttrLen) {
    too_long_ = true;
    return;
  }
  const auto nla_len = static_cast<uint16_t>(len);
  std::memcpy(buf_.data() + nest + offsetof(nlattr, nla_len), &nla_len, sizeof nla_len);
}

Result<std::vector<uint8_t>> MessageBuilder::Finish() && {
  if (too_long_) return Fail("netlink attribute too long");
  const auto len = static_cast<uint32_t>(buf_.size());
  std::memcpy(buf_.data() + offsetof(nlmsghdr, nlmsg_len), &len, sizeof len);
  return std::move(buf_);
}

// The length left is tested first, so the header is read only if it is there. It can be negative:
// stepping past an 18-byte message subtracts the aligned 20, leaving -2 of 18.
bool MessageFits(const nlmsghdr* nlh, int len) {
  return len >= static_cast<int>(sizeof(nlmsghdr)) && nlh->nlmsg_len >= sizeof(nlmsghdr) &&
         nlh->nlmsg_len <= static_cast<uint32_t>(len);
}

Messages::Iterator& Messages::Iterator::operator++() {
  nlh_ = mnl_nlmsg_next(nlh_, &len_);
  return *this;
}

bool HasHeader(const nlmsghdr* nlh, size_t header_len) {
  return nlh->nlmsg_len >= mnl_nlmsg_size(header_len);
}

namespace internal {

bool CollectAttributes(const nlmsghdr* nlh, size_t header_len, std::span<const uint16_t> u32_types,
                       size_t max_type, const nlattr** at) {
  if (!HasHeader(nlh, header_len)) return false;
  Collector c{u32_types, max_type, at};
  return mnl_attr_parse(nlh, static_cast<unsigned>(header_len), &Collect, &c) >= 0;
}

// With no types to check, Collect does not reject anything here; test a value's size with
// HasPayload before reading it as a number.
void CollectNested(const nlattr* nest, size_t max_type, const nlattr** at) {
  Collector c{{}, max_type, at};
  mnl_attr_parse_nested(nest, &Collect, &c);
}

}  // namespace internal

std::span<const uint8_t> AttrBytes(const nlattr* attr) {
  return {static_cast<const uint8_t*>(mnl_attr_get_payload(attr)), mnl_attr_get_payload_len(attr)};
}

std::string AttrString(const nlattr* attr) {
  const auto* text = static_cast<const char*>(mnl_attr_get_payload(attr));
  return std::string(text, strnlen(text, mnl_attr_get_payload_len(attr)));
}

// Takes a table lookup directly, as an absent attribute is null and gives false.
bool HasPayload(const nlattr* attr, size_t len) {
  return attr != nullptr && mnl_attr_get_payload_len(attr) == len;
}

}  // namespace marrowgate::netlink
