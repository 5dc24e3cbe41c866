#include "internal/backdoor/allowlist.h"

#include <fnmatch.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"

namespace ravlin::backdoor {
namespace {

// Far beyond any real list (a hash line is 72 bytes): a bigger file is refused, not read.
constexpr size_t kMaxListBytes = 32 << 20;
constexpr std::string_view kHashPrefix = "sha256:";
constexpr std::string_view kPathPrefix = "path:";
constexpr std::string_view kSubtree = "/**";

bool knownSignature(std::string_view id) {
  for (const Signature& s : ContentSignatures(RuleSet::Extended)) {
    if (s.ID == id) return true;
  }
  for (const Signature& s : PathSignatures()) {
    if (s.ID == id) return true;
  }
  return false;
}

std::optional<std::string> lowerHex64(std::string_view s) {
  if (s.size() != 64) return std::nullopt;
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return out;
}

std::unexpected<Error> lineError(int line, std::string_view what, int* badLine) {
  if (badLine != nullptr) *badLine = line;
  return Fail(Error("allowlist: line " + std::to_string(line) + ": " + std::string(what)));
}

bool fnmatchPath(const std::string& glob, const std::string& path) {
  return ::fnmatch(glob.c_str(), path.c_str(), FNM_PATHNAME) == 0;
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

Result<AllowList> AllowList::Parse(std::string_view text, int* badLine) {
  AllowList list;
  int lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    const size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    const std::string_view line = TrimASCIISpace(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.find('\0') != std::string_view::npos) return lineError(lineNo, "NUL byte", badLine);
    const std::vector<std::string> fields = SplitFields(line);
    AllowEntry e{.Line = lineNo, .Text = std::string(line)};
    const std::string_view first = fields[0];
    if (first.starts_with(kHashPrefix)) {
      if (fields.size() != 1) return lineError(lineNo, "text after the hash", badLine);
      std::optional<std::string> hex = lowerHex64(first.substr(kHashPrefix.size()));
      if (!hex) return lineError(lineNo, "sha256: wants 64 hex digits", badLine);
      e.SHA256 = *hex;
      list.hashes_.try_emplace(e.SHA256, std::move(e));
      continue;
    }
    if (first.starts_with(kPathPrefix)) {
      if (fields.size() > 2) return lineError(lineNo, "path: takes a glob and at most one rule", badLine);
      const std::string_view glob = first.substr(kPathPrefix.size());
      if (glob.empty() || glob.front() != '/') {
        return lineError(lineNo, "path: wants an absolute glob", badLine);
      }
      if (fields.size() == 2) {
        if (!knownSignature(fields[1])) return lineError(lineNo, "unknown rule " + fields[1], badLine);
        e.Signature = fields[1];
      }
      e.Glob = std::string(glob);
      list.paths_.push_back(std::move(e));
      continue;
    }
    return lineError(lineNo, "want sha256:<hex> or path:<glob> [rule]", badLine);
  }
  return list;
}

const AllowEntry* AllowList::ByHash(std::string_view sha) const {
  if (hashes_.empty()) return nullptr;
  const auto it = hashes_.find(std::string(sha));
  return it == hashes_.end() ? nullptr : &it->second;
}

const AllowEntry* AllowList::ByPath(std::string_view path, std::string_view signature) const {
  for (const AllowEntry& e : paths_) {
    if (!e.Signature.empty() && e.Signature != signature) continue;
    if (AllowGlobMatch(e.Glob, path)) return &e;
  }
  return nullptr;
}

bool AllowGlobMatch(std::string_view glob, std::string_view path) {
  const std::string p(path);
  if (!glob.ends_with(kSubtree)) return fnmatchPath(std::string(glob), p);
  // "head/**": some directory of the path, below which the file lies, matches the head.
  const std::string head(glob.substr(0, glob.size() - kSubtree.size()));
  for (size_t slash = p.find('/'); slash != std::string::npos && slash + 1 < p.size();
       slash = p.find('/', slash + 1)) {
    if (fnmatchPath(head, p.substr(0, slash))) return true;
  }
  return false;
}

Screened ScreenHits(const AllowList& list, std::string_view path, std::string_view content,
                    RuleSet rules, std::optional<Hit> pathHit, std::optional<Hit> contentHit) {
  Screened out;
  const AllowEntry* by = nullptr;
  if (pathHit) {
    if (const AllowEntry* e = list.ByPath(path, pathHit->ID)) {
      by = e;
      pathHit.reset();
    }
  }
  while (contentHit) {
    const AllowEntry* e = list.ByPath(path, contentHit->ID);
    if (e == nullptr) break;
    by = e;
    // The next rule after the allowed one that still matches: only files an entry covers pay
    // for these single-rule searches.
    const std::span<const Signature> table = ContentSignatures(rules);
    size_t i = 0;
    while (i < table.size() && table[i].ID != contentHit->ID) ++i;
    contentHit.reset();
    for (++i; i < table.size(); ++i) {
      if (!MatchSignature(table[i].ID, content)) continue;
      contentHit = Hit{std::string(table[i].ID), std::string(table[i].Description),
                       std::string(table[i].Severity), "content"};
      break;
    }
  }
  out.Path = std::move(pathHit);
  out.Content = std::move(contentHit);
  if (!out.Path && !out.Content) out.AllowedBy = by;
  return out;
}

bool AllowFile::Stamp::operator==(const Stamp& o) const {
  return err == o.err && dev == o.dev && ino == o.ino && size == o.size &&
         sameTime(mtime, o.mtime) && sameTime(ctime, o.ctime);
}

AllowFile::AllowFile(AllowFileOptions opt, finding::Emitter* emit, Logger& log)
    : opt_(std::move(opt)),
      emit_(emit),
      log_(log),
      now_(OrSystemClock(opt_.Now)),
      current_(std::make_shared<const AllowList>()) {
  Refresh();
}

std::shared_ptr<const AllowList> AllowFile::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

void AllowFile::Refresh() {
  if (opt_.Path.empty()) return;
  std::lock_guard refresh(refreshMu_);
  Stamp now;
  struct stat st {};
  if (::stat(opt_.Path.c_str(), &st) == 0) {
    now = Stamp{0, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  } else {
    now.err = errno;
  }
  if (stamp_ && *stamp_ == now) return;
  stamp_ = now;
  if (now.err == ENOENT) {
    // A list removed by the operator allows nothing more.
    std::lock_guard lock(mu_);
    current_ = std::make_shared<const AllowList>();
    return;
  }
  if (now.err != 0) {
    // Perhaps still there, but not to be read: what is in force stays.
    reject(Error("allowlist: " + opt_.Path + ": " + std::strerror(now.err)), 0);
    return;
  }
  const Result<LimitedRead> read = ReadFileLimited(opt_.Path, kMaxListBytes);
  if (!read) {
    reject(Error("allowlist: " + opt_.Path + ": " + read.error().Text()), 0);
    return;
  }
  if (read->Truncated) {
    reject(Error("allowlist: " + opt_.Path + ": larger than " + std::to_string(kMaxListBytes) +
                 " bytes"),
           0);
    return;
  }
  int badLine = 0;
  Result<AllowList> parsed = AllowList::Parse(read->Data, &badLine);
  if (!parsed) {
    reject(Error("allowlist: " + opt_.Path + ": " +
                 parsed.error().Text().substr(std::strlen("allowlist: "))),
           badLine);
    return;
  }
  const size_t entries = parsed->Size();
  {
    std::lock_guard lock(mu_);
    current_ = std::make_shared<const AllowList>(std::move(*parsed));
  }
  log_.Info("allow list loaded", {{"path", opt_.Path}, {"entries", entries}});
}

void AllowFile::reject(const Error& err, int line) {
  log_.Error("allowlist: list not used; the last good list stays in force",
             {{"path", opt_.Path}, {"line", line}, {"err", err}});
  if (emit_ == nullptr) return;
  const UnixTime now = ToUnix(now_());
  finding::Finding f;
  f.ID = "allowlist-" + opt_.Server + "-" + SHA256Hex(err.Text()).substr(0, 12);
  f.TS = FormatRFC3339(now);
  f.TSEpoch = now.Sec;
  f.Module = opt_.Module;
  f.Server = opt_.Server;
  f.Severity = "P2";
  f.Metric = "allow_list_error";
  f.Subject = err.Text();
  f.RecommendedAction = "Fix " + opt_.Path +
                        "; until it reads cleanly the last good list stays in force (none "
                        "since start when it never read cleanly).";
  f.Extra = {{"allow_path", opt_.Path}, {"line", line}, {"error", err.Text()}};
  finding::EmitOrLog(*emit_, std::move(f), log_, "allowlist: emit failed");
}

void AllowFile::Allowed(std::string_view path, const AllowEntry& by) {
  allowed_.fetch_add(1, std::memory_order_relaxed);
  metrics::Inc(opt_.Allowed);
  log_.Debug("file allowed", {{"path", path}, {"entry", by.Text}, {"line", by.Line}});
}

}  // namespace ravlin::backdoor
