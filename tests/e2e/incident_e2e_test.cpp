// A spam burst traced to its script, and the allow-list, as an operator sees them: the agent and
// the tripwire run in sandboxes with their homes, Exim log and list inside.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/testutil.h"
#include "tests/e2e/e2e.h"

namespace ravlin::e2e {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

// Harmless PHP that the rules take for a mailer back door: request input run as code.
const std::string kMailer = "<?php /* bulk mailer */ @eval(base64_decode($_POST['m'])); ?>\n";
// Stands for a stock application file that trips the name rule.
const std::string kStock = "<?php\n// stock diff engine\nclass Text_Diff_Engine_shell {}\n";
// Both sandbox accounts get a file at this same relative path, so only the content tells the stock
// copy from the lookalike.
const std::string kStockPath = "wp-includes/Text/Diff/Engine/shell.php";

// Parses each line of the findings file on its own and drops lines that fail to parse, such as a
// last line the agent is still writing. An empty module keeps every finding, and a missing file
// gives an empty vector because the stream never opens.
std::vector<Json> readFindings(const std::string& path, std::string_view module = "") {
  std::vector<Json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    Result<Json> j = ParseJSON(line, "finding");
    // A finding without a "module" field reads as "", so it passes only the empty filter.
    if (j && (module.empty() || j->value("module", "") == module)) out.push_back(*j);
  }
  return out;
}

std::string arrivals(const std::string& account, int n) {
  const time_t now = ::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += std::string(stamp) + " 1rAB" + std::to_string(1000 + i) + "-0001Xy-7Q <= " + account +
           "@vm U=" + account + " P=local S=1075 T=\"offer\" from <" + account +
           "@vm> for v" + std::to_string(i) + "@example.net\n";
  }
  return out;
}

// Writes a sibling ".new" file and renames it over the path, so a watcher reading the list sees
// the old content or the new, never a partial file. ASSERT_EQ in a void helper fails the test but
// only returns from this function.
void replaceFile(const std::string& path, std::string_view text) {
  testutil::WriteFile(path + ".new", text);
  ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
}

// Call conf() before start(), since start takes the path that conf returns. Members are
// initialised in declaration order, so dir must stay above the paths built from it.
class AgentSandbox {
 public:
  // Mail and queue are off and the backdoor watcher is on over homes. extra is appended last; the
  // burst test turns mail on by adding MAIL_ENABLED=yes after the default "no" and expects mail
  // findings, so it relies on the later line taking effect.
  std::string conf(const std::string& extra) {
    const std::string path = dir.Join("agent.conf");
    testutil::WriteFile(path,
                        "SERVER_NAME=e2e-host\n"
                        "FINDINGS_PATH=" + findings + "\n"
                        "LOAD_SOFT_CEILING=50\nLOAD_HARD_CEILING=100\nMIN_FREE_MEM_FRAC=0\n"
                        "QUEUE_ENABLED=no\nMAIL_ENABLED=no\n"
                        "EXECUTOR_STATE_DIR=" + dir.Join("exec") + "\n"
                        "HELD_ACCOUNTS_PATH=" + dir.Join("held") + "\n"
                        "BACKDOOR_ENABLED=yes\n"
                        "BACKDOOR_ROOTS=" + homes + "\n"
                        "BACKDOOR_HOMES=" + homes + "\n"
                        "BACKDOOR_STATE_DIR=" + dir.Join("state/backdoor") + "\n"
                        "ALLOW_PATH=" + allow + "\n"
                        "LOG_DEBUG=yes\n" + extra);
    return path;
  }
  std::unique_ptr<Proc> start(const std::string& confPath) {
    auto p = std::make_unique<Proc>(std::vector<std::string>{AgentBinary(), "-config", confPath},
                                    std::vector<std::string>{}, dir.Join("out"), log);
    // This is an EXPECT, so a start that times out records a failure but still returns the
    // process, which is then stopped or killed with the test.
    EXPECT_TRUE(WaitForText(log, "msg=\"backdoor watcher started\"")) << Slurp(log);
    return p;
  }
  static void stop(Proc& p) {
    p.Signal(SIGTERM);
    const std::optional<int> status = p.Wait(5s);
    // If the agent has not exited within 5 s, the test fails here before the exit code is read.
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
  }

  TempDir dir;
  std::string homes = dir.Join("home");
  std::string findings = dir.Join("findings/findings.jsonl");
  std::string allow = dir.Join("allow.list");
  std::string log = dir.Join("agent.log");
};

TEST(IncidentE2ETest, ABurstNamesTheMailerScriptWithTheTripsID) {
  AgentSandbox s;
  const std::string mailer = s.homes + "/site7/public_html/wp-content/plugins/x/mail.php";
  testutil::WriteFile(mailer, kMailer);
  testutil::WriteFile(s.homes + "/site7/public_html/index.php", "<?php echo 1;\n");
  testutil::WriteFile(s.homes + "/site8/public_html/wso.php", kMailer);  // another account's
  const std::string mainlog = s.dir.Join("exim_mainlog");
  testutil::WriteFile(mainlog, "");
  // A long period: only the first scheduled scan runs; the incident does not wait for the next.
  auto p = s.start(s.conf("MAIL_ENABLED=yes\nMAIL_POLL_SECONDS=1\n"
                          "MAIL_LOG_PATH=" + mainlog + "\n"
                          "MAIL_STATE_DIR=" + s.dir.Join("mail") + "\n"
                          "BACKDOOR_POLL_SECONDS=3600\n"));
  // The first scan finds exactly the two kMailer copies (site7's plugin file and site8's wso.php);
  // the plain index.php is not reported.
  ASSERT_TRUE(testutil::WaitFor([&] { return readFindings(s.findings, "backdoor").size() == 2; },
                                20s))
      << Slurp(s.log);

  {
    // The stream is scoped so the lines are flushed and closed before the test starts waiting.
    std::ofstream out(mainlog, std::ios::app);
    out << arrivals("site7", 60);
  }
  std::string tripID;
  // The action finding that carries "files" is the incident scan's record, which the test treats
  // as the last step; waiting on it lets every finding checked below be present before the agent
  // stops.
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        for (const Json& f : readFindings(s.findings)) {
          if (f.value("module", "") == "action" && f.contains("files")) return true;
        }
        return false;
      },
      20s))
      << Slurp(s.log);
  AgentSandbox::stop(*p);

  const std::vector<Json> trips = readFindings(s.findings, "mail-shield");
  ASSERT_EQ(trips.size(), 1u);
  tripID = trips[0].at("id");
  EXPECT_EQ(trips[0].at("account"), "site7");
  EXPECT_FALSE(trips[0].contains("incident")) << "the trip finding is unchanged";

  // Action findings with action_id are the executor's hold audits; the one without it is the
  // incident scan summary.
  std::vector<Json> holds, scanned;
  for (const Json& f : readFindings(s.findings, "action")) {
    (f.contains("action_id") ? holds : scanned).push_back(f);
  }
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_EQ(holds[0].at("account"), "site7");
  EXPECT_EQ(holds[0].at("metric"), "mail_hold");

  // Only site7's mailer carries the trip's incident id; site8's wso.php belongs to another account
  // and stays untagged.
  std::vector<Json> tagged;
  for (const Json& f : readFindings(s.findings, "backdoor")) {
    if (f.contains("incident")) tagged.push_back(f);
  }
  ASSERT_EQ(tagged.size(), 1u);
  EXPECT_EQ(tagged[0].at("file_path"), mailer);
  EXPECT_EQ(tagged[0].at("incident"), tripID);

  ASSERT_EQ(scanned.size(), 1u);
  EXPECT_EQ(scanned[0].at("incident"), tripID);
  EXPECT_EQ(scanned[0].at("files"), Json::array({mailer}));
  EXPECT_EQ(scanned[0].at("files_total"), 1);
  EXPECT_EQ(scanned[0].at("complete"), true);
  EXPECT_EQ(scanned[0].at("id"), "action-incident-" + tripID);
}

TEST(IncidentE2ETest, TheAgentHonoursTheAllowListAndReadsItAgain) {
  AgentSandbox s;
  const std::string stock = s.homes + "/site1/public_html/" + kStockPath;
  const std::string lookalike = s.homes + "/site2/public_html/" + kStockPath;
  testutil::WriteFile(stock, kStock);
  testutil::WriteFile(lookalike, kMailer);  // same name, other content: still reported
  // One comment line, then the SHA-256 of kStock, so the stock file is allowed by content wherever
  // it lies.
  testutil::WriteFile(s.allow, "# stock\nsha256:" + SHA256Hex(kStock) + "\n");
  auto p = s.start(s.conf("BACKDOOR_POLL_SECONDS=1\n"));
  ASSERT_TRUE(WaitForText(s.log, "level=DEBUG msg=\"file allowed\" path=" + stock)) << Slurp(s.log);
  ASSERT_TRUE(
      testutil::WaitFor([&] { return !readFindings(s.findings, "backdoor").empty(); }, 10s));
  std::vector<Json> found = readFindings(s.findings, "backdoor");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].at("file_path"), lookalike);

  // A broken list: loud, and the good one stays in force.
  replaceFile(s.allow, "sha256:" + SHA256Hex(kStock) + "\nsha256:short\n");
  // A malformed hash rejects the whole new list: a finding with metric allow_list_error appears
  // and the error is logged, while the earlier list still allows the stock file.
  ASSERT_TRUE(WaitForText(s.findings, "\"metric\":\"allow_list_error\"")) << Slurp(s.log);
  EXPECT_NE(Slurp(s.log).find("level=ERROR msg=\"allowlist: list not used; the last good list "
                              "stays in force\""),
            std::string::npos);
  // The list loses the hash: the next scan that looks at the stock file reports it.
  replaceFile(s.allow, "# emptied\n");
  // The content stays the same; only the timestamps move, so any new finding comes from the
  // emptied list rather than from a changed hash.
  testutil::WriteFile(stock, kStock);  // touched, so the incremental scan reads it again
  // Both atime and mtime are set 2 s ahead, so the mtime differs from the value seen at the last
  // scan even when the rewrite lands in the same second.
  const timespec later[2] = {{::time(nullptr) + 2, 0}, {::time(nullptr) + 2, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stock.c_str(), later, 0), 0);
  EXPECT_TRUE(WaitForText(s.findings, "\"file_path\":\"" + stock + "\"")) << Slurp(s.log);
  AgentSandbox::stop(*p);
}

TEST(IncidentE2ETest, TheTripwireHonoursTheAllowList) {
  TempDir dir;
  const std::string homes = dir.Join("home");
  // The directories exist before the tripwire starts, so the files written later appear under
  // roots it already watches.
  std::filesystem::create_directories(homes + "/site1/public_html/wp-includes/Text/Diff/Engine");
  std::filesystem::create_directories(homes + "/site2/public_html/wp-includes/Text/Diff/Engine");
  const std::string findings = dir.Join("findings.jsonl");
  const std::string allow = dir.Join("allow.list");
  const std::string log = dir.Join("tripwire.log");
  // The path rule covers only vendor trees and names one rule, so for these wp-includes files only
  // the hash entry applies.
  testutil::WriteFile(allow, "sha256:" + SHA256Hex(kStock) + "\npath:" + homes +
                                 "/*/public_html/vendor/** ravlin-shell-name\n");
  const std::string conf = dir.Join("tripwire.conf");
  testutil::WriteFile(conf, "ROOTS=" + homes + "/*/public_html\nFINDINGS_PATH=" + findings +
                                "\nSERVER_NAME=e2e-host\nDEBOUNCE_MS=100\nALLOW_PATH=" + allow +
                                "\nLOG_DEBUG=true\n");
  Proc p({TripwireBinary()}, {"RAVLIN_TRIPWIRE_CONFIG=" + conf}, dir.Join("out"), log);
  ASSERT_TRUE(WaitForText(log, "msg=\"tripwire started\""));

  const std::string stock = homes + "/site1/public_html/" + kStockPath;
  testutil::WriteFile(stock, kStock);
  ASSERT_TRUE(WaitForText(log, "msg=\"file allowed\" path=" + stock, 30s)) << Slurp(log);
  const std::string lookalike = homes + "/site2/public_html/" + kStockPath;
  // One appended line changes the hash, so the lookalike is reported. The tripwire's findings use
  // the key "path", not "file_path".
  testutil::WriteFile(lookalike, kStock + "// changed\n");
  ASSERT_TRUE(WaitForText(findings, "\"path\":\"" + lookalike + "\"", 30s)) << Slurp(log);
  // The allowed stock file must never show up, even after the lookalike's finding is written.
  EXPECT_EQ(Slurp(findings).find("\"path\":\"" + stock + "\""), std::string::npos);

  p.Signal(SIGTERM);
  const std::optional<int> status = p.Wait(2s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace ravlin::e2e
