#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/compact_optional.h"
#include "base/error.h"

namespace marrowgate {

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

// t + d clamped to the clock's range, so that a huge configured period gives a
// deadline far away rather than one that wrapped into the past.
SteadyTime SaturatingAdd(SteadyTime t, Duration d);

// A wall-clock instant with nanosecond resolution and the zone offset it was
// recorded or read with, so that a time written back keeps its offset.
// Comparison is by instant only. The default value is the zero time,
// 0001-01-01T00:00:00Z.
class Time {
 public:
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  Time() = default;
  static Time FromUnix(int64_t sec, int32_t nsec, int32_t offset_seconds = 0);
  static Time FromUnixNanos(int64_t ns, int32_t offset_seconds = 0);
  // Now in the process's local zone.
  static Time Now();

  int64_t unix_seconds() const { return sec_; }
  int32_t nanoseconds() const { return nsec_; }
  int32_t offset_seconds() const { return offset_; }
  bool IsZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }
  // Nanoseconds since the Unix epoch (saturating outside about 1678..2262).
  int64_t UnixNanos() const;

  Time Add(Duration d) const;
  // this - other.
  Duration Sub(const Time& other) const;
  // The same instant shown in another offset.
  Time In(int32_t offset_seconds) const { return FromUnix(sec_, nsec_, offset_seconds); }

  bool operator==(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  std::strong_ordering operator<=>(const Time& o) const {
    if (auto c = sec_ <=> o.sec_; c != 0) return c;
    return nsec_ <=> o.nsec_;
  }

 private:
  friend struct AbsentValue<Time>;

  int64_t sec_ = kZeroUnixSeconds;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// No time has a negative nanosecond part.
template <>
struct AbsentValue<Time> {
  static Time Make() noexcept {
    Time t;
    t.nsec_ = -1;
    return t;
  }
  static bool Is(const Time& t) noexcept { return t.nsec_ < 0; }
};

// A time or none, in the 16 bytes of a time.
using OptionalTime = CompactOptional<Time>;

// RFC 3339 with up to nine fractional digits, trailing zeros dropped, and the
// zone offset ("Z" for a zero offset): 2026-08-24T10:11:46.5+02:00.
std::string FormatRFC3339Nano(const Time& t);
// Room FormatRFC3339NanoTo needs: a four-digit year, nine fractional digits
// and the widest offset an int32 of seconds gives.
inline constexpr size_t kRFC3339NanoMaxSize = 40;
// FormatRFC3339Nano without allocating, for writers of hundreds of thousands
// of times: writes into `out` (kRFC3339NanoMaxSize bytes) and returns the
// length, or 0 with nothing written when the year is outside 0..9999, which
// four digits cannot hold.
size_t FormatRFC3339NanoTo(const Time& t, char* out);
// Whether the year of `t` in its own offset lies in 0..9999.
bool HasFourDigitYear(const Time& t);
// RFC 3339 with exactly three fractional digits, as log records show time.
std::string FormatRFC3339Millis(const Time& t);
// Parses RFC 3339 (fraction optional, any number of digits up to nine).
Result<Time> ParseRFC3339(std::string_view text);
// ParseRFC3339 is these two: the form FormatRFC3339Nano writes (upper-case
// T and Z, zero to nine fractional digits, an offset of two-digit hours)
// parsed quickly, nullopt for any other text; and the whole grammar with its
// error messages. Where the first returns a time, it is the one the second
// gives, offset included.
std::optional<Time> ParseRFC3339Fast(std::string_view text);
Result<Time> ParseRFC3339General(std::string_view text);

// Compact hours-minutes-seconds text: 1h0m0s, 2.5s, 850ms, 1.52ms, 0s.
std::string FormatDuration(Duration d);

// The local zone's offset from UTC at the given instant.
int32_t LocalOffsetAt(int64_t unix_seconds);

// Source of wall-clock time, so time-based logic can be tested with a fake.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

class SystemClock final : public Clock {
 public:
  Time Now() const override { return Time::Now(); }
};

}  // namespace marrowgate
