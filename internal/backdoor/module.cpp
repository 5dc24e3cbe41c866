#include "internal/backdoor/module.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <utility>

#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/saturate.h"
#include "internal/base/tasks.h"
#include "internal/base/text.h"
#include "internal/base/untrusted.h"

namespace ravlin::backdoor {
namespace {

constexpr int64_t kDefaultMaxFileKB = 512;
constexpr int64_t kDefaultSeenTTLDays = 14;
constexpr int64_t kSecondsPerDay = 24 * 60 * 60;
constexpr auto kDefaultInterval = std::chrono::seconds(60);
// A state file beyond this size is treated as damaged rather than read into memory: even a
// year of findings stays far below it.
constexpr size_t kMaxStateBytes = 64 << 20;

std::string baseName(const std::string& cleaned) {
  const size_t slash = cleaned.rfind('/');
  if (slash == std::string::npos || cleaned == "/") return cleaned;
  return cleaned.substr(slash + 1);
}

std::string joinPath(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Lower case with one leading dot; the default list when `exts` is empty.
std::set<std::string> normalizeExts(const std::vector<std::string>& exts) {
  static const std::vector<std::string> kDefaults = {"php",  "phtml", "php3", "php4",
                                                     "php5", "php7",  "phar", "inc"};
  std::set<std::string> out;
  for (std::string_view e : exts.empty() ? kDefaults : exts) {
    if (!e.empty() && e.front() == '.') e.remove_prefix(1);
    out.insert("." + LowerASCII(e));
  }
  return out;
}

// The rule a finding names: a "P1" path rule outranks a content rule of lower severity. At
// least one of them is set.
const Hit& chosenHit(const std::optional<Hit>& pathHit, const std::optional<Hit>& contentHit) {
  const bool pathWins =
      !contentHit || (pathHit && pathHit->Severity == "P1" && contentHit->Severity != "P1");
  return pathWins ? *pathHit : *contentHit;
}

}  // namespace

// One walk's shared facts.
struct Module::Scan {
  std::stop_token stop;
  bool full = true;      // no complete scan yet: every candidate is inspected
  int64_t lastScan = 0;  // incremental scans inspect files modified after this
  bool incomplete = false;
  int64_t inspected = 0;  // files read and inspected
  int64_t reported = 0;   // findings written
  // An operator's scan: every match is listed here, and progress is told about every second.
  ScanReport* found = nullptr;
  const std::function<void(const ScanReport&)>* progress = nullptr;
  std::chrono::steady_clock::time_point nextProgress{};
};

std::unique_ptr<Module> Module::New(Options opt, governor::Governor& gov, finding::Emitter& emit,
                                    Logger& log) {
  InitSignatures();
  std::unique_ptr<Module> m(new Module(std::move(opt), gov, emit, log));
  m->load();
  return m;
}

Module::Module(Options opt, governor::Governor& gov, finding::Emitter& emit, Logger& log)
    : roots_(opt.Roots.empty() ? std::vector<std::string>{"/home"} : std::move(opt.Roots)),
      exts_(normalizeExts(opt.Exts)),
      maxSize_(SaturatingMul(opt.MaxFileKB == 0 ? kDefaultMaxFileKB : opt.MaxFileKB, 1024)),
      seenTTL_(SaturatingMul(opt.SeenTTLDays == 0 ? kDefaultSeenTTLDays : opt.SeenTTLDays,
                             kSecondsPerDay)),
      server_(std::move(opt.Server)),
      statePath_(std::move(opt.StatePath)),
      skipDirs_{".git", "node_modules", ".svn"},
      rules_(opt.RulesExtended ? RuleSet::Extended : RuleSet::Core),
      gov_(gov),
      emit_(emit),
      log_(log),
      now_(OrSystemClock(std::move(opt.Now))),
      status_(opt.Status),
      inspected_(opt.FilesInspected),
      scanSeconds_(opt.ScanSeconds) {}

int64_t Module::nowUnix() const { return ToUnix(now_()).Sec; }

int64_t Module::LastScan() const {
  std::lock_guard lock(mu_);
  return lastScan_;
}

std::unordered_map<std::string, int64_t> Module::Seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void Module::Run(std::stop_token stop, std::chrono::nanoseconds interval) {
  Ticker ticker(interval > std::chrono::nanoseconds::zero() ? interval : kDefaultInterval);
  do {
    scanOnce(stop);
  } while (ticker.Wait(stop));
  // Keeps what a scan cut short has reported, with the last complete scan's time.
  save();
}

void Module::scanOnce(std::stop_token stop) {
  Scan scan{.stop = stop};
  {
    std::lock_guard lock(mu_);
    scan.lastScan = lastScan_;
  }
  const int64_t start = nowUnix();
  const auto began = std::chrono::steady_clock::now();
  scan.full = scan.lastScan == 0;
  for (const std::string& root : roots_) walkRoot(root, scan);
  if (stop.stop_requested()) return;
  const std::string counts =
      Counted(scan.inspected, "file") + " inspected, " + Counted(scan.reported, "finding");
  if (scan.incomplete) {
    PostRun(status_, "backdoor", kRunDeferred, "scan cut short by the governor after " + counts);
    return;
  }
  metrics::Set(scanSeconds_,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  {
    std::lock_guard lock(mu_);
    lastScan_ = start;
  }
  pruneSeen(SaturatingSub(start, seenTTL_.count()));
  save();
  PostRun(status_, "backdoor", kRunOK, counts);
}

void Module::walkRoot(const std::string& root, Scan& scan) {
  if (scan.stop.stop_requested()) return;
  // The operator names the roots, so a root that is a symbolic link (/home -> /data/home) is
  // followed; nothing below it is.
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return;
  const std::string cleaned = CleanPath(root);
  if (S_ISDIR(st.st_mode)) {
    if (skipDirs_.contains(baseName(cleaned))) return;
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) walkDir(fd, cleaned, scan);
    return;
  }
  // A root that is a single file.
  const size_t slash = cleaned.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : cleaned.substr(0, slash));
  const std::string name = slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
  const Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd.Valid()) return;
  visitFile(dfd.Get(), name.c_str(), root, scan);
}

// Depth-first in byte order of the names; takes ownership of `dirfd`. Every directory below a
// root is opened relative to its parent without following links, so a link swapped in for a
// directory during the walk is not entered, and paths longer than PATH_MAX are still reached.
Module::Next Module::walkDir(int dirfd, const std::string& path, Scan& scan) {
  DIR* dir = ::fdopendir(dirfd);
  if (dir == nullptr) {
    ::close(dirfd);
    return Next::Go;
  }
  struct Entry {
    std::string name;
    unsigned char type = DT_UNKNOWN;
  };
  std::vector<Entry> entries;
  // A read error ends the listing; the entries read so far are still walked.
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(Entry{std::string(name), e->d_type});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  const int fd = ::dirfd(dir);
  Next next = Next::Go;
  for (const Entry& e : entries) {
    if (scan.stop.stop_requested()) {
      next = Next::StopRoot;
      break;
    }
    const std::string child = joinPath(path, e.name);
    unsigned char type = e.type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_DIR) {
      if (skipDirs_.contains(e.name)) continue;
      const int sub = ::openat(fd, e.name.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (sub < 0) continue;  // unreadable, vanished or out of descriptors: skipped
      if (walkDir(sub, child, scan) == Next::StopRoot) {
        next = Next::StopRoot;
        break;
      }
      continue;
    }
    if (visitFile(fd, e.name.c_str(), child, scan) == Next::StopRoot) {
      next = Next::StopRoot;
      break;
    }
  }
  ::closedir(dir);
  return next;
}

Module::Next Module::visitFile(int dirfd, const char* name, const std::string& path, Scan& scan) {
  if (!exts_.contains(LowerExtension(name))) return Next::Go;
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Next::Go;
  if (st.st_size == 0 || st.st_size > maxSize_) return Next::Go;
  // Links, FIFOs and devices are never read (see ReadUntrustedFileAt), so they need no pacing
  // either.
  if (!S_ISREG(st.st_mode)) return Next::Go;
  if (!scan.full && st.st_mtim.tv_sec <= scan.lastScan) return Next::Go;

  const std::optional<Hit> pathHit = InspectPath(path);

  if (Error err = gov_.Gate(scan.stop, governor::CostHeavy); !err.Ok()) {
    scan.incomplete = true;
    return Next::StopRoot;
  }
  // Paced whatever the verdict: Gate has just allowed the work.
  const governor::Decision pace = gov_.Allow(governor::CostHeavy);
  if (pace.delay > std::chrono::nanoseconds::zero() && !SleepFor(scan.stop, pace.delay)) {
    return Next::StopRoot;
  }

  // At most the size seen above, and only while it is still that file: one that changed size
  // since is left to the next scan. `st` stands for the read's first look although the governor
  // may have waited since: a link or FIFO swapped in meanwhile still fails the open or the fstat.
  const std::optional<UntrustedFile> file = ReadUntrustedFileAt(dirfd, name, st.st_size, &st);
  if (!file || file->StatSize != st.st_size) return Next::Go;
  ++scan.inspected;
  metrics::Inc(inspected_);
  const std::optional<Hit> contentHit = InspectContent(file->Data, rules_);
  const bool reported = (pathHit || contentHit) && report(path, file->Data, pathHit, contentHit);
  if (reported) ++scan.reported;
  if (scan.found != nullptr) {
    ScanReport& r = *scan.found;
    r.Inspected = scan.inspected;
    if (pathHit || contentHit) {
      r.Found.push_back({path, SHA256Hex(file->Data), chosenHit(pathHit, contentHit), reported});
    }
    const auto now = std::chrono::steady_clock::now();
    if (scan.progress != nullptr && *scan.progress && now >= scan.nextProgress) {
      scan.nextProgress = now + std::chrono::seconds(1);
      (*scan.progress)(r);
    }
  }
  return Next::Go;
}

Result<ScanReport> Module::ScanNow(std::stop_token stop, const std::string& path,
                                   const std::function<void(const ScanReport&)>& progress) {
  // The longest root holding the path: the fewest elements a tenant controls are walked.
  std::string root;
  for (const std::string& r : roots_) {
    const std::string c = CleanPath(r);
    const bool holds = path == c || (path.starts_with(c == "/" ? c : c + "/"));
    if (holds && c.size() > root.size()) root = c;
  }
  if (path.empty() || path.front() != '/' || CleanPath(path) != path || root.empty()) {
    return Fail(
        Error("backdoor: " + path + " is not an absolute clean path within BACKDOOR_ROOTS"));
  }
  ScanReport report;
  Scan scan{.stop = stop, .full = true, .found = &report, .progress = &progress};
  if (path == root) {
    Result<Fd> dir = OpenDirNoFollow(root, "");
    if (!dir) return Fail(Error("backdoor: " + dir.error().Text()));
    walkDir(dir->Release(), path, scan);
  } else {
    const size_t slash = path.rfind('/');
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    const std::string_view rel =
        parent.size() > root.size()
            ? std::string_view(parent).substr(root == "/" ? 1 : root.size() + 1)
            : std::string_view();
    Result<Fd> dir = OpenDirNoFollow(root, rel);
    if (!dir) return Fail(Error("backdoor: " + dir.error().Text()));
    struct stat st {};
    if (::fstatat(dir->Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(SysError("backdoor: stat", path, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      const int fd = ::openat(dir->Get(), name.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return Fail(SysError("backdoor: open", path, errno));
      walkDir(fd, path, scan);
    } else if (S_ISREG(st.st_mode)) {
      visitFile(dir->Get(), name.c_str(), path, scan);
    } else {
      return Fail(Error("backdoor: " + path + " is neither a directory nor a regular file"));
    }
  }
  report.Inspected = scan.inspected;
  report.Deferred = scan.incomplete;
  report.Cancelled = stop.stop_requested();
  return report;
}

bool Module::report(const std::string& path, std::string_view content,
                    const std::optional<Hit>& pathHit, const std::optional<Hit>& contentHit) {
  const std::string sha = SHA256Hex(content);
  const std::string key = path + "|" + sha;
  const int64_t now = nowUnix();
  {
    std::lock_guard lock(mu_);
    const auto it = seen_.find(key);
    if (it != seen_.end() && SaturatingSub(now, it->second) < seenTTL_.count()) return false;
    seen_[key] = now;
  }
  emitHit(path, sha, chosenHit(pathHit, contentHit));
  return true;
}

std::string Module::accountFmt(std::string_view account) {
  if (account.empty()) return "the account";
  return "/home/" + std::string(account) + "/public_html";
}

void Module::emitHit(const std::string& path, const std::string& sha, const Hit& hit) {
  const SysTime now = now_();
  const std::string account = HomeAccount(path);
  finding::Finding f;
  f.ID = "backdoor-" + server_ + "-" + sha.substr(0, 12) + "-" + SHA256Hex(path).substr(0, 8);
  f.TS = FormatRFC3339(now);
  f.TSEpoch = ToUnix(now).Sec;
  f.Module = "backdoor";
  f.Server = server_;
  f.Severity = hit.Severity;
  f.Metric = "webshell_" + hit.Kind;
  f.Subject = hit.Description;
  f.Account = account;
  f.RecommendedAction = "Inspect " + path +
                        " immediately \u2014 do NOT open it in a browser. If malicious, move it "
                        "out of the web root (preserve a copy for forensics), then audit " +
                        accountFmt(account) +
                        " for related files and rotate its passwords. This is often the source "
                        "of outbound spam.";
  f.Extra = {{"file_path", path},
             {"signature_id", hit.ID},
             {"kind", hit.Kind},
             {"file_sha256", sha}};
  finding::EmitOrLog(emit_, std::move(f), log_, "backdoor: emit failed");
  log_.Warn("backdoor hit",
            {{"path", path}, {"sig", hit.ID}, {"sev", hit.Severity}, {"account", account}});
}

void Module::pruneSeen(int64_t cutoff) {
  std::lock_guard lock(mu_);
  std::erase_if(seen_, [cutoff](const auto& kv) { return kv.second < cutoff; });
}

void Module::save() {
  if (statePath_.empty()) return;
  std::string data;
  {
    std::lock_guard lock(mu_);
    Json seen = Json::object();
    for (const auto& [key, at] : seen_) seen[key] = at;
    const Json state = {{"last_scan", lastScan_}, {"seen", std::move(seen)}};
    if (!AppendJSON(data, state).Ok()) return;
  }
  (void)WriteFileAtomic(statePath_, data);
}

void Module::load() {
  if (statePath_.empty()) return;
  const Result<LimitedRead> file = ReadFileLimited(statePath_, kMaxStateBytes);
  if (!file || file->Truncated) return;
  const Result<Json> parsed = ParseJSON(file->Data, "backdoor: state");
  if (!parsed || !parsed->is_object()) return;
  int64_t lastScan = 0;
  if (const auto it = parsed->find("last_scan"); it != parsed->end() && !it->is_null()) {
    const std::optional<int64_t> v = JSONInt64(*it);
    if (!v) return;
    lastScan = *v;
  }
  std::optional<std::unordered_map<std::string, int64_t>> seen;
  if (const auto it = parsed->find("seen"); it != parsed->end() && !it->is_null()) {
    if (!it->is_object()) return;
    seen.emplace();
    for (const auto& [key, value] : it->items()) {
      const std::optional<int64_t> at = JSONInt64(value);
      if (!at) return;
      (*seen)[key] = *at;
    }
  }
  std::lock_guard lock(mu_);
  lastScan_ = lastScan;
  if (seen) seen_ = std::move(*seen);
}

}  // namespace ravlin::backdoor
