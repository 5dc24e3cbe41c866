// Starts the web-root scan, the last of the agent's modules.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ravlin-agent/agent.h"
#include "internal/backdoor/module.h"
#include "internal/base/files.h"
#include "internal/base/text.h"

namespace ravlin::agent {
namespace {

constexpr int64_t kBackdoorDefaultPollSeconds = 60;

}  // namespace

void startBackdoor(Agent& agent) {
  // The rules are compiled at start-up, so a broken pattern stops the program here.
  backdoor::InitSignatures();
  const config::AgentConfig& cfg = agent.cfg;
  if (!cfg.BackdoorEnabled) return;
  if (Error err = MkdirAll(cfg.BackdoorStateDir); !err.Ok()) {
    agent.log.Warn("backdoor: cannot create state dir; module disabled", {{"err", err}});
    return;
  }
  std::shared_ptr<backdoor::Module> module =
      backdoor::Module::New({.Roots = SplitFields(cfg.BackdoorRoots),
                             .MaxFileKB = cfg.BackdoorMaxFileKB,
                             .SeenTTLDays = cfg.BackdoorSeenTTLDays,
                             .Server = agent.server,
                             .StatePath = cfg.BackdoorStateDir + "/state.json"},
                            agent.gov, agent.emit, agent.log);
  const auto period = PeriodOr(cfg.BackdoorPollSeconds, kBackdoorDefaultPollSeconds);
  agent.tasks.Start([module, period](std::stop_token stop) { module->Run(stop, period); });
  agent.log.Info("backdoor watcher started",
                 {{"roots", cfg.BackdoorRoots}, {"poll_s", cfg.BackdoorPollSeconds}});
  agent.keep.push_back(std::move(module));
}

}  // namespace ravlin::agent
