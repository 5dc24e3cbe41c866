// The finding record, its JSON line, and the emitter that appends it to the findings file.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/metrics/metrics.h"

namespace ravlin::finding {

// One detection or action record. Field order follows the record's documented layout.
struct Finding {
  std::string ID;
  std::string TS;  // RFC 3339, whole seconds, local offset ("Z" for UTC)
  int64_t TSEpoch = 0;
  std::string Module;
  std::string Server;
  std::string Severity;
  std::string Metric;
  std::string Subject;
  std::string Account;
  std::string SrcIP;
  std::string RecommendedAction;
  std::map<std::string, Json> Extra;  // added under their own keys where the record has none

  // The compact JSON object, keys in byte order; fails on a double without a JSON form.
  Result<std::string> MarshalJSON() const;
};

// Where an emitter counts findings, with the label values module and severity: those written,
// and those that could not be (a family labelled by module alone ignores the severity). Null:
// not counted.
struct Counts {
  metrics::Family<metrics::Counter>* Written = nullptr;
  metrics::Family<metrics::Counter>* Failed = nullptr;
};

// Appends findings, one line per write(2) on a file opened O_APPEND for each finding, so lines
// from several threads and several processes never interleave and a rotator may move the file
// at any time. Thread-safe; holds no descriptor between findings.
class Emitter {
 public:
  explicit Emitter(std::string path, Counts counts = {})
      : path_(std::move(path)), counts_(counts) {}
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  Error Emit(Finding f);
  const std::string& Path() const { return path_; }

 private:
  Error append(const Finding& f);

  const std::string path_;
  const Counts counts_;
  std::mutex mu_;
};

// Emits `f`; a failure is logged at ERROR level as `failedMsg` ("mailshield: emit failed") with
// the key "err", so that a finding that cannot be written is never lost silently. True when
// the finding was written.
bool EmitOrLog(Emitter& emit, Finding f, Logger& log, std::string_view failedMsg);

}  // namespace ravlin::finding
