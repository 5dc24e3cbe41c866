// The operator command actor: carries out the command channel's commands against the executor
// and keeps the shield-disable list.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/commands/commands.h"

namespace ravlin::agent {

// The executor's operator operations, as the actor uses them. Each validates its own target and
// fails for an empty or malformed one; blocks and holds act whatever the dry-run mode.
class OperatorOps {
 public:
  virtual ~OperatorOps() = default;
  virtual Error BlockIP(const std::string& ip, const std::string& reason, bool permanent) = 0;
  virtual Error HoldMail(const std::string& account) = 0;
  virtual Error UnblockIP(const std::string& ip) = 0;
  virtual Error MailRelease(const std::string& account) = 0;
  // Moves the file at `path` into quarantine (`finding`: the finding that named it, or "") and
  // returns its quarantine id; puts quarantined file `id` back.
  virtual Result<std::string> Quarantine(const std::string& path, const std::string& finding) = 0;
  virtual Error Restore(const std::string& id) = 0;
};

// The result word of each operator operation, the same over the command channel and the local
// control socket.
inline constexpr std::string_view kWordBlocked = "blocked";
inline constexpr std::string_view kWordHeld = "held";
inline constexpr std::string_view kWordUnblocked = "unblocked";
inline constexpr std::string_view kWordReleased = "released";
inline constexpr std::string_view kWordEnabled = "enabled";
inline constexpr std::string_view kWordDisabled = "disabled";
// A quarantine's result is this word, a space and the quarantine id, which restore takes.
inline constexpr std::string_view kWordQuarantined = "quarantined";
inline constexpr std::string_view kWordRestored = "restored";

// Maps each command type to one executor operation or a shield-list edit. Called by the command
// channel only, one command at a time; `exec` and `log` must outlive it. Writes no log lines.
class cmdActor : public commands::Actor {
 public:
  cmdActor(OperatorOps& exec, std::string shieldList, Logger& log)
      : exec_(exec), shieldList_(std::move(shieldList)), log_(log) {}

  // The stop token is not consulted. The result word comes back with the operation's error.
  Outcome Do(std::stop_token stop, const std::string& type,
             const commands::ParamMap& params) override;

 private:
  OperatorOps& exec_;
  const std::string shieldList_;
  [[maybe_unused]] Logger& log_;
};

// Adds (`disable`) or removes `site` in the list at `path`, rewriting it sorted, trimmed and
// without duplicates or blank lines. "invalid site" for a site outside [A-Za-z0-9._/-]{1,255};
// a list that exists but cannot be read is left untouched and its read error returned.
Error setShieldDisabled(const std::string& path, std::string_view site, bool disable);
// Whether setShieldDisabled takes `site`: ^[A-Za-z0-9._/-]{1,255}$.
bool ValidSite(std::string_view site);

}  // namespace ravlin::agent
