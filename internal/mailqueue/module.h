// The mail queue monitor: lists Exim's queue periodically and reports senders piling up mail.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/status.h"
#include "internal/base/timefmt.h"
#include "internal/finding/finding.h"
#include "internal/governor/governor.h"
#include "internal/mailqueue/analyze.h"
#include "internal/metrics/metrics.h"

namespace ravlin::mailqueue {

// Runs a program and hands its standard output over as it comes. Implementations are called
// from the module's one task only.
class Runner {
 public:
  using Sink = std::function<void(std::string_view)>;
  virtual ~Runner() = default;
  // Every piece of output goes to `sink`, in order, on the calling thread. Fails when the
  // program cannot be started, exits non-zero, or is killed because `stop` fired or `timeout`
  // passed; what the sink was given must then be discarded.
  virtual Error Output(std::stop_token stop, std::chrono::nanoseconds timeout,
                       const std::string& program, const std::vector<std::string>& args,
                       const Sink& sink) = 0;
};

// The Runner of the daemon: the program directly, or through "sudo -n" so that a sudo that
// wants a password fails at once instead of waiting for one.
class ExecRunner : public Runner {
 public:
  explicit ExecRunner(bool sudo, std::string sudoPath = "sudo")
      : Sudo(sudo), SudoPath(std::move(sudoPath)) {}

  // Errors read "<program> -bp: <cause>" and wrap the runner's error, so Is(ErrDeadline) and
  // Is(ErrCancelled) still answer. The cause's text is cut short when the program printed a lot.
  Error Output(std::stop_token stop, std::chrono::nanoseconds timeout, const std::string& program,
               const std::vector<std::string>& args, const Sink& sink) override;

  bool Sudo = false;
  std::string SudoPath = "sudo";  // looked up in PATH when it has no slash
};

inline constexpr std::chrono::seconds kListingTimeout{15};
inline constexpr std::chrono::seconds kDefaultPeriod{180};

// The monitor's settings.
struct Options {
  Config Rules = DefaultConfig();  // the detector's thresholds
  std::string EximBin{};           // "": "/usr/sbin/exim"
  std::string Server{};            // written into findings and identifiers
  bool DryRun = true;              // reported in every finding
  int64_t CooldownMinutes = 60;    // per kind and sender; 0 or less: no cooldown
  Clock Now{};                     // empty: the system clock
  StatusBoard* Status = nullptr;   // where each poll's outcome is posted; null: nowhere
  metrics::Gauge* Queued = nullptr;  // messages at the last listing; null: not kept
  metrics::Gauge* Frozen = nullptr;  // frozen ones among them
};

// One per agent. Run is called once, on a task of its own; Last may be called from any thread.
// The governor, emitter and logger belong to the daemon and outlive the module.
class Module {
 public:
  // A null `runner` selects an ExecRunner through sudo.
  Module(Options opt, governor::Governor& gov, finding::Emitter& emit,
         std::shared_ptr<Runner> runner, Logger& log);
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Polls at once, then every `period` (180 s when not positive), until `stop` fires.
  void Run(std::stop_token stop, std::chrono::nanoseconds period);

  // The summary of the latest successful poll.
  Summary Last() const;

 private:
  void poll(std::stop_token stop);
  void handle(SysTime t, const Trip& trip);

  // Fixed after construction.
  const Config cfg_;
  const std::string eximBin_;
  const std::string server_;
  const bool dryRun_;
  const int64_t cooldownSec_;
  governor::Governor& gov_;
  finding::Emitter& emit_;
  const std::shared_ptr<Runner> runner_;
  Logger& log_;
  const Clock now_;
  StatusBoard* const status_;
  metrics::Gauge* const queued_;
  metrics::Gauge* const frozen_;

  mutable std::mutex mu_;
  Summary summary_;  // written under mu_ by the polling task only, which reads it without

  // Used by the polling task only: when each kind:sender was last reported, in Unix seconds.
  // Entries whose cooldown has run out are dropped at every poll: they suppress nothing, and
  // senders come and go.
  std::unordered_map<std::string, int64_t> lastFire_;
};

// Letters, digits, '.', '-', '_' and '@' kept; every other character (a whole UTF-8 sequence,
// or a single byte that is not valid UTF-8) becomes one '_'.
std::string safe(std::string_view s);

}  // namespace ravlin::mailqueue
