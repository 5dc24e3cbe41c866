/*
 * Tests the calendar conversions three ways: fixed dates with known day numbers and successors, a
 * sweep of every day in years 1 to 9999, and hour buckets at range edges and at leap and century
 * years.
 */
#include "internal/base/calendar.h"

#include <gtest/gtest.h>

namespace ravlin {
namespace {

// Day numbers checked against Python's datetime.date (proleptic Gregorian).
TEST(CalendarTest, DaysAndDatesAcrossLeapYearsAndCenturies) {
  struct Case {
    const char* name;
    CivilDate date;
    int64_t days;
    CivilDate next;  // the date one day later
  };
  // The cases cover year 1, century years that are and are not leap, both sides of the epoch and
  // the last day before year 10000.
  const Case cases[] = {
      {"first day of year 1", {1, 1, 1}, -719162, {1, 1, 2}},
      {"year 1 is common", {1, 12, 31}, -718798, {2, 1, 1}},
      {"year 4 is leap", {4, 2, 29}, -718008, {4, 3, 1}},
      {"1600 is leap (divisible by 400)", {1600, 2, 29}, -135081, {1600, 3, 1}},
      {"1899 ends", {1899, 12, 31}, -25568, {1900, 1, 1}},
      {"1900 is common (century)", {1900, 2, 28}, -25509, {1900, 3, 1}},
      {"day before the epoch", {1969, 12, 31}, -1, {1970, 1, 1}},
      {"the epoch", {1970, 1, 1}, 0, {1970, 1, 2}},
      {"1972 is leap", {1972, 2, 29}, 789, {1972, 3, 1}},
      {"1999 ends", {1999, 12, 31}, 10956, {2000, 1, 1}},
      {"2000 is leap (divisible by 400)", {2000, 2, 29}, 11016, {2000, 3, 1}},
      {"2024 is leap", {2024, 2, 29}, 19782, {2024, 3, 1}},
      {"2100 is common (century)", {2100, 2, 28}, 47540, {2100, 3, 1}},
      {"last day of 9999", {9999, 12, 31}, 2932896, {10000, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DaysFromCivil(c.date.Year, c.date.Month, c.date.Day), c.days);
    EXPECT_EQ(CivilFromDays(c.days), c.date);
    // Checking the successor exercises the month and year rollover from each case date, not only
    // the date itself.
    EXPECT_EQ(CivilFromDays(c.days + 1), c.next);
    EXPECT_LE(c.date.Day, DaysInMonth(c.date.Year, c.date.Month));
  }
  EXPECT_FALSE(IsLeapYear(1900));
  EXPECT_TRUE(IsLeapYear(2000));
  EXPECT_FALSE(IsLeapYear(2100));
  EXPECT_EQ(DaysInMonth(1900, 2), 28);
  EXPECT_EQ(DaysInMonth(2000, 2), 29);
}

// Every day from year 1 to 9999: the two conversions invert each other and consecutive day
// numbers are consecutive dates, so no month or year boundary is skipped or repeated.
TEST(CalendarTest, EveryDayOfYearsOneTo9999RoundTrips) {
  // Seeds prev with the day before the loop's first date, so the first iteration's continuity
  // check has a predecessor.
  CivilDate prev = CivilFromDays(-719163);
  EXPECT_EQ(prev, (CivilDate{0, 12, 31}));
  for (int64_t d = -719162; d <= 2932896; ++d) {
    const CivilDate c = CivilFromDays(d);
    ASSERT_EQ(DaysFromCivil(c.Year, c.Month, c.Day), d);
    const bool sameMonth = c.Year == prev.Year && c.Month == prev.Month && c.Day == prev.Day + 1;
    // A month change is valid only if prev was the last day of its month and c is day 1 of the
    // next month, or of January of the next year after December.
    const bool newMonth =
        c.Day == 1 && prev.Day == DaysInMonth(prev.Year, prev.Month) &&
        (c.Month == prev.Month + 1 ? c.Year == prev.Year
                                   : c.Month == 1 && prev.Month == 12 && c.Year == prev.Year + 1);
    ASSERT_TRUE(sameMonth || newMonth) << c.Year << "-" << c.Month << "-" << c.Day;
    prev = c;
  }
}

TEST(CalendarTest, UTCHourBucketFloorsAndPadsEveryPart) {
  struct Case {
    const char* name;
    int64_t unix;
    const char* bucket;
  };
  // The buckets include both ends of years 1 to 9999, so four-digit year padding and flooring of
  // negative times are both checked.
  const Case cases[] = {
      {"zero time, year 1", -62135596800, "0001010100"},
      {"last second of 9999", 253402300799, "9999123123"},
      {"one second before the epoch", -1, "1969123123"},
      {"leap day 2000", 951865259, "2000022923"},
      {"last second of February 2100", 4107542399, "2100022823"},
      {"first second of March 2100", 4107542400, "2100030100"},
      {"an ordinary morning", 1783160100, "2026070410"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UTCHourBucket(c.unix), c.bucket);
  }
  const CivilTime t = UTCCivilTime(-1);
  EXPECT_EQ(t.Date, (CivilDate{1969, 12, 31}));
  // The time -1 must land on the last second of the previous day, 86399 seconds after midnight,
  // not on a negative clock.
  EXPECT_EQ(t.Hour * 3600 + t.Min * 60 + t.Sec, 86399);
}

}  // namespace
}  // namespace ravlin
