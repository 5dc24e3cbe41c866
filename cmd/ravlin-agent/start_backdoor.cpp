// The web-root scan: built before the mail shield (which asks it for incident scans), started
// last of the agent's modules.
#include "cmd/ravlin-agent/agent.h"
#include "internal/base/files.h"
#include "internal/base/text.h"

namespace ravlin::agent {

void prepareBackdoor(const Agent& agent, Modules& m) {
  // The rules are compiled at start-up, so a broken pattern stops the program here.
  backdoor::InitSignatures();
  const config::AgentConfig& cfg = agent.cfg;
  if (!cfg.BackdoorEnabled) return;
  if (Error err = MkdirAll(cfg.BackdoorStateDir); !err.Ok()) {
    agent.log.Warn("backdoor: cannot create state dir; module disabled", {{"err", err}});
    return;
  }
  m.allow = std::make_unique<backdoor::AllowFile>(
      backdoor::AllowFileOptions{
          .Path = cfg.AllowPath,
          .Module = "backdoor",
          .Server = agent.server,
          .Allowed = &agent.counts.Shared.FilesAllowed.With({"ravlin-agent"})},
      &agent.emit, agent.log);
  m.backdoor = backdoor::Module::New({.Roots = SplitFields(cfg.BackdoorRoots),
                                      .MaxFileKB = cfg.BackdoorMaxFileKB,
                                      .SeenTTLDays = cfg.BackdoorSeenTTLDays,
                                      .Server = agent.server,
                                      .StatePath = cfg.BackdoorStateDir + "/state.json",
                                      .RulesExtended = cfg.RulesExtended,
                                      .Status = &agent.status,
                                      .FilesInspected = &agent.counts.FilesInspected,
                                      .ScanSeconds = &agent.counts.ScanDuration,
                                      .Homes = cfg.BackdoorHomes},
                                     agent.gov, agent.emit, agent.log, m.allow.get());
}

void startBackdoor(const Agent& agent, Modules& m, Tasks& tasks) {
  if (!m.backdoor) return;
  const config::AgentConfig& cfg = agent.cfg;
  const auto period = PeriodOr(cfg.BackdoorPollSeconds, kBackdoorDefaultPollSeconds);
  tasks.Start([&scan = *m.backdoor, period](std::stop_token stop) { scan.Run(stop, period); });
  agent.log.Info("backdoor watcher started",
                 {{"roots", cfg.BackdoorRoots}, {"poll_s", cfg.BackdoorPollSeconds}});
}

}  // namespace ravlin::agent
