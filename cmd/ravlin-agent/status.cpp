#include "cmd/ravlin-agent/status.h"

#include <cstdio>

#include "internal/base/quote.h"

namespace ravlin::agent {

std::string StatusText(std::string_view server, const StatusReading& r) {
  char buf[160];
  std::snprintf(buf, sizeof buf, " available=%s load1=%.2f norm=%.2f cpus=%d mem_free=%.1f%%\n",
                r.Available ? "true" : "false", r.Load1, r.NormLoad1, r.CPUs,
                r.MemFreeFrac < 0 ? -1.0 : r.MemFreeFrac * 100);
  return "server=" + std::string(server) + buf +
         "heavy_work_allowed=" + (r.HeavyAllowed ? "true" : "false") +
         " reason=" + Quote(r.Reason) + "\n";
}

}  // namespace ravlin::agent
