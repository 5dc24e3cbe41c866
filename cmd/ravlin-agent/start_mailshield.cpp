// The mail shield's start: its state directory, its settings from the agent configuration, and
// its task, and the executor as its Holder when the agent has one.
#include <memory>

#include "cmd/ravlin-agent/agent.h"
#include "internal/base/files.h"

namespace ravlin::agent {

namespace {

// Serves the mail shield's hold requests from the executor; neither library links the other.
class ExecutorHolder : public mailshield::Holder {
 public:
  explicit ExecutorHolder(executor::Executor& exec) : exec_(exec) {}
  mailshield::HoldResult RequestMailHold(const std::string& account, const std::string& reason,
                                         const std::string& severity,
                                         std::chrono::nanoseconds ttl) override {
    // A name the executor refuses stays refused: asking again at every poll cannot help.
    return {exec_.RequestMailHold(account, reason, severity, ttl), executor::ValidAccount(account)};
  }

 private:
  executor::Executor& exec_;
};

// Hands each trip to the web-root scan, which queues a scan of the account's trees.
class BackdoorIncidents : public mailshield::TripObserver {
 public:
  explicit BackdoorIncidents(backdoor::Module& scan) : scan_(scan) {}
  void Tripped(const std::string& account, const std::string& findingID,
               const std::string& severity) override {
    scan_.RequestIncidentScan({.Account = account, .ID = findingID, .Severity = severity});
  }

 private:
  backdoor::Module& scan_;
};

}  // namespace

void startMailShield(const Agent& agent, Modules& m, Tasks& tasks) {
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
                          .DryRun = cfg.DryRun,
                          .Status = &agent.status,
                          .LogLines = &agent.counts.MailLogLines,
                          .LogBytes = &agent.counts.MailLogBytes};
  opt.Rules.HourlyThreshold = cfg.MailHourlyThreshold;
  opt.Rules.ColdStartBaselinePerDay = cfg.MailColdStartBaseline;
  opt.Rules.ColdStartTrigger = cfg.MailColdStartTrigger;
  opt.Rules.UniqueRcptThreshold = cfg.MailUniqueRcptThreshold;
  opt.Rules.HoldSeconds = cfg.MailHoldSeconds;
  opt.Rules.CooldownMinutes = cfg.MailCooldownMinutes;

  // Without an executor the shield only reports.
  if (m.exec) m.holder = std::make_unique<ExecutorHolder>(*m.exec);
  if (m.backdoor) m.incidents = std::make_unique<BackdoorIncidents>(*m.backdoor);
  m.mailShield = std::make_unique<mailshield::Module>(std::move(opt), agent.gov, agent.emit,
                                                      m.holder.get(), agent.log,
                                                      m.incidents.get());
  const auto period = PeriodOr(cfg.MailPollSeconds, kMailShieldDefaultPollSeconds);
  tasks.Start(
      [&shield = *m.mailShield, period](std::stop_token stop) { shield.Run(stop, period); });
  agent.log.Info(
      "mailshield started",
      {{"log", cfg.MailLogPath}, {"poll_s", cfg.MailPollSeconds}, {"dry_run", cfg.DryRun}});
}

}  // namespace ravlin::agent
