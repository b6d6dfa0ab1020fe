/*
 * Converts a State to and from the JSON of the state file. Writing walks the interfaces once, into
 * one string or in pieces for a sink, and stops at the first time whose year does not fit four
 * digits; CheckEncodable looks for such a time without writing. Reading feeds text to a Boost.JSON
 * parser whose events reach StateHandler, where a key selects a slot and the next value is stored
 * by that slot. StateDecoder takes the pieces in order through Write, then Finish once, and
 * repeats its first failure from then on.
 */
#include "registry/state_file.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/system/errc.hpp>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

namespace marrowgate::registry {

// ---------------------------------------------------------------------------
// Writing

namespace {

// C++ division rounds towards zero, so one is taken off when there is a remainder and the signs
// differ. FloorDiv(-1, 86400) is -1, which puts the second before 1970 on the day before, not on
// day 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Proleptic Gregorian date of a day count since 1970-01-01 (H. Hinnant).
void CivilFromDays(int64_t z, int64_t* year, unsigned* month, unsigned* day) {
  // Moves the origin to 0000-03-01. With years that begin in March, a leap day is the last day of
  // its year and does not shift the months before it.
  z += 719468;
  // An era is 400 years, or 146097 days. The subtraction for negative z makes the division round
  // down.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days, so that the division by 365 gives the year within the
  // era, 0 to 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March here: 0 is March and 10 is January. Day 0 of 1970 arrives with doy
  // 306, which gives mp 10, day 1 and month 1; January and February then add one to the year.
  const unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int64_t>(yoe) + era * 400 + (*month <= 2);
}

// Writes exactly two digits, 7 as 07, and returns the position after them. The value must be below
// 100, or the first character is no digit.
char* Put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// RFC 3339 has four digits for the year: 0000-01-01 up to 9999-12-31, in the
// time's own offset.
constexpr int64_t kYear0LocalSeconds = -62167219200;
// Exclusive bound: the first second of year 10000.
constexpr int64_t kYear10000LocalSeconds = 253402300800;

bool YearInRange(const Time& t) {
  // The year that is written is the local one. 9999-12-31T23:30:00Z is in range, but the same
  // instant at offset +01:00 is not, as its local year is 10000.
  const int64_t local = t.unix_seconds() + t.offset_seconds();
  return local >= kYear0LocalSeconds && local < kYear10000LocalSeconds;
}

// Writes the quoted time into buf (at least 40 bytes) and returns its length,
// or 0 when the year cannot be written with four digits. The state file holds
// hundreds of thousands of times, so this avoids any allocation.
size_t FormatJsonTime(const Time& t, char* buf) {
  // Also keeps both halves of the year below 100 for Put2.
  if (!YearInRange(t)) return 0;
  const int64_t local = t.unix_seconds() + t.offset_seconds();
  // Rounds down so that secs stays within 0 to 86399: a local time of -1 becomes day -1 and second
  // 86399, that is 23:59:59.
  const int64_t days = FloorDiv(local, 86400);
  const unsigned secs = static_cast<unsigned>(local - days * 86400);
  // Times in one file mostly fall on a few days: keep the last date's text.
  thread_local int64_t cached_days = INT64_MIN;
  // Per thread, so that threads formatting at the same time need no lock. The initial day,
  // INT64_MIN, can never come out of a division by 86400, so the first call fills the text.
  thread_local char cached_date[10];
  if (days != cached_days) {
    int64_t year;
    unsigned month, day;
    CivilFromDays(days, &year, &month, &day);
    char* d = cached_date;
    d = Put2(d, static_cast<unsigned>(year / 100));
    d = Put2(d, static_cast<unsigned>(year % 100));
    *d++ = '-';
    d = Put2(d, month);
    *d++ = '-';
    Put2(d, day);
    cached_days = days;
  }
  char* p = buf;
  *p++ = '"';
  std::memcpy(p, cached_date, 10);
  p += 10;
  *p++ = 'T';
  p = Put2(p, secs / 3600);
  *p++ = ':';
  p = Put2(p, secs / 60 % 60);
  *p++ = ':';
  p = Put2(p, secs % 60);
  if (const uint32_t ns = static_cast<uint32_t>(t.nanoseconds()); ns != 0) {
    char frac[9];
    // Splits the nanoseconds into 2, 2, 2 and 3 digits: 123456789 becomes 12, 34, 56 and 789.
    // Trailing zeros are then cut, so 120000000 is written as .12. The cutting loop needs no lower
    // bound because ns is not zero and some digit stops it.
    const uint32_t hi = ns / 10000000, mid = ns / 100000 % 100, lo = ns / 1000 % 100, tail = ns % 1000;
    Put2(frac, hi);
    Put2(frac + 2, mid);
    Put2(frac + 4, lo);
    frac[6] = static_cast<char>('0' + tail / 100);
    Put2(frac + 7, tail % 100);
    int n = 9;
    while (frac[n - 1] == '0') --n;
    *p++ = '.';
    std::memcpy(p, frac, static_cast<size_t>(n));
    p += n;
  }
  const int32_t off = t.offset_seconds();
  if (off == 0) {
    *p++ = 'Z';
  } else {
    // The sign is written separately, so the magnitude is split: -19800 seconds are 330 minutes,
    // written as -05:30.
    const unsigned minutes = static_cast<unsigned>(off < 0 ? -off : off) / 60;
    *p++ = off < 0 ? '-' : '+';
    p = Put2(p, minutes / 60 % 100);
    *p++ = ':';
    p = Put2(p, minutes % 60);
  }
  *p++ = '"';
  return static_cast<size_t>(p - buf);
}

Status WriteTime(JsonWriter& w, const Time& t) {
  // The longest text is 37 bytes: 2 quotes, 10 for the date, the T, 8 for the time of day, 10 for
  // the fraction and 6 for the offset.
  char buf[48];
  const size_t n = FormatJsonTime(t, buf);
  if (n == 0) return Failf("time {}: year outside of range [0,9999]", FormatRFC3339Nano(t));
  w.RawValue(std::string_view(buf, n));
  return {};
}

}  // namespace

bool AppendJsonTime(std::string& out, const Time& t) {
  char buf[48];
  const size_t n = FormatJsonTime(t, buf);
  // For a year out of range the length is 0, so out stays as it was and the result is false.
  out.append(buf, n);
  return n != 0;
}

// Optional members are left out when empty or zero, which the reader takes as the same thing. A
// time that cannot be written returns with the object still open, so the text written so far is
// not valid JSON and must be dropped.
Status WriteRoute(JsonWriter& w, const Route& r) {
  w.BeginObject();
  w.RawKey("dst").String(r.Dst);
  w.RawKey("type").String(r.Type);
  w.RawKey("last_seen");
  if (auto s = WriteTime(w, r.LastSeen); !s) return s;
  if (r.MarkedDeletedAt) {
    w.RawKey("marked_deleted_at");
    if (auto s = WriteTime(w, *r.MarkedDeletedAt); !s) return s;
  }
  if (!r.MAC.empty()) w.RawKey("mac").String(r.MAC);
  if (!r.Gateway.empty()) w.RawKey("gateway").String(r.Gateway);
  if (!r.Src.empty()) w.RawKey("src").String(r.Src);
  if (r.Metric != 0) w.RawKey("metric").Int(r.Metric);
  w.EndObject();
  return {};
}

Status WriteNeighbor(JsonWriter& w, const Neighbor& n) {
  w.BeginObject();
  w.RawKey("ip").String(n.IP);
  // Written even when empty, unlike the MAC of a route.
  w.RawKey("mac").String(n.MAC);
  w.RawKey("state").String(n.State);
  w.RawKey("last_seen");
  if (auto s = WriteTime(w, n.LastSeen); !s) return s;
  w.EndObject();
  return {};
}

namespace {

// Writes the document, calling `flush` after each interface.
template <typename Flush>
Status WriteState(JsonWriter& w, const State& state, Flush flush) {
  w.BeginObject();
  w.RawKey("version").Int(state.Version);
  w.RawKey("updated_at");
  if (auto s = WriteTime(w, state.UpdatedAt); !s) return s;
  w.RawKey("interfaces").BeginObject();
  // std::map orders names by unsigned bytes, which is the file's order.
  for (const auto& [name, iface] : state.Interfaces) {
    w.Key(name).BeginObject();
    w.RawKey("outer_vlan").Int(iface.OuterVLAN);
    if (iface.InnerVLAN) w.RawKey("inner_vlan").Int(*iface.InnerVLAN);
    if (iface.VLANProtocol) w.RawKey("vlan_protocol").String(*iface.VLANProtocol);
    if (iface.OuterVLANProtocol) w.RawKey("outer_vlan_protocol").String(*iface.OuterVLANProtocol);
    w.RawKey("created_at");
    if (auto s = WriteTime(w, iface.CreatedAt); !s) return s;
    if (iface.EmptySince) {
      w.RawKey("empty_since");
      if (auto s = WriteTime(w, *iface.EmptySince); !s) return s;
    }
    w.RawKey("routes");
    // The flag remembers that the file had null, or no member at all, instead of an empty list. It
    // counts only while the list is empty: once a route has been added, an array is written
    // whatever the flag says.
    if (iface.RoutesNull && iface.Routes.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const Route& r : iface.Routes) {
        if (auto s = WriteRoute(w, r); !s) return s;
      }
      w.EndArray();
    }
    w.RawKey("neighbors");
    if (iface.NeighborsNull && iface.Neighbors.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const Neighbor& n : iface.Neighbors) {
        if (auto s = WriteNeighbor(w, n); !s) return s;
      }
      w.EndArray();
    }
    w.EndObject();
    // Runs only between interfaces, so a piece never ends inside one. An error from it ends the
    // walk.
    if (auto s = flush(); !s) return s;
  }
  w.EndObject();
  w.EndObject();
  return {};
}

}  // namespace

Status EncodeState(const State& state, std::string& out) {
  JsonWriter w(JsonWriter::Layout::kIndented, std::move(out));
  auto s = WriteState(w, state, []() -> Status { return {}; });
  // The string comes back on failure too, then holding incomplete text, so the status has to be
  // looked at before out is used.
  out = w.Take();
  return s;
}

Status EncodeState(const State& state, const ContentSink& sink, size_t piece_size) {
  JsonWriter w(JsonWriter::Layout::kIndented);
  // The size is checked only after a whole interface, so the text can run past piece_size. The
  // extra 64 KiB leaves room for that; a larger interface merely makes the buffer grow.
  w.Reserve(piece_size + 64 * 1024);
  auto s = WriteState(w, state, [&]() -> Status {
    if (w.str().size() < piece_size) return {};
    // The sink has to finish with the text during the call, because the buffer is drained and
    // reused right after it.
    auto r = sink(w.str());
    w.Drain();
    return r;
  });
  // Earlier pieces may already have reached the sink, so after a failure the receiver must discard
  // what it has.
  if (!s) return s;
  // Hands over the remainder with the closing braces. This call is made on every success, so even
  // a state smaller than one piece arrives.
  return sink(w.str());
}

// Looks at the same times that WriteState writes. A time member added there must be added here
// too, or a write could fail halfway after this check has passed.
Status CheckEncodable(const State& state) {
  const auto check = [&](const Time& t) -> Status {
    if (!YearInRange(t)) return Failf("time {}: year outside of range [0,9999]", FormatRFC3339Nano(t));
    return {};
  };
  if (auto s = check(state.UpdatedAt); !s) return s;
  for (const auto& [name, iface] : state.Interfaces) {
    if (auto s = check(iface.CreatedAt); !s) return s;
    if (iface.EmptySince) {
      if (auto s = check(*iface.EmptySince); !s) return s;
    }
    for (const Route& r : iface.Routes) {
      if (auto s = check(r.LastSeen); !s) return s;
      if (r.MarkedDeletedAt) {
        if (auto s = check(*r.MarkedDeletedAt); !s) return s;
      }
    }
    for (const Neighbor& n : iface.Neighbors) {
      if (auto s = check(n.LastSeen); !s) return s;
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Reading

namespace {

namespace json = boost::json;

// Where the next JSON value goes.
enum class Slot : uint8_t {
  kNone,  // between members: a key comes next
  kRoot,
  kUnknown,  // a member we do not know: skipped
  kVersion,
  kUpdatedAt,
  kInterfaces,
  kInterfaceEntry,
  kOuterVLAN,
  kInnerVLAN,
  kVLANProtocol,
  kOuterVLANProtocol,
  kCreatedAt,
  kEmptySince,
  kRoutes,
  kNeighbors,
  kRouteElement,
  kNeighborElement,
  kDst,
  kType,
  kRouteLastSeen,
  kMarkedDeletedAt,
  kRouteMAC,
  kGateway,
  kSrc,
  kMetric,
  kIP,
  kNeighborMAC,
  kState,
  kNeighborLastSeen,
};

// Gives the member name for error messages. Routes and neighbours have separate slots for
// last_seen and mac, since the values go to different records, but the reader of a message sees
// the name used in the file.
const char* SlotName(Slot s) {
  switch (s) {
    case Slot::kRoot: return "document";
    case Slot::kVersion: return "version";
    case Slot::kUpdatedAt: return "updated_at";
    case Slot::kInterfaces: return "interfaces";
    case Slot::kInterfaceEntry: return "interface";
    case Slot::kOuterVLAN: return "outer_vlan";
    case Slot::kInnerVLAN: return "inner_vlan";
    case Slot::kVLANProtocol: return "vlan_protocol";
    case Slot::kOuterVLANProtocol: return "outer_vlan_protocol";
    case Slot::kCreatedAt: return "created_at";
    case Slot::kEmptySince: return "empty_since";
    case Slot::kRoutes: return "routes";
    case Slot::kNeighbors: return "neighbors";
    case Slot::kRouteElement: return "route";
    case Slot::kNeighborElement: return "neighbor";
    case Slot::kDst: return "dst";
    case Slot::kType: return "type";
    case Slot::kRouteLastSeen:
    case Slot::kNeighborLastSeen: return "last_seen";
    case Slot::kMarkedDeletedAt: return "marked_deleted_at";
    case Slot::kRouteMAC:
    case Slot::kNeighborMAC: return "mac";
    case Slot::kGateway: return "gateway";
    case Slot::kSrc: return "src";
    case Slot::kMetric: return "metric";
    case Slot::kIP: return "ip";
    case Slot::kState: return "state";
    default: return "value";
  }
}

// Completes the message built by Mismatch, for example: "metric": expected an integer, found a
// boolean.
const char* Expected(Slot s) {
  switch (s) {
    case Slot::kRoot:
    case Slot::kInterfaceEntry:
    case Slot::kRouteElement:
    case Slot::kNeighborElement: return "an object";
    case Slot::kInterfaces: return "an object or null";
    case Slot::kRoutes:
    case Slot::kNeighbors: return "an array or null";
    case Slot::kVersion:
    case Slot::kOuterVLAN:
    case Slot::kMetric: return "an integer";
    case Slot::kInnerVLAN: return "an integer or null";
    case Slot::kVLANProtocol:
    case Slot::kOuterVLANProtocol: return "a string or null";
    case Slot::kUpdatedAt:
    case Slot::kCreatedAt:
    case Slot::kRouteLastSeen:
    case Slot::kNeighborLastSeen: return "a time string";
    case Slot::kEmptySince:
    case Slot::kMarkedDeletedAt: return "a time string or null";
    default: return "a string";
  }
}

// The containers the parser is inside.
enum class Ctx : uint8_t { kState, kInterfaces, kInterface, kRoutes, kRoute, kNeighbors, kNeighbor };

// Builds the State directly from the parser's events, without an
// intermediate document tree: the state file can be tens of megabytes.
class StateHandler {
 public:
  // The parser takes its size limits from these handler constants. The largest size_t leaves no
  // practical limit on lists, objects, strings or keys.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  StateHandler() {
    // A missing member leaves the zero value, the version included.
    state_.Version = 0;
  }

  State& state() { return state_; }
  const std::optional<std::string>& failure() const { return failure_; }

  // An event returns true to let the parser go on. One that returns false must set ec as well,
  // which Fail does.
  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) {
    done_ = true;
    return true;
  }
  // The whole value has been read; only whitespace may follow.
  bool done() const { return done_; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    // Within a skipped value only the nesting depth is tracked. For an unknown member holding
    // {"a":[1]}, skip_ goes to 1 at the brace and 2 at the bracket, then back to 0, where normal
    // reading resumes.
    if (skip_ > 0) return ++skip_, true;
    switch (slot_) {
      case Slot::kRoot:
        ctx_.push_back(Ctx::kState);
        break;
      case Slot::kInterfaces:
        // A repeated interfaces member replaces the earlier one as a whole.
        state_.Interfaces.clear();
        ctx_.push_back(Ctx::kInterfaces);
        break;
      case Slot::kInterfaceEntry: {
        // Names come sorted from our own writer, so the end is the right hint.
        const size_t before = state_.Interfaces.size();
        iface_ = &state_.Interfaces.try_emplace(state_.Interfaces.end(), name_)->second;
        if (state_.Interfaces.size() == before) *iface_ = Interface{};  // a repeated name: last wins
        iface_->Name = name_;
        // Both flags start as true, so a member that never appears is treated like null; the start
        // of an array clears its flag.
        iface_->RoutesNull = true;
        iface_->NeighborsNull = true;
        ctx_.push_back(Ctx::kInterface);
        break;
      }
      case Slot::kRouteElement:
        // The pointer holds until the next element is appended, which may move the list; by then
        // it has been set anew.
        route_ = &routes_.emplace_back();
        ctx_.push_back(Ctx::kRoute);
        break;
      case Slot::kNeighborElement:
        neighbor_ = &neighbors_.emplace_back();
        ctx_.push_back(Ctx::kNeighbor);
        break;
      case Slot::kUnknown:
        skip_ = 1;
        return true;
      default:
        return Mismatch("an object", ec);
    }
    slot_ = Slot::kNone;
    return true;
  }

  bool on_object_end(std::size_t, json::error_code&) {
    if (skip_ > 0) return EndSkipped();
    if (!ctx_.empty()) ctx_.pop_back();
    // Runs after the pop so that it sees the enclosing container: the end of a route leads back to
    // kRouteElement, the end of an interface to waiting for a key.
    AfterValue();
    return true;
  }

  bool on_array_begin(json::error_code& ec) {
    if (skip_ > 0) return ++skip_, true;
    switch (slot_) {
      case Slot::kRoutes:
        routes_.clear();
        iface_->RoutesNull = false;
        ctx_.push_back(Ctx::kRoutes);
        // List elements have no key that could choose a slot, so it is set here for the first one
        // and by AfterValue for those that follow.
        slot_ = Slot::kRouteElement;
        return true;
      case Slot::kNeighbors:
        neighbors_.clear();
        iface_->NeighborsNull = false;
        ctx_.push_back(Ctx::kNeighbors);
        slot_ = Slot::kNeighborElement;
        return true;
      case Slot::kUnknown:
        skip_ = 1;
        return true;
      default:
        return Mismatch("an array", ec);
    }
  }

  bool on_array_end(std::size_t, json::error_code&) {
    if (skip_ > 0) return EndSkipped();
    // Elements are collected in a reused list and moved into one exact-size
    // allocation: a large registry keeps these lists for its whole life.
    if (ctx_.back() == Ctx::kRoutes) {
      iface_->Routes.assign(std::make_move_iterator(routes_.begin()), std::make_move_iterator(routes_.end()));
    } else {
      // Routes and neighbours are the only arrays entered outside a skipped value, so this is the
      // other of the two.
      iface_->Neighbors.assign(std::make_move_iterator(neighbors_.begin()),
                               std::make_move_iterator(neighbors_.end()));
    }
    ctx_.pop_back();
    AfterValue();
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    // The parser also splits a key where a piece of input ends. With outer_vlan cut after the
    // underscore, outer_ is collected here and vlan arrives in on_key.
    if (skip_ == 0) buf_.append(s.data(), s.size());
    return true;
  }

  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (skip_ > 0) return true;
    std::string_view key(s.data(), s.size());
    // A key that came whole is used straight from the parser's text, without a copy.
    if (!buf_.empty()) {
      buf_.append(key);
      key = buf_;
    }
    slot_ = KeySlot(key);
    if (slot_ == Slot::kInterfaceEntry) name_.assign(key);
    // Cleared only now because key may be a view of this buffer. It has to be empty before the
    // value, whose parts are collected in it too.
    buf_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (skip_ == 0) buf_.append(s.data(), s.size());
    return true;
  }

  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    if (skip_ > 0) return true;
    std::string_view v(s.data(), s.size());
    if (!buf_.empty()) {
      buf_.append(v);
      v = buf_;
    }
    bool ok = true;
    switch (slot_) {
      case Slot::kUnknown: break;
      case Slot::kUpdatedAt: ok = SetTime(state_.UpdatedAt, v, ec); break;
      case Slot::kCreatedAt: ok = SetTime(iface_->CreatedAt, v, ec); break;
      // The optional is filled before the text is parsed. If parsing fails the whole decode fails,
      // so the zero time is never returned to a caller.
      case Slot::kEmptySince: ok = SetTime(iface_->EmptySince.emplace(), v, ec); break;
      case Slot::kRouteLastSeen: ok = SetTime(route_->LastSeen, v, ec); break;
      case Slot::kMarkedDeletedAt: ok = SetTime(route_->MarkedDeletedAt.emplace(), v, ec); break;
      case Slot::kNeighborLastSeen: ok = SetTime(neighbor_->LastSeen, v, ec); break;
      case Slot::kVLANProtocol: SetProtocol(iface_->VLANProtocol, v); break;
      case Slot::kOuterVLANProtocol: SetProtocol(iface_->OuterVLANProtocol, v); break;
      case Slot::kDst: route_->Dst.assign(v); break;
      case Slot::kType: route_->Type.assign(v); break;
      case Slot::kRouteMAC: route_->MAC.assign(v); break;
      case Slot::kGateway: route_->Gateway.assign(v); break;
      case Slot::kSrc: route_->Src.assign(v); break;
      case Slot::kIP: neighbor_->IP.assign(v); break;
      case Slot::kNeighborMAC: neighbor_->MAC.assign(v); break;
      case Slot::kState: neighbor_->State.assign(v); break;
      default: ok = Mismatch("a string", ec); break;
    }
    // v may point into buf_, so this waits until the value has been stored.
    buf_.clear();
    if (ok) AfterValue();
    return ok;
  }

  // Receives integers that fit in 64 signed bits; larger ones and those with a fraction or
  // exponent arrive through the two events below.
  bool on_int64(int64_t v, json::string_view, json::error_code& ec) {
    if (skip_ > 0) return true;
    switch (slot_) {
      case Slot::kUnknown: break;
      case Slot::kVersion: state_.Version = v; break;
      case Slot::kOuterVLAN: iface_->OuterVLAN = v; break;
      case Slot::kInnerVLAN: iface_->InnerVLAN = v; break;
      case Slot::kMetric: route_->Metric = v; break;
      default: return Mismatch("a number", ec);
    }
    AfterValue();
    return true;
  }

  // For a known integer member both are errors: 9223372036854775808 is one too large for int64_t,
  // and 1e2 counts as a double although its value is whole.
  bool on_uint64(uint64_t, json::string_view text, json::error_code& ec) { return NonInteger(text, ec); }
  bool on_double(double, json::string_view text, json::error_code& ec) { return NonInteger(text, ec); }

  bool on_bool(bool, json::error_code& ec) {
    if (skip_ > 0) return true;
    // No known member holds a boolean, so one is accepted only where the value is ignored.
    if (slot_ != Slot::kUnknown) return Mismatch("a boolean", ec);
    AfterValue();
    return true;
  }

  bool on_null(json::error_code& ec) {
    if (skip_ > 0) return true;
    switch (slot_) {
      case Slot::kUnknown: break;
      case Slot::kInterfaces: state_.Interfaces.clear(); break;
      // A null entry removes an interface read earlier under the same name; without one the erase
      // does nothing.
      case Slot::kInterfaceEntry: state_.Interfaces.erase(name_); break;
      case Slot::kInnerVLAN: iface_->InnerVLAN.reset(); break;
      case Slot::kVLANProtocol: iface_->VLANProtocol.reset(); break;
      case Slot::kOuterVLANProtocol: iface_->OuterVLANProtocol.reset(); break;
      case Slot::kEmptySince: iface_->EmptySince.reset(); break;
      case Slot::kMarkedDeletedAt: route_->MarkedDeletedAt.reset(); break;
      case Slot::kRoutes:
        // Empties a list that an earlier member of the same name may have filled.
        iface_->Routes.clear();
        iface_->RoutesNull = true;
        break;
      case Slot::kNeighbors:
        iface_->Neighbors.clear();
        iface_->NeighborsNull = true;
        break;
      default: return Mismatch("null", ec);
    }
    AfterValue();
    return true;
  }

 private:
  // Compares with a constant of known length, which the compiler inlines.
  template <size_t N>
  static bool Is(std::string_view k, const char (&name)[N]) {
    // N counts the terminating zero, hence N - 1. Comparing the lengths first keeps memcmp within
    // the key.
    return k.size() == N - 1 && std::memcmp(k.data(), name, N - 1) == 0;
  }

  Slot KeySlot(std::string_view k) const {
    // The container decides what a key means: mac and last_seen occur in both routes and
    // neighbours, and under interfaces any text, even version, is an interface name. There is
    // always a container here, since a key comes only after an object has been entered.
    switch (ctx_.back()) {
      case Ctx::kState:
        if (Is(k, "version")) return Slot::kVersion;
        if (Is(k, "updated_at")) return Slot::kUpdatedAt;
        if (Is(k, "interfaces")) return Slot::kInterfaces;
        return Slot::kUnknown;
      case Ctx::kInterfaces:
        return Slot::kInterfaceEntry;
      case Ctx::kInterface:
        if (Is(k, "outer_vlan")) return Slot::kOuterVLAN;
        if (Is(k, "inner_vlan")) return Slot::kInnerVLAN;
        if (Is(k, "vlan_protocol")) return Slot::kVLANProtocol;
        if (Is(k, "outer_vlan_protocol")) return Slot::kOuterVLANProtocol;
        if (Is(k, "created_at")) return Slot::kCreatedAt;
        if (Is(k, "empty_since")) return Slot::kEmptySince;
        if (Is(k, "routes")) return Slot::kRoutes;
        if (Is(k, "neighbors")) return Slot::kNeighbors;
        return Slot::kUnknown;
      case Ctx::kRoute:
        if (Is(k, "dst")) return Slot::kDst;
        if (Is(k, "type")) return Slot::kType;
        if (Is(k, "last_seen")) return Slot::kRouteLastSeen;
        if (Is(k, "marked_deleted_at")) return Slot::kMarkedDeletedAt;
        if (Is(k, "mac")) return Slot::kRouteMAC;
        if (Is(k, "gateway")) return Slot::kGateway;
        if (Is(k, "src")) return Slot::kSrc;
        if (Is(k, "metric")) return Slot::kMetric;
        return Slot::kUnknown;
      case Ctx::kNeighbor:
        if (Is(k, "ip")) return Slot::kIP;
        if (Is(k, "mac")) return Slot::kNeighborMAC;
        if (Is(k, "state")) return Slot::kState;
        if (Is(k, "last_seen")) return Slot::kNeighborLastSeen;
        return Slot::kUnknown;
      default:
        return Slot::kUnknown;
    }
  }

  bool EndSkipped() {
    // Only the end of the outermost skipped container completes the unknown member.
    if (--skip_ == 0) AfterValue();
    return true;
  }

  // After a complete value: the next one is a key, or the next element of
  // the enclosing list.
  void AfterValue() {
    if (ctx_.empty()) {
      slot_ = Slot::kNone;
    } else if (ctx_.back() == Ctx::kRoutes) {
      slot_ = Slot::kRouteElement;
    } else if (ctx_.back() == Ctx::kNeighbors) {
      slot_ = Slot::kNeighborElement;
    } else {
      slot_ = Slot::kNone;
    }
  }

  bool NonInteger(json::string_view text, json::error_code& ec) {
    if (skip_ > 0) return true;
    switch (slot_) {
      case Slot::kUnknown:
        AfterValue();
        return true;
      case Slot::kVersion:
      case Slot::kOuterVLAN:
      case Slot::kInnerVLAN:
      case Slot::kMetric:
        return Fail(fmt::format("\"{}\": number {} is not a 64-bit integer", SlotName(slot_),
                                std::string_view(text.data(), text.size())),
                    ec);
      default:
        return Mismatch("a number", ec);
    }
  }

  // 802.1Q is what an absent member means, so it is not kept; any other
  // text is, even one naming no known protocol: the restore reports that
  // interface, and the file is written back as it was.
  static void SetProtocol(std::optional<std::string>& field, std::string_view text) {
    if (text == kTagProtocol8021Q) {
      field.reset();
    } else {
      field.emplace(text);
    }
  }

  bool SetTime(Time& field, std::string_view text, json::error_code& ec) {
    auto t = ParseRFC3339(text);
    // Puts the member name before the parser's reason and leaves the field unchanged.
    if (!t) return Fail(fmt::format("\"{}\": {}", SlotName(slot_), t.error().Text()), ec);
    field = *t;
    return true;
  }

  bool Mismatch(const char* found, json::error_code& ec) {
    // An interface is named by its own key, so the message reads like: interface "eth0": expected
    // an object, found a number.
    std::string where = slot_ == Slot::kInterfaceEntry ? fmt::format("interface \"{}\"", name_)
                                                       : fmt::format("\"{}\"", SlotName(slot_));
    if (slot_ == Slot::kRoot) where = "document";
    return Fail(fmt::format("{}: expected {}, found {}", where, Expected(slot_), found), ec);
  }

  bool Fail(std::string message, json::error_code& ec) {
    // An error code cannot carry this text, so it is kept here; the code only makes the parser
    // stop, and StateDecoder prefers the text over the code's message.
    failure_ = std::move(message);
    ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    return false;
  }

  State state_;
  std::vector<Ctx> ctx_;
  // Starts at the root because the first value is the document itself, which no key announces.
  Slot slot_ = Slot::kRoot;
  // Depth inside a skipped unknown value.
  size_t skip_ = 0;
  // A key or string that arrived in parts (escapes).
  std::string buf_;
  // The member name of the interface being read.
  std::string name_;
  // Points into the map of state_, whose nodes stay in place while further interfaces are added.
  Interface* iface_ = nullptr;
  std::vector<Route> routes_;
  std::vector<Neighbor> neighbors_;
  Route* route_ = nullptr;
  Neighbor* neighbor_ = nullptr;
  std::optional<std::string> failure_;
  bool done_ = false;
};

}  // namespace

struct StateDecoder::Impl {
  Impl() : parser(Options()) {}
  static json::parse_options Options() {
    json::parse_options options;
    // The known layout nests five deep: document, interfaces, interface, list, element. The rest
    // is room for unknown members, which are skipped but still count towards the depth.
    options.max_depth = 64;
    return options;
  }

  json::basic_parser<StateHandler> parser;
  std::optional<Error> failure;
  size_t offset = 0;  // bytes accepted so far
};

StateDecoder::StateDecoder() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
StateDecoder::~StateDecoder() = default;

namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Status StateDecoder::Write(std::string_view piece) {
  Impl& d = *impl_;
  // The parser cannot go on after an error, so later calls repeat the first one.
  if (d.failure) return std::unexpected(*d.failure);
  const auto fail = [&](Error e) {
    d.failure = std::move(e);
    return std::unexpected(*d.failure);
  };
  size_t used = 0;
  if (!d.parser.handler().done()) {
    json::error_code ec;
    // The first argument says that more input may follow, so a piece may end anywhere, even within
    // a key or number. The result is the number of bytes consumed.
    used = d.parser.write_some(true, piece.data(), piece.size(), ec);
    if (ec) {
      if (d.parser.handler().failure()) return fail(Error(*d.parser.handler().failure()));
      return fail(Error(ec.message()));
    }
  }
  // Once the document is complete the parser is not called again, and whatever remains may only be
  // whitespace. After a first piece {} the second piece, a space and an x, fails at offset 3: 2
  // bytes accepted before plus 1 here.
  for (; used < piece.size(); ++used) {
    if (!IsJsonSpace(piece[used])) {
      return fail(Error(fmt::format("unexpected data after the JSON value at offset {}", d.offset + used)));
    }
  }
  d.offset += piece.size();
  return {};
}

Result<State> StateDecoder::Finish() {
  Impl& d = *impl_;
  if (d.failure) return std::unexpected(*d.failure);
  if (!d.parser.handler().done()) {
    json::error_code ec;
    // Tells the parser that the input has ended, which turns empty or cut-off text into an error.
    d.parser.write_some(false, nullptr, 0, ec);
    if (ec) {
      if (d.parser.handler().failure()) return Fail(*d.parser.handler().failure());
      return Fail(ec.message());
    }
  }
  // Moves the state out, so a second call would not get it again.
  return std::move(d.parser.handler().state());
}

Result<State> DecodeState(std::string_view text) {
  StateDecoder decoder;
  if (auto s = decoder.Write(text); !s) return std::unexpected(s.error());
  return decoder.Finish();
}

}  // namespace marrowgate::registry
