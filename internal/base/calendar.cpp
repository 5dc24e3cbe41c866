/*
 * Turns Unix seconds into UTC date and clock fields and into an hour bucket string: UTCHourBucket
 * calls UTCCivilTime, which floors to whole days for CivilFromDays.
 */
#include "internal/base/calendar.h"

#include <cstdio>

namespace ravlin {

CivilDate CivilFromDays(int64_t days) {
  days += 719468;
  // Negative counts are shifted before dividing so the division rounds down and doe stays
  // non-negative.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  CivilDate c;
  c.Day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.Month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Months count from March, so January and February belong to the following year.
  c.Year = yoe + era * 400 + (c.Month <= 2);
  return c;
}

CivilTime UTCCivilTime(int64_t unixSec) {
  // Flooring keeps rem in 0..86399, so -1 gives day -1 at 23:59:59.
  const int64_t days = FloorDiv(unixSec, 86400);
  const int64_t rem = unixSec - days * 86400;
  CivilTime t;
  t.Date = CivilFromDays(days);
  t.Hour = static_cast<int>(rem / 3600);
  t.Min = static_cast<int>(rem / 60 % 60);
  t.Sec = static_cast<int>(rem % 60);
  return t;
}

std::string UTCHourBucket(int64_t unixSec) {
  const CivilTime t = UTCCivilTime(unixSec);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld%02d%02d%02d", static_cast<long long>(t.Date.Year),
                t.Date.Month, t.Date.Day, t.Hour);
  return buf;
}

}  // namespace ravlin
