/*
 * Turns the text of a notification into a LeaseEvent. ParseLeaseEvent parses it as JSON, then has
 * ReadString and ReadInt64 copy one key each into the event; the first failure ends the decoding
 * with an error that names the key.
 */
#include "kea/lease_event.h"

#include <boost/json.hpp>

namespace marrowgate::kea {

namespace json = boost::json;

namespace {

const char* KindName(json::kind k) {
  switch (k) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

Status ReadString(const json::object& obj, std::string_view key, std::string& out) {
  const json::value* v = obj.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) {
    return Failf("{}: cannot read a JSON {} as a string", key, KindName(v->kind()));
  }
  out = std::string(v->get_string());
  return {};
}

// The parser stores a whole number as int64 when it fits, as uint64 when it is only too large for
// that, and otherwise as double. So 7 is accepted, 9223372036854775808 is out of range, and 7.0 is
// refused as not whole, because it arrives as a double.
Status ReadInt64(const json::object& obj, std::string_view key, int64_t& out) {
  const json::value* v = obj.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_int64()) {
    out = v->get_int64();
    return {};
  }
  if (v->is_uint64()) return Failf("{}: number {} is out of range", key, v->get_uint64());
  if (v->is_double()) return Failf("{}: number {} is not a whole number", key, json::serialize(*v));
  return Failf("{}: cannot read a JSON {} as an integer", key, KindName(v->kind()));
}

}  // namespace

Result<LeaseEvent> ParseLeaseEvent(std::string_view payload) {
  boost::system::error_code ec;
  const json::value doc = json::parse(payload, ec);
  if (ec) return Fail(ec.message());
  LeaseEvent ev;
  // A bare JSON null counts as an event with no keys, not as an error.
  if (doc.is_null()) return ev;
  if (!doc.is_object()) {
    return Failf("cannot read a JSON {} as a lease event", KindName(doc.kind()));
  }
  const json::object& obj = doc.get_object();
  if (auto s = ReadString(obj, "op", ev.Op); !s) return std::unexpected(s.error());
  if (auto s = ReadString(obj, "address", ev.Address); !s) return std::unexpected(s.error());
  if (auto s = ReadInt64(obj, "subnet_id", ev.SubnetID); !s) return std::unexpected(s.error());
  return ev;
}

}  // namespace marrowgate::kea
