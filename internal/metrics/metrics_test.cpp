#include "internal/metrics/metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "internal/base/tasks.h"
#include "internal/base/testutil.h"

namespace ravlin::metrics {
namespace {

using testutil::TempDir;

TEST(MetricsTest, RenderWritesHelpTypeAndSeriesInDeclarationAndValueOrder) {
  Registry reg;
  auto& findings =
      reg.Counters("ravlin_findings_total", "Findings written.", {"module", "severity"});
  auto& start = reg.Gauges("ravlin_start_time_seconds", "Start time.", {"program"});
  auto& depth = reg.Gauges("ravlin_mailqueue_messages", "Messages in the queue.");
  findings.With({"mail-shield", "P1"}).Inc(2);
  findings.With({"backdoor", "P2"}).Inc();
  findings.With({"backdoor", "P1"});
  start.With({"ravlin-agent"}).Set(1783160103);
  depth.With().Set(0.5);
  EXPECT_EQ(reg.Render(),
            "# HELP ravlin_findings_total Findings written.\n"
            "# TYPE ravlin_findings_total counter\n"
            "ravlin_findings_total{module=\"backdoor\",severity=\"P1\"} 0\n"
            "ravlin_findings_total{module=\"backdoor\",severity=\"P2\"} 1\n"
            "ravlin_findings_total{module=\"mail-shield\",severity=\"P1\"} 2\n"
            "# HELP ravlin_start_time_seconds Start time.\n"
            "# TYPE ravlin_start_time_seconds gauge\n"
            "ravlin_start_time_seconds{program=\"ravlin-agent\"} 1783160103\n"
            "# HELP ravlin_mailqueue_messages Messages in the queue.\n"
            "# TYPE ravlin_mailqueue_messages gauge\n"
            "ravlin_mailqueue_messages 0.5\n");
}

TEST(MetricsTest, EscapingAndValuesFollowTheTextFormat) {
  struct Case {
    const char* name;
    std::string got, want;
  };
  const Case cases[] = {
      {"label backslash, quote, newline", EscapeLabelValue("a\\b\"c\nd"), "a\\\\b\\\"c\\nd"},
      {"label bytes kept", EscapeLabelValue("caf\xc3\xa9 {x=1}"), "caf\xc3\xa9 {x=1}"},
      {"help keeps quotes", EscapeHelp("say \"hi\"\\\n"), "say \"hi\"\\\\\\n"},
      {"whole number", FormatValue(42), "42"},
      {"negative whole", FormatValue(-3), "-3"},
      {"fraction", FormatValue(0.1), "0.1"},
      {"shortest round trip", FormatValue(1.0 / 3), "0.3333333333333333"},
      {"beyond 2^53", FormatValue(1e20), "1e+20"},
      {"nan", FormatValue(std::nan("")), "NaN"},
      {"inf", FormatValue(std::numeric_limits<double>::infinity()), "+Inf"},
      {"-inf", FormatValue(-std::numeric_limits<double>::infinity()), "-Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(MetricsTest, MissingLabelValuesAreEmptyAndExtraOnesIgnored) {
  Registry reg;
  auto& f = reg.Counters("x_total", "x", {"a", "b"});
  f.With({"1"}).Inc();
  f.With({"1", "", "ignored"}).Inc();
  EXPECT_EQ(reg.Render(), "# HELP x_total x\n# TYPE x_total counter\nx_total{a=\"1\",b=\"\"} 2\n");
}

TEST(MetricsDeathTest, BrokenDeclarationsAbort) {
  struct Case {
    const char* name;
    bool counter;
    std::string metric;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {"counter without _total", true, "ravlin_findings", {}},
      {"digit first", false, "1x", {}},
      {"dash in name", false, "ravlin-x", {}},
      {"reserved label", false, "x", {"__name"}},
      {"colon in label", false, "x", {"a:b"}},
      {"repeated name", false, "dup", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          Registry reg;
          reg.Gauges("dup", "first");
          if (c.counter) {
            reg.Counters(c.metric, "h", c.labels);
          } else {
            reg.Gauges(c.metric, "h", c.labels);
          }
        },
        "metrics: invalid or repeated declaration");
  }
}

TEST(MetricsTest, CountsFromManyThreadsWhileRenderingAreAllKept) {
  Registry reg;
  auto& f = reg.Counters("ravlin_findings_total", "h", {"module"});
  auto& g = reg.Gauges("g", "h");
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        f.With({t % 2 ? "a" : "b"}).Inc();
        g.With().Add(1);
      }
    });
  }
  for (int i = 0; i < 50; ++i) (void)reg.Render();
  threads.clear();
  EXPECT_EQ(f.With({"a"}).Value() + f.With({"b"}).Value(), uint64_t{kThreads * kEach});
  EXPECT_EQ(g.With().Value(), double{kThreads * kEach});
}

TEST(MetricsTest, WriteFileReplacesTheFileReadableByOthers) {
  TempDir dir;
  const std::string path = dir.Join("ravlin_agent.prom");
  Registry reg;
  auto& c = reg.Counters("x_total", "x");
  ASSERT_TRUE(WriteFile(reg, path).Ok());
  c.With().Inc();
  ASSERT_TRUE(WriteFile(reg, path).Ok());
  EXPECT_EQ(testutil::ReadFileOpt(path), "# HELP x_total x\n# TYPE x_total counter\nx_total 1\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(testutil::ReadFileOpt(path + ".tmp").has_value());

  Error err = WriteFile(reg, dir.Join("missing/ravlin_agent.prom"));
  EXPECT_FALSE(err.Ok());
  EXPECT_TRUE(err.Text().starts_with("metrics: write failed: ")) << err.Text();
}

TEST(MetricsTest, RunWriterRefreshesAndWritesAtStartEveryPeriodAndAtStop) {
  TempDir dir;
  const std::string path = dir.Join("m.prom");
  Registry reg;
  Gauge& g = reg.Gauges("g", "g").With();
  testutil::RecordingLogger log;
  std::atomic<int> refreshes{0};
  std::jthread writer([&](std::stop_token stop) {
    RunWriter(stop, reg, path, std::chrono::milliseconds(5), log, "agent",
              [&] { g.Set(++refreshes); });
  });
  // The write at start and two periods later.
  ASSERT_TRUE(testutil::WaitFor([&] {
    const std::string text = testutil::ReadFileOpt(path).value_or("");
    const size_t at = text.rfind("\ng ");
    return at != std::string::npos && std::stoi(text.substr(at + 3)) >= 3;
  }));
  writer.request_stop();
  writer.join();
  // The last write came after stop, refreshed like every other.
  EXPECT_EQ(testutil::ReadFileOpt(path),
            "# HELP g g\n# TYPE g gauge\ng " + std::to_string(refreshes.load()) + "\n");
  EXPECT_TRUE(log.Lines().empty());
}

TEST(MetricsTest, RunWriterWarnsOncePerRunOfFailures) {
  TempDir dir;
  const std::string sub = dir.Join("textfile");
  const std::string path = sub + "/m.prom";
  Registry reg;
  testutil::RecordingLogger log;
  int n = 0;
  std::stop_source stop;
  // Writes 1-3 fail (no directory), 4 succeeds, 5 and later fail again; stopped after 7.
  RunWriter(stop.get_token(), reg, path, std::chrono::milliseconds(1), log, "tripwire", [&] {
    ++n;
    if (n == 4) std::filesystem::create_directory(sub);
    if (n == 5) std::filesystem::remove_all(sub);
    if (n == 7) stop.request_stop();
  });
  EXPECT_EQ(n, 8);  // and the write at stop
  const auto warned = log.WithMsg("tripwire: metrics write failed");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].Lvl, Level::Warn);
  EXPECT_EQ(warned[0].Get("path"), path);
  EXPECT_TRUE(warned[0].Get("err").starts_with("metrics: write failed: ")) << warned[0].Get("err");
}

}  // namespace
}  // namespace ravlin::metrics
