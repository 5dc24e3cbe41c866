// Whether Exim can read the held-accounts file: the check behind "holds cannot take effect".
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/timefmt.h"
#include "internal/finding/finding.h"

namespace ravlin::executor {

// The user and group Exim reads the file as. Exim drops every supplementary group, so these
// two are all that counts.
struct EximIdentity {
  uid_t Uid = 0;
  gid_t Gid = 0;
  std::string User;  // as configured or reported (a name or a number)
  std::string Group;
};

// Resolves a user and a group, each a name from the system's databases or a number.
// Fails with "executor: unknown user <user>" or "executor: unknown group <group>".
Result<EximIdentity> ResolveEximIdentity(std::string_view user, std::string_view group);

// Reads the output of "exim -bP exim_user exim_group" ("exim_user = mailnull" and
// "exim_group = mail", one per line) and resolves both. Fails with
// "executor: no exim_user and exim_group in exim's answer" when a line is missing.
Result<EximIdentity> ParseEximIdentity(std::string_view output);

// Empty when `who` can search every directory from / down to the file's and read the file;
// otherwise why not, in words for the log and the finding, for example
//   "Exim's group Debian-exim cannot search /var/ravlin (mode 2750 root:mail)".
// Symbolic links are resolved first; a file that does not exist yet is not a fault as long as
// its directory can be searched (the agent creates it at the first hold). Only mode bits,
// owners and groups are considered, not access control lists.
std::string HeldFileProblem(const std::string& path, const EximIdentity& who);

// Runs HeldFileProblem and, when holds cannot take effect, says so: an ERROR line
//   "executor: holds cannot take effect" file=… exim_user=… exim_group=… reason=…
// and a P1 finding (module "executor", metric "hold_ineffective"). Changes no modes.
// Thread-safe: checks run one at a time.
struct HoldCheckOptions {
  std::string HeldPath{};  // the held-accounts file
  EximIdentity Exim{};     // who reads it
  std::string Server{};    // written into the finding
  Clock Now{};             // empty: the system clock
};

class HoldCheck {
 public:
  // `emit` may be null (the ERROR line only).
  HoldCheck(HoldCheckOptions opt, finding::Emitter* emit, Logger& log);
  HoldCheck(const HoldCheck&) = delete;
  HoldCheck& operator=(const HoldCheck&) = delete;

  // The problem found, "" when Exim can read the file.
  std::string Check();

 private:
  // Fixed after construction.
  const std::string heldPath_;
  const EximIdentity who_;
  const std::string server_;
  finding::Emitter* const emit_;
  Logger& log_;
  const Clock now_;

  std::mutex mu_;  // one check at a time, so two reports never interleave
};

}  // namespace ravlin::executor
