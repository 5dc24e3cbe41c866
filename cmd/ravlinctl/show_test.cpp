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
