#include "index/result_text.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>

namespace marrowgate::index {
namespace {

constexpr size_t kCap = LookupText::kInlineCapacity;

// Distinct bytes, so that a byte copied to the wrong place shows.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('!' + i % 90);
  return s;
}

TEST(LookupTextTest, HoldsEveryLengthInlineOrOnTheHeap) {
  // Every size class of the inline copy, its boundaries, the capacity
  // boundary and the heap beyond it.
  for (size_t n = 0; n <= kCap + 40; ++n) {
    SCOPED_TRACE(n);
    const std::string want = Pattern(n);
    const LookupText t(want);
    EXPECT_EQ(t.size(), n);
    EXPECT_EQ(t.view(), want);
    EXPECT_EQ(t.empty(), n == 0);
    // Inline text lives inside the object, longer text outside it.
    const auto* obj = reinterpret_cast<const char*>(&t);
    const bool inside = t.data() >= obj && t.data() < obj + sizeof t;
    EXPECT_EQ(inside, n <= kCap);
  }
}

TEST(LookupTextTest, CopiesAndMovesKeepTheTextAndOwnItOnce) {
  const std::string short_text = "2001:db8::1/128";
  const std::string long_text = Pattern(kCap + 1);
  for (const std::string& a : {short_text, long_text}) {
    for (const std::string& b : {short_text, long_text, std::string()}) {
      SCOPED_TRACE(a.size());
      SCOPED_TRACE(b.size());
      LookupText src(a);
      LookupText copy(src);
      EXPECT_EQ(copy, a);
      EXPECT_EQ(src, a);
      EXPECT_NE(copy.data(), src.data());

      LookupText assigned(b);
      assigned = src;
      EXPECT_EQ(assigned, a);
      EXPECT_EQ(src, a);

      LookupText moved(std::move(copy));
      EXPECT_EQ(moved, a);
      EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from state is defined

      LookupText move_assigned(b);
      move_assigned = std::move(moved);
      EXPECT_EQ(move_assigned, a);
      EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)

      // Each still owns its own text: changing one leaves the others alone.
      assigned.Assign(b);
      EXPECT_EQ(src, a);
      EXPECT_EQ(move_assigned, a);
      EXPECT_EQ(assigned, b);
    }
  }
}

TEST(LookupTextTest, AssignsFromItself) {
  for (const std::string& s : {Pattern(20), Pattern(kCap + 20)}) {
    LookupText t(s);
    const LookupText& same = t;
    t = same;
    EXPECT_EQ(t, s);
    t = std::move(t);  // NOLINT: self-move must leave the text intact
    EXPECT_EQ(t, s);
    // A part of its own text, from the heap into the inline buffer and
    // within the inline buffer.
    t.Assign(t.view().substr(3, 17));
    EXPECT_EQ(t, s.substr(3, 17));
    t.Assign(t.view().substr(1));
    EXPECT_EQ(t, s.substr(4, 16));
  }
}

TEST(LookupTextTest, ComparesWithEveryKindOfTextInBothOrders) {
  const LookupText t("custs.100");
  const std::string same = "custs.100", other = "custs.101";
  const std::string_view same_view = same, other_view = other;
  EXPECT_TRUE(t == "custs.100");
  EXPECT_TRUE("custs.100" == t);
  EXPECT_TRUE(t != "custs.10");
  EXPECT_TRUE("custs.1000" != t);
  EXPECT_TRUE(t == same && same == t);
  EXPECT_TRUE(t != other && other != t);
  EXPECT_TRUE(t == same_view && same_view == t);
  EXPECT_TRUE(t != other_view && other_view != t);
  EXPECT_TRUE(t == LookupText(same) && LookupText(other) != t);
  // A heap-held text against an equal inline one.
  const std::string long_text = Pattern(kCap + 5);
  EXPECT_TRUE(LookupText(long_text) == long_text);
  EXPECT_FALSE(LookupText(long_text) == LookupText(long_text.substr(0, kCap)));
}

TEST(LookupTextTest, ConvertsAndPrints) {
  const LookupText t("10.0.0.0/24");
  const std::string_view v = t;
  EXPECT_EQ(v, "10.0.0.0/24");
  EXPECT_EQ(std::string(t), "10.0.0.0/24");
  EXPECT_EQ(t.str(), "10.0.0.0/24");
  std::ostringstream os;
  os << t;
  EXPECT_EQ(os.str(), "10.0.0.0/24");
  EXPECT_EQ(testing::PrintToString(t), "10.0.0.0/24");
}

TEST(LookupTextTest, FillWritesInPlace) {
  LookupText t(Pattern(kCap + 9));  // from the heap back to inline text
  t.Fill([](char* out) {
    std::memcpy(out, "fe80::1/128", 11);
    return out + 11;
  });
  EXPECT_EQ(t, "fe80::1/128");
}

}  // namespace
}  // namespace marrowgate::index
