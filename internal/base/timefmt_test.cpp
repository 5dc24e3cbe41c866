#include "internal/base/timefmt.h"

#include <gtest/gtest.h>

#include "internal/base/testutil.h"

namespace ravlin {
namespace {

using std::chrono::nanoseconds;

TEST(TimefmtTest, MatchesReferenceVectors) {
  const std::vector<Json> cases = testutil::ReadVectors("rfc3339.jsonl");
  if (cases.empty()) GTEST_SKIP() << "rfc3339.jsonl not found";
  for (const Json& c : cases) {
    SCOPED_TRACE(c.value("id", std::string()));
    testutil::ScopedTZ tz(c.at("zone").get<std::string>());
    const UnixTime t{c.at("unix").get<int64_t>(), c.at("nsec").get<int32_t>()};
    const std::string whole = c.at("rfc3339").get<std::string>();
    const std::string nano = c.at("rfc3339nano").get<std::string>();
    EXPECT_EQ(FormatRFC3339(t), whole);
    EXPECT_EQ(FormatRFC3339Nano(t), nano);
    EXPECT_EQ(LocalOffset(t.Sec), c.at("offset").get<int32_t>());

    // Reading the text back gives the instant, unless the offset lost its seconds.
    if (c.at("offset").get<int32_t>() % 60 != 0) continue;
    Result<UnixTime> back = ParseRFC3339(nano);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, t);
    Result<UnixTime> backWhole = ParseRFC3339(whole);
    ASSERT_TRUE(backWhole.has_value()) << backWhole.error().Text();
    EXPECT_EQ(*backWhole, (UnixTime{t.Sec, 0}));
  }
}

TEST(TimefmtTest, ZeroTimeIsUtcInEveryZone) {
  testutil::ScopedTZ tz("Europe/Berlin");
  EXPECT_EQ(FormatRFC3339(kZeroTime), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(kZeroTime), "0001-01-01T00:00:00Z");
  Result<UnixTime> back = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, kZeroTime);
  // Any other instant of year 1 is still local (Berlin's local mean time, seconds dropped).
  EXPECT_EQ(FormatRFC3339(UnixTime{kZeroTime.Sec + 1, 0}), "0001-01-01T00:53:29+00:53");
}

TEST(TimefmtTest, FractionFormsCutNeverRound) {
  testutil::ScopedTZ tz("Asia/Kolkata");
  struct Case {
    UnixTime t;
    const char* whole;
    const char* milli;
    const char* nano;
  };
  const Case cases[] = {
      {{0, 0},
       "1970-01-01T05:30:00+05:30",
       "1970-01-01T05:30:00.000+05:30",
       "1970-01-01T05:30:00+05:30"},
      {{0, 999999999},
       "1970-01-01T05:30:00+05:30",
       "1970-01-01T05:30:00.999+05:30",
       "1970-01-01T05:30:00.999999999+05:30"},
      {{0, 1000000},
       "1970-01-01T05:30:00+05:30",
       "1970-01-01T05:30:00.001+05:30",
       "1970-01-01T05:30:00.001+05:30"},
      {{-1, 500000000},
       "1970-01-01T05:29:59+05:30",
       "1970-01-01T05:29:59.500+05:30",
       "1970-01-01T05:29:59.5+05:30"},
      {{0, 10},
       "1970-01-01T05:30:00+05:30",
       "1970-01-01T05:30:00.000+05:30",
       "1970-01-01T05:30:00.00000001+05:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nano);
    EXPECT_EQ(FormatRFC3339(c.t), c.whole);
    EXPECT_EQ(FormatRFC3339Milli(c.t), c.milli);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
  }
}

TEST(TimefmtTest, SysTimeConversionsFloorNegativeInstants) {
  const SysTime before = SysTime(nanoseconds(-1500000000));
  EXPECT_EQ(ToUnix(before), (UnixTime{-2, 500000000}));
  EXPECT_EQ(FromUnix(UnixTime{-2, 500000000}), before);
  const SysTime after = SysTime(nanoseconds(1720000000123456789));
  EXPECT_EQ(ToUnix(after), (UnixTime{1720000000, 123456789}));
  EXPECT_EQ(FromUnix(ToUnix(after)), after);

  testutil::ScopedTZ tz("UTC");
  EXPECT_EQ(FormatRFC3339(after), "2024-07-03T09:46:40Z");
  EXPECT_EQ(FormatRFC3339Nano(after), "2024-07-03T09:46:40.123456789Z");
}

TEST(TimefmtTest, FromUnixSaturatesOutsideSysTimeRange) {
  EXPECT_EQ(FromUnix(kZeroTime), SysTime::min());
  EXPECT_EQ(FromUnix(UnixTime{int64_t{1} << 40, 0}), SysTime::max());
  // And the saturated values convert back (the seconds of SysTime::min() times 10^9 overflow).
  EXPECT_EQ(ToUnix(SysTime::min()), (UnixTime{-9223372037, 145224192}));
  EXPECT_EQ(ToUnix(SysTime::max()), (UnixTime{9223372036, 854775807}));
  EXPECT_EQ(FromUnix(ToUnix(SysTime::min())), SysTime::min());
}

TEST(TimefmtTest, ParseReadsOffsetsAndFractions) {
  struct Case {
    const char* text;
    UnixTime want;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", {0, 0}},
      {"1970-01-01T05:30:00+05:30", {0, 0}},
      {"1969-12-31T20:30:00-03:30", {0, 0}},
      {"2024-02-29T23:59:59.5Z", {1709251199, 500000000}},
      {"1970-01-01T00:00:00.1234567899Z", {0, 123456789}},
      {"9999-12-31T23:59:59Z", {253402300799, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<UnixTime> r = ParseRFC3339(c.text);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(TimefmtTest, ParseRefusesMalformedText) {
  const char* cases[] = {
      "",
      "2024-03-05",
      "2024-03-05T14:07:31",   // no zone
      "2024-03-05 14:07:31Z",  // space for T
      "2024-03-05t14:07:31Z",
      "2024-02-30T00:00:00Z",  // no such day
      "2023-02-29T00:00:00Z",  // not a leap year
      "2024-13-01T00:00:00Z",
      "2024-00-01T00:00:00Z",
      "2024-03-05T24:00:00Z",
      "2024-03-05T23:60:00Z",
      "2024-03-05T23:59:60Z",
      "2024-03-05T7:07:31Z",    // one-digit hour
      "2024-03-05T14:07:31.Z",  // empty fraction
      "2024-03-05T14:07:31+0100",
      "2024-03-05T14:07:31+24:00",
      "2024-03-05T14:07:31+01:60",
      "2024-03-05T14:07:31Zjunk",
      " 2024-03-05T14:07:31Z",
      "+024-03-05T14:07:31Z",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Result<UnixTime> r = ParseRFC3339(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().starts_with("time: cannot parse \"")) << r.error().Text();
  }
}

}  // namespace
}  // namespace ravlin
