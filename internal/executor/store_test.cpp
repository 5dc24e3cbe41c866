/*
 * Tests for the stored-actions file and the expiry loop. EncodeActions and DecodeActions are
 * checked on their own, for exact bytes, round trips in several local zones, edge instants and
 * per-element skipping. The executor built by ExecutorEnv is then checked for what it does with
 * the file at construction, at each expiry check and when the file is missing, unparsable,
 * unreadable or cannot be written. env.advance moves the executor's clock forward, so expiry is
 * driven without real waiting; only the Concurrency tests run the Run loop on a thread.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testutil.h"
#include "internal/executor/executor.h"
#include "internal/executor/testutil.h"

namespace ravlin::executor {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// An applied block with a nine-digit fraction, so the writer must print every digit; RevertAt is
// RequestedAt plus 86400 s, matching the 24-hour TTL, and Err stays empty so no "err" key is
// written.
Action sampleBlock() {
  Action a;
  a.ID = "ip_block-203.0.113.7-20260704T101500";
  a.Kind = "ip_block";
  a.Target = "203.0.113.7";
  a.Reason = "operator block";
  a.Severity = "P2";
  a.TTL = 24h;
  a.State = "applied";
  a.RequestedAt = {kBaseUnix, 123456789};
  a.AppliedAt = {kBaseUnix, 123456789};
  a.RevertAt = {kBaseUnix + 86400, 123456789};
  return a;
}

// A failed hold with no applied or revert time: both stay kZeroTime and are written as the fixed
// zero text, not at a local offset. The reason holds characters the JSON writer escapes, and the
// 1500 ms TTL is written as 1500000000 nanoseconds.
Action sampleFailedHold() {
  Action a;
  a.ID = "mail_hold-bob_example.com-20260704T101500";
  a.Kind = "mail_hold";
  a.Target = "bob@example.com";
  a.Reason = "x<y>\n";
  a.Severity = "P1";
  a.TTL = 1500ms;
  a.State = "failed";
  a.RequestedAt = {kBaseUnix, 500000000};
  a.Err = "open: permission denied";
  return a;
}

// Compares field by field so a failure names the field that differs.
void expectSameAction(const Action& got, const Action& want) {
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.Kind, want.Kind);
  EXPECT_EQ(got.Target, want.Target);
  EXPECT_EQ(got.Reason, want.Reason);
  EXPECT_EQ(got.Severity, want.Severity);
  EXPECT_EQ(got.TTL, want.TTL);
  EXPECT_EQ(got.State, want.State);
  EXPECT_EQ(got.RequestedAt, want.RequestedAt);
  EXPECT_EQ(got.AppliedAt, want.AppliedAt);
  EXPECT_EQ(got.RevertAt, want.RevertAt);
  EXPECT_EQ(got.Err, want.Err);
}

TEST(StoreTest, EncodeActionsByteForByte) {
  // The writer uses the local zone's offset, so the expected bytes hold only with the zone pinned;
  // in summer Berlin is at +02:00, which is why the instants show as 12:15 here.
  testutil::ScopedTZ tz("Europe/Berlin");
  EXPECT_EQ(EncodeActions({}), "[]");
  EXPECT_EQ(EncodeActions({sampleBlock(), sampleFailedHold()}),
            "[{\"id\":\"ip_block-203.0.113.7-20260704T101500\",\"kind\":\"ip_block\","
            "\"target\":\"203.0.113.7\",\"reason\":\"operator block\",\"severity\":\"P2\","
            "\"ttl\":86400000000000,\"state\":\"applied\","
            "\"requested_at\":\"2026-07-04T12:15:00.123456789+02:00\","
            "\"applied_at\":\"2026-07-04T12:15:00.123456789+02:00\","
            "\"revert_at\":\"2026-07-05T12:15:00.123456789+02:00\"},"
            "{\"id\":\"mail_hold-bob_example.com-20260704T101500\",\"kind\":\"mail_hold\","
            "\"target\":\"bob@example.com\",\"reason\":\"x\\u003cy\\u003e\\n\","
            "\"severity\":\"P1\",\"ttl\":1500000000,\"state\":\"failed\","
            "\"requested_at\":\"2026-07-04T12:15:00.5+02:00\","
            "\"applied_at\":\"0001-01-01T00:00:00Z\",\"revert_at\":\"0001-01-01T00:00:00Z\","
            "\"err\":\"open: permission denied\"}]");
  // What the executor wrote is written again byte for byte.
  const std::string file = EncodeActions({sampleBlock(), sampleFailedHold()});
  // Decoding and encoding again reproduces the file, because the offset is chosen from the instant
  // alone and the fraction is printed the same way each time.
  Result<DecodedActions> back = DecodeActions(file);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(EncodeActions(back->Actions), file);
}

TEST(StoreTest, DecodeReadsBackWhatEncodeWrote) {
  // Each zone gives a different offset in the written text; the instants must still decode to the
  // same values.
  for (const char* zone : {"UTC", "America/St_Johns", "Europe/Berlin"}) {
    SCOPED_TRACE(zone);
    testutil::ScopedTZ tz(zone);
    const std::vector<Action> in = {sampleBlock(), sampleFailedHold()};
    Result<DecodedActions> out = DecodeActions(EncodeActions(in));
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    EXPECT_EQ(out->Skipped, 0u);
    ASSERT_EQ(out->Actions.size(), 2u);
    expectSameAction(out->Actions[0], in[0]);
    expectSameAction(out->Actions[1], in[1]);
  }
}

// Every time the reader takes is written back so that it reads again as the same instant, in
// any zone; only times the reader refuses are skipped. Rewriting a record into a form the next
// start skips would leave an action in force that nothing reverts.
TEST(StoreTest, EdgeTimesReadBackAsTheSameInstantInEveryZone) {
  // writtenInUTC is checked only when the zone is UTC, where the chosen offset does not depend on
  // local rules.
  struct Case {
    const char* name;
    const char* revertAt;
    bool accepted;
    const char* writtenInUTC;  // nullptr: not checked
  };
  // Traced with the UTC zone: "9999-12-31T23:59:59-01:00" is kEndWall+3599 s, offset 0 would put
  // the wall clock in year 10000, so fileOffset returns FloorDiv(kEndWall-1-t, 60)*60 =
  // FloorDiv(-3600, 60)*60 = -3600, i.e. -01:00 again. The "+00:01" case is t = kFirstWall-60,
  // giving -FloorDiv(-60, 60)*60 = +60 s. Refused inputs must be counted as skipped, not fail the
  // whole file.
  const Case cases[] = {
      {"year 9999 west of UTC is year 10000 at UTC", "9999-12-31T23:59:59-01:00", true,
       "9999-12-31T23:59:59-01:00"},
      {"year 0 east of UTC is year -1 at UTC", "0000-01-01T00:00:00+00:01", true,
       "0000-01-01T00:00:00+00:01"},
      {"latest instant the reader takes", "9999-12-31T23:59:59.999999999-23:59", true,
       "9999-12-31T23:59:59.999999999-23:59"},
      {"earliest instant the reader takes", "0000-01-01T00:00:00+23:59", true,
       "0000-01-01T00:00:00+23:59"},
      {"last second of year 9999", "9999-12-31T23:59:59Z", true, "9999-12-31T23:59:59Z"},
      {"the zero time", "0001-01-01T00:00:00Z", true, "0001-01-01T00:00:00Z"},
      {"the zero time at another offset", "0001-01-01T01:00:00+01:00", true,
       "0001-01-01T00:00:00Z"},
      {"one nanosecond after the zero time", "0001-01-01T00:00:00.000000001Z", true,
       "0001-01-01T00:00:00.000000001Z"},
      {"local mean time before standard zones", "1800-06-01T12:00:00Z", true,
       "1800-06-01T12:00:00Z"},
      {"fraction beyond nine digits is cut", "2024-02-29T23:59:59.1234567891+05:30", true,
       "2024-02-29T18:29:59.123456789Z"},
      {"in a daylight-saving gap of Berlin", "2024-03-31T02:30:00+01:00", true,
       "2024-03-31T01:30:00Z"},
      {"leap second", "2016-12-31T23:59:60Z", false, nullptr},
      {"five-digit year", "10000-01-01T00:00:00Z", false, nullptr},
      {"negative year", "-0001-12-31T23:59:00Z", false, nullptr},
  };
  // Kiritimati and Pago_Pago have local offsets far east and far west, which push the edge
  // instants outside the four-digit years on the local wall clock; the 1800 case meets a local
  // mean time offset with seconds.
  for (const char* zone :
       {"UTC", "Europe/Berlin", "America/St_Johns", "Pacific/Kiritimati", "Pacific/Pago_Pago"}) {
    testutil::ScopedTZ tz(zone);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(zone) + ": " + c.name);
      // An object with only id and revert_at is enough: missing keys decode as zero values.
      const std::string file =
          std::string("[{\"id\":\"a\",\"revert_at\":\"") + c.revertAt + "\"}]";
      Result<DecodedActions> first = DecodeActions(file);
      ASSERT_TRUE(first.has_value()) << first.error().Text();
      ASSERT_EQ(first->Skipped, c.accepted ? 0u : 1u);
      if (!c.accepted) continue;
      ASSERT_EQ(first->Actions.size(), 1u);
      // The instant is parsed directly so the decoded value is compared with the reader's own
      // result, not with text.
      const Result<UnixTime> want = ParseRFC3339(c.revertAt);
      ASSERT_TRUE(want.has_value());
      EXPECT_EQ(first->Actions[0].RevertAt, *want);

      const std::string written = EncodeActions(first->Actions);
      if (c.writtenInUTC != nullptr && std::string_view(zone) == "UTC") {
        EXPECT_NE(written.find(std::string("\"revert_at\":\"") + c.writtenInUTC + "\""),
                  std::string::npos)
            << written;
      }
      // The rewritten form must be accepted by the next start, or an action in force would be
      // dropped.
      Result<DecodedActions> again = DecodeActions(written);
      ASSERT_TRUE(again.has_value()) << again.error().Text();
      EXPECT_EQ(again->Skipped, 0u) << written;
      ASSERT_EQ(again->Actions.size(), 1u);
      expectSameAction(again->Actions[0], first->Actions[0]);
      // A second encode gives the same bytes: the written form is stable under repeated saves.
      EXPECT_EQ(EncodeActions(again->Actions), written);
    }
  }
}

TEST(StoreTest, DecodeSkipsUnusableElements) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    size_t actions;
    size_t skipped;
  };
  // Whole-document errors (not a list, truncated, empty text) fail the decode; bad elements inside
  // a list only raise Skipped. JSON null counts as an empty store.
  const Case cases[] = {
      {"empty list", "[]", true, 0, 0},
      {"JSON null", "null", true, 0, 0},
      {"not a list", "{}", false, 0, 0},
      {"truncated", "[{\"id\":\"a\"", false, 0, 0},
      {"empty text", "", false, 0, 0},
      {"null and scalars", "[null,5,\"x\",[]]", true, 0, 4},
      {"fractional ttl", "[{\"id\":\"a\",\"ttl\":1.5}]", true, 0, 1},
      {"ttl as text", "[{\"id\":\"a\",\"ttl\":\"90s\"}]", true, 0, 1},
      {"ttl too large", "[{\"id\":\"a\",\"ttl\":18446744073709551615}]", true, 0, 1},
      {"bad time", "[{\"id\":\"a\",\"revert_at\":\"tomorrow\"}]", true, 0, 1},
      {"number as id", "[{\"id\":7}]", true, 0, 1},
      {"missing keys are zero", "[{\"id\":\"a\"}]", true, 1, 0},
      {"null keys are zero", "[{\"id\":\"a\",\"ttl\":null,\"revert_at\":null}]", true, 1, 0},
      {"mixed", "[null,{\"id\":\"a\",\"kind\":\"mail_hold\",\"target\":\"bob\"},{\"ttl\":true}]",
       true, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<DecodedActions> r = DecodeActions(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!r) continue;
    EXPECT_EQ(r->Actions.size(), c.actions);
    EXPECT_EQ(r->Skipped, c.skipped);
    // The accepted elements never set ttl or revert_at, so both must come back as zero.
    for (const Action& a : r->Actions) {
      EXPECT_EQ(a.TTL, 0ns);
      EXPECT_EQ(a.RevertAt, kZeroTime);
    }
  }
}

TEST(StoreTest, EmptyStoreIsWrittenAsBrackets) {
  ExecutorEnv env;
  auto ex = env.make(false);
  ASSERT_TRUE(ex->BlockIP("203.0.113.7", "r", false).Ok());
  ASSERT_TRUE(ex->UnblockIP("203.0.113.7").Ok());
  // Unblocking the only action still saves, and an empty store is written as an empty list rather
  // than removed.
  EXPECT_EQ(testutil::ReadFileOpt(env.actPath), "[]");
  struct stat st {};
  ASSERT_EQ(stat(env.actPath.c_str(), &st), 0);
  // The test expects the saved file to have permissions 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(StoreTest, AppliedActionsSurviveARestartUnchanged) {
  ExecutorEnv env;
  std::vector<Action> before;
  {
    auto ex = env.make(false);
    ASSERT_TRUE(ex->BlockIP("203.0.113.7", "r", false).Ok());
    ASSERT_TRUE(ex->HoldMail("alice").Ok());
    before = ex->Active();
  }
  const size_t calls = env.runner->Calls().size();
  const size_t findings = env.findings().size();
  const std::string file = testutil::ReadFileOpt(env.actPath).value_or("");
  const std::string held = testutil::ReadFileOpt(env.heldPath).value_or("");

  // One hour is well inside the 24-hour TTL, and construction runs no expiry check anyway.
  env.advance(1h);
  auto again = env.make(false);
  std::vector<Action> after = again->Active();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) expectSameAction(after[i], before[i]);
  // Nothing is applied, reverted or written at construction.
  EXPECT_EQ(env.runner->Calls().size(), calls);
  EXPECT_EQ(env.findings().size(), findings);
  EXPECT_EQ(testutil::ReadFileOpt(env.actPath), file);
  EXPECT_EQ(testutil::ReadFileOpt(env.heldPath), held);
}

// Killed between storing a hold and writing the held-accounts file (or between a release's two
// steps): the restart puts every hold still in force back; one already due is left to expiry.
TEST(StoreTest, StoredHoldsInForceAreRestoredAtStart) {
  ExecutorEnv env;
  {
    auto ex = env.make(false);
    ASSERT_TRUE(ex->HoldMail("alice").Ok());
    ASSERT_TRUE(ex->RequestMailHold("bob", "burst", "P1", 10s).Ok());
    ASSERT_TRUE(ex->RequestMailHold("carol", "burst", "P1", 0s).Ok());  // never expires
  }
  // Overwriting the held file simulates a kill between storing and writing: alice and carol are
  // missing from it.
  testutil::WriteFile(env.heldPath, "dave\n");
  // After 20 s bob's 10 s hold is due, so restoreHolds leaves him to expiry while alice and carol
  // are put back; dave stays, giving two restore warnings.
  env.advance(20s);
  auto again = env.make(false);
  EXPECT_EQ(testutil::ReadFileOpt(env.heldPath), "alice\ncarol\ndave\n");
  EXPECT_EQ(env.log.Count("executor: stored hold restored to the held-accounts file"), 2u);
  // Holds never run csf, so the runner stays unused.
  EXPECT_TRUE(env.runner->Calls().empty());
}

TEST(StoreTest, ExpiryIsAtMostOnePeriodLate) {
  struct Case {
    const char* name;
    std::chrono::seconds firstTick;  // after the apply; later ticks every 15 s
    std::chrono::seconds revertedAt;
  };
  // With a 90 s TTL and 15 s ticks: first tick at 15 s reaches 90 s exactly; at 7 s the ticks run
  // 82, 97; at 14 s they run 89, 104, the worst case at 14 s late, under one period.
  const Case cases[] = {
      {"tick exactly at the revert time", 15s, 90s},
      {"ticks out of phase", 7s, 97s},
      {"tick just before", 14s, 104s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecutorEnv env;
    auto ex = env.make(false);
    ASSERT_TRUE(ex->RequestMailHold("alice", "burst", "P1", 90s).Ok());
    std::chrono::seconds elapsed{0};
    for (std::chrono::seconds tick = c.firstTick; tick <= 200s; tick += 15s) {
      env.advance(tick - elapsed);
      elapsed = tick;
      // The revert happens at the first tick whose time is not before RevertAt, so a tick exactly
      // at 90 s already reverts.
      ex->revertExpired();
      if (ex->Active().empty()) break;
    }
    EXPECT_EQ(elapsed, c.revertedAt);
    EXPECT_TRUE(ex->Active().empty());
    EXPECT_EQ(testutil::ReadFileOpt(env.heldPath), "");
  }
}

TEST(StoreTest, ActionWithoutRevertTimeIsNeverReverted) {
  ExecutorEnv env;
  auto ex = env.make(false);
  ASSERT_TRUE(ex->BlockIP("203.0.113.7", "r", true).Ok());
  // A negative TTL leaves no revert time; the block requested with true gets none either.
  ASSERT_TRUE(ex->RequestMailHold("alice", "r", "P1", -5s).Ok());
  env.advance(24h * 365 * 50);
  ex->revertExpired();
  EXPECT_EQ(ex->Active().size(), 2u);
  // The single call is the block itself; fifty years later nothing has been reverted.
  EXPECT_EQ(env.runner->Calls().size(), 1u);
}

TEST(StoreTest, RevertUndoesStoresAndAudits) {
  // UTC is pinned so the finding's ts text ends in Z.
  testutil::ScopedTZ tz("UTC");
  ExecutorEnv env;
  auto ex = env.make(false);
  ASSERT_TRUE(ex->BlockIP("203.0.113.7", "spam source", false).Ok());
  env.advance(24h);
  ex->revertExpired();
  EXPECT_TRUE(ex->Active().empty());
  EXPECT_EQ(env.runner->Calls().back().Args, (Args{"-dr", "203.0.113.7"}));
  EXPECT_EQ(testutil::ReadFileOpt(env.actPath), "[]");
  std::vector<Json> f = env.findings();
  // Finding 0 is the apply audit, finding 1 the revert audit written after the store changed.
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1]["id"], "action-ip_block-203.0.113.7-20260704T101500");
  EXPECT_EQ(f[1]["state"], "reverted");
  EXPECT_EQ(f[1]["note"], "reverted");
  EXPECT_EQ(f[1]["subject"], "reverted: spam source");
  EXPECT_EQ(f[1]["ts"], "2026-07-05T10:15:00Z");
  EXPECT_EQ(f[1]["ts_epoch"], kBaseUnix + 86400);
  // ttl_seconds is the 24-hour TTL cut to whole seconds.
  EXPECT_EQ(f[1]["ttl_seconds"], 86400);
  EXPECT_EQ(f[1]["dry_run"], false);
}

TEST(StoreTest, FailedRevertIsRetriedAtTheNextCheck) {
  ExecutorEnv env;
  auto ex = env.make(false);
  ASSERT_TRUE(ex->BlockIP("203.0.113.7", "r", false).Ok());
  const std::string file = testutil::ReadFileOpt(env.actPath).value_or("");
  env.advance(25h);
  // The runner now fails every call, so revert returns before erasing the record.
  env.runner->SetError(Error("/usr/sbin/csf failed: exit status 1: "));
  ex->revertExpired();
  EXPECT_EQ(ex->Active().size(), 1u);
  // The stored file is untouched: the record stays until the undo succeeds.
  EXPECT_EQ(testutil::ReadFileOpt(env.actPath), file);
  std::vector<testutil::LogLine> lines = env.log.WithMsg("executor: auto-revert failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Lvl, Level::Error);
  EXPECT_EQ(lines[0].Get("id"), "ip_block-203.0.113.7-20260704T101500");
  EXPECT_EQ(lines[0].Get("err"), "/usr/sbin/csf failed: exit status 1: ");
  EXPECT_EQ(env.findings().size(), 1u);
  std::vector<LastRun> runs = env.board.Snapshot();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Task, "executor");
  EXPECT_EQ(runs[0].Result, kRunFailed);
  // Counts from revertExpired: 1 due, 1 failed, so 0 reverted, and inForce 1 minus 0 reverted
  // leaves 1 in force.
  EXPECT_EQ(runs[0].Detail,
            "1 not reverted (/usr/sbin/csf failed: exit status 1: ); 0 reverted, 1 in force");

  env.runner->SetError(Error());
  ex->revertExpired();
  EXPECT_TRUE(ex->Active().empty());
  EXPECT_EQ(env.findings().size(), 2u);
  runs = env.board.Snapshot();
  EXPECT_EQ(runs[0].Result, kRunOK);
  EXPECT_EQ(runs[0].Detail, "1 reverted, 0 in force");
  // The board keeps only the latest result per task but counts both runs.
  EXPECT_EQ(runs[0].Runs, 2u);
}

TEST(StoreTest, WithoutActivePathTheStoreIsMemoryOnly) {
  ExecutorEnv env;
  Options opt = env.options(false, "");
  // An empty ActivePath makes loading and every save return early.
  opt.ActivePath = "";
  Executor ex(opt, env.runner, &env.emitter, env.log);
  ASSERT_TRUE(ex.BlockIP("203.0.113.7", "r", false).Ok());
  ASSERT_TRUE(ex.HoldMail("alice").Ok());
  EXPECT_EQ(ex.Active().size(), 2u);
  env.advance(24h);
  ex.revertExpired();
  EXPECT_TRUE(ex.Active().empty());
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(env.dir.Path())) {
    files.push_back(e.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  // Only the findings and held-accounts files exist; no store file was ever written.
  EXPECT_EQ(files, (Args{"findings.jsonl", "mail-held.accounts"}));
}

TEST(StoreTest, UnparsableFileIsReplacedAtTheNextSave) {
  ExecutorEnv env;
  // A truncated list fails the decode: loadActive returns without logging, and the next save
  // replaces the file.
  testutil::WriteFile(env.actPath, "[{\"id\":");
  auto ex = env.make(false);
  EXPECT_TRUE(ex->Active().empty());
  EXPECT_TRUE(env.log.Lines().empty());
  ASSERT_TRUE(ex->HoldMail("alice").Ok());
  Result<DecodedActions> file = DecodeActions(testutil::ReadFileOpt(env.actPath).value_or(""));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->Actions.size(), 1u);
}

TEST(StoreTest, UnusableElementsAreSkippedAndTheRestLoad) {
  ExecutorEnv env;
  Action good = sampleBlock();
  std::string text = EncodeActions({good});
  // Three bad elements go in after the bracket: null and 7 are skipped by the decoder, and the
  // mail_hold with target "a/b" decodes but fails validation in loadActive.
  text.insert(1, "null,{\"id\":\"x\",\"kind\":\"mail_hold\",\"target\":\"a/b\"},7,");
  testutil::WriteFile(env.actPath, text);
  auto ex = env.make(false);
  std::vector<Action> active = ex->Active();
  ASSERT_EQ(active.size(), 1u);
  expectSameAction(active[0], good);
  std::vector<testutil::LogLine> lines = env.log.WithMsg("executor: skipped unusable stored actions");
  ASSERT_EQ(lines.size(), 1u);
  // The count adds the decoder's two skips and the one validation skip.
  EXPECT_EQ(lines[0].Get("count"), "3");
}

TEST(StoreTest, UnreadableFileIsNotOverwrittenUntilItCanBeRead) {
  ExecutorEnv env;
  // A directory stands for a file that exists but cannot be read (tests may run as root).
  ASSERT_EQ(mkdir(env.actPath.c_str(), 0750), 0);
  auto ex = env.make(false);
  ASSERT_EQ(env.log.Count("executor: cannot read active actions"), 1u);
  EXPECT_EQ(env.log.WithMsg("executor: cannot read active actions")[0].Lvl, Level::Error);

  ASSERT_TRUE(ex->HoldMail("alice").Ok());
  EXPECT_EQ(ex->Active().size(), 1u);
  // Each save first retries the read; while it fails the save is dropped with a warning and the
  // path is left as it is.
  EXPECT_GE(env.log.Count("executor: could not persist active actions"), 1u);
  struct stat st {};
  ASSERT_EQ(stat(env.actPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // Readable again, holding an action that is due: it is loaded, reverted, and the file
  // ends up with what was applied meanwhile.
  ASSERT_EQ(rmdir(env.actPath.c_str()), 0);
  Action due = sampleBlock();
  // Sixty seconds before the base time, so the action is due at the first check after it loads.
  due.RevertAt = {kBaseUnix - 60, 0};
  testutil::WriteFile(env.actPath, EncodeActions({due}));
  // This check reloads the file (try_emplace keeps alice, stored meanwhile), saves the merged
  // store, then reverts the due block.
  ex->revertExpired();
  EXPECT_EQ(env.runner->Calls().back().Args, (Args{"-dr", "203.0.113.7"}));
  std::vector<Action> active = ex->Active();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].Target, "alice");
  Result<DecodedActions> file = DecodeActions(testutil::ReadFileOpt(env.actPath).value_or(""));
  ASSERT_TRUE(file.has_value());
  ASSERT_EQ(file->Actions.size(), 1u);
  EXPECT_EQ(file->Actions[0].Target, "alice");
}

TEST(StoreTest, FailedSaveKeepsMemoryAndWarns) {
  ExecutorEnv env;
  // The parent directory does not exist, so every atomic write of the store fails.
  env.actPath = env.dir.Join("missing/active.json");
  auto ex = env.make(false);
  ASSERT_TRUE(ex->HoldMail("alice").Ok());
  EXPECT_EQ(ex->Active().size(), 1u);
  std::vector<testutil::LogLine> lines = env.log.WithMsg("executor: could not persist active actions");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Lvl, Level::Warn);
  EXPECT_TRUE(lines[0].Has("err"));
}

TEST(StoreTest, ConcurrencyRunRevertsADueActionFromTheFileAtTheFirstTick) {
  ExecutorEnv env;
  Action a;
  a.ID = "mail_hold-alice-20260704T100000";
  a.Kind = "mail_hold";
  a.Target = "alice";
  a.Reason = "burst";
  a.Severity = "P1";
  a.TTL = 300s;
  a.State = "applied";
  a.RequestedAt = a.AppliedAt = {kBaseUnix - 900, 0};
  // Due ten minutes before construction: restoreHolds skips it as already due, so the held file
  // keeps alice until the first tick.
  a.RevertAt = {kBaseUnix - 600, 0};
  testutil::WriteFile(env.actPath, EncodeActions({a}));
  testutil::WriteFile(env.heldPath, "alice\nbob\n");

  auto ex = env.make(false);
  ASSERT_EQ(ex->Active().size(), 1u);
  EXPECT_EQ(testutil::ReadFileOpt(env.heldPath), "alice\nbob\n");
  EXPECT_TRUE(env.findings().empty());

  // A 20 ms period makes the first tick come quickly on a real thread.
  std::jthread run([&](std::stop_token stop) { ex->Run(stop, 20ms); });
  // The audit comes last, after the store and both files changed.
  ASSERT_TRUE(testutil::WaitFor([&] { return !env.findings().empty(); }));
  EXPECT_TRUE(ex->Active().empty());
  EXPECT_EQ(testutil::ReadFileOpt(env.heldPath), "bob\n");
  EXPECT_EQ(testutil::ReadFileOpt(env.actPath), "[]");
  std::vector<Json> f = env.findings();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]["state"], "reverted");
  EXPECT_EQ(f[0]["note"], "reverted");
  EXPECT_EQ(f[0]["account"], "alice");
}

TEST(StoreTest, ConcurrencyRunReturnsWhenStopped) {
  ExecutorEnv env;
  auto ex = env.make(false);
  std::atomic<bool> done{false};
  std::jthread run([&](std::stop_token stop) {
    // The hour-long period means the loop can only return in time if the stop request wakes the
    // ticker's wait.
    ex->Run(stop, 1h);
    done = true;
  });
  run.request_stop();
  EXPECT_TRUE(testutil::WaitFor([&] { return done.load(); }));
}

}  // namespace
}  // namespace ravlin::executor
