// Whether Exim can read the held-accounts file: the check behind "holds cannot take effect".
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ravlin::executor {

// The user and group Exim reads the file as. Exim drops every supplementary group, so these
// two are all that counts.
struct EximIdentity {
  uid_t Uid = 0;
  gid_t Gid = 0;
  std::string User;   // as configured or reported (a name or a number)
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

}  // namespace ravlin::executor
