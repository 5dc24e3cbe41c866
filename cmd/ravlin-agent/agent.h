// The agent's shared objects, the owners of its modules and the start of each module (one file
// per module beside main).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/ravlin-agent/actor.h"
#include "cmd/ravlin-agent/ctlhandler.h"
#include "cmd/ravlin-agent/ctlserver.h"
#include "internal/backdoor/module.h"
#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/base/status.h"
#include "internal/base/tasks.h"
#include "internal/commands/commands.h"
#include "internal/config/config.h"
#include "internal/executor/executor.h"
#include "internal/executor/holdcheck.h"
#include "internal/finding/finding.h"
#include "internal/governor/governor.h"
#include "internal/mailqueue/module.h"
#include "internal/mailshield/mailshield.h"
#include "internal/metrics/families.h"

namespace ravlin::agent {

// Each module's period when its configured number of seconds is below 1.
inline constexpr int64_t kExecutorDefaultPollSeconds = 15;
inline constexpr int64_t kMailShieldDefaultPollSeconds = 60;
inline constexpr int64_t kMailQueueDefaultPollSeconds = 180;
inline constexpr int64_t kCommandsDefaultPollSeconds = 30;
inline constexpr int64_t kBackdoorDefaultPollSeconds = 60;

// A period in seconds, or `fallback` seconds when the configured value is below 1.
inline std::chrono::seconds PeriodOr(int64_t configured, int64_t fallback) {
  return std::chrono::seconds(configured < 1 ? fallback : configured);
}

// The objects every module shares; all belong to run() and outlive every module.
struct Agent {
  const config::AgentConfig& cfg;
  const std::string& server;
  Logger& log;
  governor::Governor& gov;
  finding::Emitter& emit;
  StatusBoard& status;  // where each module posts its runs
  SysTime started;
  std::string_view version;
  const metrics::AgentFamilies& counts;  // the hooks each module is handed
};

// Owns every module and adapter the agent starts, in start order; a member stays empty when its
// module is disabled. run() declares it before its Tasks, so that every task is joined before
// anything a task uses is destroyed, and tasks refer to these owners by reference.
struct Modules {
  std::unique_ptr<executor::Executor> exec;
  std::unique_ptr<executor::HoldCheck> holdCheck;  // called by exec after each held-file write
  std::unique_ptr<mailshield::Holder> holder;      // the executor as the mail shield's Holder
  // Built before the mail shield, which hands its trips to it; its task starts last.
  std::unique_ptr<backdoor::AllowFile> allow;
  std::unique_ptr<backdoor::Module> backdoor;
  std::unique_ptr<mailshield::TripObserver> incidents;  // the backdoor scan as the shield's observer
  std::unique_ptr<mailshield::Module> mailShield;
  std::unique_ptr<mailqueue::Module> mailQueue;
  std::unique_ptr<OperatorOps> ops;  // the executor as the command actor's operations
  std::unique_ptr<cmdActor> actor;
  std::unique_ptr<commands::Poller> poller;
  std::unique_ptr<ControlHandler> controlHandler;
  std::unique_ptr<ControlServer> control;  // the local socket of ravlinctl
};

// The directories below which files may be quarantined and scanned on demand: BACKDOOR_ROOTS,
// as the scheduled scan reads it ("/home" when empty).
std::vector<std::string> QuarantineRoots(const config::AgentConfig& cfg);

// Each follows the module's start rules: creates its directory (0750), logs its start line or
// the WARN that disables it, fills its owners in `m` and starts its task on `tasks` with the
// configured period (or the default above). startMailShield and startCommands use m.exec when
// the executor was started.
void startExecutor(const Agent& agent, Modules& m, Tasks& tasks);
// Checks that Exim can read the held-accounts file, now and after every write by m.exec (none
// when the executor was not started). Starts no task.
void startHoldCheck(const Agent& agent, Modules& m);
// Builds the allow-list and the web-root scan (m.allow, m.backdoor) without starting its task,
// so that the mail shield can hand it the accounts it trips on.
void prepareBackdoor(const Agent& agent, Modules& m);
void startMailShield(const Agent& agent, Modules& m, Tasks& tasks);
void startMailQueue(const Agent& agent, Modules& m, Tasks& tasks);
void startCommands(const Agent& agent, Modules& m, Tasks& tasks);
// Starts the task of the scan prepareBackdoor built, if any.
void startBackdoor(const Agent& agent, Modules& m, Tasks& tasks);
// Last: the status it serves reports how every module above came out of start-up.
void startControl(const Agent& agent, Modules& m, Tasks& tasks);
// With METRICS_PATH set, writes `reg` there on a thread of its own, reading the gauges that the
// modules keep themselves at each write; otherwise returns an empty thread. The thread is not
// one of the Tasks: run() stops it after the modules' tasks, so that its last write has their
// final counts, and declares it after its Tasks.
std::jthread startMetrics(const Agent& agent, const Modules& m, const metrics::Registry& reg);

}  // namespace ravlin::agent
