/*
 * Moves a file below a configured root into a quarantine directory owned by root and shut to
 * everyone else on the same file system. It writes a JSON record next to the file and can later
 * move the file back. Put tries the configured QUARANTINE_DIR when it shares the file's device,
 * then the directory named kQuarantineDirName at the file's mount point found in mountinfo. It
 * renames the file in under a fresh id without replacing anything, confirms that the moved inode
 * is the one it opened, hashes the file and writes <id>.json; a failure after the rename puts the
 * file back. Restore and List scan dirs(), which holds the configured directory plus one per mount
 * point related to a root. Restore checks the content against the record's size and hash before
 * putting back the owner, mode and times. Put, Restore and List each hold the store's mutex, and
 * Executor wraps Put and Restore with an audit action.
 */
#include "internal/executor/quarantine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "internal/base/calendar.h"
#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/untrusted.h"
#include "internal/executor/executor.h"

namespace ravlin::executor {

namespace {

constexpr unsigned kNoReplace = 1;  // RENAME_NOREPLACE, without depending on glibc's wrapper

// renameat2 with RENAME_NOREPLACE: fails with EEXIST instead of replacing what is at `to`.
int renameNoReplace(int fromDir, const char* from, int toDir, const char* to) {
  return static_cast<int>(::syscall(SYS_renameat2, fromDir, from, toDir, to, kNoReplace));
}

// This is the GNU form of strerror_r, which returns a pointer to the text; that pointer may or may
// not point into buf.
std::string errText(int e) {
  char buf[256];
  return strerror_r(e, buf, sizeof buf);
}

// Only lowercase hex is accepted. An empty string passes, so callers check the length first.
bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The path must be clean, absolute and contain a slash. For example, "/a/b" gives "/a" and "/a"
// gives "/".
std::string parentOf(const std::string& cleaned) {
  const size_t slash = cleaned.rfind('/');
  return slash == 0 ? "/" : cleaned.substr(0, slash);
}

// For example, "/a/b" gives "b".
std::string baseOf(const std::string& cleaned) { return cleaned.substr(cleaned.rfind('/') + 1); }

bool below(std::string_view path, std::string_view dir) {
  if (dir == "/") return path.size() > 1 && path.front() == '/';
  // The path must be strictly below dir: "/a" is not below itself, and "/ab" is not below "/a"
  // because the character at dir.size() must be a slash.
  return path.size() > dir.size() + 1 && path.starts_with(dir) && path[dir.size()] == '/';
}

bool atOrBelow(std::string_view path, std::string_view dir) {
  return path == dir || below(path, dir);
}

UnixTime fromTimespec(const timespec& ts) {
  return {static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec)};
}

timespec toTimespec(UnixTime t) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(t.Sec);
  ts.tv_nsec = t.Nsec;
  return ts;
}

// `path` below the root `root` as the kernel lists mount points: with the root's own links
// resolved (/home -> /data/home). Only the operator's root is resolved; nothing below it.
std::string resolvedBelowRoot(const std::vector<std::string>& roots, const std::string& path) {
  std::string root;
  for (const std::string& r : roots) {
    const std::string c = CleanPath(r);
    // The longest matching root wins. If no root matches, or realpath fails, the path is returned
    // unchanged.
    if (atOrBelow(path, c) && c.size() > root.size()) root = c;
  }
  if (root.empty()) return path;
  char* real = ::realpath(root.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string out = real;
  ::free(real);
  // The remainder keeps its leading slash. For example, with /home resolving to /data/home, the
  // path /home/u/f gives /data/home + /u/f = /data/home/u/f.
  return JoinClean(out, std::string_view(path).substr(root.size()));
}

// Permission bits, set-user-ID, set-group-ID and sticky as four octal digits: "0644".
std::string modeText(uint32_t mode) {
  char buf[8];
  // The 07777 mask drops the file-type bits. For example, st_mode 0100644 is written as "0644".
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

std::string newID(UnixTime now) {
  uint32_t r = 0;
  while (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    if (errno != EINTR) break;
  }
  const CivilTime c = UTCCivilTime(now.Sec);
  char buf[48];
  // The id has the form q-, then the UTC date and time to the second, then eight hex digits, which
  // ValidQuarantineID accepts. A name clash makes Put's no-replace rename fail instead of
  // overwriting.
  std::snprintf(buf, sizeof buf, "q-%04lld%02d%02dT%02d%02d%02d-%08x",
                static_cast<long long>(c.Date.Year), c.Date.Month, c.Date.Day, c.Hour, c.Min, c.Sec,
                r);
  return buf;
}

// Opens a quarantine directory that exists, or creates it under `parent` (0700): it must be a
// directory owned by root and open to no one else. A root-owned one with wider permissions
// (made by hand) is narrowed; any other owner is refused.
Result<Fd> openQuarantineDir(int parent, const std::string& name, const std::string& shown,
                             bool create) {
  // EEXIST is tolerated so that an existing directory is opened, and the ownership check below
  // then decides whether it is accepted.
  if (create && ::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(
        Error("executor: cannot create quarantine directory " + shown + ": " + errText(errno)));
  }
  // O_NOFOLLOW makes the open fail on a symbolic link at `name`, so the directory checked is the
  // directory used.
  Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) {
    const int e = errno;
    // Only ENOENT keeps the errno-carrying SysError form. This lets callers such as List tell a
    // missing directory apart from other failures.
    if (e == ENOENT) return Fail(SysError("executor: open quarantine directory", shown, e));
    return Fail(Error("executor: quarantine directory " + shown + ": " + errText(e)));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(SysError("executor: stat", shown, errno));
  if (st.st_uid != 0) {
    return Fail(Error("executor: quarantine directory " + shown + " is not owned by root"));
  }
  // Group and other bits are cleared through the descriptor, so the change applies to the
  // directory that was just checked, not to whatever the name points to later.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.Get(), 0700) != 0) {
    return Fail(SysError("executor: chmod", shown, errno));
  }
  return fd;
}

// The configured quarantine directory, created (parents 0750, itself 0700) when missing.
Result<Fd> openConfiguredDir(const std::string& dir, bool create) {
  const std::string cleaned = CleanPath(dir);
  // "/" is refused because it has no parent and no last element to open.
  if (cleaned == "/") return Fail(Error("executor: QUARANTINE_DIR cannot be /"));
  if (create) {
    if (Error err = MkdirAll(parentOf(cleaned)); !err.Ok()) {
      return Fail(
          Error("executor: cannot create quarantine directory " + cleaned + ": " + err.Text()));
    }
  }
  // The operator names the directory and its parents; only its last element is checked.
  const Fd parent(::open(parentOf(cleaned).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.Valid()) {
    return Fail(SysError("executor: open quarantine directory", cleaned, errno));
  }
  return openQuarantineDir(parent.Get(), baseOf(cleaned), cleaned, create);
}

// The quarantine directory at the mount point `mp`, reached by checked no-follow steps from "/".
Result<Fd> openMountDir(const std::string& mp, bool create) {
  const std::string shown = JoinClean(mp, kQuarantineDirName);
  // OpenDirNoFollow takes a path relative to "/". For example, "/srv" becomes "srv", and "/"
  // itself becomes "", which opens the root.
  Result<Fd> point = OpenDirNoFollow("/", mp == "/" ? "" : std::string_view(mp).substr(1));
  if (!point)
    return Fail(Error("executor: quarantine directory " + shown + ": " + point.error().Text()));
  struct stat st {};
  // The mount point must be owned by root too; otherwise whoever owns it could replace the
  // quarantine directory inside it.
  if (::fstat(point->Get(), &st) != 0 || st.st_uid != 0) {
    return Fail(Error("executor: mount point " + mp + " is not owned by root"));
  }
  return openQuarantineDir(point->Get(), std::string(kQuarantineDirName), shown, create);
}

// Writes `data` as `name` in `dir` through a temporary file and a rename, flushed to disk.
Error writeRecordAt(int dir, const std::string& name, std::string_view data) {
  const std::string tmp = name + ".tmp";
  (void)::unlinkat(dir, tmp.c_str(), 0);
  Fd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return SysError("executor: create quarantine record", tmp, errno);
  std::string_view rest = data;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.Get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero-byte write counts as EIO, so the loop cannot spin forever.
      const int e = n < 0 ? errno : EIO;
      (void)::unlinkat(dir, tmp.c_str(), 0);
      return SysError("executor: write quarantine record", tmp, e);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // fsync comes before the rename, so the record's name appears only with its content on disk. Put
  // then syncs the directory itself.
  if (::fsync(fd.Get()) != 0 || ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    const int e = errno;
    (void)::unlinkat(dir, tmp.c_str(), 0);
    return SysError("executor: write quarantine record", name, e);
  }
  return Error();
}

// The record `name` in `dir`, opened without following a link and read up to its size cap.
Result<QuarantineRecord> readRecordAt(int dir, const std::string& name, const std::string& shown) {
  // O_NONBLOCK keeps the open of a FIFO from blocking; the S_ISREG test below then rejects it.
  const Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) return Fail(SysError("executor: open quarantine record", shown, errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > static_cast<off_t>(kMaxQuarantineRecord)) {
    return Fail(Error("executor: quarantine record " + shown + " is not a small regular file"));
  }
  std::string text;
  if (Error err = ReadAll(fd.Get(), text); !err.Ok()) {
    return Fail(Error("executor: read quarantine record " + shown + ": " + err.Text()));
  }
  Result<QuarantineRecord> r = DecodeQuarantineRecord(text);
  if (!r) return Fail(Error("executor: quarantine record " + shown + ": " + r.error().Text()));
  return r;
}

// A regular file of `name` in `dir` opened for reading, without following a link and without
// changing its access time, that is the file `looked` (device and inode).
Result<Fd> openRegular(int dir, const std::string& name, const struct stat& looked,
                       const std::string& shown) {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  Fd fd(::openat(dir, name.c_str(), kFlags | O_NOATIME));
  // O_NOATIME is refused with EPERM when the caller neither owns the file nor holds the capability
  // for it, so the open is retried without it.
  if (!fd.Valid() && errno == EPERM) fd.Reset(::openat(dir, name.c_str(), kFlags));
  if (!fd.Valid()) return Fail(SysError("executor: open", shown, errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(SysError("executor: stat", shown, errno));
  // The device and inode are compared with the earlier lstat. A name swapped between that lstat
  // and this open is caught here.
  if (!S_ISREG(st.st_mode) || st.st_dev != looked.st_dev || st.st_ino != looked.st_ino) {
    return Fail(Error("executor: " + shown + " changed while it was being looked at"));
  }
  return fd;
}

}  // namespace

const Error ErrInvalidQuarantineTarget{"executor: invalid quarantine target"};

bool ValidQuarantineID(std::string_view id) {
  // q-20260704T101500-0123abcd
  if (id.size() != 26 || !id.starts_with("q-") || id[10] != 'T' || id[17] != '-') return false;
  return isDigits(id.substr(2, 8)) && isDigits(id.substr(11, 6)) && isHex(id.substr(18));
}

bool ValidFindingID(std::string_view id) {
  // One to 256 characters from the listed set. There is no slash, so a finding id cannot form a
  // path.
  if (id.empty() || id.size() > 256) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == ':' || c == '@' || c == '+' || c == '-';
  });
}

Json QuarantineRecordJSON(const QuarantineRecord& r) {
  Json j = {{"id", r.ID},
            {"path", r.Path},
            {"uid", r.Uid},
            {"gid", r.Gid},
            {"mode", modeText(r.Mode)},
            {"size", r.Size},
            {"sha256", r.SHA256},
            {"atime", FormatRFC3339Nano(r.Atime)},
            {"mtime", FormatRFC3339Nano(r.Mtime)},
            {"finding", r.Finding},
            {"quarantined_at", FormatRFC3339Nano(r.QuarantinedAt)},
            {"by", r.By}};
  // "dir" appears only when the record knows where it lies; EncodeQuarantineRecord clears it
  // before storing.
  if (!r.Dir.empty()) j["dir"] = r.Dir;
  return j;
}

std::string EncodeQuarantineRecord(const QuarantineRecord& r) {
  QuarantineRecord stored = r;
  stored.Dir.clear();  // where it lies is where the record is read from
  std::string out;
  (void)AppendJSON(out, QuarantineRecordJSON(stored));  // no doubles: cannot fail
  out += '\n';
  return out;
}

Result<QuarantineRecord> DecodeQuarantineRecord(std::string_view text) {
  Result<Json> j = ParseJSON(text, "executor: quarantine record");
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(Error("executor: quarantine record is not an object"));
  QuarantineRecord r;
  std::string mode, atime, mtime, at;
  // The chain short-circuits, so reading stops at the first member that fails.
  const bool typed = ReadJSONString(*j, "id", r.ID) && ReadJSONString(*j, "path", r.Path) &&
                     ReadJSONInt64(*j, "uid", r.Uid) && ReadJSONInt64(*j, "gid", r.Gid) &&
                     ReadJSONString(*j, "mode", mode) && ReadJSONInt64(*j, "size", r.Size) &&
                     ReadJSONString(*j, "sha256", r.SHA256) && ReadJSONString(*j, "atime", atime) &&
                     ReadJSONString(*j, "mtime", mtime) &&
                     ReadJSONString(*j, "finding", r.Finding) &&
                     ReadJSONString(*j, "quarantined_at", at) && ReadJSONString(*j, "by", r.By);
  if (!typed) return Fail(Error("executor: quarantine record has a member of the wrong type"));
  const auto time = [](const std::string& s, UnixTime& dst) {
    Result<UnixTime> t = ParseRFC3339(s);
    if (t) dst = *t;
    return t.has_value();
  };
  // The mode must be exactly four octal digits, as modeText writes it.
  const bool modeOK = mode.size() == 4 && std::all_of(mode.begin(), mode.end(),
                                                      [](char c) { return c >= '0' && c <= '7'; });
  if (!ValidQuarantineID(r.ID) || !modeOK || r.SHA256.size() != 64 || !isHex(r.SHA256) ||
      r.Size < 0 || r.Uid < 0 || r.Gid < 0 || r.Uid > UINT32_MAX - 1 || r.Gid > UINT32_MAX - 1 ||
      !time(atime, r.Atime) || !time(mtime, r.Mtime) || !time(at, r.QuarantinedAt)) {
    return Fail(Error("executor: quarantine record is incomplete or malformed"));
  }
  // The mode was already checked to be four octal digits, so this base-8 conversion cannot throw.
  r.Mode = static_cast<uint32_t>(std::stoul(mode, nullptr, 8));
  return r;
}

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A final line without a newline is still consumed whole.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // id parent major:minor root mount-point options ...
    std::string_view fields[5];
    size_t n = 0;
    while (n < 5 && !line.empty()) {
      const size_t sp = line.find(' ');
      fields[n++] = line.substr(0, sp);
      line.remove_prefix(sp == std::string_view::npos ? line.size() : sp + 1);
    }
    // Lines with fewer than five space-separated fields are skipped, as are lines whose third
    // field is not two non-empty digit runs around a colon.
    if (n < 5) continue;
    const size_t colon = fields[2].find(':');
    if (colon == std::string_view::npos || !isDigits(fields[2].substr(0, colon)) ||
        !isDigits(fields[2].substr(colon + 1)) || colon == 0 || colon + 1 == fields[2].size()) {
      continue;
    }
    MountEntry e;
    e.Dev = makedev(std::stoul(std::string(fields[2].substr(0, colon))),
                    std::stoul(std::string(fields[2].substr(colon + 1))));
    // The kernel writes space, tab, line feed and backslash as three octal digits.
    const std::string_view p = fields[4];
    for (size_t i = 0; i < p.size(); ++i) {
      // An escape needs a backslash followed by three octal digits. For example, "\040" becomes a
      // space; any other backslash is copied as it is.
      if (p[i] == '\\' && i + 3 < p.size() &&
          std::all_of(p.begin() + static_cast<ptrdiff_t>(i) + 1,
                      p.begin() + static_cast<ptrdiff_t>(i) + 4,
                      [](char c) { return c >= '0' && c <= '7'; })) {
        e.Point += static_cast<char>(std::stoi(std::string(p.substr(i + 1, 3)), nullptr, 8));
        i += 3;
      } else {
        e.Point += p[i];
      }
    }
    // Only absolute mount points are kept.
    if (!e.Point.empty() && e.Point.front() == '/') out.push_back(std::move(e));
  }
  return out;
}

std::string MountPointOf(const std::vector<MountEntry>& mounts, std::string_view path, dev_t dev) {
  std::string best;
  for (const MountEntry& m : mounts) {
    // The mount must be on the file's device and contain the path. With several matches, such as
    // "/" and "/srv" on the same device, the longest wins. An empty result means none was found.
    if (m.Dev != dev || !atOrBelow(path, m.Point)) continue;
    if (best.empty() || m.Point.size() > best.size()) best = m.Point;
  }
  return best;
}

QuarantineStore::QuarantineStore(QuarantineOptions opt) : opt_(std::move(opt)) {}

Error QuarantineStore::CheckPath(std::string_view path) const {
  // The path must already be clean, so "/a/../b" or a trailing slash is refused instead of
  // normalised.
  if (path.empty() || path.front() != '/' || CleanPath(path) != path) {
    return Error::Wrap("executor: invalid path target: not an absolute clean path",
                       ErrInvalidQuarantineTarget);
  }
  bool under = false;
  for (const std::string& root : opt_.Roots) {
    // The path must be strictly below a root; a root itself is refused.
    if (below(path, CleanPath(root))) under = true;
  }
  if (!under)
    return Error::Wrap("executor: invalid path target: not below a configured root",
                       ErrInvalidQuarantineTarget);
  std::string_view rest = path;
  // Every path element is compared, so a quarantine directory name anywhere in the path refuses
  // it. For "/a/b" the elements are "", "a" and "b".
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    if (rest.substr(0, slash) == kQuarantineDirName) {
      return Error::Wrap("executor: invalid path target: inside a quarantine directory",
                         ErrInvalidQuarantineTarget);
    }
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
  }
  if (!opt_.Dir.empty() && atOrBelow(path, CleanPath(opt_.Dir))) {
    return Error::Wrap("executor: invalid path target: inside a quarantine directory",
                       ErrInvalidQuarantineTarget);
  }
  return Error();
}

// The parent directory of the checked path `path`, opened from its root by no-follow steps.
static Result<Fd> openParent(const std::vector<std::string>& roots, const std::string& path) {
  // The longest root holding the path: the fewest elements a tenant controls are walked
  // after the operator's own root.
  std::string root;
  for (const std::string& r : roots) {
    const std::string c = CleanPath(r);
    if (below(path, c) && c.size() > root.size()) root = c;
  }
  const std::string parent = parentOf(path);
  // The path is relative from the root to the parent. With root "/home" and path "/home/u/f", the
  // parent is "/home/u" and the relative part is "u"; with root "/" and path "/x", it is empty.
  // CheckPath guarantees that some root matched.
  const std::string_view rel =
      parent.size() > root.size()
          ? std::string_view(parent).substr(root == "/" ? 1 : root.size() + 1)
          : std::string_view();
  Result<Fd> fd = OpenDirNoFollow(root, rel);
  if (!fd) return Fail(Error("executor: " + path + ": " + fd.error().Text()));
  return fd;
}

Result<QuarantineRecord> QuarantineStore::Put(const std::string& path, const std::string& finding,
                                              UnixTime now, const std::string& by) {
  if (Error err = CheckPath(path); !err.Ok()) return Fail(err);
  // An empty finding is allowed and stored as empty.
  if (!finding.empty() && !ValidFindingID(finding)) {
    return Fail(Error::Wrap("executor: invalid finding id", ErrInvalidQuarantineTarget));
  }
  // The arguments are validated without the lock; everything touching the file system runs under
  // it.
  std::lock_guard lock(mu_);
  Result<Fd> parent = openParent(opt_.Roots, path);
  if (!parent) return Fail(parent.error());
  const std::string name = baseOf(path);

  struct stat looked {};
  // lstat by name inside the opened parent; no link is followed at the last step.
  if (::fstatat(parent->Get(), name.c_str(), &looked, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(SysError("executor: stat", path, errno));
  }
  if (S_ISLNK(looked.st_mode)) return Fail(Error("executor: " + path + " is a symbolic link"));
  if (!S_ISREG(looked.st_mode)) return Fail(Error("executor: " + path + " is not a regular file"));
  // Moving one name of a file with several would leave its content reachable, possibly from
  // another account's tree.
  if (looked.st_nlink != 1) {
    return Fail(Error("executor: " + path + " has " + std::to_string(looked.st_nlink) +
                      " hard links; not moved"));
  }
  // The file is opened before the move, so the hash and stat below read this inode wherever its
  // name ends up.
  Result<Fd> file = openRegular(parent->Get(), name, looked, path);
  if (!file) return Fail(file.error());

  // The configured directory when it is on the file's file system, else the one at the file
  // system's mount point; a rename between them that the kernel refuses (another mount of the
  // same file system) falls through to the next.
  std::vector<std::pair<std::string, Result<Fd>>> candidates;
  std::string why;
  if (!opt_.Dir.empty()) {
    Result<Fd> d = openConfiguredDir(opt_.Dir, true);
    struct stat st {};
    // A rename cannot cross file systems, so the configured directory is a candidate only on the
    // file's device. Otherwise the reason is saved for the final error.
    if (d && ::fstat(d->Get(), &st) == 0 && st.st_dev == looked.st_dev) {
      candidates.emplace_back(CleanPath(opt_.Dir), std::move(d));
    } else {
      why = d ? "QUARANTINE_DIR " + CleanPath(opt_.Dir) + " is on another file system"
              : d.error().Text();
    }
  }
  const Result<std::string> mountinfo = ReadFile(opt_.MountInfo);
  // mountinfo lists real paths, so the root's own links are resolved before matching.
  const std::string mp = mountinfo
                             ? MountPointOf(ParseMountInfo(*mountinfo),
                                            resolvedBelowRoot(opt_.Roots, path), looked.st_dev)
                             : "";
  if (!mp.empty()) {
    candidates.emplace_back(JoinClean(mp, kQuarantineDirName), openMountDir(mp, true));
  } else if (!mountinfo) {
    // Reasons build up, joined by "; ", and appear in the final error only if no candidate works.
    why += (why.empty() ? "" : "; ") + mountinfo.error().Text();
  } else {
    why += (why.empty() ? "" : "; ") + std::string("no mount point found for it");
  }

  // One id serves every candidate, so the record and the moved file always share it.
  const std::string id = newID(now);
  for (auto& [dir, fd] : candidates) {
    if (!fd) {
      why += (why.empty() ? "" : "; ") + fd.error().Text();
      continue;
    }
    if (renameNoReplace(parent->Get(), name.c_str(), fd->Get(), id.c_str()) != 0) {
      const int e = errno;
      // EXDEV here means the same file system through another mount, such as a bind mount, so the
      // next candidate is tried.
      if (e == EXDEV) {
        why += (why.empty() ? "" : "; ") + dir + " is on another mount";
        continue;
      }
      // Any other failure, including EEXIST on an id clash, stops the move without trying further.
      return Fail(Error("executor: move " + path + " to " + dir + ": " + errText(e)));
    }
    const std::string moved = dir + "/" + id;
    const auto putBack = [&](std::string text) -> Result<QuarantineRecord> {
      // The file is put back without replacing anything. If that fails too, the error says where
      // the file now lies.
      if (renameNoReplace(fd->Get(), id.c_str(), parent->Get(), name.c_str()) != 0) {
        text += "; and it could not be put back (" + errText(errno) + "): it is " + moved;
      }
      return Fail(Error(std::move(text)));
    };
    // The name may have been swapped for another file between the open and the rename.
    struct stat st {};
    // The inode now at the id must be the one opened earlier; otherwise another file was moved and
    // goes back.
    if (::fstatat(fd->Get(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        st.st_dev != looked.st_dev || st.st_ino != looked.st_ino) {
      return putBack("executor: " + path + " changed while it was being quarantined; put back");
    }
    Result<FileDigest> digest = SHA256File(file->Get());
    // The stat comes after the hash and is taken from the descriptor, so it gives the file's
    // owner, mode and times after the move.
    if (!digest || ::fstat(file->Get(), &st) != 0) {
      return putBack("executor: read " + path + ": " +
                     (digest ? errText(errno) : digest.error().Text()));
    }
    QuarantineRecord r{.ID = id,
                       .Path = path,
                       .Uid = static_cast<int64_t>(st.st_uid),
                       .Gid = static_cast<int64_t>(st.st_gid),
                       .Mode = static_cast<uint32_t>(st.st_mode & 07777),
                       .Size = digest->Size,
                       .SHA256 = digest->SHA256,
                       .Atime = fromTimespec(st.st_atim),
                       .Mtime = fromTimespec(st.st_mtim),
                       .Finding = finding,
                       .QuarantinedAt = now,
                       .By = by,
                       .Dir = dir};
    // The record is named <id>.json beside the file; if writing it fails, the file is moved back.
    if (Error err = writeRecordAt(fd->Get(), id + ".json", EncodeQuarantineRecord(r)); !err.Ok()) {
      return putBack(err.Text() + "; " + path + " put back");
    }
    (void)::fsync(fd->Get());
    (void)::fsync(parent->Get());
    return r;
  }
  // This is reached when there was no candidate, or every candidate failed to open or crossed a
  // mount.
  return Fail(
      Error("executor: no quarantine directory on the file system of " + path + " (" + why + ")"));
}

std::vector<std::string> QuarantineStore::dirs() const {
  std::vector<std::string> out;
  if (!opt_.Dir.empty()) out.push_back(CleanPath(opt_.Dir));
  const Result<std::string> mountinfo = ReadFile(opt_.MountInfo);
  if (!mountinfo) return out;
  std::set<std::string> points;
  for (const MountEntry& m : ParseMountInfo(*mountinfo)) {
    for (const std::string& r : opt_.Roots) {
      // Each root is resolved through its own links to match mountinfo's paths. A mount point is
      // kept if it lies at or below the root, or contains it.
      const std::string root = resolvedBelowRoot({r}, CleanPath(r));
      if (atOrBelow(m.Point, root) || atOrBelow(root, m.Point)) points.insert(m.Point);
    }
  }
  for (const std::string& p : points) out.push_back(JoinClean(p, kQuarantineDirName));
  std::sort(out.begin(), out.end());
  // Sorting and removing duplicates drops the configured directory when it is also a mount point's
  // quarantine directory.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Opens the quarantine directory `dir` as Put made it, without creating it.
static Result<Fd> openExisting(const std::string& dir, const std::string& configured) {
  // Any directory other than the configured one was made at a mount point, so its parent is that
  // mount point.
  if (!configured.empty() && dir == CleanPath(configured)) return openConfiguredDir(dir, false);
  return openMountDir(parentOf(dir), false);
}

Result<QuarantineRecord> QuarantineStore::Restore(const std::string& id) {
  if (!ValidQuarantineID(id))
    return Fail(Error::Wrap("executor: invalid quarantine id", ErrInvalidQuarantineTarget));
  std::lock_guard lock(mu_);
  const std::string recordName = id + ".json";
  // The first directory holding <id>.json decides. A failure after that point is returned without
  // trying other directories.
  for (const std::string& dir : dirs()) {
    Result<Fd> qd = openExisting(dir, opt_.Dir);
    if (!qd) continue;
    struct stat st {};
    if (::fstatat(qd->Get(), recordName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    Result<QuarantineRecord> r = readRecordAt(qd->Get(), recordName, dir + "/" + recordName);
    if (!r) return Fail(r.error());
    // The id inside the record must match its file name, so one record cannot stand in for another
    // file.
    if (r->ID != id) return Fail(Error("executor: quarantine record " + id + " names another id"));
    r->Dir = dir;
    const std::string held = dir + "/" + id;
    if (::fstatat(qd->Get(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(SysError("executor: quarantined file", held, errno));
    }
    if (!S_ISREG(st.st_mode)) return Fail(Error("executor: " + held + " is not a regular file"));
    Result<Fd> file = openRegular(qd->Get(), id, st, held);
    if (!file) return Fail(file.error());
    Result<FileDigest> digest = SHA256File(file->Get());
    if (!digest) return Fail(Error("executor: read " + held + ": " + digest.error().Text()));
    // The content is rehashed and compared; a file changed while in quarantine stays where it is.
    if (digest->Size != r->Size || digest->SHA256 != r->SHA256) {
      return Fail(Error("executor: the content of " + held +
                        " no longer matches its record; not restored"));
    }
    // The destination comes from the record file, so it passes the same checks as Put's target
    // before anything is moved.
    if (Error err = CheckPath(r->Path); !err.Ok()) return Fail(err);
    Result<Fd> parent = openParent(opt_.Roots, r->Path);
    if (!parent) return Fail(parent.error());
    const std::string name = baseOf(r->Path);
    // Any error other than ENOENT also counts as "something exists", so a destination that cannot
    // be checked is refused.
    if (::fstatat(parent->Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
      return Fail(Error("executor: something exists at " + r->Path + "; not restored"));
    }
    // Owner first: a change of owner clears the set-user-ID and set-group-ID bits.
    const timespec times[2] = {toTimespec(r->Atime), toTimespec(r->Mtime)};
    // The times go last: fchown and fchmod change only the inode's change time, not the atime or
    // mtime set here.
    if (::fchown(file->Get(), static_cast<uid_t>(r->Uid), static_cast<gid_t>(r->Gid)) != 0 ||
        ::fchmod(file->Get(), static_cast<mode_t>(r->Mode)) != 0 ||
        ::futimens(file->Get(), times) != 0) {
      return Fail(SysError("executor: set owner, mode and times of", held, errno));
    }
    // The no-replace rename also refuses something created at the destination after the check
    // above.
    if (renameNoReplace(qd->Get(), id.c_str(), parent->Get(), name.c_str()) != 0) {
      const int e = errno;
      if (e == EEXIST)
        return Fail(Error("executor: something exists at " + r->Path + "; not restored"));
      return Fail(Error("executor: move " + held + " to " + r->Path + ": " + errText(e)));
    }
    (void)::fsync(parent->Get());
    // The record is removed only after the file is back, so a failure here leaves an orphan record
    // instead of losing track of a file.
    if (::unlinkat(qd->Get(), recordName.c_str(), 0) != 0) {
      return Fail(Error("executor: " + r->Path + " restored, but its record " + dir + "/" +
                        recordName + " could not be removed: " + errText(errno)));
    }
    return r;
  }
  return Fail(Error("executor: no quarantined file " + id));
}

// Problems that do not prevent listing are appended to `problems`. A record whose file is missing
// is still returned; a file without a record is only reported.
std::vector<QuarantineRecord> QuarantineStore::List(std::vector<std::string>& problems) const {
  std::lock_guard lock(mu_);
  std::vector<QuarantineRecord> out;
  for (const std::string& dir : dirs()) {
    Result<Fd> qd = openExisting(dir, opt_.Dir);
    if (!qd) {
      if (!qd.error().Is(ErrNotExist)) problems.push_back(qd.error().Text());
      continue;
    }
    // The listing has its own descriptor: closedir closes it, the store's stays open.
    DIR* d = ::fdopendir(::dup(qd->Get()));
    if (d == nullptr) {
      problems.push_back("executor: list " + dir + ": " + errText(errno));
      continue;
    }
    std::set<std::string> files, records;
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      // "<id>.json" is a record and a bare id is a file; other names, such as leftover .tmp files,
      // are ignored.
      if (n.size() > 5 && n.ends_with(".json") && ValidQuarantineID(n.substr(0, n.size() - 5))) {
        records.insert(n.substr(0, n.size() - 5));
      } else if (ValidQuarantineID(n)) {
        files.insert(n);
      }
    }
    ::closedir(d);
    for (const std::string& id : records) {
      Result<QuarantineRecord> r = readRecordAt(qd->Get(), id + ".json", dir + "/" + id + ".json");
      if (!r) {
        problems.push_back(r.error().Text());
        continue;
      }
      r->Dir = dir;
      if (!files.contains(id)) problems.push_back("executor: " + dir + "/" + id + " is missing");
      out.push_back(std::move(*r));
    }
    for (const std::string& id : files) {
      if (!records.contains(id)) {
        problems.push_back("executor: " + dir + "/" + id + " has no record");
      }
    }
  }
  // Records are ordered by the seconds of QuarantinedAt, then by ID; nanoseconds are not compared.
  std::sort(out.begin(), out.end(), [](const QuarantineRecord& a, const QuarantineRecord& b) {
    if (a.QuarantinedAt.Sec != b.QuarantinedAt.Sec)
      return a.QuarantinedAt.Sec < b.QuarantinedAt.Sec;
    return a.ID < b.ID;
  });
  return out;
}

namespace {

constexpr std::string_view kQuarantineReason = "operator quarantine";
constexpr std::string_view kRestoreReason = "operator restore";

// The audit's action of a quarantine or restore: never stored, never expiring.
Action quarantineAction(const std::string& target, std::string_view reason, UnixTime now) {
  Action a;
  a.Kind = kQuarantine;
  a.Target = target;
  a.Reason = reason;
  a.Severity = "P2";
  a.RequestedAt = now;
  return a;
}

// What the audit of a quarantine or restore says of the file besides the action's own keys.
AuditMarks fileMarks(const QuarantineRecord& r, AuditMarks marks) {
  // try_emplace keeps any key the caller already set.
  marks.try_emplace("quarantine_id", r.ID);
  marks.try_emplace("quarantine_dir", r.Dir);
  marks.try_emplace("file_path", r.Path);
  marks.try_emplace("file_sha256", r.SHA256);
  marks.try_emplace("file_size", r.Size);
  marks.try_emplace("file_uid", r.Uid);
  marks.try_emplace("file_gid", r.Gid);
  marks.try_emplace("file_mode", modeText(r.Mode));
  if (!r.Finding.empty()) marks.try_emplace("finding", r.Finding);
  return marks;
}

}  // namespace

Result<QuarantineRecord> Executor::QuarantineFile(const std::string& path,
                                                  const std::string& finding, const std::string& by,
                                                  AuditMarks marks) {
  // The checks are repeated here so that an invalid request is refused before any audit entry is
  // written.
  if (Error err = quarantine_.CheckPath(path); !err.Ok()) return Fail(err);
  if (!finding.empty() && !ValidFindingID(finding)) {
    return Fail(Error::Wrap("executor: invalid finding id", ErrInvalidQuarantineTarget));
  }
  const UnixTime now = ToUnix(now_());
  Action a = quarantineAction(path, kQuarantineReason, now);
  Result<QuarantineRecord> r = quarantine_.Put(path, finding, now, by);
  if (!r) {
    // A failed quarantine has no quarantine id, so the action id is derived from the kind, path
    // and time.
    a.ID = ActionID(kQuarantine, path, now);
    a.State = kFailed;
    a.Err = r.error().Text();
    if (!finding.empty()) marks.try_emplace("finding", finding);
    audit(a, "quarantine failed", marks);
    return r;
  }
  // On success the action id is the quarantine id, which ties the audit entry to the record.
  a.ID = r->ID;
  a.State = kApplied;
  a.AppliedAt = now;
  audit(a, "quarantined", fileMarks(*r, std::move(marks)));
  return r;
}

Result<QuarantineRecord> Executor::RestoreFile(const std::string& id, AuditMarks marks) {
  if (!ValidQuarantineID(id))
    return Fail(Error::Wrap("executor: invalid quarantine id", ErrInvalidQuarantineTarget));
  const UnixTime now = ToUnix(now_());
  Action a = quarantineAction(id, kRestoreReason, now);
  a.ID = id;
  Result<QuarantineRecord> r = quarantine_.Restore(id);
  if (!r) {
    a.State = kFailed;
    a.Err = r.error().Text();
    audit(a, "restore failed", marks);
    return r;
  }
  // The target becomes the restored path, and AppliedAt carries the original quarantine time.
  a.Target = r->Path;
  a.State = kReverted;
  a.AppliedAt = r->QuarantinedAt;
  audit(a, "restored", fileMarks(*r, std::move(marks)));
  return r;
}

std::vector<QuarantineRecord> Executor::Quarantined(std::vector<std::string>& problems) const {
  return quarantine_.List(problems);
}

}  // namespace ravlin::executor
