// The agent's local control socket: a Unix-domain stream socket that ravlinctl connects to.
// This file is the transport (who may connect, how much is read, how long anyone may hold a
// connection); what a request does is the RequestHandler's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "cmd/ravlin-agent/ctlproto.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/log.h"

namespace ravlin::agent {

// The process at the other end of a connection, as the kernel recorded it at connect().
struct Peer {
  pid_t Pid = 0;
  uid_t Uid = 0;
  gid_t Gid = 0;
};

// Where a running request writes progress lines. False once the client is gone.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual bool Progress(std::string_view text) = 0;
};

// Carries out one decoded request and returns its final response line (ctl::EncodeSuccess or
// ctl::EncodeFailure). Called on the server's task, one request at a time.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual std::string Handle(std::stop_token stop, const ctl::Request& req, const Peer& peer,
                             ProgressSink& progress) = 0;
};

struct ControlServerOptions {
  std::string Path{};            // the socket
  std::optional<gid_t> Group{};  // members may connect besides root; none: root only
  // From accept to a complete request line; then the connection gets a "timeout" answer.
  std::chrono::milliseconds ReadDeadline{2000};
  // For each response line; a client that does not read is dropped.
  std::chrono::milliseconds WriteDeadline{2000};
  // Connections read at once; further ones wait in the kernel's queue until a slot frees.
  size_t MaxPending = 16;
};

// Serves the socket on one task. Requests are carried out one at a time, in the order their
// lines complete; meanwhile other connections are only read, each into a buffer of at most
// ctl::kMaxRequest bytes, so an idle, slow or hostile client neither delays another beyond the
// request being carried out nor makes memory grow. Peers other than root, the agent's own user
// and members of opt.Group are answered "permission_denied" before anything is read.
class ControlServer {
 public:
  ControlServer(ControlServerOptions opt, RequestHandler& handler, Logger& log);
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Creates the socket's directory when missing (0750; with a group, owned by that group),
  // replaces a stale socket left by an earlier run, and listens with mode 0600 (0660 and the
  // group with a group). An existing directory is changed only when it is private to the
  // agent's user (mode 0700 or 0750), as systemd's RuntimeDirectory is; anything else (/run,
  // /tmp) is left as it is. Fails for a path that is too long, that names something other than
  // a socket, or whose socket another process is serving.
  Error Listen();
  // Serves until `stop` fires. Requires a successful Listen.
  void Run(std::stop_token stop);

  const std::string& Path() const { return opt_.Path; }

 private:
  struct Conn;
  // Reads what has arrived. True when the connection is finished with (closed by the peer,
  // or answered for a request that is too long or not ended by a line feed).
  bool readSome(Conn& c);
  void serve(Conn& c, std::string_view line, std::stop_token stop);
  bool permitted(int fd, const Peer& peer) const;
  Error prepareDir(const std::string& dir);

  // Fixed after construction.
  const ControlServerOptions opt_;
  RequestHandler& handler_;
  Logger& log_;

  Fd listen_;  // set by Listen, then used by the serving task only
};

// Writes all of `data` to the non-blocking socket `fd` within `deadline`. False when the peer
// is gone or does not read in time.
bool WriteWithin(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline);

}  // namespace ravlin::agent
