// ravlinctl report: a summary of the findings file for a person deciding whether the automatic
// holds can be trusted (before DRY_RUN is turned off) and what was done on this server. It reads
// the file directly, so it works without the agent.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace ravlin::ravlinctl {

// Lines longer than this are counted as skipped, not read.
inline constexpr size_t kMaxFindingLine = size_t{1} << 20;

// The findings of one kind for one account (or none: "").
struct DetectionGroup {
  std::string Account{};
  std::string Module{};  // "mail-shield", "backdoor", ...
  std::string Metric{};
  std::string Severity{};  // the most urgent seen
  int64_t Count = 0;
  int64_t Latest = 0;  // ts_epoch
  // What came of them: the finding's "action" ("would_hold", "hold_requested") or "reported".
  std::map<std::string, int64_t> Outcomes{};
};

// The audit lines of one action kind and target.
struct ActionGroup {
  std::string Kind{};  // "mail_hold" or "ip_block"
  std::string Target{};
  std::map<std::string, int64_t> States{};  // "applied", "would_apply", "failed", "reverted"
  int64_t Latest = 0;
  std::string LastReason{};  // the subject of the latest line, without its state
  int64_t Local = 0;         // lines of requests made with ravlinctl
};

struct Report {
  std::vector<std::string> Files{};          // read, oldest first
  int64_t Since = 0;                         // Unix seconds
  int64_t Lines = 0;                         // read in all
  int64_t Matched = 0;                       // in the time range and the filters
  int64_t Skipped = 0;                       // not a finding (not JSON, too long, no ts_epoch)
  std::vector<DetectionGroup> Detections{};  // most urgent first, then latest first
  std::vector<ActionGroup> Actions{};        // latest first
};

// Collects findings one line at a time; Finish orders the groups.
class Summary {
 public:
  Summary(int64_t since, std::string account, std::vector<std::string> severities);
  void Add(std::string_view line);
  void Skip() { ++report_.Skipped; }
  Report Finish();

 private:
  const std::string account_;
  const std::vector<std::string> severities_;
  Report report_;
  std::map<std::vector<std::string>, DetectionGroup> detections_;
  std::map<std::pair<std::string, std::string>, ActionGroup> actions_;
};

// Reads `files` in order (a missing one counts as empty) through `summary`. Fails for a file
// that exists but cannot be read.
Error ReadFindings(const std::vector<std::string>& files, Summary& summary,
                   std::vector<std::string>& read);

// The report as a person reads it, times in the local zone.
std::string FormatReport(const Report& r);
Json ReportJSON(const Report& r);

}  // namespace ravlin::ravlinctl
