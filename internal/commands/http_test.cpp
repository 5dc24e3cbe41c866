#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/process.h"
#include "internal/base/testutil.h"
#include "internal/commands/commands.h"
#include "internal/commands/protocols.h"
#include "internal/commands/testserver.h"

namespace ravlin::commands {
namespace {

using namespace std::chrono_literals;
using testing::TestPKI;
using testing::TestServer;
using testutil::RecordingLogger;

TEST(URLTest, OnlyHTTPSOrLoopbackHTTPAccepted) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://control.example.com/api/poll?server=1", true},
      {"HTTPS://control.example.com/", true},
      {"https://203.0.113.9:8443/", true},
      {"http://127.0.0.1:8080/poll", true},
      {"http://127.200.3.4/poll", true},
      {"http://[::1]:8080/poll", true},
      {"http://localhost:8080/", true},
      {"http://LocalHost/", true},
      {"http://user:pw@127.0.0.1/", true},
      {"http://control.example.com/poll", false},
      {"http://128.0.0.1/", false},
      {"http://10.0.0.1/", false},
      {"http://[::2]/", false},
      {"http://[::ffff:10.0.0.1]/", false},
      {"http://localhost.example.com/", false},
      {"http://127.0.0.1.example.com/", false},
      {"ftp://127.0.0.1/", false},
      {"file:///etc/passwd", false},
      {"control.example.com/poll", false},
      {"", false},
      {"https://exa mple.com/", false},
  };
  // The agent's own reading and libcurl's (the fetch program's) agree on every case.
  for (auto check : {CheckURL, CheckURLWithCurl}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.url) + (check == CheckURL ? " (agent)" : " (libcurl)"));
      const Error err = check(c.url);
      EXPECT_EQ(err.Ok(), c.ok) << err.Text();
      if (!c.ok) {
        EXPECT_TRUE(err.Text().starts_with("commands: ")) << err.Text();
      }
    }
    EXPECT_FALSE(check(std::string_view("https://a\0b/", 12)).Ok());
  }
}

// Where the agent's reading is stricter than libcurl's: forms it does not plainly understand are
// refused even though libcurl would take them (the fetch program checks with libcurl as well).
TEST(URLTest, AgentRefusesWhatItCannotReadPlainly) {
  for (const char* url : {"http://127.1/", "http://2130706433/", "https://a\\b/",
                          "http://[::1%25lo]/", "https://host:99999/", "https://host:8x/",
                          "https:///poll", "https://[::1/"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(CheckURL(url).Ok());
  }
}

TEST(URLTest, RedactsOnlyThePassword) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"https://user:pass@control.test/poll", "https://user:xxxxx@control.test/poll"},
      {"https://us:er:pa@ss@control.test:8443/x", "https://us:xxxxx@control.test:8443/x"},
      {"https://:pw@control.test", "https://:xxxxx@control.test"},
      {"https://user@control.test/p", "https://user@control.test/p"},
      {"https://control.test/p?u=a:b@c#x:y@z", "https://control.test/p?u=a:b@c#x:y@z"},
      {"user:pw@control.test/poll", "user:xxxxx@control.test/poll"},
      {"https://control.test", "https://control.test"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactURL(c.in), c.want);
  }
}

// The four protocol options by name, for the calls a setter saw.
std::string optionName(CURLoption opt) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  switch (opt) {
    case CURLOPT_PROTOCOLS_STR:
      return "PROTOCOLS_STR";
    case CURLOPT_REDIR_PROTOCOLS_STR:
      return "REDIR_PROTOCOLS_STR";
    case CURLOPT_PROTOCOLS:
      return "PROTOCOLS";
    case CURLOPT_REDIR_PROTOCOLS:
      return "REDIR_PROTOCOLS";
    default:
      return std::to_string(opt);
  }
#pragma GCC diagnostic pop
}

// The names where libcurl knows them; the bitmasks where it answers CURLE_UNKNOWN_OPTION (before
// 7.85: EL9, Ubuntu 22.04); an error, never an unrestricted transfer, when it takes neither.
TEST(ProtocolsTest, NamesOrElseBitmasksOrElseAnError) {
  struct Case {
    const char* name;
    bool https;
    CURLcode text;      // libcurl's answer to the names
    CURLcode number;    // and to the bitmasks
    const char* calls;  // in order, separated by spaces
    CURLcode result;
  };
  const Case cases[] = {
      {"names, https", true, CURLE_OK, CURLE_OK, "PROTOCOLS_STR=https REDIR_PROTOCOLS_STR=https",
       CURLE_OK},
      {"names, loopback http", false, CURLE_OK, CURLE_OK,
       "PROTOCOLS_STR=http REDIR_PROTOCOLS_STR=https", CURLE_OK},
      {"old libcurl, https", true, CURLE_UNKNOWN_OPTION, CURLE_OK,
       "PROTOCOLS_STR=https PROTOCOLS=2 REDIR_PROTOCOLS=2", CURLE_OK},
      {"old libcurl, loopback http", false, CURLE_UNKNOWN_OPTION, CURLE_OK,
       "PROTOCOLS_STR=http PROTOCOLS=1 REDIR_PROTOCOLS=2", CURLE_OK},
      {"names refused otherwise", true, CURLE_OUT_OF_MEMORY, CURLE_OK, "PROTOCOLS_STR=https",
       CURLE_OUT_OF_MEMORY},
      {"neither known", true, CURLE_UNKNOWN_OPTION, CURLE_UNKNOWN_OPTION,
       "PROTOCOLS_STR=https PROTOCOLS=2", CURLE_UNKNOWN_OPTION},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string calls;
    auto record = [&calls](const std::string& call) { calls += (calls.empty() ? "" : " ") + call; };
    const OptionSetter set{.Text =
                               [&](CURLoption opt, const char* v) {
                                 record(optionName(opt) + "=" + v);
                                 return c.text;
                               },
                           .Number =
                               [&](CURLoption opt, long v) {
                                 record(optionName(opt) + "=" + std::to_string(v));
                                 return c.number;
                               }};
    EXPECT_EQ(RestrictProtocols(set, c.https), c.result);
    EXPECT_EQ(calls, c.calls);
  }
}

// The restriction holds in the libcurl linked here, by the names and by the bitmasks: a transfer
// of another protocol is refused before any connection is tried.
TEST(ProtocolsTest, RealLibcurlRefusesOtherProtocolsEitherWay) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  struct Easy {
    CURL* e = curl_easy_init();
    ~Easy() { curl_easy_cleanup(e); }
  };
  // Port 1 on loopback: nothing listens, so an allowed transfer fails to connect.
  auto perform = [](CURL* e, const char* url) {
    curl_easy_setopt(e, CURLOPT_URL, url);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 5000L);
    return curl_easy_perform(e);
  };
  for (bool names : {true, false}) {
    SCOPED_TRACE(names ? "names" : "bitmasks");
    // For the bitmasks, the names are answered as a libcurl before 7.85 answers them.
    auto setter = [names](CURL* e) {
      OptionSetter set = EasySetter(e);
      if (!names) set.Text = [](CURLoption, const char*) { return CURLE_UNKNOWN_OPTION; };
      return set;
    };
    Easy httpsOnly;
    ASSERT_NE(httpsOnly.e, nullptr);
    ASSERT_EQ(RestrictProtocols(setter(httpsOnly.e), true), CURLE_OK);
    EXPECT_EQ(perform(httpsOnly.e, "http://127.0.0.1:1/"), CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_EQ(perform(httpsOnly.e, "ftp://127.0.0.1:1/"), CURLE_UNSUPPORTED_PROTOCOL);

    Easy httpOnly;
    ASSERT_NE(httpOnly.e, nullptr);
    ASSERT_EQ(RestrictProtocols(setter(httpOnly.e), false), CURLE_OK);
    EXPECT_EQ(perform(httpOnly.e, "http://127.0.0.1:1/"), CURLE_COULDNT_CONNECT);
    EXPECT_EQ(perform(httpOnly.e, "https://127.0.0.1:1/"), CURLE_UNSUPPORTED_PROTOCOL);
  }
}

// Accepts TCP connections and never says a word, holding them open until destroyed.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        if (closing_) {
          close(c);
          return;
        }
        conns_.push_back(c);
      }
    });
  }
  ~SilentServer() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    for (int c : conns_) close(c);
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/poll"; }
  size_t Accepted() const {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  bool closing_ = false;
  std::vector<int> conns_;
};

// A handler that blocks until Release() (or 20 s), as a server that never answers.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [this] { return open_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  ~Gate() { Release(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

HTTPRequest simpleRequest(const std::string& url) {
  return {.URL = url, .Headers = {{"Content-Type", "application/json"}}, .Body = "{}"};
}

// A Post on its own thread, so a test can cancel it and wait for it with a deadline.
struct AsyncPost {
  std::stop_source stop;
  std::atomic<bool> done{false};
  Result<HTTPResponse> result;
  std::jthread thread;
  AsyncPost(std::shared_ptr<HTTPClient> hc, HTTPRequest req) {
    thread = std::jthread([this, hc, req] {
      result = hc->Post(stop.get_token(), req, kMaxReplyBytes);
      done = true;
    });
  }
};

class HTTPServerTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_;
  TestPKI pki_ = testing::MakePKI(dir_, "good", {"localhost"}, {"127.0.0.1", "::1"});
  std::shared_ptr<HTTPClient> client(std::chrono::milliseconds timeout = kDefaultTimeout) {
    return NewCurlClient({.Timeout = timeout, .CAFile = pki_.CAFile});
  }
};

// Verifies each request as a control server would, and answers from a script of replies.
struct ScriptedControl {
  enum class Step { Commands, Ok, Status500, OkFalse, Oversized, Hang };
  std::string secret;
  std::mutex mu;
  std::deque<Step> script;
  std::vector<bool> signatureValid;
  std::vector<std::string> bodies;
  Gate gate;

  void Install(httplib::Server& svr) {
    svr.Post("/poll", [this](const httplib::Request& req, httplib::Response& res) {
      Step step = Step::Ok;
      {
        std::lock_guard lock(mu);
        const std::string ts = req.get_header_value("x-ravlin-timestamp");
        signatureValid.push_back(req.get_header_value("X-Ravlin-Signature") ==
                                     testing::ServerHMAC(secret, ts + "\n" + req.body) &&
                                 req.get_header_value("X-RAVLIN-Server-ID") == "web-17" &&
                                 req.get_header_value("Content-Type") == "application/json");
        bodies.push_back(req.body);
        if (!script.empty()) {
          step = script.front();
          script.pop_front();
        }
      }
      switch (step) {
        case Step::Commands:
          res.set_content(R"({"ok":true,"commands":[{"id":41,"type":"ip_block"},)"
                          R"({"id":42,"type":"boom"}]})",
                          "application/json");
          break;
        case Step::Ok:
          res.set_content(R"({"ok":true})", "application/json");
          break;
        case Step::Status500:
          res.status = 500;
          res.set_content(R"({"ok":true,"commands":[{"id":99,"type":"x"}]})", "application/json");
          break;
        case Step::OkFalse:
          res.set_content(R"({"ok":false,"commands":[{"id":99,"type":"x"}]})",
                          "application/json");
          break;
        case Step::Oversized:
          res.set_content(R"({"ok":true,"commands":[{"id":99,"type":"x"}],"pad":")" +
                              std::string(kMaxReplyBytes, 'p') + "\"}",
                          "application/json");
          break;
        case Step::Hang:
          gate.Wait();
          res.set_content(R"({"ok":true,"commands":[{"id":99,"type":"x"}]})", "application/json");
          break;
      }
    });
  }
};

class RecordingActor : public Actor {
 public:
  Outcome Do(std::stop_token, const std::string& type, const ParamMap&) override {
    std::lock_guard lock(mu_);
    types_.push_back(type);
    if (type == "boom") return {"", Error("unknown command type \"boom\"")};
    return {"blocked", Error()};
  }
  std::vector<std::string> Types() {
    std::lock_guard lock(mu_);
    return types_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> types_;
};

TEST_F(HTTPServerTest, SignedExchangeDeliversResultsOnceAcrossFailedPolls) {
  TestServer server(&pki_);
  ScriptedControl control;
  control.secret = "k3y\x01with-bytes";
  using S = ScriptedControl::Step;
  control.script = {S::Commands, S::Status500, S::OkFalse, S::Oversized, S::Hang, S::Ok, S::Ok};
  control.Install(server.Http());
  server.Start();

  RecordingLogger log;
  RecordingActor actor;
  Poller poller({.URL = server.URL(),
                 .ServerID = "web-17",
                 .Secret = control.secret,
                 .Load = [] { return 0.5; },
                 .Client = client(3000ms)},
                actor, log);
  for (int i = 0; i < 7; ++i) {
    poller.poll(std::stop_token());
    if (i == 4) control.gate.Release();  // the hanging reply was cut by the client's limit
  }

  EXPECT_EQ(actor.Types(), (std::vector<std::string>{"ip_block", "boom"}));
  std::lock_guard lock(control.mu);
  ASSERT_EQ(control.bodies.size(), 7u);
  EXPECT_EQ(control.signatureValid, std::vector<bool>(7, true));
  const std::string results =
      R"({"load":0.5,"results":[{"id":41,"state":"done","result":"blocked"},)"
      R"({"id":42,"state":"failed","result":"unknown command type \"boom\""}]})";
  EXPECT_EQ(control.bodies[0], R"({"load":0.5,"results":null})");
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(control.bodies[i], results) << "poll " << i;
  EXPECT_EQ(control.bodies[6], R"({"load":0.5,"results":null})");

  EXPECT_EQ(log.Count("commands: non-200"), 1u);
  EXPECT_EQ(log.Count("commands: bad response"), 2u);
  ASSERT_EQ(log.Count("commands: poll failed"), 1u);
  EXPECT_NE(log.WithMsg("commands: poll failed")[0].Get("err").find("timed out"),
            std::string::npos);
}

TEST_F(HTTPServerTest, CertificateFromAnotherAuthorityRefused) {
  TestPKI rogue = testing::MakePKI(dir_, "rogue", {"localhost"}, {"127.0.0.1"});
  TestServer server(&rogue);
  server.Http().Post("/poll", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true})", "application/json");
  });
  server.Start();
  Result<HTTPResponse> r = client()->Post(std::stop_token(), simpleRequest(server.URL()), 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("certificate"), std::string::npos) << r.error().Text();
  EXPECT_EQ(server.SeenCount(), 0u);
  // The system's roots do not know the test authority either.
  Result<HTTPResponse> sys = NewCurlClient()->Post(std::stop_token(),
                                                   simpleRequest(server.URL()), 100);
  EXPECT_FALSE(sys.has_value());
}

TEST_F(HTTPServerTest, HostNameMustMatchTheCertificate) {
  TestPKI other = testing::MakePKI(dir_, "other", {"control.other.test"}, {});
  TestServer server(&other);
  server.Http().Post("/poll", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true})", "application/json");
  });
  server.Start();
  Result<HTTPResponse> r = NewCurlClient({.CAFile = other.CAFile})
                               ->Post(std::stop_token(), simpleRequest(server.URL()), 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(server.SeenCount(), 0u);

  // The same client and server are fine once the name matches.
  TestServer named(&pki_);
  named.Http().Post("/poll", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true})", "application/json");
  });
  named.Start();
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Result<HTTPResponse> ok =
        client()->Post(std::stop_token(), simpleRequest(named.URL("/poll", host)), 100);
    ASSERT_TRUE(ok.has_value()) << ok.error().Text();
    EXPECT_EQ(ok->Status, 200);
    EXPECT_EQ(ok->Body, R"({"ok":true})");
  }
}

TEST_F(HTTPServerTest, RedirectIsNotFollowed) {
  TestServer server(&pki_);
  server.Http().Post("/poll", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/elsewhere", 307);
  });
  server.Http().Post("/elsewhere", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true,"commands":[{"id":1,"type":"ip_block"}]})", "application/json");
  });
  server.Start();
  RecordingLogger log;
  RecordingActor actor;
  Poller poller({.URL = server.URL(), .ServerID = "web-17", .Secret = "k", .Client = client()},
                actor, log);
  poller.poll(std::stop_token());
  EXPECT_TRUE(actor.Types().empty());
  ASSERT_EQ(log.Count("commands: non-200"), 1u);
  EXPECT_EQ(log.WithMsg("commands: non-200")[0].Get("code"), "307");
  ASSERT_EQ(server.SeenCount(), 1u);
  EXPECT_EQ(server.Seen()[0].Path, "/poll");
}

TEST_F(HTTPServerTest, ReadsAtMostTheAskedBodyLength) {
  TestServer server(&pki_);
  const std::string big(3 * kMaxReplyBytes, 'b');
  server.Http().Post("/poll", [&big](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/json");
  });
  server.Start();
  for (size_t limit : {kMaxReplyBytes, size_t{10}, big.size()}) {
    SCOPED_TRACE(limit);
    Result<HTTPResponse> r = client()->Post(std::stop_token(), simpleRequest(server.URL()), limit);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Body.size(), limit);
  }
}

TEST_F(HTTPServerTest, PlainHTTPOnlyToLoopback) {
  TestServer server;
  server.Http().Post("/poll", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("X-RAVLIN-Server-ID"), "text/plain");
  });
  server.Start();
  HTTPRequest req = simpleRequest(server.URL());
  req.Headers.push_back({"X-RAVLIN-Server-ID", "web-17"});
  Result<HTTPResponse> r = NewCurlClient()->Post(std::stop_token(), req, 100);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Body, "web-17");

  // The client itself refuses plain HTTP elsewhere, without connecting anywhere.
  Result<HTTPResponse> refused =
      NewCurlClient()->Post(std::stop_token(), simpleRequest("http://192.0.2.1/poll"), 100);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Text().starts_with("commands: control URL must use https"));
}

TEST_F(HTTPServerTest, HeaderValueCannotSmuggleLines) {
  TestServer server(&pki_);
  server.Http().Post("/poll", [](const httplib::Request&, httplib::Response&) {});
  server.Start();
  const std::vector<std::string> bad = {"web\r\nX-Injected: 1", "web\nX", std::string("we\0b", 4)};
  for (const std::string& value : bad) {
    HTTPRequest req = simpleRequest(server.URL());
    req.Headers.push_back({"X-RAVLIN-Server-ID", value});
    Result<HTTPResponse> r = client()->Post(std::stop_token(), req, 100);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find("invalid header value for X-RAVLIN-Server-ID"),
              std::string::npos);
  }
  EXPECT_EQ(server.SeenCount(), 0u);
}

TEST_F(HTTPServerTest, SilentServerCutAtTheTimeLimit) {
  SilentServer silent;
  Result<HTTPResponse> r =
      client(200ms)->Post(std::stop_token(), simpleRequest(silent.URL()), 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrDeadline)) << r.error().Text();
  EXPECT_EQ(silent.Accepted(), 1u);
}

TEST_F(HTTPServerTest, CancellationInterruptsHandshake) {
  SilentServer silent;
  AsyncPost post(client(60s), simpleRequest(silent.URL()));
  ASSERT_TRUE(testutil::WaitFor([&] { return silent.Accepted() == 1; }));
  post.stop.request_stop();
  // Far sooner than the 60-second limit.
  ASSERT_TRUE(testutil::WaitFor([&] { return post.done.load(); }));
  post.thread.join();
  ASSERT_FALSE(post.result.has_value());
  EXPECT_TRUE(post.result.error().Is(ErrCancelled)) << post.result.error().Text();
}

TEST_F(HTTPServerTest, CancellationInterruptsWaitForReply) {
  TestServer server(&pki_);
  Gate gate;
  server.Http().Post("/poll", [&gate](const httplib::Request&, httplib::Response& res) {
    gate.Wait();
    res.set_content(R"({"ok":true})", "application/json");
  });
  server.Start();

  RecordingLogger log;
  RecordingActor actor;
  Poller poller({.URL = server.URL(), .ServerID = "web-17", .Secret = "k", .Client = client(60s)},
                actor, log);
  std::atomic<bool> returned{false};
  std::stop_source stop;
  std::jthread run([&] {
    poller.poll(stop.get_token());
    returned = true;
  });
  ASSERT_TRUE(testutil::WaitFor([&] { return server.SeenCount() == 1; }));
  stop.request_stop();
  ASSERT_TRUE(testutil::WaitFor([&] { return returned.load(); }));
  gate.Release();
  run.join();
  ASSERT_EQ(log.Count("commands: poll failed"), 1u);
  EXPECT_NE(log.WithMsg("commands: poll failed")[0].Get("err").find("context canceled"),
            std::string::npos);
}

TEST_F(HTTPServerTest, RunStopsPromptlyWhileAReplyHangs) {
  TestServer server(&pki_);
  Gate gate;
  server.Http().Post("/poll", [&gate](const httplib::Request&, httplib::Response& res) {
    gate.Wait();
    res.set_content(R"({"ok":true})", "application/json");
  });
  server.Start();
  RecordingLogger log;
  RecordingActor actor;
  Poller poller({.URL = server.URL(), .ServerID = "web-17", .Secret = "k", .Client = client(60s)},
                actor, log);
  std::atomic<bool> returned{false};
  std::jthread run([&](std::stop_token st) {
    poller.Run(st, 1h);
    returned = true;
  });
  ASSERT_TRUE(testutil::WaitFor([&] { return server.SeenCount() == 1; }));
  run.request_stop();
  EXPECT_TRUE(testutil::WaitFor([&] { return returned.load(); }));
  gate.Release();
}

}  // namespace
}  // namespace ravlin::commands
