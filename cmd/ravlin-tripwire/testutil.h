// Test helpers for the tripwire: a watcher over a temp tree.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cmd/ravlin-tripwire/watcher.h"
#include "internal/backdoor/signatures.h"
#include "internal/base/json.h"
#include "internal/base/testutil.h"
#include "internal/governor/governor.h"
#include "internal/governor/testutil.h"

namespace ravlin::tripwire::testing {

// A watcher over <temp>/www with an idle governor, findings in <temp>/findings.jsonl, a
// recording logger and a monotonic clock the test moves (`mono`).
class Harness {
 public:
  explicit Harness(config cfg = testConfig()) {
    backdoor::InitSignatures();
    gov.sampleOnce();
    cfg.FindingsPath = findingsPath();
    // Root patterns are expanded again by the loop's periodic work: never the machine's /home.
    if (cfg.Roots == defaults().Roots) cfg.Roots = {root()};
    auto made = watcher::newWatcher(gov, emit, log, std::move(cfg),
                                    {.Mono = [this] { return mono; }, .Wall = nullptr},
                                    {.Overflows = &overflows, .Inspections = &inspections});
    if (!made) ADD_FAILURE() << made.error().Text();
    w = std::move(*made);
  }

  static config testConfig() {
    config c = defaults();
    c.ServerName = "web01";
    return c;
  }

  std::string root() const { return dir.Join("www"); }
  std::string findingsPath() const { return dir.Join("findings.jsonl"); }

  // Every finding written so far, parsed.
  std::vector<Json> findings() const {
    std::vector<Json> out;
    std::string text = testutil::ReadFileOpt(findingsPath()).value_or("");
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      out.push_back(Json::parse(text.substr(start, nl - start), nullptr, false));
      start = nl + 1;
    }
    return out;
  }
  std::vector<std::string> findingPaths() const {
    std::vector<std::string> out;
    for (const Json& j : findings()) out.push_back(j.value("path", "?"));
    return out;
  }

  // Reads and handles events on this thread until `until` holds or `timeout` passes.
  bool pump(const std::function<bool()>& until,
            std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<char> buf(kReadBufferSize);
    while (!until()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd p{w->fd(), POLLIN, 0};
      if (poll(&p, 1, 10) == 1) {
        ssize_t n = read(w->fd(), buf.data(), buf.size());
        if (n > 0) w->parse(buf.data(), static_cast<size_t>(n));
      }
    }
    return true;
  }

  // Writes a sentinel file and handles events until its finding is in: every event queued
  // before it has then been handled.
  void settle() {
    std::string name = "zz-sentinel-" + std::to_string(++sentinels_) + ".php";
    testutil::WriteFile(root() + "/" + name, "");
    std::string path = root() + "/" + name;
    ASSERT_TRUE(pump([&] {
      for (const std::string& p : findingPaths()) {
        if (p == path) return true;
      }
      return false;
    })) << "sentinel never reported";
  }

  // Findings except the sentinels'.
  std::vector<std::string> reported() const {
    std::vector<std::string> out;
    for (std::string& p : findingPaths()) {
      if (p.find("/zz-sentinel-") == std::string::npos) out.push_back(std::move(p));
    }
    return out;
  }

  testutil::TempDir dir;
  governor::FakeLoadSource src{governor::IdleSample()};
  governor::Governor gov{governor::DefaultOptions(), src};
  finding::Emitter emit{dir.Join("findings.jsonl")};
  testutil::RecordingLogger log;
  SteadyTime mono = SteadyTime{} + std::chrono::hours(1);
  metrics::Counter overflows, inspections;
  std::unique_ptr<watcher> w;

 private:
  int sentinels_ = 0;
};

}  // namespace ravlin::tripwire::testing
