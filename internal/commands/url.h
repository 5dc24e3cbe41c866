// The control server's URL as the agent checks it without an HTTP library.
#pragma once

#include <string>

namespace ravlin::commands {

// localhost (any case), 127.0.0.0/8 in dotted form, or ::1.
bool IsLoopbackHost(const std::string& host);

}  // namespace ravlin::commands
