// Proleptic Gregorian calendar arithmetic in UTC: pure integer code, no time zone, no C library,
// valid for every year a 64-bit day count can name.
#pragma once

#include <cstdint>
#include <string>

namespace ravlin {

// a / b rounded toward negative infinity (b != 0).
constexpr int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

constexpr bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` from 1 to 12.
constexpr int DaysInMonth(int64_t y, int m) {
  constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of the date y-m-d (H. Hinnant's algorithm); the date is not checked.
// Inline: the mail log parser calls it for every line.
constexpr int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct CivilDate {
  int64_t Year = 1970;
  int Month = 1;
  int Day = 1;
  bool operator==(const CivilDate&) const = default;
};

// The date `days` after 1970-01-01 (negative: before).
CivilDate CivilFromDays(int64_t days);

struct CivilTime {
  CivilDate Date{};
  int Hour = 0;
  int Min = 0;
  int Sec = 0;
};

// The UTC wall clock of Unix time `unixSec`.
CivilTime UTCCivilTime(int64_t unixSec);

// "YYYYMMDDHH": the hour of Unix time `unixSec` in UTC, each part zero-padded. The hour bucket of
// the mail modules' finding identifiers, so that repeated alerts within one hour share one.
std::string UTCHourBucket(int64_t unixSec);

}  // namespace ravlin
