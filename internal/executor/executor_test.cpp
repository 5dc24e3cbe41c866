/*
 * Checks the executor from the outside: the pure helpers (address and account checks, Sanitize,
 * ActionID) against tables, then whole executors built by ExecutorEnv, whose clock moves only when
 * `env.advance` is called and whose runner records each CSF call instead of running it. Each test
 * drives the public methods and then reads back what they left behind: the held-accounts file, the
 * active-actions file, the findings lines, the log and the recorded CSF arguments.
 * `env.make(dryRun)` builds an executor on the env's paths, so a second `make` reloads what the
 * first stored. The concurrency tests block the runner inside a CSF call to observe what other
 * threads can do meanwhile.
 */
#include "internal/executor/executor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/namelist.h"
#include "internal/base/quote.h"
#include "internal/base/testutil.h"
#include "internal/executor/testutil.h"

namespace ravlin::executor {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The reference cases carry their input as hex, so inputs with any bytes at all (NUL, newlines,
// invalid UTF-8) can be listed in a JSON-lines file; the test is skipped, not failed, when the
// file is absent.
TEST(ExecutorTest, ValidIPFollowsReferenceCases) {
  std::vector<Json> cases = testutil::ReadVectors("ip_parse.jsonl");
  if (cases.empty()) GTEST_SKIP() << "no ip_parse.jsonl";
  for (const Json& c : cases) {
    const std::string in = testutil::HexDecode(c.at("in_hex").get<std::string>());
    SCOPED_TRACE(c.at("id").get<std::string>() + " " + Quote(in));
    EXPECT_EQ(ValidIP(in), c.at("valid").get<bool>());
  }
}

// The error text repeats an IP target byte for byte (spaces, newline, embedded NUL), while an
// account error never repeats the target; an empty `err` means ValidateTarget returned an OK
// error.
TEST(ExecutorTest, ValidateTargetErrors) {
  const std::string longest(128, 'a');
  struct Case {
    std::string kind;
    std::string target;
    std::string err;  // "" when valid
  };
  // The NUL case is built with an explicit length of 14, because a plain literal would end at the
  // NUL and test a different, valid-looking string.
  const Case cases[] = {
      {"ip_block", "2001:db8::1", ""},
      {"ip_block", "203.0.113.7", ""},
      {"ip_block", "::ffff:203.0.113.7", ""},
      {"ip_block", "203.0.113.0/24", "executor: invalid IP target: 203.0.113.0/24"},
      {"ip_block", "fe80::1%eth0", "executor: invalid IP target: fe80::1%eth0"},
      {"ip_block", "010.0.0.1", "executor: invalid IP target: 010.0.0.1"},
      {"ip_block", " 203.0.113.7", "executor: invalid IP target:  203.0.113.7"},
      {"ip_block", "203.0.113.7\n", "executor: invalid IP target: 203.0.113.7\n"},
      {"ip_block", std::string("203.0.113.7\0-x", 14),
       "executor: invalid IP target: " + std::string("203.0.113.7\0-x", 14)},
      {"ip_block", "", "executor: invalid IP target: "},
      {"mail_hold", "alice", ""},
      {"mail_hold", "alice+tag@example.com", ""},
      {"mail_hold", "a.b_c%d-e", ""},
      {"mail_hold", longest, ""},
      {"mail_hold", longest + "a", "executor: invalid account target"},
      {"mail_hold", "", "executor: invalid account target"},
      {"mail_hold", "al ice", "executor: invalid account target"},
      {"mail_hold", "../etc/passwd", "executor: invalid account target"},
      {"mail_hold", "alice\n", "executor: invalid account target"},
      {"mail_hold", "alice\nmallory", "executor: invalid account target"},
      {"mail_hold", "al\xc3\xa9", "executor: invalid account target"},
      {"web_block", "x", "executor: unknown kind web_block"},
      {"", "x", "executor: unknown kind "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + Quote(c.target));
    Error err = ValidateTarget(c.kind, c.target);
    EXPECT_EQ(err.Text(), c.err);
  }
}

// Well-formed multibyte characters collapse to one '_', but each byte of an invalid or cut-short
// sequence gets its own '_', so output length depends on how the input decodes, not on its byte
// count.
TEST(ExecutorTest, SanitizeReplacesEachCharacterOnce) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"2001:db8::1", "2001_db8__1"},
      {"alice@example.com", "alice_example.com"},
      {"a%b+c", "a_b_c"},
      {"caf\xc3\xa9", "caf_"},             // one character, two bytes
      {"\xe2\x82\xac!", "__"},             // euro sign, then '!'
      {"a\xff" "b", "a_b"},                // invalid byte
      {"a\xe2\x82", "a__"},                // truncated sequence: one per byte
      {"x/y\nz", "x_y_z"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(Sanitize(c.in), c.out);
  }
}

// A non-UTC local zone proves the ID stamp does not follow TZ. The 999'999'999 ns are dropped, not
// rounded up; kBaseUnix + 86399 is one second short of a day, so the second ID shows the next day,
// one second before the base time of day.
TEST(ExecutorTest, ActionIDUsesUTCWhateverTheLocalZone) {
  testutil::ScopedTZ tz("Asia/Kathmandu");
  EXPECT_EQ(ActionID("ip_block", "203.0.113.7", {kBaseUnix, 999'999'999}),
            "ip_block-203.0.113.7-20260704T101500");
  EXPECT_EQ(ActionID("mail_hold", "bob@example.com", {kBaseUnix + 86399, 0}),
            "mail_hold-bob_example.com-20260705T101459");
}

// The file starts with CRLF, an empty line and padded names; the first hold rewrites it as sorted,
// trimmed names, one per line, with mode 0640.
TEST(ExecutorTest, HoldAndReleaseRewriteTheHeldAccountsFile) {
  ExecutorEnv env;
  auto ex = env.make(false);
  testutil::WriteFile(env.heldPath, "bob\r\n\n  alice  \n");

  ASSERT_TRUE(ex->HoldMail("carol").Ok());
  EXPECT_EQ(testutil::ReadFileOpt(env.heldPath), "alice\nbob\ncarol\n");
  struct stat st {};
  ASSERT_EQ(stat(env.heldPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A second later the same hold gets a new ID but leaves the file unchanged, since a name is
  // listed once however many holds name it.
  env.advance(1s);
  ASSERT_TRUE(ex->HoldMail("carol").Ok());
  EXPECT_EQ(testutil::ReadFileOpt(env.heldPath), "alice\nbob\ncarol\n");

  // Releasing "nobody", never held, still succeeds; after all four releases the file is empty but
  // present, no ".tmp" is left behind, and holds never touch CSF.
  for (const char* name : {"alice", "nobody", "bob", "carol"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(ex->MailRelease(name).Ok());
  }
  EXPECT_EQ(testutil::ReadFileOpt(env.heldPath), "");
  EXPECT_FALSE(testutil::ReadFileOpt(env.heldPath + ".tmp").has_value());
  EXPECT_TRUE(env.runner->Calls().empty());
}

// A release creates the missing file (empty), but a hold whose parent directory is missing fails,
// creates nothing and stores nothing, so no half-applied action survives.
TEST(ExecutorTest, MissingHeldAccountsFileIsCreatedButNotItsDirectory) {
  ExecutorEnv env;
  auto ex = env.make(false);
  ASSERT_TRUE(ex->MailRelease("alice").Ok());
  EXPECT_EQ(testutil::ReadFileOpt(env.heldPath), "");

  env.heldPath = env.dir.Join("missing/held");
  auto ex2 = env.make(false);
  Error err = ex2->HoldMail("alice");
  EXPECT_FALSE(err.Ok());
  EXPECT_FALSE(testutil::ReadFileOpt(env.dir.Join("missing/held")).has_value());
  EXPECT_TRUE(ex2->Active().empty());
}

// Both calls fail on the directory; only the hold is audited, as "failed" with the hold's own
// error text, because the release found no stored hold to end.
TEST(ExecutorTest, UnreadableHeldAccountsFileIsLeftAlone) {
  ExecutorEnv env;
  // A directory stands for a file that exists but cannot be read (tests may run as root).
  ASSERT_EQ(mkdir(env.heldPath.c_str(), 0750), 0);
  auto ex = env.make(false);
  Error hold = ex->HoldMail("alice");
  EXPECT_FALSE(hold.Ok());
  Error release = ex->MailRelease("alice");
  EXPECT_FALSE(release.Ok());
  struct stat st {};
  ASSERT_EQ(stat(env.heldPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(ex->Active().empty());
  std::vector<Json> f = env.findings();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]["state"], "failed");
  EXPECT_EQ(f[0]["error"], hold.Text());
}

// In dry-run mode an automatic request gets state "would_apply" and neither timestamp is set; no
// CSF call, no held file, no active file, nothing in the store, yet each of the two requests still
// writes one finding.
TEST(ExecutorTest, DryRunMailHoldIsOnlyAudited) {
  ExecutorEnv env;
  auto ex = env.make(true);
  RequestResult r = ex->Request({.Kind = "mail_hold",
                                 .Target = "alice",
                                 .Reason = "burst",
                                 .Severity = "P1",
                                 .TTL = 300s,
                                 .Force = false});
  ASSERT_TRUE(r.Err.Ok());
  ASSERT_TRUE(r.Act.has_value());
  EXPECT_EQ(r.Act->State, "would_apply");
  EXPECT_EQ(r.Act->AppliedAt, kZeroTime);
  EXPECT_EQ(r.Act->RevertAt, kZeroTime);
  EXPECT_TRUE(ex->RequestMailHold("alice", "burst", "P1", 300s).Ok());

  EXPECT_TRUE(env.runner->Calls().empty());
  EXPECT_FALSE(testutil::ReadFileOpt(env.heldPath).has_value());
  EXPECT_FALSE(testutil::ReadFileOpt(env.actPath).has_value());
  EXPECT_TRUE(ex->Active().empty());
  EXPECT_EQ(env.findings().size(), 2u);
}

TEST(ExecutorTest, AuditFindingIsWrittenByteForByte) {
  testutil::ScopedTZ tz("UTC");
  ExecutorEnv env;
  auto ex = env.make(true);
  ASSERT_TRUE(ex->RequestMailHold("alice", "burst <script>", "P1", 300s).Ok());
  EXPECT_EQ(testutil::ReadFileOpt(env.findingsPath),
            "{\"account\":\"alice\",\"action_id\":\"mail_hold-alice-20260704T101500\","
            "\"dry_run\":true,\"id\":\"action-mail_hold-alice-20260704T101500\","
            "\"kind\":\"mail_hold\",\"metric\":\"mail_hold\",\"module\":\"action\","
            "\"note\":\"would apply (dry-run)\",\"server\":\"srv1\",\"severity\":\"P1\","
            "\"state\":\"would_apply\",\"subject\":\"would_apply: burst \\u003cscript\\u003e\","
            "\"target\":\"alice\",\"ts\":\"2026-07-04T10:15:00Z\",\"ts_epoch\":1783160100,"
            "\"ttl_seconds\":300}\n");
}

// The clock is moved 123456789 ns past the base second: the ID keeps only whole UTC seconds, while
// AppliedAt equals the clock exactly, nanoseconds included.
TEST(ExecutorTest, OperatorBlockAppliesInDryRunMode) {
  testutil::ScopedTZ tz("Europe/Berlin");
  ExecutorEnv env;
  env.advance(123456789ns);
  auto ex = env.make(true);
  // An operator block acts despite dry-run mode; its reason never reaches CSF, whose last argument
  // is always the fixed comment "ravlin-ip_block".
  ASSERT_TRUE(ex->BlockIP("203.0.113.7", "operator block", false).Ok());

  std::vector<FakeRunner::Call> calls = env.runner->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Program, "/usr/sbin/csf");
  EXPECT_EQ(calls[0].Args, (Args{"-d", "203.0.113.7", "ravlin-ip_block"}));

  std::vector<Action> active = ex->Active();
  ASSERT_EQ(active.size(), 1u);
  const Action& a = active[0];
  EXPECT_EQ(a.ID, "ip_block-203.0.113.7-20260704T101500");
  EXPECT_EQ(a.State, "applied");
  EXPECT_EQ(a.Severity, "P2");
  EXPECT_EQ(a.TTL, 24h);
  EXPECT_EQ(a.AppliedAt, env.now());
  EXPECT_EQ(a.RevertAt, AddDuration(env.now(), 24h));

  std::vector<Json> f = env.findings();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]["id"], "action-ip_block-203.0.113.7-20260704T101500");
  // "ts" follows the local zone (+02:00 here) while the ID and "ts_epoch" stay UTC-based; the same
  // instant appears both ways.
  EXPECT_EQ(f[0]["ts"], "2026-07-04T12:15:00+02:00");
  EXPECT_EQ(f[0]["ts_epoch"], kBaseUnix);
  EXPECT_EQ(f[0]["module"], "action");
  EXPECT_EQ(f[0]["server"], "srv1");
  EXPECT_EQ(f[0]["severity"], "P2");
  EXPECT_EQ(f[0]["metric"], "ip_block");
  EXPECT_EQ(f[0]["subject"], "applied: operator block");
  EXPECT_EQ(f[0]["src_ip"], "203.0.113.7");
  EXPECT_FALSE(f[0].contains("account"));
  EXPECT_FALSE(f[0].contains("recommended_action"));
  EXPECT_EQ(f[0]["action_id"], "ip_block-203.0.113.7-20260704T101500");
  EXPECT_EQ(f[0]["state"], "applied");
  EXPECT_EQ(f[0]["kind"], "ip_block");
  EXPECT_EQ(f[0]["target"], "203.0.113.7");
  EXPECT_EQ(f[0]["ttl_seconds"], 86400);
  EXPECT_EQ(f[0]["dry_run"], true);
  EXPECT_EQ(f[0]["note"], "applied");
  EXPECT_FALSE(f[0].contains("error"));
  // Sixteen keys: "src_ip" is written for blocks instead of "account", and neither "error" nor
  // "recommended_action" appears on a success.
  EXPECT_EQ(f[0].size(), 16u);
}

// `permanent` gives TTL zero, so RevertAt stays kZeroTime and the finding reports ttl_seconds 0;
// the IPv6 colons appear as '_' in the ID.
TEST(ExecutorTest, PermanentBlockNeverExpires) {
  ExecutorEnv env;
  auto ex = env.make(false);
  ASSERT_TRUE(ex->BlockIP("2001:db8::1", "", true).Ok());
  std::vector<Action> active = ex->Active();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].ID.rfind("ip_block-2001_db8__1-", 0), 0u);
  EXPECT_EQ(active[0].TTL, 0ns);
  EXPECT_EQ(active[0].RevertAt, kZeroTime);
  EXPECT_EQ(env.findings().at(0)["ttl_seconds"], 0);
}

// The control channel's HoldMail fills in the fixed 300 s lifetime, the "operator hold" reason and
// severity "P2", and, like BlockIP, acts even in dry-run mode.
TEST(ExecutorTest, OperatorHoldAppliesInDryRunMode) {
  ExecutorEnv env;
  auto ex = env.make(true);
  ASSERT_TRUE(ex->HoldMail("alice").Ok());
  EXPECT_EQ(testutil::ReadFileOpt(env.heldPath), "alice\n");
  std::vector<Action> active = ex->Active();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].Reason, "operator hold");
  EXPECT_EQ(active[0].Severity, "P2");
  EXPECT_EQ(active[0].TTL, 300s);
  EXPECT_EQ(active[0].RevertAt, AddDuration(env.now(), 300s));
}

TEST(ExecutorTest, OperatorFormsCarryLifetimeReasonAndAuditMarks) {
  testutil::ScopedTZ tz("UTC");
  ExecutorEnv env;
  auto ex = env.make(true);
  // The "state" mark collides with a key the audit writes, so the expected line below keeps
  // "applied"; "origin" and "peer_uid" are merged in key order.
  const AuditMarks marks{{"origin", "local"}, {"peer_uid", 1001}, {"state", "forged"}};
  RequestResult hold = ex->OperatorHold("alice", "checking a complaint", 2h, marks);
  ASSERT_TRUE(hold.Err.Ok());
  ASSERT_TRUE(hold.Act.has_value());
  EXPECT_EQ(hold.Act->RevertAt, AddDuration(env.now(), 2h));
  // A lifetime of 0ns means no expiry: RevertAt stays kZeroTime and the audit reports ttl_seconds
  // 0.
  RequestResult block = ex->OperatorBlock("198.51.100.23", "scanner", 0ns, marks);
  ASSERT_TRUE(block.Err.Ok());
  EXPECT_EQ(block.Act->RevertAt, kZeroTime);
  EXPECT_EQ(testutil::ReadFileOpt(env.heldPath), "alice\n");

  // The control channel's own line plus the marks, in key order; a mark never replaces a key
  // the audit writes itself.
  const std::string lines = testutil::ReadFileOpt(env.findingsPath).value_or("");
  EXPECT_EQ(lines.substr(0, lines.find('\n') + 1),
            "{\"account\":\"alice\",\"action_id\":\"mail_hold-alice-20260704T101500\","
            "\"dry_run\":true,\"id\":\"action-mail_hold-alice-20260704T101500\","
            "\"kind\":\"mail_hold\",\"metric\":\"mail_hold\",\"module\":\"action\","
            "\"note\":\"applied\",\"origin\":\"local\",\"peer_uid\":1001,\"server\":\"srv1\","
            "\"severity\":\"P2\",\"state\":\"applied\",\"subject\":\"applied: checking a "
            "complaint\",\"target\":\"alice\",\"ts\":\"2026-07-04T10:15:00Z\","
            "\"ts_epoch\":1783160100,\"ttl_seconds\":7200}\n");
  std::vector<Json> f = env.findings();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1]["ttl_seconds"], 0);
  EXPECT_EQ(f[1]["origin"], "local");

  // Marks are not stored: the expiry's "reverted" line is the executor's own.
  const std::string stored = testutil::ReadFileOpt(env.actPath).value_or("");
  EXPECT_EQ(stored.find("origin"), std::string::npos) << stored;
  // Two hours on, the hold is due; its "reverted" finding has no "origin" because marks live only
  // on the request, never in the store.
  env.advance(2h);
  ex->revertExpired();
  f = env.findings();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[2]["note"], "reverted");
  EXPECT_FALSE(f[2].contains("origin"));

  // Validation is the executor's, whoever asks.
  EXPECT_EQ(ex->OperatorHold("al ice", "", 1h, marks).Err.Text(),
            "executor: invalid account target");
  EXPECT_FALSE(ex->OperatorHold("al ice", "", 1h, marks).Act.has_value());
  EXPECT_EQ(ex->OperatorBlock("203.0.113.0/24", "", 1h, marks).Err.Text(),
            "executor: invalid IP target: 203.0.113.0/24");
}

// Both blocks fall in the same whole second, so ActionID gives them one ID and the second record
// replaces the first instead of adding a second action.
TEST(ExecutorTest, SameRequestWithinOneSecondReplacesTheStoredAction) {
  ExecutorEnv env;
  auto ex = env.make(false);
  ASSERT_TRUE(ex->BlockIP("203.0.113.7", "first", false).Ok());
  env.advance(500ms);
  ASSERT_TRUE(ex->BlockIP("203.0.113.7", "second", false).Ok());
  std::vector<Action> active = ex->Active();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].Reason, "second");
}

// The active file is written first so the test can prove a failed apply leaves it byte-identical.
TEST(ExecutorTest, FailedApplyIsAuditedAndNotStored) {
  ExecutorEnv env;
  testutil::WriteFile(env.actPath, "[]");
  auto ex = env.make(false);
  env.runner->SetError(Error("/usr/sbin/csf failed: exit status 1: locked\n"));
  // Force makes the request apply in a non-dry-run executor too; empty severity becomes "P2" and
  // the empty reason gives the subject "failed: ".
  RequestResult r = ex->Request({.Kind = "ip_block",
                                 .Target = "203.0.113.7",
                                 .Reason = "",
                                 .Severity = "",
                                 .TTL = 1h,
                                 .Force = true});
  ASSERT_FALSE(r.Err.Ok());
  ASSERT_TRUE(r.Act.has_value());
  EXPECT_EQ(r.Act->State, "failed");
  EXPECT_EQ(r.Act->Err.rfind("/usr/sbin/csf failed: ", 0), 0u);
  EXPECT_TRUE(ex->Active().empty());
  EXPECT_EQ(testutil::ReadFileOpt(env.actPath), "[]");

  std::vector<Json> f = env.findings();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]["state"], "failed");
  EXPECT_EQ(f[0]["note"], "apply failed");
  EXPECT_EQ(f[0]["error"], "/usr/sbin/csf failed: exit status 1: locked\n");
  EXPECT_EQ(f[0]["subject"], "failed: ");
  EXPECT_EQ(f[0]["severity"], "P2");
}

// The executor has no emitter here, so the counter must be fed by the audit path itself, not by
// written findings. Expected tally: alice's dry-run hold, bob's hold, one good block, one failed
// block, and after 301 s bob's 300 s hold reverting; the day-long block is not yet due.
TEST(ExecutorTest, EveryAuditedChangeIsCountedByKindAndResult) {
  ExecutorEnv env;
  metrics::Family<metrics::Counter> audited("a_total", "a", {"kind", "result"});
  Options opt = env.options(true);
  opt.Audited = &audited;
  Executor ex(opt, env.runner, nullptr, env.log);
  ASSERT_TRUE(ex.RequestMailHold("alice", "burst", "P1", 1h).Ok());  // dry run
  ASSERT_TRUE(ex.HoldMail("bob").Ok());                              // 300 s
  ASSERT_TRUE(ex.BlockIP("203.0.113.7", "", false).Ok());
  env.runner->SetError(Error("/usr/sbin/csf failed: exit status 1: \n"));
  EXPECT_FALSE(ex.BlockIP("203.0.113.8", "", false).Ok());
  env.advance(301s);
  ex.revertExpired();  // bob's hold; the block lasts a day
  std::map<std::string, uint64_t> got;
  audited.Each([&](const std::vector<std::string>& v, const metrics::Counter& c) {
    got[v[0] + " " + v[1]] = c.Value();
  });
  EXPECT_EQ(got, (std::map<std::string, uint64_t>{{"ip_block applied", 1},
                                                  {"ip_block failed", 1},
                                                  {"mail_hold applied", 1},
                                                  {"mail_hold reverted", 1},
                                                  {"mail_hold would_apply", 1}}));
}

// The runner reads the active file while CSF is running, proving the action was stored before it
// was applied.
TEST(ExecutorTest, ActionIsStoredBeforeItIsApplied) {
  ExecutorEnv env;
  auto ex = env.make(false);
  std::string storedDuringApply;
  env.runner->OnRun = [&](const std::string&, const Args&) {
    storedDuringApply = testutil::ReadFileOpt(env.actPath).value_or("");
    return Error();
  };
  ASSERT_TRUE(ex->BlockIP("203.0.113.7", "r", false).Ok());
  EXPECT_NE(storedDuringApply.find("\"target\":\"203.0.113.7\""), std::string::npos)
      << storedDuringApply;
  // The file after success equals what was read mid-apply, so the record written before CSF
  // already holds the applied state and times.
  EXPECT_EQ(testutil::ReadFileOpt(env.actPath), storedDuringApply);
}

// The second request lands 200 ms later, in the same second, so it shares the first block's ID;
// when its CSF call fails the earlier record must be put back, not dropped.
TEST(ExecutorTest, FailedReplacementKeepsTheEarlierAction) {
  ExecutorEnv env;
  auto ex = env.make(false);
  ASSERT_TRUE(ex->BlockIP("203.0.113.7", "first", false).Ok());
  const std::string file = testutil::ReadFileOpt(env.actPath).value_or("");
  env.advance(200ms);
  env.runner->SetError(Error("/usr/sbin/csf failed: exit status 1: "));
  RequestResult r = ex->Request({.Kind = "ip_block",
                                 .Target = "203.0.113.7",
                                 .Reason = "second",
                                 .Severity = "",
                                 .TTL = 1h,
                                 .Force = true});
  ASSERT_FALSE(r.Err.Ok());
  // A failed action reports neither AppliedAt nor RevertAt, even though a stored record briefly
  // carried them.
  EXPECT_EQ(r.Act->AppliedAt, kZeroTime);
  EXPECT_EQ(r.Act->RevertAt, kZeroTime);
  std::vector<Action> active = ex->Active();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].Reason, "first");
  EXPECT_EQ(testutil::ReadFileOpt(env.actPath), file);
}

// Each case is rejected before any side effect: the final checks require no CSF call, no held or
// active file, no finding and not even a log line.
TEST(ExecutorTest, BadTargetsReachNoFileAndNoCommand) {
  ExecutorEnv env;
  auto ex = env.make(false);
  const std::string tooLong(129, 'a');
  struct Case {
    const char* name;
    std::function<Error()> op;
    std::string err;
  };
  // UnblockIP and MailRelease answer with the shorter "executor: invalid IP" / "executor: invalid
  // account", without the target; "-f" shows an option-like string is refused as an address before
  // it could reach CSF's arguments.
  const Case cases[] = {
      {"hold with newline", [&] { return ex->HoldMail("alice\nmallory"); },
       "executor: invalid account target"},
      {"hold with slash", [&] { return ex->HoldMail("../../etc/passwd"); },
       "executor: invalid account target"},
      {"hold of 129", [&] { return ex->HoldMail(tooLong); }, "executor: invalid account target"},
      {"automatic hold, empty", [&] { return ex->RequestMailHold("", "r", "P1", 300s); },
       "executor: invalid account target"},
      {"block with zone", [&] { return ex->BlockIP("fe80::1%eth0", "r", false); },
       "executor: invalid IP target: fe80::1%eth0"},
      {"block with leading zeros", [&] { return ex->BlockIP("010.0.0.1", "r", false); },
       "executor: invalid IP target: 010.0.0.1"},
      {"block of an option", [&] { return ex->BlockIP("-f", "r", false); },
       "executor: invalid IP target: -f"},
      {"unblock with prefix", [&] { return ex->UnblockIP("10.0.0.0/8"); },
       "executor: invalid IP"},
      {"unblock empty", [&] { return ex->UnblockIP(""); }, "executor: invalid IP"},
      {"release with newline", [&] { return ex->MailRelease("a\nb"); },
       "executor: invalid account"},
      {"release empty", [&] { return ex->MailRelease(""); }, "executor: invalid account"},
      {"unknown kind",
       [&] {
         return ex->Request({.Kind = "shell", .Target = "x", .Reason = "", .Severity = "",
                             .TTL = 1h, .Force = true})
             .Err;
       },
       "executor: unknown kind shell"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.op().Text(), c.err);
  }
  EXPECT_TRUE(env.runner->Calls().empty());
  EXPECT_FALSE(testutil::ReadFileOpt(env.heldPath).has_value());
  EXPECT_FALSE(testutil::ReadFileOpt(env.actPath).has_value());
  EXPECT_FALSE(testutil::ReadFileOpt(env.findingsPath).has_value());
  EXPECT_TRUE(env.log.Lines().empty());
}

// The reason holds a newline, an option-like word, a control byte and a quote; it must stay out of
// CSF's arguments, be JSON-escaped in the active file and come back unchanged when a second
// executor reloads that file.
TEST(ExecutorTest, ReasonWithControlCharactersStaysOutOfTheCommandLine) {
  ExecutorEnv env;
  auto ex = env.make(false);
  const std::string reason = "spam\n--flush\x01\"";
  ASSERT_TRUE(ex->BlockIP("203.0.113.7", reason, false).Ok());
  ASSERT_EQ(env.runner->Calls().size(), 1u);
  EXPECT_EQ(env.runner->Calls()[0].Args, (Args{"-d", "203.0.113.7", "ravlin-ip_block"}));
  std::string file = testutil::ReadFileOpt(env.actPath).value_or("");
  EXPECT_NE(file.find("\"reason\":\"spam\\n--flush\\u0001\\\"\""), std::string::npos) << file;
  EXPECT_EQ(env.findings().at(0)["subject"], "applied: " + reason);
  auto reloaded = env.make(false);
  ASSERT_EQ(reloaded->Active().size(), 1u);
  EXPECT_EQ(reloaded->Active()[0].Reason, reason);
}

TEST(ExecutorTest, UnblockRunsCSFAndDropsEveryBlockOfThatText) {
  ExecutorEnv env;
  auto ex = env.make(false);
  ASSERT_TRUE(ex->BlockIP("203.0.113.7", "a", false).Ok());
  env.advance(2s);
  ASSERT_TRUE(ex->BlockIP("203.0.113.7", "b", true).Ok());
  ASSERT_TRUE(ex->BlockIP("203.0.113.8", "c", false).Ok());
  // An account may look like an address; its hold is not a block.
  ASSERT_TRUE(ex->HoldMail("203.0.113.7").Ok());
  ASSERT_EQ(ex->Active().size(), 4u);
  const size_t findingsBefore = env.findings().size();

  ASSERT_TRUE(ex->UnblockIP("203.0.113.7").Ok());
  // One "-dr" call serves both stored blocks, and each ended block gets its own "reverted" finding
  // with the operator note.
  EXPECT_EQ(env.runner->Calls().back().Args, (Args{"-dr", "203.0.113.7"}));
  std::vector<Action> left = ex->Active();
  ASSERT_EQ(left.size(), 2u);
  for (const Action& a : left) {
    EXPECT_FALSE(a.Kind == "ip_block" && a.Target == "203.0.113.7") << a.ID;
  }
  // Each block it ended is audited once.
  const std::vector<Json> f = env.findings();
  ASSERT_EQ(f.size(), findingsBefore + 2);
  for (size_t i = findingsBefore; i < f.size(); ++i) {
    EXPECT_EQ(f[i]["state"], "reverted");
    EXPECT_EQ(f[i]["note"], "unblocked by operator");
    EXPECT_EQ(f[i]["src_ip"], "203.0.113.7");
  }
  Result<DecodedActions> file = DecodeActions(testutil::ReadFileOpt(env.actPath).value_or(""));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->Actions.size(), 2u);

  // Nothing stored for it: CSF still runs.
  ASSERT_TRUE(ex->UnblockIP("198.51.100.1").Ok());
  EXPECT_EQ(env.runner->Calls().back().Args, (Args{"-dr", "198.51.100.1"}));
}

// When CSF's unblock fails its error is returned unchanged and the store and file stay as they
// were, so the block is not forgotten while still in force.
TEST(ExecutorTest, UnblockFailureLeavesTheStore) {
  ExecutorEnv env;
  auto ex = env.make(false);
  ASSERT_TRUE(ex->BlockIP("203.0.113.7", "a", false).Ok());
  const std::string before = testutil::ReadFileOpt(env.actPath).value_or("");
  env.runner->SetError(Error("/usr/sbin/csf failed: exit status 1: "));
  EXPECT_EQ(ex->UnblockIP("203.0.113.7").Text(), "/usr/sbin/csf failed: exit status 1: ");
  EXPECT_EQ(ex->Active().size(), 1u);
  EXPECT_EQ(testutil::ReadFileOpt(env.actPath), before);
}

// Held, released, held again: the released hold's record must not lift the new hold when its
// time comes, nor be reverted (and audited) a second time.
TEST(ExecutorTest, ReleaseEndsEveryStoredHoldOfTheAccount) {
  ExecutorEnv env;
  auto ex = env.make(false);
  ASSERT_TRUE(ex->RequestMailHold("alice", "burst", "P1", 3600s).Ok());
  env.advance(5s);
  ASSERT_TRUE(ex->HoldMail("alice").Ok());
  ASSERT_TRUE(ex->HoldMail("bob").Ok());
  ASSERT_TRUE(ex->MailRelease("alice").Ok());
  EXPECT_EQ(testutil::ReadFileOpt(env.heldPath), "bob\n");
  ASSERT_EQ(ex->Active().size(), 1u);
  std::vector<Json> f = env.findings();
  ASSERT_EQ(f.size(), 5u);
  for (size_t i : {3u, 4u}) {
    EXPECT_EQ(f[i]["account"], "alice");
    EXPECT_EQ(f[i]["state"], "reverted");
    EXPECT_EQ(f[i]["note"], "released by operator");
  }

  env.advance(100s);
  // Alice is held again at 105, due at 405. At 355 only bob expires (finding 6): the released
  // operator hold, due at 305, is gone from the store and must neither lift alice nor be audited
  // again.
  ASSERT_TRUE(ex->HoldMail("alice").Ok());
  env.advance(250s);  // the released operator hold would have been due now
  ex->revertExpired();
  EXPECT_EQ(testutil::ReadFileOpt(env.heldPath), "alice\n");
  f = env.findings();
  ASSERT_EQ(f.size(), 7u);
  EXPECT_EQ(f[6]["account"], "bob");
  EXPECT_EQ(f[6]["note"], "reverted");
  // At 415 the new hold is due, so the file empties and the eighth finding is written.
  env.advance(60s);
  ex->revertExpired();
  EXPECT_EQ(testutil::ReadFileOpt(env.heldPath), "");
  EXPECT_TRUE(ex->Active().empty());
  EXPECT_EQ(env.findings().size(), 8u);
  // A release with nothing stored still edits the file and audits nothing.
  ASSERT_TRUE(ex->MailRelease("carol").Ok());
  EXPECT_EQ(env.findings().size(), 8u);
}

// The account stays held until the last hold of it ends, whichever ends first.
TEST(ExecutorTest, OverlappingHoldsKeepTheAccountUntilTheLastEnds) {
  ExecutorEnv env;
  auto ex = env.make(false);
  ASSERT_TRUE(ex->RequestMailHold("alice", "burst", "P1", 3600s).Ok());
  env.advance(1s);
  ASSERT_TRUE(ex->HoldMail("alice").Ok());  // an operator's 300 s hold on top
  env.advance(300s);
  ex->revertExpired();
  EXPECT_EQ(testutil::ReadFileOpt(env.heldPath), "alice\n");
  ASSERT_EQ(ex->Active().size(), 1u);
  EXPECT_EQ(ex->Active()[0].Reason, "burst");
  std::vector<Json> f = env.findings();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[2]["state"], "reverted");
  EXPECT_EQ(f[2]["note"], "expired; target kept by another action");
  EXPECT_EQ(f[2]["subject"], "reverted: operator hold");

  // At 3601 s the last hold ends with a plain "reverted" and the file is emptied.
  env.advance(3300s);
  ex->revertExpired();
  EXPECT_EQ(testutil::ReadFileOpt(env.heldPath), "");
  EXPECT_EQ(env.findings().back()["note"], "reverted");
}

// The first block lasts 24 h from 0; the permanent one joins an hour later without a second "-d",
// since CSF already lists the address.
TEST(ExecutorTest, OverlappingBlocksKeepTheAddressUntilTheLastEnds) {
  ExecutorEnv env;
  auto ex = env.make(false);
  ASSERT_TRUE(ex->BlockIP("203.0.113.7", "scan", false).Ok());
  env.advance(3600s);
  // Joins the block in force: CSF keeps one entry per address, so it is not asked again.
  ASSERT_TRUE(ex->BlockIP("203.0.113.7", "abuse", true).Ok());
  EXPECT_EQ(env.runner->Calls().size(), 1u);
  // At 25 h the first block is due, but the permanent block covers the address, so no "-dr" runs
  // and only the expired record goes, with the "kept" note.
  env.advance(24h);
  ex->revertExpired();
  EXPECT_EQ(env.runner->Calls().size(), 1u);  // no "-dr": the permanent block is still active
  ASSERT_EQ(ex->Active().size(), 1u);
  EXPECT_EQ(env.findings().back()["note"], "expired; target kept by another action");
  ASSERT_TRUE(ex->UnblockIP("203.0.113.7").Ok());
  EXPECT_TRUE(ex->Active().empty());
  // Blocked again after the unblock: a fresh block runs CSF.
  ASSERT_TRUE(ex->BlockIP("203.0.113.7", "again", false).Ok());
  EXPECT_EQ(env.runner->Calls().back().Args, (Args{"-d", "203.0.113.7", "ravlin-ip_block"}));
}

// An expiry's unblock and a new block of the same address never interleave: the new block
// waits for the unblock and then runs, so the address ends up blocked.
TEST(ExecutorTest, ConcurrencyNewBlockWaitsForTheExpiryOfTheSameAddress) {
  ExecutorEnv env;
  auto ex = env.make(false);
  ASSERT_TRUE(ex->BlockIP("203.0.113.7", "old", false).Ok());
  env.advance(24h);
  std::atomic<bool> inUndo{false};
  std::atomic<bool> finish{false};
  env.runner->OnRun = [&](const std::string&, const std::vector<std::string>& args) {
    if (args[0] == "-dr") {
      inUndo = true;
      while (!finish) std::this_thread::sleep_for(1ms);
    }
    return Error();
  };
  std::jthread expiry([&] { ex->revertExpired(); });
  ASSERT_TRUE(testutil::WaitFor([&] { return inUndo.load(); }, 5s));
  std::jthread block([&] { EXPECT_TRUE(ex->BlockIP("203.0.113.7", "new", true).Ok()); });
  // The block is stored only once the unblock is over.
  EXPECT_FALSE(testutil::WaitFor([&] { return ex->Active().size() > 1; }, 200ms));
  finish = true;
  expiry.join();
  block.join();
  const std::vector<FakeRunner::Call> calls = env.runner->Calls();
  // Calls in order: the first block, the expiry's unblock, then the new block; the address ends up
  // blocked by the surviving "new" action.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].Args[0], "-dr");
  EXPECT_EQ(calls[2].Args[0], "-d");
  ASSERT_EQ(ex->Active().size(), 1u);
  EXPECT_EQ(ex->Active()[0].Reason, "new");
}

// `make(true, false)` builds an executor whose changes are only logged: each change becomes a Warn
// line with these six fields in this order, and no findings file is created.
TEST(ExecutorTest, WithoutEmitterEveryChangeIsStillLogged) {
  ExecutorEnv env;
  auto ex = env.make(true, false);
  ASSERT_TRUE(ex->RequestMailHold("alice", "burst", "P1", 300s).Ok());
  ASSERT_TRUE(ex->HoldMail("bob").Ok());
  std::vector<testutil::LogLine> lines = env.log.WithMsg("executor action");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Lvl, Level::Warn);
  std::vector<std::string> keys;
  for (const auto& [k, v] : lines[0].Fields) keys.push_back(k);
  EXPECT_EQ(keys, (Args{"id", "kind", "target", "state", "note", "dry_run"}));
  EXPECT_EQ(lines[0].Get("state"), "would_apply");
  EXPECT_EQ(lines[0].Get("note"), "would apply (dry-run)");
  EXPECT_EQ(lines[0].Get("dry_run"), "true");
  EXPECT_EQ(lines[1].Get("state"), "applied");
  EXPECT_FALSE(testutil::ReadFileOpt(env.findingsPath).has_value());
}

// The emitter points into a missing directory, so writing the finding fails; the failure is logged
// at Error with an "err" field, and the hold stays stored and applied.
TEST(ExecutorTest, EmitFailureIsLoggedAndTheActionStands) {
  ExecutorEnv env;
  finding::Emitter broken(env.dir.Join("no-such-dir/findings.jsonl"));
  Executor ex(env.options(false, ""), env.runner, &broken, env.log);
  ASSERT_TRUE(ex.HoldMail("alice").Ok());
  EXPECT_EQ(ex.Active().size(), 1u);
  std::vector<testutil::LogLine> lines = env.log.WithMsg("executor: emit failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Lvl, Level::Error);
  EXPECT_TRUE(lines[0].Has("err"));
}

// With an empty ActivePath the store lives only in memory, and the empty CSFBin falls back to
// "/usr/sbin/csf".
TEST(ExecutorTest, EmptyPathsTakeDefaults) {
  ExecutorEnv env;
  Options opt = env.options(false, "");
  opt.ActivePath = "";
  Executor ex(opt, env.runner, nullptr, env.log);
  ASSERT_TRUE(ex.BlockIP("203.0.113.7", "r", false).Ok());
  EXPECT_EQ(env.runner->Calls().at(0).Program, "/usr/sbin/csf");
}

// CSF must never run twice at once, and mu_ must not be held while it runs.
TEST(ExecutorTest, ConcurrencyCSFRunsOneAtATimeWithoutTheStoreLock) {
  ExecutorEnv env;
  auto ex = env.make(false);
  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};
  std::atomic<bool> release{false};
  env.runner->OnRun = [&](const std::string&, const Args&) {
    int n = ++inFlight;
    int prev = maxInFlight.load();
    while (n > prev && !maxInFlight.compare_exchange_weak(prev, n)) {
    }
    testutil::WaitFor([&] { return release.load(); });
    --inFlight;
    return Error();
  };
  std::jthread a([&] { EXPECT_TRUE(ex->BlockIP("203.0.113.7", "a", false).Ok()); });
  ASSERT_TRUE(testutil::WaitFor([&] { return inFlight.load() == 1; }));
  // Block b is for a different address, so the per-address claim does not stop it; only the
  // executor's CSF serialisation keeps it from starting.
  std::jthread b([&] { EXPECT_TRUE(ex->BlockIP("203.0.113.8", "b", false).Ok()); });

  // The store and the held-accounts file stay usable while CSF runs.
  EXPECT_TRUE(ex->HoldMail("alice").Ok());
  std::vector<Action> during = ex->Active();
  EXPECT_TRUE(std::any_of(during.begin(), during.end(),
                          [](const Action& x) { return x.Target == "alice"; }));
  // Given the chance, a second CSF would start now.
  EXPECT_FALSE(testutil::WaitFor([&] { return inFlight.load() > 1; }, 200ms));
  release = true;
  a.join();
  b.join();
  // The maximum of one proves the two blocks never overlapped; afterwards both blocks and alice's
  // hold are stored.
  EXPECT_EQ(maxInFlight.load(), 1);
  EXPECT_EQ(ex->Active().size(), 3u);
}

// Four threads each hold ten accounts and block ten addresses; i = 0, 3, 6 and 9 release, which is
// four per thread, sixteen in all.
TEST(ExecutorTest, ConcurrencyRequestsFromSeveralTasks) {
  ExecutorEnv env;
  auto ex = env.make(false);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string n = std::to_string(t * 10 + i);
        EXPECT_TRUE(ex->HoldMail("user" + n).Ok());
        EXPECT_TRUE(ex->BlockIP("198.51.100." + n, "r", false).Ok());
        if (i % 3 == 0) {
          EXPECT_TRUE(ex->MailRelease("user" + n).Ok());
        }
      }
    });
  }
  // Clearing the vector joins every jthread, so the checks below see all 120 calls finished.
  threads.clear();
  // 16 of the 40 holds were released, each with its own audit.
  EXPECT_EQ(ex->Active().size(), 80u - 16u);
  const auto held = ParseNameList(testutil::ReadFileOpt(env.heldPath).value_or(""));
  EXPECT_EQ(held.size(), 40u - 16u);
  Result<DecodedActions> file = DecodeActions(testutil::ReadFileOpt(env.actPath).value_or(""));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->Actions.size(), 80u - 16u);
  // Each of the 80 applied actions and each of the 16 released holds writes one finding: 96 lines.
  EXPECT_EQ(env.findings().size(), 80u + 16u);
}

}  // namespace
}  // namespace ravlin::executor
