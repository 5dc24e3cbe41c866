// The hold self-check: right after the executor, and again after every write of the
// held-accounts file, whether Exim's user and group can read that file.
#include <memory>

#include "cmd/ravlin-agent/agent.h"
#include "internal/base/process.h"
#include "internal/executor/executor.h"
#include "internal/executor/holdcheck.h"

namespace ravlin::agent {
namespace {

// EXIM_USER and EXIM_GROUP when both are set; otherwise Exim's own answer, asked the way the
// agent runs exim (through "sudo -n" when EXECUTOR_USE_SUDO is set).
Result<executor::EximIdentity> eximIdentity(const config::AgentConfig& cfg) {
  if (!cfg.EximUser.empty() && !cfg.EximGroup.empty()) {
    return executor::ResolveEximIdentity(cfg.EximUser, cfg.EximGroup);
  }
  if (!cfg.EximUser.empty() || !cfg.EximGroup.empty()) {
    return Fail(Error("executor: set both EXIM_USER and EXIM_GROUP, or neither"));
  }
  RunOptions opt;
  opt.Timeout = std::chrono::seconds(10);
  opt.Sudo = cfg.ExecutorUseSudo;
  RunResult r = RunCommand({}, {cfg.EximBin, "-bP", "exim_user", "exim_group"}, opt);
  if (!r.Err.Ok()) {
    return Fail(Error::Wrap("executor: " + cfg.EximBin + " -bP: " + r.Err.Text(), r.Err));
  }
  return executor::ParseEximIdentity(r.Output);
}

}  // namespace

void startHoldCheck(const Agent& agent, Modules& m) {
  if (!m.exec) return;
  const config::AgentConfig& cfg = agent.cfg;
  Result<executor::EximIdentity> who = eximIdentity(cfg);
  if (!who) {
    agent.log.Warn("executor: cannot check that Exim can read the held-accounts file",
                   {{"file", cfg.HeldAccountsPath}, {"err", who.error()}});
    return;
  }
  m.holdCheck = std::make_unique<executor::HoldCheck>(
      executor::HoldCheckOptions{
          .HeldPath = cfg.HeldAccountsPath, .Exim = *who, .Server = agent.server},
      &agent.emit, agent.log);
  if (m.holdCheck->Check().empty()) {
    agent.log.Info(
        "hold check passed",
        {{"file", cfg.HeldAccountsPath}, {"exim_user", who->User}, {"exim_group", who->Group}});
  }
  m.exec->OnHeldWritten([&c = *m.holdCheck] { c.Check(); });
}

}  // namespace ravlin::agent
