#include "internal/metrics/metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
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

TEST(MetricsTest, RunWriterWritesAtStartEveryPeriodAndAtStop) {
  TempDir dir;
  const std::string path = dir.Join("m.prom");
  Registry reg;
  auto& c = reg.Counters("x_total", "x");
  testutil::RecordingLogger log;
  std::stop_source stop;
  std::jthread writer(
      [&] { RunWriter(stop.get_token(), reg, path, std::chrono::hours(1), log, "agent"); });
  ASSERT_TRUE(testutil::WaitFor([&] { return testutil::ReadFileOpt(path).has_value(); }));
  c.With().Inc(7);  // counted after the first write, long before the next period
  stop.request_stop();
  writer.join();
  EXPECT_NE(testutil::ReadFileOpt(path).value_or("").find("x_total 7\n"), std::string::npos);
  EXPECT_TRUE(log.Lines().empty());

  std::stop_source stop2;
  stop2.request_stop();
  RunWriter(stop2.get_token(), reg, dir.Join("no/such/dir/m.prom"), std::chrono::milliseconds(1),
            log, "tripwire");
  auto lines = log.WithMsg("tripwire: metrics write failed");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].Lvl, Level::Warn);
  EXPECT_EQ(lines[0].Get("path"), dir.Join("no/such/dir/m.prom"));
}

}  // namespace
}  // namespace ravlin::metrics
