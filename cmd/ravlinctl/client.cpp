/*
 * Sends one request over the agent's Unix control socket and turns what happens into an Outcome:
 * an exit status, a one-line message and the agent's final JSON body. Call connects and writes the
 * encoded request line. It then reads newline-ended lines, passing progress lines to the callback,
 * until a final line arrives. Connect errors go through ConnectFailure and refusal codes through
 * ExitForCode. An unusable path gives kExitUsage, and the other failures give kExitProtocol:
 * timeout, malformed line, early close, socket or poll errors.
 */
#include "cmd/ravlinctl/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cmd/ravlinctl/cli.h"
#include "internal/base/fd.h"

namespace ravlin::ravlinctl {

namespace {

using SteadyClock = std::chrono::steady_clock;

Outcome fail(int exit, std::string text) { return Outcome{exit, std::move(text), Json()}; }

}  // namespace

// ENOENT and ENOTDIR mean nothing is at the path, and ECONNREFUSED means a socket file that no
// process listens on. Any unlisted errno falls back to kExitProtocol with the system's text.
Outcome ConnectFailure(const std::string& path, int errnum) {
  const std::string why = std::strerror(errnum);
  switch (errnum) {
    case ENOENT:
    case ENOTDIR:
      return fail(kExitNoSocket, "ravlinctl: no control socket at " + path +
                                     " (is ravlin-agent running, with CONTROL_SOCKET set?)");
    case ECONNREFUSED:
      return fail(kExitNotRunning,
                  "ravlinctl: ravlin-agent is not running (nothing serves " + path + ")");
    case EACCES:
    case EPERM:
      return fail(kExitPermission, "ravlinctl: permission denied on " + path +
                                       " (root, or a member of CONTROL_GROUP)");
    case EAGAIN:
    case ETIMEDOUT:
      return fail(kExitProtocol, "ravlinctl: ravlin-agent did not accept the connection in time");
    default:
      return fail(kExitProtocol, "ravlinctl: connect " + path + ": " + why);
  }
}

int ExitForCode(std::string_view code) {
  if (code == ctl::kCodeFailed || code == ctl::kCodeUnavailable) return kExitFailed;
  if (code == ctl::kCodePermission) return kExitPermission;
  if (code == ctl::kCodeInvalidTarget || code == ctl::kCodeInvalidArgument) return kExitInvalid;
  return kExitProtocol;  // the request itself was not understood, or came too slowly
}

Outcome Call(const std::string& path, const ctl::Request& req, std::chrono::milliseconds timeout,
             const std::function<void(std::string_view)>& progress) {
  const auto deadline = SteadyClock::now() + timeout;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path and a terminating NUL, which the zeroed addr supplies. A path of
  // exactly sizeof sun_path bytes is therefore refused too.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return fail(kExitUsage, "ravlinctl: socket path empty or too long: " + path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());

  const Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid())
    return fail(kExitProtocol, std::string("ravlinctl: socket: ") + std::strerror(errno));
  // A full listen queue makes connect() wait; the send timeout bounds that wait.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  // The timeout is split into whole seconds and the remaining microseconds, so 300ms gives tv_sec
  // 0 and tv_usec 300000.
  const timeval tv{
      .tv_sec = static_cast<time_t>(secs.count()),
      .tv_usec = static_cast<suseconds_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(timeout - secs).count())};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return ConnectFailure(path, errno);
  }

  // The agent may answer and close before reading a word (a refused peer): a failed send is
  // not the end, the answer is read all the same.
  const std::string line = ctl::EncodeRequest(req);
  std::string_view rest = line;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a write to a peer that has already closed into an EPIPE error instead of
    // a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd.Get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }

  std::string buf;
  char chunk[65536];
  for (;;) {
    // Every complete line first: progress lines, then the final one.
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      Result<ctl::Response> r = ctl::DecodeResponse(std::string_view(buf).substr(0, nl));
      if (!r) return fail(kExitProtocol, r.error().Text());
      buf.erase(0, nl + 1);
      if (!r->Final) {
        if (progress) progress(r->Progress);
        continue;
      }
      // Anything the agent sent after the final line is left unread.
      if (r->OK) return Outcome{kExitOK, "", std::move(r->Body)};
      return Outcome{ExitForCode(r->Code), "ravlinctl: " + r->Error, std::move(r->Body)};
    }
    // This is reached only once buf holds no newline, so it limits a single unfinished line, not
    // the whole answer.
    if (buf.size() > ctl::kMaxResponseLine) {
      return fail(kExitProtocol, "ravlinctl: the agent's answer is too long");
    }
    // Rounding up keeps a remainder under a millisecond from counting as expired. The message also
    // rounds the timeout up, so 300ms is reported as "within 1s".
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) {
      return fail(kExitProtocol,
                  "ravlinctl: no answer from ravlin-agent within " +
                      FormatDuration(std::chrono::ceil<std::chrono::seconds>(timeout).count()));
    }
    pollfd p{.fd = fd.Get(), .events = POLLIN, .revents = 0};
    // Each wait lasts at most a minute. A poll timeout or EINTR goes back round the loop, so only
    // the deadline check above decides when to give up.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR) {
      return fail(kExitProtocol, std::string("ravlinctl: poll: ") + std::strerror(errno));
    }
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd.Get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // A close before the final line ends the call, and any partial line is dropped.
    if (n <= 0) {
      return fail(kExitProtocol, "ravlinctl: ravlin-agent closed the connection without an answer");
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace ravlin::ravlinctl
