// Starts the mail queue monitor (after the mail shield): it needs no directory of its own.
#include <memory>

#include "cmd/ravlin-agent/agent.h"

namespace ravlin::agent {

void startMailQueue(const Agent& agent, Modules& m, Tasks& tasks) {
  const config::AgentConfig& c = agent.cfg;
  if (!c.QueueEnabled) return;

  mailqueue::Options opt{.EximBin = c.EximBin,
                         .Server = agent.server,
                         .DryRun = c.DryRun,
                         .CooldownMinutes = c.QueueCooldownMinutes,
                         .Status = &agent.status,
                         .Queued = &agent.counts.QueueMessages,
                         .Frozen = &agent.counts.QueueFrozen};
  opt.Rules.PerSenderQueued = c.QueuePerSender;
  opt.Rules.TotalWarn = c.QueueTotalWarn;
  m.mailQueue = std::make_unique<mailqueue::Module>(
      std::move(opt), agent.gov, agent.emit,
      std::make_shared<mailqueue::ExecRunner>(c.ExecutorUseSudo), agent.log);
  // Logged before the task starts, so that a first poll's warning never comes ahead of it.
  agent.log.Info("mailqueue started", {{"exim", c.EximBin}, {"poll_s", c.QueuePollSeconds}});
  const auto period = PeriodOr(c.QueuePollSeconds, kMailQueueDefaultPollSeconds);
  tasks.Start([&queue = *m.mailQueue, period](std::stop_token st) { queue.Run(st, period); });
}

}  // namespace ravlin::agent
