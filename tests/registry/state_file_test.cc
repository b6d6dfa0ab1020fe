/*
 * Pins the JSON form of the registry state from both sides: encoding must give exact bytes, and
 * decoding must give the same state however the text arrives. Several tests meet at kGolden and
 * GoldenState(), which hold one state as text and as a struct and have to change together.
 * Decoding whole is the reference that decoding in pieces or in parts is compared with. Small JSON
 * texts then fix what is tolerated and what is rejected, and the last tests cover times, including
 * years that cannot be written.
 */
#include "registry/state_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "test_util.h"

namespace marrowgate::registry {
namespace {

using testing::T;

// Every shape the file can take: optional members present and absent, lists
// that were null, empty lists, names that sort bytewise and need escaping,
// times in three offsets, with and without fractions, and the zero time.
constexpr std::string_view kGolden = R"({
  "version": 3,
  "updated_at": "2026-08-24T10:11:46.5+02:00",
  "interfaces": {
    "custs.10": {
      "outer_vlan": 10,
      "inner_vlan": 20,
      "created_at": "2026-08-01T00:00:00Z",
      "routes": [
        {
          "dst": "100.64.1.7/32",
          "type": "unicast",
          "last_seen": "2026-08-24T10:11:46.123456789+02:00",
          "marked_deleted_at": "2026-08-24T11:00:00.1-05:30",
          "mac": "02:00:5e:10:00:01",
          "gateway": "100.64.0.1",
          "src": "100.64.0.2",
          "metric": 100
        },
        {
          "dst": "2001:db8:1::/56",
          "type": "unicast",
          "last_seen": "0001-01-01T00:00:00Z"
        }
      ],
      "neighbors": [
        {
          "ip": "100.64.1.7",
          "mac": "02:00:5e:10:00:01",
          "state": "reachable",
          "last_seen": "2026-08-24T10:11:46.000001+02:00"
        },
        {
          "ip": "fe80::1",
          "mac": "",
          "state": "stale",
          "last_seen": "2026-08-24T08:11:46Z"
        }
      ]
    },
    "custs.9": {
      "outer_vlan": 9,
      "created_at": "2026-08-02T00:00:00+02:00",
      "empty_since": "2026-08-03T00:00:00+02:00",
      "routes": null,
      "neighbors": []
    },
    "x\u003cy": {
      "outer_vlan": -1,
      "created_at": "2026-08-02T00:00:00+02:00",
      "routes": [],
      "neighbors": null
    }
  }
})";

// Route and Neighbor values follow the order of the JSON members. Unset values differ by kind: a
// route's empty gateway or metric of 0 leaves its member out, while a neighbor's empty mac is
// still written as "".
State GoldenState() {
  State s;
  s.Version = 3;
  s.UpdatedAt = T("2026-08-24T10:11:46.5+02:00");
  Interface& a = s.Interfaces["custs.10"];
  a.Name = "custs.10";
  a.OuterVLAN = 10;
  a.InnerVLAN = 20;
  a.CreatedAt = T("2026-08-01T00:00:00Z");
  a.Routes = {
      Route{"100.64.1.7/32", "unicast", T("2026-08-24T10:11:46.123456789+02:00"),
            T("2026-08-24T11:00:00.1-05:30"), "02:00:5e:10:00:01", "100.64.0.1", "100.64.0.2", 100},
      Route{"2001:db8:1::/56", "unicast", Time(), std::nullopt, "", "", "", 0},
  };
  a.Neighbors = {
      Neighbor{"100.64.1.7", "02:00:5e:10:00:01", "reachable",
               T("2026-08-24T10:11:46.000001+02:00")},
      Neighbor{"fe80::1", "", "stale", T("2026-08-24T08:11:46Z")},
  };
  // Comes after custs.10 in the file, since names sort byte by byte and '1' is before '9'.
  Interface& b = s.Interfaces["custs.9"];
  b.Name = "custs.9";
  b.OuterVLAN = 9;
  b.CreatedAt = T("2026-08-02T00:00:00+02:00");
  b.EmptySince = T("2026-08-03T00:00:00+02:00");
  // An empty list alone is written as [], as Neighbors is here; the flag is what turns it into
  // null. In the next interface the roles are swapped.
  b.RoutesNull = true;
  Interface& c = s.Interfaces["x<y"];
  c.Name = "x<y";
  c.OuterVLAN = -1;
  c.CreatedAt = T("2026-08-02T00:00:00+02:00");
  c.NeighborsNull = true;
  return s;
}

std::string Encode(const State& s) {
  std::string out;
  auto r = EncodeState(s, out);
  EXPECT_TRUE(r) << r.error().Text();
  return out;
}

TEST(StateFile, WritesTheExactLayout) { EXPECT_EQ(Encode(GoldenState()), kGolden); }

TEST(StateFile, StreamedEncodingMatchesWholeEncoding) {
  for (size_t piece : {size_t{1}, size_t{200}, size_t{1} << 20}) {
    std::string streamed;
    int pieces = 0;
    ASSERT_TRUE(EncodeState(
        GoldenState(),
        [&](std::string_view p) -> Status {
          streamed.append(p);
          ++pieces;
          return {};
        },
        piece));
    EXPECT_EQ(streamed, kGolden) << piece;
    // The piece size acts as a lower limit looked at between interfaces, not as an exact length.
    // With 200, custs.9 has only about 190 bytes and so leaves together with x<y: custs.10, those
    // two, and the closing braces make 3.
    EXPECT_EQ(pieces, piece == 1     ? 4
                      : piece == 200 ? 3
                                     : 1)
        << piece;  // one per interface, then the rest
  }
  // A failing sink ends the encoding with its error.
  int calls = 0;
  auto r = EncodeState(
      GoldenState(),
      [&](std::string_view) -> Status {
        ++calls;
        return Fail("disk full");
      },
      1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "disk full");
  // Piece size 1 gives four calls when the sink succeeds, so a single call shows that nothing more
  // is sent after the first error.
  EXPECT_EQ(calls, 1);
}

TEST(StateFile, ReadThenWriteIsByteIdentical) {
  auto s = DecodeState(kGolden);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(*s, GoldenState());
  // Offsets survive reading, not only instants.
  EXPECT_EQ(s->UpdatedAt.offset_seconds(), 7200);
  // The sign covers hours and minutes alike: -05:30 is -(18000 + 1800) = -19800 seconds.
  EXPECT_EQ(s->Interfaces.at("custs.10").Routes[0].MarkedDeletedAt->offset_seconds(),
            -(5 * 3600 + 30 * 60));
  EXPECT_EQ(Encode(*s), kGolden);

  // A file written in another zone comes back in that zone.
  const std::string other =
      "{\n  \"version\": 1,\n  \"updated_at\": \"2026-01-02T03:04:05.06-09:30\",\n  "
      "\"interfaces\": {}\n}";
  auto o = DecodeState(other);
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(Encode(*o), other);
}

// Pieces may end anywhere: inside a key, an escape, a number or a time.
TEST(StateFile, DecodingInPiecesMatchesWholeDecoding) {
  const State want = *DecodeState(kGolden);
  // Both ends are included, so the first and the last round pass an empty piece, which must
  // neither fail nor end the input.
  for (size_t cut = 0; cut <= kGolden.size(); ++cut) {
    StateDecoder d;
    ASSERT_TRUE(d.Write(kGolden.substr(0, cut)));
    ASSERT_TRUE(d.Write(kGolden.substr(cut)));
    auto s = d.Finish();
    ASSERT_TRUE(s) << cut << ": " << s.error().Text();
    EXPECT_EQ(*s, want) << cut;
  }
  // One byte per call leaves no longer token whole, so the decoder must resume within each of
  // them. Whitespace after the closing brace is still accepted.
  StateDecoder bytewise;
  for (char c : kGolden) ASSERT_TRUE(bytewise.Write(std::string_view(&c, 1)));
  ASSERT_TRUE(bytewise.Write(" \n"));
  EXPECT_EQ(Encode(*bytewise.Finish()), kGolden);

  // Data after the value is an error in whatever piece it comes.
  StateDecoder extra;
  ASSERT_TRUE(extra.Write("{}"));
  ASSERT_TRUE(extra.Write("  "));
  auto r = extra.Write(" x");
  ASSERT_FALSE(r);
  // The offset counts from the start of the document, not of the piece: "{}" takes 0 and 1, the
  // two blanks 2 and 3, the blank before x is 4, and x is 5.
  EXPECT_EQ(r.error().Text(), "unexpected data after the JSON value at offset 5");
  // The error sticks: the complete "{}" read earlier is not handed out after it.
  EXPECT_FALSE(extra.Finish());

  StateDecoder truncated;
  // Write accepts a text that merely stops early, since more could follow; the unclosed object
  // shows only in Finish.
  ASSERT_TRUE(truncated.Write(kGolden.substr(0, 100)));
  EXPECT_FALSE(truncated.Finish());
}

// A piece may also end inside a multi-byte character or an escape that
// more than 4 KiB of a string follow: resuming there used to write past the
// parser's own buffer of that size.
TEST(StateFile, PiecesMayEndInsideLongStrings) {
  // Each run of 4200 letters is by itself longer than the 4096 bytes of that buffer. The raw
  // literals below keep their escapes as backslash sequences in the JSON, while » and € go in as
  // two and three UTF-8 bytes.
  const std::string plain(4200, 'a');
  const std::string name = "»" + plain + R"(\u00e9)" + plain + R"(\ud83d\ude00)" + plain;
  const std::string value = "€" + plain + R"(\n)" + plain;
  // The same value stands under an unknown member and as a route's type, so resuming is tried for
  // a skipped string and a stored one, and through the name for a key.
  const std::string text = R"({"interfaces": {")" + name + R"(": {"unknown": ")" + value +
                           R"(", "routes": [{"dst": "10.0.0.1/32", "type": ")" + value +
                           R"("}]}}})";
  const auto want = DecodeState(text);
  ASSERT_TRUE(want) << want.error().Text();
  ASSERT_EQ(want->Interfaces.size(), 1u);
  // Cuts inside and around every character and escape that is not plain.
  std::vector<size_t> cuts;
  for (size_t at = 0; at < text.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    // The longest escape, the surrogate pair, has 12 characters, so a backslash at p gives cuts
    // from p to p + 13: before, inside and just behind it. Cuts may repeat, which does no harm.
    // Plain letters get one cut in 97, as trying every position would decode this text of over
    // 29,000 bytes more than 29,000 times.
    if (c >= 0x80 || c == '\\') {
      for (size_t k = at; k <= std::min(text.size(), at + 13); ++k) cuts.push_back(k);
    } else if (at % 97 == 0) {
      cuts.push_back(at);
    }
  }
  for (size_t cut : cuts) {
    StateDecoder d;
    ASSERT_TRUE(d.Write(std::string_view(text).substr(0, cut)));
    ASSERT_TRUE(d.Write(std::string_view(text).substr(cut)));
    auto s = d.Finish();
    ASSERT_TRUE(s) << cut << ": " << s.error().Text();
    ASSERT_EQ(*s, *want) << cut;
  }
}

// Reads a text held in memory, at most `chunk` bytes at a time.
ReadAt ReadFrom(std::string_view text, size_t chunk = SIZE_MAX) {
  // Only a view is captured, so the text must outlive the returned function. An offset equal to
  // the size gives 0 bytes; one beyond it is an error, tested first because the subtraction below
  // would wrap around. A small chunk returns less than was asked for, so the reader has to go on
  // until its range is full.
  return [text, chunk](uint64_t offset, std::span<char> into) -> Result<size_t> {
    if (offset > text.size()) return std::unexpected(Error("read past the end"));
    const size_t n = std::min({into.size(), chunk, text.size() - static_cast<size_t>(offset)});
    std::memcpy(into.data(), text.data() + offset, n);
    return n;
  };
}

// A text decoded in parts gives what decoding it whole gives, or nothing
// (and then the caller decodes it whole). Our own files are cut wherever
// the parts fall; texts where a cut would change the result are refused.
TEST(StateFile, DecodingInPartsMatchesWholeDecoding) {
  State many = GoldenState();
  // Together with the golden three this makes 43 interfaces. Each copy gets its own outer_vlan, so
  // that a lost or misplaced one shows in the comparison.
  for (int i = 0; i < 40; ++i) {
    const std::string name = fmt::format("custs.{}", 1000 + i);
    Interface iface = many.Interfaces.at("custs.10");
    iface.Name = name;
    iface.OuterVLAN = i;
    many.Interfaces.emplace(name, std::move(iface));
  }
  const std::string ours = Encode(many);
  for (size_t parts = 2; parts <= 9; ++parts) {
    // One thread, fewer threads than parts, and more.
    for (size_t threads : {size_t{1}, size_t{3}, size_t{12}}) {
      for (size_t chunk : {size_t{7}, SIZE_MAX}) {
        auto s = DecodeStateInParts(ours.size(), parts, threads, ReadFrom(ours, chunk));
        ASSERT_TRUE(s) << parts << " parts, " << threads << " threads";
        // With 43 interfaces there are boundaries enough for 9 parts, so falling back to fewer
        // parts counts as a failure.
        EXPECT_EQ(s->Parts, parts);
        EXPECT_EQ(s->Decoded, many) << parts << " parts, " << threads << " threads";
      }
    }
  }

  struct Case {
    std::string Name;
    std::string Json;
    bool Decodes;  // in parts, when cut where the case is about
  };
  const Case cases[] = {
      // Last wins across parts as within one.
      {"repeated name", R"({"interfaces":{"a":{"outer_vlan":1},"b":{},"a":{"outer_vlan":2}}})",
       true},
      // A later part cannot remove an earlier part's interface.
      {"null entry", R"({"interfaces":{"a":{"outer_vlan":1},"b":{},"a":null}})", false},
      {"root member after the interfaces", R"({"interfaces":{"a":{},"b":{}},"version":7})", false},
      {"second interfaces member", R"({"interfaces":{"a":{},"b":{}},"interfaces":{"c":{}}})",
       false},
      // The only cuts are inside a string, or between members of an unknown
      // object, which must not turn into interfaces.
      {"cut inside a string",
       R"({"interfaces":{"a":{"x":"q},"                          },"b":{"x":"r},"}}})", true},
      {"cut in an unknown object", R"({"version":1,"extra":{"a":{},"b":{},"c":{}}})", false},
      {"cut in a route", R"({"interfaces":{"a":{"routes":[{"dst":"x"},{"dst":"y"}]}}})", false},
      {"error after the cut", R"({"interfaces":{"a":{},"b":{"outer_vlan":"1"}}})", false},
      {"data after the value", R"({"interfaces":{"a":{},"b":{}}} x)", false},
  };
  // Where the cuts fall depends on the number of parts, so each text is tried with 2 to 16. A
  // refusal is fine for a single number, but a success must equal the whole decoding, and is a
  // failure if that gave an error. The check after the loop is needed because refusing every text
  // would otherwise pass.
  for (const auto& c : cases) {
    const auto whole = DecodeState(c.Json);
    bool decoded = false;
    for (size_t parts = 2; parts <= 16; ++parts) {
      auto s = DecodeStateInParts(c.Json.size(), parts, 2, ReadFrom(c.Json, 5));
      if (!s) continue;
      decoded = true;
      ASSERT_TRUE(whole) << c.Name << ": decoded in " << parts << " parts, not whole";
      EXPECT_EQ(s->Decoded, *whole) << c.Name << ", " << parts << " parts";
    }
    EXPECT_EQ(decoded, c.Decodes) << c.Name;
  }

  // Nothing to cut at, or a failed read: decode whole.
  EXPECT_FALSE(DecodeStateInParts(kGolden.size(), 1, 2, ReadFrom(kGolden)));
  const std::string one = R"({"interfaces":{"a":{}}})";
  EXPECT_FALSE(DecodeStateInParts(one.size(), 4, 2, ReadFrom(one)));
  // The claimed size is 10 bytes more than the text holds, so the last part cannot be read in
  // full.
  EXPECT_FALSE(DecodeStateInParts(ours.size() + 10, 2, 2, ReadFrom(ours)));
}

TEST(StateFile, ReadingIsLenientWhereAllowed) {
  struct Case {
    std::string Name;
    std::string Json;
    std::string Want;  // the re-encoded state
  };
  const std::string empty_v0 =
      "{\n  \"version\": 0,\n  \"updated_at\": \"0001-01-01T00:00:00Z\",\n  \"interfaces\": {}\n}";
  // Unset inner_vlan and empty_since are left out, whereas outer_vlan, created_at and both lists
  // are written even when unset, the lists as null.
  const std::string bare_a =
      "{\n  \"version\": 0,\n  \"updated_at\": \"0001-01-01T00:00:00Z\",\n  \"interfaces\": {\n    "
      "\"a\": {\n"
      "      \"outer_vlan\": 0,\n      \"created_at\": \"0001-01-01T00:00:00Z\",\n      "
      "\"routes\": null,\n"
      "      \"neighbors\": null\n    }\n  }\n}";
  // In the case with unknown members, zzz holds "routes": 1. That would be an error in the
  // interface itself, so a known name must count only at its own level.
  const std::vector<Case> cases = {
      {"missing members are zero", "{}", empty_v0},
      {"null interfaces is empty", R"({"interfaces": null})", empty_v0},
      {"null interface entries are dropped", R"({"interfaces": {"b": null, "a": {}, "c": null}})",
       bare_a},
      {"missing lists stay null", R"({"interfaces": {"a": {}}})", bare_a},
      {"nulls where allowed",
       R"({"interfaces": {"a": {"inner_vlan": null, "empty_since": null, "routes": null, "neighbors": null}}})",
       bare_a},
      {"unknown members of any shape are ignored",
       R"({"extra": {"deep": [1, {"x": [null, true, 1.5, "s"]}]}, "more": [[]], "n": 1e9, "b": false,
           "interfaces": {"a": {"zzz": {"routes": 1}, "vlan": "x"}}})",
       bare_a},
      {"escaped names and trailing whitespace",
       "{\"interfaces\": {\"\\u0061\": {\"routes\": [{\"dst\": \"\\u0031/32\", \"type\": "
       "\"unicast\", "
       "\"marked_deleted_at\": null, \"x\": {}}]}}} \n",
       "{\n  \"version\": 0,\n  \"updated_at\": \"0001-01-01T00:00:00Z\",\n  \"interfaces\": {\n   "
       " \"a\": {\n"
       "      \"outer_vlan\": 0,\n      \"created_at\": \"0001-01-01T00:00:00Z\",\n      "
       "\"routes\": [\n"
       "        {\n          \"dst\": \"1/32\",\n          \"type\": \"unicast\",\n"
       "          \"last_seen\": \"0001-01-01T00:00:00Z\"\n        }\n      ],\n      "
       "\"neighbors\": null\n"
       "    }\n  }\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto s = DecodeState(c.Json);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(Encode(*s), c.Want);
    for (const auto& [name, iface] : s->Interfaces) EXPECT_EQ(iface.Name, name);
  }
}

// The VLAN protocol members appear only for a protocol other than 802.1Q,
// right after the VLAN ids; an unknown text survives a read and a write.
TEST(StateFile, VlanProtocolMembersAreWrittenOnlyWhenNot8021Q) {
  // Doubled braces are fmt's escape for single ones. The members go in verbatim, so each text
  // brings its own indent, comma and newline, and an empty one leaves no gap.
  const auto file = [](std::string_view members) {
    return fmt::format(
        "{{\n  \"version\": 1,\n  \"updated_at\": \"0001-01-01T00:00:00Z\",\n  \"interfaces\": {{\n"
        "    \"custs.100.20\": {{\n      \"outer_vlan\": 100,\n      \"inner_vlan\": 20,\n{}"
        "      \"created_at\": \"0001-01-01T00:00:00Z\",\n      \"routes\": [],\n"
        "      \"neighbors\": []\n    }}\n  }}\n}}",
        members);
  };
  // nullopt stands for 802.1Q, whether the member was absent, null or spelled out; Written then
  // lacks the member even if Members had it.
  struct Case {
    std::string Members;  // as read
    std::optional<std::string> vlan, outer;
    std::string Written;
  };
  // The match is exact: "802.1q" is not "802.1Q" and is kept as its own text, as is "", which
  // differs from an absent member.
  const std::vector<Case> cases = {
      {"", std::nullopt, std::nullopt, ""},
      {"      \"vlan_protocol\": \"802.1ad\",\n      \"outer_vlan_protocol\": \"802.1ad\",\n",
       "802.1ad", "802.1ad",
       "      \"vlan_protocol\": \"802.1ad\",\n      \"outer_vlan_protocol\": \"802.1ad\",\n"},
      {"      \"outer_vlan_protocol\": \"802.1ad\",\n", std::nullopt, "802.1ad",
       "      \"outer_vlan_protocol\": \"802.1ad\",\n"},
      {"      \"vlan_protocol\": \"802.1Q\",\n      \"outer_vlan_protocol\": null,\n", std::nullopt,
       std::nullopt, ""},
      // Not known, so kept exactly; the restore reports it.
      {"      \"vlan_protocol\": \"foo\",\n      \"outer_vlan_protocol\": \"802.1q\",\n", "foo",
       "802.1q", "      \"vlan_protocol\": \"foo\",\n      \"outer_vlan_protocol\": \"802.1q\",\n"},
      {"      \"vlan_protocol\": \"\",\n", "", std::nullopt, "      \"vlan_protocol\": \"\",\n"},
      // A later null clears a text read before it, a long one (kept apart
      // from the record) included.
      {"      \"vlan_protocol\": \"a protocol name of 30 letters\",\n"
       "      \"outer_vlan_protocol\": \"802.1ad\",\n"
       "      \"vlan_protocol\": null,\n      \"outer_vlan_protocol\": null,\n",
       std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Members);
    auto s = DecodeState(file(c.Members));
    ASSERT_TRUE(s) << s.error().Text();
    const Interface& iface = s->Interfaces.at("custs.100.20");
    EXPECT_EQ(iface.VLANProtocol.get(), c.vlan);
    EXPECT_EQ(iface.OuterVLANProtocol.get(), c.outer);
    EXPECT_EQ(Encode(*s), file(c.Written));
  }
}

TEST(StateFile, BadInputIsRejected) {
  struct Case {
    std::string Json;
    std::string Error;  // expected error text; empty: any parser message
  };
  // Whether null is accepted depends on the place: an interface entry or a list may be null, but a
  // version, a route or a last_seen may not. 9223372036854775808 is 2^63, one more than a signed
  // 64-bit integer can hold.
  const std::vector<Case> cases = {
      {"", ""},
      {"{", ""},
      {"{\"version\": 1", ""},
      {"not json", ""},
      {"{\"version\": 1,}", ""},
      {"{} x", ""},
      {"{}{}", ""},
      {"{\"interfaces\": {\"a\xff\": {}}}", ""},  // invalid UTF-8
      {"[]", "document: expected an object, found an array"},
      {"null", "document: expected an object, found null"},
      {R"({"version": "1"})", "\"version\": expected an integer, found a string"},
      {R"({"version": null})", "\"version\": expected an integer, found null"},
      {R"({"version": 1.5})", "\"version\": number 1.5 is not a 64-bit integer"},
      {R"({"version": 9223372036854775808})",
       "\"version\": number 9223372036854775808 is not a 64-bit integer"},
      {R"({"updated_at": "yesterday"})",
       "\"updated_at\": parsing time \"yesterday\" as RFC 3339: invalid format"},
      {R"({"updated_at": 5})", "\"updated_at\": expected a time string, found a number"},
      {R"({"interfaces": []})", "\"interfaces\": expected an object or null, found an array"},
      {R"({"interfaces": {"a": 1}})", "interface \"a\": expected an object, found a number"},
      {R"({"interfaces": {"a": {"outer_vlan": true}}})",
       "\"outer_vlan\": expected an integer, found a boolean"},
      {R"({"interfaces": {"a": {"vlan_protocol": 34984}}})",
       "\"vlan_protocol\": expected a string or null, found a number"},
      {R"({"interfaces": {"a": {"outer_vlan_protocol": ["802.1ad"]}}})",
       "\"outer_vlan_protocol\": expected a string or null, found an array"},
      {R"({"interfaces": {"a": {"routes": {}}}})",
       "\"routes\": expected an array or null, found an object"},
      {R"({"interfaces": {"a": {"routes": [null]}}})", "\"route\": expected an object, found null"},
      {R"({"interfaces": {"a": {"routes": [{"metric": "100"}]}}})",
       "\"metric\": expected an integer, found a string"},
      {R"({"interfaces": {"a": {"routes": [{"last_seen": null}]}}})",
       "\"last_seen\": expected a time string, found null"},
      {R"({"interfaces": {"a": {"neighbors": [{"ip": 1}]}}})",
       "\"ip\": expected a string, found a number"},
      {R"({"interfaces": {"a": {"neighbors": [{"last_seen": "2026-08-24T10:11:46"}]}}})",
       "\"last_seen\": parsing time \"2026-08-24T10:11:46\" as RFC 3339: invalid format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Json);
    auto s = DecodeState(c.Json);
    ASSERT_FALSE(s);
    EXPECT_FALSE(s.error().Text().empty());
    if (!c.Error.empty()) {
      EXPECT_EQ(s.error().Text(), c.Error);
    }
  }
}

TEST(StateFile, TimesMatchTheSharedFormatter) {
  std::vector<Time> times = {
      Time(), T("2026-08-24T10:11:46Z"), T("2026-08-24T10:11:46.1+00:30"),
      T("0000-01-01T00:00:00Z"), T("9999-12-31T23:59:59.999999999-23:59"),
      T("1969-12-31T23:59:59.000000001+14:00"),
      // An offset no zone has keeps all its hours rather than losing the hundreds.
      Time::FromUnix(1767261600, 0, 100 * 3600)};
  std::mt19937_64 rng(11);
  for (int i = 0; i < 2000; ++i) {
    // 315537897600 seconds are 3652059 days, the length of the years 1 to 9999, counted from the
    // zero time.
    const int64_t sec = static_cast<int64_t>(rng() % 315537897600ULL) + Time::kZeroUnixSeconds;
    int32_t nsec = static_cast<int32_t>(rng() % 1000000000);
    // Every third time keeps whole milliseconds only, so that fractions with trailing zeros occur:
    // 123456789 becomes 123000000, which is written as .123.
    if (i % 3 == 0) nsec -= nsec % 1000000;
    // The remainder is 0 to 2878; less 1439 it gives -1439 to 1439 minutes, that is -23:59 to
    // +23:59.
    const int32_t offset = (static_cast<int32_t>(rng() % (2 * 1439 + 1)) - 1439) * 60;
    times.push_back(Time::FromUnix(sec, nsec, offset));
  }
  for (const Time& t : times) {
    std::string got;
    const std::string text = FormatRFC3339Nano(t);
    // Only the upper end can be passed: the earliest random time is in year 1, and a negative
    // offset takes it at most into year 0, which is still allowed.
    if (text.starts_with("10000-")) {  // a large offset pushed it past year 9999
      EXPECT_FALSE(AppendJsonTime(got, t));
      continue;
    }
    ASSERT_TRUE(AppendJsonTime(got, t)) << text;
    EXPECT_EQ(got, "\"" + text + "\"");
  }
}

TEST(StateFile, YearOutsideRfc3339FailsTheEncoding) {
  State s;
  // In its own offset this is still year 9999, so it parses. 23:00 at -02:00 is 01:00 of the next
  // day in UTC, and In(0) shows the same instant there; the year is judged in the offset the time
  // carries.
  s.UpdatedAt = T("9999-12-31T23:00:00-02:00");  // year 10000 in UTC
  s.UpdatedAt = s.UpdatedAt.In(0);
  std::string out;
  auto r = EncodeState(s, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "time 10000-01-01T01:00:00Z: year outside of range [0,9999]");

  std::string t;
  // Year 0 is a leap year of 366 days, so one second more than that before the zero time is the
  // last second of year -1. A refused time must leave the output as it was.
  EXPECT_FALSE(AppendJsonTime(t, Time::FromUnix(Time::kZeroUnixSeconds - 366 * 86400 - 1, 0)));
  EXPECT_TRUE(t.empty());
}

}  // namespace
}  // namespace marrowgate::registry
