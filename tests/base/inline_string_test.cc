#include "base/inline_string.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/sparse_text.h"

namespace marrowgate {
namespace {

// Lengths around the switch from in-place to heap storage, where an
// off-by-one loses the terminating NUL or the last character.
const std::vector<size_t> kLengths = {0, 1, 15, 16, 22, 23, 24, 25, 39, 200};

std::string TextOf(size_t n, char first = 'a') {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(first + i % 26));
  return s;
}

// The record texts: in place up to 23 characters, or on the heap unless empty.
template <typename T>
class CompactTextTest : public testing::Test {};
using CompactTexts = testing::Types<InlineString, SparseText>;
TYPED_TEST_SUITE(CompactTextTest, CompactTexts);

TYPED_TEST(CompactTextTest, HoldsEveryLengthWithItsTerminator) {
  using InlineString = TypeParam;
  for (size_t n : kLengths) {
    SCOPED_TRACE(n);
    const std::string want = TextOf(n);
    const InlineString s(want);
    EXPECT_EQ(s.size(), n);
    EXPECT_EQ(s.empty(), n == 0);
    if constexpr (requires { s.is_inline(); }) {
      EXPECT_EQ(s.is_inline(), n <= InlineString::kInlineCapacity);
    }
    EXPECT_EQ(s.view(), want);
    EXPECT_EQ(std::string(s.c_str()), want);  // NUL right after the text
    EXPECT_EQ(s.str(), want);
    EXPECT_EQ(fmt::format("<{}>", s), "<" + want + ">");
  }
}

TYPED_TEST(CompactTextTest, CopiesMovesAndAssignmentsKeepTheText) {
  using InlineString = TypeParam;
  for (size_t from : kLengths) {
    for (size_t to : kLengths) {
      SCOPED_TRACE(fmt::format("{} -> {}", from, to));
      const std::string a = TextOf(from, 'a'), b = TextOf(to, 'b');
      InlineString x(a);
      InlineString copy(x);
      EXPECT_EQ(copy, a);
      InlineString y(b);
      y = x;  // copy over another length
      EXPECT_EQ(y, a);
      EXPECT_EQ(x, a);
      InlineString moved(std::move(y));
      EXPECT_EQ(moved, a);
      EXPECT_TRUE(y.empty());  // NOLINT: a moved-from text is empty and usable
      y = b;
      EXPECT_EQ(y, b);
      moved = std::move(y);
      EXPECT_EQ(moved, b);
      x.clear();
      EXPECT_EQ(x, "");
    }
  }
}

TYPED_TEST(CompactTextTest, AssignsFromItsOwnText) {
  using InlineString = TypeParam;
  for (size_t n : kLengths) {
    SCOPED_TRACE(n);
    const std::string want = TextOf(n);
    InlineString s(want);
    s = s;  // NOLINT: self-assignment must not free first
    EXPECT_EQ(s, want);
    s.assign(s.view().substr(n / 2));  // a part of itself, heap or not
    EXPECT_EQ(s, want.substr(n / 2));
  }
}

TYPED_TEST(CompactTextTest, ComparesAsItsText) {
  using InlineString = TypeParam;
  const InlineString b("b"), long_b(TextOf(30, 'b'));
  EXPECT_TRUE(b == std::string("b"));
  EXPECT_TRUE(b == "b");
  EXPECT_TRUE(b != long_b);
  EXPECT_LT(InlineString("a"), b);
  EXPECT_LT(b, long_b);  // prefix first
  EXPECT_GT(InlineString("c"), std::string_view(TextOf(30, 'b')));
  EXPECT_EQ(std::hash<InlineString>{}(long_b), std::hash<std::string_view>{}(long_b.view()));
  EXPECT_EQ("x" + b + "y", "xby");
}

}  // namespace
}  // namespace marrowgate
