#include "internal/commands/fetch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/base/process.h"
#include "internal/base/testutil.h"

namespace ravlin::commands {
namespace {

using namespace std::chrono_literals;

// Every byte value, the frame's own header line and field syntax inside the values.
const std::string kAwkward = [] {
  std::string s = "ravlin-fetch-reply 1\nend 0\n\nstatus 3\n200\n";
  for (int c = 0; c < 256; ++c) s += static_cast<char>(c);
  return s;
}();

TEST(FetchFrameTest, RequestRoundTrip) {
  const FetchRequest cases[] = {
      {.HTTP = {.URL = "https://ops:pw@control.test/poll",
                .Headers = {{"X-RAVLIN-Server-ID", "web-17"}, {"X-Empty", ""},
                            {"X-Colon", "a:b: c"}},
                .Body = kAwkward},
       .MaxBody = 12345,
       .Timeout = 1500ms,
       .CAFile = "/tmp/ca file.pem"},
      {.HTTP = {.URL = "http://127.0.0.1:9/", .Headers = {}, .Body = ""}},
  };
  for (const FetchRequest& want : cases) {
    SCOPED_TRACE(want.HTTP.URL);
    Result<FetchRequest> got = DecodeFetchRequest(EncodeFetchRequest(want));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->HTTP.URL, want.HTTP.URL);
    EXPECT_EQ(got->HTTP.Headers, want.HTTP.Headers);
    EXPECT_TRUE(got->HTTP.Body == want.HTTP.Body);
    EXPECT_EQ(got->MaxBody, want.MaxBody);
    EXPECT_EQ(got->Timeout, want.Timeout);
    EXPECT_EQ(got->CAFile, want.CAFile);
  }
}

TEST(FetchFrameTest, ReplyRoundTripKeepsErrorKinds) {
  Result<HTTPResponse> out;
  ASSERT_TRUE(DecodeFetchReply(EncodeFetchReply(HTTPResponse{.Status = 200, .Body = kAwkward}),
                               out).Ok());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Status, 200);
  EXPECT_TRUE(out->Body == kAwkward);

  const Error errors[] = {Error("commands: post \"x\": Could not resolve host: x"),
                          Error::Wrap("commands: post \"x\": timed out", ErrDeadline),
                          Error::Wrap("commands: post \"x\": context canceled", ErrCancelled)};
  for (const Error& want : errors) {
    SCOPED_TRACE(want.Text());
    Result<HTTPResponse> got;
    ASSERT_TRUE(DecodeFetchReply("noise before\n" + EncodeFetchReply(Fail(want)), got).Ok());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), want.Text());
    EXPECT_EQ(got.error().Is(ErrDeadline), want.Is(ErrDeadline));
    EXPECT_EQ(got.error().Is(ErrCancelled), want.Is(ErrCancelled));
  }
}

TEST(FetchFrameTest, MalformedFramesAreErrors) {
  const std::string good = EncodeFetchReply(HTTPResponse{.Status = 200, .Body = "{}"});
  struct Case {
    const char* name;
    std::string output;
  };
  const Case cases[] = {
      {"empty", ""},
      {"no header", "status 3\n200\nend 0\n\n"},
      {"cut before end", good.substr(0, good.size() - 7)},
      {"cut inside a value", good.substr(0, 30)},
      {"length past the end", "ravlin-fetch-reply 1\nbody 99\n{}\nend 0\n\n"},
      {"length that wraps", "ravlin-fetch-reply 1\nbody 18446744073709551615\n{}\nend 0\n\n"},
      {"length past size_t", "ravlin-fetch-reply 1\nbody 18446744073709551616\n{}\nend 0\n\n"},
      {"negative length", "ravlin-fetch-reply 1\nstatus -3\n200\nend 0\n\n"},
      {"length with sign", "ravlin-fetch-reply 1\nstatus +3\n200\nend 0\n\n"},
      {"no status", "ravlin-fetch-reply 1\nbody 2\n{}\nend 0\n\n"},
      {"status not a number", "ravlin-fetch-reply 1\nstatus 3\n2x0\nend 0\n\n"},
      {"unknown field", "ravlin-fetch-reply 1\nstatus 3\n200\nextra 0\n\nend 0\n\n"},
      {"value not ended by a line feed", "ravlin-fetch-reply 1\nstatus 3\n200Xend 0\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<HTTPResponse> got = HTTPResponse{.Status = 7};
    EXPECT_FALSE(DecodeFetchReply(c.output, got).Ok());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Status, 7);  // untouched
  }
  const std::string req = EncodeFetchRequest({.HTTP = {.URL = "https://c.test/", .Body = "{}"}});
  for (const std::string& bad :
       {std::string(), req.substr(0, req.size() - 1), req.substr(0, req.find("body")) + "end 0\n\n",
        std::string("ravlin-fetch-request 1\nurl 3\nabc\nbody 0\n\ntimeout_ms 1\n0\nend 0\n\n")}) {
    SCOPED_TRACE(bad);
    Result<FetchRequest> got = DecodeFetchRequest(bad);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Text().starts_with("fetch: bad request: ")) << got.error().Text();
  }
}

// The client side against stand-in programs: what it makes of their output and of their end.
class FetchClientTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_;
  std::string program(const std::string& script) {
    const std::string path = dir_.Join("fetch-" + std::to_string(++n_));
    testutil::WriteFile(path, "#!/bin/sh\n" + script);
    chmod(path.c_str(), 0755);
    return path;
  }
  HTTPRequest req_{.URL = "https://ops:secret-pw@c.test/poll",
                   .Headers = {{"X-RAVLIN-Signature", "abc"}},
                   .Body = "{\"results\":null}"};
  int n_ = 0;
};

TEST_F(FetchClientTest, RequestOnStandardInputReplyFromStandardOutput) {
  // The stand-in saves its input and arguments and answers with a reply frame.
  const std::string reply = EncodeFetchReply(HTTPResponse{.Status = 200, .Body = kAwkward});
  testutil::WriteFile(dir_.Join("reply"), reply);
  const std::string prog = program("cat > " + dir_.Join("input") + "; echo \"$@\" > " +
                                   dir_.Join("args") + "; echo warning >&2; cat " +
                                   dir_.Join("reply") + "\n");
  auto hc = NewFetchClient({.Program = prog, .User = "svc", .Timeout = 2500ms});
  Result<HTTPResponse> got = hc->Post(std::stop_token(), req_, 777);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Status, 200);
  EXPECT_TRUE(got->Body == kAwkward);
  EXPECT_EQ(testutil::ReadFileOpt(dir_.Join("input")).value_or(""),
            EncodeFetchRequest({.HTTP = req_, .MaxBody = 777, .Timeout = 2500ms}));
  // Nothing secret on the command line.
  EXPECT_EQ(testutil::ReadFileOpt(dir_.Join("args")).value_or(""), "-user svc\n");
}

TEST_F(FetchClientTest, FailuresSayWhatHappened) {
  const std::string where = "commands: post \"https://ops:xxxxx@c.test/poll\": ";
  const std::string exchangeErr = EncodeFetchReply(Fail(Error(where + "SSL certificate problem")));
  testutil::WriteFile(dir_.Join("err"), exchangeErr);
  struct Case {
    const char* name;
    std::string program;
    std::string want;
  };
  const std::string missing = dir_.Join("missing");
  const Case cases[] = {
      {"error of the exchange passed on as is", program("cat " + dir_.Join("err") + "\n"),
       where + "SSL certificate problem"},
      {"program missing", missing,
       where + missing + " failed: fork/exec " + missing + ": no such file or directory"},
      {"program refuses", program("echo 'fetch: user \"x\" is root; refusing' >&2; exit 1\n"),
       where + dir_.Join("fetch-2") + " failed: exit status 1: fetch: user \"x\" is root; "
                                      "refusing\n"},
      {"no frame", program("echo hello\n"), where + dir_.Join("fetch-3") + ": no reply"},
      {"frame cut short", program("printf 'ravlin-fetch-reply 1\\nstatus 3\\n20'\n"),
       where + dir_.Join("fetch-4") + ": truncated field status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<HTTPResponse> got = NewFetchClient({.Program = c.program})->Post({}, req_, 100);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST_F(FetchClientTest, HungProgramKilledAtDeadlineOrStop) {
  const std::string started = dir_.Join("started");
  const std::string prog = program("cat >/dev/null; touch " + started + "; exec sleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  // The client's limit plus the grace: a short limit keeps the test short.
  Result<HTTPResponse> got =
      NewFetchClient({.Program = prog, .Timeout = 1ms})->Post({}, req_, 100);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrDeadline)) << got.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kFetchGrace + 5s);

  std::stop_source stop;
  unlink(started.c_str());
  std::jthread canceller([&stop, &started] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (access(started.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    stop.request_stop();
  });
  got = NewFetchClient({.Program = prog})->Post(stop.get_token(), req_, 100);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrCancelled)) << got.error().Text();
  EXPECT_EQ(got.error().Text(),
            "commands: post \"https://ops:xxxxx@c.test/poll\": " + ErrCancelled.Text());
}

}  // namespace
}  // namespace ravlin::commands
