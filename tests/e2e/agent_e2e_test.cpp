// The agent program as an operator starts it: command line, start-up, signals, exit statuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>

#include "internal/base/testutil.h"
#include "tests/e2e/e2e.h"

namespace ravlin::e2e {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

// The agent stops within a second; sanitizer builds run several times slower.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kStopBound = 5s;
#else
constexpr auto kStopBound = 1s;
#endif

TEST(AgentE2ETest, VersionPrintsStampAndReadsNoConfig) {
  TempDir dir;
  RunOutput out = RunProgram({AgentBinary(), "--version", "-config", dir.Path()}, 5s);
  EXPECT_EQ(out.Status, 0);
  EXPECT_EQ(out.Stdout, "ravlin-agent 20260704\n");
}

TEST(AgentE2ETest, StatusPrintsOneReadingAndWhatItMeans) {
  TempDir dir;
  RunOutput out = RunProgram({AgentBinary(), "-status", "-config", dir.Join("none.conf")}, 5s);
  EXPECT_EQ(out.Status, 0);
  EXPECT_TRUE(std::regex_match(
      out.Stdout, std::regex("server=[^ ]+ available=true load1=[0-9]+\\.[0-9][0-9] "
                             "norm=[0-9]+\\.[0-9][0-9] cpus=[0-9]+ mem_free=[0-9]+\\.[0-9]%\n"
                             "heavy_work_allowed=(true|false) reason=\"[^\"]+\"\n")))
      << out.Stdout;
}

TEST(AgentE2ETest, BadUsageExits2WithUsageAndHelpExits0) {
  RunOutput bad = RunProgram({AgentBinary(), "-nope"}, 5s);
  EXPECT_EQ(bad.Status, 2);
  EXPECT_NE(bad.Stderr.find("flag provided but not defined: -nope"), std::string::npos);
  EXPECT_NE(bad.Stderr.find("path to agent config"), std::string::npos);
  RunOutput missing = RunProgram({AgentBinary(), "-config"}, 5s);
  EXPECT_EQ(missing.Status, 2);
  RunOutput help = RunProgram({AgentBinary(), "-h"}, 5s);
  EXPECT_EQ(help.Status, 0);
  EXPECT_NE(help.Stderr.find("print version and exit"), std::string::npos);
}

TEST(AgentE2ETest, UnreadableConfigExits1) {
  TempDir dir;
  testutil::WriteFile(dir.Join("long.conf"), "SERVER_NAME=" + std::string(70000, 'x') + "\n");
  for (const std::string& path : {dir.Path(), dir.Join("long.conf")}) {
    SCOPED_TRACE(path);
    RunOutput out = RunProgram({AgentBinary(), "-config", path}, 5s);
    EXPECT_EQ(out.Status, 1);
    EXPECT_NE(out.Stderr.find("level=ERROR msg=\"failed reading config\" path=" + path + " err="),
              std::string::npos)
        << out.Stderr;
  }
}

TEST(AgentE2ETest, StartsCreatesFindingsDirAndStopsOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    const std::string conf = dir.Join("agent.conf");
    // Every module runs, inside the sandbox, so that a sanitizer build also checks how each is
    // torn down (the command channel polls a port where nothing listens).
    testutil::WriteFile(conf, "SERVER_NAME=web 01\nALLOW_PATH=\nDRY_RUN=no\nLOAD_SOFT_CEILING=0.5\n"
                              "FINDINGS_PATH=" + dir.Join("a/b/findings.jsonl") + "\n"
                              "EXECUTOR_STATE_DIR=" + dir.Join("exec") + "\n"
                              "HELD_ACCOUNTS_PATH=" + dir.Join("held") + "\n"
                              "EXECUTOR_USE_SUDO=no\n"
                              "MAIL_LOG_PATH=" + dir.Join("exim_mainlog") + "\n"
                              "MAIL_STATE_DIR=" + dir.Join("mail") + "\n"
                              "EXIM_BIN=/bin/true\n"
                              "BACKDOOR_ROOTS=" + dir.Join("home") + "\n"
                              "BACKDOOR_STATE_DIR=" + dir.Join("backdoor") + "\n"
                              "CONTROL_URL=http://127.0.0.1:9/poll\nSERVER_ID=web01\n"
                              "HMAC_SECRET=k\nFETCH_BIN=" + FetchBinary() + "\n"
                              "SHIELD_DISABLE_LIST=" + dir.Join("shield.list") + "\n"
                              "CONTROL_SOCKET=" + dir.Join("run/agent.sock") + "\n"
                              "METRICS_PATH=" + dir.Join("ravlin_agent.prom") + "\n");
    const std::string log = dir.Join("agent.log");
    Proc p({AgentBinary(), "-config", conf}, {}, dir.Join("out"), log);
    ASSERT_TRUE(p.Started());
    ASSERT_TRUE(WaitForText(log, "msg=\"control socket started\""));
    const std::string text = Slurp(log);
    EXPECT_NE(text.find("level=INFO msg=\"ravlin-agent starting\" version=20260704 "
                        "server=\"web 01\" dry_run=false config_found=true soft=0.5 hard=1"),
              std::string::npos)
        << text;
    for (const char* started : {"executor started", "mailshield started", "mailqueue started",
                                "command channel started", "backdoor watcher started",
                                "control socket started"}) {
      EXPECT_NE(text.find("msg=\"" + std::string(started) + "\""), std::string::npos) << started;
    }
    EXPECT_TRUE(testutil::WaitFor([&] {
      struct stat st {};
      return ::stat(dir.Join("a/b").c_str(), &st) == 0 && (st.st_mode & 0777) == 0750;
    }));
    p.Signal(sig);
    auto status = p.Wait(kStopBound);
    ASSERT_TRUE(status.has_value()) << "still running a second after the signal";
    EXPECT_EQ(*status, 0);
    EXPECT_NE(Slurp(log).find("msg=\"ravlin-agent shutting down\""), std::string::npos);
    // The metrics file: its writer and the gauges it reads from the executor and the scan
    // are torn down with the rest.
    const std::string metrics = Slurp(dir.Join("ravlin_agent.prom"));
    for (const char* series : {"ravlin_start_time_seconds{program=\"ravlin-agent\"} ",
                               "ravlin_backdoor_last_complete_scan_timestamp_seconds ",
                               "ravlin_actions_in_force{kind=\"mail_hold\"} 0\n",
                               "ravlin_commands_poll_failures_total "}) {
      EXPECT_NE(metrics.find(series), std::string::npos) << series << "\n" << metrics;
    }
  }
}

}  // namespace
}  // namespace ravlin::e2e
