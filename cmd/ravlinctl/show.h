// How ravlinctl shows the agent's answers to a person.
#pragma once

#include <string>

#include "internal/base/json.h"

namespace ravlin::ravlinctl {

// The "status" member of a status answer.
std::string FormatStatus(const Json& status);
// The "actions" member of a list answer: one line per action.
std::string FormatList(const Json& actions);
// One line for a hold, block, release, unblock, shield edit, quarantine or restore that
// succeeded.
std::string FormatDone(const std::string& target, const Json& body);
// The "quarantined" and "problems" members of a quarantine-list answer.
std::string FormatQuarantined(const Json& records, const Json& problems);
// A scan's answer: one line per web shell found, then the counts.
std::string FormatScan(const Json& body);

}  // namespace ravlin::ravlinctl
