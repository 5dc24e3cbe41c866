#include "cmd/ravlinctl/show.h"

#include <gtest/gtest.h>

#include "cmd/ravlinctl/text.h"
#include "internal/base/testutil.h"

namespace ravlin::ravlinctl {
namespace {

TEST(ShowTest, StatusForAPerson) {
  testutil::ScopedTZ tz("UTC");
  const Json status = Json::parse(R"({
    "version":"20260704","server":"web01","pid":4242,"started":"2026-07-04T09:12:55Z",
    "uptime_seconds":3755,"dry_run":true,"actions_in_force":2,
    "governor":{"available":true,"load1":0.5,"norm_load1":0.125,"cpus":4,"mem_free_frac":0.6321,
      "decisions":[{"cost":"light","allowed":true,"reason":"ok"},
                   {"cost":"heavy","allowed":false,"reason":"load above hard ceiling; deferring"}]},
    "modules":[
      {"name":"executor","state":"running","runs":3,"last_run_seconds_ago":4,"last_run":"x",
       "result":"ok","detail":"0 reverted, 2 in force"},
      {"name":"mailshield","state":"running","runs":0},
      {"name":"mailqueue","state":"disabled","runs":0},
      {"name":"commands","state":"running","runs":9,"last_run_seconds_ago":75,"last_run":"x",
       "result":"failed","detail":"commands: non-200: 503"}],
    "socket":{"path":"/run/ravlin/agent.sock","group":"ravlin-ops"}})");
  EXPECT_EQ(FormatStatus(status),
            "ravlin-agent 20260704 on web01 (pid 4242), up 1h 2m since 2026-07-04 09:12:55\n"
            "mode: dry run (automatic holds are only reported; operator commands act)\n"
            "governor: load 0.50 (0.12 per CPU, 4 CPUs), memory free 63.2%\n"
            "  light work allowed (ok); heavy work deferred (load above hard ceiling; deferring)\n"
            "actions in force: 2 (ravlinctl list)\n"
            "MODULE      STATE     LAST RUN    RESULT  DETAIL\n"
            "executor    running   4s ago      ok      0 reverted, 2 in force\n"
            "mailshield  running   not yet\n"
            "mailqueue   disabled  -\n"
            "commands    running   1m 15s ago  failed  commands: non-200: 503\n"
            "control socket: /run/ravlin/agent.sock (root and group ravlin-ops)\n");
}

TEST(ShowTest, ListAndDoneLines) {
  testutil::ScopedTZ tz("UTC");
  const Json actions = Json::parse(R"([
    {"kind":"ip_block","target":"203.0.113.7","reason":"operator block","applied_at":"2026-07-04T10:15:00Z","revert_at":null,"expires_in_seconds":null},
    {"kind":"mail_hold","target":"alice","reason":"burst \u001b[31mred","applied_at":"2026-07-04T12:15:03+02:00","revert_at":"2026-07-04T12:20:03+02:00","expires_in_seconds":297}])");
  EXPECT_EQ(FormatList(actions),
            "KIND       TARGET       REASON             APPLIED              EXPIRES IN\n"
            "ip_block   203.0.113.7  operator block     2026-07-04 10:15:00  never\n"
            "mail_hold  alice        burst \\x1b[31mred  2026-07-04 10:15:03  4m 57s\n");
  EXPECT_EQ(FormatList(Json::array()), "no blocks or holds in force\n");

  EXPECT_EQ(FormatDone("alice", Json::parse(R"({"result":"held","action":{"reason":"complaint",
              "revert_at":"2026-07-04T12:15:03Z","ttl_seconds":5400,"expires_in_seconds":5399}})")),
            "held alice for 1h 30m (until 2026-07-04 12:15:03): complaint\n");
  EXPECT_EQ(FormatDone("203.0.113.7", Json::parse(R"({"result":"blocked","action":{
              "reason":"operator block","revert_at":null,"ttl_seconds":0}})")),
            "blocked 203.0.113.7 permanently: operator block\n");
  EXPECT_EQ(FormatDone("shop1", Json::parse(R"({"result":"disabled"})")), "disabled shop1\n");
}

TEST(ShowTest, QuarantineRestoreAndScan) {
  testutil::ScopedTZ tz("UTC");
  const Json rec = Json::parse(R"({"id":"q-20260704T101500-0123abcd",
    "path":"/home/alice/public_html/x.php","uid":1001,"gid":1002,"mode":"0644","size":44,
    "sha256":"ab12","quarantined_at":"2026-07-04T10:15:00Z","finding":null,
    "dir":"/home/.ravlin-quarantine"})");
  EXPECT_EQ(
      FormatDone("/home/alice/public_html/x.php", {{"result", "quarantined"}, {"quarantine", rec}}),
      "quarantined /home/alice/public_html/x.php as q-20260704T101500-0123abcd in "
      "/home/.ravlin-quarantine\n  sha256 ab12; put it back with: ravlinctl restore "
      "q-20260704T101500-0123abcd\n");
  EXPECT_EQ(FormatDone("q-20260704T101500-0123abcd", {{"result", "restored"}, {"quarantine", rec}}),
            "restored /home/alice/public_html/x.php (44 bytes, owner 1001:1002, mode 0644)\n");
  Json withFinding = rec;
  withFinding["finding"] = "backdoor-web01-ab";
  withFinding["path"] = "/home/bob/\u001b[2Jx.php";
  EXPECT_EQ(FormatQuarantined(Json::array({rec, withFinding}), Json::array({"executor: x"})),
            "ID                          PATH                           SIZE  OWNER      "
            "QUARANTINED          FINDING\n"
            "q-20260704T101500-0123abcd  /home/alice/public_html/x.php  44    1001:1002  "
            "2026-07-04 10:15:00  -\n"
            "q-20260704T101500-0123abcd  /home/bob/\\x1b[2Jx.php         44    1001:1002  "
            "2026-07-04 10:15:00  backdoor-web01-ab\n"
            "problem: executor: x\n");
  EXPECT_EQ(FormatQuarantined(Json::array(), Json::array()), "nothing in quarantine\n");

  const Json scan = Json::parse(R"({"result":"scanned","paths":["/home/alice"],"inspected":12,
    "complete":false,"cut_short":"governor: work deferred, system under sustained load",
    "found":[{"path":"/home/alice/public_html/x.php","severity":"P1","signature_id":"ravlin-eval-decode",
      "description":"eval() of an obfuscated/encoded payload","reported":false}]})");
  EXPECT_EQ(FormatScan(scan),
            "P1  /home/alice/public_html/x.php  ravlin-eval-decode (eval() of an "
            "obfuscated/encoded payload) [reported before]\n"
            "scanned /home/alice: 12 files inspected, 1 web shell found\n"
            "cut short: governor: work deferred, system under sustained load\n");
}

TEST(ShowTest, ColumnsCountCharactersNotBytes) {
  EXPECT_EQ(Columns({{"a", "≥≥", "x"}, {"bbb", "c", "y"}}, {false, true}),
            "a    ≥≥  x\n"
            "bbb   c  y\n");
  EXPECT_EQ(Printable("ok\ttab\x7f"), "ok\\x09tab\\x7f");
  EXPECT_EQ(Printable("csi \xc2\x9b"
                      "31m, lone \x9b, \xc3\xa9t\xc3\xa9 \xe2\x89\xa5"),
            "csi \\u009b31m, lone \\x9b, \xc3\xa9t\xc3\xa9 \xe2\x89\xa5");
}

}  // namespace
}  // namespace ravlin::ravlinctl
