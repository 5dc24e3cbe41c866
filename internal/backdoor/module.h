// The agent's scheduled web-root scan: walks the hosting accounts' trees, inspects PHP-like
// files that are new or changed with the web-shell rules, and writes one finding per match.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/backdoor/allowlist.h"
#include "internal/backdoor/signatures.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/status.h"
#include "internal/base/tasks.h"
#include "internal/base/timefmt.h"
#include "internal/finding/finding.h"
#include "internal/governor/governor.h"
#include "internal/metrics/metrics.h"

namespace ravlin::backdoor {

// The scan's settings; zero values select the defaults, and the extended rules apply unless
// RulesExtended is false.
struct Options {
  std::vector<std::string> Roots{};  // empty: {"/home"}
  // Empty: php, phtml, php3, php4, php5, php7, phar, inc. Each is stored lower-case with one
  // leading dot.
  std::vector<std::string> Exts{};
  int64_t MaxFileKB = 0;    // 0: 512 KiB
  int64_t SeenTTLDays = 0;  // 0: 14 days
  std::string Server{};     // written into findings and identifiers
  std::string StatePath{};  // "": no state file
  Clock Now{};              // empty: the system clock
  bool RulesExtended = true;  // false: the core content rules only (RuleSet::Core)
  StatusBoard* Status = nullptr;  // where each scan's outcome is posted; null: nowhere
  metrics::Counter* FilesInspected = nullptr;  // every file read and matched; null: not counted
  metrics::Gauge* ScanSeconds = nullptr;       // set to each complete scan's duration
  // Where the accounts' homes are, for incident scans: the account's trees are its home and the
  // roots inside it. "": /home.
  std::string Homes{};
};

// What an on-demand scan found and how far it got.
struct ScanReport {
  struct File {
    std::string Path{};
    std::string SHA256{};
    Hit Rule{};             // the rule its finding names
    bool Reported = false;  // a finding was written (not when reported within its time-to-live)
  };
  int64_t Inspected = 0;  // files read and inspected
  std::vector<File> Found{};
  bool Deferred = false;   // cut short by the governor
  bool Cancelled = false;  // cut short by the stop token
};

// A trip of the mail shield that asks for a scan of the account's web roots: its finding's
// identifier goes into every finding of that scan under "incident".
struct Incident {
  std::string Account{};
  std::string ID{};        // the trip finding's identifier
  std::string Severity{};  // the trip's severity, also the severity of the scan's audit
};

// At most this many paths are listed in an incident scan's audit; "files_total" has them all.
inline constexpr size_t kIncidentFilesListed = 20;

// One web-root scanner. Run, scanOnce, emitHit, save and load belong to the module's own task;
// LastScan and Seen may be read from any thread. The governor, emitter and logger are shared
// with the rest of the program and must outlive the module.
class Module {
 public:
  // Applies the defaults of `opt` and loads the saved state, if any. `allow` (may be null: no
  // list) screens every hit and is refreshed at the start of each scan.
  static std::unique_ptr<Module> New(Options opt, governor::Governor& gov, finding::Emitter& emit,
                                     Logger& log, AllowFile* allow = nullptr);
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // The task body: a scan at once, then one per `interval` tick (ticks missed during a long
  // scan collapse into one) until `stop` fires; then saves the state once more.
  void Run(std::stop_token stop, std::chrono::nanoseconds interval);
  // Queues a scan of the account's trees under the roots (the roots inside its home, and the
  // home itself under a root above it), run by the module's task ahead of the schedule: at
  // once when it waits, else between two files of the scan in progress. One scan per account
  // is pending at most; a request for an account already pending keeps the first incident.
  // Returns at once; false when the account cannot name a directory (then nothing is queued).
  bool RequestIncidentScan(Incident inc);
  // Runs the pending incident scans, each to its end; the task calls it, and tests.
  void runIncidents(std::stop_token stop);
  // The trees an incident scan of `account` walks, in root order.
  std::vector<std::string> accountRoots(std::string_view account) const;

  // One walk of every root. A complete, uncancelled scan advances the last-scan time, prunes
  // the reported files past their time-to-live and saves the state.
  void scanOnce(std::stop_token stop);
  // An operator's scan of `path` now: a directory below (or equal to) a root, or one file below
  // one. Every candidate file is inspected whatever its time, through the governor like the
  // scheduled scan, and reported as it would be (a file reported within its time-to-live gets
  // no second finding, but is listed). Nothing below the root is followed when it is a
  // symbolic link, `path` itself included. `progress` (may be empty) is called about every
  // second with the report so far. Safe beside Run; the last-scan time stays as it is. Fails
  // with "backdoor: ..." for a path outside the roots or one that cannot be opened.
  Result<ScanReport> ScanNow(std::stop_token stop, const std::string& path,
                             const std::function<void(const ScanReport&)>& progress);
  // Writes the finding for one matching file; `sha` is its content's SHA-256 in hex; a non-empty
  // `incident` is written under "incident".
  void emitHit(const std::string& path, const std::string& sha, const Hit& hit,
               std::string_view incident = {});
  // Writes the finding for a directory more than kMaxWalkDepth levels below its root.
  void emitDeep(const std::string& path, int depth);
  // Replaces the state file (last-scan time and reported files); failures are silent.
  void save();
  // Forgets the reported files last reported before `cutoff` (Unix seconds).
  void pruneSeen(int64_t cutoff);
  // The account phrase of the recommended action.
  static std::string accountFmt(std::string_view account);

  int64_t LastScan() const;
  std::unordered_map<std::string, int64_t> Seen() const;
  const std::vector<std::string>& Roots() const { return roots_; }
  const std::set<std::string>& Exts() const { return exts_; }
  int64_t MaxSize() const { return maxSize_; }
  std::chrono::seconds SeenTTL() const { return seenTTL_; }

 private:
  Module(Options opt, governor::Governor& gov, finding::Emitter& emit, Logger& log,
         AllowFile* allow);

  struct Scan;
  // Puts the allow-list in force (re-read if it changed) into `scan`; nothing without a list.
  void screenWithAllowList(Scan& scan);
  class ScanVisitor;
  enum class Next { Go, StopRoot };
  void walkRoot(const std::string& root, Scan& scan);
  // `changedAbove`: a directory on the way down changed after the last scan (a moved-in tree
  // keeps its files' times), so the file counts as changed whatever its own times.
  Next visitFile(int dirfd, const char* name, const std::string& path, Scan& scan,
                 bool changedAbove);
  // What became of a file with a hit: allowed by the list, already reported within its
  // time-to-live (outside an incident), or reported now.
  enum class Outcome { Allowed, Known, Reported };
  // Screens the hits with the allow-list, leaving in `pathHit` and `contentHit` what the list
  // lets through and in `sha` the content's SHA-256 (empty when allowed by a path entry).
  Outcome report(const std::string& path, std::string_view content, std::optional<Hit>& pathHit,
                 std::optional<Hit>& contentHit, std::string& sha, Scan& scan);
  void emitIncidentAudit(const Incident& inc, const Scan& scan, size_t roots);
  // A directory the walk did not enter for its depth: reported like a file, at most once per
  // time-to-live (seen key: the path, "|" and "deep_directory").
  void reportDeep(const std::string& path, int depth);
  // Whether `key` was reported within the time-to-live; records it as reported now if not.
  bool alreadyReported(const std::string& key);
  int64_t nowUnix() const;
  // Reads the state file (New calls it once); a missing, unreadable or malformed one leaves
  // the state empty.
  void load();

  // Fixed after construction.
  const std::vector<std::string> roots_;
  const std::set<std::string> exts_;
  const int64_t maxSize_;
  const std::chrono::seconds seenTTL_;
  const std::string server_;
  const std::string statePath_;
  const std::set<std::string> skipDirs_;
  const std::string homes_;
  const RuleSet rules_;
  governor::Governor& gov_;
  finding::Emitter& emit_;
  Logger& log_;
  const Clock now_;
  StatusBoard* const status_;
  metrics::Counter* const inspected_;
  metrics::Gauge* const scanSeconds_;
  AllowFile* const allow_;

  std::mutex incMu_;
  std::map<std::string, Incident> pending_;  // by account; guarded by incMu_
  std::atomic<bool> incidentPending_{false};  // pending_ is not empty: read between files
  Wakeup wake_;

  mutable std::mutex mu_;
  int64_t lastScan_ = 0;                            // guarded by mu_
  std::unordered_map<std::string, int64_t> seen_;  // guarded by mu_
};

}  // namespace ravlin::backdoor
