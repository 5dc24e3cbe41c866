#include "internal/backdoor/module.h"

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
#include "internal/base/walk.h"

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

// A file name is bytes: when they are not UTF-8, the JSON text of the path shows U+FFFD where
// they were, so the exact bytes go along in hex for whoever has to find or move the file.
void addPathBytes(finding::Finding& f, const std::string& path) {
  if (!IsValidUTF8(path)) f.Extra["file_path_hex"] = HexEncode(path);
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
  std::shared_ptr<const AllowList> allow{};  // the list in force when the scan began
  const Incident* incident = nullptr;         // an incident scan: reports every hit, seen or not
  std::vector<std::string> incidentFiles{};   // an incident scan's reported files
};

std::unique_ptr<Module> Module::New(Options opt, governor::Governor& gov, finding::Emitter& emit,
                                    Logger& log, AllowFile* allow) {
  InitSignatures();
  std::unique_ptr<Module> m(new Module(std::move(opt), gov, emit, log, allow));
  m->load();
  return m;
}

Module::Module(Options opt, governor::Governor& gov, finding::Emitter& emit, Logger& log,
               AllowFile* allow)
    : roots_(opt.Roots.empty() ? std::vector<std::string>{"/home"} : std::move(opt.Roots)),
      exts_(normalizeExts(opt.Exts)),
      maxSize_(SaturatingMul(opt.MaxFileKB == 0 ? kDefaultMaxFileKB : opt.MaxFileKB, 1024)),
      seenTTL_(SaturatingMul(opt.SeenTTLDays == 0 ? kDefaultSeenTTLDays : opt.SeenTTLDays,
                             kSecondsPerDay)),
      server_(std::move(opt.Server)),
      statePath_(std::move(opt.StatePath)),
      skipDirs_{".git", "node_modules", ".svn"},
      homes_(opt.Homes.empty() ? "/home" : CleanPath(opt.Homes)),
      rules_(opt.RulesExtended ? RuleSet::Extended : RuleSet::Core),
      gov_(gov),
      emit_(emit),
      log_(log),
      now_(OrSystemClock(std::move(opt.Now))),
      status_(opt.Status),
      inspected_(opt.FilesInspected),
      scanSeconds_(opt.ScanSeconds),

      allow_(allow) {}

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
  for (bool scan = true;;) {
    if (scan) scanOnce(stop);
    runIncidents(stop);
    const Ticker::Woke woke = ticker.WaitOrWake(stop, wake_);
    if (woke == Ticker::Woke::Stopped) break;
    scan = woke == Ticker::Woke::Tick;
  }
  // Keeps what a scan cut short has reported, with the last complete scan's time.
  save();
}

void Module::screenWithAllowList(Scan& scan) {
  if (allow_ == nullptr) return;
  allow_->Refresh();
  scan.allow = allow_->Current();
}

void Module::scanOnce(std::stop_token stop) {
  Scan scan{.stop = stop};
  screenWithAllowList(scan);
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

// Applies the entry steps to what the walk meets, and keeps, per depth of the current path,
// whether a directory on it changed after the last scan.
class Module::ScanVisitor final : public WalkVisitor {
 public:
  ScanVisitor(Module& m, Scan& scan) : m_(m), scan_(scan) {}

  WalkNext Directory(const WalkEntry& e) override {
    if (scan_.stop.stop_requested()) return WalkNext::Stop;
    // A root is checked by its last element like any directory below it.
    const std::string name = e.Depth == 0 ? baseName(e.Path) : std::string(e.Name);
    if (m_.skipDirs_.contains(name)) return WalkNext::Skip;
    // A directory's ctime moves when it is renamed or moved, and rename keeps the times of the
    // files inside: below such a directory every file counts as changed.
    const bool above = changedAbove(e.Depth);
    changed_.resize(e.Depth + 1);
    changed_[e.Depth] = above || (!scan_.full && e.St->st_ctim.tv_sec > scan_.lastScan);
    return WalkNext::Go;
  }

  WalkNext TooDeep(const WalkEntry& e) override {
    if (scan_.full || changed_[e.Depth] != 0) m_.reportDeep(e.Path, e.Depth);
    return WalkNext::Go;
  }

  WalkNext File(const WalkEntry& e) override {
    if (scan_.stop.stop_requested()) return WalkNext::Stop;
    const bool above = changedAbove(e.Depth);
    return m_.visitFile(e.DirFd, e.Name, e.Path, scan_, above) == Next::StopRoot ? WalkNext::Stop
                                                                                 : WalkNext::Go;
  }

 private:
  // An operator's scan starts below the root, at a depth with no level above it recorded.
  bool changedAbove(int depth) const {
    return depth > 0 && static_cast<size_t>(depth - 1) < changed_.size() && changed_[depth - 1] != 0;
  }

  Module& m_;
  Scan& scan_;
  std::vector<char> changed_;  // by depth
};

void Module::walkRoot(const std::string& root, Scan& scan) {
  if (scan.stop.stop_requested()) return;
  // The operator names the roots, so a root that is a symbolic link (/home -> /data/home) is
  // followed; nothing below it is.
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return;
  const std::string cleaned = CleanPath(root);
  if (S_ISDIR(st.st_mode)) {
    // Iterative, with a bounded number of directories open, whatever a tenant's tree looks
    // like: the other modules share this process's descriptors, and a recursion per level
    // would overflow the thread's stack on a deep enough chain.
    ScanVisitor visitor(*this, scan);
    Walk(AT_FDCWD, root.c_str(), cleaned, visitor, {.FollowStartLink = true});
    return;
  }
  // A root that is a single file.
  const size_t slash = cleaned.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : cleaned.substr(0, slash));
  const std::string name = slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
  const Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd.Valid()) return;
  visitFile(dfd.Get(), name.c_str(), root, scan, false);
}

Module::Next Module::visitFile(int dirfd, const char* name, const std::string& path, Scan& scan,
                               bool changedAbove) {
  // An incident is served between two files of the module's own scan: the trees are never
  // walked twice at once by its task, and the account's files need not wait for the end of a
  // long scan. An operator's scan (another thread) leaves them to the task.
  if (scan.incident == nullptr && scan.found == nullptr &&
      incidentPending_.load(std::memory_order_relaxed)) {
    runIncidents(scan.stop);
  }
  if (!exts_.contains(LowerExtension(name))) return Next::Go;
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Next::Go;
  if (st.st_size == 0 || st.st_size > maxSize_) return Next::Go;
  // Links, FIFOs and devices are never read (see ReadUntrustedFileAt), so they need no pacing
  // either.
  if (!S_ISREG(st.st_mode)) return Next::Go;
  // A modification time can be set back at will (touch -d); the change time cannot, and a
  // rename or hard link moves it.
  const int64_t changed = std::max<int64_t>(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
  if (!scan.full && !changedAbove && changed <= scan.lastScan) return Next::Go;

  std::optional<Hit> pathHit = InspectPath(path);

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
  std::optional<Hit> contentHit = InspectContent(file->Data, rules_);
  const bool hit = pathHit || contentHit;
  std::string sha;
  const Outcome outcome =
      hit ? report(path, file->Data, pathHit, contentHit, sha, scan) : Outcome::Allowed;
  const bool reported = outcome == Outcome::Reported;
  if (reported) ++scan.reported;
  if (scan.found != nullptr) {
    ScanReport& r = *scan.found;
    r.Inspected = scan.inspected;
    if (hit && outcome != Outcome::Allowed) {
      r.Found.push_back({path, sha, chosenHit(pathHit, contentHit), reported});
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
  screenWithAllowList(scan);
  ScanVisitor visitor(*this, scan);
  if (path == root) {
    Result<Fd> dir = OpenDirNoFollow(root, "");
    if (!dir) return Fail(Error("backdoor: " + dir.error().Text()));
    Walk(AT_FDCWD, root.c_str(), root, visitor, {.FollowStartLink = true});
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
      // Levels count from the root, so the operator's scan stops as deep as the scheduled one.
      const auto levels = [](const std::string& p) {
        return p == "/" ? 0 : static_cast<int>(std::count(p.begin(), p.end(), '/'));
      };
      Walk(dir->Get(), name.c_str(), path, visitor, {.StartDepth = levels(path) - levels(root)});
    } else if (S_ISREG(st.st_mode)) {
      visitFile(dir->Get(), name.c_str(), path, scan, false);
    } else {
      return Fail(Error("backdoor: " + path + " is neither a directory nor a regular file"));
    }
  }
  report.Inspected = scan.inspected;
  report.Deferred = scan.incomplete;
  report.Cancelled = stop.stop_requested();
  return report;
}

bool Module::alreadyReported(const std::string& key) {
  const int64_t now = nowUnix();
  std::lock_guard lock(mu_);
  const auto it = seen_.find(key);
  if (it != seen_.end() && SaturatingSub(now, it->second) < seenTTL_.count()) return true;
  seen_[key] = now;
  return false;
}

void Module::reportDeep(const std::string& path, int depth) {
  if (alreadyReported(path + "|deep_directory")) return;
  emitDeep(path, depth);
}

Module::Outcome Module::report(const std::string& path, std::string_view content,
                               std::optional<Hit>& pathHit, std::optional<Hit>& contentHit,
                               std::string& sha, Scan& scan) {
  if (scan.allow) {
    Screened s = ScreenHits(*scan.allow, path, content, rules_, std::move(pathHit),
                            std::move(contentHit));
    pathHit = std::move(s.Path);
    contentHit = std::move(s.Content);
    if (s.AllowedBy != nullptr) {
      allow_->Allowed(path, *s.AllowedBy);
      return Outcome::Allowed;
    }
  }
  // Hashed only now: most files give no hit.
  sha = SHA256Hex(content);
  if (scan.allow) {
    if (const AllowEntry* e = scan.allow->ByHash(sha)) {
      allow_->Allowed(path, *e);
      return Outcome::Allowed;
    }
  }
  const std::string key = path + "|" + sha;
  const int64_t now = nowUnix();
  {
    std::lock_guard lock(mu_);
    const auto it = seen_.find(key);
    const bool recent = it != seen_.end() && SaturatingSub(now, it->second) < seenTTL_.count();
    // An incident names every file it finds, also one reported before.
    if (recent && scan.incident == nullptr) return Outcome::Known;
    if (!recent) seen_[key] = now;
  }
  if (scan.incident != nullptr) scan.incidentFiles.push_back(path);
  emitHit(path, sha, chosenHit(pathHit, contentHit),
          scan.incident != nullptr ? std::string_view(scan.incident->ID) : std::string_view());
  return Outcome::Reported;
}

std::string Module::accountFmt(std::string_view account) {
  if (account.empty()) return "the account";
  return "/home/" + std::string(account) + "/public_html";
}

void Module::emitHit(const std::string& path, const std::string& sha, const Hit& hit,
                     std::string_view incident) {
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
  addPathBytes(f, path);
  if (!incident.empty()) f.Extra["incident"] = std::string(incident);
  finding::EmitOrLog(emit_, std::move(f), log_, "backdoor: emit failed");
  log_.Warn("backdoor hit",
            {{"path", path}, {"sig", hit.ID}, {"sev", hit.Severity}, {"account", account}});
}

void Module::emitDeep(const std::string& path, int depth) {
  const SysTime now = now_();
  const std::string account = HomeAccount(path);
  finding::Finding f;
  f.ID = "backdoor-" + server_ + "-deep_directory-" + SHA256Hex(path).substr(0, 8);
  f.TS = FormatRFC3339(now);
  f.TSEpoch = ToUnix(now).Sec;
  f.Module = "backdoor";
  f.Server = server_;
  f.Severity = "P2";
  f.Metric = "deep_directory";
  f.Subject = "directory nested more than " + std::to_string(kMaxWalkDepth) +
              " levels deep; not scanned below";
  f.Account = account;
  f.RecommendedAction = "Inspect " + path +
                        " \u2014 no real application nests directories this deep, and nothing "
                        "below it is scanned. Look for PHP files under it, remove the tree if it "
                        "has no purpose, then audit " +
                        accountFmt(account) + " for related files.";
  f.Extra = {{"file_path", path},
             {"kind", "deep_directory"},
             {"depth", depth},
             {"max_depth", kMaxWalkDepth}};
  addPathBytes(f, path);
  finding::EmitOrLog(emit_, std::move(f), log_, "backdoor: emit failed");
  log_.Warn("backdoor deep directory", {{"path", path}, {"depth", depth}, {"account", account}});
}

bool Module::RequestIncidentScan(Incident inc) {
  const std::string_view a = inc.Account;
  if (a.empty() || a == "." || a == ".." || a.find('/') != std::string_view::npos ||
      a.find('\0') != std::string_view::npos) {
    log_.Warn("backdoor: incident scan refused; the account names no directory",
              {{"account", inc.Account}, {"incident", inc.ID}});
    return false;
  }
  bool queued = false;
  {
    std::lock_guard lock(incMu_);
    queued = pending_.try_emplace(inc.Account, inc).second;
    incidentPending_.store(true, std::memory_order_relaxed);
  }
  if (!queued) {
    log_.Info("backdoor: incident scan already pending",
              {{"account", inc.Account}, {"incident", inc.ID}});
    return true;
  }
  wake_.Notify();
  return true;
}

std::vector<std::string> Module::accountRoots(std::string_view account) const {
  const std::string home = JoinClean(homes_, account);
  std::vector<std::string> out;
  const auto add = [&out](std::string dir) {
    if (std::find(out.begin(), out.end(), dir) == out.end()) out.push_back(std::move(dir));
  };
  for (const std::string& root : roots_) {
    const std::string c = CleanPath(root);
    if (HomeAccountIn(homes_, c + "/") == account) {
      add(c);  // the account's home or a tree inside it
    } else if (c == "/" || home.starts_with(c + "/")) {
      add(home);  // a root above the homes
    }
  }
  // A tree inside another listed one would be walked twice.
  std::erase_if(out, [&out](const std::string& t) {
    return std::any_of(out.begin(), out.end(), [&t](const std::string& o) {
      return o != t && (o == "/" || t.starts_with(o + "/"));
    });
  });
  return out;
}

void Module::runIncidents(std::stop_token stop) {
  for (;;) {
    Incident inc;
    {
      std::lock_guard lock(incMu_);
      if (pending_.empty()) {
        incidentPending_.store(false, std::memory_order_relaxed);
        return;
      }
      inc = std::move(pending_.begin()->second);
      pending_.erase(pending_.begin());
    }
    if (stop.stop_requested()) return;  // the rest stays pending; nothing is lost but the scan
    Scan scan{.stop = stop, .full = true};
    scan.incident = &inc;
    screenWithAllowList(scan);
    const std::vector<std::string> trees = accountRoots(inc.Account);
    log_.Info("backdoor incident scan",
              {{"account", inc.Account}, {"incident", inc.ID}, {"trees", trees.size()}});
    for (const std::string& tree : trees) walkRoot(tree, scan);
    if (stop.stop_requested()) scan.incomplete = true;
    emitIncidentAudit(inc, scan, trees.size());
  }
}

// The scan's end, audited in the form of the hold it follows: the files it found or that it
// found none.
void Module::emitIncidentAudit(const Incident& inc, const Scan& scan, size_t roots) {
  const SysTime now = now_();
  const size_t total = scan.incidentFiles.size();
  Json files = Json::array();
  for (size_t i = 0; i < total && i < kIncidentFilesListed; ++i) files.push_back(scan.incidentFiles[i]);
  std::string note;
  if (roots == 0) {
    note = "incident scan: no web root of the account under the scan roots";
  } else if (scan.incomplete) {
    note = "incident scan cut short (load or stop)";
  } else {
    note = "incident scan complete";
  }
  finding::Finding f;
  f.ID = "action-incident-" + inc.ID;
  f.TS = FormatRFC3339(now);
  f.TSEpoch = ToUnix(now).Sec;
  f.Module = "action";
  f.Server = server_;
  f.Severity = inc.Severity;
  f.Metric = "mail_hold";
  f.Subject = total == 0 ? "scanned: no suspicious file found in the account's web roots"
                         : "scanned: " + std::to_string(total) +
                               (total == 1 ? " suspicious file" : " suspicious files") +
                               " found in the account's web roots";
  f.Account = inc.Account;
  f.Extra = {{"incident", inc.ID},
             {"state", "scanned"},
             {"kind", "mail_hold"},
             {"target", inc.Account},
             {"note", note},
             {"complete", !scan.incomplete && roots > 0},
             {"files", std::move(files)},
             {"files_total", static_cast<int64_t>(total)}};
  finding::EmitOrLog(emit_, std::move(f), log_, "backdoor: emit failed");
  log_.Warn("backdoor incident scanned", {{"account", inc.Account},
                                          {"incident", inc.ID},
                                          {"files", static_cast<int64_t>(total)},
                                          {"complete", !scan.incomplete && roots > 0}});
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
