// What -status prints.
#pragma once

#include <string>
#include <string_view>

namespace ravlin::agent {

struct StatusReading {
  bool Available = false;  // the load and memory files could be read
  double Load1 = 0;
  double NormLoad1 = 0;
  int CPUs = 0;
  double MemFreeFrac = -1;    // negative: unknown
  bool HeavyAllowed = false;  // the governor's answer for heavy work (the web-root scan)
  std::string_view Reason;
};

// Two lines. The first, kept as scripts read it:
//   server=web01 available=true load1=0.42 norm=0.11 cpus=4 mem_free=63.2%
// ("available" says whether the reading could be taken, not whether work may run). The second
// says what the reading means for work right now, as the heartbeat does:
//   heavy_work_allowed=false reason="load above hard ceiling; deferring"
std::string StatusText(std::string_view server, const StatusReading& r);

}  // namespace ravlin::agent
