/*
 * Converts wall-clock instants and durations between counts and text, and adds to steady-clock
 * times without wrapping. FromUnix normalizes the nanoseconds that the other builders and both
 * parsers hand it. Formatting adds the zone offset, splits the sum into days and seconds with
 * floor division, and turns the days into a date; parsing goes the other way and subtracts the
 * offset. The fast formatter and the fast parser each keep a one-entry date cache per thread, and
 * decline input outside their form so that the slower function can take it.
 */
#include "base/time.h"

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <limits>

namespace marrowgate {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day comes last and month lengths need no leap case.
  // 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 -
  // 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t Year;
  unsigned month, day;
};

// The inverse of DaysFromCivil, over the same March-based years. Day 0 gives doe 135080, yoe 369,
// doy 306 and mp 10, which maps back to January and moves the year from 1969 to 1970.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// Rounds toward negative infinity where plain division rounds toward zero: -1 second is day -1
// with 86399 seconds left, so the time of day stays non-negative before 1970.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string FormatWith(const Time& t, int frac_digits, bool trim) {
  const int64_t local = t.unix_seconds() + t.offset_seconds();
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  const Civil c = CivilFromDays(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.Year, c.month, c.day,
                                secs / 3600, secs / 60 % 60, secs % 60);
  if (frac_digits > 0) {
    std::string frac = fmt::format("{:09}", t.nanoseconds()).substr(0, frac_digits);
    if (trim) {
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
    }
    if (!frac.empty()) out += "." + frac;
  }
  const int32_t off = t.offset_seconds();
  if (off == 0) {
    out += 'Z';
  } else {
    // An RFC 3339 offset has no seconds, so they are dropped: 5430 seconds prints as +01:30.
    const int32_t a = std::abs(off) / 60;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 60, a % 60);
  }
  return out;
}

char* Put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// Local seconds of 0000-01-01T00:00:00 and of 10000-01-01T00:00:00.
constexpr int64_t kYear0LocalSeconds = -62167219200;
constexpr int64_t kYear10000LocalSeconds = 253402300800;

// The bounds check comes first, so callers may pass a position past the end. Signs and spaces fail
// like any other non-digit, and `out` is written only on success.
bool Digits(std::string_view s, size_t pos, size_t n, int64_t* out) {
  if (pos + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

Time Time::FromUnix(int64_t sec, int32_t nsec, int32_t offset_seconds) {
  Time t;
  // Whole seconds move out of nsec first, then a negative rest borrows one: sec 5 with nsec -1 is
  // stored as 4 and 999999999. Comparison and the absent marker both rely on nsec_ lying in
  // 0..999999999.
  sec += nsec / 1000000000;
  nsec %= 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::FromUnixNanos(int64_t ns, int32_t offset_seconds) {
  return FromUnix(FloorDiv(ns, 1000000000),
                  static_cast<int32_t>(ns - FloorDiv(ns, 1000000000) * 1000000000), offset_seconds);
}

int32_t LocalOffsetAt(int64_t unix_seconds) {
  const time_t tt = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  // A failed conversion counts as UTC.
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

Time Time::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec), LocalOffsetAt(ts.tv_sec));
}

int64_t Time::UnixNanos() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The limit sits one second inside the range, which leaves room to add nsec_ after the
  // multiplication without overflow.
  if (sec_ > kMax / 1000000000 - 1) return kMax;
  if (sec_ < std::numeric_limits<int64_t>::min() / 1000000000 + 1)
    return std::numeric_limits<int64_t>::min();
  return sec_ * 1000000000 + nsec_;
}

Time Time::Add(Duration d) const {
  const int64_t ns = d.count();
  // The remainder has the sign of `d`, so the nanosecond sum lies between -999999999 and
  // 1999999998. That fits an int32, and FromUnix carries or borrows the second.
  return FromUnix(sec_ + ns / 1000000000, nsec_ + static_cast<int32_t>(ns % 1000000000), offset_);
}

Duration Time::Sub(const Time& o) const {
  // Two distant times can differ by more nanoseconds than an int64 holds, so the difference is
  // taken in 128 bits and clamped afterwards.
  const __int128 diff = (static_cast<__int128>(sec_) - o.sec_) * 1000000000 + (nsec_ - o.nsec_);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (diff > kMax) return Duration(kMax);
  if (diff < kMin) return Duration(kMin);
  return Duration(static_cast<int64_t>(diff));
}

bool HasFourDigitYear(const Time& t) {
  const int64_t local = t.unix_seconds() + t.offset_seconds();
  return local >= kYear0LocalSeconds && local < kYear10000LocalSeconds;
}

size_t FormatRFC3339NanoTo(const Time& t, char* out) {
  // Besides keeping the year to four digits, this bounds the day number, so the initial value of
  // cached_days never matches a real day.
  if (!HasFourDigitYear(t)) return 0;
  const int64_t local = t.unix_seconds() + t.offset_seconds();
  const int64_t days = FloorDiv(local, 86400);
  const unsigned secs = static_cast<unsigned>(local - days * 86400);
  // Times written together mostly fall on a few days: keep the last date's text.
  thread_local int64_t cached_days = std::numeric_limits<int64_t>::min();
  thread_local char cached_date[10];
  // The key is the local day, after the offset is applied, so instants in different zones share
  // the entry when their dates agree.
  if (days != cached_days) {
    const Civil c = CivilFromDays(days);
    char* d = cached_date;
    d = Put2(d, static_cast<unsigned>(c.Year / 100));
    d = Put2(d, static_cast<unsigned>(c.Year % 100));
    *d++ = '-';
    d = Put2(d, c.month);
    *d++ = '-';
    Put2(d, c.day);
    cached_days = days;
  }
  char* p = out;
  std::memcpy(p, cached_date, 10);
  p += 10;
  *p++ = 'T';
  p = Put2(p, secs / 3600);
  *p++ = ':';
  p = Put2(p, secs / 60 % 60);
  *p++ = ':';
  p = Put2(p, secs % 60);
  if (const uint32_t ns = static_cast<uint32_t>(t.nanoseconds()); ns != 0) {
    char frac[9];
    // The nine digits are cut as 2+2+2+1+2: 123456789 gives 12, 34, 56, 7 and 89.
    Put2(frac, ns / 10000000);
    Put2(frac + 2, ns / 100000 % 100);
    Put2(frac + 4, ns / 1000 % 100);
    frac[6] = static_cast<char>('0' + ns % 1000 / 100);
    Put2(frac + 7, ns % 100);
    int n = 9;
    while (frac[n - 1] == '0') --n;
    *p++ = '.';
    std::memcpy(p, frac, static_cast<size_t>(n));
    p += n;
  }
  const int64_t off = t.offset_seconds();
  if (off == 0) {
    *p++ = 'Z';
    return static_cast<size_t>(p - out);
  }
  const uint64_t minutes = static_cast<uint64_t>(off < 0 ? -off : off) / 60;
  *p++ = off < 0 ? '-' : '+';
  // At least two digits of hours, more for an offset beyond 99 hours.
  char hours[8];
  int h = 0;
  // Digits come out lowest first and are reversed on copying. The h < 2 condition supplies the
  // leading zeros, so 0 hours still gives 00.
  for (uint64_t v = minutes / 60; v > 0 || h < 2; v /= 10)
    hours[h++] = static_cast<char>('0' + v % 10);
  while (h > 0) *p++ = hours[--h];
  *p++ = ':';
  p = Put2(p, static_cast<unsigned>(minutes % 60));
  return static_cast<size_t>(p - out);
}

std::string FormatRFC3339Nano(const Time& t) {
  char buf[kRFC3339NanoMaxSize];
  // Zero means the year does not fit four digits, and the general formatter takes over.
  if (const size_t n = FormatRFC3339NanoTo(t, buf); n != 0) return std::string(buf, n);
  return FormatWith(t, 9, true);
}
std::string FormatRFC3339Millis(const Time& t) { return FormatWith(t, 3, false); }

namespace {

// A digit's value; above 9 for any other character.
unsigned DigitValue(char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0'; }

// The caller must ensure that two bytes are readable. Characters below '0' wrap to large unsigned
// values, so one comparison per digit rejects both sides.
bool TwoDigits(const char* p, unsigned* out) {
  const unsigned a = DigitValue(p[0]);
  const unsigned b = DigitValue(p[1]);
  if (a > 9 || b > 9) return false;
  *out = a * 10 + b;
  return true;
}

bool IsLeapYear(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

constexpr unsigned kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

}  // namespace

std::optional<Time> ParseRFC3339Fast(std::string_view s) {
  const size_t n = s.size();
  // From 2026-08-24T10:11:46Z to nine fractional digits and an offset.
  if (n < 20 || n > 35) return std::nullopt;
  const char* p = s.data();
  // Times read together mostly fall on a few days: keep the last date's day
  // number, and with it the checks of its text.
  thread_local bool have_date = false;
  thread_local char cached_date[10];
  thread_local int64_t cached_days;
  int64_t days;
  // Only dates that passed every check are stored, so ten equal bytes need no second validation.
  if (have_date && std::memcmp(p, cached_date, 10) == 0) {
    days = cached_days;
  } else {
    unsigned century, year_of, month, day;
    if (!TwoDigits(p, &century) || !TwoDigits(p + 2, &year_of) || p[4] != '-' ||
        !TwoDigits(p + 5, &month) || p[7] != '-' || !TwoDigits(p + 8, &day)) {
      return std::nullopt;
    }
    // The table allows 29 days in February, so the leap-year test only has to reject the 29th in
    // ordinary years.
    const unsigned year = century * 100 + year_of;
    if (month < 1 || month > 12 || day < 1 || day > kDaysInMonth[month - 1] ||
        (month == 2 && day == 29 && !IsLeapYear(year))) {
      return std::nullopt;
    }
    days = DaysFromCivil(year, month, day);
    std::memcpy(cached_date, p, 10);
    cached_days = days;
    have_date = true;
  }
  unsigned hour, min, sec;
  if (p[10] != 'T' || !TwoDigits(p + 11, &hour) || p[13] != ':' || !TwoDigits(p + 14, &min) ||
      p[16] != ':' || !TwoDigits(p + 17, &sec) || hour > 23 || min > 59 || sec > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  uint64_t nsec = 0;
  if (p[pos] == '.') {
    static constexpr uint64_t kScale[] = {1,      10,      100,      1000,      10000,
                                          100000, 1000000, 10000000, 100000000, 1000000000};
    const size_t start = ++pos;
    // Up to ten digits are consumed so that an overlong fraction is noticed and declined; the
    // general parser accepts it.
    for (unsigned d; pos < n && pos - start < 10 && (d = DigitValue(p[pos])) <= 9; ++pos) {
      nsec = nsec * 10 + d;
    }
    const size_t digits = pos - start;
    if (digits == 0 || digits > 9) return std::nullopt;
    // Scales the digits read to nanoseconds: ".5" reads as 5 with one digit, times 10^8.
    nsec *= kScale[9 - digits];
  }
  int32_t offset = 0;
  // The exact remaining length is part of the match, so trailing text falls through to nullopt. Z
  // leaves the offset at zero.
  if (n - pos == 1 && p[pos] == 'Z') {
  } else if (unsigned oh, om; n - pos == 6 && (p[pos] == '+' || p[pos] == '-') &&
                              TwoDigits(p + pos + 1, &oh) && p[pos + 3] == ':' &&
                              TwoDigits(p + pos + 4, &om) && oh <= 23 && om <= 59) {
    offset = static_cast<int32_t>((oh * 60 + om) * 60) * (p[pos] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // The text shows local time, so the offset is subtracted: 10:11:46+02:00 is stored as 08:11:46
  // UTC with offset 7200.
  const int64_t local = days * 86400 + hour * 3600 + min * 60 + sec;
  return Time::FromUnix(local - offset, static_cast<int32_t>(nsec), offset);
}

Result<Time> ParseRFC3339(std::string_view s) {
  if (auto t = ParseRFC3339Fast(s)) return *t;
  return ParseRFC3339General(s);
}

Result<Time> ParseRFC3339General(std::string_view s) {
  auto bad = [&] { return Failf("parsing time \"{}\" as RFC 3339: invalid format", s); };
  int64_t year, month, day, hour, min, sec;
  // The size test must stay ahead of the direct indexing, which reaches s[16] here and s[19]
  // below.
  if (!Digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &month) ||
      s[7] != '-' || !Digits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, &hour) || s[13] != ':' || !Digits(s, 14, 2, &min) || s[16] != ':' ||
      !Digits(s, 17, 2, &sec)) {
    return bad();
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // Second 60 is out of range too, so leap seconds are refused.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || min > 59 || sec > 59) {
    return Failf("parsing time \"{}\": value out of range", s);
  }
  size_t pos = 19;
  int64_t nsec = 0;
  if (s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but ignored, which truncates the fraction and keeps
      // nsec below one second.
      if (pos - start < 9) nsec = nsec * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return bad();
    for (size_t n = pos - start; n < 9; ++n) nsec *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om)) {
      return bad();
    }
    if (oh > 23 || om > 59) return Failf("parsing time \"{}\": time zone offset out of range", s);
    offset = static_cast<int32_t>((oh * 60 + om) * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Anything left after the zone makes the whole text invalid.
  if (pos != s.size()) return bad();
  const int64_t local =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + min * 60 + sec;
  return Time::FromUnix(local - offset, static_cast<int32_t>(nsec), offset);
}

namespace {
// Writes v/10^prec with trailing fractional zeros dropped, like Go's fmtFrac+fmtInt.
std::string FracText(uint64_t v, int prec, uint64_t* whole) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  *whole = v;
  return print ? "." + frac : "";
}
}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // Negating in unsigned arithmetic also covers the lowest int64, whose magnitude has no signed
  // form.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    // Sub-second: ns, µs or ms with a fraction.
    int prec;
    const char* unit;
    if (u < 1000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000) {
      prec = 3;
      unit = "\u00b5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    uint64_t whole;
    std::string frac = FracText(u, prec, &whole);
    out = std::to_string(whole) + frac + unit;
  } else {
    uint64_t whole;
    std::string frac = FracText(u, 9, &whole);
    const uint64_t secs = whole % 60;
    const uint64_t mins_total = whole / 60;
    // Built from the right, and larger units appear only when reached: 90.5 s gives "1m30.5s",
    // while 3600 s gives "1h0m0s" because minutes are kept once there are hours.
    out = std::to_string(secs) + frac + "s";
    if (mins_total > 0) {
      out = std::to_string(mins_total % 60) + "m" + out;
      if (mins_total / 60 > 0) out = std::to_string(mins_total / 60) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

SteadyTime SaturatingAdd(SteadyTime t, Duration d) {
  const auto step = std::chrono::duration_cast<SteadyTime::duration>(d).count();
  SteadyTime::rep sum;
  if (__builtin_add_overflow(t.time_since_epoch().count(), step, &sum)) {
    // A sum overflows only when both operands share a sign, so the sign of the step tells which
    // end was passed.
    return step > 0 ? SteadyTime::max() : SteadyTime::min();
  }
  return SteadyTime(SteadyTime::duration(sum));
}

}  // namespace marrowgate
