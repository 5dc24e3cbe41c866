// The inspection of one file and its finding.
#include <optional>

#include "cmd/ravlin-tripwire/watcher.h"
#include "internal/backdoor/signatures.h"
#include "internal/base/hash.h"
#include "internal/base/path.h"
#include "internal/base/tasks.h"
#include "internal/base/untrusted.h"

namespace ravlin::tripwire {
namespace {

constexpr std::string_view kRecommendedAction =
    "Review this file. If it's a webshell, quarantine it and block the source (hand off to "
    "CSF/Imunify360). Do not execute it.";

struct Classified {
  std::string Metric;
  std::string Severity;
  std::string Detail;
};

Classified classify(std::string_view path, std::string_view content, backdoor::RuleSet rules) {
  if (std::optional<backdoor::Hit> h = backdoor::InspectContent(content, rules)) {
    return {"webshell_signature", h->Severity, h->Description};
  }
  if (std::optional<backdoor::Hit> h = backdoor::InspectPath(path)) {
    return {"suspicious_path", h->Severity, h->Description};
  }
  if (isUploadDir(path)) {
    return {"new_php_upload", "P2", "new PHP inside an uploads/media directory"};
  }
  return {"new_php", "P3", "new or modified PHP in a webroot"};
}

}  // namespace

void watcher::scan(const std::string& path) {
  // Load only slows the tripwire down; it never skips a file. The wait ends at shutdown: a
  // deferral is ten seconds, and the events of one read, all handled before the loop returns,
  // would otherwise hold a stop back for hours on a loaded server.
  governor::Decision d = gov_.Allow(governor::CostHeavy);
  if (d.delay > std::chrono::nanoseconds::zero()) SleepFor(runStop_, d.delay);

  // Up to MaxFileBytes, also when the file grew after its size was taken.
  std::optional<UntrustedFile> file = ReadUntrustedFile(path, cfg_.MaxFileBytes);
  if (!file) return;
  metrics::Inc(counters_.Inspections);
  const std::string& content = file->Data;
  const int64_t size = file->StatSize;

  Classified c = classify(path, content,
                          cfg_.RulesExtended ? backdoor::RuleSet::Extended : backdoor::RuleSet::Core);
  std::string sha = SHA256Hex(content);
  std::string account = accountOf(path);
  UnixTime now = ToUnix(clocks_.Wall());

  finding::Finding f;
  f.ID = "tripwire-" + shortHash(path) + "-" + sha.substr(0, 8);
  f.TS = FormatRFC3339(now);
  f.TSEpoch = now.Sec;
  f.Module = "tripwire";
  f.Server = cfg_.ServerName;
  f.Severity = c.Severity;
  f.Metric = c.Metric;
  f.Subject = path;
  f.Account = account;
  f.RecommendedAction = std::string(kRecommendedAction);
  f.Extra = {
      {"path", path},         {"account", account},   {"sha256", sha},
      {"size", size},         {"detail", c.Detail},   {"detected_ts", now.Sec},
  };

  if (Error err = emit_.Emit(std::move(f)); !err.Ok()) {
    log_.Error("tripwire: emit failed", {{"path", path}, {"err", err}});
    return;
  }
  log_.Info("tripwire finding",
            {{"sev", c.Severity}, {"metric", c.Metric}, {"path", path}, {"account", account}});
}

std::string accountOf(std::string_view path) { return HomeAccount(path); }

std::string shortHash(std::string_view s) { return SHA256Hex(s).substr(0, 16); }

bool isUploadDir(std::string_view path) {
  return path.find("/wp-content/uploads/") != std::string_view::npos;
}

}  // namespace ravlin::tripwire
