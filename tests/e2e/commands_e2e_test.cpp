// The command channel inside the running agent, against the development control server
// (tools/control-server.py) on loopback: every command type, results exactly once across failed
// polls, and the start rules.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/base/json.h"
#include "internal/base/testutil.h"
#include "tests/e2e/e2e.h"

namespace ravlin::e2e {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

constexpr const char* kSecret = "e2e-Secret-7f3a";

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Sandbox {
  TempDir dir;
  std::string csf = dir.Join("bin/csf");
  std::string findings = dir.Join("findings/findings.jsonl");
  std::string shield = dir.Join("shield-disabled.list");
  std::string conf = dir.Join("agent.conf");
  std::string log = dir.Join("agent.log");
  std::string commands = dir.Join("control/commands.jsonl");
  std::string results = dir.Join("control/results.jsonl");
  std::string serverLog = dir.Join("control/server.log");
  std::unique_ptr<Proc> server;

  Sandbox() {
    std::filesystem::create_directories(dir.Join("bin"));
    std::filesystem::create_directories(dir.Join("control"));
    std::filesystem::copy_file(SourceDir() + "/tests/fixtures/fake-csf", csf);
    chmod(csf.c_str(), 0755);
    testutil::WriteFile(dir.Join("control/secret"), kSecret);
    testutil::WriteFile(commands, "");
  }
  // Starts the control server; returns its port, 0 when it did not come up.
  int startServer(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{SourceDir() + "/tools/control-server.py",
                                  "--listen",
                                  "127.0.0.1:0",
                                  "--port-file",
                                  dir.Join("control/port"),
                                  "--commands",
                                  commands,
                                  "--results",
                                  results,
                                  "--secret-file",
                                  dir.Join("control/secret"),
                                  "--server-id",
                                  "e2e-web01"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server = std::make_unique<Proc>(argv, std::vector<std::string>{}, dir.Join("control/out"),
                                    serverLog);
    if (!WaitForText(dir.Join("control/port"), "\n")) return 0;
    return std::stoi(Slurp(dir.Join("control/port")));
  }
  void config(const std::string& extra) const {
    testutil::WriteFile(conf, "SERVER_NAME=e2e-host\nALLOW_PATH=\n"
                              "FINDINGS_PATH=" + findings + "\n"
                              "LOAD_SOFT_CEILING=50\nLOAD_HARD_CEILING=100\n"
                              "MAIL_ENABLED=false\nQUEUE_ENABLED=false\nBACKDOOR_ENABLED=false\n"
                              "CSF_BIN=" + csf + "\n"
                              "EXECUTOR_USE_SUDO=false\n"
                              "EXECUTOR_STATE_DIR=" + dir.Join("state/executor") + "\n"
                              "HELD_ACCOUNTS_PATH=" + dir.Join("mail-held.accounts") + "\n"
                              "SHIELD_DISABLE_LIST=" + shield + "\n"
                              "COMMANDS_POLL_SECONDS=1\n"
                              "FETCH_BIN=" + FetchBinary() + "\n"
                              "CONTROL_SOCKET=" + dir.Join("run/agent.sock") + "\n" + extra);
  }
  std::unique_ptr<Proc> start() const {
    return std::make_unique<Proc>(std::vector<std::string>{AgentBinary(), "-config", conf},
                                  std::vector<std::string>{}, dir.Join("agent.out"), log);
  }
};

TEST(CommandsE2ETest, EveryCommandTypeRunsInOrderAndReportsOnceAcrossFailedPolls) {
  Sandbox sb;
  testutil::WriteFile(sb.shield, "blog2\n");
  testutil::WriteFile(
      sb.commands,
      R"({"id":1,"type":"ip_block","params":{"ip":"198.51.100.23","reason":"e2e block"}})" "\n"
      R"({"id":2,"type":"mail_hold","params":{"account":"alice"}})" "\n"
      R"({"id":3,"type":"shield_disable","params":{"site":"shop1"}})" "\n"
      R"({"id":4,"type":"ip_unblock","params":{"ip":"198.51.100.23"}})" "\n"
      R"({"id":5,"type":"mail_release","params":{"account":"alice"}})" "\n"
      R"({"id":6,"type":"shield_enable","params":{"site":"blog2"}})" "\n"
      R"({"id":7,"type":"reboot"})" "\n");
  const int port = sb.startServer({"--fail-after-commands", "2"});
  ASSERT_GT(port, 0) << Slurp(sb.serverLog);
  // The password in the URL must not reach the log; the server ignores it.
  sb.config("CONTROL_URL=http://ops:pw-hidden@127.0.0.1:" + std::to_string(port) + "/poll\n"
            "SERVER_ID=e2e-web01\nHMAC_SECRET=" + std::string(kSecret) + "\n");
  auto agent = sb.start();
  ASSERT_TRUE(agent->Started());

  ASSERT_TRUE(WaitForText(sb.results, "\"id\":7", 20s)) << Slurp(sb.log) << Slurp(sb.serverLog);
  // Two more polls after the delivery: nothing may be delivered twice.
  const size_t polls = countOf(Slurp(sb.serverLog), " poll server=");
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return countOf(Slurp(sb.serverLog), " poll server=") >= polls + 2; }, 20s));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);

  struct Want {
    int64_t id;
    const char* state;
    const char* result;
  };
  const Want want[] = {{1, "done", "blocked"},    {2, "done", "held"},
                       {3, "done", "disabled"},   {4, "done", "unblocked"},
                       {5, "done", "released"},   {6, "done", "enabled"},
                       {7, "failed", "unknown command type \"reboot\""}};
  std::istringstream lines(Slurp(sb.results));
  std::string line;
  size_t i = 0;
  for (; std::getline(lines, line); ++i) {
    ASSERT_LT(i, std::size(want)) << "extra result: " << line;
    const Json r = Json::parse(line);
    EXPECT_EQ(r["server_id"], "e2e-web01");
    EXPECT_EQ(r["id"], want[i].id);
    EXPECT_EQ(r["state"], want[i].state);
    EXPECT_EQ(r["result"], want[i].result);
  }
  EXPECT_EQ(i, std::size(want));

  const std::string server = Slurp(sb.serverLog);
  EXPECT_EQ(countOf(server, "failing this poll on purpose"), 2u) << server;
  EXPECT_EQ(countOf(server, "duplicate result"), 0u) << server;
  EXPECT_EQ(countOf(server, "poll refused"), 0u) << server;

  EXPECT_EQ(Slurp(sb.dir.Join("bin/fake-csf.calls")),
            "-d 198.51.100.23 ravlin-ip_block\n-dr 198.51.100.23\n");
  EXPECT_EQ(Slurp(sb.shield), "shop1\n");
  EXPECT_EQ(Slurp(sb.dir.Join("mail-held.accounts")), "");
  const std::string findings = Slurp(sb.findings);
  EXPECT_NE(findings.find(R"("src_ip":"198.51.100.23")"), std::string::npos) << findings;
  EXPECT_NE(findings.find(R"("account":"alice")"), std::string::npos) << findings;

  const std::string log = Slurp(sb.log);
  EXPECT_NE(log.find("level=INFO msg=\"command channel started\" url=http://ops:xxxxx@127.0.0.1:" +
                     std::to_string(port) + "/poll poll_s=1"),
            std::string::npos)
      << log;
  EXPECT_EQ(countOf(log, "level=WARN msg=\"commands: non-200\" code=503"), 2u) << log;
  EXPECT_EQ(countOf(log, "msg=\"commands: executed\""), 6u) << log;
  EXPECT_NE(log.find("level=ERROR msg=\"commands: execution failed\" type=reboot "
                     "err=\"unknown command type \\\"reboot\\\"\""),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("pw-hidden"), std::string::npos);
  EXPECT_EQ(log.find(kSecret), std::string::npos);
}

// Quarantine and restore from the control server: the result carries the quarantine id, which
// the next command restores.
TEST(CommandsE2ETest, QuarantineAndRestore) {
  Sandbox sb;
  const std::string home = sb.dir.Join("home");
  const std::string shell = home + "/site7/public_html/mailer.php";
  testutil::WriteFile(shell, "<?php mail($_POST['to'], 'x', 'y'); ?>\n");
  testutil::WriteFile(
      sb.commands,
      R"({"id":1,"type":"quarantine","params":{"path":")" + shell +
          R"(","finding":"backdoor-e2e-host-a-b"}})" "\n"
      R"({"id":2,"type":"quarantine","params":{"path":"/etc/passwd"}})" "\n");
  const int port = sb.startServer();
  ASSERT_GT(port, 0) << Slurp(sb.serverLog);
  sb.config("CONTROL_URL=http://127.0.0.1:" + std::to_string(port) + "/poll\n"
            "SERVER_ID=e2e-web01\nHMAC_SECRET=" + std::string(kSecret) + "\n"
            "BACKDOOR_ROOTS=" + home + "\nQUARANTINE_DIR=" + sb.dir.Join("quarantine") + "\n");
  auto agent = sb.start();
  ASSERT_TRUE(agent->Started());
  ASSERT_TRUE(WaitForText(sb.results, "\"id\":2", 20s)) << Slurp(sb.log) << Slurp(sb.serverLog);
  std::istringstream lines(Slurp(sb.results));
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  Json r = Json::parse(line);
  EXPECT_EQ(r["state"], "done");
  const std::string result = r["result"];
  ASSERT_TRUE(result.starts_with("quarantined q-")) << result;
  const std::string id = result.substr(std::string("quarantined ").size());
  EXPECT_FALSE(std::filesystem::exists(shell));
  ASSERT_TRUE(std::getline(lines, line));
  r = Json::parse(line);
  EXPECT_EQ(r["state"], "failed");
  EXPECT_EQ(r["result"], "executor: invalid path target: not below a configured root");

  std::ofstream(sb.commands, std::ios::app)
      << R"({"id":3,"type":"restore","params":{"id":")" << id << "\"}}\n";
  ASSERT_TRUE(WaitForText(sb.results, "\"id\":3", 20s)) << Slurp(sb.log);
  EXPECT_NE(Slurp(sb.results).find(R"("result":"restored")"), std::string::npos)
      << Slurp(sb.results);
  EXPECT_EQ(Slurp(shell), "<?php mail($_POST['to'], 'x', 'y'); ?>\n");
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);

  size_t audits = 0;
  std::istringstream found(Slurp(sb.findings));
  while (std::getline(found, line)) {
    const Json f = Json::parse(line);
    if (f.value("metric", "") != "quarantine") continue;
    ++audits;
    EXPECT_FALSE(f.contains("origin")) << line;  // the control channel's audits carry none
    EXPECT_EQ(f["action_id"], id);
  }
  EXPECT_EQ(audits, 2u);
}

TEST(CommandsE2ETest, StartRules) {
  struct Case {
    const char* name;
    std::string settings;
    std::string line;
  };
  const Case cases[] = {
      {"no secret", "CONTROL_URL=https://control.example.net/poll\nSERVER_ID=web01\n",
       "level=INFO msg=\"command channel disabled (set CONTROL_URL/SERVER_ID/HMAC_SECRET to "
       "enable)\""},
      {"no executor",
       "CONTROL_URL=https://control.example.net/poll\nSERVER_ID=web01\nHMAC_SECRET=k\n"
       "EXECUTOR_STATE_DIR=/dev/null/executor\n",
       "level=WARN msg=\"commands: executor unavailable; command channel disabled\""},
      {"plain http to another host",
       "CONTROL_URL=http://u:pw-hidden@192.0.2.10/poll\nSERVER_ID=web01\nHMAC_SECRET=k\n",
       "level=ERROR msg=\"commands: control URL refused; command channel disabled\" "
       "url=http://u:xxxxx@192.0.2.10/poll err=\"commands: control URL must use https (http "
       "only to a loopback host)\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    sb.config(c.settings);
    auto agent = sb.start();
    ASSERT_TRUE(WaitForText(sb.log, c.line)) << Slurp(sb.log);
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(10s), 0);
    const std::string log = Slurp(sb.log);
    EXPECT_EQ(log.find("command channel started"), std::string::npos) << log;
    EXPECT_EQ(log.find("pw-hidden"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace ravlin::e2e
