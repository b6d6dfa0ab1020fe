/*
 * Checks the RFC 3339 parsers and writers, the Time arithmetic beside them and the compact
 * duration text. Expected results come from literal tables, from the C library's calendar, and
 * from giving two implementations the same input: the quick parser against the general one, and
 * the buffer writer against the string writer. The random cases use a fixed seed, so a failing
 * input comes up again on the next run.
 */
#include "base/time.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace marrowgate {
namespace {

using namespace std::chrono_literals;

// Trailing zeros of the fraction are dropped, so .500000000 comes back as .5; a fraction of
// nothing but zeros goes together with its point, and +00:00 comes back as Z. The 1969 case lies
// one nanosecond before the Unix epoch, which covers a negative time that still has a fraction.
TEST(TimeText, RoundTripKeepsOffsetAndTrimsFraction) {
  struct Case {
    const char* In;
    const char* Out;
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
    auto t = ParseRFC3339(c.In);
    ASSERT_TRUE(t.has_value()) << c.In << ": " << t.error().Text();
    EXPECT_EQ(FormatRFC3339Nano(*t), c.Out);
  }
}

TEST(TimeText, ZeroTimeAndInstantComparison) {
  // A default Time is the start of year 1, not the Unix epoch.
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  auto a = ParseRFC3339("2026-01-01T12:00:00+02:00");
  auto b = ParseRFC3339("2026-01-01T10:00:00Z");
  ASSERT_TRUE(a && b);
  // Equality is about the instant, not the offset: 12:00 at +02:00 and 10:00 UTC are equal. Tests
  // that care about the offset must compare it separately.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->unix_seconds(), 1767261600);
  // Add keeps the offset, and the millisecond form keeps its zeros: 1.5 s gives .500 where the
  // nanosecond form would give .5.
  EXPECT_EQ(FormatRFC3339Millis(a->Add(1500ms)), "2026-01-01T12:00:01.500+02:00");
  EXPECT_EQ(b->Add(90s).Sub(*b), 90s);
}

// The text from the C library's calendar, independent of ours.
std::string ReferenceText(const Time& t) {
  // With the offset added first, gmtime_r's UTC fields show the local wall clock, and the result
  // does not depend on the machine's time zone.
  const time_t local = static_cast<time_t>(t.unix_seconds() + t.offset_seconds());
  struct tm tm {};
  gmtime_r(&local, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (t.nanoseconds() != 0) {
    // Padding to nine digits keeps the leading zeros: 100 ns is 000000100 and ends as .0000001.
    // The trimming loop stops because a value other than 0 has a digit other than 0.
    std::string frac = fmt::format("{:09}", t.nanoseconds());
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  const int64_t off = t.offset_seconds();
  // Only an offset of exactly 0 becomes Z. An offset of -1 second has 0 whole minutes and is
  // written -00:00.
  if (off == 0) return out + "Z";
  // The sign is taken from the offset and the digits from its absolute value, so -5400 gives 90
  // minutes and the text -01:30.
  const int64_t minutes = std::abs(off) / 60;
  return out + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

TEST(TimeText, UnallocatedFormMatchesTheCalendar) {
  // The fixed cases take in both ends of the four-digit years, 0000-01-01 and 9999-12-31, and the
  // leap day of 2000.
  std::vector<Time> times = {
      Time(), Time::FromUnix(-62167219200, 0), Time::FromUnix(253402300799, 999999999),
      Time::FromUnix(0, 1, -1), Time::FromUnix(951782400, 100, 3600),
      // Offsets no zone has, beyond two digits of hours.
      Time::FromUnix(1767261600, 0, 100 * 3600), Time::FromUnix(1767261600, 0, -123456 * 60)};
  std::mt19937_64 rng(7);
  for (int i = 0; i < 5000; ++i) {
    // Anywhere in years 1..9999, in runs on the same day and jumps between days.
    const int64_t sec = static_cast<int64_t>(rng() % 315537897600ULL) + Time::kZeroUnixSeconds;
    int32_t nsec = static_cast<int32_t>(rng() % 1000000000);
    // Every third case is cut to whole milliseconds, 123456789 becoming 123000000, so that short
    // fractions come up as well as nine-digit ones.
    if (i % 3 == 0) nsec -= nsec % 1000000;
    // The remainder runs from 0 to 2878, so the offset runs from -1439 to +1439 minutes, which is
    // 23:59 either way.
    const int32_t offset = (static_cast<int32_t>(rng() % (2 * 1439 + 1)) - 1439) * 60;
    times.push_back(Time::FromUnix(sec, nsec, offset));
    times.push_back(Time::FromUnix(sec + static_cast<int64_t>(rng() % 3600), nsec / 10, offset));
  }
  for (const Time& t : times) {
    char buf[kRFC3339NanoMaxSize];
    const size_t n = FormatRFC3339NanoTo(t, buf);
    // An offset can carry a time at the end of 9999 into year 10000. The buffer writer then
    // reports length 0 and there is no text to compare.
    if (!HasFourDigitYear(t)) {
      EXPECT_EQ(n, 0u);
      continue;
    }
    const std::string want = ReferenceText(t);
    EXPECT_EQ(std::string(buf, n), want);
    EXPECT_EQ(FormatRFC3339Nano(t), want);
  }
}

// The year that counts is the local one, after the offset: the first second of year 10000 in UTC
// is still 23:00 on 31 December 9999 at -01:00. Outside four digits the buffer writer returns 0,
// while the string writer goes on with a fifth digit.
TEST(TimeText, YearsBeyondFourDigitsAreRefusedOrWrittenLonger) {
  const Time late = Time::FromUnix(253402300800, 0);                // 10000-01-01T00:00:00Z
  const Time early = Time::FromUnix(-62167219201, 0);               // one second before year 0
  const Time pulled_back = Time::FromUnix(253402300800, 0, -3600);  // 9999-12-31T23:00:00-01:00
  char buf[kRFC3339NanoMaxSize];
  EXPECT_EQ(FormatRFC3339NanoTo(late, buf), 0u);
  EXPECT_EQ(FormatRFC3339NanoTo(early, buf), 0u);
  EXPECT_FALSE(HasFourDigitYear(late));
  EXPECT_TRUE(HasFourDigitYear(pulled_back));
  EXPECT_EQ(FormatRFC3339Nano(late), "10000-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(pulled_back), "9999-12-31T23:00:00-01:00");
}

TEST(TimeText, RejectsMalformed) {
  // 2026-02-30 and 2025-02-29 have the right shape and two-digit fields in range; only the length
  // of the month, leap years included, rules them out.
  for (const char* in :
       {"", "2026-08-24", "2026-08-24 10:11:46Z", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
        "2026-08-24T24:00:00Z", "2026-08-24T10:11:46", "2026-08-24T10:11:46.Z",
        "2026-08-24T10:11:46+0200", "x026-08-24T10:11:46Z", "2026-08-24T10:11:46Zjunk",
        "2025-02-29T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(in).has_value()) << in;
  }
}

// The quick parse of the writer's form against the whole grammar: where the
// quick one answers, its time is the other's to the nanosecond and offset;
// where it declines, the other still decides (and rejects what is wrong).
// Consecutive cases share dates, so a remembered date is exercised too.
TEST(TimeText, FastParseAgreesWithTheGeneralParser) {
  struct Case {
    std::string_view In;
    // In this table Fast implies Valid. Where the two differ, with ten fraction digits or a
    // lower-case t or z, the text is valid but left to the general parser.
    bool Fast;   // the quick parse answers
    bool Valid;  // the general parser accepts
  } cases[] = {
      {"2026-08-24T10:11:46Z", true, true},
      {"2026-08-24T10:11:46.5+02:00", true, true},
      {"2026-08-24T10:11:46.12-05:30", true, true},
      {"2026-08-24T10:11:46.123Z", true, true},
      {"2026-08-24T10:11:46.1234+23:59", true, true},
      {"2026-08-24T10:11:46.12345-23:59", true, true},
      {"2026-08-24T10:11:46.123456+00:00", true, true},
      {"2026-08-24T10:11:46.1234567-00:00", true, true},
      {"2026-08-24T10:11:46.12345678Z", true, true},
      {"2026-08-24T10:11:46.123456789Z", true, true},
      {"2026-08-24T10:11:46.000000000Z", true, true},
      {"2026-08-24T10:11:46.000000001+01:00", true, true},
      // Ten digits: the general parser drops the tenth.
      {"2026-08-24T10:11:46.1234567891Z", false, true},
      {"2026-08-24T10:11:46.Z", false, false},
      {"2026-08-24T10:11:46.5", false, false},
      // The same date with a bad time after it.
      {"2026-08-24T24:00:00Z", false, false},
      {"2026-08-24T23:60:00Z", false, false},
      {"2026-08-24T23:59:60Z", false, false},
      {"2026-08-24T10:11:46+24:00", false, false},
      {"2026-08-24T10:11:46+05:60", false, false},
      {"2026-08-24T10:11:46+5:00", false, false},
      {"2026-08-24T10:11:46+05:00:00", false, false},
      {"2026-08-24T10:11:46+0500", false, false},
      {"2026-08-24T10:11:46Zx", false, false},
      {"2026-08-24T10:11:46", false, false},
      {"2026-08-24 10:11:46Z", false, false},
      {"2026-08-24t10:11:46z", false, true},
      {"2026-08-24T10:11:46.5z", false, true},
      // Leap days.
      {"2024-02-29T00:00:00Z", true, true},
      {"2023-02-29T00:00:00Z", false, false},
      {"2000-02-29T12:00:00.5+01:00", true, true},
      {"1900-02-29T00:00:00Z", false, false},
      {"2100-02-28T23:59:59.999999999Z", true, true},
      {"0000-02-29T00:00:00Z", true, true},
      // The ends of four-digit years, with the widest offsets.
      {"0000-01-01T00:00:00Z", true, true},
      {"0000-01-01T00:00:00+23:59", true, true},
      {"0000-01-01T00:00:00-23:59", true, true},
      {"0001-01-01T00:00:00Z", true, true},
      {"9999-12-31T23:59:59.999999999Z", true, true},
      {"9999-12-31T23:59:59.999999999-23:59", true, true},
      {"1969-12-31T23:59:59.999999999Z", true, true},
      // Dates out of range.
      {"2026-00-10T00:00:00Z", false, false},
      {"2026-13-10T00:00:00Z", false, false},
      {"2026-04-31T00:00:00Z", false, false},
      {"2026-01-32T00:00:00Z", false, false},
      {"2026-01-00T00:00:00Z", false, false},
      {"2026-1-01T00:00:00Z", false, false},
      {"+2026-01-01T00:00:00Z", false, false},
      {"2026/01/01T00:00:00Z", false, false},
      {"", false, false},
      {"yesterday", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    const auto fast = ParseRFC3339Fast(c.In);
    const auto general = ParseRFC3339General(c.In);
    const auto combined = ParseRFC3339(c.In);
    EXPECT_EQ(fast.has_value(), c.Fast);
    ASSERT_EQ(general.has_value(), c.Valid);
    ASSERT_EQ(combined.has_value(), c.Valid);
    if (!general) {
      // A refused text must carry the general parser's message, whichever parser saw it first.
      EXPECT_EQ(combined.error().Text(), general.error().Text());
      continue;
    }
    // Where the quick parse declined, value_or compares the general result with itself; that it
    // declined was checked above. The three fields are compared one by one because equality of
    // Time ignores the offset.
    for (const Time& t : {combined.value(), fast.value_or(*general)}) {
      EXPECT_EQ(t.unix_seconds(), general->unix_seconds());
      EXPECT_EQ(t.nanoseconds(), general->nanoseconds());
      EXPECT_EQ(t.offset_seconds(), general->offset_seconds());
    }
  }
}

// Every second of a leap year and its neighbours through the quick parse,
// the date changing as a file's times do, against the general parser.
TEST(TimeText, FastParseAgreesAcrossDates) {
  std::mt19937_64 rng(7);
  // Day 0 is 2024-01-01, so the loop takes one random second of each UTC day from 2023-12-30 to
  // 2026-01-01. It crosses three year ends and the leap day of 2024.
  for (int64_t day = -2; day < 2 * 366; ++day) {
    const int64_t sec = 1704067200 + day * 86400 + static_cast<int64_t>(rng() % 86400);
    const int32_t offsets[] = {0, 3600, -19800, 86340, -86340};
    const Time t = Time::FromUnix(sec, static_cast<int32_t>(rng() % 1000000000),
                                  offsets[rng() % std::size(offsets)]);
    const std::string text = FormatRFC3339Nano(t);
    SCOPED_TRACE(text);
    const auto fast = ParseRFC3339Fast(text);
    const auto general = ParseRFC3339General(text);
    ASSERT_TRUE(fast && general);
    EXPECT_EQ(fast->unix_seconds(), general->unix_seconds());
    EXPECT_EQ(fast->nanoseconds(), t.nanoseconds());
    EXPECT_EQ(fast->offset_seconds(), general->offset_seconds());
    EXPECT_EQ(*fast, t);
  }
}

// From one second up, the smaller units stay even at zero, so 1h is 1h0m0s, and hours do not turn
// into days: 72h is 72h0m0s. Below a second a single unit with a decimal fraction is used, so
// 1520us is 1.52ms. Zero is 0s.
TEST(DurationText, CompactForm) {
  struct Case {
    Duration D;
    const char* Text;
  } cases[] = {
      {0ns, "0s"},        {1h, "1h0m0s"},   {2500ms, "2.5s"},       {850ms, "850ms"},
      {1520us, "1.52ms"}, {5ns, "5ns"},     {1500ns, "1.5\u00b5s"}, {90min, "1h30m0s"},
      {-2s, "-2s"},       {72h, "72h0m0s"}, {61s, "1m1s"},          {300ms, "300ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.D), c.Text) << c.D.count();
}

}  // namespace
}  // namespace marrowgate
