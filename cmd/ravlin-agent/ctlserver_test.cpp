/*
 * Exercises ControlServer end to end over a real Unix socket in a temporary directory. Served
 * builds a server on an EchoHandler, listens, and runs it on a jthread. The helpers dial, send one
 * request line and read until the server closes. codeOf reduces an answer to "ok" or its error
 * code, so cases can compare outcomes briefly. Tests that switch users or change groups skip
 * themselves when not run as root.
 */
#include "cmd/ravlin-agent/ctlserver.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/base/quote.h"
#include "internal/base/testutil.h"

namespace ravlin::agent {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

// Answers every request with its operation; records who asked.
class EchoHandler : public RequestHandler {
 public:
  // Called on the server's task while the test thread reads Uids, hence the mutex. A "chatty"
  // request writes one progress line before its final line.
  std::string Handle(std::stop_token, const ctl::Request& req, const Peer& peer,
                     ProgressSink& progress) override {
    {
      std::lock_guard lock(mu_);
      uids_.push_back(peer.Uid);
    }
    if (req.Op == "chatty") progress.Progress("halfway");
    return ctl::EncodeSuccess({{"op", req.Op}});
  }
  std::vector<uid_t> Uids() const {
    std::lock_guard lock(mu_);
    return uids_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<uid_t> uids_;
};

// A blocking client socket; an invalid Fd when connect fails, which ask reports as "<no
// connection>".
Fd dial(const std::string& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return Fd();
  return fd;
}

// Stops quietly on the first error or zero-length send. MSG_NOSIGNAL keeps a server that has
// already closed from raising SIGPIPE in the test process.
void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Everything the server writes until it closes, or until `timeout`.
std::string readToEnd(int fd, std::chrono::milliseconds timeout = 10s) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Once the deadline passes, the marker is appended so that a hung server shows up in the
    // failed expectation instead of blocking the test.
    if (left <= 0ms) return out + "<timed out>";
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // A poll timeout or interruption just loops; the next pass recomputes the time left.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the server closed; an error ends the read the same way.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// True when nothing has arrived on `fd` and it is still open.
bool quiet(int fd) {
  // With a zero timeout, poll returns 0 only when neither data nor a hang-up is pending, so a
  // closed connection does not count as quiet.
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) == 0;
}

// Decodes only up to the first line feed; when there is none, find returns npos and substr takes
// the whole answer.
std::string codeOf(const std::string& answer) {
  Result<ctl::Response> r =
      ctl::DecodeResponse(std::string_view(answer).substr(0, answer.find('\n')));
  if (!r) return "<undecodable: " + answer + ">";
  return r->OK ? "ok" : r->Code;
}

// One request per connection: sends the line and returns everything until the server closes.
std::string ask(const std::string& path, const std::string& line) {
  Fd fd = dial(path);
  if (!fd.Valid()) return "<no connection>";
  sendAll(fd.Get(), line);
  return readToEnd(fd.Get());
}

// Member order matters: path is initialised from dir, and task is declared last so it is destroyed
// first. Its destructor requests stop and joins Run before the server, handler and log are
// destroyed.
struct Served {
  TempDir dir;
  std::string path = dir.Join("run/agent.sock");
  EchoHandler handler;
  testutil::RecordingLogger log;
  std::unique_ptr<ControlServer> server;
  std::jthread task;

  explicit Served(ControlServerOptions opt = {}) {
    opt.Path = path;
    server = std::make_unique<ControlServer>(opt, handler, log);
    if (Error err = server->Listen(); !err.Ok()) {
      ADD_FAILURE() << err.Text();
      // A failed Listen leaves task empty, so Run is never started on a server that is not
      // listening.
      return;
    }
    task = std::jthread([this](std::stop_token stop) { server->Run(stop); });
  }
};

TEST(ControlServerTest, AnswersOneRequestPerConnectionThenCloses) {
  Served s;
  EXPECT_EQ(ask(s.path, "{\"v\":1,\"op\":\"status\"}\n"),
            "{\"ok\":true,\"op\":\"status\",\"v\":1}\n");
  // Progress lines come before the final line on the same connection.
  EXPECT_EQ(ask(s.path, "{\"v\":1,\"op\":\"chatty\"}\n"),
            "{\"progress\":\"halfway\",\"v\":1}\n{\"ok\":true,\"op\":\"chatty\",\"v\":1}\n");
  EXPECT_EQ(codeOf(ask(s.path, "{\"v\":3,\"op\":\"status\"}\n")), "unsupported_version");
  // Two uids, not three: the request with version 3 is answered unsupported_version without
  // reaching the handler.
  EXPECT_EQ(s.handler.Uids(), (std::vector<uid_t>{::geteuid(), ::geteuid()}));
}

TEST(ControlServerTest, HostileClientsGetAnErrorOrAreClosedAndOthersAreStillServed) {
  struct Case {
    const char* name;
    std::function<void(int fd)> act;  // what the hostile client does after connecting
    std::string code;                 // its answer's code; "" when it gets no answer at all
  };
  // Written by the flood thread when it ends and read after the join: the bytes the kernel
  // accepted before the server stopped reading.
  std::atomic<size_t> pushed{0};
  // Declared outside the loop so the flood case can capture it. Each iteration joins it before
  // hostile is closed, so the thread never sends on a closed descriptor.
  std::jthread flood;  // joined before its connection is closed
  const Case cases[] = {
      {"garbage line", [](int fd) { sendAll(fd, std::string("\x00\xff\x1b[2J junk\n", 12)); },
       "bad_request"},
      {"empty line", [](int fd) { sendAll(fd, "\n"); }, "bad_request"},
      {"half a request, then its end of writing",
       [](int fd) {
         sendAll(fd, "{\"v\":1,\"op\":\"sta");
         ::shutdown(fd, SHUT_WR);
       },
       "bad_request"},
      {"half a request held open", [](int fd) { sendAll(fd, "{\"v\":1,\"op\":\"sta"); }, "timeout"},
      {"nothing at all", [](int) {}, "timeout"},
      {"connect and hang up", [](int fd) { ::shutdown(fd, SHUT_RDWR); }, ""},
      {"ten megabytes without a line feed",
       [&pushed, &flood](int fd) {
         flood = std::jthread([fd, &pushed] {
           // Sends in 64 KiB chunks until 10 MiB (10u << 20 = 10,485,760 bytes) or until send
           // fails once the server has closed the connection.
           const std::string chunk(64 << 10, 'a');
           size_t sent = 0;
           while (sent < (10u << 20)) {
             const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
             if (n <= 0) break;
             sent += static_cast<size_t>(n);
           }
           pushed = sent;
         });
       },
       "too_large"},
  };
  // A short read deadline keeps the two "timeout" cases to about 300 ms each.
  Served s({.ReadDeadline = 300ms});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fd hostile = dial(s.path);
    ASSERT_TRUE(hostile.Valid());
    c.act(hostile.Get());
    // Another client is served whatever the hostile one does.
    EXPECT_EQ(codeOf(ask(s.path, "{\"v\":1,\"op\":\"status\"}\n")), "ok");
    const std::string answer = readToEnd(hostile.Get());
    if (flood.joinable()) flood.join();
    if (c.code.empty()) {
      EXPECT_EQ(answer, "");
    } else {
      EXPECT_EQ(codeOf(answer), c.code) << answer;
      // Exactly one line: the error answer and then the close, with nothing else sent.
      EXPECT_EQ(std::count(answer.begin(), answer.end(), '\n'), 1) << answer;
    }
  }
  // The server stopped reading the flood long before its end.
  EXPECT_GT(pushed.load(), 0u);
  // Fewer than 10 MiB accepted shows the server cut the flood off instead of reading all of it.
  EXPECT_LT(pushed.load(), 10u << 20);
}

TEST(ControlServerTest, IdleConnectionsDelayNoOneAndAFloodWaitsItsTurn) {
  Served s({.ReadDeadline = 30s, .MaxPending = 4});
  std::vector<Fd> idle;
  // Three idle connections take three of the four slots, leaving one for ask.
  for (int i = 0; i < 3; ++i) idle.push_back(dial(s.path));
  EXPECT_EQ(codeOf(ask(s.path, "{\"v\":1,\"op\":\"status\"}\n")), "ok");
  for (const Fd& fd : idle) EXPECT_TRUE(quiet(fd.Get()));  // still waiting for their requests

  // With every slot taken, a new client waits in the kernel's queue until a slot frees.
  idle.push_back(dial(s.path));
  // The fourth idle dial has filled the last slot, so this connection sits in the kernel's
  // backlog: its request is sent but not yet read.
  Fd waiting = dial(s.path);
  ASSERT_TRUE(waiting.Valid());
  sendAll(waiting.Get(), "{\"v\":1,\"op\":\"list\"}\n");
  EXPECT_TRUE(quiet(waiting.Get()));
  idle.front().Reset();  // the server sees the hang-up and takes the waiting one
  // readToEnd waits at most its 10 s default, well under the 30 s read deadline, so an answer here
  // comes from the freed slot and not from a timeout.
  EXPECT_EQ(codeOf(readToEnd(waiting.Get())), "ok");
}

TEST(ControlServerTest, ListenCreatesAPrivateDirectoryAndSocket) {
  TempDir dir;
  EchoHandler handler;
  testutil::RecordingLogger log;
  struct Case {
    const char* name;
    std::optional<gid_t> group;
    mode_t socketMode;
  };
  // Changing the socket's and directory's group to this gid needs root, hence the skip below.
  const Case cases[] = {{"root only", std::nullopt, 0600}, {"with a group", 4242, 0660}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // GTEST_SKIP ends the whole test, so without root only the root-only case runs.
    if (c.group && ::geteuid() != 0) GTEST_SKIP() << "changing a group needs root";
    // Each case uses its own subdirectory, so both cases make Listen create a missing run
    // directory.
    const std::string sock = dir.Join(std::string(c.name) + "/run/agent.sock");
    ControlServer server({.Path = sock, .Group = c.group}, handler, log);
    ASSERT_TRUE(server.Listen().Ok());
    struct stat st {};
    ASSERT_EQ(::stat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.socketMode);
    if (c.group) {
      EXPECT_EQ(st.st_gid, *c.group);
    }
    const std::string parent = dir.Join(std::string(c.name) + "/run");
    ASSERT_EQ(::stat(parent.c_str(), &st), 0);
    // 0750 in both cases; with a group, the directory also takes that gid.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    if (c.group) {
      EXPECT_EQ(st.st_gid, *c.group);
    }
  }
}

TEST(ControlServerTest, ListenReplacesAStaleSocketAndRefusesAnythingElse) {
  TempDir dir;
  EchoHandler handler;
  testutil::RecordingLogger log;
  const std::string sock = dir.Join("agent.sock");
  {
    // Scoped so that first is destroyed before third listens; the socket file it leaves behind is
    // the stale one.
    ControlServer first({.Path = sock}, handler, log);
    ASSERT_TRUE(first.Listen().Ok());
    // While it listens, a second server must not take its socket away.
    ControlServer second({.Path = sock}, handler, log);
    EXPECT_EQ(second.Listen().Text(), "control: another process serves " + sock);
  }
  // The first one is gone; its socket file is left behind and is replaced.
  ControlServer third({.Path = sock}, handler, log);
  EXPECT_TRUE(third.Listen().Ok());

  testutil::WriteFile(dir.Join("file"), "not a socket");
  ControlServer onFile({.Path = dir.Join("file")}, handler, log);
  EXPECT_EQ(onFile.Listen().Text(), "control: " + dir.Join("file") + " exists and is not a socket");
  // The file is unchanged: Listen refused instead of replacing it.
  EXPECT_EQ(testutil::ReadFileOpt(dir.Join("file")), "not a socket");

  // The 120 x's alone exceed the 107 bytes the error names.
  const std::string tooLong = dir.Join(std::string(120, 'x'));
  ControlServer longPath({.Path = tooLong}, handler, log);
  EXPECT_EQ(longPath.Listen().Text(),
            "control: socket path empty or longer than 107 bytes: " + tooLong);

  // A shared directory keeps its mode.
  ASSERT_EQ(::mkdir(dir.Join("shared").c_str(), 0755), 0);
  // Set after mkdir because the umask may have narrowed the mode. 0755 is neither 0700 nor 0750,
  // so Listen must leave it as it is.
  ASSERT_EQ(::chmod(dir.Join("shared").c_str(), 0755), 0);
  ControlServer shared({.Path = dir.Join("shared/agent.sock")}, handler, log);
  ASSERT_TRUE(shared.Listen().Ok());
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Connects as another user from a forked child and returns the answer to a status request, or
// "<connect: ...>" when the connection itself was refused.
std::string askAs(const std::string& path, uid_t uid, gid_t gid, std::vector<gid_t> groups) {
  // The child copies whatever it reads from the server into the pipe; the parent collects it from
  // the other end.
  int out[2];
  if (::pipe(out) != 0) return "<pipe>";
  const std::string request = "{\"v\":1,\"op\":\"status\"}\n";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls from here on: the parent has other threads.
    ::close(out[0]);
    // Groups, then gid, then uid: once the uid is dropped, the child could no longer change its
    // groups. Exit code 3 marks a failed switch and becomes "<child failed>".
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 ||
        ::setuid(uid) != 0) {
      ::_exit(3);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      // EACCES comes from the file modes, before the server sees any connection.
      const char* msg = errno == EACCES ? "<connect: permission denied>" : "<connect: other>";
      (void)!::write(out[1], msg, std::strlen(msg));
      ::_exit(0);
    }
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[512];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) (void)!::write(out[1], buf, n);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[512];
  // Reaches end of file only after the child exits, because the parent closed its own write end
  // first.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
  return got;
}

TEST(ControlServerTest, PeersOtherThanRootAndTheGroupAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kOps = 4242;
  struct Case {
    const char* name;
    std::optional<gid_t> group;  // the server's CONTROL_GROUP
    gid_t gid;
    std::vector<gid_t> groups;
    std::string want;  // the answer's code
  };
  // The second case shows that group membership counts only when a group is configured.
  const Case cases[] = {
      {"no group configured", std::nullopt, kNobody, {}, "permission_denied"},
      {"no group configured, member anyway", std::nullopt, kOps, {kOps}, "permission_denied"},
      {"primary group", kOps, kOps, {}, "ok"},
      {"supplementary group", kOps, kNobody, {kNobody, kOps}, "ok"},
      {"other groups only", kOps, kNobody, {kNobody, kOps + 1}, "permission_denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case, so the handler's uids and the log count start empty.
    Served s({.Group = c.group});
    // Open the file modes so that the credentials, not the modes, decide.
    ASSERT_EQ(::chmod(s.dir.Path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(s.dir.Join("run").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(s.path.c_str(), 0666), 0);
    const std::string answer = askAs(s.path, kNobody, c.gid, c.groups);
    EXPECT_EQ(codeOf(answer), c.want) << answer;
    if (c.want == "ok") {
      EXPECT_EQ(s.handler.Uids(), std::vector<uid_t>{kNobody});
    } else {
      EXPECT_TRUE(s.handler.Uids().empty());
      // One refusal is logged for each refused peer.
      EXPECT_EQ(s.log.Count("control: peer refused"), 1u);
    }
  }

  // With the modes the server sets, an outsider does not even reach it.
  Served s;
  // Only the temporary directory is opened up; run keeps 0750 and the socket 0600, so the connect
  // itself fails with EACCES.
  ASSERT_EQ(::chmod(s.dir.Path().c_str(), 0755), 0);
  EXPECT_EQ(askAs(s.path, kNobody, kNobody, {}), "<connect: permission denied>");
}

TEST(ControlServerTest, StopEndsRunWithConnectionsOpen) {
  // A 60 s read deadline outlasts the test, so a prompt join shows Run does not wait for the idle
  // client.
  auto s = std::make_unique<Served>(ControlServerOptions{.ReadDeadline = 60s});
  Fd idle = dial(s->path);
  ASSERT_TRUE(idle.Valid());
  ASSERT_EQ(codeOf(ask(s->path, "{\"v\":1,\"op\":\"status\"}\n")), "ok");
  s->task.request_stop();
  s->task.join();  // returns at once: nothing waits for the idle client
  // The idle client then sees end of file with no answer: its connection was closed without a
  // "timeout" line.
  EXPECT_EQ(readToEnd(idle.Get(), 5s), "");
}

}  // namespace
}  // namespace ravlin::agent
