// The allow-list both programs read (ALLOW_PATH): files that must give no web-shell finding,
// named by their content's SHA-256 or by a path glob, the latter optionally for one rule only.
//
//   # comment
//   sha256:<64 hex digits>          a file with exactly this content
//   path:<glob>                     any file whose path matches
//   path:<glob> <signature-id>      only that rule's hit, on a file whose path matches
//
// A glob is an absolute path in fnmatch(3) form with FNM_PATHNAME: '*', '?' and '[...]' never
// match '/'; a glob ending in "/**" matches everything below the directories its head matches.
// A glob holds no white space (write '?' for a space in a name).
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/backdoor/signatures.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/finding/finding.h"
#include "internal/metrics/metrics.h"

namespace ravlin::backdoor {

inline constexpr std::string_view kDefaultAllowPath = "/etc/ravlin/allow.list";

struct AllowEntry {
  int Line = 0;           // 1-based line of the list
  std::string Text;       // the line as written, without surrounding white space
  std::string SHA256{};   // a hash entry: 64 lower-case hex digits
  std::string Glob{};     // a path entry
  std::string Signature{};  // a path entry for one rule only; "" for every rule
};

// One parsed list; immutable, so readers share it without locks.
class AllowList {
 public:
  // The whole list, or the first malformed line as "allowlist: line N: ..." (N also in
  // `badLine` when given).
  static Result<AllowList> Parse(std::string_view text, int* badLine = nullptr);

  // The hash entry for `sha` (lower-case hex), or null.
  const AllowEntry* ByHash(std::string_view sha) const;
  // The first path entry whose glob matches `path` and that covers the rule `signature`; an
  // empty `signature` (a file without a hit) is covered only by entries for every rule.
  const AllowEntry* ByPath(std::string_view path, std::string_view signature) const;
  size_t Size() const { return hashes_.size() + paths_.size(); }

 private:
  std::unordered_map<std::string, AllowEntry> hashes_;
  std::vector<AllowEntry> paths_;
};

// Whether `glob` (as in a path entry) matches `path`.
bool AllowGlobMatch(std::string_view glob, std::string_view path);

// What the path entries of a list leave of one file's hits. A content hit that an entry allows
// gives way to the next content rule, in reporting order, that matches and is not allowed too,
// so an entry for one rule never hides another. When the file had a hit and none is left,
// `AllowedBy` names the last entry that dropped one.
struct Screened {
  std::optional<Hit> Path;
  std::optional<Hit> Content;
  const AllowEntry* AllowedBy = nullptr;
};
Screened ScreenHits(const AllowList& list, std::string_view path, std::string_view content,
                    RuleSet rules, std::optional<Hit> pathHit, std::optional<Hit> contentHit);

struct AllowFileOptions {
  std::string Path{};    // "": no list; nothing is allowed
  std::string Module{};  // the module word of the findings and log lines ("backdoor", "tripwire")
  std::string Server{};  // written into findings
  Clock Now{};           // empty: the system clock
  metrics::Counter* Allowed = nullptr;  // counts each allowed file; null: not counted
};

// The list file of a program: re-read when it changes, the last good list kept when it turns
// unreadable or malformed. Refresh and Allowed may be called from several threads.
class AllowFile {
 public:
  // Reads the list at once. `emit` may be null (no finding for a bad list, only the log line).
  AllowFile(AllowFileOptions opt, finding::Emitter* emit, Logger& log);
  AllowFile(const AllowFile&) = delete;
  AllowFile& operator=(const AllowFile&) = delete;

  // Looks at the file's identity, size and times (one stat) and re-reads it when any changed.
  // Call once per scan or per batch of events, not per file. A missing file is an empty list;
  // an unreadable or malformed one is logged at ERROR level and reported as a finding once per
  // change of the file, and the list in force stays.
  void Refresh();
  // The list in force (never null; empty before a good read).
  std::shared_ptr<const AllowList> Current() const;
  // Counts a file the list allowed and writes the DEBUG line that names it and the entry.
  void Allowed(std::string_view path, const AllowEntry& by);
  uint64_t AllowedCount() const { return allowed_.load(std::memory_order_relaxed); }

 private:
  struct Stamp {
    int err = 0;  // of the stat: ENOENT for a missing file
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const Stamp& o) const;
  };
  void reject(const Error& err, int line);

  const AllowFileOptions opt_;
  finding::Emitter* const emit_;
  Logger& log_;
  const Clock now_;

  std::mutex refreshMu_;  // one Refresh at a time
  std::optional<Stamp> stamp_;  // guarded by refreshMu_; nullopt before the first look
  mutable std::mutex mu_;
  std::shared_ptr<const AllowList> current_;  // guarded by mu_
  std::atomic<uint64_t> allowed_{0};
};

}  // namespace ravlin::backdoor
