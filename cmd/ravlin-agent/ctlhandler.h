// What each request of the local control socket does: the operator operations through the
// executor and the shield-disable list, exactly as the command channel's commands do them, plus
// the status and the list of actions in force.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "cmd/ravlin-agent/ctlserver.h"
#include "internal/backdoor/module.h"
#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/status.h"
#include "internal/executor/executor.h"
#include "internal/governor/governor.h"

namespace ravlin::agent {

// The longest lifetime a hold or block may be given over the socket: a year and a day. Longer
// blocks are what "permanent" is for.
inline constexpr int64_t kMaxLocalTTLSeconds = 366 * 86400;

// How a module came out of start-up.
struct ModuleState {
  std::string Name{};   // the module's word, as on the status board: "executor", "mailshield"
  std::string State{};  // "running", "disabled" (by its setting) or "not started" (see the log)
};

// The facts of this agent that the status answer reports besides the modules' last runs.
struct ControlInfo {
  std::string Version{};
  std::string Server{};
  bool DryRun = true;
  SysTime Started{};
  std::string Socket{};
  std::string Group{};       // CONTROL_GROUP as configured
  std::string ShieldList{};  // SHIELD_DISABLE_LIST
  std::vector<ModuleState> Modules{};
  Clock Now{};  // empty: the system clock
};

// Serves requests on the server's task. `exec` may be null when the executor could not start:
// holds, blocks, releases, unblocks, quarantines, restores and the lists then answer
// "unavailable"; so does a scan without `scanner` (the web-root scan is off). The governor, the
// board, the scanner and the logger belong to the agent and outlive the handler.
class ControlHandler : public RequestHandler {
 public:
  ControlHandler(ControlInfo info, executor::Executor* exec, const governor::Governor& gov,
                 const StatusBoard& board, Logger& log, backdoor::Module* scanner = nullptr);

  std::string Handle(std::stop_token stop, const ctl::Request& req, const Peer& peer,
                     ProgressSink& progress) override;

  // One answer: its line, and for the journal whether it succeeded and why not.
  struct Reply {
    bool OK = false;
    std::string Line{};
    std::string Err{};
  };

 private:
  Reply status() const;
  Reply list() const;
  Reply holdOrBlock(const ctl::Request& req, const Peer& peer);
  Reply releaseOrUnblock(const ctl::Request& req);
  Reply shield(const ctl::Request& req);
  Reply quarantine(const ctl::Request& req, const Peer& peer);
  Reply quarantineList() const;
  Reply scan(std::stop_token stop, const ctl::Request& req, ProgressSink& progress);
  Json actionJSON(const executor::Action& a, SysTime now) const;

  // Fixed after construction.
  const ControlInfo info_;
  executor::Executor* const exec_;
  const governor::Governor& gov_;
  const StatusBoard& board_;
  Logger& log_;
  backdoor::Module* const scanner_;
  const Clock now_;
};

}  // namespace ravlin::agent
