// Writing the state file: members in a fixed order, optional ones left out.
#include "registry/state_file.h"

namespace marrowgate::registry {

namespace {

// Writes the quoted time into buf and returns its length, or 0 when the year
// cannot be written with four digits.
size_t FormatJsonTime(const Time& t, char (&buf)[kRFC3339NanoMaxSize + 2]) {
  // The time text starts at buf + 1 so that slot 0 stays free for the opening quote, and the + 2
  // in the buffer size pays for the two quotes. For a 20-character time such as
  // 2024-01-02T03:04:05Z, the quotes land at 0 and 21 and the result is 22. No terminating zero is
  // added, so callers must use the returned length.
  const size_t n = FormatRFC3339NanoTo(t, buf + 1);
  if (n == 0) return 0;
  buf[0] = '"';
  buf[n + 1] = '"';
  return n + 2;
}

Status WriteTime(JsonWriter& w, const Time& t) {
  char buf[kRFC3339NanoMaxSize + 2];
  const size_t n = FormatJsonTime(t, buf);
  if (n == 0) return Failf("time {}: year outside of range [0,9999]", FormatRFC3339Nano(t));
  w.RawValue(std::string_view(buf, n));
  return {};
}

}  // namespace

// When the time cannot be written, n is 0, so the append adds nothing and out keeps its earlier
// contents.
bool AppendJsonTime(std::string& out, const Time& t) {
  char buf[kRFC3339NanoMaxSize + 2];
  const size_t n = FormatJsonTime(t, buf);
  out.append(buf, n);
  return n != 0;
}

// An early error return leaves the object open in the writer, so text written up to that point is
// not complete JSON and the error has to be passed up.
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
  // A metric of 0 is left out, so in the file an explicit zero looks the same as no metric.
  if (r.Metric != 0) w.RawKey("metric").Int(r.Metric);
  w.EndObject();
  return {};
}

Status WriteNeighbor(JsonWriter& w, const Neighbor& n) {
  w.BeginObject();
  w.RawKey("ip").String(n.IP);
  w.RawKey("mac").String(n.MAC);
  w.RawKey("state").String(n.State);
  w.RawKey("last_seen");
  if (auto s = WriteTime(w, n.LastSeen); !s) return s;
  w.EndObject();
  return {};
}

namespace {

Status WriteInterface(JsonWriter& w, std::string_view name, const Interface& iface) {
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
  // Null is written only when the flag is set and the list is empty. An empty list without the
  // flag becomes an empty array, and a list with entries is written in full whatever the flag
  // says.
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
  return {};
}

Status CheckTime(const Time& t) {
  if (!HasFourDigitYear(t))
    return Failf("time {}: year outside of range [0,9999]", FormatRFC3339Nano(t));
  return {};
}

}  // namespace

StateEncoder::StateEncoder(size_t reserve) : w_(JsonWriter::Layout::kIndented) {
  w_.Reserve(reserve);
}

// Leaves two objects open, the root and "interfaces". Each Add then writes one member into the
// inner one, and End closes both, so the calls must run Begin, Add for each interface, End.
Status StateEncoder::Begin(int64_t version, const Time& updated_at) {
  w_.BeginObject();
  w_.RawKey("version").Int(version);
  w_.RawKey("updated_at");
  if (auto s = WriteTime(w_, updated_at); !s) return s;
  w_.RawKey("interfaces").BeginObject();
  return {};
}

Status StateEncoder::Add(std::string_view name, const Interface& iface) {
  return WriteInterface(w_, name, iface);
}

void StateEncoder::End() {
  w_.EndObject();
  w_.EndObject();
}

// Collects the pieces of the streaming overload into one string. Earlier contents of out are
// dropped first, and after an error out may hold the pieces delivered before it.
Status EncodeState(const State& state, std::string& out) {
  out.clear();
  return EncodeState(state, [&](std::string_view piece) -> Status {
    out.append(piece);
    return {};
  });
}

Status EncodeState(const State& state, const ContentSink& sink, size_t piece_size) {
  // The size check below runs only after a whole interface has been added, so the text can grow
  // past piece_size. The extra 64 KiB reserves room for that overshoot.
  StateEncoder e(piece_size + 64 * 1024);
  if (auto s = e.Begin(state.Version, state.UpdatedAt); !s) return s;
  // std::map orders names by unsigned bytes, which is the file's order.
  for (const auto& [name, iface] : state.Interfaces) {
    if (auto s = e.Add(name, iface); !s) return s;
    // Pieces are cut only between interfaces, so piece_size is a threshold and not a maximum. With
    // a piece_size of 100 and text that reaches 60 and then 120 bytes, nothing is sent after the
    // first interface and all 120 bytes go out after the second.
    if (e.text().size() < piece_size) continue;
    auto r = sink(e.text());
    // The sink has to finish with the piece, or copy it, before it returns, because the encoder's
    // text is drained right after the call, even when the sink failed.
    e.Drain();
    if (!r) return r;
  }
  e.End();
  // This last piece carries the closing braces, so the sink is called at least once on success,
  // even for a state with no interfaces.
  return sink(e.text());
}

Status CheckEncodable(const Time& updated_at) { return CheckTime(updated_at); }

// Visits the same times that WriteInterface writes, so a year that cannot be encoded is found
// before any output is produced. A time member added to the writer needs a matching check here.
Status CheckEncodable(const Interface& iface) {
  if (auto s = CheckTime(iface.CreatedAt); !s) return s;
  if (iface.EmptySince) {
    if (auto s = CheckTime(*iface.EmptySince); !s) return s;
  }
  for (const Route& r : iface.Routes) {
    if (auto s = CheckTime(r.LastSeen); !s) return s;
    if (r.MarkedDeletedAt) {
      if (auto s = CheckTime(*r.MarkedDeletedAt); !s) return s;
    }
  }
  for (const Neighbor& n : iface.Neighbors) {
    if (auto s = CheckTime(n.LastSeen); !s) return s;
  }
  return {};
}

Status CheckEncodable(const State& state) {
  if (auto s = CheckEncodable(state.UpdatedAt); !s) return s;
  for (const auto& [name, iface] : state.Interfaces) {
    if (auto s = CheckEncodable(iface); !s) return s;
  }
  return {};
}

}  // namespace marrowgate::registry
