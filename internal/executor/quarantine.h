// Quarantine of a tenant's file by an operator: the file is moved (renamed, never copied) into a
// root-only directory on its own file system, with a record of what it was beside it, and can be
// put back exactly. Tenants control every directory below the roots and may swap any of them
// for a symbolic link at any moment, so every step is taken relative to a directory opened by
// checked no-follow steps, and only regular files with a single link are ever moved.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/timefmt.h"

namespace ravlin::executor {

// The action kind of quarantine audits: "applied" when a file was quarantined, "reverted" when
// it was restored.
inline constexpr std::string_view kQuarantine = "quarantine";
// The quarantine directory at the mount point of a file system that QUARANTINE_DIR is not on.
inline constexpr std::string_view kQuarantineDirName = ".ravlin-quarantine";
// A record is this small; a larger one is not read.
inline constexpr size_t kMaxQuarantineRecord = 64 * 1024;

// Wrapped by every refusal of a path, quarantine id or finding id as given, before anything is
// looked at on disk.
extern const Error ErrInvalidQuarantineTarget;

// What was quarantined: the JSON record "<id>.json" beside the file "<id>".
struct QuarantineRecord {
  std::string ID{};
  std::string Path{};  // where the file was, and where restore puts it
  int64_t Uid = 0;
  int64_t Gid = 0;
  uint32_t Mode = 0;  // permission bits, setuid, setgid and sticky (st_mode & 07777)
  int64_t Size = 0;
  std::string SHA256{};  // of the content as it went into quarantine
  UnixTime Atime{};
  UnixTime Mtime{};
  std::string Finding{};  // the finding that named the file; "" when none was given
  UnixTime QuarantinedAt{};
  std::string By{};   // who asked: "control channel", "local uid 0"
  std::string Dir{};  // the quarantine directory holding it (not written to the record)
};

// "q-<UTC YYYYMMDDTHHMMSS>-<8 lower-case hex digits>".
bool ValidQuarantineID(std::string_view id);
// 1 to 256 of A-Z a-z 0-9 . _ : @ + - (every identifier the modules build).
bool ValidFindingID(std::string_view id);
// The record's members as JSON ("mode" as four octal digits; "dir" only when set).
Json QuarantineRecordJSON(const QuarantineRecord& r);
// The record as one compact JSON object with a final line feed, and back. Decoding fails for
// anything but an object with every member of its type and a valid id.
std::string EncodeQuarantineRecord(const QuarantineRecord& r);
Result<QuarantineRecord> DecodeQuarantineRecord(std::string_view text);

// One line of /proc/self/mountinfo as far as the quarantine needs it.
struct MountEntry {
  dev_t Dev = 0;
  std::string Point{};  // octal escapes decoded
};
std::vector<MountEntry> ParseMountInfo(std::string_view text);
// The mount point of the mount that holds `path` on device `dev`: the longest listed point of
// that device that is `path` or one of its parents. "" when none is.
std::string MountPointOf(const std::vector<MountEntry>& mounts, std::string_view path, dev_t dev);

struct QuarantineOptions {
  // The quarantine directory of the file system it is on (created 0700 when missing); files on
  // other file systems go to kQuarantineDirName at their mount point. "": only the latter.
  std::string Dir{};
  // Only files strictly below one of these directories may be quarantined (BACKDOOR_ROOTS). A
  // root itself may be a symbolic link the operator made; nothing below it is followed.
  std::vector<std::string> Roots{};
  std::string MountInfo = "/proc/self/mountinfo";
};

// The file operations. Thread-safe: one operation at a time.
class QuarantineStore {
 public:
  explicit QuarantineStore(QuarantineOptions opt);

  // Moves the regular file at `path` into quarantine and writes its record. `now` and `by` go
  // into the record. Errors begin with "executor: ". On failure nothing has moved (a file moved
  // before the failure is put back).
  Result<QuarantineRecord> Put(const std::string& path, const std::string& finding, UnixTime now,
                               const std::string& by);
  // Puts the file of quarantine `id` back at its path with its owner, mode and times, and
  // removes its record. Refuses when something now exists at the path, when the parent
  // directory is gone, or when the content no longer has the recorded size and hash.
  Result<QuarantineRecord> Restore(const std::string& id);
  // Every record in the quarantine directories, oldest first; `problems` gets one line for
  // each directory or entry that could not be read (a file without a record, for one).
  std::vector<QuarantineRecord> List(std::vector<std::string>& problems) const;

  // None, or why `path` may not be quarantined or restored to: not absolute and clean, not
  // strictly below a root, or inside a quarantine directory.
  Error CheckPath(std::string_view path) const;

 private:
  // The directories that may hold quarantined files: Dir and the quarantine directory at every
  // mount point on, below or above a root. Only those that exist.
  std::vector<std::string> dirs() const;

  // Fixed after construction.
  const QuarantineOptions opt_;

  mutable std::mutex mu_;  // one file operation at a time
};

}  // namespace ravlin::executor
