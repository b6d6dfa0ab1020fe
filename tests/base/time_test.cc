#include "base/time.h"

#include <gtest/gtest.h>

namespace marrowgate {
namespace {

using namespace std::chrono_literals;

TEST(TimeText, RoundTripKeepsOffsetAndTrimsFraction) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2026-08-24T10:11:46Z", "2026-08-24T10:11:46Z"},
      {"2026-08-24T10:11:46.500000000+02:00", "2026-08-24T10:11:46.5+02:00"},
      {"2026-08-24T10:11:46.123456789-07:30", "2026-08-24T10:11:46.123456789-07:30"},
      {"2026-08-24T10:11:46.000+00:00", "2026-08-24T10:11:46Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2024-02-29T23:59:59.1Z", "2024-02-29T23:59:59.1Z"},
      {"1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Text();
    EXPECT_EQ(FormatRFC3339Nano(*t), c.out);
  }
}

TEST(TimeText, ZeroTimeAndInstantComparison) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  auto a = ParseRFC3339("2026-01-01T12:00:00+02:00");
  auto b = ParseRFC3339("2026-01-01T10:00:00Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->unix_seconds(), 1767261600);
  EXPECT_EQ(FormatRFC3339Millis(a->Add(1500ms)), "2026-01-01T12:00:01.500+02:00");
  EXPECT_EQ(b->Add(90s).Sub(*b), 90s);
}

TEST(TimeText, RejectsMalformed) {
  for (const char* in : {"", "2026-08-24", "2026-08-24 10:11:46Z", "2026-13-01T00:00:00Z",
                         "2026-02-30T00:00:00Z", "2026-08-24T24:00:00Z", "2026-08-24T10:11:46",
                         "2026-08-24T10:11:46.Z", "2026-08-24T10:11:46+0200", "x026-08-24T10:11:46Z",
                         "2026-08-24T10:11:46Zjunk", "2025-02-29T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(in).has_value()) << in;
  }
}

TEST(DurationText, CompactForm) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},         {1h, "1h0m0s"},       {2500ms, "2.5s"},
      {850ms, "850ms"},    {1520us, "1.52ms"},   {5ns, "5ns"},
      {1500ns, "1.5\u00b5s"}, {90min, "1h30m0s"}, {-2s, "-2s"},
      {72h, "72h0m0s"},    {61s, "1m1s"},        {300ms, "300ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
}

}  // namespace
}  // namespace marrowgate
