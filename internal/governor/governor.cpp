/*
 * Keeps the latest LoadSource reading behind a shared mutex: the Start loop writes it through
 * sampleOnce, and Peek, Allow and Gate read it. Peek allows with PaceDelay when no sample is
 * available, defers on low free memory, and then compares normalized load with the hard and soft
 * ceilings, each lowered by the cost's penalty. Allow counts Peek's answer in opt_.Counted, and
 * Gate retries Allow every DeferDelay until it is allowed, MaxWait passes or stop fires.
 */
#include "internal/governor/governor.h"

#include <mutex>

#include "internal/base/tasks.h"

namespace ravlin::governor {

// With the default ceilings of 0.7 and 1.0, heavy work paces from 0.40 and defers from 0.70.
double Penalty(Cost c) {
  switch (c) {
    case CostMedium:
      return 0.15;
    case CostHeavy:
      return 0.30;
    default:
      return 0;
  }
}

DecisionCounters CountDecisionsIn(metrics::Family<metrics::Counter>& family,
                                  std::string_view program) {
  static constexpr const char* kCosts[] = {"light", "medium", "heavy"};
  static constexpr const char* kResults[] = {"allowed", "paced", "deferred"};
  DecisionCounters out{};
  for (size_t c = 0; c < 3; ++c) {
    for (size_t r = 0; r < 3; ++r) {
      // The [cost][result] order here must match the indices Allow computes from kCosts and
      // kResults.
      out[c][r] = &family.With({std::string(program), kCosts[c], kResults[r]});
    }
  }
  return out;
}

Governor::Governor(Options opt, LoadSource& src) : opt_(opt), src_(src) {}

void Governor::Start(std::stop_token stop) {
  Ticker ticker(opt_.Sample);
  while (ticker.Wait(stop)) sampleOnce();
}

void Governor::sampleOnce() {
  Sample s = src_.Read();
  // The stamp overrides whatever time the source reported.
  s.At = std::chrono::system_clock::now();
  std::unique_lock lock(mu_);
  last_ = s;
}

Sample Governor::Last() const {
  std::shared_lock lock(mu_);
  return last_;
}

Decision Governor::Allow(Cost cost) const {
  const Decision d = Peek(cost);
  const size_t c = cost == CostMedium || cost == CostHeavy ? static_cast<size_t>(cost) : 0;
  // Deferred is index 2 and paced is 1 (allowed with a delay); an unavailable sample is allowed
  // with PaceDelay, so it counts as paced.
  const size_t r = !d.allowed ? 2 : d.delay > nanoseconds::zero() ? 1 : 0;
  if (metrics::Counter* counter = opt_.Counted[c][r]) counter->Inc();
  return d;
}

Decision Governor::Peek(Cost cost) const {
  const Sample s = Last();
  if (!s.Available) return {true, opt_.PaceDelay, "load unavailable; pacing cautiously"};
  const double p = Penalty(cost);
  // An unknown memory share (-1) never defers; a share exactly at the minimum is no pressure.
  if (s.MemFreeFrac >= 0 && s.MemFreeFrac < opt_.MinFreeMemFrac) {
    return {false, opt_.DeferDelay, "memory pressure; deferring"};
  }
  // A load exactly at a ceiling counts as above it.
  if (s.NormLoad1 >= opt_.HardCeiling - p) {
    return {false, opt_.DeferDelay, "load above hard ceiling; deferring"};
  }
  if (s.NormLoad1 >= opt_.SoftCeiling - p) return {true, opt_.PaceDelay, "elevated load; pacing"};
  return {true, nanoseconds(0), "ok"};
}

Error Governor::Gate(std::stop_token stop, Cost cost) const {
  // The deadline is fixed once, so a zero MaxWait checks once. Stop is seen only while sleeping.
  const auto deadline = std::chrono::steady_clock::now() + opt_.MaxWait;
  for (;;) {
    if (Allow(cost).allowed) return Error();
    if (std::chrono::steady_clock::now() >= deadline) return ErrDeferred;
    if (!SleepFor(stop, opt_.DeferDelay)) return ErrCancelled;
  }
}

}  // namespace ravlin::governor
