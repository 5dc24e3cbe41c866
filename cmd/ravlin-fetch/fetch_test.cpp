// The fetch program as the agent runs it, against a real local control server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>

#include "internal/base/process.h"
#include "internal/base/testutil.h"
#include "internal/commands/commands.h"
#include "internal/commands/fetch.h"
#include "internal/commands/testserver.h"

namespace ravlin::commands {
namespace {

using namespace std::chrono_literals;
using testing::TestPKI;
using testing::TestServer;

class FetchProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Started as root, the program reads the authority's file as nobody.
    chmod(dir_.Path().c_str(), 0755);
    chmod(pki_.CAFile.c_str(), 0644);
  }
  std::shared_ptr<HTTPClient> fetch(std::chrono::milliseconds timeout = kDefaultTimeout) {
    return NewFetchClient({.Program = RAVLIN_FETCH_BIN, .Timeout = timeout, .CAFile = pki_.CAFile});
  }
  std::shared_ptr<HTTPClient> inProcess() { return NewCurlClient({.CAFile = pki_.CAFile}); }

  testutil::TempDir dir_;
  TestPKI pki_ = testing::MakePKI(dir_, "good", {"localhost"}, {"127.0.0.1", "::1"});
};

// The server sees the same request from the program as from the in-process client, and the
// agent gets the same reply, over TLS and over loopback http.
TEST_F(FetchProgramTest, SameExchangeAsTheInProcessClient) {
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "https" : "http");
    TestServer server(tls ? &pki_ : nullptr);
    std::string replyBody = "{\"ok\":true,\"pad\":\"";
    for (int c = 1; c < 256; ++c) replyBody += static_cast<char>(c);
    replyBody += "\"}";
    std::vector<std::string> bodies;  // the recorder runs before the body is read
    server.Http().Post("/poll", [&](const httplib::Request& r, httplib::Response& res) {
      bodies.push_back(r.body);
      res.status = 202;
      res.set_content(replyBody, "application/json");
    });
    server.Start();
    const HTTPRequest req{.URL = server.URL(),
                          .Headers = {{"X-RAVLIN-Server-ID", "web-17"},
                                      {"X-RAVLIN-Timestamp", "1800000000"},
                                      {"X-RAVLIN-Signature", std::string(64, 'a')},
                                      {"Content-Type", "application/json"}},
                          .Body = "{\"load\":0.5,\"results\":null}"};
    Result<HTTPResponse> viaProgram = fetch()->Post({}, req, kMaxReplyBytes);
    Result<HTTPResponse> direct = inProcess()->Post({}, req, kMaxReplyBytes);
    ASSERT_TRUE(viaProgram) << viaProgram.error().Text();
    ASSERT_TRUE(direct) << direct.error().Text();
    EXPECT_EQ(viaProgram->Status, 202);
    EXPECT_TRUE(viaProgram->Body == replyBody);
    EXPECT_TRUE(viaProgram->Body == direct->Body);

    const auto seen = server.Seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Method, seen[1].Method);
    EXPECT_EQ(seen[0].Path, seen[1].Path);
    EXPECT_EQ(bodies, std::vector<std::string>(2, req.Body));
    auto headers = [](const httplib::Headers& h) {
      std::multimap<std::string, std::string> out;
      for (const auto& [k, v] : h) {
        if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") {
          out.emplace(k, v);
        }
      }
      return out;
    };
    EXPECT_EQ(headers(seen[0].Headers), headers(seen[1].Headers));
  }
}

// The limits of the in-process client hold in the program: the reply body cap, the time limit
// (an ErrDeadline), certificate verification and the URL rules, with the same texts.
TEST_F(FetchProgramTest, LimitsAndFailuresAsInProcess) {
  TestServer server(&pki_);
  server.Http().Post("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(3 * kMaxReplyBytes, 'b'), "application/json");
  });
  server.Http().Post("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(3s);
    res.set_content("{}", "application/json");
  });
  server.Start();

  Result<HTTPResponse> big = fetch()->Post({}, {.URL = server.URL("/big"), .Body = "{}"}, 10);
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ(big->Body, std::string(10, 'b'));

  Result<HTTPResponse> slow =
      fetch(500ms)->Post({}, {.URL = server.URL("/slow"), .Body = "{}"}, 10);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(ErrDeadline)) << slow.error().Text();

  // A client that trusts another authority; and a URL the rules refuse.
  const TestPKI other = testing::MakePKI(dir_, "other", {"localhost"}, {"127.0.0.1"});
  chmod(other.CAFile.c_str(), 0644);
  for (const auto& [url, ca] : {std::pair{server.URL("/big"), other.CAFile},
                                std::pair{std::string("http://192.0.2.1/poll"), pki_.CAFile}}) {
    SCOPED_TRACE(url);
    const HTTPRequest req{.URL = url, .Body = "{}"};
    Result<HTTPResponse> viaProgram =
        NewFetchClient({.Program = RAVLIN_FETCH_BIN, .CAFile = ca})->Post({}, req, 10);
    Result<HTTPResponse> direct = NewCurlClient({.CAFile = ca})->Post({}, req, 10);
    ASSERT_FALSE(viaProgram);
    ASSERT_FALSE(direct);
    EXPECT_EQ(viaProgram.error().Text(), direct.error().Text());
  }
}

// Started as root, the program gives root up before it reads anything: a file only root may
// read is out of its reach, and it refuses an account that is root itself.
TEST_F(FetchProgramTest, GivesUpRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TestServer server(&pki_);
  server.Http().Post("/poll", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  server.Start();
  const HTTPRequest req{.URL = server.URL(), .Body = "{}"};

  chmod(pki_.CAFile.c_str(), 0600);
  Result<HTTPResponse> r = fetch()->Post({}, req, 10);
  ASSERT_FALSE(r) << "the authority's file was read";
  chmod(pki_.CAFile.c_str(), 0644);
  r = fetch()->Post({}, req, 10);
  ASSERT_TRUE(r) << r.error().Text();

  r = NewFetchClient({.Program = RAVLIN_FETCH_BIN, .User = "root", .CAFile = pki_.CAFile})
          ->Post({}, req, 10);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("fetch: user \"root\" is root; refusing"), std::string::npos)
      << r.error().Text();
  r = NewFetchClient({.Program = RAVLIN_FETCH_BIN, .User = "no-such-user-x"})->Post({}, req, 10);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("fetch: unknown user \"no-such-user-x\""), std::string::npos)
      << r.error().Text();
  EXPECT_EQ(server.SeenCount(), 1u);
}

}  // namespace
}  // namespace ravlin::commands
