#pragma once

#include <string>
#include <string_view>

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
// zero value, `null` is accepted for inner_vlan, empty_since,
// marked_deleted_at, routes and neighbors (a null or missing list is
// remembered and written back as null). A missing or null `interfaces` reads
// as no interfaces, and a null interface entry is dropped. Any other JSON
// type that does not fit its field makes the whole text unreadable.

// Encodes `state` into `out` (which is cleared first). Fails only for a time
// whose year is outside 0..9999, which RFC 3339 cannot express.
Status EncodeState(const State& state, std::string& out);

// Decodes a state file. Each interface's Name is set from its member name.
Result<State> DecodeState(std::string_view json);

// The JSON form of one route or neighbour, shared with the HTTP API.
Status WriteRoute(JsonWriter& w, const Route& r);
Status WriteNeighbor(JsonWriter& w, const Neighbor& n);

// Appends `t` as a quoted RFC 3339 JSON string with up to nine fractional
// digits and its zone offset; false (nothing appended) when the year is
// outside 0..9999.
bool AppendJsonTime(std::string& out, const Time& t);

}  // namespace marrowgate::registry
