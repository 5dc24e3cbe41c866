/*
 * Tests the finding record's JSON line and the emitter that appends it. MarshalJSON must write
 * keys in byte order and let record fields win over Extra, except where a field is empty, and must
 * fail on a non-finite double. Emit must append one line per finding, recreate a removed file,
 * never create a missing directory, and count what it wrote and what failed. EmitOrLog must log a
 * failure. Writers in several threads or processes must never tear a line. base() supplies the six
 * fields every line carries, and big() pads a line so that a split write would show.
 */
#include "internal/finding/finding.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <thread>

#include "internal/base/testutil.h"

namespace ravlin::finding {
namespace {

using testutil::TempDir;

// Fills exactly the six keys MarshalJSON always writes; the five optional strings stay empty, so
// they are left out.
Finding base() {
  Finding f;
  f.ID = "x-1";
  f.TS = "2026-07-04T10:15:00+02:00";
  f.TSEpoch = 1783152900;
  f.Module = "tripwire";
  f.Server = "web01";
  f.Severity = "P2";
  return f;
}

TEST(FindingTest, MinimalRecordHasTheSixKeysInByteOrder) {
  EXPECT_EQ(base().MarshalJSON().value(),
            R"({"id":"x-1","module":"tripwire","server":"web01","severity":"P2",)"
            R"("ts":"2026-07-04T10:15:00+02:00","ts_epoch":1783152900})");
  // A default record still yields all six keys, with empty strings and zero, because only the
  // optional fields are skipped when empty.
  Finding empty;
  EXPECT_EQ(empty.MarshalJSON().value(),
            R"({"id":"","module":"","server":"","severity":"","ts":"","ts_epoch":0})");
}

TEST(FindingTest, FullRecordOrderAndExtras) {
  Finding f = base();
  f.Metric = "m";
  f.Subject = "<script>&";
  f.Account = "site1";
  f.SrcIP = "203.0.113.7";
  f.RecommendedAction = "act";
  // The Extra loop runs after "id" is already in the object, so this value is dropped.
  f.Extra["id"] = "ignored";        // the record's own field wins
  f.Extra["baseline"] = 0.5;
  f.Extra["count"] = 3.0;           // a whole double has no decimal point
  f.Extra["tiny"] = 1e-9;
  f.Extra["dry_run"] = true;
  f.Extra["nested"] = Json{{"z", 1}, {"a", Json::array({1, "b", nullptr})}};
  EXPECT_EQ(f.MarshalJSON().value(),
            R"({"account":"site1","baseline":0.5,"count":3,"dry_run":true,"id":"x-1",)"
            R"("metric":"m","module":"tripwire","nested":{"a":[1,"b",null],"z":1},)"
            R"("recommended_action":"act","server":"web01","severity":"P2",)"
            R"("src_ip":"203.0.113.7","subject":"\u003cscript\u003e\u0026",)"
            R"("tiny":1e-9,"ts":"2026-07-04T10:15:00+02:00","ts_epoch":1783152900})");
}

// Metric is empty, so optional() skipped it and Extra may supply it; Extra values are not filtered
// for emptiness, so an empty string still appears as "account":"".
TEST(FindingTest, ExtraFillsARecordKeyLeftEmpty) {
  Finding f = base();
  f.Extra["metric"] = "from-extra";
  f.Extra["account"] = "";
  const std::string line = f.MarshalJSON().value();
  EXPECT_NE(line.find(R"("metric":"from-extra")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("account":"")"), std::string::npos) << line;
}

// MarshalJSON fails before append opens anything, so the file is never created.
TEST(FindingTest, NonFiniteDoubleFailsAndWritesNothing) {
  TempDir dir;
  Emitter em(dir.Join("f.jsonl"));
  Finding f = base();
  f.Extra["bad"] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(f.MarshalJSON().has_value());
  EXPECT_FALSE(em.Emit(f).Ok());
  EXPECT_FALSE(testutil::ReadFileOpt(em.Path()).has_value());
}

TEST(FindingTest, EmitAppendsRecreatesAfterRemovalAndNeverCreatesTheDirectory) {
  TempDir dir;
  Emitter em(dir.Join("f.jsonl"));
  ASSERT_TRUE(em.Emit(base()).Ok());
  ASSERT_TRUE(em.Emit(base()).Ok());
  std::string text = testutil::ReadFileOpt(em.Path()).value();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  ::unlink(em.Path().c_str());
  ASSERT_TRUE(em.Emit(base()).Ok());
  text = testutil::ReadFileOpt(em.Path()).value();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);

  // O_CREAT creates the file but not its parent directory, so every open here fails and nothing
  // appears.
  Emitter missing(dir.Join("nodir/f.jsonl"));
  EXPECT_FALSE(missing.Emit(base()).Ok());
  EXPECT_FALSE(missing.Emit(base()).Ok());
  EXPECT_FALSE(testutil::ReadFileOpt(dir.Join("nodir/f.jsonl")).has_value());
}

// Every line must parse and carry the writer's marker whole.
void expectWholeLines(const std::string& text, size_t want) {
  std::istringstream in(text);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) {
    ++n;
    // With no callback and exceptions off, a torn line gives a discarded value instead of
    // throwing.
    Json j = Json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << "torn line " << n << ": " << line.substr(0, 120);
    // A full-length pad shows that no other writer's bytes were spliced into this line.
    ASSERT_EQ(j["pad"].get<std::string>().size(), 3000u);
  }
  EXPECT_EQ(n, want);
}

Finding big(const std::string& who, int i) {
  Finding f = base();
  f.ID = who + "-" + std::to_string(i);
  // 3000 bytes of the writer's own letter make each line large, so any split write would show as a
  // torn line.
  f.Extra["pad"] = std::string(3000, who[0]);
  return f;
}

TEST(FindingTest, EmitOrLogReportsAFindingThatCannotBeWritten) {
  TempDir dir;
  testutil::RecordingLogger log;
  Emitter good(dir.Join("findings.jsonl"));
  Finding f;
  f.ID = "x";
  EXPECT_TRUE(EmitOrLog(good, f, log, "mod: emit failed"));
  EXPECT_TRUE(log.Lines().empty());

  Emitter broken(dir.Join("missing/findings.jsonl"));
  // The missing directory makes open fail, so exactly one ERROR line with a non-empty "err" is
  // logged.
  EXPECT_FALSE(EmitOrLog(broken, f, log, "mod: emit failed"));
  const std::vector<testutil::LogLine> lines = log.WithMsg("mod: emit failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Lvl, Level::Error);
  EXPECT_NE(lines[0].Get("err"), "");
}

TEST(FindingTest, EmitCountsWrittenByModuleAndSeverityAndFailuresByModule) {
  TempDir dir;
  metrics::Registry reg;
  auto& written = reg.Counters("w_total", "w", {"module", "severity"});
  auto& failed = reg.Counters("f_total", "f", {"module"});
  const Counts counts{.Written = &written, .Failed = &failed};
  Emitter em(dir.Join("f.jsonl"), counts);
  Finding p1 = base();
  p1.Severity = "P1";
  ASSERT_TRUE(em.Emit(p1).Ok());
  ASSERT_TRUE(em.Emit(p1).Ok());
  ASSERT_TRUE(em.Emit(base()).Ok());
  Finding unencodable = base();
  unencodable.Extra["bad"] = std::nan("");
  // NaN fails encoding, and the missing directory below fails open; both land in the module-only
  // failure family, giving 2 while the severity label is ignored.
  EXPECT_FALSE(em.Emit(unencodable).Ok());
  Emitter broken(dir.Join("missing/f.jsonl"), counts);
  EXPECT_FALSE(broken.Emit(base()).Ok());
  EXPECT_EQ(reg.Render(),
            "# HELP w_total w\n# TYPE w_total counter\n"
            "w_total{module=\"tripwire\",severity=\"P1\"} 2\n"
            "w_total{module=\"tripwire\",severity=\"P2\"} 1\n"
            "# HELP f_total f\n# TYPE f_total counter\n"
            "f_total{module=\"tripwire\"} 2\n");
}

TEST(FindingTest, ConcurrentThreadsNeverInterleave) {
  TempDir dir;
  Emitter em(dir.Join("f.jsonl"));
  {
    // The jthreads join when this scope ends, so all 4 × 200 = 800 lines are written before the
    // file is read.
    std::vector<std::jthread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&em, t] {
        for (int i = 0; i < 200; ++i) EXPECT_TRUE(em.Emit(big(std::string(1, 'a' + t), i)).Ok());
      });
    }
  }
  expectWholeLines(testutil::ReadFileOpt(em.Path()).value(), 800);
}

TEST(FindingTest, TwoProcessesAppendingAtOnceNeverInterleave) {
  TempDir dir;
  const std::string path = dir.Join("f.jsonl");
  std::vector<pid_t> kids;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Each child builds its own Emitter, so no mutex is shared; only the single O_APPEND write
    // keeps the 600 lines whole. _exit skips the parent's destructors and atexit handlers in the
    // child.
    if (pid == 0) {
      Emitter em(path);
      for (int i = 0; i < 300; ++i) {
        if (!em.Emit(big(p == 0 ? "p" : "q", i)).Ok()) ::_exit(1);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(k, &status, 0), k);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  expectWholeLines(testutil::ReadFileOpt(path).value(), 600);
}

}  // namespace
}  // namespace ravlin::finding
