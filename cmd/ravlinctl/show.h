// How ravlinctl shows the agent's answers to a person.
#pragma once

#include <string>

#include "internal/base/json.h"

namespace ravlin::ravlinctl {

// The "status" member of a status answer.
std::string FormatStatus(const Json& status);
// The "actions" member of a list answer: one line per action.
std::string FormatList(const Json& actions);
// One line for a hold, block, release, unblock or shield edit that succeeded.
std::string FormatDone(const std::string& target, const Json& body);

}  // namespace ravlin::ravlinctl
