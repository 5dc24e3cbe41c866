/*
 * Tests for the text logger. `Format` is checked directly against a fixed time point with the time
 * zone pinned. `AppendLogText`'s quoting rule is checked on its own and again through the message.
 * The `written` helper runs a `TextLogger` on a pipe with an injected clock to check whole written
 * lines and debug gating, and a file shared by threads shows that long concurrent lines are never
 * interleaved.
 */
#include "internal/base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/base/testutil.h"

namespace ravlin {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// 2026-07-04T08:15:00Z plus 123.9 ms.
const system_clock::time_point kAt =
    system_clock::time_point(seconds(1783152900)) + std::chrono::microseconds(123900);

TEST(LogTest, FormatWritesTimeLevelMsgAndFieldsInOrder) {
  testutil::ScopedTZ tz("Europe/Berlin");
  const Field fields[] = {{"version", "20260704"}, {"server", "web01.example.com"},
                          {"dry_run", true},       {"soft", 0.7},
                          {"count", 42},           {"err", Error("executor: invalid IP")}};
  EXPECT_EQ(TextLogger::Format(kAt, Level::Info, "ravlin-agent starting", fields),
            "time=2026-07-04T10:15:00.123+02:00 level=INFO msg=\"ravlin-agent starting\" "
            "version=20260704 server=web01.example.com dry_run=true soft=0.7 count=42 "
            "err=\"executor: invalid IP\"\n");
}

TEST(LogTest, FormatTimeHasThreeDigitsAndZForUtc) {
  testutil::ScopedTZ tz("UTC");
  const system_clock::time_point whole(seconds(1783152900));
  // With no fields the line ends right after the message, and a one-word message stays bare.
  EXPECT_EQ(TextLogger::Format(whole, Level::Warn, "heartbeat", {}),
            "time=2026-07-04T08:15:00.000Z level=WARN msg=heartbeat\n");
  // Taking 1 ms from a whole second borrows into the previous second and minute, so the fraction
  // stays three digits at its top end too.
  EXPECT_EQ(TextLogger::Format(whole - milliseconds(1), Level::Error, "x", {}),
            "time=2026-07-04T08:14:59.999Z level=ERROR msg=x\n");
}

// A value stays bare unless it is empty or holds a space, "=", a double quote, a control byte,
// invalid UTF-8 or non-printable Unicode. Inside quotes, a quote or a backslash is escaped, but a
// backslash alone never forces quoting.
TEST(LogTest, TextValuesAreQuotedOnlyWhenNeeded) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "web01", "web01"},
      {"path and punctuation bare", "/home/u/public_html/x.php", "/home/u/public_html/x.php"},
      {"backslash alone stays bare", R"(a\b)", R"(a\b)"},
      {"apostrophe bare", "it's", "it's"},
      {"printable UTF-8 bare", "m\xc3\xbcller", "m\xc3\xbcller"},
      {"real U+FFFD is printable", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"empty", "", R"("")"},
      {"space", "a b", R"("a b")"},
      {"equals", "k=v", R"("k=v")"},
      {"double quote", "say \"hi\"", R"("say \"hi\"")"},
      {"quote with backslash escapes both", "a\"\\", R"("a\"\\")"},
      {"line feed", "a\nb", R"("a\nb")"},
      {"tab", "a\tb", R"("a\tb")"},
      {"DEL", "a\x7f", R"("a\x7f")"},
      {"invalid UTF-8", "a\xff", R"("a\xff")"},
      {"no-break space",
       "a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},
      {"zero-width space", "a\xe2\x80\x8b", R"("a\u200b")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendLogText(out, c.in);
    EXPECT_EQ(out, c.want);
    // The message follows the same rule.
    const std::string line = TextLogger::Format(kAt, Level::Info, c.in, {});
    // With no fields after it, the message must be followed directly by the line feed, so this
    // search pins its exact quoted form.
    EXPECT_NE(line.find(" msg=" + c.want + "\n"), std::string::npos) << line;
  }
}

TEST(LogTest, NumbersAndBooleansUseTheirNaturalForms) {
  testutil::ScopedTZ tz("UTC");
  struct Case {
    const char* name;
    LogValue in;
    std::string want;
  };
  // Doubles take their shortest round-trip form: whole values lose any ".0", 1e21 switches to
  // exponent form, and NaN is spelled "NaN". Error values are quoted like any text.
  const Case cases[] = {
      {"negative int", -7, "-7"},
      {"int64 min", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {"size_t", size_t{3}, "3"},
      {"false", false, "false"},
      {"shortest double", 0.1 + 0.2, "0.30000000000000004"},
      {"whole double", 2.0, "2"},
      {"rounded two decimals", 0.13, "0.13"},
      {"minus one", -1.0, "-1"},
      {"large double", 1e21, "1e+21"},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {"error text quoted", Error("governor: work deferred"), R"("governor: work deferred")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Field f[] = {{"v", c.in}};
    const std::string line = TextLogger::Format(kAt, Level::Info, "m", f);
    EXPECT_EQ(line, "time=2026-07-04T08:15:00.123Z level=INFO msg=m v=" + c.want + "\n");
  }
}

// What a TextLogger on a pipe, with the clock at kAt, writes while `body` runs.
std::string written(const std::function<void(TextLogger&)>& body) {
  int fds[2];
  // The returned text matches no expected line, so a failed pipe fails the calling test rather
  // than passing silently.
  if (pipe(fds) != 0) return "pipe failed";
  {
    // Nothing is read until `body` returns, so `body` must write less than the pipe buffers, or
    // its write blocks for good. The inner block destroys the logger before `fds[1]` is closed.
    TextLogger log(fds[1], [] { return kAt; });
    body(log);
  }
  // Closing the write end is what lets the read loop below see end of file instead of waiting
  // forever.
  close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return got;
}

TEST(LogTest, LogWritesOneLineWithTheInjectedClock) {
  testutil::ScopedTZ tz("UTC");
  EXPECT_EQ(
      written([](TextLogger& log) { log.Warn("mailshield: emit failed", {{"account", "bob"}}); }),
      "time=2026-07-04T08:15:00.123Z level=WARN msg=\"mailshield: emit failed\" account=bob\n");
}

// Debug is off by default, so the first line is dropped. Only the line written after
// `SetDebug(true)` appears.
TEST(LogTest, DebugLinesAreWrittenOnlyWhenEnabled) {
  testutil::ScopedTZ tz("UTC");
  EXPECT_EQ(written([](TextLogger& log) {
              log.Debug("dropped", {{"n", 1}});
              log.SetDebug(true);
              log.Debug("file allowed", {{"path", "/x"}});
            }),
            "time=2026-07-04T08:15:00.123Z level=DEBUG msg=\"file allowed\" path=/x\n");
}

TEST(LogTest, ConcurrentLinesStayWhole) {
  testutil::TempDir dir;
  const std::string path = dir.Join("log");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  ASSERT_GE(fd, 0);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  {
    // The threads vector is declared after the logger, so it is destroyed first. Each jthread
    // therefore joins before the logger goes away and the file is closed.
    TextLogger log(fd);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        // Lines far longer than PIPE_BUF, so a split write would show.
        const std::string payload(20000, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) log.Info("tick", {{"t", t}, {"i", i}, {"p", payload}});
      });
    }
  }
  close(fd);
  const std::optional<std::string> data = testutil::ReadFileOpt(path);
  ASSERT_TRUE(data.has_value());
  std::istringstream in(*data);
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    const size_t p = line.find(" p=");
    ASSERT_NE(p, std::string::npos);
    const std::string payload = line.substr(p + 3);
    ASSERT_EQ(payload.size(), 20000u);
    ASSERT_EQ(payload.find_first_not_of(payload[0]), std::string::npos);
    // Thread t writes the letter 'a'+t, so the payload's letter maps back to the digit t. A
    // mismatch would mean pieces of two lines were mixed.
    ASSERT_NE(line.find(std::string(" t=") + static_cast<char>('0' + (payload[0] - 'a')) + " "),
              std::string::npos);
  }
  // The count catches lost or extra lines, which the per-line checks alone would miss.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace ravlin
