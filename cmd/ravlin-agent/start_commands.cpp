// The command channel and its actor: started only with a control URL, an identity, a secret
// and an executor to act on.
#include <memory>

#include "cmd/ravlin-agent/agent.h"
#include "cmd/ravlin-agent/executor_ops.h"

namespace ravlin::agent {

void startCommands(const Agent& agent, Modules& m, Tasks& tasks) {
  const config::AgentConfig& cfg = agent.cfg;
  if (cfg.ControlURL.empty() || cfg.ServerID.empty() || cfg.HMACSecret.empty()) {
    agent.log.Info("command channel disabled (set CONTROL_URL/SERVER_ID/HMAC_SECRET to enable)");
    return;
  }
  if (!m.exec) {
    agent.log.Warn("commands: executor unavailable; command channel disabled");
    return;
  }
  // Replies are not signed: over plain http anyone on the path could send commands to a root
  // daemon, so only https is taken, or http that never leaves the machine.
  if (Error err = commands::CheckURL(cfg.ControlURL); !err.Ok()) {
    agent.log.Error("commands: control URL refused; command channel disabled",
                    {{"url", commands::RedactURL(cfg.ControlURL)}, {"err", err}});
    return;
  }

  m.ops = std::make_unique<ExecutorOps>(*m.exec);
  m.actor = std::make_unique<cmdActor>(*m.ops, cfg.ShieldDisableList, agent.log);
  governor::Governor& gov = agent.gov;
  m.poller = std::make_unique<commands::Poller>(
      commands::PollerOptions{.URL = cfg.ControlURL,
                              .ServerID = cfg.ServerID,
                              .Secret = cfg.HMACSecret,
                              .Load = [&gov] { return gov.Last().NormLoad1; },
                              // Each poll runs in a short-lived program that gives up root:
                              // TLS stays out of this process (and out of its memory).
                              .Client = commands::NewFetchClient(
                                  {.Program = cfg.FetchBin, .User = cfg.FetchUser}),
                              .Status = &agent.status,
                              .Polls = &agent.counts.CommandPolls,
                              .Failures = &agent.counts.CommandPollFailures},
      *m.actor, agent.log);

  agent.log.Info("command channel started", {{"url", commands::RedactURL(cfg.ControlURL)},
                                             {"poll_s", cfg.CommandsPollSeconds}});
  const auto period = PeriodOr(cfg.CommandsPollSeconds, kCommandsDefaultPollSeconds);
  tasks.Start([&poller = *m.poller, period](std::stop_token stop) { poller.Run(stop, period); });
}

}  // namespace ravlin::agent
