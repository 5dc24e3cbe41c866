// Paces work by the latest load and memory sample so that a busy server is not made busier.
#pragma once

#include <array>
#include <chrono>
#include <shared_mutex>
#include <stop_token>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "internal/metrics/metrics.h"

namespace ravlin::governor {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

enum Cost : int { CostLight = 0, CostMedium = 1, CostHeavy = 2 };  // other values act as light

// Subtracted from both ceilings, so heavier work is held back at a lower load.
double Penalty(Cost c);

// Where Allow counts its answers: [cost][result], cost light, medium, heavy (other values count
// as light), result allowed, paced, deferred. A null counter counts nothing.
using DecisionCounters = std::array<std::array<metrics::Counter*, 3>, 3>;

// The counters of `family` (labels program, cost, result) for `program`, every one created.
DecisionCounters CountDecisionsIn(metrics::Family<metrics::Counter>& family,
                                  std::string_view program);

struct Options {
  double SoftCeiling = 0.7;
  double HardCeiling = 1.0;
  double MinFreeMemFrac = 0.08;
  nanoseconds Sample = seconds(5);
  nanoseconds PaceDelay = milliseconds(250);
  nanoseconds DeferDelay = seconds(10);
  nanoseconds MaxWait = seconds(300);
  DecisionCounters Counted{};
};
inline Options DefaultOptions() { return Options{}; }

struct Sample {
  double Load1 = 0;
  double NormLoad1 = 0;
  double MemFreeFrac = 0;  // available/total, -1 when unknown (an all-zero sample has 0)
  int CPUs = 0;
  bool Available = false;
  SysTime At{};
};

class LoadSource {
 public:
  virtual ~LoadSource() = default;
  virtual Sample Read() = 0;
};

struct Decision {
  bool allowed = false;
  nanoseconds delay{0};
  std::string_view reason;
};

inline const Error ErrDeferred{"governor: work deferred, system under sustained load"};

// Thread-safe: the sampler task writes the sample, any task asks.
class Governor {
 public:
  Governor(Options opt, LoadSource& src);
  Governor(const Governor&) = delete;
  Governor& operator=(const Governor&) = delete;

  // Samples every opt.Sample until `stop` fires; the first sample comes one period after start.
  void Start(std::stop_token stop);
  // Takes and stores one reading now.
  void sampleOnce();
  Sample Last() const;
  // Never blocks beyond the read lock. Counts the answer in opt.Counted.
  Decision Allow(Cost cost) const;
  // Allow's answer without counting it, for reports (the heartbeat) rather than work.
  Decision Peek(Cost cost) const;
  // Waits until `cost` may run: ErrDeferred after opt.MaxWait, ErrCancelled on `stop`.
  Error Gate(std::stop_token stop, Cost cost) const;

  const Options& Opts() const { return opt_; }

 private:
  // Fixed after construction; read without locks.
  const Options opt_;
  LoadSource& src_;

  mutable std::shared_mutex mu_;
  Sample last_;  // guarded by mu_
};

}  // namespace ravlin::governor
