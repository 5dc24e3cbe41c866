#include "internal/commands/commands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <thread>

#include "internal/base/testutil.h"
#include "internal/commands/testserver.h"

namespace ravlin::commands {
namespace {

using testutil::RecordingLogger;

// Answers each Post with the next canned reply (an error or a response) and records requests.
class FakeHTTPClient : public HTTPClient {
 public:
  Result<HTTPResponse> Post(std::stop_token, const HTTPRequest& req, size_t maxBody) override {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    maxBodies_.push_back(maxBody);
    if (replies_.empty()) return HTTPResponse{.Status = 200, .Body = R"({"ok":true})"};
    Result<HTTPResponse> r = std::move(replies_.front());
    replies_.pop_front();
    return r;
  }
  void Reply(int status, std::string body) {
    std::lock_guard lock(mu_);
    replies_.push_back(HTTPResponse{.Status = status, .Body = std::move(body)});
  }
  void Fail(const std::string& text) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::unexpected(Error(text)));
  }
  std::vector<HTTPRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<size_t> MaxBodies() const {
    std::lock_guard lock(mu_);
    return maxBodies_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Result<HTTPResponse>> replies_;
  std::vector<HTTPRequest> requests_;
  std::vector<size_t> maxBodies_;
};

// Records every command; answers from a table of type -> outcome ("boom" fails).
class FakeActor : public Actor {
 public:
  struct Call {
    std::string Type;
    ParamMap Params;
    bool StopPossible = false;
  };
  Outcome Do(std::stop_token stop, const std::string& type, const ParamMap& params) override {
    std::lock_guard lock(mu_);
    calls_.push_back({type, params, stop.stop_possible()});
    if (type == "boom") return {"ignored word", Error("unknown command type \"boom\"")};
    return {type + "-ok", Error()};
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

std::string header(const HTTPRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.Headers) {
    if (k == name) return v;
  }
  return "<absent>";
}

const auto kFixedTime = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

struct PollerFixture {
  RecordingLogger log;
  FakeActor actor;
  StatusBoard board;
  std::shared_ptr<FakeHTTPClient> hc = std::make_shared<FakeHTTPClient>();
  metrics::Counter polls, failures;
  Poller poller{{.URL = "https://control.test/api/poll?x=1",
                 .ServerID = "srv-1",
                 .Secret = "s3cr3t",
                 .Load = [] { return 0.42; },
                 .Client = hc,
                 .Now = [] { return kFixedTime; },
                 .Status = &board,
                 .Polls = &polls,
                 .Failures = &failures},
                actor,
                log};

  // The board's line for the command channel.
  LastRun last() const {
    for (const LastRun& r : board.Snapshot()) {
      if (r.Task == "commands") return r;
    }
    return {};
  }
};

TEST(SignTest, MatchesReferenceVectors) {
  std::vector<Json> cases = testutil::ReadVectors("hmac.jsonl");
  if (cases.empty()) GTEST_SKIP() << "hmac.jsonl not found";
  for (const Json& c : cases) {
    SCOPED_TRACE(c["id"].get<std::string>());
    const std::string secret = testutil::HexDecode(c["secret_hex"].get<std::string>());
    const std::string body = testutil::HexDecode(c["body_hex"].get<std::string>());
    ASSERT_EQ(body.size(), c["body_len"].get<size_t>());
    EXPECT_EQ(sign(secret, c["timestamp"].get<std::string>(), body),
              c["signature"].get<std::string>());
  }
}

TEST(SignTest, ChangesWithOneByteOfBodyOrTimestamp) {
  const std::string base = sign("k", "1700000000", R"({"load":0.42,"results":null})");
  EXPECT_NE(sign("k", "1700000001", R"({"load":0.42,"results":null})"), base);
  EXPECT_NE(sign("k", "1700000000", R"({"load":0.43,"results":null})"), base);
  EXPECT_NE(sign("K", "1700000000", R"({"load":0.42,"results":null})"), base);
}

TEST(BuildBodyTest, WritesKeysInOrderCompactly) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const double zero = 0, one = 1, small = 0.42, tiny = 1e-7, big = 1e21;
  struct Case {
    const char* name;
    std::vector<result> results;
    const double* load;
    std::string want;
  };
  const Case cases[] = {
      {"nothing pending, load 0.42", {}, &small, R"({"load":0.42,"results":null})"},
      {"no load function", {}, nullptr, R"({"results":null})"},
      {"whole load", {}, &one, R"({"load":1,"results":null})"},
      {"zero load", {}, &zero, R"({"load":0,"results":null})"},
      {"exponent forms", {}, &tiny, R"({"load":1e-7,"results":null})"},
      {"large exponent", {}, &big, R"({"load":1e+21,"results":null})"},
      {"NaN load left out", {}, &nan, R"({"results":null})"},
      {"infinite load left out", {}, &inf, R"({"results":null})"},
      {"results oldest first",
       {{7, "done", "blocked"}, {-3, "failed", "executor: invalid IP"}},
       &small,
       R"({"load":0.42,"results":[{"id":7,"state":"done","result":"blocked"},)"
       R"({"id":-3,"state":"failed","result":"executor: invalid IP"}]})"},
      {"texts escaped as in findings",
       {{9223372036854775807, "failed", "unknown command type \"<a>\"\n\xff"}},
       nullptr,
       R"({"results":[{"id":9223372036854775807,"state":"failed",)"
       R"("result":"unknown command type \"\u003ca\u003e\"\n\ufffd"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildBody(c.results, c.load), c.want);
  }
}

TEST(DecodeResponseTest, AcceptsWellFormedReplies) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::vector<std::pair<int64_t, std::string>> commands;
  };
  const Case cases[] = {
      {"empty ok", R"({"ok":true})", true, {}},
      {"null commands", R"({"ok":true,"commands":null,"error":null})", true, {}},
      {"ok false", R"({"ok":false,"error":"maintenance"})", false, {}},
      {"ok null counts as false", R"({"ok":null})", false, {}},
      {"top-level null", "null", false, {}},
      {"unknown keys of any type ignored", R"({"x":[1,{"y":2}],"ok":true,"z":"s"})", true, {}},
      {"two commands in order",
       R"({"ok":true,"commands":[{"id":2,"type":"b"},{"id":1,"type":"a","params":{}}]})",
       true,
       {{2, "b"}, {1, "a"}}},
      {"id limits", R"({"ok":true,"commands":[{"id":9223372036854775807},{"id":-9223372036854775808},{"id":-0}]})",
       true,
       {{std::numeric_limits<int64_t>::max(), ""}, {std::numeric_limits<int64_t>::min(), ""},
        {0, ""}}},
      {"null fields are empty", R"({"ok":true,"commands":[{"id":null,"type":null,"params":null},null]})",
       true, {{0, ""}, {0, ""}}},
      {"duplicate keys: the last wins", R"({"ok":false,"ok":true,"commands":[{"id":1,"id":5}]})",
       true, {{5, ""}}},
      {"NUL inside a type", R"({"ok":true,"commands":[{"id":1,"type":"a\u0000b"}]})", true,
       {{1, std::string("a\0b", 3)}}},
      {"surrounding white space", " \n{\"ok\":true}\r\n\t", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<response> r = decodeResponse(c.body);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->OK, c.ok);
    ASSERT_EQ(r->Commands.size(), c.commands.size());
    for (size_t i = 0; i < c.commands.size(); ++i) {
      EXPECT_EQ(r->Commands[i].ID, c.commands[i].first);
      EXPECT_EQ(r->Commands[i].Type, c.commands[i].second);
    }
  }
}

TEST(DecodeResponseTest, RefusesWrongTypesAndMalformedText) {
  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"empty body", ""},
      {"not JSON", "<html>"},
      {"top-level array", "[]"},
      {"top-level string", R"("ok")"},
      {"ok as string", R"({"ok":"true"})"},
      {"ok as number", R"({"ok":1})"},
      {"commands as object", R"({"ok":true,"commands":{}})"},
      {"command as array", R"({"ok":true,"commands":[[]]})"},
      {"command as number", R"({"ok":true,"commands":[1]})"},
      {"error as number", R"({"ok":true,"error":5})"},
      {"id fraction", R"({"ok":true,"commands":[{"id":1.5,"type":"ip_block"}]})"},
      {"id written with a fraction", R"({"ok":true,"commands":[{"id":1.0}]})"},
      {"id in exponent form", R"({"ok":true,"commands":[{"id":1e3}]})"},
      {"id above int64", R"({"ok":true,"commands":[{"id":9223372036854775808}]})"},
      {"id below int64", R"({"ok":true,"commands":[{"id":-9223372036854775809}]})"},
      {"id as string", R"({"ok":true,"commands":[{"id":"1"}]})"},
      {"id as bool", R"({"ok":true,"commands":[{"id":true}]})"},
      {"type as number", R"({"ok":true,"commands":[{"id":1,"type":3}]})"},
      {"params as array", R"({"ok":true,"commands":[{"id":1,"params":[]}]})"},
      {"params as string", R"({"ok":true,"commands":[{"id":1,"params":"ip=1.2.3.4"}]})"},
      {"bad id after good commands", R"({"ok":true,"commands":[{"id":1},{"id":2.5}]})"},
      {"duplicate key with a wrong type last", R"({"ok":true,"ok":"yes"})"},
      {"number out of range", R"({"ok":true,"commands":[{"id":1,"params":{"n":1e400}}]})"},
      // Stricter than skipping the value: no number beyond the double range is accepted.
      {"number out of range under an unknown key", R"({"ok":true,"z":-1e400})"},
      {"raw NUL in a string", std::string("{\"ok\":true,\"error\":\"a\0b\"}", 23)},
      {"invalid UTF-8", "{\"ok\":true,\"error\":\"\xff\"}"},
      {"trailing garbage", R"({"ok":true} x)"},
      {"two documents", R"({"ok":true}{"ok":true})"},
      {"cut short", R"({"ok":true,"commands":[{"id":1)"},
      {"nesting too deep", R"({"ok":true,"x":)" + deep + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decodeResponse(c.body).has_value());
  }
}

TEST(DecodeResponseTest, KeepsParamsWithNumbersAsDoubles) {
  Result<response> r = decodeResponse(
      R"({"ok":true,"commands":[{"id":1,"type":"ip_block","params":{"ip":"203.0.113.7",)"
      R"("permanent":"true","n":3,"nested":{"m":[1,-2]},"big":123456789012345678901234567890}}]})");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->Commands.size(), 1u);
  const ParamMap& p = r->Commands[0].Params;
  EXPECT_EQ(p.at("ip"), "203.0.113.7");
  EXPECT_TRUE(p.at("permanent").is_string());
  EXPECT_TRUE(p.at("n").is_number_float());
  EXPECT_EQ(p.at("n").get<double>(), 3.0);
  EXPECT_TRUE(p.at("nested")["m"][1].is_number_float());
  EXPECT_EQ(p.at("nested")["m"][1].get<double>(), -2.0);
  EXPECT_DOUBLE_EQ(p.at("big").get<double>(), 1.2345678901234568e29);
}

TEST(DecodeResponseTest, AcceptsNestingAtTheLimit) {
  const std::string deep = std::string(9999, '[') + std::string(9999, ']');
  // Brackets inside strings do not count towards the nesting.
  const std::string quoted = "\"" + std::string(20000, '[') + "\\\"\"";
  EXPECT_TRUE(decodeResponse(R"({"ok":true,"x":)" + deep + "}").has_value());
  EXPECT_TRUE(decodeResponse(R"({"ok":true,"x":)" + quoted + "}").has_value());
}

TEST(PollerTest, SendsSignedBodyWithTheFourHeaders) {
  PollerFixture f;
  f.poller.poll(std::stop_token());
  const std::vector<HTTPRequest> reqs = f.hc->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const HTTPRequest& req = reqs[0];
  EXPECT_EQ(req.URL, "https://control.test/api/poll?x=1");
  EXPECT_EQ(req.Body, R"({"load":0.42,"results":null})");
  EXPECT_EQ(header(req, "X-RAVLIN-Server-ID"), "srv-1");
  EXPECT_EQ(header(req, "X-RAVLIN-Timestamp"), "1700000000");
  EXPECT_EQ(header(req, "Content-Type"), "application/json");
  // The signature of this very body and timestamp, recomputed independently.
  EXPECT_EQ(header(req, "X-RAVLIN-Signature"),
            testing::ServerHMAC("s3cr3t", "1700000000\n" + req.Body));
  EXPECT_EQ(header(req, "X-RAVLIN-Signature"),
            "fc3f2583992936b45725509bebf705835c0015b321c446b413b312884d38ea1c");
  EXPECT_EQ(req.Headers.size(), 4u);
  EXPECT_EQ(f.hc->MaxBodies()[0], kMaxReplyBytes);
}

TEST(PollerTest, TimestampIsWholeSecondsOfTheInjectedClock) {
  RecordingLogger log;
  FakeActor actor;
  auto hc = std::make_shared<FakeHTTPClient>();
  auto now = kFixedTime + std::chrono::milliseconds(999);
  Poller p({.URL = "https://c.test/",
            .ServerID = "id",
            .Secret = "k",
            .Client = hc,
            .Now = [&now] { return now; }},
           actor, log);
  p.poll(std::stop_token());
  now = std::chrono::system_clock::time_point(std::chrono::seconds(5));
  p.poll(std::stop_token());
  ASSERT_EQ(hc->Requests().size(), 2u);
  EXPECT_EQ(header(hc->Requests()[0], "X-RAVLIN-Timestamp"), "1700000000");
  EXPECT_EQ(header(hc->Requests()[1], "X-RAVLIN-Timestamp"), "5");
  EXPECT_EQ(hc->Requests()[0].Body, R"({"results":null})");
}

TEST(PollerTest, DeliversResultsInOrderExactlyOnce) {
  PollerFixture f;
  f.hc->Reply(200, R"({"ok":true,"commands":[{"id":11,"type":"ip_block","params":{"ip":"1.2.3.4"}},)"
                   R"({"id":12,"type":"boom"},{"id":13,"type":"mail_hold"}]})");
  f.poller.poll(std::stop_token());  // brings three commands
  f.poller.poll(std::stop_token());  // delivers their results
  f.poller.poll(std::stop_token());  // nothing left
  const std::vector<HTTPRequest> reqs = f.hc->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].Body,
            R"({"load":0.42,"results":[{"id":11,"state":"done","result":"ip_block-ok"},)"
            R"({"id":12,"state":"failed","result":"unknown command type \"boom\""},)"
            R"({"id":13,"state":"done","result":"mail_hold-ok"}]})");
  EXPECT_EQ(reqs[2].Body, R"({"load":0.42,"results":null})");

  const auto calls = f.actor.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].Type, "ip_block");
  EXPECT_EQ(calls[0].Params.at("ip"), "1.2.3.4");
  EXPECT_EQ(calls[1].Type, "boom");
  EXPECT_EQ(calls[2].Type, "mail_hold");

  const auto executed = f.log.WithMsg("commands: executed");
  ASSERT_EQ(executed.size(), 2u);
  EXPECT_EQ(executed[0].Lvl, Level::Info);
  EXPECT_EQ(executed[0].Fields,
            (std::vector<std::pair<std::string, std::string>>{{"type", "ip_block"},
                                                              {"result", "ip_block-ok"}}));
  const auto failed = f.log.WithMsg("commands: execution failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Lvl, Level::Error);
  EXPECT_EQ(failed[0].Get("type"), "boom");
  EXPECT_EQ(failed[0].Fields[1].first, "err");
}

TEST(PollerTest, KeepsResultsThroughEveryKindOfFailedPoll) {
  struct Case {
    const char* name;
    std::function<void(FakeHTTPClient&)> fail;
    const char* msg;
    std::vector<std::pair<std::string, std::string>> fields;
    const char* status;  // the failed poll's line for an operator's status query
  };
  const Case cases[] = {
      {"transport error",
       [](FakeHTTPClient& c) { c.Fail("commands: post: connection refused"); },
       "commands: poll failed",
       {{"err", "commands: post: connection refused"}},
       "commands: poll failed: commands: post: connection refused"},
      {"status 500",
       [](FakeHTTPClient& c) { c.Reply(500, R"({"ok":true})"); },
       "commands: non-200",
       {{"code", "500"}},
       "commands: non-200: 500"},
      {"status 204",
       [](FakeHTTPClient& c) { c.Reply(204, ""); },
       "commands: non-200",
       {{"code", "204"}},
       "commands: non-200: 204"},
      {"ok false",
       [](FakeHTTPClient& c) { c.Reply(200, R"({"ok":false})"); },
       "commands: bad response",
       {},
       "commands: bad response"},
      {"undecodable",
       [](FakeHTTPClient& c) { c.Reply(200, "{"); },
       "commands: bad response",
       {},
       "commands: bad response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PollerFixture f;
    f.hc->Reply(200, R"({"ok":true,"commands":[{"id":1,"type":"a"}]})");
    f.poller.poll(std::stop_token());
    // The failing reply also carries a command: it must not run.
    c.fail(*f.hc);
    f.poller.poll(std::stop_token());
    EXPECT_EQ(f.last().Result, kRunFailed);
    EXPECT_EQ(f.last().Detail, c.status);
    f.hc->Reply(200, R"({"ok":true,"commands":[{"id":2,"type":"b"}]})");
    f.poller.poll(std::stop_token());  // resends result 1, brings command 2
    f.poller.poll(std::stop_token());  // delivers result 2 only
    EXPECT_EQ(f.last().Result, kRunOK);
    EXPECT_EQ(f.last().Detail, "0 commands");
    EXPECT_EQ(f.last().Runs, 4u);

    const auto reqs = f.hc->Requests();
    ASSERT_EQ(reqs.size(), 4u);
    const std::string r1 = R"({"load":0.42,"results":[{"id":1,"state":"done","result":"a-ok"}]})";
    EXPECT_EQ(reqs[1].Body, r1);
    EXPECT_EQ(reqs[2].Body, r1);
    EXPECT_EQ(reqs[3].Body, R"({"load":0.42,"results":[{"id":2,"state":"done","result":"b-ok"}]})");
    EXPECT_EQ(f.actor.Calls().size(), 2u);
    EXPECT_EQ(f.polls.Value(), 4u);
    EXPECT_EQ(f.failures.Value(), 1u);
    const auto lines = f.log.WithMsg(c.msg);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Lvl, Level::Warn);
    EXPECT_EQ(lines[0].Fields, c.fields);
  }
}

TEST(PollerTest, RequeuedResultsGoOutBeforeNewerOnes) {
  PollerFixture f;
  f.hc->Reply(200, R"({"ok":true,"commands":[{"id":1,"type":"a"},{"id":2,"type":"b"}]})");
  f.poller.poll(std::stop_token());
  f.hc->Fail("commands: post: timeout");
  f.poller.poll(std::stop_token());
  f.hc->Reply(200, R"({"ok":true,"commands":[{"id":3,"type":"c"}]})");
  f.poller.poll(std::stop_token());
  f.poller.poll(std::stop_token());
  const auto reqs = f.hc->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  const std::string both =
      R"({"load":0.42,"results":[{"id":1,"state":"done","result":"a-ok"},)"
      R"({"id":2,"state":"done","result":"b-ok"}]})";
  EXPECT_EQ(reqs[1].Body, both);
  EXPECT_EQ(reqs[2].Body, both);
  EXPECT_EQ(reqs[3].Body, R"({"load":0.42,"results":[{"id":3,"state":"done","result":"c-ok"}]})");
}

TEST(PollerTest, IdThatIsNotAnIntegerRunsNothing) {
  PollerFixture f;
  f.hc->Reply(200, R"({"ok":true,"commands":[{"id":1,"type":"a"},{"id":"2","type":"b"}]})");
  f.poller.poll(std::stop_token());
  EXPECT_TRUE(f.actor.Calls().empty());
  EXPECT_EQ(f.log.Count("commands: bad response"), 1u);
}

TEST(PollerTest, RepeatedCommandIdRunsAndReportsTwice) {
  PollerFixture f;
  f.hc->Reply(200, R"({"ok":true,"commands":[{"id":4,"type":"a"}]})");
  f.hc->Reply(200, R"({"ok":true,"commands":[{"id":4,"type":"a"}]})");
  f.poller.poll(std::stop_token());
  f.poller.poll(std::stop_token());
  f.poller.poll(std::stop_token());
  const auto reqs = f.hc->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  const std::string one = R"({"load":0.42,"results":[{"id":4,"state":"done","result":"a-ok"}]})";
  EXPECT_EQ(reqs[1].Body, one);
  EXPECT_EQ(reqs[2].Body, one);
  EXPECT_EQ(f.actor.Calls().size(), 2u);
}

TEST(PollerTest, ReadsAtMostOneMebibyteOfTheReply) {
  const std::string cmd = R"({"ok":true,"commands":[{"id":1,"type":"a"}]})";
  struct Case {
    const char* name;
    std::string body;
    bool runs;
  };
  const Case cases[] = {
      // Only the first MiB is read; the white space after the object there is harmless.
      {"valid reply padded far past the limit", cmd + std::string(2 * kMaxReplyBytes, ' '), true},
      {"exactly the limit, then garbage",
       cmd + std::string(kMaxReplyBytes - cmd.size(), ' ') + "garbage", true},
      {"object closing past the limit",
       R"({"ok":true,"commands":[{"id":1,"type":"a"}],"pad":")" +
           std::string(kMaxReplyBytes, 'x') + "\"}",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PollerFixture f;
    f.hc->Reply(200, c.body);
    f.poller.poll(std::stop_token());
    EXPECT_EQ(f.actor.Calls().size(), c.runs ? 1u : 0u);
    EXPECT_EQ(f.log.Count("commands: bad response"), c.runs ? 0u : 1u);
  }
}

TEST(PollerTest, RefusedURLSendsNothingAndLogsNothing) {
  RecordingLogger log;
  FakeActor actor;
  auto hc = std::make_shared<FakeHTTPClient>();
  Poller p(
      {.URL = "http://control.example.com/poll", .ServerID = "id", .Secret = "k", .Client = hc},
      actor, log);
  p.poll(std::stop_token());
  EXPECT_TRUE(hc->Requests().empty());
  EXPECT_TRUE(log.Lines().empty());
}

TEST(PollerTest, SecretNeverLogged) {
  const std::string secret = "hunter2-SECRET";
  RecordingLogger log;
  FakeActor actor;
  auto hc = std::make_shared<FakeHTTPClient>();
  Poller p({.URL = "https://c.test/", .ServerID = "id", .Secret = secret, .Client = hc}, actor,
           log);
  hc->Fail("commands: post: refused");
  hc->Reply(500, secret);
  hc->Reply(200, "{" + secret);
  hc->Reply(200, R"({"ok":true,"commands":[{"id":1,"type":"boom"},{"id":2,"type":"a"}]})");
  for (int i = 0; i < 5; ++i) p.poll(std::stop_token());
  ASSERT_GE(log.Lines().size(), 5u);
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.Msg.find(secret), std::string::npos);
    for (const auto& [k, v] : line.Fields) EXPECT_EQ(v.find(secret), std::string::npos) << k;
  }
}

TEST(PollerTest, ActorGetsThePollsToken) {
  PollerFixture f;
  f.hc->Reply(200, R"({"ok":true,"commands":[{"id":1,"type":"a"}]})");
  std::stop_source src;
  f.poller.poll(src.get_token());
  ASSERT_EQ(f.actor.Calls().size(), 1u);
  EXPECT_TRUE(f.actor.Calls()[0].StopPossible);
}

TEST(PollerRunTest, PollsAtOnceThenEveryPeriodUntilStopped) {
  PollerFixture f;
  std::jthread run([&f](std::stop_token st) { f.poller.Run(st, std::chrono::hours(1)); });
  // The first exchange does not wait for the period.
  ASSERT_TRUE(testutil::WaitFor([&] { return f.hc->Requests().size() == 1; }));
  run.request_stop();
  run.join();
  EXPECT_EQ(f.hc->Requests().size(), 1u);

  PollerFixture g;
  std::jthread fast([&g](std::stop_token st) { g.poller.Run(st, std::chrono::milliseconds(5)); });
  EXPECT_TRUE(testutil::WaitFor([&] { return g.hc->Requests().size() >= 3; }));
}

}  // namespace
}  // namespace ravlin::commands
