/*
 * Serves the agent's control socket from a single polling loop. Listen prepares the socket's
 * directory, replaces a stale socket file, and binds and listens with restricted modes; Run does
 * nothing unless Listen succeeded. Run polls an eventfd that the stop token signals, the listening
 * socket and every pending connection. Each accepted peer is checked against its kernel
 * credentials. Its bytes are buffered until a line feed, and then one request is handed
 * synchronously to the RequestHandler, which can send progress lines before the final answer.
 * Every write goes through WriteWithin with its own deadline, and a connection is dropped after
 * one answer, a refusal or its read deadline.
 */
#include "cmd/ravlin-agent/ctlserver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stop_token>
#include <vector>

#include "internal/base/files.h"

namespace ravlin::agent {

namespace {

using Clock = std::chrono::steady_clock;

// Prefixes the shared system-error text with "control: " so socket errors read like the codec's.
Error sysErr(std::string_view op, std::string_view path, int errnum) {
  return Error("control: " + SysError(op, path, errnum).Text());
}

// The zero-initialised address keeps a terminating NUL, so the path must be strictly shorter than
// sun_path. On Linux, where sun_path is 108 bytes, at most 107 bytes are accepted.
std::optional<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// True when something accepts connections on the socket at `path`.
bool served(const sockaddr_un& addr) {
  // A blocking connect succeeds only while some process listens, so a socket file left by an
  // earlier run gives false here.
  const Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return false;
  return ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// Rounding up keeps a remaining 0.3 ms as 1 ms instead of 0, so poll does not spin. The result is
// clamped to 0 for a passed deadline and to one minute at most.
int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
}

// Sends each progress text as one protocol line, each with its own write deadline counted from
// that moment. Its result tells the handler whether the line was fully written.
class SocketProgress : public ProgressSink {
 public:
  SocketProgress(int fd, std::chrono::milliseconds within) : fd_(fd), within_(within) {}
  bool Progress(std::string_view text) override {
    return WriteWithin(fd_, ctl::EncodeProgress(text), Clock::now() + within_);
  }

 private:
  const int fd_;
  const std::chrono::milliseconds within_;
};

}  // namespace

// Returns true only when every byte was sent before the deadline. MSG_NOSIGNAL makes a closed peer
// an EPIPE failure instead of a SIGPIPE, and a zero-byte send also ends in false.
bool WriteWithin(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      const int timeout = msLeft(deadline);
      // The deadline is only checked when the socket would block, so data that can be sent at once
      // is never cut short.
      if (timeout == 0) return false;
      // After poll the loop simply retries send, which reports any error the socket has. An EINTR
      // just repeats the wait with the time left.
      if (::poll(&p, 1, timeout) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

// One connection awaiting its request. buf grows to at most kMaxRequest, deadline is the read
// deadline fixed at accept, and done marks the connection for removal at the end of the loop pass.
struct ControlServer::Conn {
  Fd fd;
  Peer peer{};
  std::string buf{};
  Clock::time_point deadline{};
  bool done = false;
};

ControlServer::ControlServer(ControlServerOptions opt, RequestHandler& handler, Logger& log)
    : opt_(std::move(opt)), handler_(handler), log_(log) {}

// Makes sure the socket's directory exists and is a directory. It tightens ownership and mode only
// on a directory owned by the agent's effective uid with mode 0700 or 0750.
Error ControlServer::prepareDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return sysErr("lstat", dir, errno);
    if (Error err = MkdirAll(dir); !err.Ok()) return Error("control: " + err.Text());
    // The directory is stat'ed again after creation so the checks below see whatever mode MkdirAll
    // actually produced.
    if (::lstat(dir.c_str(), &st) != 0) return sysErr("lstat", dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) return Error("control: " + dir + " is not a directory");
  const mode_t mode = st.st_mode & 07777;
  // Only a directory that already belongs to the agent alone is adjusted: the socket's
  // CONTROL_SOCKET may name a shared directory such as /run, whose mode must not change.
  if (st.st_uid == ::geteuid() && (mode == 0700 || mode == 0750)) {
    // The owner argument of -1 keeps the owner and changes only the group, and it is skipped when
    // the group already matches.
    if (opt_.Group && st.st_gid != *opt_.Group && ::chown(dir.c_str(), -1, *opt_.Group) != 0) {
      return sysErr("chown", dir, errno);
    }
    // A 0700 directory becomes 0750 so the configured group can search it and reach the 0660
    // socket.
    if (mode != 0750 && ::chmod(dir.c_str(), 0750) != 0) return sysErr("chmod", dir, errno);
    return Error();
  }
  // Other directories are left as they are. Without search permission for others, or for a
  // matching group, group members cannot reach the socket, and only a warning is logged.
  const bool groupCanSearch =
      (mode & S_IXOTH) != 0 || (opt_.Group && st.st_gid == *opt_.Group && (mode & S_IXGRP) != 0);
  if (opt_.Group && !groupCanSearch) {
    log_.Warn("control: CONTROL_GROUP cannot reach the socket; its directory is not the agent's",
              {{"dir", dir}});
  }
  return Error();
}

Error ControlServer::Listen() {
  const std::optional<sockaddr_un> addr = socketAddress(opt_.Path);
  if (!addr) {
    return Error("control: socket path empty or longer than " +
                 std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes: " + opt_.Path);
  }
  // A bare file name has no parent path, so the current directory is prepared instead.
  std::string dir = std::filesystem::path(opt_.Path).parent_path().string();
  if (Error err = prepareDir(dir.empty() ? "." : dir); !err.Ok()) return err;

  struct stat st {};
  if (::lstat(opt_.Path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return Error("control: " + opt_.Path + " exists and is not a socket");
    }
    // A live socket is never unlinked: a second agent on the same path fails here instead of
    // taking it over.
    if (served(*addr)) return Error("control: another process serves " + opt_.Path);
    // Left by an earlier run that ended without removing it.
    if (::unlink(opt_.Path.c_str()) != 0) return sysErr("unlink", opt_.Path, errno);
  }

  // The listener is non-blocking so the accept loop in Run can drain the queue until EAGAIN.
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return sysErr("socket", opt_.Path, errno);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return sysErr("bind", opt_.Path, errno);
  }
  // Until these two calls the socket has the mode the umask gives; the directory (0750 and
  // the agent's own) keeps everyone else away meanwhile.
  if (opt_.Group && ::chown(opt_.Path.c_str(), -1, *opt_.Group) != 0) {
    return sysErr("chown", opt_.Path, errno);
  }
  // With a group the socket is 0660, otherwise 0600. permitted then decides per peer on top of
  // these modes.
  if (::chmod(opt_.Path.c_str(), opt_.Group ? 0660 : 0600) != 0) {
    return sysErr("chmod", opt_.Path, errno);
  }
  if (::listen(fd.Get(), 64) != 0) return sysErr("listen", opt_.Path, errno);
  // The listener is stored only after every step succeeded, so Run finds listen_ invalid after any
  // failed Listen.
  listen_ = std::move(fd);
  return Error();
}

// Root and the agent's own effective uid are always allowed. Without CONTROL_GROUP nobody else is;
// with it, a peer passes on its primary gid or, where SO_PEERGROUPS exists, on any supplementary
// group.
bool ControlServer::permitted(int fd, const Peer& peer) const {
  if (peer.Uid == 0 || peer.Uid == ::geteuid()) return true;
  if (!opt_.Group) return false;
  if (peer.Gid == *opt_.Group) return true;
#ifdef SO_PEERGROUPS
  // The peer's supplementary groups as the kernel recorded them at connect(): looking them up
  // by its pid in /proc instead would race with the pid being reused.
  std::vector<gid_t> groups(64);
  // The first try allows 64 groups. On ERANGE the kernel reports the needed length, the buffer is
  // resized once and the call is retried, up to a cap of 65536 groups.
  for (int attempt = 0; attempt < 2; ++attempt) {
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return std::find(groups.begin(), groups.end(), *opt_.Group) != groups.end();
    }
    if (errno != ERANGE || len / sizeof(gid_t) > 65536) break;
    groups.resize(len / sizeof(gid_t));
  }
#else
  (void)fd;
#endif
  return false;
}

// Returns true when the connection is finished: end of stream, a hard error or an oversized
// request. It returns false when it should wait for more bytes or when a complete line is
// buffered.
bool ControlServer::readSome(Conn& c) {
  char chunk[4096];
  for (;;) {
    // room is at least 1 here, because the size check below returns as soon as the buffer is full.
    const size_t room = ctl::kMaxRequest - c.buf.size();
    const ssize_t n = ::recv(c.fd.Get(), chunk, std::min(room, sizeof chunk), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno != EAGAIN && errno != EWOULDBLOCK;  // a reset connection is finished
    }
    if (n == 0) {
      // A peer that closes after sending part of a line gets a bad_request answer. A peer that
      // closes without sending anything is dropped silently.
      if (!c.buf.empty()) {
        WriteWithin(
            c.fd.Get(),
            ctl::EncodeFailure(ctl::kCodeBadRequest, "control: request not ended by a line feed"),
            Clock::now() + opt_.WriteDeadline);
      }
      return true;
    }
    c.buf.append(chunk, static_cast<size_t>(n));
    // Checking for a line feed before the size limit lets the whole budget be used: a 8191-byte
    // line plus its line feed, 8192 bytes in all, is served. Bytes after the first line feed are
    // ignored.
    if (c.buf.find('\n') != std::string::npos) return false;  // the caller serves it
    if (c.buf.size() >= ctl::kMaxRequest) {
      WriteWithin(
          c.fd.Get(),
          ctl::EncodeFailure(ctl::kCodeTooLarge, "control: request longer than " +
                                                     std::to_string(ctl::kMaxRequest) + " bytes"),
          Clock::now() + opt_.WriteDeadline);
      return true;
    }
  }
}

// Runs on the polling loop itself, so the other connections wait until the handler returns. The
// outcome of the final write is not checked.
void ControlServer::serve(Conn& c, std::string_view line, std::stop_token stop) {
  std::string answer;
  std::expected<ctl::Request, ctl::Refusal> req = ctl::DecodeRequest(line);
  if (!req) {
    log_.Warn("control: request refused",
              {{"code", req.error().Code}, {"err", req.error().Text}, {"uid", c.peer.Uid}});
    answer = ctl::EncodeFailure(req.error().Code, req.error().Text);
  } else {
    // progress lives only for the Handle call and writes to the same socket as the final answer.
    SocketProgress progress(c.fd.Get(), opt_.WriteDeadline);
    answer = handler_.Handle(stop, *req, c.peer, progress);
  }
  WriteWithin(c.fd.Get(), answer, Clock::now() + opt_.WriteDeadline);
}

void ControlServer::Run(std::stop_token stop) {
  if (!listen_.Valid()) return;
  // The eventfd lets a stop request interrupt a poll that could otherwise sleep for up to a
  // minute.
  const Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) {
    log_.Error("control: cannot serve the socket", {{"err", sysErr("eventfd", "", errno)}});
    return;
  }
  // The callback runs at once if stop was already requested. Declared after wake, it is destroyed
  // first, so it never writes to a closed descriptor.
  const std::stop_callback onStop(stop, [fd = wake.Get()] {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });

  std::vector<Conn> conns;
  std::vector<pollfd> fds;
  // Set after an accept error other than EAGAIN, to keep the listener out of poll for 100 ms.
  Clock::time_point acceptPausedUntil{};
  while (!stop.stop_requested()) {
    const Clock::time_point now = Clock::now();
    // The listener is left out of poll while MaxPending connections are pending or while accepting
    // is paused.
    const bool accepting = conns.size() < opt_.MaxPending && now >= acceptPausedUntil;
    fds.clear();
    fds.push_back({.fd = wake.Get(), .events = POLLIN, .revents = 0});
    // poll ignores a negative descriptor, which keeps the listener's slot at index 1 so the
    // indexes below stay fixed.
    fds.push_back({.fd = accepting ? listen_.Get() : -1, .events = POLLIN, .revents = 0});
    // The wait ends at the earliest connection deadline, at the end of an accept pause, or after
    // 60 s when idle.
    Clock::time_point next = accepting ? now + std::chrono::seconds(60) : acceptPausedUntil;
    for (const Conn& c : conns) {
      fds.push_back({.fd = c.fd.Get(), .events = POLLIN, .revents = 0});
      next = std::min(next, c.deadline);
    }
    if (!conns.empty() || !accepting) next = std::max(next, now);
    if (::poll(fds.data(), fds.size(), msLeft(next)) < 0 && errno != EINTR) {
      log_.Error("control: cannot serve the socket", {{"err", sysErr("poll", "", errno)}});
      return;
    }
    if (stop.stop_requested()) return;

    // Read before judging deadlines: a client whose request arrived while another request was
    // being carried out is served, not timed out.
    for (size_t i = 0; i < conns.size(); ++i) {
      Conn& c = conns[i];
      // fds[0] is the eventfd and fds[1] the listener, so connection i sits at i + 2, in the order
      // conns had when fds was built.
      if ((fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      c.done = readSome(c);
      if (c.done) continue;
      if (const size_t nl = c.buf.find('\n'); nl != std::string::npos) {
        // Only the first line is served; the connection is then marked done even if more bytes
        // follow.
        serve(c, std::string_view(c.buf).substr(0, nl), stop);
        c.done = true;
      }
    }
    const Clock::time_point after = Clock::now();
    for (Conn& c : conns) {
      if (c.done || after < c.deadline) continue;
      // A connection still without a complete line at its deadline gets a timeout answer and is
      // dropped.
      WriteWithin(c.fd.Get(),
                  ctl::EncodeFailure(ctl::kCodeTimeout,
                                     "control: no complete request within " +
                                         std::to_string(opt_.ReadDeadline.count()) + " ms"),
                  after + opt_.WriteDeadline);
      c.done = true;
    }
    std::erase_if(conns, [](const Conn& c) { return c.done; });

    // New connections are taken only when the listener was polled and reported readable in this
    // pass.
    if (!accepting || (fds[1].revents & POLLIN) == 0) continue;
    while (conns.size() < opt_.MaxPending) {
      Fd fd(::accept4(listen_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd.Valid()) {
        // ECONNABORTED means a client left the queue before being accepted, so the next queued
        // connection is tried.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          // Out of descriptors, most likely: poll would report the queue ready again at once.
          acceptPausedUntil = Clock::now() + std::chrono::milliseconds(100);
        }
        break;
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      // Without credentials the peer cannot be judged, so the connection is dropped unanswered as
      // fd goes out of scope.
      if (::getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) continue;
      const Peer peer{.Pid = cred.pid, .Uid = cred.uid, .Gid = cred.gid};
      if (!permitted(fd.Get(), peer)) {
        log_.Warn("control: peer refused",
                  {{"uid", peer.Uid}, {"gid", peer.Gid}, {"pid", peer.Pid}});
        WriteWithin(
            fd.Get(),
            ctl::EncodeFailure(ctl::kCodePermission, "control: uid " + std::to_string(peer.Uid) +
                                                         " may not use this socket"),
            Clock::now() + opt_.WriteDeadline);
        continue;
      }
      // The read deadline starts at accept, so slow senders are timed out by the check in the loop
      // above.
      conns.push_back(Conn{.fd = std::move(fd),
                           .peer = peer,
                           .buf = {},
                           .deadline = Clock::now() + opt_.ReadDeadline});
    }
  }
}

}  // namespace ravlin::agent
