// The executor inside the running agent: its start, the store it finds after a restart, expiry
// with a fake CSF, and its files after the agent is killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/testutil.h"
#include "tests/e2e/e2e.h"

namespace ravlin::e2e {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

// A sandbox with the fake CSF, the executor's files and a configuration that starts nothing
// else that acts.
struct Sandbox {
  // Declared first: the paths below are built from dir and rely on it being constructed before
  // them.
  TempDir dir;
  std::string csf = dir.Join("bin/csf");
  std::string held = dir.Join("mail-held.accounts");
  std::string stateDir = dir.Join("state/executor");
  std::string findings = dir.Join("findings/findings.jsonl");
  std::string conf = dir.Join("agent.conf");
  std::string log = dir.Join("agent.log");

  // The fake csf is copied into bin and made executable, so CSF_BIN points at a copy inside this
  // sandbox.
  Sandbox() {
    std::filesystem::create_directories(dir.Join("bin"));
    std::filesystem::copy_file(SourceDir() + "/tests/fixtures/fake-csf", csf);
    chmod(csf.c_str(), 0755);
  }
  void config(const std::string& extra = "") const {
    // MAIL, QUEUE and BACKDOOR are off, so only the executor acts; tests switch the mail shield
    // back on through extra, which comes after these keys.
    testutil::WriteFile(conf, "SERVER_NAME=e2e-host\nALLOW_PATH=\n"
                              "FINDINGS_PATH=" + findings + "\n"
                              "LOAD_SOFT_CEILING=50\nLOAD_HARD_CEILING=100\n"
                              "MAIL_ENABLED=false\nQUEUE_ENABLED=false\n"
                              "BACKDOOR_ENABLED=false\n"
                              "CSF_BIN=" + csf + "\n"
                              "EXECUTOR_USE_SUDO=false\n"
                              "EXECUTOR_STATE_DIR=" + stateDir + "\n"
                              "HELD_ACCOUNTS_PATH=" + held + "\n"
                              "EXECUTOR_POLL_SECONDS=1\n"
                              "CONTROL_SOCKET=" + dir.Join("run/agent.sock") + "\n" + extra);
  }
  std::unique_ptr<Proc> start() const {
    // Only spawns the agent; callers wait for the log or findings text they need.
    return std::make_unique<Proc>(std::vector<std::string>{AgentBinary(), "-config", conf},
                                  std::vector<std::string>{}, dir.Join("agent.out"), log);
  }
};

// Two stored actions. The hold for legacy has a 300 s ttl (300 000 000 000 ns) and a revert time
// the tests expect to have passed. The IP block has ttl 0 and a zero revert time, and the tests
// expect it to stay.
constexpr const char* kStoredActions =
    "[{\"id\":\"mail_hold-legacy-20260704T101500\",\"kind\":\"mail_hold\",\"target\":\"legacy\","
    "\"reason\":\"burst\",\"severity\":\"P1\",\"ttl\":300000000000,\"state\":\"applied\","
    "\"requested_at\":\"2026-07-04T10:15:00Z\",\"applied_at\":\"2026-07-04T10:15:00Z\","
    "\"revert_at\":\"2026-07-04T10:20:00Z\"},"
    "{\"id\":\"ip_block-203.0.113.7-20260704T101500\",\"kind\":\"ip_block\","
    "\"target\":\"203.0.113.7\",\"reason\":\"operator block\",\"severity\":\"P2\",\"ttl\":0,"
    "\"state\":\"applied\",\"requested_at\":\"2026-07-04T10:15:00Z\","
    "\"applied_at\":\"2026-07-04T10:15:00Z\",\"revert_at\":\"0001-01-01T00:00:00Z\"}]";

TEST(ExecutorE2ETest, StoredHoldPastItsTimeIsRevertedAfterARestart) {
  Sandbox sb;
  // DRY_RUN=false, so the executor may change the held file.
  sb.config("DRY_RUN=false\n");
  std::filesystem::create_directories(sb.stateDir);
  testutil::WriteFile(sb.stateDir + "/active.json", kStoredActions);
  // bob has no stored action, so the revert must remove only legacy.
  testutil::WriteFile(sb.held, "bob\nlegacy\n");

  auto agent = sb.start();
  ASSERT_TRUE(agent->Started());
  ASSERT_TRUE(WaitForText(sb.findings, "\"note\":\"reverted\""));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);

  EXPECT_EQ(Slurp(sb.held), "bob\n");
  // The block stays, so csf is never run and its calls file stays empty.
  EXPECT_EQ(Slurp(sb.dir.Join("bin/fake-csf.calls")), "");
  const std::string active = Slurp(sb.stateDir + "/active.json");
  EXPECT_EQ(active.find("legacy"), std::string::npos) << active;
  EXPECT_NE(active.find("\"target\":\"203.0.113.7\""), std::string::npos) << active;
  const std::string findings = Slurp(sb.findings);
  // The audit finding's id is the action id with "action-" in front.
  EXPECT_NE(findings.find("\"id\":\"action-mail_hold-legacy-20260704T101500\""),
            std::string::npos)
      << findings;
  EXPECT_NE(findings.find("\"server\":\"e2e-host\""), std::string::npos);
  const std::string log = Slurp(sb.log);
  EXPECT_NE(log.find("level=INFO msg=\"executor started\" dry_run=false held_file=" + sb.held),
            std::string::npos)
      << log;
  // A revert is logged at WARN with its full action fields.
  EXPECT_NE(log.find("level=WARN msg=\"executor action\" id=mail_hold-legacy-20260704T101500 "
                     "kind=mail_hold target=legacy state=reverted note=reverted dry_run=false"),
            std::string::npos)
      << log;
}

// Appends `n` arrival lines from one account, stamped now, to an Exim main log.
void appendBurst(const std::string& log, const std::string& account, int n) {
  // All n lines share one local-time stamp taken once; the message ids differ by 1000+i.
  char stamp[32];
  const time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::ofstream out(log, std::ios::app);
  for (int i = 0; i < n; ++i) {
    out << stamp << " 1xe" << 1000 + i << "B-0002aC-38 <= " << account << "@vm U=" << account
        << " P=local S=1900 T=\"Offer\" from <" << account << "@vm> for victim" << i
        << "@example.net\n";
  }
}

// The road of a spam burst: the mail shield asks for a hold, the executor writes the held-accounts
// file, stores and audits the hold, and lifts it when its lifetime has passed.
TEST(ExecutorE2ETest, SpamBurstIsHeldAndReleasedOnTime) {
  struct Case {
    bool dryRun;
    const char* state;
  };
  // The same burst is run under both modes, each in a fresh Sandbox so that no file carries over.
  for (const Case c : {Case{false, "applied"}, Case{true, "would_apply"}}) {
    SCOPED_TRACE(c.state);
    Sandbox sb;
    const std::string mainlog = sb.dir.Join("exim_mainlog");
    testutil::WriteFile(mainlog, "");
    sb.config(std::string("DRY_RUN=") + (c.dryRun ? "true" : "false") +
              "\nMAIL_ENABLED=true\nMAIL_LOG_PATH=" + mainlog +
              "\nMAIL_STATE_DIR=" + sb.dir.Join("state/mail-shield") +
              "\nMAIL_POLL_SECONDS=1\nMAIL_HOLD_SECONDS=2\n");
    auto agent = sb.start();
    ASSERT_TRUE(WaitForText(sb.log, "mailshield started"));
    // The burst is appended only after the shield has written its offset file, so the new lines
    // fall after the position it recorded.
    ASSERT_TRUE(WaitForText(sb.dir.Join("state/mail-shield/offset"), "0"));
    // 60 lines stamped the same second.
    appendBurst(mainlog, "site7", 60);

    ASSERT_TRUE(WaitForText(sb.findings, std::string("\"state\":\"") + c.state + "\""));
    if (c.dryRun) {
      // In dry run nothing is written: no held file, and an active.json that reads as "" (absent
      // or empty).
      EXPECT_FALSE(std::filesystem::exists(sb.held));
      EXPECT_EQ(Slurp(sb.stateDir + "/active.json"), "");
    } else {
      // Two seconds after the hold, the next expiry check lifts it.
      ASSERT_TRUE(WaitForText(sb.findings, "\"note\":\"reverted\""));
      EXPECT_EQ(Slurp(sb.held), "");
      // The store is rewritten as an empty array once the hold is lifted.
      EXPECT_EQ(Slurp(sb.stateDir + "/active.json"), "[]");
    }
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(10s), 0);
    const std::string findings = Slurp(sb.findings);
    // In both modes the shield's finding names the account followed by a hold action id for site7.
    EXPECT_NE(findings.find("\"account\":\"site7\",\"action_id\":\"mail_hold-site7-"),
              std::string::npos)
        << findings;
    EXPECT_NE(findings.find("\"module\":\"mail-shield\""), std::string::npos);
  }
}

TEST(ExecutorE2ETest, StateDirThatCannotBeCreatedDisablesOnlyTheExecutor) {
  Sandbox sb;
  // A file named state sits where the state directory's parent should be, so creating
  // state/executor fails.
  testutil::WriteFile(sb.dir.Join("state"), "a file where the directory should be");
  sb.config();
  auto agent = sb.start();
  ASSERT_TRUE(WaitForText(sb.log, "executor: cannot create state dir; controller disabled"));
  agent->Signal(SIGTERM);
  // The agent still runs and exits cleanly; only the executor is off.
  EXPECT_EQ(agent->Wait(10s), 0);
  const std::string log = Slurp(sb.log);
  EXPECT_NE(log.find("level=WARN msg=\"executor: cannot create state dir; controller disabled\" "
                     "dir=" + sb.stateDir + " err="),
            std::string::npos)
      << log;
  // The executor never reports starting.
  EXPECT_EQ(log.find("executor started"), std::string::npos);
  EXPECT_NE(log.find("ravlin-agent shutting down"), std::string::npos);
}

TEST(ExecutorE2ETest, AgentKilledBeforeTheCheckRevertsAtTheNextStart) {
  Sandbox sb;
  sb.config();
  std::filesystem::create_directories(sb.stateDir);
  testutil::WriteFile(sb.stateDir + "/active.json", kStoredActions);
  testutil::WriteFile(sb.held, "bob\nlegacy\n");
  {
    auto killed = sb.start();
    ASSERT_TRUE(WaitForText(sb.log, "executor started"));
    // SIGKILL gives the agent no chance to run its shutdown path; Wait reaps it, and the log is
    // removed so later checks see only the second run.
    killed->Signal(SIGKILL);
    killed->Wait(10s);
    std::filesystem::remove(sb.log);
  }
  auto agent = sb.start();
  // The second start finds the same store and reverts the hold that is past its time.
  ASSERT_TRUE(WaitForText(sb.findings, "\"note\":\"reverted\""));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
  EXPECT_EQ(Slurp(sb.held), "bob\n");
  EXPECT_NE(Slurp(sb.stateDir + "/active.json").find("203.0.113.7"), std::string::npos);
  // The kill left active.json readable; the second start logs no read failure.
  EXPECT_EQ(Slurp(sb.log).find("cannot read active actions"), std::string::npos);
}

// A stop during a csf run: the agent lets csf finish, stores and audits its action before it
// exits, and starts no further csf run (the other due block stays for the next start).
TEST(ExecutorE2ETest, StopDuringACSFRunWaitsForItAndStartsNoOther) {
  Sandbox sb;
  sb.config("DRY_RUN=false\n");
  std::filesystem::create_directories(sb.stateDir);
  std::string stored;
  // Two blocks with 1 h ttls and revert times the test expects to be due, so both are candidates
  // for revert.
  for (const char* ip : {"198.51.100.9", "203.0.113.7"}) {
    stored += std::string(stored.empty() ? "[" : ",") + "{\"id\":\"ip_block-" + ip +
              "-20200101T000000\",\"kind\":\"ip_block\",\"target\":\"" + ip +
              "\",\"reason\":\"operator block\",\"severity\":\"P2\",\"ttl\":3600000000000,"
              "\"state\":\"applied\",\"requested_at\":\"2020-01-01T00:00:00Z\","
              "\"applied_at\":\"2020-01-01T00:00:00Z\",\"revert_at\":\"2020-01-01T01:00:00Z\"}";
  }
  testutil::WriteFile(sb.stateDir + "/active.json", stored + "]");
  // The deny file starts with both entries, so each revert has a line to remove.
  testutil::WriteFile(sb.dir.Join("bin/fake-csf.deny"),
                      "198.51.100.9 # ravlin-ip_block\n203.0.113.7 # ravlin-ip_block\n");
  // Puts the fake csf in its slow mode, so a run is still in progress when SIGTERM arrives.
  testutil::WriteFile(sb.dir.Join("bin/fake-csf.mode"), "slow 2");

  auto agent = sb.start();
  // SIGTERM is sent only once the first revert's "-dr" has been recorded, so it lands during that
  // csf run.
  ASSERT_TRUE(WaitForText(sb.dir.Join("bin/fake-csf.calls"), "-dr 198.51.100.9"));
  agent->Signal(SIGTERM);
  // 30 s rather than 10 s leaves time for the slow csf run to finish.
  EXPECT_EQ(agent->Wait(30s), 0);

  // Everything below was written by the agent before it exited.
  EXPECT_EQ(Slurp(sb.dir.Join("bin/fake-csf.calls")), "-dr 198.51.100.9\n");
  EXPECT_EQ(Slurp(sb.dir.Join("bin/fake-csf.deny")), "203.0.113.7 # ravlin-ip_block\n");
  const std::string active = Slurp(sb.stateDir + "/active.json");
  EXPECT_EQ(active.find("198.51.100.9"), std::string::npos) << active;
  EXPECT_NE(active.find("\"target\":\"203.0.113.7\""), std::string::npos) << active;
  const std::string findings = Slurp(sb.findings);
  EXPECT_NE(findings.find("\"id\":\"action-ip_block-198.51.100.9-20200101T000000\""),
            std::string::npos)
      << findings;
  EXPECT_NE(findings.find("\"state\":\"reverted\""), std::string::npos) << findings;
  // The second block is not mentioned in the findings: it was neither reverted nor audited.
  EXPECT_EQ(findings.find("203.0.113.7"), std::string::npos) << findings;
  const std::string log = Slurp(sb.log);
  const size_t waiting = log.find("msg=\"ravlin-agent waiting for csf to finish\"");
  EXPECT_NE(waiting, std::string::npos) << log;
  // The wait notice comes before the revert is logged, which shows the agent waited for csf and
  // then stored the result.
  EXPECT_LT(waiting, log.find("state=reverted")) << log;
  EXPECT_EQ(log.find("csf still running at stop"), std::string::npos) << log;
}

}  // namespace
}  // namespace ravlin::e2e
