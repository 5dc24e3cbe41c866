// The metrics file for node_exporter's textfile collector: started after every module, since
// its writes read the gauges that the executor and the scan keep themselves.
#include <map>

#include "cmd/ravlin-agent/agent.h"

namespace ravlin::agent {

namespace {

// Read from their owners rather than counted beside them: both survive a restart in the
// owners' state files, so the first file after a restart already shows the holds in force and
// the last complete scan.
void refreshGauges(const metrics::AgentFamilies& counts, const Modules& m) {
  if (m.exec) {
    std::map<std::string, int64_t> inForce{{std::string(executor::kIPBlock), 0},
                                           {std::string(executor::kMailHold), 0}};
    for (const executor::Action& a : m.exec->Active()) ++inForce[a.Kind];
    for (const auto& [kind, n] : inForce) {
      counts.ActionsInForce.With({kind}).Set(static_cast<double>(n));
    }
  }
  if (m.backdoor) counts.LastCompleteScan.Set(static_cast<double>(m.backdoor->LastScan()));
}

}  // namespace

std::jthread startMetrics(const Agent& agent, const Modules& m, const metrics::Registry& reg) {
  const std::string& path = agent.cfg.MetricsPath;
  if (path.empty()) return {};
  agent.log.Info("metrics file started", {{"path", path}});
  return std::jthread([&agent, &m, &reg, &path](std::stop_token stop) {
    metrics::RunWriter(stop, reg, path, metrics::kWritePeriod, agent.log, "agent",
                       [&] { refreshGauges(agent.counts, m); });
  });
}

}  // namespace ravlin::agent
