// Hostile tenants and operators against the running agent in a sandbox: attribution that a
// sender cannot steer, holds that fail and are retried, overlapping holds and releases, a log
// rotated while it grows, a tenant cycling sender names, a huge state file and a huge queue.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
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

constexpr const char* kSecret = "e2e-Secret-hostile";

// "YYYY-MM-DD HH:MM:SS" now, in the local zone, as Exim stamps its lines.
std::string now() {
  char buf[32];
  const time_t t = time(nullptr);
  struct tm tm {};
  localtime_r(&t, &tm);
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// A local submission as Exim 4.96 logs it, with the sender and Message-ID given.
std::string arrival(const std::string& sender, const std::string& user, const std::string& msgid,
                    int i) {
  return now() + " 1xdNHI-000" + std::to_string(1000 + i) + "-2e <= " + sender + " U=" + user +
         " P=local S=321 id=" + msgid + " T=\"offer " + std::to_string(i) + "\" for r" +
         std::to_string(i) + "@example.net\n";
}

std::string burst(const std::string& user, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += arrival(user + "@vm", user, "m" + std::to_string(i) + "@vm", i);
  return out;
}

void append(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

struct Sandbox {
  TempDir dir;
  std::string conf = dir.Join("agent.conf");
  std::string log = dir.Join("agent.log");
  std::string mainlog = dir.Join("exim_mainlog");
  std::string held = dir.Join("held/mail-held.accounts");
  std::string active = dir.Join("state/executor/active.json");
  std::string findings = dir.Join("findings/findings.jsonl");
  std::string commands = dir.Join("control/commands.jsonl");
  std::unique_ptr<Proc> server;

  Sandbox() {
    std::filesystem::create_directories(dir.Join("held"));
    std::filesystem::create_directories(dir.Join("control"));
    testutil::WriteFile(mainlog, "");
  }
  void config(const std::string& extra) const {
    testutil::WriteFile(conf, "SERVER_NAME=e2e-host\nALLOW_PATH=\n"
                              "FINDINGS_PATH=" + findings + "\n"
                              "LOAD_SOFT_CEILING=50\nLOAD_HARD_CEILING=100\nMIN_FREE_MEM_FRAC=0\n"
                              "DRY_RUN=false\n"
                              "MAIL_ENABLED=true\nMAIL_POLL_SECONDS=1\n"
                              "MAIL_LOG_PATH=" + mainlog + "\n"
                              "MAIL_STATE_DIR=" + dir.Join("state/mail") + "\n"
                              "MAIL_HOURLY_THRESHOLD=5\nMAIL_HOLD_SECONDS=3600\n"
                              "QUEUE_ENABLED=false\nBACKDOOR_ENABLED=false\n"
                              "EXECUTOR_USE_SUDO=false\nEXECUTOR_POLL_SECONDS=1\n"
                              "CSF_BIN=" + dir.Join("bin/csf") + "\n"
                              "EXECUTOR_STATE_DIR=" + dir.Join("state/executor") + "\n"
                              "HELD_ACCOUNTS_PATH=" + held + "\n" + extra);
  }
  std::unique_ptr<Proc> start(const std::string& waitFor = "mailshield started") const {
    auto p = std::make_unique<Proc>(std::vector<std::string>{AgentBinary(), "-config", conf},
                                    std::vector<std::string>{}, dir.Join("agent.out"), log);
    EXPECT_TRUE(WaitForText(log, waitFor)) << Slurp(log);
    return p;
  }
  void stop(Proc& p) const {
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(10s), 0);
  }
  bool caughtUp(std::chrono::milliseconds timeout = 10s) const {
    return LogConsumed(mainlog, dir.Join("state/mail/offset"), timeout);
  }
  std::vector<Json> findingLines(std::string_view module) const {
    return FindingsOf(findings, module);
  }
  // The control server on loopback; the agent's configuration line that reaches it.
  std::string startServer() {
    testutil::WriteFile(dir.Join("control/secret"), kSecret);
    testutil::WriteFile(commands, "");
    server = std::make_unique<Proc>(
        std::vector<std::string>{SourceDir() + "/tools/control-server.py", "--listen",
                                 "127.0.0.1:0", "--port-file", dir.Join("control/port"),
                                 "--commands", commands, "--results",
                                 dir.Join("control/results.jsonl"), "--secret-file",
                                 dir.Join("control/secret"), "--server-id", "e2e-web01"},
        std::vector<std::string>{}, dir.Join("control/out"), dir.Join("control/server.log"));
    EXPECT_TRUE(WaitForText(dir.Join("control/port"), "\n"));
    return "CONTROL_URL=http://127.0.0.1:" + Slurp(dir.Join("control/port")).substr(0, 5) +
           "/poll\nSERVER_ID=e2e-web01\nHMAC_SECRET=" + kSecret + "\nCOMMANDS_POLL_SECONDS=1\nFETCH_BIN=" +
           FetchBinary() + "\n";
  }
};

// Item 1: the line Exim 4.96 writes for sendmail -f '"x A=local:victim y"@example.org' run by
// mallory with a Message-ID naming victim2 is charged to mallory, who alone is held.
TEST(HostileE2ETest, QuotedSenderAndMessageIDCannotChooseTheAccountHeld) {
  Sandbox sb;
  sb.config("");
  auto agent = sb.start();
  std::string lines;
  for (int i = 0; i < 6; ++i) {
    lines += arrival("\"x A=local:victim y\"@example.org", "mallory",
                     "\"y A=local:victim2 z\"@example.org", i);
  }
  lines += now() + " 1xdNHI-0009rn-2e <= m@example.org U=mallory P=local S=9 for A=x@victim\n";
  append(sb.mainlog, lines);
  ASSERT_TRUE(WaitForText(sb.held, "mallory\n")) << Slurp(sb.log);
  ASSERT_TRUE(sb.caughtUp());
  sb.stop(*agent);
  EXPECT_EQ(Slurp(sb.held), "mallory\n");
  const std::vector<Json> f = sb.findingLines("mail-shield");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]["account"], "mallory");
  const std::string state = Slurp(sb.dir.Join("state/mail/state.json"));
  EXPECT_EQ(state.find("victim"), std::string::npos) << state;
}

// Item 2: a hold that cannot be written starts no cooldown; the next poll that brings more of
// the burst asks again, and then the account is held.
TEST(HostileE2ETest, FailedHoldIsRetriedWhileTheBurstLasts) {
  Sandbox sb;
  sb.config("");
  std::filesystem::remove_all(sb.dir.Join("held"));  // the held-accounts file cannot be written
  auto agent = sb.start();
  append(sb.mainlog, burst("site3", 6));
  ASSERT_TRUE(WaitForText(sb.log, "mailshield: mail-hold request failed")) << Slurp(sb.log);
  ASSERT_TRUE(sb.caughtUp());
  std::filesystem::create_directories(sb.dir.Join("held"));
  append(sb.mainlog, burst("site3", 2));
  ASSERT_TRUE(WaitForText(sb.held, "site3\n")) << Slurp(sb.log);
  sb.stop(*agent);
  const std::vector<Json> audits = sb.findingLines("action");
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[0]["state"], "failed");
  EXPECT_EQ(audits[1]["state"], "applied");
}

// Item 3: held by the shield for an hour, held and released and held again by the operator. The
// release ends every stored hold of the account (each audited once); the new hold is the only
// record left, and a shorter automatic hold expiring under a longer one keeps the account held.
TEST(HostileE2ETest, OverlappingHoldsReleasesAndReHolds) {
  Sandbox sb;
  sb.config(sb.startServer() + "MAIL_HOLD_SECONDS=3\n");
  auto agent = sb.start();
  append(sb.commands, R"({"id":1,"type":"mail_hold","params":{"account":"site4"}})" "\n");
  ASSERT_TRUE(WaitForText(sb.held, "site4\n")) << Slurp(sb.log);
  append(sb.mainlog, burst("site4", 6));  // an automatic 3 s hold on top of the operator's
  ASSERT_TRUE(testutil::WaitFor([&] { return sb.findingLines("action").size() >= 2; }));
  ASSERT_TRUE(WaitForText(sb.findings, "expired; target kept by another action", 15s));
  EXPECT_EQ(Slurp(sb.held), "site4\n");

  append(sb.commands, R"({"id":2,"type":"mail_release","params":{"account":"site4"}})" "\n");
  ASSERT_TRUE(WaitForText(sb.findings, "released by operator")) << Slurp(sb.log);
  EXPECT_EQ(Slurp(sb.held), "");
  append(sb.commands, R"({"id":3,"type":"mail_hold","params":{"account":"site4"}})" "\n");
  ASSERT_TRUE(WaitForText(sb.held, "site4\n"));
  ASSERT_TRUE(WaitForText(sb.dir.Join("control/results.jsonl"), "\"id\":3"));
  sb.stop(*agent);

  Result<Json> stored = ParseJSON(Slurp(sb.active), "active");
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 1u) << stored->dump();
  EXPECT_EQ((*stored)[0]["reason"], "operator hold");
  int released = 0;
  for (const Json& a : sb.findingLines("action")) {
    if (a["note"] == "released by operator") ++released;
  }
  EXPECT_EQ(released, 1);
}

// Item 4: the log is renamed while lines are still being added, and the new log has grown past
// the old offset before the next poll; then rotated again while the agent is stopped. Every
// arrival is counted exactly once.
TEST(HostileE2ETest, RotationLosesNoLine) {
  Sandbox sb;
  sb.config("MAIL_HOURLY_THRESHOLD=100000\n");
  auto agent = sb.start();
  append(sb.mainlog, burst("site5", 10));
  ASSERT_TRUE(sb.caughtUp());
  sb.stop(*agent);
  agent = sb.start();
  append(sb.mainlog, burst("site5", 3));  // written just before the rename
  ASSERT_EQ(rename(sb.mainlog.c_str(), (sb.mainlog + ".1").c_str()), 0);
  testutil::WriteFile(sb.mainlog, burst("site5", 40));
  ASSERT_TRUE(sb.caughtUp());
  sb.stop(*agent);
  append(sb.mainlog, burst("site5", 2));
  ASSERT_EQ(rename(sb.mainlog.c_str(), (sb.mainlog + ".2").c_str()), 0);
  testutil::WriteFile(sb.mainlog, burst("site5", 50));
  agent = sb.start();
  ASSERT_TRUE(sb.caughtUp());
  sb.stop(*agent);
  Result<Json> state = ParseJSON(Slurp(sb.dir.Join("state/mail/state.json")), "state");
  ASSERT_TRUE(state.has_value());
  int64_t total = 0;
  for (const auto& [day, n] : (*state)["site5"]["days"].items()) total += n.get<int64_t>();
  EXPECT_EQ(total, 10 + 3 + 40 + 2 + 50);
}

// Item 5: a tenant sending under 100,000 distinct names grows the state file only up to its
// bound; a state file of 200,000 accounts (written before the bound) loads, and a stop during
// its loading ends the agent at once without overwriting it.
TEST(HostileE2ETest, CyclingNamesAndAHugeStateFile) {
  Sandbox sb;
  sb.config("MAIL_HOURLY_THRESHOLD=100000\n");
  auto agent = sb.start();
  std::string lines;
  for (int i = 0; i < 100000; ++i) {
    lines += now() + " 1xdNHI-0001rn-2e <= x@vm U=box" + std::to_string(i) +
             " P=local S=9 for r@example.net\n";
  }
  append(sb.mainlog, lines);
  ASSERT_TRUE(sb.caughtUp(60s));
  sb.stop(*agent);
  const std::string state = Slurp(sb.dir.Join("state/mail/state.json"));
  Result<Json> parsed = ParseJSON(state, "state");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_LE(parsed->size(), 20000u);
  EXPECT_LT(state.size(), 2u << 20);
  std::cout << "state file after 100000 names: " << state.size() << " bytes, " << parsed->size()
            << " accounts\n";

  std::string big = "{";
  for (int i = 0; i < 200000; ++i) {
    if (i > 0) big += ",";
    big += "\"acct" + std::to_string(i) + "\":{\"days\":{\"20400\":1,\"20401\":2},\"last_alert\":0}";
  }
  big += "}";
  testutil::WriteFile(sb.dir.Join("state/mail/state.json"), big);
  auto p = std::make_unique<Proc>(std::vector<std::string>{AgentBinary(), "-config", sb.conf},
                                  std::vector<std::string>{}, sb.dir.Join("agent.out"), sb.log);
  ASSERT_TRUE(WaitForText(sb.log, "mailshield started"));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(5s), 0);
  EXPECT_EQ(Slurp(sb.dir.Join("state/mail/state.json")), big);
}

// Item 6: a 69 MB queue listing (20,000 messages of 100 recipients) gives its depth and its
// per-sender alerts.
TEST(HostileE2ETest, HugeQueueListingIsReadWhole) {
  Sandbox sb;
  const std::string listing = sb.dir.Join("listing.txt");
  {
    std::ofstream out(listing, std::ios::binary);
    char line[64];
    for (int m = 0; m < 20000; ++m) {
      out << " 2h   12K 1xQ" << m << "-000000-00 <"
          << (m % 4 == 0 ? "spammer@site6.example" : "s" + std::to_string(m) + "@x.example")
          << ">\n";
      for (int r = 0; r < 100; ++r) {
        snprintf(line, sizeof line, "          r%02d.m%05d@example.net\n", r, m);
        out << line;
      }
      out << "\n";
    }
  }
  ASSERT_GT(std::filesystem::file_size(listing), 60'000'000u);
  std::filesystem::create_directories(sb.dir.Join("bin"));
  testutil::WriteFile(sb.dir.Join("bin/exim"), "#!/bin/sh\nexec cat " + listing + "\n");
  chmod(sb.dir.Join("bin/exim").c_str(), 0755);
  sb.config("MAIL_ENABLED=false\nQUEUE_ENABLED=true\nQUEUE_POLL_SECONDS=3600\nEXIM_BIN=" +
            sb.dir.Join("bin/exim") + "\n");
  auto agent = sb.start("mailqueue started");
  ASSERT_TRUE(WaitForText(sb.findings, "queue_queue_depth", 30s)) << Slurp(sb.log);
  sb.stop(*agent);
  const std::vector<Json> f = sb.findingLines("mail-queue");
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0]["account"], "spammer@site6.example");
  EXPECT_EQ(f[0]["queued"], 5000);
  EXPECT_EQ(f[1]["metric"], "queue_queue_depth");
  EXPECT_EQ(f[1]["queued"], 20000);
}

}  // namespace
}  // namespace ravlin::e2e
