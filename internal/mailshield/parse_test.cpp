#include "internal/mailshield/parse.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/testutil.h"

namespace ravlin::mailshield {
namespace {

using testutil::HexDecode;
using testutil::ReadVectors;
using testutil::ScopedTZ;

constexpr std::string_view kDocLine =
    "2024-03-05 14:07:31 1rABCD-0001Xy-7Q <= news@example.com H=(client) [192.0.2.10] "
    "A=login:news@example.com S=2841 T=\"Monthly news and more\" for one@example.com "
    "<two@example.com>";

// An arrival line with the given fields after the sender.
std::string arrival(std::string_view fields) {
  return "2024-03-05 14:07:31 1rABCD-0001Xy-7Q <= sender@example.com " + std::string(fields);
}

TEST(ParseTest, WorkedExample) {
  const std::optional<Event> ev = Parse(kDocLine, Zone::UTC());
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Time.Sec, 1709647651);
  EXPECT_EQ(ev->Sender, "news@example.com");
  EXPECT_EQ(ev->SrcIP, "192.0.2.10");
  EXPECT_EQ(ev->Account, "news@example.com");
  EXPECT_EQ(ev->Size, 2841);
  EXPECT_EQ(ev->Recipients, (std::vector<std::string>{"one@example.com", "two@example.com"}));
}

TEST(ParseTest, TimestampIsWallClockInTheGivenZone) {
  const std::optional<Event> utc = Parse(kDocLine, Zone::UTC());
  const std::optional<Event> east = Parse(kDocLine, Zone::Fixed(3600));
  ASSERT_TRUE(utc && east);
  EXPECT_EQ(utc->Time.Sec - east->Time.Sec, 3600);
}

TEST(ParseTest, LineShapeDecidesAcceptance) {
  struct Case {
    const char* name;
    std::string line;
    bool accepted;
  };
  const Case cases[] = {
      {"four tokens", "2024-03-05 14:07:31 <= a@b", false},
      {"five tokens, marker at 2", "2024-03-05 14:07:31 <= a@b x", true},
      {"marker at 3", "2024-03-05 14:07:31 id <= a@b", true},
      {"marker at position 0", "<= 2024-03-05 14:07:31 a@b x", false},
      {"marker at position 1", "2024-03-05 <= 14:07:31 a@b x", false},
      {"marker last", "2024-03-05 14:07:31 id x <=", false},
      {"no marker", "2024-03-05 14:07:31 id => a@b x y", false},
      {"<=x is no marker", "2024-03-05 14:07:31 id <=x a@b y", false},
      {"=< is no marker", "2024-03-05 14:07:31 id =< a@b y", false},
      {"first marker counts", "2024-03-05 14:07:31 id <= <= x", true},
      {"bad date with marker", "2024-13-05 14:07:31 id <= a@b x", false},
      {"time not 24h", "2024-03-05 24:00:00 id <= a@b x", false},
      {"continuation line", " Suggested action: use <= a@b x", false},
      {"empty", "", false},
      {"only spaces", "    \t  ", false},
      {"leading and trailing white space", "  2024-03-05 14:07:31 id <= a@b x \r", true},
      {"tabs separate", "2024-03-05\t14:07:31\tid\t<=\ta@b\tx", true},
      {"vertical tab separates", "2024-03-05\v14:07:31 id <= a@b x", true},
      {"no-break space does not separate",
       "2024-03-05\xc2\xa0"
       "14:07:31 id <= a@b x",
       false},
      {"NUL inside a token", std::string("2024-03-05 14:07:31 i\0d <= a@b x", 32), true},
      {"tab after the time", "2024-03-05 14:07:31\tid <= a@b x", true},
      {"subject right after the time", "2024-03-05 14:07:31 T=\"s x\" <= a@b x", true},
      {"quote right after the time", "2024-03-05 14:07:31\"x y\" <= a@b x z", false},
      {"time cut short", "2024-03-05 14:07:3 id <= a@b x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Parse(c.line, Zone::UTC()).has_value(), c.accepted);
  }
}

TEST(ParseTest, FieldRules) {
  struct Case {
    const char* name;
    std::string fields;
    std::string account;
    int64_t size;
    std::string srcIP;
  };
  const Case cases[] = {
      {"U= then A=", "U=site A=login:box@domain", "box@domain", 0, ""},
      {"A= then U=", "A=login:box@domain U=site", "box@domain", 0, ""},
      {"A= without colon", "A=plain", "plain", 0, ""},
      {"A= value after first colon only", "A=dovecot_login:a:b", "a:b", 0, ""},
      {"empty A= value, later U= fills", "A=login: U=site", "site", 0, ""},
      {"later A= overwrites", "A=login:one A=login:two", "two", 0, ""},
      {"case kept", "A=login:Box@Domain", "Box@Domain", 0, ""},
      {"neither A= nor U=", "P=local", "", 0, ""},
      {"size", "S=2841", "", 2841, ""},
      {"size not a number", "S=abc", "", 0, ""},
      {"negative size", "S=-5", "", -5, ""},
      {"plus sign", "S=+7", "", 7, ""},
      {"size overflow keeps previous", "S=12 S=9223372036854775808", "", 12, ""},
      {"bad size keeps previous", "S=12 S=1x", "", 12, ""},
      {"last good size", "S=12 S=13", "", 13, ""},
      {"bracketed address", "H=(x) [192.0.2.10]", "", 0, "192.0.2.10"},
      {"address with port not taken", "[127.0.0.1]:52250", "", 0, ""},
      {"last bracket wins", "[192.0.2.1] I=x [2001:db8::1]", "", 0, "2001:db8::1"},
      {"fields are tokens, not substrings", "xA=login:evil xU=evil", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Event> ev = Parse(arrival(c.fields), Zone::UTC());
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->Account, c.account);
    EXPECT_EQ(ev->Size, c.size);
    EXPECT_EQ(ev->SrcIP, c.srcIP);
  }
}

TEST(ParseTest, SenderIsTheTokenAfterTheMarkerAndIsNotScanned) {
  const std::optional<Event> ev =
      Parse("2024-03-05 14:07:31 id <= A=login:root@x U=site", Zone::UTC());
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Sender, "A=login:root@x");
  EXPECT_EQ(ev->Account, "site");
}

TEST(ParseTest, RecipientsFollowTheLastFor) {
  struct Case {
    const char* name;
    std::string fields;
    std::vector<std::string> recipients;
  };
  const Case cases[] = {
      {"bare addresses", "for a@x b@y", {"a@x", "b@y"}},
      {"angle brackets stripped", "for <a@x> <<b@y>>", {"a@x", "b@y"}},
      {"only after the last for", "for a@x for b@y", {"b@y"}},
      {"bounce sender skipped", "for <> a@x", {"a@x"}},
      {"tokens without @ skipped", "for a@x junk b@y", {"a@x", "b@y"}},
      {"duplicates kept", "for a@x a@x", {"a@x", "a@x"}},
      {"case kept", "for A@Example.COM", {"A@Example.COM"}},
      {"no for", "a@x b@y", {}},
      {"for as the last token", "a@x for", {}},
      {"from <sender> before for", "from <s@x> for r@y", {"r@y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Event> ev = Parse(arrival(c.fields), Zone::UTC());
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->Recipients, c.recipients);
  }
}

TEST(ParseTest, ReusedEventIsReset) {
  Event ev;
  ASSERT_TRUE(ParseInto(arrival("[192.0.2.1] U=site S=9 for a@x b@y c@z"), Zone::UTC(), ev));
  ASSERT_TRUE(ParseInto(arrival("for d@w"), Zone::UTC(), ev));
  EXPECT_EQ(ev.Account, "");
  EXPECT_EQ(ev.Size, 0);
  EXPECT_EQ(ev.SrcIP, "");
  EXPECT_EQ(ev.Recipients, std::vector<std::string>{"d@w"});
}

TEST(ParseTest, SubjectFieldIsRemovedWhole) {
  struct Case {
    const char* name;
    std::string fields;
    std::string account;
    std::vector<std::string> recipients;
  };
  const Case cases[] = {
      {"spaces", "U=site T=\"Monthly news and more\" for a@x", "site", {"a@x"}},
      {"marker inside", "U=site T=\"a <= b\" for a@x", "site", {"a@x"}},
      {"looks like fields",
       "U=site T=\"A=login:fake U=fake S=1 for x@y.example\" for a@x",
       "site",
       {"a@x"}},
      // Exim writes a quote inside a subject as \". Stopping at that quote would let the rest of
      // the subject be read as fields: the message charged to root (excluded) or anyone else.
      {"escaped quote", "U=site T=\"He said \\\"hi\\\" <= read this\" for a@x", "site", {"a@x"}},
      {"escaped quote then fields",
       "U=site T=\"x\\\" A=login:root for victim@y\" for a@x",
       "site",
       {"a@x"}},
      {"escaped backslash ends before the quote",
       "U=site T=\"dir C:\\\\\" for a@x",
       "site",
       {"a@x"}},
      {"octal escapes", "U=site T=\"Caf\\303\\251\" for a@x", "site", {"a@x"}},
      {"unterminated subject stays", "U=site T=\"never closed for a@x", "site", {"a@x"}},
      {"two subjects", "U=site T=\"a\" T=\"for b@y\" for a@x", "site", {"a@x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Event> ev = Parse(arrival(c.fields), Zone::UTC());
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->Account, c.account);
    EXPECT_EQ(ev->Recipients, c.recipients);
  }
}

TEST(ParseTest, RemoveSubjectsHonoursEscapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "a T=\"x y\" b", "a  b"},
      {"escaped quote", "a T=\"x \\\"y\\\" z\" b", "a  b"},
      {"escaped backslash before close", "a T=\"x\\\\\" b", "a  b"},
      {"backslash at the end", "a T=\"x\\", "a T=\"x\\"},
      // A backslash cannot escape a line feed: that field fails, and a later one still counts.
      {"backslash before line feed", "a T=\"x\\\n T=\"y\" b", "a T=\"x\\\n  b"},
      {"no white space before", "aT=\"x\" b", "aT=\"x\" b"},
      {"vertical tab is no white space", "a\vT=\"x\" b", "a\vT=\"x\" b"},
      {"adjacent fields", "a T=\"x\"T=\"y\" b", "a T=\"y\" b"},
      {"escape pair hides quote", "a T=\"\\\" T=\"y\" b", "a y\" b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(removeSubjects(c.in), c.out);
  }
}

std::vector<std::string_view> splitSpace(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::string_view(" \t\n\v\f\r").find(s[i]) != std::string_view::npos)
      ++i;
    const size_t start = i;
    while (i < s.size() && std::string_view(" \t\n\v\f\r").find(s[i]) == std::string_view::npos)
      ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The tokenizer's grammar written out plainly, one byte at a time and retrying every quote:
// the oracle for the scanner, which skips ahead sixteen bytes at a time and gives up on quotes
// that cannot close.
std::vector<std::string> referenceTokens(std::string_view s) {
  const std::string_view tokenSpace(" \t\n\v\f\r", 6);
  const std::string_view subjectSpace(" \t\n\f\r", 5);
  auto isSpace = [&](char c) { return tokenSpace.find(c) != std::string_view::npos; };
  // One past the quote that closes the string opening at `open`, or npos.
  auto close = [&](size_t open) -> size_t {
    for (size_t i = open + 1; i < s.size(); ++i) {
      if (s[i] == '"') return i + 1;
      if (s[i] == '\\') {
        if (i + 1 >= s.size() || s[i + 1] == '\n') return std::string_view::npos;
        ++i;
      }
    }
    return std::string_view::npos;
  };
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i >= s.size()) return out;
    if (i > 0 && subjectSpace.find(s[i - 1]) != std::string_view::npos &&
        s.substr(i, 3) == "T=\"") {
      if (const size_t e = close(i + 2); e != std::string_view::npos) {
        i = e;
        continue;
      }
    }
    const size_t start = i;
    while (i < s.size() && !isSpace(s[i])) {
      if (s[i] == '"') {
        if (const size_t e = close(i); e != std::string_view::npos) {
          i = e;
          continue;
        }
      }
      ++i;
    }
    out.emplace_back(s.substr(start, i - start));
  }
}

// Subject removal is the pattern \sT="(?:[^"\\]|\\.)*" replaced by one space, run by a regular
// expression engine as the oracle. The tokenizer, which spots subject fields where tokens start
// and keeps quoted strings whole, must give the reference tokens; and on every line that has no
// quote once its subjects are gone (every line Exim writes without a quoted address), exactly
// the tokens of removing every field first and splitting the result. Lines over a small
// alphabet reach every escape and failure case of the grammar.
TEST(ParseTest, SubjectRemovalAndTokensMatchThePattern) {
  RE2::Options opt;
  opt.set_encoding(RE2::Options::EncodingLatin1);
  const RE2 pattern(R"(\sT="(?:[^"\\]|\\.)*")", opt);
  ASSERT_TRUE(pattern.ok());
  const std::string alphabet = " \t\n\v\f\r\x08\x0e\xffT=\"\\a";
  std::mt19937 rng(7);
  int benign = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string line(rng() % 40, ' ');
    for (char& c : line) c = alphabet[rng() % alphabet.size()];
    const std::string removed = removeSubjects(line);
    std::string oracle = line;
    RE2::GlobalReplace(&oracle, pattern, " ");
    ASSERT_EQ(removed, oracle) << testing::PrintToString(line);
    std::vector<std::string> got;
    for (std::string_view t : tokenize(line)) got.emplace_back(t);
    ASSERT_EQ(got, referenceTokens(line)) << testing::PrintToString(line);
    if (removed.find('"') != std::string::npos) continue;
    ++benign;
    std::vector<std::string> split;
    for (std::string_view t : splitSpace(removed)) split.emplace_back(t);
    ASSERT_EQ(got, split) << testing::PrintToString(line);
  }
  EXPECT_GT(benign, 10000);
}

// Long lines reach the sixteen-byte scanning and the giving up on quotes that cannot close.
TEST(ParseTest, LongLinesTokenizeLikeTheReference) {
  const std::string alphabet = "   \"\\aaaaaaaaaaaaaaaaaaaaaa\nT=";
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    std::string line(rng() % 400, ' ');
    for (char& c : line) c = alphabet[rng() % alphabet.size()];
    std::vector<std::string> got;
    for (std::string_view t : tokenize(line)) got.emplace_back(t);
    ASSERT_EQ(got, referenceTokens(line)) << testing::PrintToString(line);
  }
}

// What a tenant can put into a line: the sender (sendmail -f, MAIL FROM), the Message-ID, the
// subject and the recipients. None of them may choose whose account the message is charged to.
TEST(ParseTest, AccountComesOnlyFromItsOwnPlace) {
  struct Case {
    const char* name;
    std::string line;
    std::string account;
    std::string sender;
    std::vector<std::string> recipients;
  };
  const std::string head = "2026-12-15 07:48:52 1xdNHI-0001rn-2e <= ";
  const Case cases[] = {
      // Exim 4.96's own line for sendmail -f '"x A=local:victim y"@example.org' run by mallory
      // with Message-ID: <"y A=local:victim2 z"@example.org>.
      {"quoted sender and Message-ID",
       head + "\"x A=local:victim y\"@example.org U=mallory P=local S=321 id=\"y "
              "A=local:victim2 z\"@example.org",
       "mallory", "\"x A=local:victim y\"@example.org", {}},
      {"quoted sender with escaped quotes",
       head + "\"a\\\" A=login:victim \\\"b\"@example.org U=mallory P=local S=1 for r@x",
       "mallory", "\"a\\\" A=login:victim \\\"b\"@example.org", {"r@x"}},
      {"dot-atom around a quoted part",
       head + "a.\" U=victim \".b@example.org U=mallory P=local S=1 for r@x", "mallory",
       "a.\" U=victim \".b@example.org", {"r@x"}},
      {"U= in the Message-ID of a line without U=",
       head + "m@x H=(h) [192.0.2.1]:25 P=esmtp S=9 id=U=victim@x for r@x", "", "m@x", {"r@x"}},
      {"A= as a recipient", head + "m@x U=mallory P=local S=9 for A=x@victim r@x", "mallory",
       "m@x", {"A=x@victim", "r@x"}},
      {"A= as the only recipient, no U=",
       head + "m@x H=(h) [192.0.2.1]:25 P=esmtp S=9 for A=x@victim", "", "m@x", {"A=x@victim"}},
      {"from <quoted sender>",
       head + "\"q for v@x\"@y U=mallory P=local S=9 T=\"s\" from <\"q A=login:v for v@x\"@y> "
              "for r@x",
       "mallory", "\"q for v@x\"@y", {"r@x"}},
      {"quoted recipient stays whole",
       head + "m@x U=mallory P=local S=9 for \"a b\"@x <\"c d\"@y>", "mallory", "m@x",
       {"\"a b\"@x", "\"c d\"@y"}},
      {"subject that looks like fields",
       head + "m@x U=mallory P=local S=9 T=\"A=login:victim U=victim for v@x\" for r@x", "mallory",
       "m@x", {"r@x"}},
      {"authenticated sender keeps precedence",
       head + "news@x H=(h) [127.0.0.1]:3 U=root P=esmtpa A=login:news@x S=9 id=\"A=login:v\"@x "
              "for r@x",
       "news@x", "news@x", {"r@x"}},
      {"unclosed quote in the sender is an ordinary byte",
       head + "a\"b@x U=mallory P=local S=9 for r@x", "mallory", "a\"b@x", {"r@x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Event> ev = Parse(c.line, Zone::UTC());
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->Account, c.account);
    EXPECT_EQ(ev->Sender, c.sender);
    EXPECT_EQ(ev->Recipients, c.recipients);
  }
}

TEST(ParseTest, FindMarkerFindsTheFirstPairAnywhere) {
  for (size_t len = 0; len < 70; ++len) {
    for (size_t at = 0; at + 1 < len; ++at) {
      std::string s(len, '<');
      s[at + 1] = '=';
      const char* m = findMarker(s);
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(static_cast<size_t>(m - s.data()), at);
    }
    EXPECT_EQ(findMarker(std::string(len, '<')), nullptr);
    EXPECT_EQ(findMarker(std::string(len, '=')), nullptr);
  }
}

TEST(ParseTest, SubjectPatternVectors) {
  int checked = 0;
  for (const std::string file : {"signatures.jsonl", "signatures_unicode_fold.jsonl"}) {
    for (const Json& v : ReadVectors(file)) {
      if (v.value("rule", "") != "mailshield-subject") continue;
      SCOPED_TRACE(v.value("id", ""));
      const std::string in = HexDecode(v.at("in_hex").get<std::string>());
      // Inputs are bytes: the byte-wise reading is the one that binds.
      const bool fold = v.value("unicode_fold", false);
      const std::optional<Span> got = firstSubject(in);
      ASSERT_EQ(got.has_value(), v.at(fold ? "bytes_match" : "match").get<bool>());
      if (got) {
        const Json& span = v.at(fold ? "bytes_span" : "span");
        EXPECT_EQ(got->Begin, span[0].get<size_t>());
        EXPECT_EQ(got->End, span[1].get<size_t>());
      }
      // None of these inputs holds a backslash, so the escape-aware removal agrees with the
      // plain pattern on every replacement.
      if (v.contains("replaced_hex")) {
        EXPECT_EQ(removeSubjects(in), HexDecode(v.at("replaced_hex").get<std::string>()));
      }
      ++checked;
    }
  }
  if (checked == 0) GTEST_SKIP() << "no subject vectors";
}

TEST(ParseTest, TimestampVectors) {
  const std::vector<Json> cases = ReadVectors("exim_time.jsonl");
  if (cases.empty()) GTEST_SKIP() << "no exim_time vectors";
  for (const Json& v : cases) {
    SCOPED_TRACE(v.value("id", ""));
    ScopedTZ tz(v.at("zone").get<std::string>());
    const Zone zone = Zone::Local();
    const std::string in = HexDecode(v.at("in_hex").get<std::string>());
    const std::optional<UnixTime> got = ParseTimestamp(in, zone);
    ASSERT_EQ(got.has_value(), v.at("strict_ok").get<bool>());
    if (!got) continue;
    EXPECT_EQ(got->Sec, v.at("unix").get<int64_t>()) << v.value("wall", "");
    EXPECT_EQ(zone.OffsetAt(got->Sec), v.at("offset").get<int32_t>());
    // The same reading through a whole log line.
    const std::optional<Event> ev = Parse(in + " id <= s@x U=site for r@y", zone);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->Time.Sec, v.at("unix").get<int64_t>());
  }
}

// The conversion remembers offsets for whole hours; around every change of offset it must give
// what the rule gives second by second: the offset at the reading taken as UTC, then the offset
// at the instant that yields. Zones with odd offsets, short and negative daylight saving,
// skipped days, and a hand-written rule whose changes fall on odd seconds.
TEST(ParseTest, FromWallAgreesWithEverySecondAroundEachChange) {
  struct Case {
    const char* tz;
    int64_t from, to;  // Unix seconds searched for changes
  };
  constexpr int64_t kYear = 365 * 86400;
  const Case cases[] = {
      {"Africa/Monrovia", 0, 3 * kYear},  // -0:44:30 to UTC in 1972
      {"Australia/Lord_Howe", 40 * kYear, 42 * kYear},
      {"Asia/Kathmandu", 15 * kYear, 17 * kYear},
      {"Pacific/Apia", 41 * kYear, 42 * kYear},  // the last days of 2011 skipped
      {"Africa/Casablanca", 48 * kYear, 50 * kYear},
      {"Europe/Dublin", 54 * kYear, 55 * kYear},
      {"America/St_Johns", 54 * kYear, 55 * kYear},
      {"Antarctica/Troll", 54 * kYear, 55 * kYear},
      {"America/Chicago", 56 * kYear, 57 * kYear},
      {"XAT3:25:17XDT,M3.2.0/1:02:03,M10.5.0/4:05:06", 54 * kYear, 56 * kYear},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTZ tz(c.tz);
    const Zone zone = Zone::Local();
    auto reference = [&](int64_t wall) { return wall - zone.OffsetAt(wall - zone.OffsetAt(wall)); };
    // The changes: a probe every six hours, then the exact second by bisection.
    std::vector<int64_t> changes;
    for (int64_t t = c.from; t < c.to; t += 6 * 3600) {
      if (zone.OffsetAt(t) == zone.OffsetAt(t + 6 * 3600)) continue;
      int64_t lo = t, hi = t + 6 * 3600;  // offsets differ at lo and hi
      while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        (zone.OffsetAt(mid) == zone.OffsetAt(lo) ? lo : hi) = mid;
      }
      changes.push_back(hi);
    }
    ASSERT_FALSE(changes.empty());
    int64_t checked = 0;
    for (const int64_t change : changes) {
      // The readings near the change as UTC, and the local readings on either side of it.
      for (const int64_t centre :
           {change, change + zone.OffsetAt(change - 1), change + zone.OffsetAt(change)}) {
        for (int64_t wall = centre - 1200; wall <= centre + 1200; ++wall) {
          ASSERT_EQ(zone.FromWall(wall), reference(wall)) << "wall " << wall;
          ++checked;
        }
        // Backwards too, and one hour apart: each second starts from another remembered span.
        for (int64_t wall = centre + 1200; wall >= centre - 1200; wall -= 7) {
          ASSERT_EQ(zone.FromWall(wall), reference(wall)) << "wall " << wall;
          ASSERT_EQ(zone.FromWall(wall + 3600), reference(wall + 3600)) << "wall " << wall + 3600;
        }
      }
    }
    EXPECT_GT(checked, 0);
  }
}

// Zones made under different TZ values do not share what one of them remembered.
TEST(ParseTest, LocalZonesAreToldApart) {
  const int64_t wall = 1720000000;  // July 2024
  int64_t berlin = 0, chicago = 0;
  {
    ScopedTZ tz("Europe/Berlin");
    berlin = Zone::Local().FromWall(wall);
  }
  {
    ScopedTZ tz("America/Chicago");
    chicago = Zone::Local().FromWall(wall);
  }
  EXPECT_EQ(berlin, wall - 7200);
  EXPECT_EQ(chicago, wall + 5 * 3600);
}

// The real Exim sample: timestamps are America/Chicago wall-clock times.
TEST(ParseTest, RealEximLog) {
  Result<std::string> data = ReadFile(testutil::FixturesDir() + "/exim/mainlog-sample.log");
  if (!data) GTEST_SKIP() << data.error().Text();
  ScopedTZ tz("America/Chicago");
  const Zone zone = Zone::Local();

  int lines = 0;
  int accepted = 0;
  std::map<std::string, int> perAccount;
  std::string_view rest = *data;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    ++lines;
    const std::optional<Event> ev = Parse(line, zone);
    if (!ev) continue;
    ++accepted;
    ++perAccount[ev->Account];
    EXPECT_TRUE(ev->SrcIP.empty()) << line;  // every address carries its port
    for (const std::string& r : ev->Recipients) EXPECT_NE(r.find('@'), std::string::npos);
  }
  EXPECT_EQ(lines, 397);
  EXPECT_EQ(accepted, 89);
  EXPECT_EQ(perAccount["site2"], 22);
  EXPECT_EQ(perAccount["news@site1.test"], 22);
  EXPECT_EQ(perAccount["root"], 11);
  EXPECT_EQ(perAccount["mailman"], 5);

  // The line whose subject holds escaped quotes and a marker.
  const std::optional<Event> ev = Parse(
      "2026-12-12 08:26:48 1xcO3k-0001Bw-2j <= site3@vm U=site3 P=local S=4978 T=\"He said "
      "\\\"hi\\\" <= read this\" from <site3@vm> for priya.perez@shop.example.co.uk "
      "james.perez@comcast.net olga.johnson93@outlook.com site4@vm",
      zone);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Account, "site3");
  EXPECT_EQ(ev->Size, 4978);
  EXPECT_EQ(ev->Time.Sec, 1797085608);  // 2026-12-12 14:26:48 UTC
  EXPECT_EQ(ev->Recipients.size(), 4u);
}

}  // namespace
}  // namespace ravlin::mailshield
