// The agent following an Exim main log in a sandbox: a real Exim log, a generated one with
// planted incidents, restarts and rotation.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <fstream>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/testutil.h"
#include "tests/e2e/e2e.h"

namespace ravlin::e2e {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

constexpr int64_t kDay = 86400;
constexpr int64_t kD = 19787 * kDay;  // 2024-03-05 00:00:00 UTC

// Formats in UTC whatever the zone; the fixture's UTC zone makes the agent read these stamps at
// the same instants.
std::string stamp(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The subject holds escaped quotes and an A= token inside T="...", and the recipients follow "for"
// separated by spaces.
std::string arrival(int64_t t, const std::string& account,
                    const std::vector<std::string>& rcpts = {"r@example.net"}) {
  std::string line = stamp(t) + " 1rABCD-0001Xy-7Q <= " + account + "@vm U=" + account +
                     " P=local S=1075 T=\"Re: \\\"offer\\\" A=login:root\" from <" + account +
                     "@vm> for";
  for (const std::string& r : rcpts) line += " " + r;
  return line + "\n";
}

// n lines, step seconds apart: burst(t, 10, 30, a) runs from t to t+290 s.
std::string burst(int64_t start, int64_t step, int n, const std::string& account) {
  std::string out;
  for (int i = 0; i < n; ++i) out += arrival(start + i * step, account);
  return out;
}

// Three quiet history days, then a cold-start burst, a rate burst, a recipient spray and an
// excluded account sending a lot.
std::string plantedLog() {
  std::string log;
  for (int day = 3; day >= 1; --day) {
    // Three history days: quiet sends 2 a day and busy 20 a day, which the findings report as
    // their baselines.
    log += burst(kD - day * kDay + 9 * 3600, 60, 2, "quiet");
    log += burst(kD - day * kDay + 10 * 3600, 60, 20, "busy");
  }
  // The 30 lines run from 12:00:00 to 12:04:50, and the last stamp is the cold-start finding's
  // expected ts.
  log += burst(kD + 12 * 3600, 10, 30, "quiet");
  log += burst(kD + 13 * 3600, 30, 60, "busy");
  for (int i = 0; i < 5; ++i) {
    std::vector<std::string> rcpts;
    // Recipients v0 to v124 across the five messages are all distinct.
    for (int k = 0; k < 25; ++k) rcpts.push_back("v" + std::to_string(i * 25 + k) + "@t.example");
    log += arrival(kD + 14 * 3600 + i * 60, "sprayer", rcpts);
  }
  log += burst(kD + 15 * 3600, 1, 500, "root");
  return log;
}

void append(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

class MailShieldE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No DRY_RUN line is written; the planted test expects dry-run findings and would_apply
    // audits.
    testutil::WriteFile(conf,
                        "SERVER_NAME=web01\nALLOW_PATH=\n"
                        "FINDINGS_PATH=" +
                            findings +
                            "\n"
                            "LOAD_SOFT_CEILING=50\nLOAD_HARD_CEILING=100\nMIN_FREE_MEM_FRAC=0\n"
                            "MAIL_ENABLED=yes\nMAIL_POLL_SECONDS=1\n"
                            "MAIL_LOG_PATH=" +
                            mainlog +
                            "\n"
                            "MAIL_STATE_DIR=" +
                            dir.Join("mail") +
                            "\n"
                            "QUEUE_ENABLED=no\nBACKDOOR_ENABLED=no\n"
                            "EXECUTOR_STATE_DIR=" +
                            dir.Join("exec") +
                            "\n"
                            "HELD_ACCOUNTS_PATH=" +
                            dir.Join("held") + "\n"
                            "CONTROL_SOCKET=" + dir.Join("run/agent.sock") + "\n");
  }

  std::unique_ptr<Proc> start(const std::string& log,
                              const std::string& waitFor = "msg=\"mailshield started\"") {
    auto p = std::make_unique<Proc>(std::vector<std::string>{AgentBinary(), "-config", conf},
                                    std::vector<std::string>{}, dir.Join("out"), log);
    EXPECT_TRUE(WaitForText(log, waitFor)) << Slurp(log);
    return p;
  }
  void stop(Proc& p) {
    p.Signal(SIGTERM);
    const std::optional<int> status = p.Wait(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
  }
  // Waits until everything written to the log has been consumed.
  bool caughtUp() { return LogConsumed(mainlog, dir.Join("mail/offset")); }
  // The findings of one module (the executor audits each hold request under "action").
  std::vector<Json> findingLines(std::string_view module = "mail-shield") {
    return FindingsOf(findings, module);
  }
  // Returns a default Json when the file is missing or unparseable, so contains() checks read as
  // false.
  Json state() {
    Result<Json> j = ParseJSON(Slurp(dir.Join("mail/state.json")), "state");
    return j ? *j : Json();
  }

  // Sets the zone to UTC for the fixture's lifetime, matching stamp(); tests may nest another
  // ScopedTZ.
  testutil::ScopedTZ tz_{"UTC"};
  TempDir dir;
  const std::string conf = dir.Join("agent.conf");
  const std::string mainlog = dir.Join("exim_mainlog");
  const std::string findings = dir.Join("findings/findings.jsonl");
};

TEST_F(MailShieldE2ETest, RealEximLogCountsAccountsWithoutFindings) {
  Result<std::string> sample = ReadFile(testutil::FixturesDir() + "/exim/mainlog-sample.log");
  if (!sample) GTEST_SKIP() << sample.error().Text();
  // The fixture's stamps are read in this zone for this test only.
  testutil::ScopedTZ chicago("America/Chicago");
  testutil::WriteFile(mainlog, "");
  auto agent = start(dir.Join("agent.log"));
  append(mainlog, *sample);
  ASSERT_TRUE(caughtUp());
  stop(*agent);
  EXPECT_EQ(Slurp(findings), "");
  const Json st = state();
  int64_t site2 = 0;
  for (const auto& [day, count] : st["site2"]["days"].items()) site2 += count.get<int64_t>();
  EXPECT_EQ(site2, 22);
  EXPECT_FALSE(st.contains("root"));
  EXPECT_EQ(st.size(), 6u);
}

TEST_F(MailShieldE2ETest, PlantedIncidentsRestartAndRotation) {
  // Old lines present at the very first start are never read.
  testutil::WriteFile(mainlog, burst(kD - 10 * kDay, 1, 80, "old"));
  auto agent = start(dir.Join("agent1.log"));
  append(mainlog, plantedLog());
  ASSERT_TRUE(caughtUp());
  // The offset can be stored before the findings land, so the finding count is waited for
  // separately.
  ASSERT_TRUE(testutil::WaitFor([&] { return findingLines().size() == 3; }));
  stop(*agent);

  const std::vector<Json> f = findingLines();
  ASSERT_EQ(f.size(), 3u);
  // The id is module, server, account, trip kind and the trip's hour as YYYYMMDDHH.
  EXPECT_EQ(f[0]["id"], "mail-shield-web01-quiet-cold_start-2024030512");
  EXPECT_EQ(f[0]["subject"], "quiet account (avg 2/day) suddenly sent 30 in the last hour");
  EXPECT_EQ(f[0]["account"], "quiet");
  EXPECT_EQ(f[0]["ts"], "2024-03-05T12:04:50Z");
  EXPECT_EQ(f[1]["id"], "mail-shield-web01-busy-rate-2024030513");
  EXPECT_EQ(f[1]["hour_count"], 50);
  EXPECT_EQ(f[1]["baseline_daily"], 20);
  EXPECT_EQ(f[2]["id"], "mail-shield-web01-sprayer-unique_recipients-2024030514");
  EXPECT_EQ(f[2]["unique_recipients"], 100);
  for (const Json& j : f) {
    EXPECT_EQ(j["action"], "would_hold");
    EXPECT_EQ(j["dry_run"], true);
    EXPECT_EQ(j["module"], "mail-shield");
    EXPECT_EQ(j["server"], "web01");
  }
  EXPECT_FALSE(state().contains("old"));
  EXPECT_FALSE(state().contains("root"));
  // Each trip asked the executor for a hold, which dry-run mode only audits.
  ASSERT_TRUE(testutil::WaitFor([&] { return findingLines("action").size() == 3; }));
  for (const Json& j : findingLines("action")) EXPECT_EQ(j["state"], "would_apply");

  // Restarted: resumes at its offset, keeps the daily history and the cooldown.
  agent = start(dir.Join("agent2.log"));
  // 60 more busy lines at 13:30:00 to 13:30:59 fall in the hour busy already tripped, so the
  // cooldown adds no finding, and today's count goes from 60 to 120.
  append(mainlog, burst(kD + 13 * 3600 + 1800, 1, 60, "busy"));
  ASSERT_TRUE(caughtUp());
  stop(*agent);
  EXPECT_EQ(findingLines().size(), 3u);
  // Days are keyed by days since the epoch, written as a decimal string.
  EXPECT_EQ(state()["busy"]["days"][std::to_string(kD / kDay)], 120);
  // Three history days plus today.
  EXPECT_EQ(state()["quiet"]["days"].size(), 4u);

  // Rotated: a fresh, smaller log is read from its beginning.
  agent = start(dir.Join("agent3.log"));
  // The log is rewritten smaller than the stored offset, which the test treats as rotation: 50
  // lines from a new account within hour 16 give the fourth finding.
  testutil::WriteFile(mainlog, burst(kD + 16 * 3600, 1, 50, "fresh"));
  ASSERT_TRUE(caughtUp());
  ASSERT_TRUE(testutil::WaitFor([&] { return findingLines().size() == 4; }));
  stop(*agent);
  EXPECT_EQ(findingLines()[3]["id"], "mail-shield-web01-fresh-rate-2024030516");
}

TEST_F(MailShieldE2ETest, UncreatableStateDirDisablesOnlyTheShield) {
  // A plain file stands where a directory is needed, so creating the state dir under it fails.
  testutil::WriteFile(dir.Join("blocker"), "a file, not a directory");
  testutil::WriteFile(conf, Slurp(conf) + "MAIL_STATE_DIR=" + dir.Join("blocker/mail") + "\n");
  const std::string log = dir.Join("agent.log");
  // The shield never starts here, so the test waits for the agent's own start line.
  auto agent = start(log, "ravlin-agent starting");
  EXPECT_TRUE(WaitForText(log,
                          "level=WARN msg=\"mailshield: cannot create state dir; module "
                          "disabled\" dir=" +
                              dir.Join("blocker/mail") + " err="));
  stop(*agent);
  EXPECT_EQ(Slurp(log).find("mailshield started"), std::string::npos);
}

}  // namespace
}  // namespace ravlin::e2e
