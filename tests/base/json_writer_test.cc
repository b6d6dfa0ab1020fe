/*
 * Checks the JSON writer from two sides. String escaping is compared with fixed texts and then
 * sent through Boost.JSON as an independent parser, while document structure is tested by feeding
 * one sample call sequence to both the indented and the compact layout. The last test compares a
 * writer emptied in pieces with one left to build the whole text. Calls give only keys, values and
 * begin/end pairs; the commas, newlines and indentation expected in the output come from the
 * writer's own record of its position.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <random>

namespace marrowgate {
namespace {

// AppendJsonString adds the surrounding quotes too, so the result is a complete JSON document that
// a parser accepts by itself.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

TEST(JsonString, Escapes) {
  struct Case {
    std::string In;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"plain custs.100", "\"plain custs.100\""},
      {"", "\"\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\u00e9\u20ac\U0001F600\uFFFD", "\"\u00e9\u20ac\U0001F600\uFFFD\""},
      {"x\u2028y\u2029z", R"("x\u2028y\u2029z")"},
      // Invalid UTF-8: every offending byte becomes U+FFFD.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x80", R"("\ufffd\ufffd")"},                      // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate half
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80tail", R"("\ufffdtail")"},                        // lone continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.In), c.Want) << c.Want;
}

// Whatever valid text goes in comes back unchanged through a JSON parser.
TEST(JsonString, ValidTextRoundTripsThroughAParser) {
  // Each piece is whole, valid UTF-8, so any concatenation is valid as well. A stray byte would
  // turn into U+FFFD and could not come back unchanged.
  const std::vector<std::string> pieces = {
      "a", "Z", " ", "\"",     "\\",     "/",          "\n",     "\t",     "\x01", "\x1f",
      "<", ">", "&", "\u00e9", "\u20ac", "\U0001F600", "\u2028", "\u2029", "\x7f"};
  // The fixed seed gives the same 500 strings on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 500; ++i) {
    std::string s;
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) s += pieces[rng() % pieces.size()];
    const std::string json = Quoted(s);
    const auto v = boost::json::parse(json);
    ASSERT_TRUE(v.is_string()) << json;
    EXPECT_EQ(std::string(v.as_string().c_str(), v.as_string().size()), s) << json;
  }
}

void WriteSample(JsonWriter& w) {
  w.BeginObject();
  w.RawKey("n").Int(-42);
  // 2^64 - 1, which neither a signed 64-bit integer nor a double can hold, so a detour through
  // either would change the digits.
  w.Key("k<").Uint(18446744073709551615u);
  w.RawKey("empty_obj").BeginObject().EndObject();
  w.RawKey("empty_arr").BeginArray().EndArray();
  w.RawKey("list").BeginArray();
  w.Bool(true).Null().String("s");
  // RawValue takes finished JSON: the quotes are part of the argument and must appear as they are.
  w.BeginObject().RawKey("x").RawValue("\"2026-01-01T00:00:00Z\"").EndObject();
  w.EndArray();
  w.EndObject();
}

TEST(JsonWriter, IndentedLayout) {
  JsonWriter w(JsonWriter::Layout::kIndented);
  WriteSample(w);
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"n\": -42,\n"
            "  \"k\\u003c\": 18446744073709551615,\n"
            "  \"empty_obj\": {},\n"
            "  \"empty_arr\": [],\n"
            "  \"list\": [\n"
            "    true,\n"
            "    null,\n"
            "    \"s\",\n"
            "    {\n"
            "      \"x\": \"2026-01-01T00:00:00Z\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(JsonWriter, CompactLayoutAndReuse) {
  JsonWriter w(JsonWriter::Layout::kCompact);
  WriteSample(w);
  const std::string want =
      R"({"n":-42,"k\u003c":18446744073709551615,"empty_obj":{},"empty_arr":[],)"
      R"("list":[true,null,"s",{"x":"2026-01-01T00:00:00Z"}]})";
  EXPECT_EQ(w.Take(), want);
  // Take resets the writer for the next document.
  w.BeginArray().Int(1).EndArray();
  EXPECT_EQ(w.str(), "[1]");
  // Top-level scalars stand alone.
  JsonWriter scalar;
  scalar.String("x");
  EXPECT_EQ(scalar.str(), "\"x\"");
}

// A document handed out in pieces, each in storage the writer had before,
// joins up to the whole text.
TEST(JsonWriter, DrainIntoKeepsThePositionInTheDocument) {
  JsonWriter whole(JsonWriter::Layout::kIndented);
  whole.BeginObject().RawKey("a").BeginArray();
  for (int i = 0; i < 1000; ++i) whole.Int(i);
  whole.EndArray().RawKey("b").String("end").EndObject();

  JsonWriter w(JsonWriter::Layout::kIndented);
  std::string joined;
  // Starts non-empty so that a drain that appended to the buffer instead of replacing its content
  // would show in the joined text.
  std::string piece = "stale text that must not show up";
  w.BeginObject().RawKey("a").BeginArray();
  for (int i = 0; i < 1000; ++i) {
    w.Int(i);
    // Drains after 0, 300, 600 and 900, each time inside the open array. The next number still
    // needs its comma and indentation, so that state must outlive the drained text.
    if (i % 300 == 0) {
      w.DrainInto(piece);
      joined += piece;
    }
  }
  w.EndArray().RawKey("b").String("end").EndObject();
  w.DrainInto(piece);
  joined += piece;
  EXPECT_EQ(joined, whole.str());
  EXPECT_EQ(w.str(), "");
}

}  // namespace
}  // namespace marrowgate
