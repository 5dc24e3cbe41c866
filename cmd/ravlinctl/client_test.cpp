/*
 * Tests Call against a fake agent on a temporary Unix socket. CannedAgent accepts one connection
 * on its own thread, records the request line and replays scripted pieces. A case can therefore
 * split an answer mid-token, send progress lines first, or stay silent until the client times out.
 * The tests check the exit status, message and progress texts for each kind of answer, the exact
 * request line, and the statuses for missing, stale and over-long socket paths.
 */
#include "cmd/ravlinctl/client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "cmd/ravlinctl/cli.h"
#include "internal/base/fd.h"
#include "internal/base/testutil.h"

namespace ravlin::ravlinctl {
namespace {

using namespace std::chrono_literals;

// Binds an AF_UNIX stream socket at path and, unless listen is false, listens with a backlog of 4.
// It returns an empty Fd when bind or listen fails. Bound without listening, the file stands for
// an agent that is gone, and connect gets ECONNREFUSED.
Fd listenAt(const std::string& path, bool listen = true) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return Fd();
  if (listen && ::listen(fd.Get(), 4) != 0) return Fd();
  return fd;
}

// Accepts one connection, reads the request line, then sends `pieces` one write each (an
// empty piece: wait until the client gives up) and closes.
class CannedAgent {
 public:
  // The thread starts from the member initializer list. fd_ and request_ are declared before
  // task_, so both are constructed, and the socket is listening, before the thread runs.
  // Reordering the members would let the thread use them before they exist.
  CannedAgent(const std::string& path, std::vector<std::string> pieces)
      : fd_(listenAt(path)), task_([this, pieces = std::move(pieces)] {
          Fd c(::accept(fd_.Get(), nullptr, nullptr));
          char buf[4096];
          // Reading stops at the first newline, since the client sends one request line and then
          // waits for the answer.
          while (request_.find('\n') == std::string::npos) {
            const ssize_t n = ::read(c.Get(), buf, sizeof buf);
            if (n <= 0) break;
            request_.append(buf, static_cast<size_t>(n));
          }
          for (const std::string& p : pieces) {
            if (p.empty()) {
              pollfd pf{.fd = c.Get(), .events = POLLIN, .revents = 0};
              ::poll(&pf, 1, 10'000);  // until the client hangs up
              return;
            }
            (void)!::send(c.Get(), p.data(), p.size(), MSG_NOSIGNAL);
          }
        }) {}
  // Joining waits for the scripted exchange to end. For a silent case that is when the client
  // hangs up, or after 10 seconds.
  ~CannedAgent() { task_.join(); }
  const std::string& Request() const { return request_; }

 private:
  Fd fd_;
  std::string request_;
  std::thread task_;
};

TEST(ClientTest, AnswersAndTheirExitStatuses) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    int exit;
    std::string error;
    std::vector<std::string> progress{};
  };
  // Each string in pieces is a separate write. The silent case runs into the 300ms timeout used in
  // the loop below.
  const Case cases[] = {
      {"success", {"{\"ok\":true,\"result\":\"held\",\"v\":1}\n"}, kExitOK, ""},
      {"success in many small writes",
       {"{\"ok\":tr", "ue,\"result\":", "\"held\",\"v\":1}", "\n"},
       kExitOK,
       ""},
      {"progress, then success",
       {"{\"progress\":\"1200 files\",\"v\":1}\n{\"progress\":\"2400 files\",\"v\":1}\n",
        "{\"ok\":true,\"v\":1}\n"},
       kExitOK,
       "",
       {"1200 files", "2400 files"}},
      {"invalid target",
       {"{\"code\":\"invalid_target\",\"error\":\"executor: invalid account target\",\"ok\":false,"
        "\"v\":1}\n"},
       kExitInvalid,
       "ravlinctl: executor: invalid account target"},
      {"invalid argument",
       {"{\"code\":\"invalid_argument\",\"error\":\"control: a hold cannot be permanent\","
        "\"ok\":false,\"v\":1}\n"},
       kExitInvalid,
       "ravlinctl: control: a hold cannot be permanent"},
      {"csf failed",
       {"{\"code\":\"failed\",\"error\":\"/usr/sbin/csf failed: exit status 1: \",\"ok\":false,"
        "\"v\":1}\n"},
       kExitFailed,
       "ravlinctl: /usr/sbin/csf failed: exit status 1: "},
      {"executor off",
       {"{\"code\":\"unavailable\",\"error\":\"control: the executor is not running\","
        "\"ok\":false,\"v\":1}\n"},
       kExitFailed,
       "ravlinctl: control: the executor is not running"},
      {"refused peer",
       {"{\"code\":\"permission_denied\",\"error\":\"control: uid 1000 may not use this socket\","
        "\"ok\":false,\"v\":1}\n"},
       kExitPermission,
       "ravlinctl: control: uid 1000 may not use this socket"},
      {"a newer agent",
       {"{\"code\":\"unsupported_version\",\"error\":\"control: protocol version 1 not "
        "supported\",\"ok\":false,\"v\":1}\n"},
       kExitProtocol,
       "ravlinctl: control: protocol version 1 not supported"},
      {"answer in another version",
       {"{\"ok\":true,\"v\":2}\n"},
       kExitProtocol,
       "ravlinctl: the agent answered in protocol version 2; this ravlinctl speaks version 1"},
      {"garbage", {"HTTP/1.1 400 Bad Request\r\n\r\n"}, kExitProtocol, ""},
      {"closed without an answer",
       {"{\"ok\":tr"},
       kExitProtocol,
       "ravlinctl: ravlin-agent closed the connection without an answer"},
      {"never answers", {""}, kExitProtocol, "ravlinctl: no answer from ravlin-agent within 1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string path = dir.Join("agent.sock");
    CannedAgent agent(path, c.pieces);
    std::vector<std::string> progress;
    // Every case sends the same hold request, so the cases differ only in the scripted answer.
    Outcome o = Call(path, {.Op = "hold", .Target = "alice", .TTLSeconds = 60}, 300ms,
                     [&](std::string_view p) { progress.emplace_back(p); });
    EXPECT_EQ(o.Exit, c.exit);
    // A failing case with an empty expected error, such as garbage, checks only the status and the
    // "ravlinctl: " prefix, so the decoder's exact text is not pinned.
    if (!c.error.empty() || c.exit == kExitOK) {
      EXPECT_EQ(o.Error, c.error);
    }
    if (c.exit == kExitOK) {
      EXPECT_EQ(o.Body["v"], 1);
    } else {
      EXPECT_TRUE(o.Error.starts_with("ravlinctl: ")) << o.Error;
    }
    EXPECT_EQ(progress, c.progress);
  }
}

TEST(ClientTest, SendsOneRequestLine) {
  testutil::TempDir dir;
  const std::string path = dir.Join("agent.sock");
  {
    CannedAgent agent(path, {"{\"ok\":true,\"v\":1}\n"});
    EXPECT_EQ(Call(path, {.Op = "block", .Target = "203.0.113.7", .Permanent = true}, 5s, {}).Exit,
              kExitOK);
    // The expected line lists the keys alphabetically, leaves out the fields the request did not
    // set, and ends with one newline.
    EXPECT_EQ(agent.Request(),
              "{\"op\":\"block\",\"permanent\":true,\"target\":\"203.0.113.7\","
              "\"v\":1}\n");
  }
}

TEST(ClientTest, ConnectionFailuresHaveTheirOwnStatus) {
  testutil::TempDir dir;
  Outcome missing = Call(dir.Join("none.sock"), {.Op = "status"}, 1s, {});
  EXPECT_EQ(missing.Exit, kExitNoSocket);
  EXPECT_EQ(missing.Error, "ravlinctl: no control socket at " + dir.Join("none.sock") +
                               " (is ravlin-agent running, with CONTROL_SOCKET set?)");
  // A missing directory in the path gets the same status as a missing socket file.
  EXPECT_EQ(Call(dir.Join("none/x.sock"), {.Op = "status"}, 1s, {}).Exit, kExitNoSocket);

  // A socket file left by an agent that is gone.
  const std::string stale = dir.Join("stale.sock");
  { Fd bound = listenAt(stale, /*listen=*/false); }
  Outcome notRunning = Call(stale, {.Op = "status"}, 1s, {});
  EXPECT_EQ(notRunning.Exit, kExitNotRunning);
  EXPECT_EQ(notRunning.Error,
            "ravlinctl: ravlin-agent is not running (nothing serves " + stale + ")");

  // EACCES is handed to ConnectFailure directly to check its status and message.
  EXPECT_EQ(ConnectFailure("/run/ravlin/agent.sock", EACCES).Exit, kExitPermission);
  EXPECT_EQ(ConnectFailure("/run/ravlin/agent.sock", EACCES).Error,
            "ravlinctl: permission denied on /run/ravlin/agent.sock (root, or a member of "
            "CONTROL_GROUP)");
  // A 200-character path is longer than sun_path can hold, so Call fails before it creates a
  // socket.
  EXPECT_EQ(Call(std::string(200, 'x'), {.Op = "status"}, 1s, {}).Exit, kExitUsage);
}

}  // namespace
}  // namespace ravlin::ravlinctl
