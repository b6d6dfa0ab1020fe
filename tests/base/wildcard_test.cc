/*
 * Table tests of wildcard patterns: which names they match and which patterns are refused as
 * malformed.
 */
#include "base/wildcard.h"

#include <gtest/gtest.h>

namespace marrowgate {
namespace {

// A star takes a run of characters, even an empty one, but neither it nor a question mark takes a
// slash. So a*b refuses ab/b although that name starts and ends right.
TEST(Wildcard, Matches) {
  struct Case {
    const char* Pattern;
    const char* Name;
    bool Match;
  } cases[] = {
      {"custs.*", "custs.100", true},
      {"custs.*", "custs.100.20", true},
      {"custs.*", "custs", false},
      {"custs.*", "custs.", true},
      {"eth*", "custs.5", false},
      {"*", "", true},
      {"*", "a/b", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"c*s.1*0", "custs.100", true},
      {"*.*.*", "custs.100.20", true},
      {"*.*.*", "custs.100", false},
      {"custs.[0-9]*", "custs.7x", true},
      {"[\\]]", "]", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b", "ab/b", false},
  };
  for (const auto& c : cases) {
    auto m = WildcardMatch(c.Pattern, c.Name);
    ASSERT_TRUE(m.has_value()) << c.Pattern;
    EXPECT_EQ(*m, c.Match) << c.Pattern << " vs " << c.Name;
  }
}

// A mismatch must not hide a bad pattern: x*[ already differs from custs.1 at the first letter,
// yet an error is expected.
TEST(Wildcard, MalformedPatternsAreErrors) {
  for (const char* p : {"[custs", "custs\\", "[]", "[^]", "[a-]", "x*[", "[-a]"}) {
    EXPECT_FALSE(WildcardMatch(p, "custs.1").has_value()) << p;
    EXPECT_FALSE(WildcardValid(p)) << p;
  }
}

}  // namespace
}  // namespace marrowgate
