#include "internal/base/status.h"

namespace ravlin {

void StatusBoard::Post(std::string_view task, std::string_view result, std::string detail) {
  const SysTime at = now_();
  std::lock_guard lock(mu_);
  for (LastRun& r : runs_) {
    if (r.Task != task) continue;
    r.At = at;
    r.Result = result;
    r.Detail = std::move(detail);
    ++r.Runs;
    return;
  }
  runs_.push_back(LastRun{.Task = std::string(task),
                          .At = at,
                          .Result = std::string(result),
                          .Detail = std::move(detail),
                          .Runs = 1});
}

std::string Counted(int64_t n, std::string_view noun) {
  std::string out = std::to_string(n);
  out += ' ';
  out += noun;
  if (n != 1) out += 's';
  return out;
}

std::vector<LastRun> StatusBoard::Snapshot() const {
  std::lock_guard lock(mu_);
  return runs_;
}

}  // namespace ravlin
