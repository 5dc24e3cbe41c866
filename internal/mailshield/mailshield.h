// The mail shield: follows Exim's main log across restarts, counts each account's outbound mail
// and turns every trip into a finding and a request for a temporary mail-only hold.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/status.h"
#include "internal/base/timefmt.h"
#include "internal/finding/finding.h"
#include "internal/governor/governor.h"
#include "internal/mailshield/follower.h"
#include "internal/mailshield/parse.h"
#include "internal/mailshield/tracker.h"
#include "internal/metrics/metrics.h"

namespace ravlin::mailshield {

// What became of a hold request.
struct HoldResult {
  Error Err;          // none: the hold took effect, or dry-run mode recorded it
  bool Retry = true;  // after an error: whether asking again later can help (false: the account
                      // name itself is refused)
};

// Where the shield asks for a mail-only hold of an account. Served by the executor through an
// adapter in the agent; called synchronously from the shield's task, which waits for it.
class Holder {
 public:
  virtual ~Holder() = default;
  virtual HoldResult RequestMailHold(const std::string& account, const std::string& reason,
                                     const std::string& severity,
                                     std::chrono::nanoseconds ttl) = 0;
};

// Told of every trip, after its finding and its hold request; must return at once (the agent
// queues a scan of the account's web roots). Called from the shield's task.
class TripObserver {
 public:
  virtual ~TripObserver() = default;
  // `findingID` is the trip finding's identifier.
  virtual void Tripped(const std::string& account, const std::string& findingID,
                       const std::string& severity) = 0;
};

// The mail shield's settings.
struct Options {
  Config Rules = DefaultConfig();  // the tracker's thresholds and exclusions
  std::string LogPath{};           // Exim's main log
  std::string OffsetPath{};        // where the read position is kept
  std::string StatePath{};         // the tracker's state file
  std::string Server{};            // written into findings and identifiers
  bool DryRun = true;              // findings say "would_hold"; holds are still requested
  Clock Now{};                     // empty: the system clock
  ReadLimits Limits{};
  StatusBoard* Status = nullptr;  // where each poll's outcome is posted; null: nowhere
  metrics::Counter* LogLines = nullptr;  // complete lines read; null: not counted
  metrics::Counter* LogBytes = nullptr;  // their bytes
};

// One task owns a Module: nothing in it is shared except the governor, emitter, holder and
// logger it is given, which guard themselves. Those must outlive the module.
class Module {
 public:
  // On the very first start (no offset file) records the log's current size so that old lines
  // are never counted. The tracker's state is loaded by the first poll, on the module's task,
  // where a stop request reaches it. `holder` and `observer` may be null. Never fails.
  Module(Options opt, governor::Governor& gov, finding::Emitter& emit, Holder* holder, Logger& log,
         TripObserver* observer = nullptr);
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Polls at once and then every `period` until `stop` fires; saves the state before returning
  // (unless the stop came while it was still being loaded: an empty tracker must not replace
  // the file).
  void Run(std::stop_token stop, std::chrono::nanoseconds period);

  // One poll: loads the state if not yet done, reads the complete new lines, counts them,
  // writes findings and requests holds, then records the offset, prunes idle accounts and
  // saves the state. Returns the number of trips that fired.
  int pollOnce(std::stop_token stop);

  const Tracker& tracker() const { return tr_; }

 private:
  // Loads the tracker's state once; false when `stop` ended the load (nothing loaded). A file
  // that cannot be read or parsed leaves the tracker empty, as on a first start.
  bool loadState(std::stop_token stop);
  void initOffset();
  // Hands every complete line of the growth since the last read (at the first poll: since the
  // saved position) to `sink`, in blocks that end with a line feed.
  LogFollower::ReadResult readNew(const LogFollower::LineSink& sink);
  int64_t readOffset() const;
  // The saved position: the offset file, and the file it belongs to when the identity file
  // agrees with it.
  Position savedPosition() const;
  // Writes the offset file, then the identity file beside it.
  void writeOffset(int64_t offset, std::optional<FileID> file);
  // Saves the tracker's state; a failure is logged as a warning.
  void saveState();
  // Reports the trip and asks for the hold. False when the hold failed and will be asked for
  // again: the account's cooldown has not started.
  bool handleTrip(const Event& ev, const Trip& trip);

  // Fixed after construction.
  const Config cfg_;
  const std::string logPath_;
  const std::string offsetPath_;
  const std::string offsetIDPath_;  // offsetPath_ + ".id": "<dev> <ino> <offset>"
  const std::string statePath_;
  const std::string server_;
  const bool dryRun_;
  governor::Governor& gov_;
  finding::Emitter& emit_;
  Holder* const holder_;
  Logger& log_;
  TripObserver* const observer_;
  const Zone loc_;
  const Clock now_;
  const ReadLimits limits_;
  StatusBoard* const status_;
  metrics::Counter* const lines_;
  metrics::Counter* const bytes_;

  LogFollower follower_;
  bool resumed_ = false;  // the follower has been given the saved position
  bool loaded_ = false;   // the state file has been read (or found missing or unusable)
  Tracker tr_;
  Event ev_;  // reused by every parsed line
  // Accounts whose hold failed during the current poll: not reported again until the next.
  std::unordered_set<std::string> retryNextPoll_;
};

// Identifier-safe text: ASCII letters, digits, '.', '-' and '_' stay; every other character
// (a multi-byte UTF-8 character, or an invalid byte, counts as one) becomes '_'.
std::string sanitize(std::string_view s);

// The account as an argument of the suggested grep command: unchanged when it holds only
// characters a shell takes literally, otherwise single-quoted (and after "-e" when it would
// read as an option).
std::string shellArg(std::string_view account);

}  // namespace ravlin::mailshield
