// Starts the web-root scan, the last of the agent's modules.
#include "cmd/ravlin-agent/agent.h"
#include "internal/base/files.h"
#include "internal/base/text.h"

namespace ravlin::agent {

void startBackdoor(const Agent& agent, Modules& m, Tasks& tasks) {
  // The rules are compiled at start-up, so a broken pattern stops the program here.
  backdoor::InitSignatures();
  const config::AgentConfig& cfg = agent.cfg;
  if (!cfg.BackdoorEnabled) return;
  if (Error err = MkdirAll(cfg.BackdoorStateDir); !err.Ok()) {
    agent.log.Warn("backdoor: cannot create state dir; module disabled", {{"err", err}});
    return;
  }
  m.backdoor = backdoor::Module::New({.Roots = SplitFields(cfg.BackdoorRoots),
                                      .MaxFileKB = cfg.BackdoorMaxFileKB,
                                      .SeenTTLDays = cfg.BackdoorSeenTTLDays,
                                      .Server = agent.server,
                                      .StatePath = cfg.BackdoorStateDir + "/state.json",
                                      .RulesExtended = cfg.RulesExtended,
                                      .Status = &agent.status,
                                      .FilesInspected = &agent.counts.FilesInspected,
                                      .ScanSeconds = &agent.counts.ScanDuration},
                                     agent.gov, agent.emit, agent.log);
  const auto period = PeriodOr(cfg.BackdoorPollSeconds, kBackdoorDefaultPollSeconds);
  tasks.Start([&scan = *m.backdoor, period](std::stop_token stop) { scan.Run(stop, period); });
  agent.log.Info("backdoor watcher started",
                 {{"roots", cfg.BackdoorRoots}, {"poll_s", cfg.BackdoorPollSeconds}});
}

}  // namespace ravlin::agent
