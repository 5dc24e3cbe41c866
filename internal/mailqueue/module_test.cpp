/*
 * Tests the mail-queue module and its command runner. ModuleTest builds a fresh Module for each
 * run and feeds it scripted listings through a FakeRunner whose call index also sets the module's
 * clock. It then reads back the findings file, the recording logger, the status board and the
 * gauges. Fixture members outlive each run, so log lines, board entries and gauges from earlier
 * runs in the same test stay, while anything the module itself remembers starts over with each
 * run. SafeTest checks safe() on its own, and ExecRunnerTest runs small shell scripts as the
 * listing program to check streaming, error text, deadlines, stops and sudo.
 */
#include "internal/mailqueue/module.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/testutil.h"
#include "internal/governor/testutil.h"
#include "internal/mailqueue/testutil.h"

namespace ravlin::mailqueue {
namespace {

using namespace std::chrono_literals;

// Findings' ts_epoch minus kT0 gives the offsets that reported() prints, so a finding at kT0 shows
// as "@0".
constexpr int64_t kT0 = 1709647651;  // 2024-03-05T14:07:31Z

// Reads the shared listing fixture; a missing file records a test failure and yields an empty
// listing rather than aborting.
std::string sample() {
  Result<std::string> text = ReadFile(testutil::FixturesDir() + "/exim/queue-sample.txt");
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// Splits at line feeds without keeping them; a final line feed adds no empty element, so "a\nb\n"
// gives {"a","b"} while "a\n\nb" gives {"a","","b"}, and an empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t pos = 0, nl; pos < text.size(); pos = nl + 1) {
    nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
  }
  return out;
}

class ModuleTest : public testing::Test {
 protected:
  // One poll: the runner moves the clock to At and then hands back Out, which may be a failure.
  struct Step {
    int64_t At = kT0;  // the clock during this poll, Unix seconds
    Result<std::string> Out;
  };
  // The settings a test varies; the server is "srv1" and the clock follows the steps.
  struct Setup {
    Config Cfg = DefaultConfig();
    // In minutes; the cooldown cases show that 60 spans 3600 seconds of the scripted clock.
    int64_t CooldownMin = 60;
    bool DryRun = true;
    std::string Exim = "/opt/exim/bin/exim";
  };

  // gov_ takes src_ by reference, so src_ is declared first; one sample at idle load lets polls
  // pass the governor from the first one.
  ModuleTest() : src_(governor::IdleSample()), gov_(governor::DefaultOptions(), src_) {
    gov_.sampleOnce();
  }

  // Runs a module over `steps`: poll i sees the clock at steps[i].At and gets steps[i].Out. The
  // poll after the last step finds the stop requested, so Run returns without a thread.
  std::shared_ptr<FakeRunner> run(const std::vector<Step>& steps, const Setup& o) {
    std::stop_source stop;
    int64_t now = 0;
    // The callback drives both output and clock: call i first sets now to steps[i].At, so the
    // module's Now reads that step's time for whatever it does with the listing. Once the steps
    // run out, it requests the stop and returns a cancelled error, which ends Run.
    auto runner = std::make_shared<FakeRunner>([&](size_t i) -> Result<std::string> {
      if (i >= steps.size()) {
        stop.request_stop();
        return Fail(Error::Wrap("exim -bp: killed", ErrCancelled));
      }
      now = steps[i].At;
      return steps[i].Out;
    });
    // The emitter takes findingsPath_ as it is at this call, so a test may point it elsewhere
    // before running.
    finding::Emitter emit(findingsPath_);
    // The module is local to this call, so nothing it remembers carries into the next run; that is
    // why the cooldown cases can each start again at kT0. The board, gauges and logger are fixture
    // members and keep what earlier runs left.
    Module m({.Rules = o.Cfg,
              .EximBin = o.Exim,
              .Server = "srv1",
              .DryRun = o.DryRun,
              .CooldownMinutes = o.CooldownMin,
              .Now =
                  [&now] {
                    return FromUnix(UnixTime{now, 0});
                  },
              .Status = &board_,
              .Queued = &queued_,
              .Frozen = &frozen_},
             gov_, emit, runner, log_);
    // A 1ms interval keeps the scripted polls back to back; Run returns once the runner has
    // requested the stop.
    m.Run(stop.get_token(), 1ms);
    // Copied here because the module is destroyed when run() returns.
    last_ = m.Last();
    return runner;
  }
  std::shared_ptr<FakeRunner> run(const std::vector<Step>& steps) { return run(steps, Setup{}); }

  // One string per JSON line of the findings file; a file not yet written reads as no lines.
  std::vector<std::string> findingLines() const {
    return lines(testutil::ReadFileOpt(findingsPath_).value_or(""));
  }
  std::vector<Json> findings() const {
    std::vector<Json> out;
    for (const std::string& l : findingLines()) out.push_back(Json::parse(l));
    return out;
  }
  // "kind:account@offset" for each finding, offset in seconds from kT0.
  std::vector<std::string> reported() const {
    std::vector<std::string> out;
    for (const Json& f : findings()) {
      // A finding without an account, such as queue_depth, contributes an empty name, giving
      // "queue_depth:@0".
      out.push_back(f.at("kind").get<std::string>() + ":" + f.value("account", "") + "@" +
                    std::to_string(f.at("ts_epoch").get<int64_t>() - kT0));
    }
    return out;
  }

  // dir_ must precede findingsPath_, whose initializer joins a name onto it; members are built in
  // declaration order.
  testutil::TempDir dir_;
  std::string findingsPath_ = dir_.Join("findings.jsonl");
  governor::FakeLoadSource src_;
  governor::Governor gov_;
  testutil::RecordingLogger log_;
  StatusBoard board_;
  Summary last_;
  metrics::Gauge queued_, frozen_;
};

TEST_F(ModuleTest, FindingsAreWrittenByteForByte) {
  // Berlin is one hour ahead of UTC at kT0, so ts reads 15:07:31+01:00 while the identifier keeps
  // the UTC hour, 2024030514, and ts_epoch is unchanged.
  testutil::ScopedTZ tz("Europe/Berlin");
  Setup o;
  // Lowering TotalWarn to 25 makes the same 25 messages trip both the sender's queue_spam and the
  // queue-wide queue_depth, giving two findings and two trip logs.
  o.Cfg.TotalWarn = 25;
  run({{.At = kT0, .Out = Listing("bad guy/x@site.example", 25, 3)}}, o);

  const std::string advice =
      "Inspect account %s for a compromised script or leaked credentials. Review the queued "
      "mail (WHM \xe2\x86\x92 Email \xe2\x86\x92 Mail Queue Manager, or exim -bp), and hold/purge "
      "the spam. RAVLIN can place a mail-only hold on the sender so the website stays online.";
  // Fills the one %s of the advice with the account as it appears in the identifier, its space and
  // slash already turned into '_'.
  auto adviceFor = [&](const std::string& who) {
    std::string a = advice;
    return a.replace(a.find("%s"), 2, who);
  };
  // Keys come out sorted. The depth finding has no account key at all, while its identifier keeps
  // the empty account between two dashes.
  const std::vector<std::string> want = {
      R"j({"account":"bad guy/x@site.example","dry_run":true,"frozen":3,)j"
      R"j("id":"mail-queue-srv1-bad_guy_x@site.example-queue_spam-2024030514",)j"
      R"j("kind":"queue_spam","metric":"queue_queue_spam","module":"mail-queue",)j"
      R"j("queue_frozen":3,"queue_total":25,"queued":25,"recommended_action":")j" +
          adviceFor("bad_guy_x@site.example") +
          R"j(","server":"srv1","severity":"P2",)j"
          R"j("subject":"25 messages queued from bad guy/x@site.example (3 frozen) )j"
          "\xe2\x80\x94"
          R"j( likely a compromised sender","ts":"2024-03-05T15:07:31+01:00",)j"
          R"j("ts_epoch":1709647651})j",
      R"j({"dry_run":true,"frozen":3,"id":"mail-queue-srv1--queue_depth-2024030514",)j"
      R"j("kind":"queue_depth","metric":"queue_queue_depth","module":"mail-queue",)j"
      R"j("queue_frozen":3,"queue_total":25,"queued":25,"recommended_action":")j" +
          adviceFor("") +
          R"j(","server":"srv1","severity":"P2","subject":"mail queue depth 25 (3 frozen)",)j"
          R"j("ts":"2024-03-05T15:07:31+01:00","ts_epoch":1709647651})j",
  };
  EXPECT_EQ(findingLines(), want);

  // Both trips log at Warn in emit order: the sender's first, then the depth trip with an empty
  // but present sender field. No other line is logged.
  const std::vector<testutil::LogLine> trips = log_.WithMsg("mailqueue trip");
  ASSERT_EQ(trips.size(), 2u);
  EXPECT_EQ(trips[0].Lvl, Level::Warn);
  EXPECT_EQ(trips[0].Fields,
            (std::vector<std::pair<std::string, std::string>>{{"sender", "bad guy/x@site.example"},
                                                              {"kind", "queue_spam"},
                                                              {"sev", "P2"},
                                                              {"queued", "25"},
                                                              {"frozen", "3"}}));
  EXPECT_TRUE(trips[1].Has("sender"));
  EXPECT_EQ(trips[1].Get("sender"), "");
  EXPECT_EQ(trips[1].Get("kind"), "queue_depth");
  EXPECT_EQ(log_.Lines().size(), 2u);
}

TEST_F(ModuleTest, FindingFieldsFollowTripAndSettings) {
  testutil::ScopedTZ tz("UTC");
  Setup o;
  o.DryRun = false;
  // 23:59:59 UTC: the identifier takes the hour of the poll's clock.
  run({{.At = 1709683199, .Out = Listing("Spammer@Site.example", 20, 10)}}, o);
  const std::vector<Json> f = findings();
  ASSERT_EQ(f.size(), 1u);
  // Half of the 20 messages frozen makes this frozen_spam at P1 rather than queue_spam, and with
  // default settings it is the only finding.
  EXPECT_EQ(f[0].at("id"), "mail-queue-srv1-Spammer@Site.example-frozen_spam-2024030523");
  EXPECT_EQ(f[0].at("ts"), "2024-03-05T23:59:59Z");
  EXPECT_EQ(f[0].at("severity"), "P1");
  EXPECT_EQ(f[0].at("metric"), "queue_frozen_spam");
  EXPECT_EQ(f[0].at("account"), "Spammer@Site.example");
  EXPECT_EQ(f[0].at("dry_run"), false);
  EXPECT_EQ(f[0].at("queue_total"), 20);
  EXPECT_EQ(f[0].at("queue_frozen"), 10);
  EXPECT_FALSE(f[0].contains("src_ip"));
}

TEST_F(ModuleTest, CooldownPerKindAndSender) {
  struct Case {
    const char* name;
    int64_t cooldownMin;
    std::vector<Step> steps;
    std::vector<std::string> want;
  };
  // Every case below uses this listing of 30 messages from a@x, which trips queue_spam under the
  // default rules.
  const std::string spam = Listing("a@x", 30);
  // With 60 minutes, the window runs 3600 s from the last report and is inclusive at its end: 3599
  // is held, 3600 reports and restarts the window, 3700 and 7199 are held, and 7200 reports. With
  // a cooldown of 0, even two polls at the same second both report.
  const Case cases[] = {
      {"reported once, then again when the cooldown has passed",
       60,
       {{kT0, spam},
        {kT0 + 1800, spam},
        {kT0 + 3599, spam},
        {kT0 + 3600, spam},
        {kT0 + 3700, spam},
        {kT0 + 7199, spam},
        {kT0 + 7200, spam}},
       {"queue_spam:a@x@0", "queue_spam:a@x@3600", "queue_spam:a@x@7200"}},
      {"no cooldown reports at every poll",
       0,
       {{kT0, spam}, {kT0, spam}, {kT0 + 1, spam}},
       {"queue_spam:a@x@0", "queue_spam:a@x@0", "queue_spam:a@x@1"}},
      {"the kind is part of the key",
       60,
       {{kT0, spam}, {kT0 + 60, Listing("a@x", 30, 15)}, {kT0 + 120, spam}},
       {"queue_spam:a@x@0", "frozen_spam:a@x@60"}},
      {"each sender has its own cooldown",
       60,
       {{kT0, spam}, {kT0 + 60, spam + Listing("b@y", 20)}, {kT0 + 120, spam + Listing("b@y", 20)}},
       {"queue_spam:a@x@0", "queue_spam:b@y@60"}},
      {"case variants are one sender under the first form seen",
       60,
       {{kT0, Listing("Spam@X", 10) + Listing("spam@x", 15)},
        {kT0 + 60, Listing("Spam@X", 10) + Listing(" SPAM@x", 15)}},
       {"queue_spam:Spam@X@0"}},
      {"the queue depth cools down like a sender",
       60,
       {{kT0, Listing("", 500)}, {kT0 + 60, Listing("", 600)}, {kT0 + 3600, Listing("", 500)}},
       {"queue_depth:@0", "queue_depth:@3600"}},
      {"a failed poll changes nothing",
       60,
       {{kT0, spam}, {kT0 + 60, Fail(Error("exim -bp: exit status 1"))}, {kT0 + 120, spam}},
       {"queue_spam:a@x@0"}},
      {"a clock that goes back does not re-report",
       60,
       {{kT0, spam}, {kT0 - 7200, spam}},
       {"queue_spam:a@x@0"}},
  };
  // In the later cases, frozen_spam is a separate kind and reports inside queue_spam's window, and
  // b@y gets its own window. Case variants share one window under the first spelling. A failed
  // poll neither reports nor restarts the window, and a clock 7200 s behind the last report is not
  // counted as elapsed time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reads the findings file from scratch, so the previous case's file is removed
    // first; ENOENT covers the first case and any case that wrote nothing.
    ASSERT_EQ(::unlink(findingsPath_.c_str()) == 0 || errno == ENOENT, true);
    Setup o;
    o.CooldownMin = c.cooldownMin;
    run(c.steps, o);
    EXPECT_EQ(reported(), c.want);
  }
}

TEST_F(ModuleTest, CaseVariantsReportTheirCombinedCount) {
  // Spam@X with 10 messages and spam@x with 15 merge into one sender of 25, named by the spelling
  // seen first.
  run({{kT0, Listing("Spam@X", 10) + Listing("spam@x", 15)}});
  const std::vector<Json> f = findings();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].at("queued"), 25);
  // Only the first 36 characters are compared: the combined count, the first spelling and the
  // start of the frozen count.
  EXPECT_EQ(f[0].at("subject").get<std::string>().substr(0, 36),
            "25 messages queued from Spam@X (0 fr");
}

TEST_F(ModuleTest, RunsTheListingCommandWithItsDeadline) {
  struct Case {
    std::string configured;
    std::string used;
  };
  // An empty program path falls back to /usr/sbin/exim; either way the listing runs with just -bp
  // under a 15 s deadline.
  for (const Case& c :
       {Case{"/opt/exim/bin/exim", "/opt/exim/bin/exim"}, Case{"", "/usr/sbin/exim"}}) {
    SCOPED_TRACE(c.configured);
    Setup o;
    o.Exim = c.configured;
    auto runner = run({{kT0, sample()}}, o);
    const std::vector<FakeRunner::Call> calls = runner->Calls();
    ASSERT_GE(calls.size(), 1u);
    EXPECT_EQ(calls[0].Program, c.used);
    EXPECT_EQ(calls[0].Args, std::vector<std::string>{"-bp"});
    EXPECT_EQ(calls[0].Timeout, 15s);
  }
  // last_ comes from the second run: the sample holds 42 messages, 10 of them frozen, and trips
  // nothing under the default rules.
  EXPECT_EQ(last_.Total, 42);
  EXPECT_EQ(last_.Frozen, 10);
  EXPECT_TRUE(findingLines().empty());
}

TEST_F(ModuleTest, FailedListingWarnsAndKeepsThePreviousSummary) {
  const Error cause = Error::Wrap("/x/exim failed: context deadline exceeded", ErrDeadline);
  // The second poll fails with a deadline error wrapped in the command's text; the third call is
  // the fixture's stop.
  run({{kT0, sample()}, {kT0 + 60, Fail(Error::Wrap("/x/exim -bp: " + cause.Text(), cause))}});
  const std::vector<testutil::LogLine> warns = log_.WithMsg("mailqueue: could not read queue");
  ASSERT_EQ(warns.size(), 1u);  // none for the poll cut short by the stop
  EXPECT_EQ(warns[0].Lvl, Level::Warn);
  EXPECT_EQ(warns[0].Get("err"), "/x/exim -bp: /x/exim failed: context deadline exceeded");
  EXPECT_EQ(last_.Total, 42);
  EXPECT_EQ(log_.Lines().size(), 1u);
  // The board keeps one entry for the task: Runs counts both polls that posted, and Result and
  // Detail reflect the latest one, the failure.
  const std::vector<LastRun> runs = board_.Snapshot();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Result, kRunFailed);
  EXPECT_EQ(runs[0].Detail, "/x/exim -bp: /x/exim failed: context deadline exceeded");
  EXPECT_EQ(runs[0].Runs, 2u);  // the poll cut short by the stop posts nothing
  // The gauges keep the last listing's figures too.
  EXPECT_EQ(queued_.Value(), 42);
  EXPECT_EQ(frozen_.Value(), 10);
}

TEST_F(ModuleTest, EachPollPostsItsCountsForTheStatusQuery) {
  Setup o;
  o.Cfg.TotalWarn = 25;
  run({{.At = kT0, .Out = Listing("x@site.example", 25, 3)}}, o);
  const std::vector<LastRun> runs = board_.Snapshot();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Task, "mailqueue");
  EXPECT_EQ(runs[0].Result, kRunOK);
  // The detail is built from the poll's counts, with the queue_spam and queue_depth findings
  // counted as 2 alerts.
  EXPECT_EQ(runs[0].Detail, "25 queued, 3 frozen, 2 alerts");
}

TEST_F(ModuleTest, EmitFailureIsLoggedAndStillCountsAsReported) {
  // A path under a directory that does not exist makes each write fail with ENOENT.
  findingsPath_ = dir_.Join("missing/findings.jsonl");
  const std::string spam = Listing("a@x", 21);
  // The second poll, 60 s later, falls inside the 60-minute cooldown. A single trip and a single
  // emit error show that the failed write still started the cooldown.
  run({{kT0, spam}, {kT0 + 60, spam}});
  const std::vector<testutil::LogLine> errs = log_.WithMsg("mailqueue: emit failed");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Lvl, Level::Error);
  EXPECT_NE(errs[0].Get("err").find("No such file or directory"), std::string::npos);
  EXPECT_EQ(log_.Count("mailqueue trip"), 1u);
}

TEST_F(ModuleTest, OutputThatIsNoListingIsHarmless) {
  // A fixed seed makes the 1 MiB of random bytes the same on every run.
  std::mt19937 rng(1);
  std::string garbage(1 << 20, '\0');
  for (char& c : garbage) c = static_cast<char>(rng());
  // Trimming the end of a valid listing must still leave its 3 messages counted, as the final
  // total checks.
  std::string noNewline = Listing("a@x", 3);
  noNewline.pop_back();
  noNewline.pop_back();
  run({{kT0, garbage},
       {kT0 + 1, std::string(100000, '\n')},
       {kT0 + 2, std::string(300000, '@')},
       {kT0 + 3, noNewline}});
  // None of the four outputs trips a finding or logs anything, not even the random bytes.
  EXPECT_TRUE(findingLines().empty());
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_EQ(last_.Total, 3);
}

TEST_F(ModuleTest, CancelledGateSkipsThePollSilently) {
  // With the load high and the stop already requested, the wait for the governor ends cancelled.
  // The listing is never run, and a cancelled wait is not logged.
  src_.Set({.NormLoad1 = 5, .MemFreeFrac = 0.5, .CPUs = 1, .Available = true});
  gov_.sampleOnce();
  auto runner = std::make_shared<FakeRunner>([](size_t) { return std::string(); });
  finding::Emitter emit(findingsPath_);
  Module m({.Server = "srv1"}, gov_, emit, runner, log_);
  std::stop_source stop;
  stop.request_stop();
  m.Run(stop.get_token(), 1ms);
  EXPECT_TRUE(runner->Calls().empty());
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(ModuleTest, ConcurrentDeferredPollsWaitForTheGovernor) {
  src_.Set({.NormLoad1 = 5, .MemFreeFrac = 0.5, .CPUs = 1, .Available = true});
  governor::Options fast = governor::DefaultOptions();
  // A MaxWait of zero stops the gate from holding a poll while the load stays high, so each poll
  // is deferred instead.
  fast.MaxWait = 0ms;
  governor::Governor gov(fast, src_);
  gov.sampleOnce();
  auto runner = std::make_shared<FakeRunner>([](size_t) { return Listing("a@x", 20); });
  finding::Emitter emit(findingsPath_);
  Module m({.Server = "srv1"}, gov, emit, runner, log_);
  // m and gov are declared before task, so the jthread's destructor stops and joins the poll loop
  // before either is destroyed.
  std::jthread task([&m](std::stop_token st) { m.Run(st, 1ms); });

  // Every poll is deferred: nothing runs and nothing is logged.
  EXPECT_FALSE(testutil::WaitFor([&] { return !runner->Calls().empty(); }, 200ms));
  EXPECT_TRUE(log_.Lines().empty());

  // Back at idle load the next poll passes; its 20 messages from a@x trip once.
  src_.Set(governor::IdleSample());
  gov.sampleOnce();
  EXPECT_TRUE(testutil::WaitFor([&] { return log_.Count("mailqueue trip") == 1; }));
  EXPECT_EQ(m.Last().Total, 20);
  task.request_stop();
}

TEST(SafeTest, KeepsIdentifierCharacters) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Letters, digits and "-", "_", "." and "@" pass through. Every other character becomes one '_':
  // a well-formed UTF-8 sequence counts as one character, and each byte of a malformed or cut-off
  // sequence counts on its own.
  const Case cases[] = {
      {"user@example.com", "user@example.com"},
      {"a-b_c.d@E9", "a-b_c.d@E9"},
      {"bad guy/x", "bad_guy_x"},
      {"", ""},
      {"caf\xc3\xa9@x", "caf_@x"},  // one character, one '_'
      {"\xe2\x80\x94", "_"},        // three bytes, one character
      {"\xf0\x9f\x98\x80x", "_x"},  // four bytes
      {"a\xff\xfe"
       "b",
       "a__b"},            // each invalid byte on its own
      {"\xe2\x80", "__"},  // cut-off sequence
      {std::string("a\0b", 3), "a_b"},
      {"<>&\"'%+:", "________"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(safe(c.in), c.want);
  }
}

class ExecRunnerTest : public testing::Test {
 protected:
  // An executable shell script in the temp dir.
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = dir_.Join(name);
    testutil::WriteFile(path, "#!/bin/sh\n" + body);
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
  }
  // The runner's output collected from its sink, or its error.
  Result<std::string> output(ExecRunner r, std::chrono::nanoseconds timeout,
                             const std::string& exim) {
    std::string out;
    Error err = r.Output(stop_.get_token(), timeout, exim, {"-bp"},
                         [&out](std::string_view piece) { out.append(piece); });
    if (!err.Ok()) return Fail(err);
    return out;
  }
  testutil::TempDir dir_;
  std::stop_source stop_;
};

TEST_F(ExecRunnerTest, ReturnsTheListing) {
  const std::string listing = dir_.Join("listing.txt");
  testutil::WriteFile(listing, sample());
  // The script records its arguments and prints the fixture, so both its command line and the
  // streamed bytes can be checked.
  const std::string exim =
      script("exim", "echo \"$@\" > " + dir_.Join("args") + "\ncat " + listing + "\n");
  Result<std::string> out = output(ExecRunner(false), 5s, exim);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out, sample());
  EXPECT_EQ(testutil::ReadFileOpt(dir_.Join("args")), "-bp\n");
}

TEST_F(ExecRunnerTest, FailuresNameTheProgramAndKeepTheCause) {
  struct Case {
    const char* name;
    std::string body;
    std::string wantSuffix;  // after "<exim> -bp: <exim> failed: "
  };
  // The error text is "<path> -bp: <path> failed: " followed by the cause and then the program's
  // combined stdout and stderr.
  const Case cases[] = {
      {"non-zero exit", "echo partial\necho oops >&2\nexit 3\n", "exit status 3: partial\noops"},
      {"killed by a signal", "kill -9 $$\n", "signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string exim = script("exim", c.body);
    Result<std::string> out = output(ExecRunner(false), 5s, exim);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Text(), exim + " -bp: " + exim + " failed: " + c.wantSuffix);
  }
  const std::string missing = dir_.Join("no-such-exim");
  // For a missing program only the prefix is checked, since the cause text comes from the system.
  Result<std::string> out = output(ExecRunner(false), 5s, missing);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text().rfind(missing + " -bp: " + missing + " failed: ", 0), 0u)
      << out.error().Text();
}

TEST_F(ExecRunnerTest, HangingProgramIsKilledAtTheDeadline) {
  // exec makes sleep replace the shell, so the process killed at the deadline is the sleeper
  // itself rather than its parent.
  const std::string exim = script("exim", "echo started\nexec sleep 30\n");
  const auto begin = std::chrono::steady_clock::now();
  Result<std::string> out = output(ExecRunner(false), 200ms, exim);
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(ErrDeadline));
  // The deadline error still carries the output read before the kill.
  EXPECT_EQ(out.error().Text(),
            exim + " -bp: " + exim + " failed: context deadline exceeded: started");
  EXPECT_LT(took, 10s);
}

TEST_F(ExecRunnerTest, StopKillsTheProgram) {
  const std::string started = dir_.Join("started");
  // The marker file appears before the sleep, so the stop is requested only once the program is
  // running; with a 60 s deadline, only the stop can end it this early.
  const std::string exim = script("exim", "touch " + started + "\nexec sleep 30\n");
  std::jthread stopper([&] {
    testutil::WaitFor([&] { return ::access(started.c_str(), F_OK) == 0; });
    stop_.request_stop();
  });
  Result<std::string> out = output(ExecRunner(false), 60s, exim);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(ErrCancelled));
}

TEST_F(ExecRunnerTest, SudoRunsNonInteractivelyAndFailsWithoutAPassword) {
  // The fake sudo records its arguments, each followed by a space, then fails the way sudo does
  // when it would need a password.
  const std::string sudo =
      script("sudo", "printf '%s ' \"$@\" > " + dir_.Join("sudo-args") +
                         "\necho 'sudo: a password is required' >&2\nexit 1\n");
  const std::string exim = "/opt/exim/bin/exim";
  Result<std::string> out = output(ExecRunner(true, sudo), 5s, exim);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(),
            exim + " -bp: " + exim + " failed: exit status 1: sudo: a password is required");
  // -n comes before the program path, so sudo fails instead of prompting.
  EXPECT_EQ(testutil::ReadFileOpt(dir_.Join("sudo-args")), "-n /opt/exim/bin/exim -bp ");
}

// No size refusal: a listing larger than any buffer the agent would keep is streamed through.
TEST_F(ExecRunnerTest, LargeOutputIsStreamedThrough) {
  // 200000000 zero bytes, counted in the sink without being kept.
  const std::string exim = script("exim", "head -c 200000000 /dev/zero\n");
  size_t bytes = 0;
  Error err = ExecRunner(false).Output(stop_.get_token(), 60s, exim, {"-bp"},
                                       [&bytes](std::string_view piece) { bytes += piece.size(); });
  ASSERT_TRUE(err.Ok()) << err.Text();
  EXPECT_EQ(bytes, 200000000u);
}

TEST_F(ExecRunnerTest, ErrorTextStaysShortWhenAFailingProgramPrintsALot) {
  // 5000000 'x' characters and then exit 2: the error keeps only a prefix of the output, ending in
  // " [...]".
  const std::string exim = script("exim", "head -c 5000000 /dev/zero | tr '\\0' x\nexit 2\n");
  Result<std::string> out = output(ExecRunner(false), 60s, exim);
  ASSERT_FALSE(out.has_value());
  const std::string& text = out.error().Text();
  EXPECT_LT(text.size(), 1200u + exim.size());
  EXPECT_EQ(text.rfind(exim + " -bp: " + exim + " failed: exit status 2: xxxx", 0), 0u);
  EXPECT_TRUE(text.ends_with("xxx [...]"));
}

TEST_F(ExecRunnerTest, ModuleReportsFromARealProgram) {
  const std::string listing = dir_.Join("listing.txt");
  testutil::WriteFile(listing, sample() + Listing("noisy@site.example", 22, 2));
  const std::string exim = script("exim", "cat " + listing + "\n");
  governor::FakeLoadSource src(governor::IdleSample());
  governor::Governor gov(governor::DefaultOptions(), src);
  gov.sampleOnce();
  finding::Emitter emit(dir_.Join("findings.jsonl"));
  testutil::RecordingLogger log;
  Module m({.EximBin = exim, .Server = "srv1"}, gov, emit, std::make_shared<ExecRunner>(false),
           log);
  // With an hour's interval only the first poll runs; join returns only because the stop cuts the
  // wait short, and Last is read after the loop has ended.
  std::jthread task([&m](std::stop_token st) { m.Run(st, 1h); });
  ASSERT_TRUE(testutil::WaitFor([&] { return log.Count("mailqueue trip") == 1; }));
  task.request_stop();
  task.join();
  EXPECT_EQ(m.Last().Total, 64);
  const std::vector<testutil::LogLine> trip = log.WithMsg("mailqueue trip");
  EXPECT_EQ(trip[0].Get("sender"), "noisy@site.example");
  EXPECT_EQ(trip[0].Get("queued"), "22");
}

}  // namespace
}  // namespace ravlin::mailqueue
