// Fakes for the executor's tests.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/testutil.h"
#include "internal/base/timefmt.h"
#include "internal/executor/executor.h"
#include "internal/executor/runner.h"
#include "internal/finding/finding.h"

namespace ravlin::executor {

// Records every call and returns a set error; `OnRun`, when set before use, runs inside each
// call and decides its result instead.
class FakeRunner : public CommandRunner {
 public:
  struct Call {
    std::string Program;
    std::vector<std::string> Args;
  };
  using Hook = std::function<Error(const std::string&, const std::vector<std::string>&)>;

  Error Run(std::chrono::steady_clock::time_point, const std::string& program,
            const std::vector<std::string>& args) override {
    Error err;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({program, args});
      err = err_;
    }
    if (OnRun) return OnRun(program, args);
    return err;
  }

  void SetError(Error err) {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Hook OnRun;

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  Error err_;
};

// 2026-07-04T10:15:00Z, the start of every fake clock.
inline constexpr int64_t kBaseUnix = 1783160100;

// A temp dir with the executor's files, a fake runner, a recording logger, a real emitter and a
// clock the test moves.
struct ExecutorEnv {
  testutil::TempDir dir;
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  testutil::RecordingLogger log;
  std::string heldPath = dir.Join("mail-held.accounts");
  std::string actPath = dir.Join("active.json");
  std::string findingsPath = dir.Join("findings.jsonl");
  finding::Emitter emitter{findingsPath};
  StatusBoard board;
  std::atomic<int64_t> nowNanos{kBaseUnix * 1'000'000'000};

  Clock clock() {
    return [this] { return SysTime(std::chrono::nanoseconds(nowNanos.load())); };
  }
  void advance(std::chrono::nanoseconds d) { nowNanos += d.count(); }
  UnixTime now() const { return ToUnix(SysTime(std::chrono::nanoseconds(nowNanos.load()))); }

  // This environment's files and clock, server "srv1".
  Options options(bool dryRun = false, std::string csfBin = "/usr/sbin/csf") {
    return {.DryRun = dryRun,
            .CSFBin = std::move(csfBin),
            .HeldPath = heldPath,
            .ActivePath = actPath,
            .Server = "srv1",
            .Now = clock(),
            .Status = &board};
  }

  std::unique_ptr<Executor> make(bool dryRun, bool withEmitter = true) {
    return std::make_unique<Executor>(options(dryRun), runner, withEmitter ? &emitter : nullptr,
                                      log);
  }

  // Every line of the findings file, parsed.
  std::vector<Json> findings() const {
    std::vector<Json> out;
    std::string text = testutil::ReadFileOpt(findingsPath).value_or("");
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      out.push_back(Json::parse(text.substr(pos, nl - pos)));
      pos = nl + 1;
    }
    return out;
  }
};

}  // namespace ravlin::executor
