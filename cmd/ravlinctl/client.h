// The client side of the local control socket: one request, its answer, and the exit status
// that the outcome deserves.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "cmd/ravlin-agent/ctlproto.h"
#include "internal/base/json.h"

namespace ravlin::ravlinctl {

struct Outcome {
  int Exit = 0;         // kExitOK or why not
  std::string Error{};  // one line for the user when Exit is not kExitOK
  Json Body{};          // the final answer of the agent (also of a refusal)
};

// The exit status for a connect() error on the socket at `path`, and its message.
Outcome ConnectFailure(const std::string& path, int errnum);
// The exit status for the code of a failed answer.
int ExitForCode(std::string_view code);

// Sends `req` to the agent at `path` and reads its answer; `progress` gets the text of each
// progress line. Everything, connecting included, ends by `timeout`.
Outcome Call(const std::string& path, const ctl::Request& req, std::chrono::milliseconds timeout,
             const std::function<void(std::string_view)>& progress);

}  // namespace ravlin::ravlinctl
