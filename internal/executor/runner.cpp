#include "internal/executor/runner.h"

#include <stop_token>

#include "internal/base/process.h"

namespace ravlin::executor {

Error SudoRunner::Run(std::chrono::steady_clock::time_point deadline, const std::string& program,
                      const std::vector<std::string>& args) {
  // No stop token: shutting the agent down never kills a running csf, only its deadline does.
  // csf rewrites csf.deny and then the iptables rules one by one; killed half-way it leaves the
  // firewall half-written, and its own error path can flush it to ACCEPT. A run is bounded by
  // kStepTimeout anyway, and a csf still running when the agent's process ends is not taken
  // along: it finishes what it started.
  return RunProgram(std::stop_token{}, program, args,
                    {.Timeout = TimeUntil(deadline),
                     .Sudo = Sudo,
                     .SudoPath = SudoPath,
                     .MaxOutput = MaxOutput})
      .Err;
}

}  // namespace ravlin::executor
