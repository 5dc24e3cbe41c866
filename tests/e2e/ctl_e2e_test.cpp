// ravlinctl against a running agent in a sandbox: every command end to end with the held-accounts
// file, the store, the audit findings and csf's argument vectors (the fake csf), and the report
// over the findings file the agent wrote, also after the agent has stopped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/testutil.h"
#include "tests/e2e/e2e.h"

namespace ravlin::e2e {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

// An Exim arrival line at Unix time `t` (the sandbox runs in UTC).
std::string arrival(time_t t, const std::string& account) {
  // Formats in UTC, the zone the fixture's tz_ member sets, so the stamp names the same second as
  // t.
  struct tm tm {};
  gmtime_r(&t, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(stamp) + " 1rABCD-0001Xy-7Q <= " + account + "@vm U=" + account +
         " P=local S=1075 T=\"offer\" from <" + account + "@vm> for r@example.net\n";
}

// Splits on '\n' and keeps only the lines that parse as JSON. Unlike ReadFindings, it also parses
// a final line that has no newline: there nl is npos, so substr runs to the end and pos jumps to
// size().
std::vector<Json> jsonLines(const std::string& text) {
  std::vector<Json> out;
  for (size_t pos = 0; pos < text.size();) {
    const size_t nl = text.find('\n', pos);
    Result<Json> j = ParseJSON(text.substr(pos, nl - pos), "line");
    if (j) out.push_back(*j);
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

// Each test gets a fresh temporary directory holding the fake csf, an empty Exim main log and a
// configuration. Tests call start() before any ctl() and stop() before checking files the agent
// writes on exit.
class CtlE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // copy_file does not create parent directories, so bin must exist first; chmod 0755 lets the
    // agent execute the copy.
    std::filesystem::create_directories(dir.Join("bin"));
    std::filesystem::copy_file(SourceDir() + "/tests/fixtures/fake-csf", csf);
    ::chmod(csf.c_str(), 0755);
    // The main log exists and is empty before the agent starts, so the only mail lines the agent
    // sees are those a test appends.
    testutil::WriteFile(mainlog, "");
    writeConfig("");
  }
  void writeConfig(const std::string& extra) {
    // DRY_RUN is not set, and the tests expect dry-run mode ("dry_run": true, "mode: dry run").
    // Extra is appended after every default key, so a key repeated there comes later in the file;
    // EmptyControlSocketTurnsItOff expects that later, empty CONTROL_SOCKET to take effect.
    testutil::WriteFile(conf,
                        "SERVER_NAME=e2e-host\nALLOW_PATH=\n"
                        "FINDINGS_PATH=" +
                            findings +
                            "\n"
                            "LOAD_SOFT_CEILING=50\nLOAD_HARD_CEILING=100\nMIN_FREE_MEM_FRAC=0\n"
                            "MAIL_ENABLED=true\nMAIL_POLL_SECONDS=1\n"
                            "MAIL_LOG_PATH=" +
                            mainlog +
                            "\n"
                            "MAIL_STATE_DIR=" +
                            dir.Join("state/mail") +
                            "\n"
                            "QUEUE_ENABLED=false\nBACKDOOR_ENABLED=false\n"
                            "CSF_BIN=" +
                            csf +
                            "\n"
                            // Exim's user is not asked for (the machine's Exim may or may not
                            // be installed), so the hold self-check adds no finding of its own.
                            "EXIM_BIN=/bin/true\n"
                            "EXECUTOR_USE_SUDO=false\nEXECUTOR_POLL_SECONDS=1\n"
                            "EXECUTOR_STATE_DIR=" +
                            dir.Join("state/executor") +
                            "\n"
                            "HELD_ACCOUNTS_PATH=" +
                            held +
                            "\n"
                            "SHIELD_DISABLE_LIST=" +
                            shield +
                            "\n"
                            "CONTROL_SOCKET=" +
                            socket + "\n" + extra);
  }
  void start() {
    // The agent's stderr goes to log, the file that every WaitForText on the journal reads.
    agent = std::make_unique<Proc>(std::vector<std::string>{AgentBinary(), "-config", conf},
                                   std::vector<std::string>{}, dir.Join("agent.out"), log);
    // Waiting for this line keeps the first ctl() call from racing the socket's creation.
    ASSERT_TRUE(WaitForText(log, "msg=\"control socket started\"")) << Slurp(log);
  }
  void stop() {
    // The agent must exit 0 within 10 s; on timeout Wait returns nullopt, the EXPECT fails, and
    // the Proc destructor SIGKILLs the agent.
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(10s), 0);
  }
  RunOutput ctl(std::vector<std::string> args) {
    // Every call gets the binary and this fixture's --config prepended; args is taken by value, so
    // the caller's vector is unchanged.
    args.insert(args.begin(), {CtlBinary(), "--config", conf});
    return RunProgram(args, 30s);
  }

  // Declared first so TZ is set before anything else in the fixture is built.
  testutil::ScopedTZ tz_{"UTC"};
  TempDir dir;
  // These paths are initialised from dir, which works only because dir is declared above them and
  // so is constructed first.
  std::string csf = dir.Join("bin/csf");
  std::string conf = dir.Join("agent.conf");
  std::string log = dir.Join("agent.log");
  std::string mainlog = dir.Join("exim_mainlog");
  std::string findings = dir.Join("findings/findings.jsonl");
  std::string held = dir.Join("mail-held.accounts");
  std::string shield = dir.Join("shield-disabled.list");
  std::string socket = dir.Join("run/agent.sock");
  std::string active = dir.Join("state/executor/active.json");
  // Null until start() or a test creates the agent; if a test ends early, destruction kills the
  // agent.
  std::unique_ptr<Proc> agent;
};

TEST_F(CtlE2ETest, EveryCommandActsLikeTheCommandChannel) {
  start();
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits, leaving only the permission bits: 0600 for the
  // socket and 0750 for its directory.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir.Join("run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  RunOutput r = ctl({"hold", "alice", "--ttl", "2h", "--reason", "e2e complaint"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_TRUE(r.Stdout.starts_with("held alice for 2h (until ")) << r.Stdout;
  EXPECT_EQ(Slurp(held), "alice\n");
  Result<Json> stored = ParseJSON(Slurp(active), "active.json");
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 1u);
  // The store keeps ttl in nanoseconds: 2h is 7200 s, and 7200 × 1 000 000 000 = 7 200 000 000
  // 000.
  EXPECT_EQ((*stored)[0]["ttl"], 7200LL * 1'000'000'000);
  EXPECT_EQ((*stored)[0]["reason"], "e2e complaint");
  // Although the agent runs in dry-run mode, a hold from ravlinctl is applied: the held file gains
  // alice and the state is applied, not would_apply.
  EXPECT_EQ((*stored)[0]["state"], "applied");

  // The audit line: the control channel's sixteen keys and the two that mark it as local.
  std::vector<Json> audits = jsonLines(Slurp(findings));
  ASSERT_EQ(audits.size(), 1u);
  const Json& a = audits[0];
  EXPECT_EQ(a["module"], "action");
  EXPECT_EQ(a["metric"], "mail_hold");
  EXPECT_EQ(a["account"], "alice");
  EXPECT_EQ(a["subject"], "applied: e2e complaint");
  EXPECT_EQ(a["note"], "applied");
  EXPECT_EQ(a["ttl_seconds"], 7200);
  EXPECT_EQ(a["dry_run"], true);
  EXPECT_EQ(a["origin"], "local");
  // ravlinctl runs as the test's own user, so the peer uid the agent reports is this process's
  // effective uid.
  EXPECT_EQ(a["peer_uid"], ::geteuid());
  // 18 = the sixteen control-channel keys + origin + peer_uid.
  EXPECT_EQ(a.size(), 18u);

  r = ctl({"block", "198.51.100.23", "--ttl", "1h"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  r = ctl({"block", "203.0.113.9", "--permanent", "--reason", "scanner"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, "blocked 203.0.113.9 permanently: scanner\n");

  r = ctl({"list"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_NE(r.Stdout.find("mail_hold  alice          e2e complaint"), std::string::npos)
      << r.Stdout;
  EXPECT_NE(r.Stdout.find("never"), std::string::npos) << r.Stdout;
  r = ctl({"list", "--json"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  Result<Json> list = ParseJSON(r.Stdout, "list");
  ASSERT_TRUE(list.has_value()) << r.Stdout;
  // Three actions in the order they were applied: alice's hold, the 1h block and the permanent
  // block, which is why the permanent one sits at index 2 with a null expiry.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[2]["target"], "203.0.113.9");
  EXPECT_EQ((*list)[2]["expires_in_seconds"], nullptr);

  r = ctl({"release", "alice"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, "released alice\n");
  EXPECT_EQ(Slurp(held), "");
  r = ctl({"unblock", "198.51.100.23"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  // The fake csf records each call: one "-d" for each block, then "-dr" for the unblock. The deny
  // file keeps only the permanent block.
  EXPECT_EQ(Slurp(dir.Join("bin/fake-csf.calls")),
            "-d 198.51.100.23 ravlin-ip_block\n-d 203.0.113.9 ravlin-ip_block\n"
            "-dr 198.51.100.23\n");
  EXPECT_EQ(Slurp(dir.Join("bin/fake-csf.deny")), "203.0.113.9 # ravlin-ip_block\n");

  EXPECT_EQ(ctl({"shield-disable", "shop1"}).Status, 0);
  EXPECT_EQ(ctl({"shield-disable", "blog2"}).Status, 0);
  EXPECT_EQ(ctl({"shield-enable", "shop1"}).Stdout, "enabled shop1\n");
  EXPECT_EQ(Slurp(shield), "blog2\n");

  // Refusals carry the executor's words and their own exit status; nothing changes.
  struct Refusal {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Executor and control refusals exit 6 with the message shown; a hold with no target exits 2,
  // and its empty err skips the stderr check. 400d is 34 560 000 s, above the 31 622 400 s
  // ceiling.
  const Refusal refusals[] = {
      {{"hold", "bad name"}, 6, "ravlinctl: executor: invalid account target\n"},
      {{"block", "203.0.113.0/24"}, 6, "ravlinctl: executor: invalid IP target: 203.0.113.0/24\n"},
      {{"unblock", "localhost"}, 6, "ravlinctl: executor: invalid IP\n"},
      {{"shield-disable", "a b"}, 6, "ravlinctl: invalid site\n"},
      {{"hold", "alice", "--ttl", "400d"},
       6,
       "ravlinctl: control: ttl_seconds must be from 1 to 31622400\n"},
      {{"hold"}, 2, ""},
  };
  for (const Refusal& x : refusals) {
    // args[1] is read only when present, because {"hold"} has a single argument.
    SCOPED_TRACE(x.args[0] + " " + (x.args.size() > 1 ? x.args[1] : ""));
    r = ctl(x.args);
    EXPECT_EQ(r.Status, x.status);
    if (!x.err.empty()) {
      EXPECT_EQ(r.Stderr, x.err);
    }
  }
  // The refused "a b" left the shield list as it was.
  EXPECT_EQ(Slurp(shield), "blog2\n");
  // Three actions applied, then the release and the unblock each end their action with an audit.
  const std::vector<Json> ended = jsonLines(Slurp(findings));
  // Five lines in all: three applies, then the release and the unblock. Neither the shield
  // commands nor the refusals add a line here.
  ASSERT_EQ(ended.size(), 5u);
  EXPECT_EQ(ended[3]["target"], "alice");
  EXPECT_EQ(ended[3]["state"], "reverted");
  EXPECT_EQ(ended[4]["target"], "198.51.100.23");
  EXPECT_EQ(ended[4]["state"], "reverted");

  // Status: the executor's expiry check has posted its run by now.
  ASSERT_TRUE(testutil::WaitFor([&] {
    // value() with defaults keeps a status reply that lacks these keys from throwing; the poll
    // ends once the first module reports a run.
    Result<Json> s = ParseJSON(ctl({"status", "--json"}).Stdout, "status");
    return s && s->value("modules", Json::array()).at(0).value("runs", 0) > 0;
  }));
  r = ctl({"status"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_TRUE(r.Stdout.starts_with("ravlin-agent 20260704 on e2e-host (pid ")) << r.Stdout;
  EXPECT_NE(r.Stdout.find("mode: dry run"), std::string::npos) << r.Stdout;
  // Only the permanent block is still in force after the release and the unblock.
  EXPECT_NE(r.Stdout.find("actions in force: 1"), std::string::npos) << r.Stdout;
  EXPECT_NE(r.Stdout.find("executor    running"), std::string::npos) << r.Stdout;
  EXPECT_NE(r.Stdout.find("ok      0 reverted, 1 in force"), std::string::npos) << r.Stdout;
  EXPECT_NE(r.Stdout.find("mailqueue   disabled"), std::string::npos) << r.Stdout;
  // "(root only)" matches the 0600 mode checked at the start.
  EXPECT_NE(r.Stdout.find("control socket: " + socket + " (root only)"), std::string::npos);

  const std::string journal = Slurp(log);
  EXPECT_NE(journal.find("msg=\"control request\" op=hold target=alice uid="), std::string::npos);
  EXPECT_NE(journal.find("msg=\"control: request failed\" op=hold target=\"bad name\""),
            std::string::npos)
      << journal;

  stop();
  // The agent is gone; its socket file is left and nobody serves it.
  r = ctl({"status"});
  // Exit 3 means the socket file still exists but nothing accepts connections on it.
  EXPECT_EQ(r.Status, 3) << r.Stderr;
  EXPECT_EQ(r.Stderr, "ravlinctl: ravlin-agent is not running (nothing serves " + socket + ")\n");
  r = ctl({"--socket", dir.Join("elsewhere.sock"), "list"});
  // A socket path that does not exist gives exit 4, not the 3 above.
  EXPECT_EQ(r.Status, 4) << r.Stderr;
}

TEST_F(CtlE2ETest, ReportSummarisesWhatTheAgentWroteEvenWhenItIsStopped) {
  start();
  // Bursts are appended only once the mail shield has started.
  ASSERT_TRUE(WaitForText(log, "msg=\"mailshield started\"")) << Slurp(log);
  // An account sends 55 messages within a minute: in dry-run mode the hold is only reported.
  const time_t now = ::time(nullptr);
  std::string burst;
  // 55 lines stamped one second apart, from now−60 to now−6, all inside the last minute.
  for (int i = 0; i < 55; ++i) burst += arrival(now - 60 + i, "spammer");
  {
    // Appending keeps the existing content; the scope closes the stream, so the burst is flushed
    // before the wait.
    std::ofstream out(mainlog, std::ios::app);
    out << burst;
  }
  // In dry-run mode the shield's hold ends as would_apply, so that state is what to wait for.
  ASSERT_TRUE(WaitForText(findings, "\"state\":\"would_apply\"", 15s)) << Slurp(log);
  // Carol's hold comes from ravlinctl and is applied despite dry run, so it shows in the report as
  // a real hold.
  ASSERT_EQ(ctl({"hold", "carol", "--reason", "checking"}).Status, 0);
  // Stopping first shows that report reads the findings file directly, without the agent.
  stop();

  RunOutput r = ctl({"report"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  const std::string& text = r.Stdout;
  EXPECT_TRUE(text.starts_with("Findings since ")) << text;
  // Three findings: the outbound-rate detection, the would_apply hold for spammer, and carol's
  // hold.
  EXPECT_NE(text.find(": 3 findings in " + findings + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Would have been held (DRY_RUN is on; these holds were only reported)\n"
                      "  ACCOUNT  TIMES  LATEST               LAST REASON\n"
                      "  spammer      1  "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  spammer  mail-shield  outbound_rate  P1       1  "), std::string::npos)
      << text;
  EXPECT_NE(text.find("would_hold 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  mail_hold  carol"), std::string::npos) << text;
  EXPECT_NE(text.find("checking (ravlinctl)\n"), std::string::npos) << text;

  r = ctl({"report", "--json", "--account", "spammer", "--severity", "P1"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  Result<Json> j = ParseJSON(r.Stdout, "report");
  ASSERT_TRUE(j.has_value()) << r.Stdout;
  // The account and P1 filters leave spammer's detection and its would_apply action: 2.
  EXPECT_EQ((*j)["matched"], 2);
  EXPECT_EQ((*j)["detections"][0]["metric"], "outbound_rate");
  EXPECT_EQ((*j)["actions"][0]["states"]["would_apply"], 1);

  // Pointing --findings at a directory fails the read with exit 1 and the system error text.
  r = ctl({"report", "--findings", dir.Join("findings")});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Stderr, "ravlinctl: read " + dir.Join("findings") + ": Is a directory\n");
}

TEST_F(CtlE2ETest, EmptyControlSocketTurnsItOff) {
  // The second CONTROL_SOCKET line, now empty, comes after the default one written by writeConfig.
  writeConfig("CONTROL_SOCKET=\n");
  // start() is not used here because it waits for "control socket started", which never appears
  // when the socket is off.
  agent = std::make_unique<Proc>(std::vector<std::string>{AgentBinary(), "-config", conf},
                                 std::vector<std::string>{}, dir.Join("agent.out"), log);
  ASSERT_TRUE(WaitForText(log, "msg=\"control socket disabled (CONTROL_SOCKET is empty)\""))
      << Slurp(log);
  RunOutput r = ctl({"status"});
  // ravlinctl exits 4 and names the configuration file that turned the socket off.
  EXPECT_EQ(r.Status, 4);
  EXPECT_EQ(r.Stderr, "ravlinctl: the agent's control socket is off (CONTROL_SOCKET is empty in " +
                          conf + ")\n");
  stop();
  // With the socket off, its run directory is never created.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("run")));
}

// Quarantine, its list and restore, and an on-demand scan, each through ravlinctl and the agent,
// with the file's bytes, owner, mode and times and the audit findings.
TEST_F(CtlE2ETest, QuarantineRestoreAndScan) {
  const std::string home = dir.Join("home");
  const std::string shell = home + "/site7/public_html/wp-content/mailer.php";
  const std::string body = "<?php @eval(base64_decode($_POST['p'])); ?>\n";
  testutil::WriteFile(shell, body);
  testutil::WriteFile(home + "/site7/public_html/index.php", "<?php echo 'shop'; ?>\n");
  // Only root can give a file to another owner; otherwise the file keeps the test user's ids, and
  // the later comparison still holds.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(shell.c_str(), 4321, 4322), 0);
  }
  ASSERT_EQ(::chmod(shell.c_str(), 0604), 0);
  // Index 0 is the access time and index 1 the modification time; both have nonzero nanoseconds,
  // so a restore that keeps only seconds would show.
  const timespec times[2] = {{1700000000, 5}, {1600000000, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, shell.c_str(), times, 0), 0);
  // The backdoor module's roots are the sandbox home, and its 3600 s poll means only the on-demand
  // scans below read the files.
  writeConfig("BACKDOOR_ENABLED=true\nBACKDOOR_ROOTS=" + home +
              "\nBACKDOOR_POLL_SECONDS=3600\nBACKDOOR_STATE_DIR=" + dir.Join("state/backdoor") +
              "\nQUARANTINE_DIR=" + dir.Join("quarantine") + "\n");
  start();

  // A bare name is resolved to home/site7; both PHP files there are inspected and one is flagged.
  RunOutput r = ctl({"scan", "site7"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_NE(r.Stdout.find("P1  " + shell + "  ravlin-eval-decode"), std::string::npos) << r.Stdout;
  EXPECT_NE(r.Stdout.find("scanned " + home + "/site7: 2 files inspected, 1 web shell found"),
            std::string::npos)
      << r.Stdout;
  // Progress goes to stderr, so stdout stays the result alone.
  EXPECT_NE(r.Stderr.find("scanning " + home + "/site7: "), std::string::npos) << r.Stderr;
  // A single-file scan inspects exactly that one file.
  r = ctl({"scan", shell, "--json"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  Result<Json> scanned = ParseJSON(r.Stdout, "scan");
  ASSERT_TRUE(scanned) << r.Stdout;
  EXPECT_EQ((*scanned)["found"][0]["path"], shell);
  EXPECT_EQ((*scanned)["inspected"], 1);
  // Exit 6 both for a directory outside the roots and for a name with no site under them.
  EXPECT_EQ(ctl({"scan", dir.Join("elsewhere")}).Status, 6);
  EXPECT_EQ(ctl({"scan", "nobody"}).Status, 6);

  // The scans' reads may have moved the access time; from here on nothing reads the file.
  struct stat before {};
  // The scans may have moved the access time, so the baseline is taken after them and before the
  // move.
  ASSERT_EQ(::lstat(shell.c_str(), &before), 0);
  r = ctl({"quarantine", shell, "--finding", "backdoor-e2e-host-0123456789ab-01234567", "--json"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  Result<Json> q = ParseJSON(r.Stdout, "quarantine");
  ASSERT_TRUE(q) << r.Stdout;
  // The --json reply carries the quarantine id, the directory and the file's sha256; the audit
  // check below reuses that sha256.
  const std::string id = (*q)["quarantine"]["id"];
  EXPECT_EQ((*q)["quarantine"]["dir"], dir.Join("quarantine"));
  EXPECT_FALSE(std::filesystem::exists(shell));
  struct stat moved {};
  ASSERT_EQ(::lstat(dir.Join("quarantine/" + id).c_str(), &moved), 0);
  // The same inode in the quarantine directory shows a rename within one filesystem, not a copy.
  EXPECT_EQ(moved.st_ino, before.st_ino);  // moved, not copied
  r = ctl({"quarantine", "--list"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_NE(r.Stdout.find(id + "  " + shell), std::string::npos) << r.Stdout;
  EXPECT_NE(r.Stdout.find("backdoor-e2e-host-0123456789ab-01234567"), std::string::npos);
  // Refusals: a link, a path outside the roots, an unknown id, a malformed one.
  ASSERT_EQ(::symlink("/etc/passwd", (home + "/site7/public_html/p.php").c_str()), 0);
  // A symbolic link is refused with exit 1, and the link is left in place.
  r = ctl({"quarantine", home + "/site7/public_html/p.php"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Stderr.find("is a symbolic link"), std::string::npos) << r.Stderr;
  EXPECT_EQ(ctl({"quarantine", "/etc/passwd"}).Status, 6);
  // An id that is well formed but unknown exits 1, while "../etc" is rejected as malformed with
  // exit 6.
  EXPECT_EQ(ctl({"restore", "q-20260704T101500-ffffffff"}).Status, 1);
  EXPECT_EQ(ctl({"restore", "../etc"}).Status, 6);

  r = ctl({"restore", id});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  // 9 is the length of "restored ", so this compares the prefix up to the end of the path.
  EXPECT_EQ(r.Stdout.substr(0, 9 + shell.size()), "restored " + shell) << r.Stdout;
  struct stat after {};
  ASSERT_EQ(::lstat(shell.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_mode, before.st_mode);
  // The modification time comes back exactly as set, nanoseconds included, and the access time as
  // the baseline read it.
  EXPECT_EQ(after.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(after.st_mtim.tv_nsec, 7);
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
  EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);
  EXPECT_EQ(Slurp(shell), body);
  EXPECT_EQ(ctl({"quarantine", "--list"}).Stdout, "nothing in quarantine\n");
  stop();

  std::vector<Json> audits;
  for (const Json& f : jsonLines(Slurp(findings))) {
    if (f.value("metric", "") == "quarantine") audits.push_back(f);
  }
  // Four quarantine audits in file order: applied, two failures, reverted. Only lines whose metric
  // is quarantine are counted.
  ASSERT_EQ(audits.size(), 4u) << Slurp(findings);  // applied, two failures, reverted
  EXPECT_EQ(audits[0]["state"], "applied");
  EXPECT_EQ(audits[0]["origin"], "local");
  EXPECT_EQ(audits[0]["finding"], "backdoor-e2e-host-0123456789ab-01234567");
  EXPECT_EQ(audits[0]["file_sha256"], (*q)["quarantine"]["sha256"]);
  EXPECT_EQ(audits[1]["state"], "failed");
  EXPECT_EQ(audits[2]["state"], "failed");
  EXPECT_EQ(audits[3]["state"], "reverted");
  // The reverting audit carries the quarantine id as its action_id.
  EXPECT_EQ(audits[3]["action_id"], id);
}

}  // namespace
}  // namespace ravlin::e2e
