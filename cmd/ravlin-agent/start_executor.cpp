// The enforcement executor: built right after the findings log, before the modules that use it.
#include <memory>

#include "cmd/ravlin-agent/agent.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/executor/runner.h"

namespace ravlin::agent {

std::vector<std::string> QuarantineRoots(const config::AgentConfig& cfg) {
  std::vector<std::string> roots = SplitFields(cfg.BackdoorRoots);
  if (roots.empty()) roots.push_back("/home");
  return roots;
}

void startExecutor(const Agent& agent, Modules& m, Tasks& tasks) {
  const config::AgentConfig& cfg = agent.cfg;
  if (Error err = MkdirAll(cfg.ExecutorStateDir); !err.Ok()) {
    agent.log.Warn("executor: cannot create state dir; controller disabled",
                   {{"dir", cfg.ExecutorStateDir}, {"err", err}});
    return;
  }
  auto runner = std::make_shared<executor::SudoRunner>();
  runner->Sudo = cfg.ExecutorUseSudo;
  m.exec = std::make_unique<executor::Executor>(
      executor::Options{.DryRun = cfg.DryRun,
                        .CSFBin = cfg.CSFBin,
                        .HeldPath = cfg.HeldAccountsPath,
                        .ActivePath = cfg.ExecutorStateDir + "/active.json",
                        .Server = agent.server,
                        .Status = &agent.status,
                        .Audited = &agent.counts.Actions,
                        .Quarantine = {.Dir = cfg.QuarantineDir, .Roots = QuarantineRoots(cfg)}},
      std::move(runner), &agent.emit, agent.log);
  const auto period = PeriodOr(cfg.ExecutorPollSeconds, kExecutorDefaultPollSeconds);
  tasks.Start([&e = *m.exec, period](std::stop_token stop) { e.Run(stop, period); });
  agent.log.Info("executor started",
                 {{"dry_run", cfg.DryRun}, {"held_file", cfg.HeldAccountsPath}});
}

}  // namespace ravlin::agent
