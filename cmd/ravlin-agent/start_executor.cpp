// The enforcement executor: built right after the findings log, before the modules that use it.
#include <memory>

#include "cmd/ravlin-agent/agent.h"
#include "internal/base/files.h"
#include "internal/executor/executor.h"
#include "internal/executor/runner.h"

namespace ravlin::agent {

executor::Executor* startExecutor(Agent& agent) {
  const config::AgentConfig& cfg = agent.cfg;
  if (Error err = MkdirAll(cfg.ExecutorStateDir); !err.Ok()) {
    agent.log.Warn("executor: cannot create state dir; controller disabled",
                   {{"dir", cfg.ExecutorStateDir}, {"err", err}});
    return nullptr;
  }
  auto runner = std::make_shared<executor::SudoRunner>();
  runner->Sudo = cfg.ExecutorUseSudo;
  auto exec = std::make_shared<executor::Executor>(
      executor::Options{.DryRun = cfg.DryRun,
                        .CSFBin = cfg.CSFBin,
                        .HeldPath = cfg.HeldAccountsPath,
                        .ActivePath = cfg.ExecutorStateDir + "/active.json",
                        .Server = agent.server},
      runner, &agent.emit, agent.log);
  const std::chrono::seconds period = PeriodOr(cfg.ExecutorPollSeconds, 15);
  agent.tasks.Start([e = exec.get(), period](std::stop_token stop) { e->Run(stop, period); });
  agent.log.Info("executor started",
                 {{"dry_run", cfg.DryRun}, {"held_file", cfg.HeldAccountsPath}});
  agent.keep.push_back(exec);
  return exec.get();
}

}  // namespace ravlin::agent
