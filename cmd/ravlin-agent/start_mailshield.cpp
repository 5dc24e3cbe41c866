// The mail shield's start: its state directory, its settings from the agent configuration, and
// its task, and the executor as its Holder when the agent has one.
#include <memory>

#include "cmd/ravlin-agent/agent.h"
#include "internal/base/files.h"
#include "internal/executor/executor.h"
#include "internal/mailshield/mailshield.h"

namespace ravlin::agent {

namespace {

// Serves the mail shield's hold requests from the executor; neither library links the other.
class ExecutorHolder : public mailshield::Holder {
 public:
  explicit ExecutorHolder(executor::Executor& exec) : exec_(exec) {}
  Error RequestMailHold(const std::string& account, const std::string& reason,
                        const std::string& severity, std::chrono::nanoseconds ttl) override {
    return exec_.RequestMailHold(account, reason, severity, ttl);
  }

 private:
  executor::Executor& exec_;
};

}  // namespace

void startMailShield(Agent& agent, executor::Executor* exec) {
  const config::AgentConfig& cfg = agent.cfg;
  if (!cfg.MailEnabled) return;
  if (Error err = MkdirAll(cfg.MailStateDir); !err.Ok()) {
    agent.log.Warn("mailshield: cannot create state dir; module disabled",
                   {{"dir", cfg.MailStateDir}, {"err", err}});
    return;
  }
  mailshield::Options opt{.LogPath = cfg.MailLogPath,
                          .OffsetPath = cfg.MailStateDir + "/offset",
                          .StatePath = cfg.MailStateDir + "/state.json",
                          .Server = agent.server,
                          .DryRun = cfg.DryRun};
  opt.Rules.HourlyThreshold = cfg.MailHourlyThreshold;
  opt.Rules.ColdStartBaselinePerDay = cfg.MailColdStartBaseline;
  opt.Rules.ColdStartTrigger = cfg.MailColdStartTrigger;
  opt.Rules.UniqueRcptThreshold = cfg.MailUniqueRcptThreshold;
  opt.Rules.HoldSeconds = cfg.MailHoldSeconds;
  opt.Rules.CooldownMinutes = cfg.MailCooldownMinutes;

  // Without an executor the shield only reports.
  std::shared_ptr<ExecutorHolder> holder;
  if (exec != nullptr) {
    holder = std::make_shared<ExecutorHolder>(*exec);
    agent.keep.push_back(holder);
  }

  auto module = std::make_shared<mailshield::Module>(std::move(opt), agent.gov, agent.emit,
                                                     holder.get(), agent.log);
  const auto period = PeriodOr(cfg.MailPollSeconds, 60);
  agent.tasks.Start([module, period](std::stop_token stop) { module->Run(stop, period); });
  agent.keep.push_back(module);
  agent.log.Info(
      "mailshield started",
      {{"log", cfg.MailLogPath}, {"poll_s", cfg.MailPollSeconds}, {"dry_run", cfg.DryRun}});
}

}  // namespace ravlin::agent
