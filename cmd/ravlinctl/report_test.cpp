/*
 * Checks the findings summary against a fixed set of twelve lines: ten findings spread around kT,
 * one line that is not JSON and one without ts_epoch. The text report is compared byte for byte
 * with the zone pinned to UTC, and the filters are checked by counts over a table of cases.
 * ReadFindings runs on real temporary files to cover the order of the rotated file, over-long,
 * blank and unfinished lines, a missing file and an unreadable path.
 */
#include "cmd/ravlinctl/report.h"

#include <gtest/gtest.h>

#include "internal/base/testutil.h"

namespace ravlin::ravlinctl {
namespace {

using testutil::TempDir;

// Every fixture time is an offset from kT, so the windows in the cases are chosen relative to it.
constexpr int64_t kT = 1783160100;  // 2026-07-04T10:15:00Z

std::string at(int64_t t) { return std::to_string(t); }

// Lines as the agent and the tripwire write them (extra keys trimmed to what the report reads).
std::vector<std::string> fixture() {
  // The order matters for the ReadFindings test, which picks lines by index; the tenth and
  // eleventh are the two that every summary skips, and the last carries an escape character in its
  // account to show it is printed escaped.
  return {
      R"({"account":"alice","action":"would_hold","dry_run":true,"id":"mail-shield-web01-alice-rate-2026070410","kind":"rate","metric":"outbound_rate","module":"mail-shield","server":"web01","severity":"P1","subject":"outbound rate 50/hr ≥ threshold 50","ts":"2026-07-04T10:15:00Z","ts_epoch":)" +
          at(kT) + "}",
      R"j({"account":"alice","action_id":"mail_hold-alice-20260704T101500","dry_run":true,"id":"action-mail_hold-alice-20260704T101500","kind":"mail_hold","metric":"mail_hold","module":"action","note":"would apply (dry-run)","server":"web01","severity":"P1","state":"would_apply","subject":"would_apply: outbound rate 50/hr ≥ threshold 50","target":"alice","ts_epoch":)j" +
          at(kT) + R"(,"ttl_seconds":300})",
      R"({"account":"alice","action":"would_hold","metric":"outbound_rate","module":"mail-shield","severity":"P1","ts_epoch":)" +
          at(kT + 600) + "}",
      R"({"account":"alice","kind":"mail_hold","metric":"mail_hold","module":"action","severity":"P1","state":"would_apply","subject":"would_apply: 120 distinct recipients in the last hour ≥ 100","target":"alice","ts_epoch":)" +
          at(kT + 600) + "}",
      R"({"account":"site1","file_path":"/home/site1/public_html/x.php","metric":"webshell_content","module":"backdoor","severity":"P1","ts_epoch":)" +
          at(kT + 60) + "}",
      R"({"account":"","metric":"new_php","module":"tripwire","path":"/srv/www/index.php","severity":"P3","ts_epoch":)" +
          at(kT + 120) + "}",
      R"({"kind":"ip_block","metric":"ip_block","module":"action","origin":"local","peer_uid":0,"severity":"P2","src_ip":"198.51.100.23","state":"applied","subject":"applied: scanner","target":"198.51.100.23","ts_epoch":)" +
          at(kT + 30) + "}",
      R"({"kind":"ip_block","metric":"ip_block","module":"action","severity":"P2","src_ip":"198.51.100.23","state":"reverted","subject":"reverted: scanner","target":"198.51.100.23","ts_epoch":)" +
          at(kT + 90) + "}",
      R"({"account":"bob","metric":"webshell_path","module":"backdoor","severity":"P1","ts_epoch":)" +
          at(kT - 7200) + "}",
      "not json at all",
      R"({"module":"backdoor","severity":"P1"})",
      R"({"account":"evil\u001b[2Jx","metric":"queue_queue_spam","module":"mail-queue","severity":"P2","ts_epoch":)" +
          at(kT + 5) + "}",
  };
}

// Files is left empty, so a caller that formats the result sets it itself.
Report summarise(int64_t since, std::string account = "", std::vector<std::string> sevs = {}) {
  Summary s(since, std::move(account), std::move(sevs));
  for (const std::string& line : fixture()) s.Add(line);
  return s.Finish();
}

// A one-hour window drops bob's line at kT-7200, leaving nine matches; detections come out by
// severity then latest, and action lines count as matches but form no detection rows.
TEST(ReportTest, SummaryForAPersonByteForByte) {
  testutil::ScopedTZ tz("UTC");
  Report r = summarise(kT - 3600);
  r.Files = {"/var/ravlin/findings/findings.jsonl"};
  EXPECT_EQ(
      FormatReport(r),
      "Findings since 2026-07-04 09:15:00: 9 findings in /var/ravlin/findings/findings.jsonl\n"
      "2 lines were not findings and were skipped\n"
      "\n"
      "Would have been held (DRY_RUN is on; these holds were only reported)\n"
      "  ACCOUNT  TIMES  LATEST               LAST REASON\n"
      "  alice        2  2026-07-04 10:25:00  120 distinct recipients in the last hour ≥ 100\n"
      "\n"
      "Detections\n"
      "  ACCOUNT       SOURCE       METRIC            SEV  COUNT  LATEST               OUTCOME\n"
      "  alice         mail-shield  outbound_rate     P1       2  2026-07-04 10:25:00  would_hold "
      "2\n"
      "  site1         backdoor     webshell_content  P1       1  2026-07-04 10:16:00  reported 1\n"
      "  evil\\x1b[2Jx  mail-queue   queue_queue_spam  P2       1  2026-07-04 10:15:05  reported "
      "1\n"
      "  -             tripwire     new_php           P3       1  2026-07-04 10:17:00  reported 1\n"
      "\n"
      "Actions\n"
      "  KIND       TARGET         APPLIED  WOULD  FAILED  REVERTED  LATEST               LAST "
      "REASON\n"
      "  mail_hold  alice                0      2       0         0  2026-07-04 10:25:00  120 "
      "distinct recipients in the last hour ≥ 100\n"
      "  ip_block   198.51.100.23        1      0       0         1  2026-07-04 10:16:30  scanner "
      "(ravlinctl)\n");
}

// Each count can be traced by hand: after the first burst (kT+1) the three lines at kT or before
// drop, leaving 7; P2 and P3 keeps the tripwire, both ip_block and the mail-queue lines, 4 in all.
TEST(ReportTest, FiltersByTimeAccountAndSeverity) {
  struct Case {
    const char* name;
    int64_t since;
    std::string account;
    std::vector<std::string> sevs;
    int64_t matched;
    size_t detections, actions;
  };
  const Case cases[] = {
      {"last day", kT - 86400, "", {}, 10, 5, 2},
      {"last hour", kT - 3600, "", {}, 9, 4, 2},
      {"after the first burst", kT + 1, "", {}, 7, 4, 2},
      {"one account", kT - 86400, "alice", {}, 4, 1, 1},
      {"an address as the account", kT - 86400, "198.51.100.23", {}, 2, 0, 1},
      {"P1 only", kT - 86400, "", {"P1"}, 6, 3, 1},
      {"P2 and P3", kT - 86400, "", {"P2", "P3"}, 4, 2, 1},
      {"nobody", kT - 86400, "carol", {}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Report r = summarise(c.since, c.account, c.sevs);
    // Lines and Skipped do not change with the filters, since a line is counted and skipped before
    // any filter applies.
    EXPECT_EQ(r.Lines, 12);
    EXPECT_EQ(r.Skipped, 2);
    EXPECT_EQ(r.Matched, c.matched);
    EXPECT_EQ(r.Detections.size(), c.detections);
    EXPECT_EQ(r.Actions.size(), c.actions);
  }
  // The JSON form carries the same groups.
  const Json j = ReportJSON(summarise(kT - 3600));
  EXPECT_EQ(j["matched"], 9);
  EXPECT_EQ(j["detections"][0]["account"], "alice");
  EXPECT_EQ(j["detections"][0]["outcomes"]["would_hold"], 2);
  EXPECT_EQ(j["actions"][1]["states"]["reverted"], 1);
  EXPECT_EQ(j["actions"][1]["local"], 1);
}

TEST(ReportTest, ReadsTheRotatedFileFirstAndSkipsWhatIsNotAFinding) {
  TempDir dir;
  const std::string path = dir.Join("findings.jsonl");
  const std::vector<std::string> lines = fixture();
  testutil::WriteFile(path + ".1", lines[0] + "\n" + lines[1] + "\n");
  // An over-long line, a blank one, and a last line still being written.
  testutil::WriteFile(path, std::string(kMaxFindingLine + 10, 'x') + "\n\n" + lines[4] + "\n" +
                                lines[6] + "\n" + lines[7].substr(0, 40));
  Summary s(kT - 3600, "", {});
  std::vector<std::string> read;
  ASSERT_TRUE(ReadFindings({path + ".1", path, dir.Join("missing.jsonl")}, s, read).Ok());
  EXPECT_EQ(read, (std::vector<std::string>{path + ".1", path}));
  const Report r = s.Finish();
  EXPECT_EQ(r.Matched, 4);
  EXPECT_EQ(r.Skipped, 1);
  ASSERT_EQ(r.Actions.size(), 2u);
  EXPECT_EQ(r.Actions[0].States.at("applied"), 1);
  EXPECT_EQ(r.Actions[0].States.count("reverted"), 0u);

  // A path that cannot be read is an error, not an empty report.
  Summary other(0, "", {});
  read.clear();
  // A directory opens for reading but fails at read, so the error names the read step.
  Error err = ReadFindings({dir.Path()}, other, read);
  EXPECT_EQ(err.Text(), "ravlinctl: read " + dir.Path() + ": Is a directory");
}

// With Skipped at zero and no would_apply groups, both of those parts are left out of the text.
TEST(ReportTest, EmptyReportSaysSo) {
  testutil::ScopedTZ tz("UTC");
  Summary s(kT, "", {});
  EXPECT_EQ(FormatReport(s.Finish()),
            "Findings since 2026-07-04 10:15:00: 0 findings (no findings file yet)\n"
            "\n"
            "Detections\n"
            "  none\n"
            "\n"
            "Actions\n"
            "  none\n");
}

}  // namespace
}  // namespace ravlin::ravlinctl
