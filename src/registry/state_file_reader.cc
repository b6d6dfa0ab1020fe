// Reading the state file: a streaming parser whose members are described by
// one table per record.
#include <algorithm>
#include <atomic>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/system/errc.hpp>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "registry/state_file.h"

namespace marrowgate::registry {
namespace {

namespace json = boost::json;

// How a member's JSON value is read.
enum class ParseAs : uint8_t {
  kInteger,      // a 64-bit integer
  kString,       // any string
  kTime,         // an RFC 3339 string
  kTagProtocol,  // a string; 802.1Q, the default, is kept as absent
  kInterfaces,   // an object of interfaces keyed by name
  kRoutes,       // an array of routes
  kNeighbors,    // an array of neighbours
};

// One member of a record in the file.
struct Field {
  std::string_view Key;
  ParseAs Parse;
  // `null` is accepted (and clears the member); absence always is.
  bool Nullable;
  // The member inside the record being read.
  void* (*at)(void* record);
  // Store a string in, and clear, the member. Made from the member's own
  // type, so that no cast names a type the member no longer has.
  void (*set_text)(void* member, std::string_view text);
  void (*set_time)(void* member, const Time& time);
  void (*clear)(void* member);
};

template <typename M>
struct MemberTraits;
template <typename R, typename T>
struct MemberTraits<T R::*> {
  using Record = R;
  using Type = T;
};

template <typename T>
struct Optional {
  using Type = T;
  static constexpr bool kIs = false;
};
template <typename T>
struct Optional<std::optional<T>> {
  using Type = T;
  static constexpr bool kIs = true;
};
template <typename T>
struct Optional<CompactOptional<T>> {
  using Type = T;
  static constexpr bool kIs = true;
};

template <auto kMember>
void* At(void* record) {
  return &(static_cast<typename MemberTraits<decltype(kMember)>::Record*>(record)->*kMember);
}

void AssignText(InlineString& member, std::string_view text) { member.assign(text); }
void AssignText(SparseText& member, std::string_view text) { member.assign(text); }
void AssignText(InternedText& member, std::string_view text) { member = text; }

// 802.1Q is what an absent member means, so it is not kept; any other
// text is, even one naming no known protocol: the restore reports that
// interface, and the file is written back as it was.
void AssignText(OptionalInternedText& member, std::string_view text) {
  if (text == kTagProtocol8021Q) {
    member.reset();
  } else {
    member = text;
  }
}

template <typename T>
void ClearMember(T& member) {
  if constexpr (Optional<T>::kIs) {
    member.reset();
  } else if constexpr (requires { member.clear(); }) {
    member.clear();
  }
}

template <auto kMember>
void SetTextOf(void* member, std::string_view text) {
  using T = typename MemberTraits<decltype(kMember)>::Type;
  if constexpr (requires(T & m) { AssignText(m, text); }) {
    AssignText(*static_cast<T*>(member), text);
  }
}

template <auto kMember>
void SetTimeOf(void* member, const Time& time) {
  using T = typename MemberTraits<decltype(kMember)>::Type;
  if constexpr (std::is_same_v<typename Optional<T>::Type, Time>) *static_cast<T*>(member) = time;
}

template <auto kMember>
void ClearOf(void* member) {
  ClearMember(*static_cast<typename MemberTraits<decltype(kMember)>::Type*>(member));
}

// How to parse follows from the member's type; an optional member may be null.
template <auto kMember>
constexpr Field Member(std::string_view key) {
  using T = typename MemberTraits<decltype(kMember)>::Type;
  using V = typename Optional<T>::Type;
  ParseAs parse;
  if constexpr (std::is_same_v<V, int64_t>) {
    parse = ParseAs::kInteger;
  } else if constexpr (std::is_same_v<V, InlineString> || std::is_same_v<V, SparseText> ||
                       std::is_same_v<V, InternedText>) {
    static_assert(!Optional<T>::kIs, "an optional text is a TagProtocol");
    static_assert(requires(T & m) { AssignText(m, std::string_view()); });
    parse = ParseAs::kString;
  } else if constexpr (std::is_same_v<V, Time>) {
    parse = ParseAs::kTime;
  } else if constexpr (std::is_same_v<V, std::map<InlineString, Interface, std::less<>>>) {
    parse = ParseAs::kInterfaces;
  } else if constexpr (std::is_same_v<V, std::vector<Route>>) {
    parse = ParseAs::kRoutes;
  } else {
    static_assert(std::is_same_v<V, std::vector<Neighbor>>, "no parse for this member type");
    parse = ParseAs::kNeighbors;
  }
  // The lists are nullable without being optional: the record keeps a flag.
  const bool containers =
      parse == ParseAs::kInterfaces || parse == ParseAs::kRoutes || parse == ParseAs::kNeighbors;
  return Field{key,
               parse,
               Optional<T>::kIs || containers,
               &At<kMember>,
               &SetTextOf<kMember>,
               &SetTimeOf<kMember>,
               &ClearOf<kMember>};
}

template <auto kMember>
constexpr Field TagProtocol(std::string_view key) {
  static_assert(
      std::is_same_v<typename MemberTraits<decltype(kMember)>::Type, OptionalInternedText>);
  return Field{key,
               ParseAs::kTagProtocol,
               true,
               &At<kMember>,
               &SetTextOf<kMember>,
               &SetTimeOf<kMember>,
               &ClearOf<kMember>};
}

// The members of each record. Members not listed are skipped.
constexpr Field kStateFields[] = {
    Member<&State::Version>("version"),
    Member<&State::UpdatedAt>("updated_at"),
    Member<&State::Interfaces>("interfaces"),
};

constexpr Field kInterfaceFields[] = {
    Member<&Interface::OuterVLAN>("outer_vlan"),
    Member<&Interface::InnerVLAN>("inner_vlan"),
    TagProtocol<&Interface::VLANProtocol>("vlan_protocol"),
    TagProtocol<&Interface::OuterVLANProtocol>("outer_vlan_protocol"),
    Member<&Interface::CreatedAt>("created_at"),
    Member<&Interface::EmptySince>("empty_since"),
    Member<&Interface::Routes>("routes"),
    Member<&Interface::Neighbors>("neighbors"),
};

constexpr Field kRouteFields[] = {
    Member<&Route::Dst>("dst"),
    Member<&Route::Type>("type"),
    Member<&Route::LastSeen>("last_seen"),
    Member<&Route::MarkedDeletedAt>("marked_deleted_at"),
    Member<&Route::MAC>("mac"),
    Member<&Route::Gateway>("gateway"),
    Member<&Route::Src>("src"),
    Member<&Route::Metric>("metric"),
};

constexpr Field kNeighborFields[] = {
    Member<&Neighbor::IP>("ip"),
    Member<&Neighbor::MAC>("mac"),
    Member<&Neighbor::State>("state"),
    Member<&Neighbor::LastSeen>("last_seen"),
};

const char* Expected(const Field& f) {
  switch (f.Parse) {
    case ParseAs::kInteger:
      return f.Nullable ? "an integer or null" : "an integer";
    case ParseAs::kString:
      return "a string";
    case ParseAs::kTagProtocol:
      return "a string or null";
    case ParseAs::kTime:
      return f.Nullable ? "a time string or null" : "a time string";
    case ParseAs::kInterfaces:
      return "an object or null";
    case ParseAs::kRoutes:
    case ParseAs::kNeighbors:
      return "an array or null";
  }
  return "a value";
}

// What the next JSON value is.
enum class Slot : uint8_t {
  kNone,  // between members: a key comes next
  kRoot,
  kUnknown,  // a member we do not know: skipped
  kField,    // the member `field_` of `record_`
  kInterfaceEntry,
  kRouteElement,
  kNeighborElement,
};

// The containers the parser is inside.
enum class Ctx : uint8_t {
  kState,
  kInterfaces,
  kInterface,
  kRoutes,
  kRoute,
  kNeighbors,
  kNeighbor
};

// Builds the State directly from the parser's events, without an
// intermediate document tree: the state file can be tens of megabytes.
class StateHandler {
 public:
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

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) {
    done_ = true;
    return true;
  }
  // The whole value has been read; only whitespace may follow.
  bool done() const { return done_; }
  // For a text decoded in parts: whether the text so far ends right after
  // an interface's value, inside "interfaces".
  bool AfterInterface() const {
    return ctx_.size() == 2 && ctx_[1] == Ctx::kInterfaces && slot_ == Slot::kNone && skip_ == 0 &&
           buf_.empty() && !done_;
  }
  // Whether "interfaces" was the only root member and no interface entry was
  // null: the interfaces of such a later part can be added to the earlier
  // parts' as they stand.
  bool OnlyInterfaces() const { return root_members_ == 1 && !dropped_entry_; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    if (skip_ > 0) return ++skip_, true;
    switch (slot_) {
      case Slot::kRoot:
        ctx_.push_back(Ctx::kState);
        break;
      case Slot::kInterfaceEntry: {
        // Names come sorted from our own writer, so the end is the right hint.
        const size_t before = state_.Interfaces.size();
        iface_ = &state_.Interfaces.try_emplace(state_.Interfaces.end(), name_)->second;
        if (state_.Interfaces.size() == before)
          *iface_ = Interface{};  // a repeated name: last wins
        iface_->Name = name_;
        iface_->RoutesNull = true;
        iface_->NeighborsNull = true;
        ctx_.push_back(Ctx::kInterface);
        break;
      }
      case Slot::kRouteElement:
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
      case Slot::kField:
        if (field_->Parse == ParseAs::kInterfaces) {
          state_.Interfaces.clear();
          ctx_.push_back(Ctx::kInterfaces);
          break;
        }
        return Mismatch("an object", ec);
      default:
        return Mismatch("an object", ec);
    }
    slot_ = Slot::kNone;
    return true;
  }

  bool on_object_end(std::size_t, json::error_code&) {
    if (skip_ > 0) return EndSkipped();
    if (!ctx_.empty()) ctx_.pop_back();
    AfterValue();
    return true;
  }

  bool on_array_begin(json::error_code& ec) {
    if (skip_ > 0) return ++skip_, true;
    if (slot_ == Slot::kUnknown) {
      skip_ = 1;
      return true;
    }
    if (slot_ == Slot::kField && field_->Parse == ParseAs::kRoutes) {
      routes_.clear();
      iface_->RoutesNull = false;
      ctx_.push_back(Ctx::kRoutes);
      slot_ = Slot::kRouteElement;
      return true;
    }
    if (slot_ == Slot::kField && field_->Parse == ParseAs::kNeighbors) {
      neighbors_.clear();
      iface_->NeighborsNull = false;
      ctx_.push_back(Ctx::kNeighbors);
      slot_ = Slot::kNeighborElement;
      return true;
    }
    return Mismatch("an array", ec);
  }

  bool on_array_end(std::size_t, json::error_code&) {
    if (skip_ > 0) return EndSkipped();
    // Elements are collected in a reused list and moved into one exact-size
    // allocation: a large registry keeps these lists for its whole life.
    if (ctx_.back() == Ctx::kRoutes) {
      iface_->Routes.assign(std::make_move_iterator(routes_.begin()),
                            std::make_move_iterator(routes_.end()));
    } else {
      iface_->Neighbors.assign(std::make_move_iterator(neighbors_.begin()),
                               std::make_move_iterator(neighbors_.end()));
    }
    ctx_.pop_back();
    AfterValue();
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (skip_ == 0) buf_.append(s.data(), s.size());
    return true;
  }

  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (skip_ > 0) return true;
    std::string_view key(s.data(), s.size());
    if (!buf_.empty()) {
      buf_.append(key);
      key = buf_;
    }
    SelectMember(key);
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
    if (slot_ == Slot::kUnknown) {
    } else if (slot_ != Slot::kField) {
      ok = Mismatch("a string", ec);
    } else {
      void* member = field_->at(record_);
      switch (field_->Parse) {
        case ParseAs::kString:
        case ParseAs::kTagProtocol:
          field_->set_text(member, v);
          break;
        case ParseAs::kTime:
          ok = SetTime(member, v, ec);
          break;
        default:
          ok = Mismatch("a string", ec);
          break;
      }
    }
    buf_.clear();
    if (ok) AfterValue();
    return ok;
  }

  bool on_int64(int64_t v, json::string_view, json::error_code& ec) {
    if (skip_ > 0) return true;
    if (slot_ == Slot::kField && field_->Parse == ParseAs::kInteger) {
      void* member = field_->at(record_);
      if (field_->Nullable) {
        *static_cast<std::optional<int64_t>*>(member) = v;
      } else {
        *static_cast<int64_t*>(member) = v;
      }
    } else if (slot_ != Slot::kUnknown) {
      return Mismatch("a number", ec);
    }
    AfterValue();
    return true;
  }

  bool on_uint64(uint64_t, json::string_view text, json::error_code& ec) {
    return NonInteger(text, ec);
  }
  bool on_double(double, json::string_view text, json::error_code& ec) {
    return NonInteger(text, ec);
  }

  bool on_bool(bool, json::error_code& ec) {
    if (skip_ > 0) return true;
    if (slot_ != Slot::kUnknown) return Mismatch("a boolean", ec);
    AfterValue();
    return true;
  }

  bool on_null(json::error_code& ec) {
    if (skip_ > 0) return true;
    switch (slot_) {
      case Slot::kUnknown:
        break;
      case Slot::kInterfaceEntry:
        state_.Interfaces.erase(name_);
        dropped_entry_ = true;
        break;
      case Slot::kField:
        if (!field_->Nullable) return Mismatch("null", ec);
        Clear(*field_);
        break;
      default:
        return Mismatch("null", ec);
    }
    AfterValue();
    return true;
  }

 private:
  static std::span<const Field> FieldsOf(Ctx c) {
    switch (c) {
      case Ctx::kState:
        return kStateFields;
      case Ctx::kInterface:
        return kInterfaceFields;
      case Ctx::kRoute:
        return kRouteFields;
      case Ctx::kNeighbor:
        return kNeighborFields;
      default:
        return {};
    }
  }

  void* RecordOf(Ctx c) {
    switch (c) {
      case Ctx::kState:
        return &state_;
      case Ctx::kInterface:
        return iface_;
      case Ctx::kRoute:
        return route_;
      case Ctx::kNeighbor:
        return neighbor_;
      default:
        return nullptr;
    }
  }

  // Points the next value at the member named `key` of the record being read.
  void SelectMember(std::string_view key) {
    const Ctx c = ctx_.back();
    if (c == Ctx::kInterfaces) {
      slot_ = Slot::kInterfaceEntry;
      name_.assign(key);
      return;
    }
    if (c == Ctx::kState) ++root_members_;
    for (const Field& f : FieldsOf(c)) {
      if (f.Key.size() == key.size() && std::memcmp(f.Key.data(), key.data(), key.size()) == 0) {
        slot_ = Slot::kField;
        field_ = &f;
        record_ = RecordOf(c);
        return;
      }
    }
    slot_ = Slot::kUnknown;
  }

  // A null member: absent, or for a list remembered as null.
  void Clear(const Field& f) {
    f.clear(f.at(record_));
    if (f.Parse == ParseAs::kRoutes) iface_->RoutesNull = true;
    if (f.Parse == ParseAs::kNeighbors) iface_->NeighborsNull = true;
  }

  bool EndSkipped() {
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
    if (slot_ == Slot::kUnknown) {
      AfterValue();
      return true;
    }
    if (slot_ == Slot::kField && field_->Parse == ParseAs::kInteger) {
      return Fail(fmt::format("\"{}\": number {} is not a 64-bit integer", field_->Key,
                              std::string_view(text.data(), text.size())),
                  ec);
    }
    return Mismatch("a number", ec);
  }

  bool SetTime(void* member, std::string_view text, json::error_code& ec) {
    auto t = ParseRFC3339(text);
    if (!t) return Fail(fmt::format("\"{}\": {}", field_->Key, t.error().Text()), ec);
    field_->set_time(member, *t);
    return true;
  }

  bool Mismatch(const char* found, json::error_code& ec) {
    std::string where;
    const char* expected = "an object";
    switch (slot_) {
      case Slot::kRoot:
        where = "document";
        break;
      case Slot::kInterfaceEntry:
        where = fmt::format("interface \"{}\"", name_);
        break;
      case Slot::kRouteElement:
        where = "\"route\"";
        break;
      case Slot::kNeighborElement:
        where = "\"neighbor\"";
        break;
      case Slot::kField:
        where = fmt::format("\"{}\"", field_->Key);
        expected = Expected(*field_);
        break;
      default:
        where = "\"value\"";
        expected = "a string";
        break;
    }
    return Fail(fmt::format("{}: expected {}, found {}", where, expected, found), ec);
  }

  bool Fail(std::string message, json::error_code& ec) {
    failure_ = std::move(message);
    ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    return false;
  }

  State state_;
  std::vector<Ctx> ctx_;
  Slot slot_ = Slot::kRoot;
  const Field* field_ = nullptr;
  void* record_ = nullptr;
  // Depth inside a skipped unknown value.
  size_t skip_ = 0;
  // A key or string that arrived in parts (escapes).
  std::string buf_;
  // The member name of the interface being read.
  std::string name_;
  Interface* iface_ = nullptr;
  std::vector<Route> routes_;
  std::vector<Neighbor> neighbors_;
  Route* route_ = nullptr;
  Neighbor* neighbor_ = nullptr;
  std::optional<std::string> failure_;
  bool done_ = false;
  int root_members_ = 0;
  bool dropped_entry_ = false;
};

}  // namespace

namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The longest escape, a surrogate pair: \uXXXX\uXXXX.
constexpr size_t kLongestEscape = 12;

// Whether the parser may be stopped after the last byte of `text`, given
// that it was stopped safely before its first. boost.json 1.81 overflows a
// buffer of its own when it resumes inside a multi-byte character or an
// escape of a long string; after an ASCII byte with no backslash in the
// escape's reach before it, it is inside neither.
bool SafeEnd(std::string_view text) {
  if (text.empty() || static_cast<unsigned char>(text.back()) >= 0x80) return false;
  const size_t from = text.size() > kLongestEscape ? text.size() - kLongestEscape : 0;
  return text.find('\\', from) == std::string_view::npos;
}

// The longest prefix of `text` that SafeEnd accepts (0 when none).
size_t LastSafeCut(std::string_view text) {
  size_t cut = text.size();
  while (cut > 0) {
    const size_t from = cut > kLongestEscape ? cut - kLongestEscape : 0;
    const size_t backslash = text.substr(from, cut - from).rfind('\\');
    if (backslash != std::string_view::npos) {
      cut = from + backslash;  // no cut within an escape's reach after it
      continue;
    }
    if (static_cast<unsigned char>(text[cut - 1]) < 0x80) return cut;
    --cut;
  }
  return 0;
}

// The parser fed a text in pieces: the body of StateDecoder, and of each
// part of a text decoded in parts.
class PieceParser {
 public:
  PieceParser() : parser_(Options()) {}

  // Parses the next piece. Once it has failed, it keeps failing.
  Status Write(std::string_view piece);
  // Ends the text.
  Status End() {
    // The held-back bytes, if any, end the text: the parser is told that
    // nothing follows, so it never has to resume after them.
    auto s = Feed(carry_, false);
    carry_.clear();
    return s;
  }
  // Whether every byte written so far has reached the parser.
  bool AllParsed() const { return carry_.empty() && !failure_; }

  StateHandler& handler() { return parser_.handler(); }

 private:
  static json::parse_options Options() {
    json::parse_options options;
    options.max_depth = 64;
    return options;
  }

  // Gives the parser `text`; `more` tells it whether text follows. Once the
  // document is complete, only whitespace may follow.
  Status Feed(std::string_view text, bool more);

  json::basic_parser<StateHandler> parser_;
  std::optional<Error> failure_;
  size_t offset_ = 0;  // bytes accepted so far
  // The end of the text so far, held back until it can be cut safely.
  std::string carry_;
};

Status PieceParser::Feed(std::string_view text, bool more) {
  if (failure_) return std::unexpected(*failure_);
  const auto fail = [&](Error e) {
    failure_ = std::move(e);
    return std::unexpected(*failure_);
  };
  size_t used = 0;
  if (!parser_.handler().done()) {
    json::error_code ec;
    used = parser_.write_some(more, text.data(), text.size(), ec);
    if (ec) {
      if (parser_.handler().failure()) return fail(Error(*parser_.handler().failure()));
      return fail(Error(ec.message()));
    }
  }
  for (; used < text.size(); ++used) {
    if (!IsJsonSpace(text[used])) {
      return fail(
          Error(fmt::format("unexpected data after the JSON value at offset {}", offset_ + used)));
    }
  }
  offset_ += text.size();
  return {};
}

Status PieceParser::Write(std::string_view piece) {
  if (failure_) return std::unexpected(*failure_);
  // The parser is given the text only up to safe cuts. Held-back bytes are
  // completed from the start of this piece, so large pieces are not copied.
  if (!carry_.empty()) {
    size_t taken = 0;
    while (taken < piece.size() && !SafeEnd(carry_)) carry_.push_back(piece[taken++]);
    piece.remove_prefix(taken);
    if (!SafeEnd(carry_)) return {};
    if (auto s = Feed(carry_, true); !s) return s;
    carry_.clear();
  }
  const size_t cut = LastSafeCut(piece);
  if (auto s = Feed(piece.substr(0, cut), true); !s) return s;
  carry_.assign(piece.substr(cut));
  return {};
}

}  // namespace

struct StateDecoder::Impl : PieceParser {};

StateDecoder::StateDecoder() : impl_(std::make_unique<Impl>()) {}
StateDecoder::~StateDecoder() = default;

Status StateDecoder::Write(std::string_view piece) { return impl_->Write(piece); }

Result<State> StateDecoder::Finish() {
  if (auto s = impl_->End(); !s) return std::unexpected(s.error());
  return std::move(impl_->handler().state());
}

size_t FindInterfaceCut(std::string_view text) {
  const auto skip_space = [&](size_t at) {
    while (at < text.size() && IsJsonSpace(text[at])) ++at;
    return at;
  };
  for (size_t brace = text.find('}'); brace != std::string_view::npos;
       brace = text.find('}', brace + 1)) {
    const size_t comma = skip_space(brace + 1);
    if (comma >= text.size() || text[comma] != ',') continue;
    const size_t quote = skip_space(comma + 1);
    if (quote < text.size() && text[quote] == '"') return comma;
  }
  return std::string_view::npos;
}

namespace {

// What a part after the first starts with in place of the text before it.
constexpr std::string_view kLaterPartStart = R"({"interfaces":{)";
// What a part before the last ends with in place of the text after it.
constexpr std::string_view kEarlierPartEnd = "}}";
// Text read at a time.
constexpr size_t kPartReadSize = 1 << 20;
// Text searched for a cut: many interfaces' worth.
constexpr size_t kCutWindow = 64 << 10;

// Decodes bytes [begin, end) of the text as one part of it, reading through
// `buf`. Empty when they do not decode as such a part (see
// DecodeStateInParts).
std::optional<State> DecodePart(uint64_t begin, uint64_t end, bool first, bool last,
                                const ReadAt& read, std::string& buf) {
  PieceParser p;
  if (!first && !p.Write(kLaterPartStart)) return std::nullopt;
  buf.resize_and_overwrite(kPartReadSize, [](char*, size_t n) { return n; });
  for (uint64_t at = begin; at < end;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), end - at));
    auto n = read(at, std::span<char>(buf.data(), want));
    if (!n || *n == 0) return std::nullopt;
    if (!p.Write(std::string_view(buf.data(), *n))) return std::nullopt;
    at += *n;
  }
  if (!last) {
    // The cut is sound only after an interface's value at the interfaces'
    // own depth; a cut inside a string, or anywhere else, is refused here
    // or by the parse that follows.
    if (!p.AllParsed() || !p.handler().AfterInterface()) return std::nullopt;
    if (!p.Write(kEarlierPartEnd)) return std::nullopt;
  }
  if (!p.End()) return std::nullopt;
  if (!first && !p.handler().OnlyInterfaces()) return std::nullopt;
  return std::move(p.handler().state());
}

}  // namespace

std::optional<StateInParts> DecodeStateInParts(uint64_t size, size_t parts, size_t threads,
                                               const ReadAt& read) {
  // Each part ends at a comma after an interface; the next starts after it.
  std::vector<uint64_t> commas;
  std::string window;
  for (size_t i = 1; i < parts; ++i) {
    const uint64_t guess = size * i / parts;
    if (!commas.empty() && guess <= commas.back()) continue;
    window.resize(static_cast<size_t>(std::min<uint64_t>(kCutWindow, size - guess)));
    size_t got = 0;
    while (got < window.size()) {
      auto n = read(guess + got, std::span<char>(window.data() + got, window.size() - got));
      if (!n) return std::nullopt;
      if (*n == 0) break;
      got += *n;
    }
    const size_t cut = FindInterfaceCut(std::string_view(window.data(), got));
    if (cut != std::string_view::npos) commas.push_back(guess + cut);
  }
  if (commas.empty()) return std::nullopt;

  const size_t n = commas.size() + 1;
  std::vector<std::optional<State>> decoded(n);
  // Each thread takes the next part left, so that a faster processor
  // decodes more of them: those of a virtual machine can differ in speed by
  // half, and with equal shares the load waited for the slowest.
  std::atomic<size_t> next{0};
  // Which parts are decoded; `failed` once one of them did not decode.
  std::mutex done_mu;
  std::condition_variable done_cv;
  std::vector<bool> done(n);
  bool failed = false;
  const auto decode = [&] {
    // One read buffer per thread: freeing one per part made the allocator
    // hand a thread's memory back to the system between parts.
    std::string buf;
    for (;;) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      const uint64_t begin = i == 0 ? 0 : commas[i - 1] + 1;
      const uint64_t end = i == n - 1 ? size : commas[i];
      std::optional<State> part = DecodePart(begin, end, i == 0, i == n - 1, read, buf);
      std::lock_guard lock(done_mu);
      const bool ok = part.has_value();
      decoded[i] = std::move(part);
      done[i] = true;
      failed = failed || !ok;
      done_cv.notify_all();
      if (failed) return;
    }
  };

  std::vector<std::jthread> helpers;
  for (size_t i = 1; i < std::min(threads, n); ++i) {
    try {
      helpers.emplace_back(decode);
    } catch (const std::system_error&) {
      break;  // fewer threads: the parts are shared among those there are
    }
  }
  decode();
  // False once a part has failed; the helpers are joined on the way out.
  const auto decoded_ok = [&](size_t i) {
    std::unique_lock lock(done_mu);
    done_cv.wait(lock, [&] { return done[i] || failed; });
    return !failed;
  };
  // The parts are joined in order as they come in, while the other threads
  // still decode the last ones.
  if (!decoded_ok(0)) return std::nullopt;
  State state = std::move(*decoded[0]);
  auto& all = state.Interfaces;
  for (size_t i = 1; i < n; ++i) {
    if (!decoded_ok(i)) return std::nullopt;
    auto& later = decoded[i]->Interfaces;
    while (!later.empty()) {
      // Names come sorted from our own writer, so the end is the right hint.
      auto node = later.extract(later.begin());
      auto it = all.insert(all.end(), std::move(node));
      if (node) it->second = std::move(node.mapped());  // a repeated name: last wins
    }
  }
  return StateInParts{std::move(state), n};
}

Result<State> DecodeState(std::string_view text) {
  StateDecoder decoder;
  if (auto s = decoder.Write(text); !s) return std::unexpected(s.error());
  return decoder.Finish();
}

}  // namespace marrowgate::registry
