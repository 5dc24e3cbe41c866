// The agent's web-root scan as an operator runs it: planted shells among clean files, findings
// once per file, and a restart that neither rescans unchanged files nor repeats reports.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/testutil.h"
#include "tests/e2e/e2e.h"

namespace ravlin::e2e {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

void writeFile(const std::string& path, std::string_view data, time_t mtime = 0) {
  testutil::WriteFile(path, data);
  if (mtime != 0) {
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
}

int64_t lastScan(const std::string& statePath) {
  Result<Json> j = ParseJSON(Slurp(statePath), "state");
  if (!j || !j->is_object() || !j->contains("last_scan")) return -1;
  return j->at("last_scan").get<int64_t>();
}

std::string config(const TempDir& dir, const std::string& stateDir) {
  return "SERVER_NAME=e2e-host\nALLOW_PATH=\n"
         "FINDINGS_PATH=" + dir.Join("findings/findings.jsonl") + "\n"
         "LOAD_SOFT_CEILING=50\nLOAD_HARD_CEILING=100\nMIN_FREE_MEM_FRAC=0\n"
         "MAIL_ENABLED=no\nQUEUE_ENABLED=no\n"
         "EXECUTOR_STATE_DIR=" + dir.Join("exec") + "\n"
         "HELD_ACCOUNTS_PATH=" + dir.Join("held") + "\n"
         "BACKDOOR_ENABLED=yes\n"
         "BACKDOOR_ROOTS=  " + dir.Join("home") + "\t" + dir.Join("missing") + " \n"
         "BACKDOOR_POLL_SECONDS=1\n"
         "BACKDOOR_STATE_DIR=" + stateDir + "\n"
         "CONTROL_SOCKET=" + dir.Join("run/agent.sock") + "\n";
}

TEST(BackdoorE2ETest, ReportsPlantedShellsOnceAcrossRestarts) {
  TempDir dir;
  const std::string web = dir.Join("home/site1/public_html");
  const std::string eval = "<?php @eval(base64_decode($_POST['z'])); ?>\n";
  const std::string known = "<?php // FilesMan\n echo 1;\n";
  const std::string clean = "<?php echo 'hello'; ?>\n";
  const time_t old = ::time(nullptr) - 3600;
  writeFile(web + "/index.php", clean, old);
  writeFile(web + "/wp-content/plugins/p/p.php", clean, old);
  writeFile(web + "/wp-content/plugins/p/cache.php", eval, old);
  writeFile(web + "/wp-content/uploads/2024/05/img.php", clean, old);  // the path is the hit
  writeFile(web + "/tools/x.phtml", known, old);
  writeFile(web + "/.git/hooks/x.php", eval, old);  // never walked
  writeFile(web + "/readme.txt", eval, old);        // not a candidate
  const std::string stateDir = dir.Join("state/backdoor");
  const std::string state = stateDir + "/state.json";
  const std::string conf = dir.Join("agent.conf");
  testutil::WriteFile(conf, config(dir, stateDir));
  const std::string findings = dir.Join("findings/findings.jsonl");

  {
    const std::string log = dir.Join("agent1.log");
    Proc agent({AgentBinary(), "-config", conf}, {}, dir.Join("out1"), log);
    ASSERT_TRUE(agent.Started());
    ASSERT_TRUE(WaitForText(log, "msg=\"backdoor watcher started\""));
    EXPECT_NE(Slurp(log).find("msg=\"backdoor watcher started\" roots=\"" + dir.Join("home") +
                              "\\t" + dir.Join("missing") + "\" poll_s=1"),
              std::string::npos)
        << Slurp(log);
    ASSERT_TRUE(testutil::WaitFor([&] { return lastScan(state) > 0; }, 20s));
    const int64_t first = lastScan(state);
    // One more complete scan: nothing is reported twice.
    ASSERT_TRUE(testutil::WaitFor([&] { return lastScan(state) > first; }, 20s));
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(10s), 0);
  }

  struct Want {
    std::string path, sig, sev, metric, content;
  };
  const Want want[] = {
      {web + "/tools/x.phtml", "ravlin-known-shell", "P1", "webshell_content", known},
      {web + "/wp-content/plugins/p/cache.php", "ravlin-eval-decode", "P1", "webshell_content",
       eval},
      {web + "/wp-content/uploads/2024/05/img.php", "ravlin-php-in-uploads", "P1",
       "webshell_path", clean},
  };
  std::vector<Json> got = ReadFindings(findings);
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(got[i].at("module"), "backdoor");
    EXPECT_EQ(got[i].at("server"), "e2e-host");
    EXPECT_EQ(got[i].at("file_path"), want[i].path);
    EXPECT_EQ(got[i].at("signature_id"), want[i].sig);
    EXPECT_EQ(got[i].at("severity"), want[i].sev);
    EXPECT_EQ(got[i].at("metric"), want[i].metric);
    EXPECT_EQ(got[i].at("file_sha256"), SHA256Hex(want[i].content));
    EXPECT_EQ(got[i].at("id"), "backdoor-e2e-host-" + SHA256Hex(want[i].content).substr(0, 12) +
                                   "-" + SHA256Hex(want[i].path).substr(0, 8));
  }

  // While stopped: a clean file gets a shell but keeps its old time (not rescanned), a reported
  // file is touched (not reported again), and a new shell appears (reported).
  writeFile(web + "/index.php", eval, old);
  writeFile(web + "/tools/x.phtml", known, ::time(nullptr) + 2);
  writeFile(web + "/new/shell.php", clean, ::time(nullptr) + 2);
  {
    const std::string log = dir.Join("agent2.log");
    const int64_t before = lastScan(state);
    Proc agent({AgentBinary(), "-config", conf}, {}, dir.Join("out2"), log);
    ASSERT_TRUE(agent.Started());
    ASSERT_TRUE(testutil::WaitFor([&] { return lastScan(state) > before; }, 20s));
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(10s), 0);
  }
  got = ReadFindings(findings);
  ASSERT_EQ(got.size(), std::size(want) + 1);
  EXPECT_EQ(got.back().at("file_path"), web + "/new/shell.php");
  EXPECT_EQ(got.back().at("signature_id"), "ravlin-shell-name");
}

TEST(BackdoorE2ETest, UncreatableStateDirDisablesOnlyTheScan) {
  TempDir dir;
  testutil::WriteFile(dir.Join("file"), "x");
  writeFile(dir.Join("home/a/public_html/x.php"), "<?php eval(str_rot13('x')); ?>");
  const std::string conf = dir.Join("agent.conf");
  testutil::WriteFile(conf, config(dir, dir.Join("file/backdoor")));
  const std::string log = dir.Join("agent.log");
  Proc agent({AgentBinary(), "-config", conf}, {}, dir.Join("out"), log);
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(WaitForText(log, "msg=\"backdoor: cannot create state dir; module disabled\" err="));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0);
  const std::string text = Slurp(log);
  EXPECT_NE(text.find("level=WARN msg=\"backdoor: cannot create state dir; module disabled\""),
            std::string::npos);
  EXPECT_EQ(text.find("backdoor watcher started"), std::string::npos);
  EXPECT_TRUE(ReadFindings(dir.Join("findings/findings.jsonl")).empty());
}

}  // namespace
}  // namespace ravlin::e2e
