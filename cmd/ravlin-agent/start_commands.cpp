// The command channel and its actor: started only with a control URL, an identity, a secret
// and an executor to act on.
#include <memory>

#include "cmd/ravlin-agent/actor.h"
#include "cmd/ravlin-agent/agent.h"
#include "internal/commands/commands.h"
#include "internal/executor/executor.h"

namespace ravlin::agent {

namespace {

constexpr int64_t kDefaultCommandsPollSeconds = 30;

// The executor seen through the four operations the actor needs.
class ExecutorOps : public OperatorOps {
 public:
  explicit ExecutorOps(executor::Executor& exec) : exec_(exec) {}
  Error BlockIP(const std::string& ip, const std::string& reason, bool permanent) override {
    return exec_.BlockIP(ip, reason, permanent);
  }
  Error HoldMail(const std::string& account) override { return exec_.HoldMail(account); }
  Error UnblockIP(const std::string& ip) override { return exec_.UnblockIP(ip); }
  Error MailRelease(const std::string& account) override { return exec_.MailRelease(account); }

 private:
  executor::Executor& exec_;
};

}  // namespace

void startCommands(Agent& agent, executor::Executor* exec) {
  const config::AgentConfig& cfg = agent.cfg;
  if (cfg.ControlURL.empty() || cfg.ServerID.empty() || cfg.HMACSecret.empty()) {
    agent.log.Info("command channel disabled (set CONTROL_URL/SERVER_ID/HMAC_SECRET to enable)");
    return;
  }
  if (exec == nullptr) {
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

  auto ops = std::make_shared<ExecutorOps>(*exec);
  auto actor = std::make_shared<cmdActor>(*ops, cfg.ShieldDisableList, agent.log);
  governor::Governor& gov = agent.gov;
  auto poller = std::make_shared<commands::Poller>(
      commands::PollerOptions{.URL = cfg.ControlURL,
                              .ServerID = cfg.ServerID,
                              .Secret = cfg.HMACSecret,
                              .Load = [&gov] { return gov.Last().NormLoad1; }},
      *actor, agent.log);
  agent.keep.push_back(ops);
  agent.keep.push_back(actor);
  agent.keep.push_back(poller);

  const auto period = PeriodOr(cfg.CommandsPollSeconds, kDefaultCommandsPollSeconds);
  agent.log.Info("command channel started", {{"url", commands::RedactURL(cfg.ControlURL)},
                                             {"poll_s", cfg.CommandsPollSeconds}});
  // The task holds what the poller uses, whatever happens to `keep` first.
  agent.tasks.Start([poller, actor, ops, period](std::stop_token stop) {
    poller->Run(stop, period);
  });
}

}  // namespace ravlin::agent
