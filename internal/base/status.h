// What each long-lived task did last, for an operator's status query. Counters belong to the
// metrics; this keeps one line per task: when it last ran and how that run ended.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"

namespace ravlin {

// How one run of a task ended.
inline constexpr std::string_view kRunOK = "ok";
inline constexpr std::string_view kRunDeferred = "deferred";  // the governor held it back
inline constexpr std::string_view kRunFailed = "failed";

struct LastRun {
  std::string Task{};    // "mailshield", "executor", ...
  SysTime At{};          // when the run ended
  std::string Result{};  // kRunOK, kRunDeferred or kRunFailed
  std::string Detail{};  // one short phrase: "2 trips", the error's text
  uint64_t Runs = 0;     // runs posted since start-up
};

// One entry per task, kept in the order tasks first posted. Thread-safe: each task posts after
// every run, while any task reads. Memory stays bounded by the number of task names.
class StatusBoard {
 public:
  explicit StatusBoard(Clock now = nullptr) : now_(OrSystemClock(std::move(now))) {}
  StatusBoard(const StatusBoard&) = delete;
  StatusBoard& operator=(const StatusBoard&) = delete;

  void Post(std::string_view task, std::string_view result, std::string detail);
  std::vector<LastRun> Snapshot() const;

 private:
  const Clock now_;

  mutable std::mutex mu_;
  std::vector<LastRun> runs_;  // guarded by mu_; a handful of tasks, so a linear search
};

// "1 trip", "2 trips": a count and its noun for a detail.
std::string Counted(int64_t n, std::string_view noun);

// Posts to `board` when there is one: the modules' boards are optional.
inline void PostRun(StatusBoard* board, std::string_view task, std::string_view result,
                    std::string detail) {
  if (board != nullptr) board->Post(task, result, std::move(detail));
}

}  // namespace ravlin
