/*
 * Drives Module end to end against real temporary files. Each test writes an Exim-style main log,
 * and sometimes an offset or state file, then builds a module through the ModuleTest fixture and
 * calls pollOnce or Run. It then checks what came out in the offset file, the tracker, the
 * findings file, the recording logger, the status board and the fake holder. The fixture's clock
 * stands at hour 20 of day kD, the zone is UTC unless a test sets another, and the governor is
 * sampled idle in SetUp so its gate lets polls through. Many tests write "0" to the offset file
 * first, so the constructor does not skip what the log already holds.
 */
#include "internal/mailshield/mailshield.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/testutil.h"
#include "internal/governor/testutil.h"
#include "internal/mailshield/testutil.h"

namespace ravlin::mailshield {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testutil::ReadFileOpt;

// Seconds in a day. Tracker day keys are seconds divided by this, as in kD / kDay.
constexpr int64_t kDay = 86400;
// A whole number of days since the epoch, so kD is a midnight in UTC and kD / kDay is that day's
// key in the tracker's Days.
constexpr int64_t kD = 19787 * kDay;  // 2024-03-05 00:00:00 UTC

// "YYYY-MM-DD HH:MM:SS" of `t` in UTC, as the log writes it on a UTC machine.
std::string stamp(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  // gmtime_r gives the UTC fields whatever the process zone is. Under the fixture's UTC zone they
  // read back as the same instant; a test that switches zone writes its stamps literally instead.
  gmtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// One local submission by `account` to `rcpts`, with a subject, as Exim logs it.
std::string arrival(int64_t t, const std::string& account,
                    const std::vector<std::string>& rcpts = {"r@example.net"}) {
  // A local submission: the "<=" marker, the account in the sender address, in U= and in the from
  // address, and a subject with escaped quotes inside T="..." that the parser has to pass over.
  std::string line = stamp(t) + " 1rABCD-0001Xy-7Q <= " + account + "@vm U=" + account +
                     " P=local S=1075 T=\"Weekly \\\"report\\\" for you\" from <" + account +
                     "@vm> for";
  // Recipients follow "for", one space apart. The default gives a single recipient, so a burst
  // never raises the unique-recipient count.
  for (const std::string& r : rcpts) line += " " + r;
  return line + "\n";
}

// n arrivals by one account, `step` seconds apart from `start`. For example, burst(kD, 1, 50,
// "site") puts 50 messages in 50 seconds, which the default rules trip on at the 50th.
std::string burst(int64_t start, int64_t step, int n, const std::string& account) {
  std::string out;
  for (int i = 0; i < n; ++i) out += arrival(start + i * step, account);
  return out;
}

// Splits JSON Lines text. A trailing line feed adds no empty element because the loop stops once
// pos reaches the end, and empty text gives an empty vector.
std::vector<Json> parseLines(const std::string& text) {
  std::vector<Json> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    Result<Json> j = ParseJSON(text.substr(pos, nl - pos), "test");
    EXPECT_TRUE(j.has_value());
    if (j) out.push_back(*j);
    // A last line without a line feed: find returns npos, so substr took the rest and the loop
    // ends here.
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

// Appends as Exim does, so a module reading at the same time never sees the file shrink.
void append(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // ASSERT_TRUE in a void helper ends only this helper on failure; the calling test goes on.
  ASSERT_TRUE(out.good());
}

// A failed stat gives 0. WriteFileAtomic replaces the file through a rename, so a rewrite gives a
// new inode, and an unchanged inode shows the offset file was not written.
ino_t inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class ModuleTest : public ::testing::Test {
 protected:
  // Gives the governor one sample from the idle fake source before any poll asks its gate.
  void SetUp() override { gov_.sampleOnce(); }

  // Module reads cfg, the clock and the zone when it is built, so a test changes cfg or sets a
  // zone before calling make. `gov` replaces the fixture's idle governor when given.
  std::unique_ptr<Module> make(bool dryRun = true, Holder* h = nullptr, ReadLimits limits = {},
                               governor::Governor* gov = nullptr) {
    return std::make_unique<Module>(Options{.Rules = cfg,
                                            .LogPath = logPath,
                                            .OffsetPath = offsetPath,
                                            .StatePath = statePath,
                                            .Server = "web01",
                                            .DryRun = dryRun,
                                            .Now = clock,
                                            .Limits = limits,
                                            .Status = &board},
                                    gov ? *gov : gov_, emit, h, log);
  }
  // Settings with the log, offset and state files in `d`.
  Options in(const testutil::TempDir& d, bool dryRun = true) const {
    // Settings for a separate directory. They carry no status board, counters or limits, so those
    // stay at their defaults.
    return {.Rules = cfg,
            .LogPath = d.Join("log"),
            .OffsetPath = d.Join("offset"),
            .StatePath = d.Join("state.json"),
            .Server = "web01",
            .DryRun = dryRun,
            .Now = clock};
  }
  // A findings file that was never written reads as "", which parses to no findings.
  std::vector<Json> findings() const { return parseLines(ReadFileOpt(findingsPath).value_or("")); }

  // Declared first, so it is set before any member is built and restored after all of them are
  // destroyed.
  testutil::ScopedTZ tz_{"UTC"};
  testutil::TempDir dir;
  const std::string logPath = dir.Join("exim_mainlog");
  const std::string offsetPath = dir.Join("offset");
  const std::string statePath = dir.Join("state.json");
  const std::string findingsPath = dir.Join("findings.jsonl");
  governor::FakeLoadSource src_{governor::IdleSample()};
  governor::Governor gov_{governor::DefaultOptions(), src_};
  finding::Emitter emit{findingsPath};
  testutil::RecordingLogger log;
  StatusBoard board;
  FakeHolder holder;
  Config cfg = DefaultConfig();
  // A fixed now: used where a line carries no time, and for pruning after each poll.
  Clock clock = [] { return FromUnix(UnixTime{kD + 20 * 3600, 0}); };
};

TEST_F(ModuleTest, FirstStartSkipsTheExistingLog) {
  const std::string old = burst(kD + 3600, 1, 60, "site");
  testutil::WriteFile(logPath, old);
  auto m = make();
  // No offset file existed, so the constructor saved the log's current size and the 60 old lines
  // are never counted.
  EXPECT_EQ(ReadFileOpt(offsetPath), std::to_string(old.size()));
  m->pollOnce({});
  EXPECT_TRUE(findings().empty());
  EXPECT_FALSE(m->tracker().account("site").has_value());
  // Nothing new: the poll posts "no new lines" and writes neither offset nor state.
  ASSERT_EQ(board.Snapshot().size(), 1u);
  EXPECT_EQ(board.Snapshot()[0].Detail, "no new lines");

  // Fifty arrivals within an hour trip once, at the 50th.
  append(logPath, burst(kD + 7200, 1, 50, "site"));
  EXPECT_EQ(m->pollOnce({}), 1);
  EXPECT_EQ(findings().size(), 1u);
  const LastRun run = board.Snapshot().at(0);
  EXPECT_EQ(run.Task, "mailshield");
  EXPECT_EQ(run.Result, kRunOK);
  EXPECT_EQ(run.Detail, "50 messages, 1 trip");
}

TEST_F(ModuleTest, FirstStartWithoutLogReadsItFromTheBeginningLater) {
  // No log and no offset file: initOffset's stat fails and nothing is written, so the saved offset
  // later reads as 0.
  auto m = make();
  EXPECT_FALSE(ReadFileOpt(offsetPath).has_value());
  m->pollOnce({});  // log missing: skipped, with one warning for the outage
  m->pollOnce({});
  EXPECT_EQ(log.Count("mailshield: cannot open log"), 1u);
  // The log appears: with no saved offset it is read from its first byte, and the 50 lines trip.
  testutil::WriteFile(logPath, burst(kD, 1, 50, "site"));
  EXPECT_EQ(m->pollOnce({}), 1);
}

TEST_F(ModuleTest, PartialLastLineWaitsForItsLineFeed) {
  testutil::WriteFile(offsetPath, "0");
  const std::string full = arrival(kD, "site");
  const std::string line2 = arrival(kD + 1, "site");
  testutil::WriteFile(logPath, full + line2.substr(0, 20));
  auto m = make();
  m->pollOnce({});
  // The offset stops at the end of the last complete line. The 20 bytes of the second line wait,
  // uncounted.
  EXPECT_EQ(ReadFileOpt(offsetPath), std::to_string(full.size()));
  EXPECT_EQ(m->tracker().account("site")->HourCount, 1);

  append(logPath, line2.substr(20));
  // The line now ends with a line feed and is read whole from the saved offset, counted once.
  m->pollOnce({});
  EXPECT_EQ(ReadFileOpt(offsetPath), std::to_string(full.size() + line2.size()));
  EXPECT_EQ(m->tracker().account("site")->HourCount, 2);
}

TEST_F(ModuleTest, OnlyAPartialLineChangesNothing) {
  testutil::WriteFile(offsetPath, "0");
  testutil::WriteFile(logPath, "2024-03-05 00:00:00 id <= a@vm U=a for r@x");
  auto m = make();
  const ino_t before = inode(offsetPath);
  m->pollOnce({});
  // Only a partial line: the read moves nothing, so the poll writes no offset and saves no state.
  EXPECT_EQ(inode(offsetPath), before);
  EXPECT_FALSE(ReadFileOpt(statePath).has_value());
}

TEST_F(ModuleTest, TruncatedLogIsReadFromItsBeginning) {
  testutil::WriteFile(logPath, burst(kD, 1, 40, "old"));
  auto m = make();
  // The constructor saved the size of the 40-line log. The rewrite is smaller than that, so it is
  // read from 0, and the "old" lines skipped at the first start are never counted.
  testutil::WriteFile(logPath, burst(kD + 100, 1, 3, "site"));  // rotated: smaller than offset
  m->pollOnce({});
  EXPECT_EQ(m->tracker().account("site")->HourCount, 3);
  EXPECT_EQ(ReadFileOpt(offsetPath), std::to_string(burst(kD + 100, 1, 3, "site").size()));
}

// The agent stopped, the log was rotated and the new one grew past the old offset: the restart
// reads the rest of the old log under its new name, then the whole new one.
TEST_F(ModuleTest, RestartAfterRotationReadsTheOldLogsRestThenTheNewLog) {
  // An empty log: the constructor saves offset 0 with the file's identity, so a later restart can
  // find this file again after the rename.
  testutil::WriteFile(logPath, "");
  {
    auto m = make();
    append(logPath, burst(kD, 1, 3, "site"));
    // The poll writes the offset and identity files and saves the state before the module is
    // destroyed.
    m->pollOnce({});
    EXPECT_EQ(m->tracker().account("site")->HourCount, 3);
  }
  append(logPath, burst(kD + 10, 1, 2, "site"));
  ASSERT_EQ(rename(logPath.c_str(), (logPath + ".1").c_str()), 0);
  testutil::WriteFile(logPath, burst(kD + 20, 1, 20, "site"));
  auto m = make();
  m->pollOnce({});
  EXPECT_EQ(m->tracker().account("site")->HourCount, 2 + 20);  // hour windows start anew
  // 3 + 2 + 20 lines, each counted once: the two added to the renamed file are read from its saved
  // offset, then the new log from its start.
  EXPECT_EQ(m->tracker().account("site")->Days.at(kD / kDay), 3 + 2 + 20);
  // The saved offset now belongs to the new log: its full size.
  EXPECT_EQ(ReadFileOpt(offsetPath), std::to_string(burst(kD + 20, 1, 20, "site").size()));
}

TEST_F(ModuleTest, NoNewBytesWritesAndLogsNothing) {
  // The constructor's offset equals this size, so both polls find nothing.
  testutil::WriteFile(logPath, burst(kD, 1, 5, "site"));
  auto m = make();
  const ino_t before = inode(offsetPath);
  m->pollOnce({});
  m->pollOnce({});
  EXPECT_EQ(inode(offsetPath), before);
  EXPECT_FALSE(ReadFileOpt(statePath).has_value());
  // An empty poll logs nothing at all. Only a missing log or an error would.
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ModuleTest, OffsetFileReading) {
  const std::string line = arrival(kD, "site");
  const std::string size1 = std::to_string(line.size());
  struct Case {
    const char* name;
    std::string offset;
    int64_t counted;
  };
  // `counted` is the hour count after one poll over three identical lines. A valid offset past the
  // first line leaves 2. Every rejected form reads as 0 and gives 3, as does "past the end", which
  // the follower treats as a truncated log.
  const Case cases[] = {
      {"plain", size1, 2},
      {"white space and line feed", "  " + size1 + "\n", 2},
      {"letters", "abc", 3},
      {"number then letters", size1 + "x", 3},
      {"negative", "-" + size1, 3},
      {"plus sign", "+" + size1, 3},
      {"empty", "", 3},
      {"out of range", "99999999999999999999999", 3},
      {"past the end", "100000", 3},
      {"binary", std::string("\0\xff", 2), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir d;
    testutil::WriteFile(d.Join("log"), line + line + line);
    testutil::WriteFile(d.Join("offset"), c.offset);
    Module m(in(d), gov_, emit, nullptr, log);
    m.pollOnce({});
    EXPECT_EQ(m.tracker().account("site")->HourCount, c.counted);
    // Whatever the starting offset, the poll ends at the end of the three lines.
    EXPECT_EQ(ReadFileOpt(d.Join("offset")), std::to_string(3 * line.size()));
  }
}

// A trip late in the evening on a machine east of UTC: the identifier takes the UTC hour, the
// timestamp the local time with its offset.
TEST_F(ModuleTest, FindingIsWrittenByteForByte) {
  // Set before make, so the module's zone is this one and the literal stamps below are local
  // times.
  testutil::ScopedTZ kolkata("Asia/Kolkata");
  testutil::WriteFile(offsetPath, "0");
  std::string text;
  for (int i = 0; i < 50; ++i) {
    // Fifty lines stamped 23:30:00 to 23:30:49 local time. The account comes from A=login and
    // src_ip from the bracketed address, and the 50th line trips.
    text += "2024-03-05 23:30:" + std::string(i < 10 ? "0" : "") + std::to_string(i) +
            " 1rABCD-0001Xy-7Q <= news@example.com H=(client) [192.0.2.10] "
            "A=login:news@example.com S=2841 T=\"News\" for a@b.example\n";
  }
  testutil::WriteFile(logPath, text);
  // Not dry run: the finding says hold_requested, and the holder is asked.
  auto m = make(false, &holder);
  EXPECT_EQ(m->pollOnce({}), 1);
  // 23:30:49 at +05:30 is 18:00:49 UTC, so the identifier's hour bucket ends in 18, while ts keeps
  // the local time with its offset. baseline_daily is 0 with no history, and 300 is the default
  // hold.
  const std::string expected =
      "{\"account\":\"news@example.com\",\"action\":\"hold_requested\",\"baseline_daily\":0,"
      "\"dry_run\":false,\"hold_seconds\":300,\"hour_count\":50,"
      "\"id\":\"mail-shield-web01-news_example.com-rate-2024030518\",\"kind\":\"rate\","
      "\"metric\":\"outbound_rate\",\"module\":\"mail-shield\","
      "\"recommended_action\":\"Investigate account news@example.com for a compromised script "
      "or leaked SMTP credentials. RAVLIN would place a 300s mail-only hold (website stays "
      "online). Manual hold: hold the account's outbound mail in WHM; release after verifying. "
      "Also run: grep news@example.com /var/log/exim_mainlog | tail -50\",\"server\":\"web01\","
      "\"severity\":\"P1\",\"src_ip\":\"192.0.2.10\","
      "\"subject\":\"outbound rate 50/hr \u2265 threshold 50\","
      "\"ts\":\"2024-03-05T23:30:49+05:30\",\"ts_epoch\":1709661649,\"unique_recipients\":1}\n";
  EXPECT_EQ(ReadFileOpt(findingsPath), expected);
  const std::vector<testutil::LogLine> trips = log.WithMsg("mailshield trip");
  ASSERT_EQ(trips.size(), 1u);
  EXPECT_EQ(trips[0].Lvl, Level::Warn);
  EXPECT_EQ(trips[0].Fields,
            (std::vector<std::pair<std::string, std::string>>{{"account", "news@example.com"},
                                                              {"kind", "rate"},
                                                              {"severity", "P1"},
                                                              {"hour_count", "50"},
                                                              {"action", "hold_requested"}}));
  ASSERT_EQ(holder.Calls().size(), 1u);
  EXPECT_EQ(holder.Calls()[0].Account, "news@example.com");
  EXPECT_EQ(holder.Calls()[0].Reason, "outbound rate 50/hr \u2265 threshold 50");
  EXPECT_EQ(holder.Calls()[0].Severity, "P1");
  // The TTL is the rule's HoldSeconds turned into a duration by holdTTL.
  EXPECT_EQ(holder.Calls()[0].TTL, 300s);
}

TEST_F(ModuleTest, DryRunStillAsksTheHolder) {
  testutil::WriteFile(offsetPath, "0");
  testutil::WriteFile(logPath, burst(kD, 1, 50, "site"));
  // Set before make: the module copies cfg at construction.
  cfg.HoldSeconds = 900;
  auto m = make(true, &holder);
  m->pollOnce({});
  const std::vector<Json> f = findings();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]["action"], "would_hold");
  EXPECT_EQ(f[0]["dry_run"], true);
  EXPECT_EQ(f[0]["hold_seconds"], 900);
  ASSERT_EQ(holder.Calls().size(), 1u);
  // Dry run changes only the finding's action and dry_run fields: the holder still gets the full
  // 900s request.
  EXPECT_EQ(holder.Calls()[0].TTL, 900s);
  EXPECT_EQ(log.WithMsg("mailshield trip")[0].Get("action"), "would_hold");
}

// Records the trips it is told of, and what the holder had been asked by then.
class RecordingObserver : public TripObserver {
 public:
  explicit RecordingObserver(const FakeHolder& h) : holder_(h) {}
  void Tripped(const std::string& account, const std::string& findingID,
               const std::string& severity) override {
    // Notes how many hold requests the holder had seen when each trip was reported. "1" and "2"
    // below show each hold is asked for before its observer call.
    calls.push_back({account, findingID, severity, std::to_string(holder_.Calls().size())});
  }
  std::vector<std::vector<std::string>> calls;

 private:
  const FakeHolder& holder_;
};

TEST_F(ModuleTest, TheObserverHearsOfEveryTripAfterItsHoldWithTheFindingsID) {
  testutil::WriteFile(offsetPath, "0");
  // Two accounts, each tripping once; the second name shows that the observer gets the raw
  // account, not the sanitized one.
  testutil::WriteFile(logPath, burst(kD, 1, 50, "a") + burst(kD, 1, 50, "b+x@y"));
  RecordingObserver observer(holder);
  Module m(Options{.Rules = cfg,
                   .LogPath = logPath,
                   .OffsetPath = offsetPath,
                   .StatePath = statePath,
                   .Server = "web01",
                   .DryRun = true,
                   .Now = clock},
           gov_, emit, &holder, log, &observer);
  // The observer is passed straight to the constructor here: make has no parameter for it.
  EXPECT_EQ(m.pollOnce({}), 2);
  const std::vector<Json> f = findings();
  ASSERT_EQ(f.size(), 2u);
  ASSERT_EQ(observer.calls.size(), 2u);
  EXPECT_EQ(observer.calls[0], (std::vector<std::string>{"a", f[0]["id"], "P1", "1"}));
  EXPECT_EQ(observer.calls[1], (std::vector<std::string>{"b+x@y", f[1]["id"], "P1", "2"}));
}

TEST_F(ModuleTest, WithoutHolderTheFindingIsStillWritten) {
  testutil::WriteFile(offsetPath, "0");
  testutil::WriteFile(logPath, burst(kD, 1, 50, "site"));
  // No holder: handleTrip counts the trip as settled, and the finding still says hold_requested,
  // which depends only on dry-run mode.
  auto m = make(false, nullptr);
  m->pollOnce({});
  const std::vector<Json> f = findings();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]["action"], "hold_requested");
  EXPECT_EQ(f[0]["dry_run"], false);
}

TEST_F(ModuleTest, FiredIsLoggedOncePerPollWithItsCount) {
  testutil::WriteFile(offsetPath, "0");
  testutil::WriteFile(logPath,
                      burst(kD, 1, 50, "a") + burst(kD, 1, 50, "b") + burst(kD, 1, 50, "c"));
  auto m = make();
  EXPECT_EQ(m->pollOnce({}), 3);
  // The second poll finds no new lines, so it fires nothing and logs no "fired" line.
  EXPECT_EQ(m->pollOnce({}), 0);
  const std::vector<testutil::LogLine> fired = log.WithMsg("mailshield: fired");
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].Lvl, Level::Info);
  EXPECT_EQ(fired[0].Get("count"), "3");
}

TEST_F(ModuleTest, SanitizeKeepsIdentifierCharacters) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"box@domain", "box_domain"},
      {"a+b", "a_b"},
      {"Site.name-1_x", "Site.name-1_x"},
      {"Gr\xc3\xbc\xc3\x9f"
       "e",
       "Gr__e"},              // two-byte characters count once
      {"\xe2\x82\xac", "_"},  // three-byte character
      {"a\xff\xfe"
       "b",
       "a__b"},            // each invalid byte counts once
      {"\xe2\x82", "__"},  // truncated sequence
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize(c.in), c.out);
  }
}

TEST_F(ModuleTest, AccountIsSanitisedOnlyInTheIdentifier) {
  testutil::WriteFile(offsetPath, "0");
  std::string text;
  for (int i = 0; i < 50; ++i) {
    // The account comes from A=login, not from the sender x@y. Its '+' and '@' become '_' only in
    // the identifier.
    text += stamp(kD + i) + " id <= x@y A=login:a+b@c.example for r@x\n";
  }
  testutil::WriteFile(logPath, text);
  auto m = make();
  m->pollOnce({});
  const std::vector<Json> f = findings();
  ASSERT_EQ(f.size(), 1u);
  // The stamps fall in hour 00 of day kD in UTC, hence the bucket's last two digits.
  EXPECT_EQ(f[0]["id"], "mail-shield-web01-a_b_c.example-rate-2024030500");
  EXPECT_EQ(f[0]["account"], "a+b@c.example");
}

TEST_F(ModuleTest, SuggestedCommandQuotesAnUnusualAccount) {
  struct Case {
    std::string account, arg;
  };
  const Case cases[] = {
      {"site", "site"},
      {"box@domain.example", "box@domain.example"},
      {"a+b=c:d,e%f/g_h.i-j", "a+b=c:d,e%f/g_h.i-j"},
      {"x|reboot@evil", "'x|reboot@evil'"},
      {"x`id`$(id)@evil", "'x`id`$(id)@evil'"},
      {"it's", "'it'\\''s'"},
      {"-rf@evil", "-e '-rf@evil'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account);
    EXPECT_EQ(shellArg(c.account), c.arg);
  }
}

TEST_F(ModuleTest, GovernorDeferralIsLoggedAndCancellationIsSilent) {
  // A load of 8 on one CPU keeps the gate closed. The short MaxWait makes it give up after about
  // 20ms instead of waiting.
  governor::FakeLoadSource busy(governor::Sample{
      .Load1 = 8, .NormLoad1 = 8, .MemFreeFrac = 0.5, .CPUs = 1, .Available = true});
  governor::Options opt = governor::DefaultOptions();
  opt.MaxWait = 20ms;
  opt.DeferDelay = 5ms;
  governor::Governor gov(opt, busy);
  gov.sampleOnce();
  testutil::WriteFile(offsetPath, "0");
  testutil::WriteFile(logPath, burst(kD, 1, 50, "site"));
  auto m = make(true, nullptr, {}, &gov);

  std::stop_source stopped;
  // A stop already requested ends the poll before any read, silently, whether the state load or
  // the gate sees it first.
  stopped.request_stop();
  m->pollOnce(stopped.get_token());
  EXPECT_TRUE(log.Lines().empty());

  // Without the stop the gate defers: one warning, a deferred run posted, nothing read.
  m->pollOnce({});
  const std::vector<testutil::LogLine> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Lvl, Level::Warn);
  EXPECT_EQ(lines[0].Msg, "mailshield: deferred by governor");
  EXPECT_EQ(lines[0].Get("err"), "governor: work deferred, system under sustained load");
  // Still "0": a deferred poll neither reads the log nor writes the offset.
  EXPECT_EQ(ReadFileOpt(offsetPath), "0");
  EXPECT_TRUE(findings().empty());
}

TEST_F(ModuleTest, FailuresAreLoggedAndTheHoldIsStillRequested) {
  testutil::TempDir d;
  testutil::WriteFile(d.Join("log"), burst(kD, 1, 50, "site"));
  testutil::WriteFile(d.Join("offset"), "0");
  // The directory does not exist, so every emit fails.
  finding::Emitter broken(d.Join("missing/findings.jsonl"));
  // Retry stays at its default, so the trip is not settled and its cooldown is restored.
  holder.SetError(Error("executor: invalid account target"));
  Options opt = in(d, false);
  // The state save fails the same way.
  opt.StatePath = d.Join("missing/state.json");
  Module m(opt, gov_, broken, &holder, log);
  m.pollOnce({});

  ASSERT_EQ(log.Count("mailshield: emit failed"), 1u);
  EXPECT_EQ(log.WithMsg("mailshield: emit failed")[0].Lvl, Level::Error);
  const std::vector<testutil::LogLine> hold = log.WithMsg("mailshield: mail-hold request failed");
  ASSERT_EQ(hold.size(), 1u);
  EXPECT_EQ(hold[0].Lvl, Level::Error);
  EXPECT_EQ(hold[0].Get("account"), "site");
  EXPECT_EQ(hold[0].Get("err"), "executor: invalid account target");
  // Fifty lines trip once, and the failed hold is not asked for again within the same poll.
  EXPECT_EQ(holder.Calls().size(), 1u);
  ASSERT_EQ(log.Count("mailshield: could not persist state"), 1u);
  EXPECT_EQ(log.WithMsg("mailshield: could not persist state")[0].Lvl, Level::Warn);
  // The offset still advanced: the poll counts as done.
  EXPECT_EQ(ReadFileOpt(d.Join("offset")), std::to_string(burst(kD, 1, 50, "site").size()));
}

// The cooldown starts only once the hold is in force: a failed hold is asked for again at the
// next poll that brings more of the burst, once per poll, and a name the executor refuses for
// good starts the cooldown at once.
TEST_F(ModuleTest, FailedHoldIsRetriedAtTheNextPollWhileTheBurstLasts) {
  testutil::WriteFile(logPath, "");
  auto m = make(false, &holder);
  holder.SetError(Error("executor: could not write held accounts"));
  append(logPath, burst(kD, 1, 60, "site"));
  EXPECT_EQ(m->pollOnce({}), 1);  // the 50th message trips; the other ten wait for the next poll
  EXPECT_EQ(holder.Calls().size(), 1u);
  // 0: no cooldown was recorded while the hold was failing.
  EXPECT_EQ(m->tracker().account("site")->LastAlert, 0);

  holder.SetError(Error());
  append(logPath, burst(kD + 60, 1, 5, "site"));
  // retryNextPoll_ was cleared, so the first new line trips and the hold now succeeds. The
  // cooldown starts at that line's time.
  EXPECT_EQ(m->pollOnce({}), 1);
  EXPECT_EQ(holder.Calls().size(), 2u);
  EXPECT_EQ(m->tracker().account("site")->LastAlert, kD + 60);

  // Held: the cooldown now keeps the rest of the burst quiet.
  append(logPath, burst(kD + 120, 1, 30, "site"));
  EXPECT_EQ(m->pollOnce({}), 0);
  EXPECT_EQ(holder.Calls().size(), 2u);
  // Two findings: the failed trip and the retried one.
  EXPECT_EQ(findings().size(), 2u);

  // Retry false marks the name as refused for good, so handleTrip reports the trip settled.
  holder.SetError(Error("executor: invalid account target"), false);
  append(logPath, burst(kD, 1, 60, "other"));
  EXPECT_EQ(m->pollOnce({}), 1);
  // The cooldown started at the 50th line's time, the trip itself, despite the failed hold.
  EXPECT_EQ(m->tracker().account("other")->LastAlert, kD + 49);
  append(logPath, burst(kD + 60, 1, 5, "other"));
  EXPECT_EQ(m->pollOnce({}), 0);
  // No third request for "other": its cooldown keeps the next poll quiet.
  EXPECT_EQ(holder.Calls().size(), 3u);
}

// The position lives in the follower: an offset that cannot be saved costs only a restart's
// re-reading, never counting the same lines twice in one run.
TEST_F(ModuleTest, UnwritableOffsetIsLoggedAndTheLinesAreNotCountedTwice) {
  testutil::TempDir d;
  testutil::WriteFile(d.Join("log"), burst(kD, 1, 3, "site"));
  Options opt = in(d);
  opt.OffsetPath = d.Join("missing/offset");
  Module m(opt, gov_, emit, nullptr, log);  // the first start's offset cannot be saved either
  // The constructor's own write already failed here; later counts are measured from this.
  const size_t warned = log.Count("mailshield: could not write offset");
  // The first poll reads all three lines from 0 and fails to save the offset. The second finds
  // nothing new in memory and writes nothing.
  m.pollOnce({});
  m.pollOnce({});
  EXPECT_EQ(log.Count("mailshield: could not write offset"), warned + 1);
  EXPECT_EQ(m.tracker().account("site")->HourCount, 3);
  append(d.Join("log"), burst(kD + 10, 1, 2, "site"));
  m.pollOnce({});
  EXPECT_EQ(log.Count("mailshield: could not write offset"), warned + 2);
  // 3 + 2: the follower went on from its position in memory, never from the unsaved offset.
  EXPECT_EQ(m.tracker().account("site")->HourCount, 5);
}

// A generated log with planted incidents: only the rules' findings come out.
std::string plantedLog() {
  std::string log;
  // Three earlier days of history: quiet sends 2 a day, busy 20 a day.
  for (int day = 3; day >= 1; --day) {
    const int64_t d = kD - day * kDay;
    log += burst(d + 9 * 3600, 60, 2, "quiet");
    log += burst(d + 10 * 3600, 60, 20, "busy");
  }
  // An inbound SMTP arrival, a delivery and a completion line: traffic none of the rules may count
  // as a local account's outbound mail.
  log +=
      "2024-03-05 11:00:00 1rABCD-0001Xy-7Q <= in@remote.example H=mx [198.51.100.7] "
      "P=esmtp S=900 for site@vm\n";
  log += "2024-03-05 11:00:01 1rABCD-0001Xy-7Q => r@example.net F=<busy@vm> R=dnslookup\n";
  log += "2024-03-05 11:00:02 1rABCD-0001Xy-7Q Completed\n";
  // Thirty messages from quiet at 10s steps: the cold-start rule trips at the 30th, 12:00 + 29 ×
  // 10s = 12:04:50.
  log += burst(kD + 12 * 3600, 10, 30, "quiet");
  // Sixty from busy at 30s steps: the rate rule trips at the 50th.
  log += burst(kD + 13 * 3600, 30, 60, "busy");
  for (int i = 0; i < 5; ++i) {
    std::vector<std::string> rcpts;
    for (int k = 0; k < 25; ++k) rcpts.push_back("v" + std::to_string(i * 25 + k) + "@t.example");
    // Five messages of 25 distinct recipients each: the 4th brings 100 unique recipients, hence
    // hour_count 4 on that finding.
    log += arrival(kD + 14 * 3600 + i * 60, "sprayer", rcpts);
  }
  // Large bursts from system accounts. The test below shows root is never tracked.
  log += burst(kD + 15 * 3600, 1, 500, "root");
  log += burst(kD + 15 * 3600, 1, 100, "mailnull");
  return log;
}

TEST_F(ModuleTest, PlantedIncidentsGiveExactlyTheirFindings) {
  testutil::WriteFile(offsetPath, "0");
  testutil::WriteFile(logPath, plantedLog());
  auto m = make();
  EXPECT_EQ(m->pollOnce({}), 3);
  const std::vector<Json> f = findings();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0]["id"], "mail-shield-web01-quiet-cold_start-2024030512");
  EXPECT_EQ(f[0]["subject"], "quiet account (avg 2/day) suddenly sent 30 in the last hour");
  EXPECT_EQ(f[0]["severity"], "P1");
  EXPECT_EQ(f[0]["baseline_daily"], 2);
  EXPECT_EQ(f[0]["ts"], "2024-03-05T12:04:50Z");
  EXPECT_EQ(f[1]["id"], "mail-shield-web01-busy-rate-2024030513");
  EXPECT_EQ(f[1]["hour_count"], 50);
  EXPECT_EQ(f[1]["baseline_daily"], 20);
  EXPECT_EQ(f[2]["id"], "mail-shield-web01-sprayer-unique_recipients-2024030514");
  EXPECT_EQ(f[2]["severity"], "P2");
  EXPECT_EQ(f[2]["hour_count"], 4);
  EXPECT_EQ(f[2]["unique_recipients"], 100);
  EXPECT_EQ(f[2]["metric"], "outbound_unique_recipients");
  EXPECT_FALSE(m->tracker().account("root").has_value());
  EXPECT_FALSE(m->tracker().account("").has_value());
}

TEST_F(ModuleTest, RestartResumesFromTheOffsetAndKeepsHistoryAndCooldown) {
  testutil::WriteFile(offsetPath, "0");
  testutil::WriteFile(logPath, plantedLog());
  // The first module's poll saves the offset and the tracker's state, cooldowns included.
  make()->pollOnce({});
  ASSERT_EQ(findings().size(), 3u);

  auto again = make();  // the restarted agent
  append(logPath, burst(kD + 13 * 3600 + 1800, 1, 60, "busy"));
  // The state file carries busy's cooldown, so the sixty new lines trip nothing.
  EXPECT_EQ(again->pollOnce({}), 0);  // busy is still cooling down
  EXPECT_EQ(findings().size(), 3u);
  // 60 from the planted log plus 60 appended: the restart read only the new lines.
  EXPECT_EQ(again->tracker().account("busy")->Days.at(kD / kDay), 120);  // nothing re-read
  // Three earlier days plus today.
  EXPECT_EQ(again->tracker().account("quiet")->Days.size(), 4u);
}

TEST_F(ModuleTest, RealEximLogCountsItsAccountsWithoutTrips) {
  Result<std::string> sample = ReadFile(testutil::FixturesDir() + "/exim/mainlog-sample.log");
  // The fixture is optional: without it the test is skipped.
  if (!sample) GTEST_SKIP() << sample.error().Text();
  testutil::ScopedTZ chicago("America/Chicago");
  testutil::WriteFile(offsetPath, "0");
  testutil::WriteFile(logPath, *sample);
  auto m = make();
  EXPECT_EQ(m->pollOnce({}), 0);
  EXPECT_TRUE(findings().empty());
  auto total = [&](const std::string& account) {
    // An account's total over every day the tracker holds for it; 0 when it is not tracked.
    int64_t n = 0;
    const std::optional<Tracker::AccountView> view = m->tracker().account(account);
    if (!view) return n;
    for (const auto& [day, count] : view->Days) n += count;
    return n;
  };
  EXPECT_EQ(total("site2"), 22);
  EXPECT_EQ(total("news@site1.test"), 22);
  EXPECT_EQ(total("site3"), 11);
  EXPECT_EQ(total("site4"), 10);
  EXPECT_EQ(total("info@site2.test"), 6);
  EXPECT_EQ(total("Debian-exim"), 2);
  EXPECT_EQ(m->tracker().accountCount(), 6u);
  EXPECT_EQ(ReadFileOpt(offsetPath), std::to_string(sample->size()));
}

// Reading in chunks of any size gives what one read of the whole growth gives: the same
// events, the same offset, the same partial-line rule.
TEST_F(ModuleTest, ChunkSizeDoesNotChangeTheResult) {
  std::string text = plantedLog();
  // The s suffix keeps the embedded NUL; a plain literal would end there. The 3000-byte line holds
  // "<=" but is no arrival.
  text += "\x01\xff garbage <= \0 with NUL\n"s + std::string(3000, 'x') + " <= long\n";
  // Thirty bytes with no line feed, which no run may consume.
  text += arrival(kD + 16 * 3600, "site").substr(0, 30);  // partial last line
  struct Outcome {
    std::string offset, state, findings;
    uint64_t lines = 0, bytes = 0;
  };
  auto run = [&](ReadLimits limits) {
    testutil::TempDir d;
    testutil::WriteFile(d.Join("log"), text);
    testutil::WriteFile(d.Join("offset"), "0");
    finding::Emitter e(d.Join("findings.jsonl"));
    metrics::Counter lines, bytes;
    Options opt = in(d);
    opt.Limits = limits;
    opt.LogLines = &lines;
    opt.LogBytes = &bytes;
    Module m(opt, gov_, e, nullptr, log);
    m.pollOnce({});
    return Outcome{ReadFileOpt(d.Join("offset")).value_or("?"),
                   ReadFileOpt(d.Join("state.json")).value_or("?"),
                   ReadFileOpt(d.Join("findings.jsonl")).value_or("?"), lines.Value(),
                   bytes.Value()};
  };
  // One chunk and one line limit as large as the whole text: the reference every other chunk size
  // must match.
  const Outcome whole = run({.Chunk = text.size(), .MaxLine = text.size()});
  EXPECT_EQ(whole.offset, std::to_string(text.size() - 30));
  EXPECT_EQ(parseLines(whole.findings).size(), 3u);
  // Complete lines only: the partial last one is read at a later poll.
  EXPECT_EQ(whole.lines, static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')));
  EXPECT_EQ(whole.bytes, text.size() - 30);
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{100}, size_t{4096},
                       ReadLimits{}.Chunk}) {
    SCOPED_TRACE(chunk);
    const Outcome got = run({.Chunk = chunk, .MaxLine = ReadLimits{}.MaxLine});
    EXPECT_EQ(got.offset, whole.offset);
    EXPECT_EQ(got.state, whole.state);
    EXPECT_EQ(got.findings, whole.findings);
    EXPECT_EQ(got.lines, whole.lines);
    EXPECT_EQ(got.bytes, whole.bytes);
  }
}

TEST_F(ModuleTest, OverlongLinesAreConsumedButNotParsed) {
  for (size_t chunk : {size_t{16}, size_t{4096}}) {
    SCOPED_TRACE(chunk);
    testutil::TempDir d;
    // Longer than the 150-byte line limit, so it is passed over before the parser sees it.
    const std::string longLine =
        stamp(kD) + " id <= a@vm U=long for " + std::string(200, 'r') + "@x\n";
    const std::string text = arrival(kD, "site") + longLine + arrival(kD + 1, "site");
    testutil::WriteFile(d.Join("log"), text);
    testutil::WriteFile(d.Join("offset"), "0");
    testutil::RecordingLogger rec;
    Options opt = in(d);
    opt.Limits = {.Chunk = chunk, .MaxLine = 150};
    Module m(opt, gov_, emit, nullptr, rec);
    m.pollOnce({});
    EXPECT_EQ(m.tracker().account("site")->HourCount, 2);
    EXPECT_FALSE(m.tracker().account("long").has_value());
    // The passed-over line is still consumed: the offset covers the whole text.
    EXPECT_EQ(ReadFileOpt(d.Join("offset")), std::to_string(text.size()));
    const std::vector<testutil::LogLine> warn = rec.WithMsg("mailshield: skipped over-long line");
    ASSERT_EQ(warn.size(), 1u);
    // The warning gives the long line's start, just after the first arrival, and its length
    // without the line feed.
    EXPECT_EQ(warn[0].Get("offset"), std::to_string(arrival(kD, "site").size()));
    EXPECT_EQ(warn[0].Get("bytes"), std::to_string(longLine.size() - 1));
  }
}

TEST_F(ModuleTest, HostileLogContentNeverTripsOrCrashes) {
  testutil::WriteFile(offsetPath, "0");
  std::string text;
  // Every byte value, NUL and line feed included, before a marker: a line feed starts a new line,
  // so most of these are marker lines without a stamp.
  for (int i = 0; i < 256; ++i) text += std::string(1, static_cast<char>(i)) + " <= \n";
  // Two thousand marker-like bytes in one line, to exercise the marker search.
  text += std::string(1000, '<') + std::string(1000, '=') + "\n";
  // Invalid bytes in the login name and a subject that ends on a backslash: the account is still
  // tracked with those bytes as they stand.
  text += stamp(kD) +
          " id <= x A=login:\xff\xfe"
          "acct T=\"\\"
          "\n";
  text += std::string("\0\0\0\n", 4);
  testutil::WriteFile(logPath, text);
  auto m = make();
  EXPECT_EQ(m->pollOnce({}), 0);
  EXPECT_TRUE(m->tracker()
                  .account("\xff\xfe"
                           "acct")
                  .has_value());
  // Every byte is consumed, hostile or not.
  EXPECT_EQ(ReadFileOpt(offsetPath), std::to_string(text.size()));
}

TEST_F(ModuleTest, LogThatIsNoRegularFileIsNotRead) {
  // A FIFO at the log's path: the follower sees a file that is not regular and reads it as empty.
  ASSERT_EQ(::mkfifo(logPath.c_str(), 0600), 0);
  auto m = make();
  m->pollOnce({});  // must not block on the FIFO
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_FALSE(ReadFileOpt(statePath).has_value());
}

TEST_F(ModuleTest, CorruptStateFileStartsEmpty) {
  // "x" is no day number, so the load fails and the tracker starts empty without a log line.
  testutil::WriteFile(statePath, "{\"site\":{\"days\":{\"x\":1}}}");
  testutil::WriteFile(offsetPath, "0");
  testutil::WriteFile(logPath, burst(kD, 1, 3, "site"));
  auto m = make();
  m->pollOnce({});
  // Only the three new lines: nothing from the corrupt file survives.
  EXPECT_EQ(m->tracker().account("site")->Days, (DayCounts{{kD / kDay, 3}}));
  EXPECT_TRUE(log.Lines().empty());
}

// Run's loop: a first poll at once, then one per tick; cancellation saves the state.
class ModuleRunTest : public ModuleTest {
 protected:
  // Runs a module over a burst until its first trip, calls `meanwhile`, then stops it.
  std::unique_ptr<Module> runUntilFired(const std::function<void()>& meanwhile) {
    testutil::WriteFile(offsetPath, "0");
    testutil::WriteFile(logPath, burst(kD, 1, 50, "site"));
    auto m = make();
    std::stop_source stop;
    // The one-hour period means only the immediate first poll runs before the stop.
    std::jthread task([&] { m->Run(stop.get_token(), 1h); });
    // That first poll fires and also saves the state, so the file exists when `meanwhile` runs.
    EXPECT_TRUE(testutil::WaitFor([&] { return log.Count("mailshield: fired") == 1; }));
    meanwhile();
    // Run watches this source's token, not the jthread's own, so the stop must be requested here
    // before the join.
    stop.request_stop();
    task.join();
    return m;
  }
};

TEST_F(ModuleRunTest, PollsAtOnceAndSavesOnCancellation) {
  auto m = runUntilFired([&] {
    ASSERT_TRUE(ReadFileOpt(statePath).has_value());
    // Removed after the poll's save: any file found later was written by the save at cancellation.
    ASSERT_EQ(::unlink(statePath.c_str()), 0);
  });
  // That save wrote exactly the tracker's encoded state.
  EXPECT_EQ(ReadFileOpt(statePath), m->tracker().encodeState());
}

// The save at cancellation is the one a restart reads: its failure is reported as a poll's is.
TEST_F(ModuleRunTest, FailedSaveOnCancellationIsLogged) {
  runUntilFired([&] {
    // A directory in the state file's place: the rename of the new file fails.
    ASSERT_EQ(::unlink(statePath.c_str()), 0);
    // The first poll's save came before this, so the failure logged below is the one at
    // cancellation.
    ASSERT_EQ(::mkdir(statePath.c_str(), 0750), 0);
  });
  const std::vector<testutil::LogLine> failed = log.WithMsg("mailshield: could not persist state");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Lvl, Level::Warn);
  EXPECT_NE(failed[0].Get("err"), "");
}

// A stop while the state is still loading ends Run at once and leaves the file as it was: an
// empty tracker saved over it would lose every account's history and cooldown.
TEST_F(ModuleRunTest, StopDuringLoadingLeavesTheStateFile) {
  // Fifty thousand accounts on one earlier day, written before the module starts.
  std::string text = "{";
  for (int i = 0; i < 50000; ++i) {
    if (i > 0) text += ",";
    text += "\"a" + std::to_string(i) + "\":{\"days\":{\"19780\":1},\"last_alert\":0}";
  }
  text += "}";
  testutil::WriteFile(statePath, text);
  testutil::WriteFile(offsetPath, "0");
  testutil::WriteFile(logPath, burst(kD, 1, 5, "site"));
  auto m = make();
  std::stop_source stop;
  // Stopped before Run starts: the load returns cancelled, the first poll returns at once, and
  // with nothing loaded Run skips the final save.
  stop.request_stop();
  m->Run(stop.get_token(), 1h);
  EXPECT_EQ(ReadFileOpt(statePath), text);
  EXPECT_EQ(ReadFileOpt(offsetPath), "0");
  // Nothing was loaded and nothing was read.
  EXPECT_EQ(m->tracker().accountCount(), 0u);
}

TEST_F(ModuleRunTest, PollsOnEveryTick) {
  testutil::WriteFile(offsetPath, "0");
  testutil::WriteFile(logPath, "");
  auto m = make();
  std::stop_source stop;
  // A 10ms period: each tick polls the growing log.
  std::jthread task([&] { m->Run(stop.get_token(), 10ms); });
  append(logPath, burst(kD, 1, 50, "a"));
  ASSERT_TRUE(testutil::WaitFor([&] { return log.Count("mailshield: fired") == 1; }));
  // Written only after the first fire, so the second fire must come from a later tick.
  append(logPath, burst(kD, 1, 50, "b"));
  EXPECT_TRUE(testutil::WaitFor([&] { return log.Count("mailshield: fired") == 2; }));
  // Required: destroying the jthread joins it, and Run ends only when this token stops.
  stop.request_stop();
}

}  // namespace
}  // namespace ravlin::mailshield
