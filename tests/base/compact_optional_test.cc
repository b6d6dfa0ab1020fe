#include "base/compact_optional.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/interned_text.h"
#include "base/time.h"

namespace marrowgate {
namespace {

// The marker for "absent" must not collide with a value records hold:
// the empty text and the zero time are values, and must survive as such.
TEST(CompactOptionalTest, AbsentIsNoValueARecordHolds) {
  static_assert(sizeof(OptionalTime) == sizeof(Time));
  static_assert(sizeof(OptionalInternedText) == sizeof(InternedText));

  OptionalTime t;
  EXPECT_FALSE(t.has_value());
  EXPECT_EQ(t, std::nullopt);
  t = Time();  // the zero time
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->IsZero());
  EXPECT_NE(t, OptionalTime());
  t = Time::FromUnix(-1, -1);  // normalised, never the marker
  EXPECT_TRUE(t.has_value());
  EXPECT_EQ(t.value(), Time::FromUnix(-2, 999999999));
  t.reset();
  EXPECT_FALSE(t);
  EXPECT_THROW((void)t.value(), std::bad_optional_access);
  EXPECT_EQ(t.get(), std::nullopt);

  OptionalInternedText p;
  EXPECT_FALSE(p);
  EXPECT_EQ(p.value_or("802.1Q"), "802.1Q");
  p = "";  // the empty text is a value
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->empty());
  EXPECT_NE(p, OptionalInternedText());
  p = "802.1ad";
  EXPECT_EQ(p, "802.1ad");
  EXPECT_EQ(p.get(), std::optional<InternedText>("802.1ad"));
  EXPECT_EQ(p, OptionalInternedText(std::optional<InternedText>("802.1ad")));
  p = std::nullopt;
  EXPECT_EQ(p, OptionalInternedText(std::optional<InternedText>()));
}

}  // namespace
}  // namespace marrowgate
