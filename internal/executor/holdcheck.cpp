/*
 * Decides whether a given uid and gid, Exim's identity, can reach and read a file by mode bits
 * alone, and reports when it cannot. The identity comes from a user and a group, each a number or
 * a name looked up in the password and group databases, given directly or taken from "exim_user =
 * " and "exim_group = " lines. HeldFileProblem makes the path absolute, resolves symbolic links,
 * demands search permission on every directory prefix of both the written and the resolved parent,
 * and then read permission on the file if it exists. HoldCheck::Check runs that under its mutex
 * and, on a problem, logs an error and, when an emitter was given, emits a P1 finding stamped from
 * its clock.
 */
#include "internal/executor/holdcheck.h"

#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace ravlin::executor {
namespace {

// A whole decimal number that fits the id type, or nothing.
template <class Id>
bool ParseId(std::string_view s, Id& out) {
  if (s.empty()) return false;
  unsigned long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The cast round-trip rejects values the id type cannot hold: with a 32-bit uid_t, "4294967296"
  // casts to 0, which differs from v. from_chars also rejects signs, spaces and trailing text.
  if (ec != std::errc() || end != s.data() + s.size() || v != static_cast<Id>(v)) return false;
  out = static_cast<Id>(v);
  return true;
}

std::string UserName(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A failed lookup, a missing entry or one too big for the 16384-byte buffer falls back to the
  // decimal id.
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) return pw.pw_name;
  return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  std::vector<char> buf(16384);
  group gr{};
  group* found = nullptr;
  if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found) return gr.gr_name;
  return std::to_string(gid);
}

// Whether `who` has the permission whose owner bit is `ownerBit` (S_IRUSR, S_IXUSR): the owner
// bits for the owner, else the group bits for the group, else the others' bits, as the kernel
// decides for a process without supplementary groups.
bool Allows(const struct stat& st, const EximIdentity& who, mode_t ownerBit) {
  // Uid 0 passes every check whatever the bits.
  if (who.Uid == 0) return true;
  if (st.st_uid == who.Uid) return (st.st_mode & ownerBit) != 0;
  // Shifting moves the owner bit to the group and then the others' position: S_IXUSR 0100 becomes
  // 0010, then 0001. An owner match decides alone, even when the group or others' bits would
  // allow.
  if (st.st_gid == who.Gid) return (st.st_mode & (ownerBit >> 3)) != 0;
  return (st.st_mode & (ownerBit >> 6)) != 0;
}

std::string Describe(const std::string& path, const struct stat& st) {
  char mode[8];
  // Keeps the setuid, setgid and sticky bits, so a setgid directory prints as "2750".
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return path + " (mode " + mode + " " + UserName(st.st_uid) + ":" + GroupName(st.st_gid) + ")";
}

std::string Who(const EximIdentity& who) {
  return "Exim (user " + who.User + ", group " + who.Group + ")";
}

// The path with every symbolic link resolved; nothing when a part is missing or unreadable
// for the agent itself (`err` then holds errno).
std::string Real(const std::string& path, int& err) {
  // realpath with a null buffer allocates the result; the unique_ptr frees it.
  std::unique_ptr<char, decltype(&std::free)> p(realpath(path.c_str(), nullptr), &std::free);
  if (!p) {
    err = errno;
    return {};
  }
  return p.get();
}

// The directory part of an absolute path: "/" for "/x".
std::string ParentOf(const std::string& abs) {
  size_t slash = abs.rfind('/');
  // "/var/ravlin/held" gives "/var/ravlin". The path must contain a slash.
  return slash == 0 ? "/" : abs.substr(0, slash);
}

// "/", "/var", "/var/ravlin" for "/var/ravlin".
std::vector<std::string> Prefixes(const std::string& dir) {
  std::vector<std::string> out{"/"};
  for (size_t i = 1; i <= dir.size(); ++i) {
    // For "/var/ravlin", i=4 adds "/var" and i=11, the end, adds "/var/ravlin".
    if (i == dir.size() || dir[i] == '/') out.push_back(dir.substr(0, i));
  }
  return out;
}

}  // namespace

Result<EximIdentity> ResolveEximIdentity(std::string_view user, std::string_view group) {
  EximIdentity id;
  id.User = std::string(user);
  id.Group = std::string(group);
  // One buffer serves both lookups; only the numeric id is kept from the first, so reusing it is
  // harmless.
  std::vector<char> buf(16384);
  // A numeric string is taken as the id directly, with no check that an account exists.
  if (!ParseId(user, id.Uid)) {
    passwd pw{};
    passwd* found = nullptr;
    if (getpwnam_r(id.User.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
      return Fail(Error("executor: unknown user " + id.User));
    }
    id.Uid = pw.pw_uid;
  }
  if (!ParseId(group, id.Gid)) {
    struct group gr {};
    struct group* found = nullptr;
    if (getgrnam_r(id.Group.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || !found) {
      return Fail(Error("executor: unknown group " + id.Group));
    }
    id.Gid = gr.gr_gid;
  }
  return id;
}

Result<EximIdentity> ParseEximIdentity(std::string_view output) {
  std::string user, group;
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // A last line without a newline is still read.
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    for (auto [key, dest] : {std::pair{std::string_view("exim_user = "), &user},
                             std::pair{std::string_view("exim_group = "), &group}}) {
      // A later line with the same key overwrites an earlier one. Leading spaces are not trimmed,
      // so such a line does not match.
      if (line.starts_with(key)) *dest = std::string(line.substr(key.size()));
    }
  }
  if (user.empty() || group.empty()) {
    return Fail(Error("executor: no exim_user and exim_group in exim's answer"));
  }
  return ResolveEximIdentity(user, group);
}

std::string HeldFileProblem(const std::string& path, const EximIdentity& who) {
  std::string abs = path;
  if (!abs.starts_with('/')) {
    std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
    // If getcwd fails, a relative path is checked as if it were directly under "/".
    abs = std::string(cwd ? cwd.get() : "") + "/" + path;
  }
  std::string dir = ParentOf(abs);
  int err = 0;
  std::string file = Real(abs, err);
  bool exists = !file.empty();
  if (!exists) {
    // Only a missing file is tolerated; any other error ends the check.
    if (err != ENOENT) return "cannot examine " + abs + ": " + std::strerror(err);
    std::string realDir = Real(dir, err);
    if (realDir.empty()) {
      if (err == ENOENT) return "the directory " + dir + " does not exist";
      return "cannot examine " + dir + ": " + std::strerror(err);
    }
    // Stands in the resolved directory plus the last name, so the loop below checks where the file
    // would be: realDir "/" and "/x/held" give "/held".
    file = (realDir == "/" ? "" : realDir) + abs.substr(abs.rfind('/'));
  }
  // Exim needs search permission on every directory of the path as written and, where a
  // symbolic link leads elsewhere, of the path it leads to.
  for (const std::string& parent : {dir, ParentOf(file)}) {
    for (const std::string& d : Prefixes(parent)) {
      struct stat st {};
      // stat follows links, so a linked prefix is judged by its target's bits.
      if (stat(d.c_str(), &st) != 0) return "cannot examine " + d + ": " + std::strerror(errno);
      if (!Allows(st, who, S_IXUSR)) return Who(who) + " cannot search " + Describe(d, st);
    }
  }
  // A file not yet created needs only its directories to be searchable.
  if (!exists) return {};
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return "cannot examine " + file + ": " + std::strerror(errno);
  if (!Allows(st, who, S_IRUSR)) return Who(who) + " cannot read " + Describe(file, st);
  return {};
}

HoldCheck::HoldCheck(HoldCheckOptions opt, finding::Emitter* emit, Logger& log)
    : heldPath_(std::move(opt.HeldPath)),
      who_(std::move(opt.Exim)),
      server_(std::move(opt.Server)),
      emit_(emit),
      log_(log),
      now_(OrSystemClock(std::move(opt.Now))) {}

std::string HoldCheck::Check() {
  // The lock covers the log line and the emit as well, so reports from two checks never
  // interleave.
  std::lock_guard lock(mu_);
  std::string problem = HeldFileProblem(heldPath_, who_);
  if (problem.empty()) return problem;
  log_.Error("executor: holds cannot take effect", {{"file", heldPath_},
                                                    {"exim_user", who_.User},
                                                    {"exim_group", who_.Group},
                                                    {"reason", problem}});
  if (emit_ == nullptr) return problem;
  const UnixTime now = ToUnix(now_());
  finding::Finding f;
  f.Module = "executor";
  // The ID depends only on the server, so repeated checks produce the same ID.
  f.ID = "executor-" + server_ + "-hold_ineffective";
  f.TS = FormatRFC3339(now);
  // The same instant as TS, in whole seconds.
  f.TSEpoch = now.Sec;
  f.Server = server_;
  f.Severity = "P1";
  f.Metric = "hold_ineffective";
  f.Subject = "holds cannot take effect: " + problem;
  f.RecommendedAction = "Give Exim's group " + who_.Group +
                        " search permission on every directory above " + heldPath_ +
                        " and read permission on the file, as the procedure \"Owners and "
                        "groups\" in /usr/share/doc/ravlin/operations.md shows. Until then Exim "
                        "delivers the mail of held accounts.";
  f.Extra["file"] = heldPath_;
  f.Extra["exim_user"] = who_.User;
  f.Extra["exim_group"] = who_.Group;
  f.Extra["reason"] = problem;
  finding::EmitOrLog(*emit_, std::move(f), log_, "executor: emit failed");
  return problem;
}

}  // namespace ravlin::executor
