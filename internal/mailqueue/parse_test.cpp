/*
 * Tests the Exim queue listing parser. Header matching is checked against shared hex vectors and
 * against an RE2 reference pattern on thousands of randomly mutated lines. The age and size
 * converters are checked at their edge and overflow cases. Whole listings are parsed from a
 * fixture and from small inline texts. The streaming ScanQueue and QueueScanner must report the
 * same messages as ParseQueue, whatever size the pieces are fed in. Fixture text comes through
 * fixture(), so an unreadable fixture fails the test but still yields text to work on.
 */
#include "internal/mailqueue/parse.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <limits>
#include <random>

#include "internal/base/files.h"
#include "internal/base/testutil.h"

namespace ravlin::mailqueue {
namespace {

// The saturation value that ageToMin and sizeToBytes return when a result overflows int64_t.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Reads a file from the fixtures' exim directory. A read failure is recorded as a non-fatal
// failure and gives an empty string, so the calling test runs on and reports its own mismatches.
std::string fixture(const std::string& name) {
  Result<std::string> text = ReadFile(testutil::FixturesDir() + "/exim/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

// The header pattern run by a regular-expression engine, bytes read as Latin-1.
class ReferencePattern {
 public:
  // Optional leading white space, a digit run, a unit from s/m/h/d, a size token, an id token,
  // then a sender between angle brackets that holds no '>'. Latin-1 makes every byte, including
  // 0xff and NUL, one character, so no input is rejected as bad UTF-8.
  ReferencePattern() : re_(R"(^\s*(\d+)([smhd])\s+(\S+)\s+(\S+)\s+<([^>]*)>)", options()) {}

  std::optional<Header> Match(std::string_view line) const {
    re2::StringPiece text(line.data(), line.size());
    re2::StringPiece g[6];
    // Group 0 is the whole match. End is the offset just past its closing '>', counted from the
    // line's start, so text after the sender, such as a frozen marker, lies outside it.
    if (!re_.Match(text, 0, text.size(), RE2::UNANCHORED, g, 6)) return std::nullopt;
    auto view = [](re2::StringPiece p) { return std::string_view(p.data(), p.size()); };
    return Header{.Age = view(g[1]),
                  .Unit = view(g[2]),
                  .Size = view(g[3]),
                  .ID = view(g[4]),
                  .Sender = view(g[5]),
                  .End = static_cast<size_t>(g[0].data() + g[0].size() - line.data())};
  }

 private:
  static RE2::Options options() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }
  RE2 re_;
};

// Only records with rule "mailqueue-header" are used. The span must start at 0 because the pattern
// is tied to the line start. Counting them in `seen` keeps a vectors file without such records
// from passing vacuously.
TEST(ParseTest, HeaderMatchesSharedVectors) {
  const std::vector<Json> all = testutil::ReadVectors("signatures.jsonl");
  if (all.empty()) GTEST_SKIP() << "no vectors";
  int seen = 0;
  for (const Json& v : all) {
    if (v.value("rule", "") != "mailqueue-header") continue;
    ++seen;
    SCOPED_TRACE(v.value("id", ""));
    const std::string in = testutil::HexDecode(v.at("in_hex").get<std::string>());
    const std::optional<Header> h = matchHeader(in);
    // A wrong match/no-match outcome ends the whole test at once, since the group checks below
    // would have nothing to compare.
    ASSERT_EQ(h.has_value(), v.at("match").get<bool>());
    if (!h) continue;
    EXPECT_EQ(v.at("span")[0].get<size_t>(), 0u);
    EXPECT_EQ(h->End, v.at("span")[1].get<size_t>());
    const Json& g = v.at("groups_hex");
    EXPECT_EQ(h->Age, testutil::HexDecode(g[0].get<std::string>()));
    EXPECT_EQ(h->Unit, testutil::HexDecode(g[1].get<std::string>()));
    EXPECT_EQ(h->Size, testutil::HexDecode(g[2].get<std::string>()));
    EXPECT_EQ(h->ID, testutil::HexDecode(g[3].get<std::string>()));
    EXPECT_EQ(h->Sender, testutil::HexDecode(g[4].get<std::string>()));
  }
  EXPECT_GT(seen, 0);
}

// Each line is judged by matchHeader and by the reference pattern, and both must agree on the
// outcome and on every group and End.
TEST(ParseTest, HeaderAgreesWithRegularExpressionOnMutatedLines) {
  // Lines built from the pieces a header is made of, so that most of them come close to the
  // shape and fail or match at every position.
  const std::vector<std::string> pieces = {
      " ",  "  ", "\t",   "\n",       "\r",     "\f",
      "\v", "0",  "25",   "999",      "m",      "s",
      "h",  "d",  "M",    "x",        "2.9K",   "1rABCD-0001Xy-7Q",
      "<",  ">",  "<>",   "<a@b>",    "a@b",    "*** frozen ***",
      "D ", "-",  "\xff", "\xc2\xa0", "(user)", std::string(1, '\0')};
  const ReferencePattern ref;
  // A fixed seed makes the same 20000 lines come up on every run, so a failure can be reproduced.
  std::mt19937 rng(20260704);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> len(1, 12);
  // An ASSERT inside this lambda returns only from the lambda, which is why the loop checks
  // HasFatalFailure after each call.
  auto compare = [&](const std::string& line) {
    const std::optional<Header> got = matchHeader(line);
    const std::optional<Header> want = ref.Match(line);
    ASSERT_EQ(got.has_value(), want.has_value()) << testing::PrintToString(line);
    if (!got) return;
    EXPECT_EQ(got->Age, want->Age);
    EXPECT_EQ(got->Unit, want->Unit);
    EXPECT_EQ(got->Size, want->Size);
    EXPECT_EQ(got->ID, want->ID);
    EXPECT_EQ(got->Sender, want->Sender);
    EXPECT_EQ(got->End, want->End);
  };
  int matched = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string line;
    // Half of the lines start from a real header and get pieces spliced in.
    if (i % 2 == 0) line = " 7h  1.0K 1xdB9D-0001tm-2X <site5@vm> *** frozen ***";
    for (int n = len(rng); n > 0; --n) {
      const std::string& p = pieces[pick(rng)];
      // The position ranges over 0..size inclusive, so a piece can also be appended at the end.
      const size_t at = line.empty() ? 0 : rng() % (line.size() + 1);
      line.insert(at, p);
    }
    compare(line);
    if (HasFatalFailure()) return;
    // Counts reference matches for the bounds checked after the loop: between 2000 and 18000 of
    // the 20000 lines.
    matched += ref.Match(line).has_value();
  }
  const std::string sample = fixture("queue-sample.txt");
  // Splits the fixture at '\n'. A last line without a line feed runs to the text's end, and then
  // nl equals size, so pos becomes size + 1 and the loop stops.
  for (size_t pos = 0, nl; pos < sample.size(); pos = nl + 1) {
    nl = sample.find('\n', pos);
    if (nl == std::string::npos) nl = sample.size();
    compare(sample.substr(pos, nl - pos));
  }
  // Both outcomes must be well represented for the comparison to mean anything.
  EXPECT_GT(matched, 2000);
  EXPECT_LT(matched, 18000);
}

// Seconds truncate to whole minutes (45s gives 0). Empty or non-digit input gives 0, and leading
// zeros are accepted. For example, 6405119470038038 days is 9223372036854774720 minutes; one more
// day adds 1440 and passes INT64_MAX, so the result saturates to kMax.
TEST(ParseTest, AgeToMinutes) {
  struct Case {
    const char* digits;
    const char* unit;
    int64_t want;
  };
  const Case cases[] = {
      {"45", "s", 0},
      {"25", "m", 25},
      {"3", "h", 180},
      {"2", "d", 2880},
      {"0", "d", 0},
      {"007", "m", 7},
      {"", "m", 0},
      {"1x", "m", 0},
      {"6405119470038038", "d", 9223372036854774720},  // the largest day count that fits
      {"6405119470038039", "d", kMax},
      {"99999999999999999999", "d", kMax},
      {"99999999999999999999", "s", 0},
      {"9223372036854775807", "m", kMax},
      {"9223372036854775808", "m", kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.digits) + c.unit);
    EXPECT_EQ(ageToMin(c.digits, c.unit), c.want);
  }
}

// K, M and G are powers of 1024 in either case, and fractions truncate toward zero: 2.9K is
// 2969.6, giving 2969, and -0.4 gives 0. Surrounding spaces and exponents are accepted. Trailing
// letters, hex, inf, nan and non-finite values give 0, while finite overflow saturates to the
// int64 limits.
TEST(ParseTest, SizeToBytes) {
  struct Case {
    const char* token;
    int64_t want;
  };
  const Case cases[] = {
      {"2.9K", 2969},
      {"1.2M", 1258291},
      {"512", 512},
      {"725", 725},
      {"15K", 15360},
      {"  16K ", 16384},
      {"4.8k", 4915},
      {"1m", 1048576},
      {"2G", 2147483648},
      {"1.5g", 1610612736},
      {"", 0},
      {"   ", 0},
      {"K", 0},
      {"abc", 0},
      {"1.2.3K", 0},
      {"12KB", 0},
      {"1e3", 1000},
      {".5K", 512},
      {"5.K", 5120},
      {"+2K", 2048},
      {"+-2K", 0},
      {"-1K", -1024},
      {"-0.4", 0},
      {"inf", 0},
      {"-infK", 0},
      {"nan", 0},
      {"0x10", 0},
      {"1e400", 0},
      {"1e30G", kMax},
      {"-1e30G", std::numeric_limits<int64_t>::min()},
      {"9007199254740992", 9007199254740992},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(sizeToBytes(c.token), c.want);
  }
  // The length is given explicitly so the embedded NUL stays in the token, and a token holding it
  // gives 0.
  EXPECT_EQ(sizeToBytes(std::string_view("2\0K", 3)), 0);
}

// Checks the count, fields of chosen messages, and totals of frozen messages and empty-sender
// (bounce, "<>") messages in the fixture.
TEST(ParseTest, ParsesRealListing) {
  const std::vector<Msg> msgs = ParseQueue(fixture("queue-sample.txt"));
  ASSERT_EQ(msgs.size(), 42u);

  const Msg& first = msgs[0];
  EXPECT_EQ(first.ID, "1xcMQ3-0001Bk-2W");
  EXPECT_EQ(first.AgeMin, 61 * 60);
  EXPECT_EQ(first.SizeBytes, 4915);  // 4.8K
  EXPECT_EQ(first.Sender, "root@vm");
  EXPECT_EQ(first.Recipients, std::vector<std::string>{"admin@example.net"});
  EXPECT_FALSE(first.Frozen);

  // Delivered recipients ("D ...") are left out, the pending ones kept in order.
  const Msg& mixed = msgs[5];
  EXPECT_EQ(mixed.ID, "1xcO3k-0001Bw-2j");
  EXPECT_EQ(mixed.Recipients,
            (std::vector<std::string>{"james.perez@comcast.net", "olga.johnson93@outlook.com"}));

  int frozen = 0, bounces = 0;
  for (const Msg& m : msgs) {
    frozen += m.Frozen;
    bounces += m.Sender.empty();
  }
  EXPECT_EQ(frozen, 10);
  EXPECT_EQ(bounces, 4);

  const Msg& frozenBounce = msgs[38];
  EXPECT_EQ(frozenBounce.ID, "1xdHzt-0002qm-1q");
  EXPECT_EQ(frozenBounce.Sender, "");
  EXPECT_TRUE(frozenBounce.Frozen);
  EXPECT_EQ(frozenBounce.AgeMin, 0);
  EXPECT_EQ(frozenBounce.SizeBytes, 2252);  // 2.2K

  const Msg& last = msgs.back();
  EXPECT_EQ(last.ID, "1xdHzu-000303-0e");
  EXPECT_EQ(last.SizeBytes, 16384);
  EXPECT_FALSE(last.Frozen);
}

// One expected message. frozen defaults to false, so most cases below leave it out.
struct Expect {
  std::string id;
  std::string sender;
  std::vector<std::string> rcpts;
  bool frozen = false;
};

// The cases pin down the line rules. A white-space-only line closes the message, and lines after
// it are dropped until the next header. A line that fails the header pattern counts as a recipient
// of the open message. Lines starting "D ", "--" lines and words without '@' are not recipients,
// but "Dx@y" is.
TEST(ParseTest, ListingShapes) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Expect> want;
  };
  const Case cases[] = {
      {"two messages separated by a blank line",
       "25m  2.9K 1a-1 <a@x>\n          r1@y\n\n 3h   512 1a-2 <b@x>\n          r2@y\n\n",
       {{"1a-1", "a@x", {"r1@y"}}, {"1a-2", "b@x", {"r2@y"}}}},
      {"a header right after recipients starts a new message",
       "25m 1K 1a-1 <a@x>\n  r1@y\n25m 1K 1a-2 <b@x>\n  r2@y\n",
       {{"1a-1", "a@x", {"r1@y"}}, {"1a-2", "b@x", {"r2@y"}}}},
      {"frozen marker on the header line",
       " 7h 1K 1a-1 <a@x> *** frozen ***\n  r@y\n",
       {{"1a-1", "a@x", {"r@y"}, true}}},
      {"frozen marker on a line of its own",
       " 7h 1K 1a-1 <a@x>\n  *** frozen ***\n  r@y\n",
       {{"1a-1", "a@x", {"r@y"}, true}}},
      {"frozen marker before the header belongs to no message",
       "*** frozen ***\n 7h 1K 1a-1 <a@x>\n  r@y\n",
       {{"1a-1", "a@x", {"r@y"}}}},
      {"delivered, noted and address-less lines are not recipients",
       "1m 1K 1a-1 <a@x>\n        D done@y\n  -- note@y\n  localuser\n  D\n  Dx@y\n",
       {{"1a-1", "a@x", {"Dx@y"}}}},
      {"recipient lines before the first header are ignored",
       "  early@y\nnoise\n1m 1K 1a-1 <a@x>\n  r@y\n",
       {{"1a-1", "a@x", {"r@y"}}}},
      {"bounce sender", "0m 2.2K 1a-1 <>\n  r@y\n", {{"1a-1", "", {"r@y"}}}},
      {"an extra token before the sender is a line of the previous message",
       "1m 1K 1a-1 <a@x>\n25m 2.9K 1a-2 (user) <b@x>\n  r@y\n",
       {{"1a-1", "a@x", {"25m 2.9K 1a-2 (user) <b@x>", "r@y"}}}},
      {"last line without a line feed",
       "1m 1K 1a-1 <a@x>\n  r1@y\n  r2@y",
       {{"1a-1", "a@x", {"r1@y", "r2@y"}}}},
      {"header alone without a line feed", "1m 1K 1a-1 <a@x>", {{"1a-1", "a@x", {}}}},
      {"carriage returns",
       "1m 1K 1a-1 <a@x>\r\n  r@y\r\n\r\n2m 1K 1a-2 <b@x>\r\n",
       {{"1a-1", "a@x", {"r@y"}}, {"1a-2", "b@x", {}}}},
      {"blank line of white space only closes the message",
       "1m 1K 1a-1 <a@x>\n \t\v\f\r\nr@y\n",
       {{"1a-1", "a@x", {}}}},
      {"recipients are trimmed", "1m 1K 1a-1 <a@x>\n\t  r@y \t\n", {{"1a-1", "a@x", {"r@y"}}}},
      {"sender keeps its spaces and case", "1m 1K 1a-1 < Bob@X >\n", {{"1a-1", " Bob@X ", {}}}},
      {"empty text", "", {}},
      {"only line feeds", "\n\n\n", {}},
      {"not a listing", "exim: permission denied\nSegmentation fault\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Msg> got = ParseQueue(c.text);
    // The count is asserted before the index loop so that loop never reads past either vector; a
    // wrong count ends the whole test at this case.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].ID, c.want[i].id);
      EXPECT_EQ(got[i].Sender, c.want[i].sender);
      EXPECT_EQ(got[i].Recipients, c.want[i].rcpts);
      EXPECT_EQ(got[i].Frozen, c.want[i].frozen);
    }
  }
}

// MsgView carries the raw size token, so it is converted with sizeToBytes for the comparison. `i`
// counts callbacks and must end equal to the message count.
TEST(ParseTest, ScanQueueSeesTheSameMessagesAsParseQueue) {
  const std::string text = fixture("queue-sample.txt");
  const std::vector<Msg> msgs = ParseQueue(text);
  size_t i = 0;
  ScanQueue(text, [&](const MsgView& v) {
    ASSERT_LT(i, msgs.size());
    EXPECT_EQ(v.ID, msgs[i].ID);
    EXPECT_EQ(v.Sender, msgs[i].Sender);
    EXPECT_EQ(sizeToBytes(v.Size), msgs[i].SizeBytes);
    EXPECT_EQ(v.AgeMin, msgs[i].AgeMin);
    EXPECT_EQ(v.Recipients->size(), msgs[i].Recipients.size());
    EXPECT_EQ(v.Frozen, msgs[i].Frozen);
    ++i;
  });
  EXPECT_EQ(i, msgs.size());
}

// The listing arrives through a pipe in pieces of any size: each size gives the messages of
// the whole text, lines cut at a piece boundary included.
TEST(ParseTest, QueueScannerGivesTheSameMessagesForEveryPieceSize) {
  // The appended message ends with a recipient that has no line feed, so only Finish can complete
  // it; that is why one message more than ParseQueue finds in the bare fixture is expected.
  const std::string text = fixture("queue-sample.txt") + " 3m 1K 1xEND-000000-00 <last@x>\n  r@y";
  // Folds every field and recipient into one string, so a failing comparison shows whole messages
  // side by side.
  auto describe = [](const MsgView& v) {
    std::string d = std::string(v.ID) + "|" + std::string(v.Sender) + "|" +
                    std::to_string(v.AgeMin) + "|" + std::string(v.Size) + "|" +
                    (v.Frozen ? "F" : "-") + "|" + std::to_string(v.RecipientCount);
    for (std::string_view r : *v.Recipients) d += "|" + std::string(r);
    return d;
  };
  std::vector<std::string> whole;
  ScanQueue(text, [&](const MsgView& v) { whole.push_back(describe(v)); });
  ASSERT_EQ(whole.size(), ParseQueue(fixture("queue-sample.txt")).size() + 1);
  // Pieces of 1 to 3 bytes cut nearly every line, and 17 cuts at shifting offsets.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{17}, size_t{4096}}) {
    SCOPED_TRACE(piece);
    std::vector<std::string> got;
    QueueScanner scan([&](const MsgView& v) { got.push_back(describe(v)); }, true);
    // substr clamps the last piece to the bytes that remain.
    for (size_t at = 0; at < text.size(); at += piece) scan.Feed(std::string_view(text).substr(at, piece));
    scan.Finish();
    EXPECT_EQ(got, whole);
  }
}

}  // namespace
}  // namespace ravlin::mailqueue
