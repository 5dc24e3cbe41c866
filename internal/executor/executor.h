// The enforcement executor: CSF IP blocks and mail-only holds, their store, expiry and audit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/status.h"
#include "internal/base/timefmt.h"
#include "internal/executor/quarantine.h"
#include "internal/executor/runner.h"
#include "internal/finding/finding.h"
#include "internal/metrics/metrics.h"

namespace ravlin::executor {

using Kind = std::string;
using State = std::string;

inline constexpr std::string_view kIPBlock = "ip_block";
inline constexpr std::string_view kMailHold = "mail_hold";

inline constexpr std::string_view kWouldApply = "would_apply";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kApplied = "applied";
inline constexpr std::string_view kReverted = "reverted";

// Each CSF step and each run of the CSF program is bounded by this.
inline constexpr std::chrono::seconds kStepTimeout{20};

// One enforcement action. Timestamps equal to kZeroTime are "not set" (RevertAt: never).
struct Action {
  std::string ID;
  std::string Kind;
  std::string Target;    // as requested, not normalised
  std::string Reason;    // as requested
  std::string Severity;  // "P2" when the request gave none
  std::chrono::nanoseconds TTL{0};  // zero or negative: never reverted automatically
  std::string State;
  UnixTime RequestedAt = kZeroTime;
  UnixTime AppliedAt = kZeroTime;
  UnixTime RevertAt = kZeroTime;
  std::string Err;  // the apply error of a failed action
};

// Keys an operator operation adds to the extra keys of its audit findings to say who asked
// ("origin", "peer_uid" for the local socket). Empty for the control channel, whose audit lines
// carry none. A key the audit already writes keeps the audit's value.
using AuditMarks = std::map<std::string, Json>;

struct ActionRequest {
  std::string Kind;
  std::string Target;
  std::string Reason;
  std::string Severity;  // empty: "P2"
  std::chrono::nanoseconds TTL{0};
  bool Force = false;  // apply even in dry-run mode
  AuditMarks Marks{};  // added to this request's audit finding; not stored with the action
};

// What an operator's hold or block gets when the operator names no lifetime or reason.
inline constexpr std::chrono::seconds kOperatorHoldTTL{300};
inline constexpr std::chrono::hours kOperatorBlockTTL{24};
inline constexpr std::string_view kOperatorHoldReason = "operator hold";
inline constexpr std::string_view kOperatorBlockReason = "operator block";

// What Request returns: no action when validation failed; an action and an error when applying
// failed.
struct RequestResult {
  std::optional<Action> Act;
  Error Err;
};

UnixTime AddDuration(UnixTime t, std::chrono::nanoseconds d);
bool Before(UnixTime a, UnixTime b);

// True when `s` is exactly one IPv4 address in dotted decimal (no leading zeros) or one IPv6
// address in a text form, with nothing else: no zone, prefix, brackets, port or white space.
bool ValidIP(std::string_view s);
// True when `s` is 1 to 128 of A-Z a-z 0-9 . _ % + @ - (hosting user names and mail addresses).
bool ValidAccount(std::string_view s);
// None, or "executor: invalid IP target: <target>", "executor: invalid account target",
// "executor: unknown kind <kind>".
Error ValidateTarget(std::string_view kind, std::string_view target);
// Keeps ASCII letters, digits, '.', '_' and '-'; every other character (or invalid byte) -> '_'.
std::string Sanitize(std::string_view s);
// "<kind>-<sanitised target>-<UTC YYYYMMDDTHHMMSS of at>".
std::string ActionID(std::string_view kind, std::string_view target, UnixTime at);

// The active-actions file: one compact JSON array of action objects, keys in record order.
std::string EncodeActions(const std::vector<Action>& actions);
struct DecodedActions {
  std::vector<Action> Actions;
  size_t Skipped = 0;  // null and non-object elements, and objects with fields of a wrong type
};
// Fails for text that is not a JSON array (a JSON null is an empty list).
Result<DecodedActions> DecodeActions(std::string_view text);

// The executor's settings.
struct Options {
  bool DryRun = true;        // automatic requests are only audited ("would_apply")
  std::string CSFBin{};      // "": "/usr/sbin/csf"
  std::string HeldPath{};    // "": "/var/ravlin/mail-held.accounts"
  std::string ActivePath{};  // the active-actions file; "": memory only
  std::string Server{};      // written into every audit finding
  Clock Now{};               // empty: the system clock
  StatusBoard* Status = nullptr;  // where each expiry check's outcome is posted; null: nowhere
  // Every audited state change, labelled kind and result (the state); null: not counted.
  metrics::Family<metrics::Counter>* Audited = nullptr;
  QuarantineOptions Quarantine{};  // where quarantined files go and which files may
};

// Audit notes of the operator's ends of stored actions (state "reverted").
inline constexpr std::string_view kReleasedNote = "released by operator";
inline constexpr std::string_view kUnblockedNote = "unblocked by operator";
// Audit note of an expired action whose target another active action still holds or blocks.
inline constexpr std::string_view kExpiredKeptNote = "expired; target kept by another action";

// Applies and reverts actions, remembers the applied ones in the active-actions file so they
// survive a restart, reverts them when due and audits every state change.
//
// Several actions may name one target (an operator's hold of an account the mail shield holds
// too): the target stays held or blocked until the last of them ends. An action that expires
// while another for its target is active ends without touching the target; MailRelease and
// UnblockIP end every stored action for the target, each with its own audit.
//
// Thread-safe: the expiry task, the mail shield and the command channel call it concurrently.
// mu_ is never held while CSF runs or a finding is written. Held-accounts edits happen under
// mu_ together with the store change they belong to; CSF steps for one address are serialised
// by a per-target slot, so an expiry and a new block of the same address cannot interleave.
class Executor {
 public:
  // Loads the store from opt.ActivePath. `emit` may be null (no audit findings). Nothing is
  // applied, reverted or written here.
  Executor(Options opt, std::shared_ptr<CommandRunner> runner, finding::Emitter* emit, Logger& log);
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // The expiry loop: reverts due actions once per `period`, the first check one period after
  // the start. Returns when `stop` fires.
  void Run(std::stop_token stop, std::chrono::nanoseconds period);

  RequestResult Request(ActionRequest req);
  // The automatic path (the mail shield's Holder): obeys dry-run mode.
  Error RequestMailHold(const std::string& account, const std::string& reason,
                        const std::string& severity, std::chrono::nanoseconds ttl);
  // The operator's paths: act in dry-run mode too. The control channel's commands use the fixed
  // lifetimes (BlockIP: 24 hours or none; HoldMail: 300 seconds, "operator hold").
  Error BlockIP(const std::string& ip, const std::string& reason, bool permanent);
  Error HoldMail(const std::string& account);
  // The same with the lifetime (zero or less: no expiry) and reason the operator chose, and the
  // marks of the audit finding; the action comes back for the caller to show.
  RequestResult OperatorBlock(const std::string& ip, const std::string& reason,
                              std::chrono::nanoseconds ttl, AuditMarks marks = {});
  RequestResult OperatorHold(const std::string& account, const std::string& reason,
                             std::chrono::nanoseconds ttl, AuditMarks marks = {});
  // Runs CSF's unblock, then ends every stored block of exactly this text.
  Error UnblockIP(const std::string& ip);
  // Takes the account out of the held-accounts file and ends every stored hold of it.
  Error MailRelease(const std::string& account);

  // Operators only, never automatic, whatever the dry-run mode: moves the regular file at `path`
  // into quarantine, or puts quarantined file `id` back (see QuarantineStore). `finding` names
  // the finding that named the file ("" for none), `by` who asked. Each outcome past the checks
  // of the path, id or finding is audited as kind "quarantine": "applied" with note
  // "quarantined", "reverted" with note "restored", or "failed".
  Result<QuarantineRecord> QuarantineFile(const std::string& path, const std::string& finding,
                                          const std::string& by, AuditMarks marks = {});
  Result<QuarantineRecord> RestoreFile(const std::string& id, AuditMarks marks = {});
  // What is in quarantine, oldest first; `problems` gets what could not be read.
  std::vector<QuarantineRecord> Quarantined(std::vector<std::string>& problems) const;

  // `f` is called after every successful write of the held-accounts file, without mu_ held (the
  // hold self-check). May be set while the executor is in use.
  void OnHeldWritten(std::function<void()> f);

  // For the agent's stop. From now on no csf run starts (what needs one fails with "executor:
  // csf not started: the agent is stopping"); waits until the runs already started have ended,
  // or `deadline` has passed. Each run ends within kStepTimeout of its start, so a deadline that
  // far off (plus the time to reap) always sees them end. True when no run is left. A csf killed
  // half-way can leave the firewall half-written, and an action whose csf finished after the
  // agent ended would be neither stored nor audited.
  bool DrainCSF(std::chrono::steady_clock::time_point deadline);

  // One expiry check; Run calls it at every tick. Once `stop` fires, no further action is
  // reverted (they stay stored for the next start).
  void revertExpired(std::stop_token stop = {});
  // A copy of the store, by ID.
  std::vector<Action> Active() const;

 private:
  Error validate(std::string_view kind, std::string_view target) const;
  // Stores `a` and puts it into effect; on failure the store is as it was.
  Error storeAndApply(const Action& a);
  Error storeAndHoldLocked(const Action& a);
  Error storeAndBlock(const Action& a);
  // Calls onHeldWritten_ after a write of the held-accounts file; mu_ must not be held.
  void heldWritten();
  Error runCSF(const std::vector<std::string>& args);

  // Puts `a` into the store; returns the action it replaced, if any.
  std::optional<Action> storeLocked(const Action& a);
  // Takes back what storeLocked did for `a`, unless another request has stored since.
  void takeBackLocked(const Action& a, const std::optional<Action>& replaced);
  // True when an action other than `exceptID` holds or blocks this target.
  bool coveredLocked(std::string_view kind, std::string_view target,
                     std::string_view exceptID) const;
  // Removes every stored action of this kind and exact target; returns them, marked reverted.
  std::vector<Action> endAllLocked(std::string_view kind, std::string_view target);

  // Claims an address for one CSF step, waiting (up to kStepTimeout) until no other step for
  // it is under way; released when it goes out of scope.
  class TargetClaim {
   public:
    TargetClaim(Executor& ex, std::string_view kind, std::string_view target);
    ~TargetClaim();
    TargetClaim(const TargetClaim&) = delete;
    TargetClaim& operator=(const TargetClaim&) = delete;
    // False when the wait timed out; the error says so.
    bool Held() const { return held_; }
    Error Busy() const;

   private:
    Executor& ex_;
    const std::string key_;
    bool held_ = false;
  };
  // The same request's record (the store may hold a newer one under the same ID).
  static bool sameRequest(const Action& x, const Action& y);

  // Ends a due action: undoes its effect unless another action keeps the target, drops it and
  // audits. An action no longer stored (released meanwhile) is left alone.
  Error revert(Action a);
  void audit(const Action& a, std::string_view note, const AuditMarks& marks = {});
  void loadActive();
  // Puts every stored hold still in force back into the held-accounts file (after a crash).
  void restoreHolds();
  Error reloadIfUnreadableLocked();
  void saveActiveLocked();
  Error writeJSON(const std::string& path, const std::vector<Action>& actions);
  Error readJSON(const std::string& path, DecodedActions& out);

  // Fixed after construction.
  const bool dryRun_;
  const std::shared_ptr<CommandRunner> runner_;
  const std::string csfBin_;
  const std::string heldPath_;
  const std::string actPath_;
  const std::string server_;
  finding::Emitter* const emit_;
  Logger& log_;
  const Clock now_;
  StatusBoard* const status_;
  metrics::Family<metrics::Counter>* const audited_;

  mutable std::mutex mu_;
  std::map<std::string, Action> active_;  // guarded by mu_; only "applied" actions
  // Set while the active-actions file exists but cannot be read: saves are held back so the
  // actions it records are not overwritten; guarded by mu_.
  bool actUnreadable_ = false;
  std::function<void()> onHeldWritten_;  // guarded by mu_

  QuarantineStore quarantine_;  // thread-safe on its own

  std::mutex csfMu_;
  std::condition_variable csfIdle_;  // notified when a csf run ends
  int csfRuns_ = 0;                  // guarded by csfMu_: runs started and not yet ended
  bool csfDrained_ = false;          // guarded by csfMu_: DrainCSF was called
  // Addresses with a CSF step under way; guarded by mu_, waited on with targetFree_.
  std::set<std::string> busyTargets_;
  std::condition_variable targetFree_;
};

}  // namespace ravlin::executor
