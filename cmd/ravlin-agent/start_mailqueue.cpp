// Starts the mail queue monitor (after the mail shield): it needs no directory of its own.
#include <memory>

#include "cmd/ravlin-agent/agent.h"
#include "internal/mailqueue/module.h"

namespace ravlin::agent {

void startMailQueue(Agent& agent) {
  const config::AgentConfig& c = agent.cfg;
  if (!c.QueueEnabled) return;

  mailqueue::Options opt{.EximBin = c.EximBin,
                         .Server = agent.server,
                         .DryRun = c.DryRun,
                         .CooldownMinutes = c.QueueCooldownMinutes};
  opt.Rules.PerSenderQueued = c.QueuePerSender;
  opt.Rules.TotalWarn = c.QueueTotalWarn;
  auto mod = std::make_shared<mailqueue::Module>(
      std::move(opt), agent.gov, agent.emit,
      std::make_shared<mailqueue::ExecRunner>(c.ExecutorUseSudo), agent.log);
  agent.keep.push_back(mod);
  // Logged before the task starts, so that a first poll's warning never comes ahead of it.
  agent.log.Info("mailqueue started", {{"exim", c.EximBin}, {"poll_s", c.QueuePollSeconds}});
  agent.tasks.Start([mod, period = PeriodOr(c.QueuePollSeconds, 180)](std::stop_token st) {
    mod->Run(st, period);
  });
}

}  // namespace ravlin::agent
