// The inspection of one file and the tripwire's findings.
#include <fcntl.h>

#include <optional>

#include "cmd/ravlin-tripwire/watcher.h"
#include "internal/backdoor/allowlist.h"
#include "internal/backdoor/signatures.h"
#include "internal/base/hash.h"
#include "internal/base/path.h"
#include "internal/base/tasks.h"
#include "internal/base/text.h"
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

// The content hit wins over the path hit; a file without either is a plain notice.
Classified classify(std::string_view path, const std::optional<backdoor::Hit>& contentHit,
                    const std::optional<backdoor::Hit>& pathHit) {
  if (contentHit) return {"webshell_signature", contentHit->Severity, contentHit->Description};
  if (pathHit) return {"suspicious_path", pathHit->Severity, pathHit->Description};
  if (isUploadDir(path)) {
    return {"new_php_upload", "P2", "new PHP inside an uploads/media directory"};
  }
  return {"new_php", "P3", "new or modified PHP in a webroot"};
}

}  // namespace

void watcher::scan(const std::string& path) {
  const std::string cleaned = CleanPath(path);
  const size_t slash = cleaned.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : cleaned.substr(0, slash));
  const std::string name = slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
  const Fd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd.Valid()) return;
  inspectAt(dfd.Get(), name.c_str(), path, Why::Event);
}

void watcher::inspectAt(int dirfd, const char* name, const std::string& path, Why why) {
  // Load only slows the tripwire down; it never skips a file. The wait ends at shutdown: a
  // deferral is ten seconds, and the events of one read, all handled before the loop returns,
  // would otherwise hold a stop back for hours on a loaded server.
  governor::Decision d = gov_.Allow(governor::CostHeavy);
  if (d.delay > std::chrono::nanoseconds::zero()) SleepFor(runStop_, d.delay);

  // Up to MaxFileBytes, also when the file grew after its size was taken.
  std::optional<UntrustedFile> file = ReadUntrustedFileAt(dirfd, name, cfg_.MaxFileBytes);
  if (!file) return;
  metrics::Inc(counters_.Inspections);
  const std::string& content = file->Data;

  const backdoor::RuleSet rules =
      cfg_.RulesExtended ? backdoor::RuleSet::Extended : backdoor::RuleSet::Core;
  const std::shared_ptr<const backdoor::AllowList> allow =
      allow_ != nullptr ? allow_->Current() : nullptr;
  const bool screened = allow && allow->Size() > 0;
  std::optional<backdoor::Hit> contentHit = backdoor::InspectContent(content, rules);
  // The path rules only when the content gave nothing, unless an entry may drop a content hit.
  std::optional<backdoor::Hit> pathHit;
  if (!contentHit || screened) pathHit = backdoor::InspectPath(path);
  std::string sha = SHA256Hex(content);
  if (screened) {
    const backdoor::AllowEntry* by = nullptr;
    if (contentHit || pathHit) {
      backdoor::Screened s =
          backdoor::ScreenHits(*allow, path, content, rules, std::move(pathHit),
                               std::move(contentHit));
      by = s.AllowedBy;
      contentHit = std::move(s.Content);
      pathHit = std::move(s.Path);
    } else {
      by = allow->ByPath(path, "");
    }
    if (by == nullptr) by = allow->ByHash(sha);
    if (by != nullptr) {
      allow_->Allowed(path, *by);
      return;
    }
  }
  Classified c = classify(path, contentHit, pathHit);
  // What a second look must differ in to be reported: the classification and the content.
  const std::string result = c.Metric + '\n' + c.Severity + '\n' + c.Detail + '\n' + sha;
  if (why != Why::Event && sameAsLast(path, result)) return;
  rememberResult(path, result);

  finding::Finding f = newFinding(c.Severity, c.Metric, path, path, c.Detail);
  f.ID = "tripwire-" + shortHash(path) + "-" + sha.substr(0, 8);
  f.Extra["sha256"] = std::move(sha);
  f.Extra["size"] = file->StatSize;
  emitFinding(std::move(f), path);
}

// The fields every tripwire finding shares. `path` may be empty (a finding about the watcher
// itself); `account` is written in every line, empty when the path has none.
finding::Finding watcher::newFinding(std::string_view severity, std::string_view metric,
                                     std::string_view subject, const std::string& path,
                                     std::string_view detail) {
  const UnixTime now = ToUnix(clocks_.Wall());
  const std::string account = accountOf(path);
  finding::Finding f;
  f.TS = FormatRFC3339(now);
  f.TSEpoch = now.Sec;
  f.Module = "tripwire";
  f.Server = cfg_.ServerName;
  f.Severity = std::string(severity);
  f.Metric = std::string(metric);
  f.Subject = std::string(subject);
  f.Account = account;
  f.RecommendedAction = std::string(kRecommendedAction);
  f.Extra = {{"account", account}, {"detail", std::string(detail)}, {"detected_ts", now.Sec}};
  if (!path.empty()) {
    f.Extra["path"] = path;
    // A file name is bytes: JSON shows U+FFFD where they are not UTF-8, so the exact bytes go
    // along in hex for whoever has to find or move the file.
    if (!IsValidUTF8(path)) f.Extra["path_hex"] = HexEncode(path);
  }
  return f;
}

void watcher::emitFinding(finding::Finding f, const std::string& path) {
  const std::string severity = f.Severity;
  const std::string metric = f.Metric;
  const std::string account = f.Account;
  if (Error err = emit_.Emit(std::move(f)); !err.Ok()) {
    log_.Error("tripwire: emit failed", {{"path", path}, {"err", err}});
    return;
  }
  log_.Info("tripwire finding",
            {{"sev", severity}, {"metric", metric}, {"path", path}, {"account", account}});
}

std::string accountOf(std::string_view path) { return HomeAccount(path); }

std::string shortHash(std::string_view s) { return SHA256Hex(s).substr(0, 16); }

bool isUploadDir(std::string_view path) {
  return path.find("/wp-content/uploads/") != std::string_view::npos;
}

}  // namespace ravlin::tripwire
