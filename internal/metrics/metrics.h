// Counters and gauges in the Prometheus text format, written to a file that node_exporter's
// textfile collector reads. Nothing here serves HTTP.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"

namespace ravlin::metrics {

// How often both programs rewrite their files: as often as Prometheus usually scrapes, so a
// scrape is at most one period behind.
inline constexpr std::chrono::seconds kWritePeriod{15};

// A count that only goes up. Thread-safe and lock-free.
class Counter {
 public:
  void Inc(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// A value that is set. Thread-safe and lock-free.
class Gauge {
 public:
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  void Add(double d) { v_.fetch_add(d, std::memory_order_relaxed); }
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

// For hooks that modules are handed and may be left null: one line at the counting place.
inline void Inc(Counter* c, uint64_t n = 1) {
  if (c != nullptr) c->Inc(n);
}
inline void Set(Gauge* g, double v) {
  if (g != nullptr) g->Set(v);
}

enum class Kind { Counter, Gauge };

// One metric name: a series per distinct list of label values. Series are created on first use
// and live as long as the registry, so references to them stay valid. Thread-safe.
template <class Value>
class Family {
 public:
  Family(std::string name, std::string help, std::vector<std::string> labels)
      : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)) {}
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  // The series for `values`, one per label in declaration order; missing values are "".
  Value& With(const std::vector<std::string>& values = {}) {
    std::vector<std::string> key = values;
    key.resize(labels_.size());
    std::lock_guard lock(mu_);
    auto& slot = series_[key];
    if (!slot) slot = std::make_unique<Value>();
    return *slot;
  }

  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  const std::vector<std::string>& Labels() const { return labels_; }

  // Calls f(values, value) for every series, in ascending order of the values.
  template <class F>
  void Each(F f) const {
    std::lock_guard lock(mu_);
    for (const auto& [key, v] : series_) f(key, *v);
  }

 private:
  // Fixed after construction.
  const std::string name_;
  const std::string help_;
  const std::vector<std::string> labels_;

  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Value>> series_;  // guarded by mu_
};

// Every metric of one program. Families are declared once, usually at start-up, and rendered in
// the order of declaration. Thread-safe: modules count while the writer renders.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // REQUIRES: `name` and `labels` are valid Prometheus names, and `name` is new; a counter's
  // name ends in "_total". A broken declaration is a programming error and aborts.
  Family<Counter>& Counters(std::string name, std::string help,
                            std::vector<std::string> labels = {});
  Family<Gauge>& Gauges(std::string name, std::string help, std::vector<std::string> labels = {});

  // The exposition: for each family its HELP and TYPE lines, then one line per series.
  std::string Render() const;

 private:
  struct Entry {
    Kind kind = Kind::Counter;
    std::unique_ptr<Family<Counter>> counters;
    std::unique_ptr<Family<Gauge>> gauges;
  };
  void declare(const std::string& name, const std::vector<std::string>& labels, Kind kind);

  mutable std::mutex mu_;
  std::vector<Entry> families_;  // guarded by mu_; entries are never removed
};

// Writes the registry to `path` (mode 0644: node_exporter reads it as another user) through a
// temporary file renamed over it, so a scrape never sees half a file.
Error WriteFile(const Registry& reg, const std::string& path);

// Writes the registry to `path` at once, every `period` and once more when `stop` fires. Each
// write first calls `refresh` (when set), on the writer's task, to set the gauges read from
// their owners. A failed write is logged with `word` ("agent", "tripwire") when its error
// differs from the previous write's, so a missing directory warns once, not every period.
void RunWriter(std::stop_token stop, const Registry& reg, const std::string& path,
               std::chrono::nanoseconds period, Logger& log, std::string_view word,
               const std::function<void()>& refresh = {});

// Label values and HELP text as the text format wants them.
std::string EscapeLabelValue(std::string_view v);
std::string EscapeHelp(std::string_view v);
// A sample value: integers without a fraction, others in the shortest form that reads back the
// same; NaN, +Inf and -Inf spelled so.
std::string FormatValue(double v);

}  // namespace ravlin::metrics
