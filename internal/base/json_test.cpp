/*
 * Tests the JSON writer, the double and string formatting, the parse wrapper and the strict member
 * readers. String and double output are checked against JSONL reference vectors, and those tests
 * are skipped when the file cannot be read. The other tests use inline tables. They check compact
 * output of the value kinds, all-or-nothing failure on non-finite numbers, parse errors returned
 * instead of thrown, the nesting limit, and how absent, null and mistyped members are treated.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "internal/base/testutil.h"

namespace ravlin {
namespace {

// Builds a double from the hex text of its 64-bit pattern, so a vector can name an exact value,
// negative zero included, that decimal text might not pin down.
double fromBits(std::string_view hex) {
  uint64_t bits = 0;
  std::from_chars(hex.data(), hex.data() + hex.size(), bits, 16);
  return std::bit_cast<double>(bits);
}

// Input and expected output are stored as hex so raw bytes, invalid UTF-8 included, survive the
// JSONL file; the "prefix" start checks that AppendJSONString appends rather than replaces.
TEST(JsonTest, StringMatchesReferenceVectors) {
  const std::vector<Json> cases = testutil::ReadVectors("json_string.jsonl");
  if (cases.empty()) GTEST_SKIP() << "json_string.jsonl not found";
  for (const Json& c : cases) {
    SCOPED_TRACE(c.value("id", std::string()));
    std::string out = "prefix";
    AppendJSONString(out, testutil::HexDecode(c.at("in_hex").get<std::string>()));
    EXPECT_EQ(out, "prefix" + testutil::HexDecode(c.at("out_hex").get<std::string>()));
  }
}

// A vector marked "error" must leave both buffers as they were; any other must give the same text
// directly, through FormatDouble and through a Json value, and read back to identical bits.
TEST(JsonTest, DoubleMatchesReferenceVectors) {
  const std::vector<Json> cases = testutil::ReadVectors("json_float.jsonl");
  if (cases.empty()) GTEST_SKIP() << "json_float.jsonl not found";
  for (const Json& c : cases) {
    SCOPED_TRACE(c.value("id", std::string()));
    const double x = fromBits(c.at("bits").get<std::string>());
    std::string out = "[";
    const bool ok = AppendJSONDouble(out, x);
    if (c.at("error").get<bool>()) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(out, "[");
      std::string doc = "{";
      // Wrapping x in an object makes the failure happen after AppendJSON has already written "{"
      // and the key, so the expected "{" proves that partial output is cut back to the mark.
      const Error err = AppendJSON(doc, Json{{"load", x}});
      EXPECT_EQ(err.Text(), "json: unsupported value: " + FormatDouble(x));
      EXPECT_EQ(doc, "{");
      continue;
    }
    ASSERT_TRUE(ok);
    const std::string want = c.at("out").get<std::string>();
    EXPECT_EQ(out, "[" + want);
    EXPECT_EQ(FormatDouble(x), want);
    // Through a Json value too, and the text reads back to the very same bits.
    std::string viaJson;
    EXPECT_TRUE(AppendJSON(viaJson, Json(x)).Ok());
    EXPECT_EQ(viaJson, want);
    double back = 0;
    std::from_chars(want.data(), want.data() + want.size(), back);
    // Bits are compared rather than doubles so that "-0" reading back as +0 would fail.
    EXPECT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(x));
  }
}

TEST(JsonTest, FormatDoubleNamesNonFiniteValues) {
  EXPECT_EQ(FormatDouble(std::numeric_limits<double>::quiet_NaN()), "NaN");
  // The sign of a NaN is not shown: both signs give "NaN".
  EXPECT_EQ(FormatDouble(-std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(FormatDouble(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatDouble(-std::numeric_limits<double>::infinity()), "-Inf");
}

TEST(JsonTest, AppendJSONWritesEveryKindCompactly) {
  struct Case {
    const char* name;
    Json in;
    std::string want;
  };
  // "whole double has no point": 3.0 becomes "3e+00", so digits is "3" and point is 1, which is
  // not below n=1, and no '.' is written. "keys in byte order": "" < "B" (0x42) < "a_b" < "ab"
  // ('_' 0x5f < 'b' 0x62) < "b" < "é" (lead byte 0xc3).
  const Case cases[] = {
      {"null", Json(nullptr), "null"},
      {"booleans", Json::array({true, false}), "[true,false]"},
      {"int64 extremes",
       Json::array({std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}),
       "[-9223372036854775808,9223372036854775807]"},
      {"uint64 max", Json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"whole double has no point", Json(3.0), "3"},
      {"negative zero", Json(-0.0), "-0"},
      {"double beside integer", Json::array({0.42, 42}), "[0.42,42]"},
      {"empty containers", Json{{"a", Json::array()}, {"o", Json::object()}}, R"({"a":[],"o":{}})"},
      {"nested", Json{{"x", Json{{"y", Json::array({1, "two", nullptr})}}}},
       R"({"x":{"y":[1,"two",null]}})"},
      {"keys in byte order",
       Json{{"b", 1}, {"B", 2}, {"a_b", 3}, {"ab", 4}, {"\xc3\xa9", 5}, {"", 6}},
       "{\"\":6,\"B\":2,\"a_b\":3,\"ab\":4,\"b\":1,\"\xc3\xa9\":5}"},
      {"keys escaped like values", Json{{"<k>", "a&b"}}, R"({"\u003ck\u003e":"a\u0026b"})"},
      {"invalid UTF-8 in a string", Json("a\xff"), R"("a\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_TRUE(AppendJSON(out, c.in).Ok());
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonTest, AppendJSONFailsWithoutWritingOnNonFiniteDeepInside) {
  // "a":1 and 1.5 are written before -Inf fails inside the array, so the unchanged "keep" shows
  // the whole partial object is dropped.
  Json v = {{"a", 1}, {"z", Json::array({1.5, -std::numeric_limits<double>::infinity()})}};
  std::string out = "keep";
  const Error err = AppendJSON(out, v);
  EXPECT_EQ(err.Text(), "json: unsupported value: -Inf");
  EXPECT_EQ(out, "keep");
}

TEST(JsonTest, ParseJSONReadsValidDocuments) {
  Result<Json> r =
      ParseJSON(R"({"load":0.42,"results":null,"n":18446744073709551615})", "commands");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->at("load").get<double>(), 0.42);
  EXPECT_TRUE(r->at("results").is_null());
  // The largest uint64 stays an unsigned number through parse and write; the rewrite reorders keys
  // as "load" < "n" < "results".
  EXPECT_EQ(r->at("n").get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  std::string back;
  ASSERT_TRUE(AppendJSON(back, *r).Ok());
  EXPECT_EQ(back, R"({"load":0.42,"n":18446744073709551615,"results":null})");
}

TEST(JsonTest, ParseJSONReturnsErrorsInsteadOfThrowing) {
  struct Case {
    const char* name;
    std::string text;
  };
  // "NUL inside" gives length 7 so the string keeps its embedded '\0' instead of ending there.
  // "too deep" is refused by the nesting pre-pass before the parser runs.
  const Case cases[] = {
      {"empty", ""},
      {"truncated", R"({"a":)"},
      {"trailing garbage", "{} x"},
      {"NUL inside", std::string("{\"a\":\0}", 7)},
      {"invalid UTF-8 in string", "\"\xff\""},
      {"bare word", "reboot"},
      {"too deep", std::string(100000, '[') + std::string(100000, ']')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Json> r;
    ASSERT_NO_THROW(r = ParseJSON(c.text, "executor: reading active.json"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().starts_with("executor: reading active.json: "))
        << r.error().Text();
    // The library's "[json.exception...]" tag must be stripped from every message.
    EXPECT_EQ(r.error().Text().find("[json.exception"), std::string::npos);
  }
}

TEST(JsonTest, ParseJSONAcceptsNestingUpToItsLimit) {
  // 512 matches the parse limit: JSONNestingWithin fails only when the 513th '[' raises depth
  // above it.
  const int depth = 512;
  Result<Json> ok = ParseJSON(std::string(depth, '[') + std::string(depth, ']'), "t");
  EXPECT_TRUE(ok.has_value());
  Result<Json> deep = ParseJSON(std::string(depth + 1, '[') + std::string(depth + 1, ']'), "t");
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Text(), "t: nesting deeper than 512 levels");
}

TEST(JsonTest, StrictMemberReaders) {
  struct Case {
    const char* doc;
    std::optional<int64_t> int64;  // JSONInt64 of member "v"
  };
  // 1.0 and 1e3 parse as floats and 9223372036854775808 as an unsigned number above INT64_MAX, so
  // JSONInt64 refuses all three. The starting 42 shows that a failed read leaves `out` unchanged.
  const Case cases[] = {
      {R"({"v":0})", 0},
      {R"({"v":-9223372036854775808})", std::numeric_limits<int64_t>::min()},
      {R"({"v":9223372036854775807})", std::numeric_limits<int64_t>::max()},
      {R"({"v":9223372036854775808})", std::nullopt},
      {R"({"v":1.0})", std::nullopt},
      {R"({"v":1e3})", std::nullopt},
      {R"({"v":"1"})", std::nullopt},
      {R"({"v":true})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    const Json doc = Json::parse(c.doc);
    EXPECT_EQ(JSONInt64(doc["v"]), c.int64);
    int64_t out = 42;
    EXPECT_EQ(ReadJSONInt64(doc, "v", out), c.int64.has_value());
    EXPECT_EQ(out, c.int64.value_or(42));
  }
  // Absent and null leave the value; another type fails.
  const Json doc = Json::parse(R"({"s":"x","n":null,"i":1})");
  std::string s = "keep";
  int64_t i = 7;
  EXPECT_TRUE(ReadJSONString(doc, "absent", s));
  EXPECT_TRUE(ReadJSONString(doc, "n", s));
  EXPECT_TRUE(ReadJSONInt64(doc, "n", i));
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(i, 7);
  EXPECT_FALSE(ReadJSONString(doc, "i", s));
  EXPECT_FALSE(ReadJSONInt64(doc, "s", i));
  EXPECT_TRUE(ReadJSONString(doc, "s", s));
  EXPECT_EQ(s, "x");
}

}  // namespace
}  // namespace ravlin
