// RFC 3339 timestamps in the machine's local zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace ravlin {

// An instant as Unix seconds and nanoseconds (0..999999999). Wide enough for the zero time
// "0001-01-01T00:00:00Z", which a SysTime cannot hold.
struct UnixTime {
  int64_t Sec = 0;
  int32_t Nsec = 0;
  bool operator==(const UnixTime&) const = default;
};
inline constexpr UnixTime kZeroTime{-62135596800, 0};  // "not set"

UnixTime ToUnix(SysTime t);
SysTime FromUnix(UnixTime t);

// Whole seconds ("2024-03-05T14:07:31+01:00"; "Z" for a zero offset), fraction cut off.
std::string FormatRFC3339(UnixTime t);
std::string FormatRFC3339(SysTime t);
// With a fraction of up to nine digits, trailing zeros dropped, none when zero.
std::string FormatRFC3339Nano(UnixTime t);
std::string FormatRFC3339Nano(SysTime t);
// As FormatRFC3339Nano, at `offset` seconds east of UTC instead of the local zone's offset. The
// text reads back as `t` when `offset` is whole minutes within 23:59 either way and the wall
// clock there falls in years 0000 to 9999.
std::string FormatRFC3339NanoAt(UnixTime t, int32_t offset);
// With exactly three fraction digits, cut off ("2026-07-04T10:15:00.123+02:00"): the log's time.
std::string FormatRFC3339Milli(UnixTime t);

// Reads either form back (any numeric offset or "Z").
Result<UnixTime> ParseRFC3339(std::string_view text);

// The local zone's offset east of UTC, in seconds, at Unix time `sec` (from localtime_r).
int32_t LocalOffset(int64_t sec);

}  // namespace ravlin
