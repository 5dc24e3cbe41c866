// The tripwire program as an operator starts it: configuration, start and stop lines, findings,
// signals and exit statuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/testutil.h"
#include "tests/e2e/e2e.h"

namespace ravlin::e2e {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

// A temporary directory with two accounts under home: site1, whose public_html holds
// wp-content/uploads, and .hidden, whose public_html holds .git/objects. It also has a findings
// directory. writeConfig must run before start, because the child finds the config file only
// through RAVLIN_TRIPWIRE_CONFIG.
class TripwireSandbox {
 public:
  TripwireSandbox() {
    std::filesystem::create_directories(dir.Join("home/site1/public_html/wp-content/uploads"));
    std::filesystem::create_directories(dir.Join("home/.hidden/public_html/.git/objects"));
    std::filesystem::create_directories(dir.Join("findings"));
  }
  void writeConfig(const std::string& roots) {
    // `roots` goes in unquoted as given, for example two globs joined by ", ". The other values
    // mix a single-quoted path, a double-quoted name and an empty ALLOW_PATH.
    testutil::WriteFile(conf(), "# sandbox\nROOTS=" + roots + "\nFINDINGS_PATH='" + findings() +
                                    "'\nSERVER_NAME=\"e2e-host\"\nALLOW_PATH=\nDEBOUNCE_MS=200\n"
                                    "METRICS_PATH=" +
                                    metrics() + "\n");
  }
  std::string metrics() const { return dir.Join("ravlin_tripwire.prom"); }
  std::string conf() const { return dir.Join("tripwire.conf"); }
  std::string findings() const { return dir.Join("findings/findings.jsonl"); }
  std::string log() const { return dir.Join("tripwire.log"); }
  // Stdout goes to a file in the sandbox; the tests read the program's log lines from log().
  std::unique_ptr<Proc> start() {
    return std::make_unique<Proc>(std::vector<std::string>{TripwireBinary()},
                                  std::vector<std::string>{"RAVLIN_TRIPWIRE_CONFIG=" + conf()},
                                  dir.Join("stdout"), log());
  }
  TempDir dir;
};

TEST(TripwireE2ETest, ReportsShellAndStopsOnSignal) {
  // The whole scenario runs once per stop signal, each time in a fresh sandbox, so watch,
  // inspection and finding counts start from zero.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TripwireSandbox s;
    // The second glob matches no directory, yet it still appears in the roots list of the started
    // line.
    s.writeConfig(s.dir.Join("home/*/public_html") + ", " + s.dir.Join("nothing/*"));
    auto p = s.start();
    ASSERT_TRUE(WaitForText(s.log(), "msg=\"tripwire started\""));
    std::string started = Slurp(s.log());
    // site1, its wp-content and uploads, and the hidden account's root; .git is ignored.
    EXPECT_NE(started.find("server=e2e-host roots=\"[" + s.dir.Join("home/*/public_html") + " " +
                           s.dir.Join("nothing/*") + "]\" watches=4 findings=" + s.findings() +
                           " mode=detect-only\n"),
              std::string::npos)
        << started;

    std::string shell = s.dir.Join("home/site1/public_html/wp-content/uploads/x.php");
    // The shell lands in uploads, a directory already counted in the four watches at start.
    testutil::WriteFile(shell, "<?php @eval(base64_decode($_POST['c'])); ?>");
    // A loaded machine makes the governor defer each inspection by ten seconds.
    ASSERT_TRUE(WaitForText(s.findings(), "\"path\":\"" + shell + "\"", 30s)) << Slurp(s.log());
    std::string line = Slurp(s.findings());
    EXPECT_NE(line.find("\"metric\":\"webshell_signature\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"server\":\"e2e-host\""), std::string::npos) << line;
    // A webshell signature is logged at severity P1, the same label the findings counter checks
    // after the stop.
    ASSERT_TRUE(WaitForText(s.log(), "msg=\"tripwire finding\" sev=P1"));

    p->Signal(sig);
    // An empty optional means the process had not exited within the bound.
    std::optional<int> status = p->Wait(1000ms);
    ASSERT_TRUE(status.has_value()) << "still running a second after the signal";
    EXPECT_EQ(*status, 0);
    EXPECT_NE(Slurp(s.log()).find("level=INFO msg=\"tripwire stopped\"\n"), std::string::npos);
    // Rewritten at the stop with the final counts.
    const std::string metrics = Slurp(s.metrics());
    EXPECT_NE(metrics.find("\nravlin_tripwire_watches 4\n"), std::string::npos) << metrics;
    // Exactly one inspection for the one write shows the write's events were folded into a single
    // inspection under the 200 ms debounce.
    EXPECT_NE(metrics.find("\nravlin_tripwire_inspections_total 1\n"), std::string::npos);
    EXPECT_NE(metrics.find("\nravlin_findings_total{module=\"tripwire\",severity=\"P1\"} 1\n"),
              std::string::npos);
  }
}

TEST(TripwireE2ETest, NothingToWatchWarnsAndRunsUntilSignal) {
  TripwireSandbox s;
  // The only root is a glob that matches nothing.
  s.writeConfig(s.dir.Join("absent/*/public_html"));
  auto p = s.start();
  ASSERT_TRUE(WaitForText(s.log(), "nothing to watch"));
  std::string log = Slurp(s.log());
  EXPECT_NE(log.find("watches=0 "), std::string::npos) << log;
  EXPECT_NE(log.find("level=WARN msg=\"tripwire: no directories matched the watch roots — nothing "
                     "to watch\" roots=" +
                     std::string("[") + s.dir.Join("absent/*/public_html") + "]\n"),
            std::string::npos)
      << log;
  // Still running after 200 ms: an empty watch set does not end the program.
  EXPECT_FALSE(p->Wait(200ms).has_value());
  p->Signal(SIGTERM);
  std::optional<int> status = p->Wait(1000ms);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

// The kernel's inotify instance limit is set to zero inside a user namespace of the child only.
TEST(TripwireE2ETest, RefusedInotifyInstanceExits1) {
  TripwireSandbox s;
  s.writeConfig(s.dir.Join("home/*/public_html"));
  // Run as the namespace's root; if the limit cannot be written, the script exits 77. Otherwise it
  // execs the binary passed as $0, with the config variable set.
  std::string script = "echo 0 > /proc/sys/user/max_inotify_instances || exit 77; "
                       "RAVLIN_TRIPWIRE_CONFIG='" + s.conf() + "' exec \"$0\"";
  const std::string unshare = "/usr/bin/unshare";
  if (access(unshare.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << unshare;
  // -U -r makes a new user namespace mapping the caller to root; TripwireBinary() becomes the
  // script's $0.
  RunOutput out = RunProgram({unshare, "-U", "-r", "sh", "-c", script, TripwireBinary()}, 5s);
  // Either status 77 or unshare's own error text means the namespace could not be set up, so the
  // test is skipped rather than failed.
  if (out.Status == 77 || out.Stderr.find("unshare:") != std::string::npos) {
    GTEST_SKIP() << "user namespaces unavailable: " << out.Stderr;
  }
  EXPECT_EQ(out.Status, 1);
  EXPECT_NE(out.Stderr.find("level=ERROR msg=\"tripwire: init failed\" err="), std::string::npos)
      << out.Stderr;
  // Init fails before the started line, so that line must never appear.
  EXPECT_EQ(out.Stderr.find("tripwire started"), std::string::npos);
}

}  // namespace
}  // namespace ravlin::e2e
