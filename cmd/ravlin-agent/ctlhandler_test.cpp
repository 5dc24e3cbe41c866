#include "cmd/ravlin-agent/ctlhandler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "cmd/ravlin-agent/actor.h"
#include "cmd/ravlin-agent/executor_ops.h"
#include "internal/executor/testutil.h"
#include "internal/governor/testutil.h"

namespace ravlin::agent {
namespace {

using namespace std::chrono_literals;
using executor::ExecutorEnv;
using executor::kBaseUnix;
using Args = std::vector<std::string>;

class NoProgress : public ProgressSink {
 public:
  bool Progress(std::string_view text) override {
    lines.emplace_back(text);
    return true;
  }
  std::vector<std::string> lines;
};

struct HandlerFixture {
  explicit HandlerFixture(bool withExecutor = true, bool dryRun = true) {
    gov.sampleOnce();
    if (withExecutor) {
      executor::Options opt = env.options(dryRun);
      opt.Quarantine = {
          .Dir = env.dir.Join("q"), .Roots = {home}, .MountInfo = env.dir.Join("no-mountinfo")};
      exec =
          std::make_unique<executor::Executor>(std::move(opt), env.runner, &env.emitter, env.log);
    }
    handler = std::make_unique<ControlHandler>(
        ControlInfo{.Version = "20260704",
                    .Server = "srv1",
                    .DryRun = dryRun,
                    .Started = SysTime(std::chrono::seconds(kBaseUnix - 3725)),
                    .Socket = "/run/ravlin/agent.sock",
                    .ShieldList = env.dir.Join("shield-disabled.list"),
                    .Modules = {{"executor", withExecutor ? "running" : "not started"},
                                {"mailshield", "running"},
                                {"mailqueue", "disabled"}},
                    .Now = env.clock()},
        exec.get(), gov, board, env.log, scanner.get());
  }

  // Runs one request from uid 1001 and returns the decoded final line.
  ctl::Response run(ctl::Request req) {
    const std::string line =
        handler->Handle({}, req, Peer{.Pid = 77, .Uid = 1001, .Gid = 1001}, progress);
    EXPECT_TRUE(line.ends_with('\n'));
    Result<ctl::Response> r =
        ctl::DecodeResponse(std::string_view(line).substr(0, line.size() - 1));
    EXPECT_TRUE(r.has_value()) << line;
    return r.value_or(ctl::Response{});
  }

  ExecutorEnv env;
  std::string home = env.dir.Join("home");  // the one root of quarantines and scans
  governor::FakeLoadSource src{governor::IdleSample()};
  governor::Governor gov{governor::DefaultOptions(), src};
  StatusBoard board{env.clock()};
  std::unique_ptr<backdoor::Module> scanner = backdoor::Module::New(
      {.Roots = {home}, .Server = "srv1", .Now = env.clock()}, gov, env.emitter, env.log);
  std::unique_ptr<executor::Executor> exec;
  NoProgress progress;
  std::unique_ptr<ControlHandler> handler;
};

// The findings line without the keys that mark it as the socket's.
Json withoutLocalMarks(Json f) {
  f.erase("origin");
  f.erase("peer_uid");
  return f;
}

TEST(ControlHandlerTest, HoldAndBlockLeaveWhatTheCommandChannelLeavesPlusTheLocalMarks) {
  testutil::ScopedTZ tz("UTC");
  HandlerFixture local;
  HandlerFixture channel;
  ExecutorOps ops(*channel.exec);  // the command channel, as the agent wires it
  cmdActor actor(ops, channel.env.dir.Join("shield-disabled.list"), channel.env.log);

  ctl::Response held = local.run({.Op = "hold", .Target = "alice"});
  EXPECT_TRUE(held.OK) << held.Error;
  EXPECT_EQ(held.Body["result"], "held");
  EXPECT_EQ(actor.Do({}, "mail_hold", {{"account", "alice"}}).Result, "held");
  ctl::Response blocked = local.run({.Op = "block", .Target = "198.51.100.23"});
  EXPECT_EQ(blocked.Body["result"], "blocked");
  EXPECT_EQ(actor.Do({}, "ip_block", {{"ip", "198.51.100.23"}}).Result, "blocked");

  EXPECT_EQ(testutil::ReadFileOpt(local.env.heldPath), testutil::ReadFileOpt(channel.env.heldPath));
  EXPECT_EQ(testutil::ReadFileOpt(local.env.actPath), testutil::ReadFileOpt(channel.env.actPath));
  EXPECT_EQ(local.env.runner->Calls().size(), 1u);
  EXPECT_EQ(local.env.runner->Calls()[0].Args, (Args{"-d", "198.51.100.23", "ravlin-ip_block"}));
  EXPECT_EQ(channel.env.runner->Calls()[0].Args, local.env.runner->Calls()[0].Args);

  const std::vector<Json> mine = local.env.findings();
  const std::vector<Json> theirs = channel.env.findings();
  ASSERT_EQ(mine.size(), 2u);
  ASSERT_EQ(theirs.size(), 2u);
  for (size_t i = 0; i < mine.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(mine[i]["origin"], "local");
    EXPECT_EQ(mine[i]["peer_uid"], 1001);
    EXPECT_FALSE(theirs[i].contains("origin"));
    EXPECT_EQ(withoutLocalMarks(mine[i]), theirs[i]);
  }

  // What the answer shows of the action.
  const Json& a = held.Body["action"];
  EXPECT_EQ(a["id"], "mail_hold-alice-20260704T101500");
  EXPECT_EQ(a["kind"], "mail_hold");
  EXPECT_EQ(a["reason"], "operator hold");
  EXPECT_EQ(a["ttl_seconds"], 300);
  EXPECT_EQ(a["applied_at"], "2026-07-04T10:15:00Z");
  EXPECT_EQ(a["revert_at"], "2026-07-04T10:20:00Z");
  EXPECT_EQ(a["expires_in_seconds"], 300);
  EXPECT_EQ(blocked.Body["action"]["ttl_seconds"], 86400);
  EXPECT_EQ(local.env.log.Count("control request"), 2u);
}

TEST(ControlHandlerTest, LifetimeAndReasonAreTheOperatorsAndChecked) {
  struct Case {
    const char* name;
    ctl::Request req;
    std::string code;  // "" for success
    int64_t ttl = 0;   // of the stored action
    std::string reason{};
  };
  const Case cases[] = {
      {"hold for two hours",
       {.Op = "hold", .Target = "bob", .TTLSeconds = 7200, .Reason = "abuse"},
       "",
       7200,
       "abuse"},
      {"empty reason takes the default",
       {.Op = "hold", .Target = "bob", .Reason = ""},
       "",
       300,
       "operator hold"},
      {"block for a week",
       {.Op = "block", .Target = "2001:db8::1", .TTLSeconds = 7 * 86400},
       "",
       7 * 86400,
       "operator block"},
      {"permanent block",
       {.Op = "block", .Target = "203.0.113.7", .Permanent = true},
       "",
       0,
       "operator block"},
      {"longest lifetime",
       {.Op = "hold", .Target = "bob", .TTLSeconds = kMaxLocalTTLSeconds},
       "",
       kMaxLocalTTLSeconds,
       "operator hold"},
      {"lifetime too long",
       {.Op = "hold", .Target = "bob", .TTLSeconds = kMaxLocalTTLSeconds + 1},
       "invalid_argument"},
      {"zero lifetime",
       {.Op = "block", .Target = "203.0.113.7", .TTLSeconds = 0},
       "invalid_argument"},
      {"negative lifetime", {.Op = "hold", .Target = "bob", .TTLSeconds = -5}, "invalid_argument"},
      {"permanent hold", {.Op = "hold", .Target = "bob", .Permanent = true}, "invalid_argument"},
      {"permanent with a lifetime",
       {.Op = "block", .Target = "203.0.113.7", .TTLSeconds = 60, .Permanent = true},
       "invalid_argument"},
      {"bad account", {.Op = "hold", .Target = "bob smith"}, "invalid_target"},
      {"no account", {.Op = "hold"}, "invalid_target"},
      {"bad address", {.Op = "block", .Target = "203.0.113.0/24"}, "invalid_target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerFixture f;
    ctl::Response r = f.run(c.req);
    if (!c.code.empty()) {
      EXPECT_FALSE(r.OK);
      EXPECT_EQ(r.Code, c.code);
      EXPECT_TRUE(f.exec->Active().empty());
      EXPECT_TRUE(f.env.runner->Calls().empty());
      EXPECT_EQ(f.env.log.Count("control: request failed"), 1u);
      continue;
    }
    ASSERT_TRUE(r.OK) << r.Error;
    const std::vector<executor::Action> active = f.exec->Active();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].TTL, std::chrono::seconds(c.ttl));
    EXPECT_EQ(active[0].Reason, c.reason);
    EXPECT_EQ(f.env.findings().at(0)["ttl_seconds"], c.ttl);
    EXPECT_EQ(r.Body["action"]["expires_in_seconds"], c.ttl == 0 ? Json(nullptr) : Json(c.ttl));
  }
}

TEST(ControlHandlerTest, ErrorTextsAreTheExecutorsAndTheCodeSaysWhoIsAtFault) {
  HandlerFixture f;
  ctl::Response r = f.run({.Op = "hold", .Target = "../etc"});
  EXPECT_EQ(r.Code, "invalid_target");
  EXPECT_EQ(r.Error, "executor: invalid account target");
  r = f.run({.Op = "release", .Target = ""});
  EXPECT_EQ(r.Code, "invalid_target");
  EXPECT_EQ(r.Error, "executor: invalid account");
  r = f.run({.Op = "unblock", .Target = "fe80::1%eth0"});
  EXPECT_EQ(r.Code, "invalid_target");
  EXPECT_EQ(r.Error, "executor: invalid IP");
  r = f.run({.Op = "shield-disable", .Target = "shop 1"});
  EXPECT_EQ(r.Code, "invalid_target");
  EXPECT_EQ(r.Error, "invalid site");

  f.env.runner->SetError(Error("/usr/sbin/csf failed: exit status 1: csf: locked"));
  r = f.run({.Op = "block", .Target = "198.51.100.23"});
  EXPECT_EQ(r.Code, "failed");
  EXPECT_EQ(r.Error, "/usr/sbin/csf failed: exit status 1: csf: locked");
  EXPECT_EQ(f.env.findings().back()["note"], "apply failed");
  EXPECT_EQ(f.env.findings().back()["origin"], "local");
  r = f.run({.Op = "unblock", .Target = "198.51.100.23"});
  EXPECT_EQ(r.Code, "failed");

  r = f.run({.Op = "reboot", .Target = "/home/alice"});
  EXPECT_EQ(r.Code, "unknown_op");
  EXPECT_EQ(r.Error, "control: unknown operation \"reboot\"");
}

TEST(ControlHandlerTest, ReleaseUnblockAndTheShieldList) {
  HandlerFixture f;
  ASSERT_TRUE(f.run({.Op = "hold", .Target = "alice"}).OK);
  ASSERT_TRUE(f.run({.Op = "hold", .Target = "bob"}).OK);
  ctl::Response r = f.run({.Op = "release", .Target = "alice"});
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Body["result"], "released");
  EXPECT_EQ(testutil::ReadFileOpt(f.env.heldPath), "bob\n");

  r = f.run({.Op = "unblock", .Target = "203.0.113.7"});
  EXPECT_EQ(r.Body["result"], "unblocked");
  EXPECT_EQ(f.env.runner->Calls().back().Args, (Args{"-dr", "203.0.113.7"}));

  const std::string list = f.env.dir.Join("shield-disabled.list");
  EXPECT_EQ(f.run({.Op = "shield-disable", .Target = "shop1"}).Body["result"], "disabled");
  EXPECT_EQ(f.run({.Op = "shield-disable", .Target = "blog2"}).Body["result"], "disabled");
  EXPECT_EQ(f.run({.Op = "shield-enable", .Target = "shop1"}).Body["result"], "enabled");
  EXPECT_EQ(testutil::ReadFileOpt(list), "blog2\n");
}

TEST(ControlHandlerTest, ListShowsActionsInForceOldestFirst) {
  testutil::ScopedTZ tz("UTC");
  HandlerFixture f;
  ASSERT_TRUE(f.run({.Op = "block", .Target = "203.0.113.7", .Permanent = true}).OK);
  f.env.advance(90s);
  ASSERT_TRUE(f.run({.Op = "hold", .Target = "alice", .Reason = "complaint"}).OK);
  f.env.advance(100s);
  ctl::Response r = f.run({.Op = "list"});
  ASSERT_TRUE(r.OK);
  const Json& actions = r.Body["actions"];
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0]["target"], "203.0.113.7");
  EXPECT_EQ(actions[0]["revert_at"], nullptr);
  EXPECT_EQ(actions[0]["expires_in_seconds"], nullptr);
  EXPECT_EQ(actions[0]["reason"], "operator block");
  EXPECT_EQ(actions[1]["target"], "alice");
  EXPECT_EQ(actions[1]["kind"], "mail_hold");
  EXPECT_EQ(actions[1]["reason"], "complaint");
  EXPECT_EQ(actions[1]["severity"], "P2");
  EXPECT_EQ(actions[1]["applied_at"], "2026-07-04T10:16:30Z");
  EXPECT_EQ(actions[1]["expires_in_seconds"], 200);
  EXPECT_EQ(f.env.log.Count("control request"), 2u);  // queries are not journalled
}

TEST(ControlHandlerTest, StatusReportsTheAgentTheGovernorAndEveryModule) {
  testutil::ScopedTZ tz("UTC");
  HandlerFixture f;
  f.board.Post("mailshield", kRunOK, "12 messages, 0 trips");
  f.env.advance(30s);
  ASSERT_TRUE(f.run({.Op = "hold", .Target = "alice"}).OK);
  ctl::Response r = f.run({.Op = "status"});
  ASSERT_TRUE(r.OK);
  const Json& s = r.Body["status"];
  EXPECT_EQ(s["version"], "20260704");
  EXPECT_EQ(s["server"], "srv1");
  EXPECT_EQ(s["dry_run"], true);
  EXPECT_EQ(s["started"], "2026-07-04T09:12:55Z");
  EXPECT_EQ(s["uptime_seconds"], 3725 + 30);
  EXPECT_EQ(s["actions_in_force"], 1);
  EXPECT_EQ(s["socket"]["path"], "/run/ravlin/agent.sock");

  const Json& g = s["governor"];
  EXPECT_EQ(g["available"], true);
  ASSERT_EQ(g["decisions"].size(), 3u);
  EXPECT_EQ(g["decisions"][2]["cost"], "heavy");
  EXPECT_EQ(g["decisions"][2]["allowed"], true);
  EXPECT_EQ(g["decisions"][2]["reason"], "ok");

  const Json& m = s["modules"];
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0]["name"], "executor");
  EXPECT_EQ(m[0]["runs"], 0);
  EXPECT_FALSE(m[0].contains("last_run"));
  EXPECT_EQ(m[1]["name"], "mailshield");
  EXPECT_EQ(m[1]["state"], "running");
  EXPECT_EQ(m[1]["result"], "ok");
  EXPECT_EQ(m[1]["detail"], "12 messages, 0 trips");
  EXPECT_EQ(m[1]["last_run"], "2026-07-04T10:15:00Z");
  EXPECT_EQ(m[1]["last_run_seconds_ago"], 30);
  EXPECT_EQ(m[2]["state"], "disabled");
}

TEST(ControlHandlerTest, WithoutAnExecutorOnlyTheShieldListAndStatusWork) {
  HandlerFixture f(/*withExecutor=*/false);
  for (const char* op : {"hold", "block", "release", "unblock", "list", "quarantine", "restore",
                         "quarantine-list"}) {
    SCOPED_TRACE(op);
    ctl::Response r = f.run({.Op = op, .Target = "alice"});
    EXPECT_EQ(r.Code, "unavailable");
    EXPECT_EQ(r.Error, "control: the executor is not running (see the agent's start-up log)");
  }
  EXPECT_TRUE(f.run({.Op = "shield-disable", .Target = "shop1"}).OK);
  ctl::Response s = f.run({.Op = "status"});
  ASSERT_TRUE(s.OK);
  EXPECT_EQ(s.Body["status"]["actions_in_force"], nullptr);
  EXPECT_EQ(s.Body["status"]["modules"][0]["state"], "not started");
}

TEST(ControlHandlerTest, QuarantineRestoreAndTheirList) {
  HandlerFixture f;
  const std::string shell = f.home + "/alice/public_html/x.php";
  testutil::WriteFile(shell, "<?php @eval(base64_decode($_POST['p'])); ?>");

  ctl::Response q = f.run({.Op = "quarantine", .Target = shell, .Finding = "backdoor-srv1-a-b"});
  ASSERT_TRUE(q.OK) << q.Error;
  EXPECT_EQ(q.Body["result"], "quarantined");
  const Json& rec = q.Body["quarantine"];
  const std::string id = rec["id"];
  EXPECT_TRUE(executor::ValidQuarantineID(id)) << id;
  EXPECT_EQ(rec["path"], shell);
  EXPECT_EQ(rec["finding"], "backdoor-srv1-a-b");
  EXPECT_EQ(rec["by"], "local uid 1001");
  EXPECT_EQ(rec["dir"], f.env.dir.Join("q"));
  EXPECT_EQ(f.env.findings().back()["note"], "quarantined");
  EXPECT_EQ(f.env.findings().back()["origin"], "local");
  EXPECT_EQ(f.env.findings().back()["peer_uid"], 1001);

  ctl::Response l = f.run({.Op = "quarantine-list"});
  ASSERT_TRUE(l.OK) << l.Error;
  ASSERT_EQ(l.Body["quarantined"].size(), 1u);
  EXPECT_EQ(l.Body["quarantined"][0]["id"], id);
  EXPECT_TRUE(l.Body["problems"].empty());

  struct Case {
    ctl::Request req;
    std::string code;
  };
  const Case refused[] = {
      {{.Op = "quarantine", .Target = "/etc/passwd"}, "invalid_target"},
      {{.Op = "quarantine", .Target = shell, .Finding = "a b"}, "invalid_target"},
      {{.Op = "quarantine", .Target = shell}, "failed"},  // nothing there any more
      {{.Op = "restore", .Target = "../" + id}, "invalid_target"},
      {{.Op = "restore", .Target = id, .Finding = "x"}, "invalid_argument"},
      {{.Op = "restore", .Target = "q-20260704T101500-ffffffff"}, "failed"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.req.Op + " " + c.req.Target);
    ctl::Response r = f.run(c.req);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Code, c.code) << r.Error;
  }

  ctl::Response r = f.run({.Op = "restore", .Target = id});
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Body["result"], "restored");
  EXPECT_EQ(testutil::ReadFileOpt(shell), "<?php @eval(base64_decode($_POST['p'])); ?>");
  EXPECT_EQ(f.env.findings().back()["note"], "restored");
  EXPECT_TRUE(f.run({.Op = "quarantine-list"}).Body["quarantined"].empty());
}

TEST(ControlHandlerTest, ScanOfAPathOrAnAccountListsWhatItFound) {
  HandlerFixture f;
  const std::string shell = f.home + "/alice/public_html/up/x.php";
  testutil::WriteFile(shell, "<?php @eval(base64_decode($_POST['p'])); ?>");
  testutil::WriteFile(f.home + "/alice/public_html/index.php", "<?php echo 'hello'; ?>");
  testutil::WriteFile(f.home + "/bob/public_html/y.php",
                      "<?php @eval(base64_decode($_GET[1])); ?>");

  ctl::Response r = f.run({.Op = "scan", .Target = "alice"});
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Body["paths"], Json::array({f.home + "/alice"}));
  EXPECT_EQ(r.Body["inspected"], 2);
  EXPECT_EQ(r.Body["complete"], true);
  ASSERT_EQ(r.Body["found"].size(), 1u);
  EXPECT_EQ(r.Body["found"][0]["path"], shell);
  EXPECT_EQ(r.Body["found"][0]["signature_id"], "ravlin-eval-decode");
  EXPECT_EQ(r.Body["found"][0]["reported"], true);
  ASSERT_FALSE(f.progress.lines.empty());
  EXPECT_EQ(f.progress.lines[0],
            "scanning " + f.home + "/alice: 1 file inspected, 0 web shells found");
  // The finding is the scheduled scan's; a second scan lists the file without a second one.
  const size_t findings = f.env.findings().size();
  EXPECT_EQ(f.env.findings().back()["module"], "backdoor");
  r = f.run({.Op = "scan", .Target = shell});
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Body["found"][0]["reported"], false);
  EXPECT_EQ(f.env.findings().size(), findings);

  // A link a tenant put in its tree is not followed, not even as the path asked for.
  ASSERT_EQ(::symlink((f.home + "/bob").c_str(), (f.home + "/alice/public_html/bob").c_str()), 0);
  struct Case {
    std::string target;
    std::string code;
  };
  const Case refused[] = {
      {f.home + "/alice/public_html/bob", "invalid_target"},
      {f.home + "/alice/public_html/bob/public_html", "invalid_target"},
      {f.env.dir.Join("elsewhere"), "invalid_target"},
      {f.home + "/alice/../bob", "invalid_target"},
      {"..", "invalid_target"},
      {"carol", "invalid_target"},
      {"", "invalid_target"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.target);
    ctl::Response bad = f.run({.Op = "scan", .Target = c.target});
    EXPECT_FALSE(bad.OK);
    EXPECT_EQ(bad.Code, c.code) << bad.Error;
  }
  EXPECT_EQ(f.env.findings().size(), findings);
}

}  // namespace
}  // namespace ravlin::agent
