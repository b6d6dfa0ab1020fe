#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "registry/types.h"

namespace marrowgate::registry {

// The state file's JSON form.
//
// Writing: members in a fixed order, optional members left out when absent,
// interfaces in ascending byte order of their names, the state file layout of
// JsonWriter. Reading: unknown members are ignored, missing members keep the
// zero value, `null` is accepted for inner_vlan, vlan_protocol,
// outer_vlan_protocol, empty_since, marked_deleted_at, routes and neighbors
// (a null or missing list is remembered and written back as null; a VLAN
// protocol of 802.1Q is read as absent and never written). A missing or null `interfaces` reads
// as no interfaces, and a null interface entry is dropped. Any other JSON
// type that does not fit its field makes the whole text unreadable.

// Encodes `state` into `out` (which is cleared first). Fails only for a time
// whose year is outside 0..9999, which RFC 3339 cannot express.
Status EncodeState(const State& state, std::string& out);

// The same, handing the text to `sink` in pieces of about `piece_size` bytes;
// a failure of the sink ends the encoding and is returned.
Status EncodeState(const State& state, const ContentSink& sink, size_t piece_size = 1 << 20);

// Fails as EncodeState would, without encoding: lets a writer refuse before
// it touches any file.
Status CheckEncodable(const State& state);
// The same for the document's own members and for one interface, for a
// writer that visits the interfaces itself.
Status CheckEncodable(const Time& updated_at);
Status CheckEncodable(const Interface& iface);

// Encodes the document one interface at a time, for a writer that visits the
// interfaces itself (in ascending byte order of their names) and hands the
// text out in pieces between them.
class StateEncoder {
 public:
  // `reserve`: bytes of room to start with.
  explicit StateEncoder(size_t reserve = 0);

  // The root members before the interfaces. Called once, first.
  Status Begin(int64_t version, const Time& updated_at);
  Status Add(std::string_view name, const Interface& iface);
  // Closes the document. Called once, last.
  void End();

  // The text written since the start or the last Drain.
  std::string_view text() const { return w_.str(); }
  void Drain() { w_.Drain(); }
  // Hands the text out without copying it (see JsonWriter::DrainInto).
  void DrainInto(std::string& text) { w_.DrainInto(text); }

 private:
  JsonWriter w_;
};

// Decodes a state file. Each interface's Name is set from its member name.
Result<State> DecodeState(std::string_view json);

// The same for a text that arrives in pieces, so that a large file is read
// through a small buffer.
class StateDecoder {
 public:
  StateDecoder();
  ~StateDecoder();
  StateDecoder(const StateDecoder&) = delete;
  StateDecoder& operator=(const StateDecoder&) = delete;

  // Parses the next piece. Once it has failed, it keeps failing.
  Status Write(std::string_view piece);
  // Ends the text and hands over the state. Called once.
  Result<State> Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads up to `into.size()` bytes of a text at `offset`: the number read, 0
// only at its end.
using ReadAt = std::function<Result<size_t>(uint64_t offset, std::span<char> into)>;

struct StateInParts {
  State Decoded;
  size_t Parts;  // how many parts the text was cut into
};

// Decodes a text of `size` bytes read through `read` in up to `parts` parts,
// on up to `threads` threads at once (the caller's among them), so that a
// large state file loads in a fraction of the time. The text is cut after
// interfaces, near equal shares of it; each thread decodes the next part
// left until none is. Empty unless every part decodes and can be joined to the
// others as a whole decoding would (a later part holds only interfaces, none
// of them null); the caller then decodes the text whole, which gives the
// state or the error a whole decoding gives.
std::optional<StateInParts> DecodeStateInParts(uint64_t size, size_t parts, size_t threads,
                                               const ReadAt& read);

// The offset in `text` of the first comma that follows a closing brace and
// precedes a key, as between two interfaces in our own files; npos when
// there is none. Where a text may be cut for DecodeStateInParts.
size_t FindInterfaceCut(std::string_view text);

// The JSON form of one route or neighbour, shared with the HTTP API.
Status WriteRoute(JsonWriter& w, const Route& r);
Status WriteNeighbor(JsonWriter& w, const Neighbor& n);

// Appends `t` as a quoted RFC 3339 JSON string with up to nine fractional
// digits and its zone offset; false (nothing appended) when the year is
// outside 0..9999.
bool AppendJsonTime(std::string& out, const Time& t);

}  // namespace marrowgate::registry
