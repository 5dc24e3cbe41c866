/*
 * Tests the governor's decisions through a FakeLoadSource whose sample a test can replace with
 * Set. A table traces the cost penalty against both ceilings and the memory rule, and a family
 * checks that Allow counts each answer while Peek counts none. Further tests cover sampleOnce's
 * timestamp and Gate giving up, being cancelled or opening once the sampler sees load drop. A
 * final test runs readers alongside the sampler.
 */
#include "internal/governor/governor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "internal/base/testutil.h"
#include "internal/governor/testutil.h"

namespace ravlin::governor {
namespace {

using namespace std::chrono_literals;

// sampleOnce is never called, so last_ is the default Sample with Available false, whatever the
// source holds.
TEST(GovernorTest, AllowBeforeAnySamplePacesCautiously) {
  FakeLoadSource src(IdleSample());
  Governor gov(DefaultOptions(), src);
  Decision d = gov.Allow(CostHeavy);
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.delay, 250ms);
  EXPECT_EQ(d.reason, "load unavailable; pacing cautiously");
}

TEST(GovernorTest, AllowAppliesCostPenaltyToBothCeilings) {
  struct Case {
    const char* name;
    double norm;
    double mem;
    Cost cost;
    bool allowed;
    std::chrono::nanoseconds delay;
    std::string_view reason;
  };
  // Defaults: soft 0.7, hard 1.0, minus 0.30 for heavy or 0.15 for medium. Heavy at 0.70 reaches
  // its hard ceiling, medium at 0.70 only its soft 0.55, and medium at 0.85 its hard 0.85. Cost 7
  // has no penalty, so 0.69 stays below 0.7. A memory share of 0.05 under the 0.08 minimum defers
  // before load is read.
  const Case cases[] = {
      {"heavy deferred at 0.70", 0.70, 0.5, CostHeavy, false, 10s,
       "load above hard ceiling; deferring"},
      {"medium paced at 0.70", 0.70, 0.5, CostMedium, true, 250ms, "elevated load; pacing"},
      {"light paced at 0.70", 0.70, 0.5, CostLight, true, 250ms, "elevated load; pacing"},
      {"heavy ok just below 0.40", 0.39, 0.5, CostHeavy, true, 0ns, "ok"},
      {"heavy paced exactly at 0.40", 0.40, 0.5, CostHeavy, true, 250ms, "elevated load; pacing"},
      {"medium deferred at 0.85", 0.85, 0.5, CostMedium, false, 10s,
       "load above hard ceiling; deferring"},
      {"light deferred at 1.0", 1.0, 0.5, CostLight, false, 10s,
       "load above hard ceiling; deferring"},
      {"unknown cost counts as light", 0.69, 0.5, Cost{7}, true, 0ns, "ok"},
      {"memory pressure wins over load", 2.0, 0.05, CostLight, false, 10s,
       "memory pressure; deferring"},
      {"memory exactly at minimum is fine", 0.1, 0.08, CostHeavy, true, 0ns, "ok"},
      {"unknown memory never defers", 0.1, -1, CostHeavy, true, 0ns, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLoadSource src(
        {.Load1 = c.norm, .NormLoad1 = c.norm, .MemFreeFrac = c.mem, .CPUs = 1, .Available = true});
    Governor gov(DefaultOptions(), src);
    // Without this call the governor would still hold the unavailable default sample.
    gov.sampleOnce();
    Decision d = gov.Allow(c.cost);
    EXPECT_EQ(d.allowed, c.allowed);
    EXPECT_EQ(d.delay, c.delay);
    EXPECT_EQ(d.reason, c.reason);
  }
}

TEST(GovernorTest, AllowCountsEachAnswerByCostAndResultAndPeekCountsNothing) {
  metrics::Family<metrics::Counter> family("d_total", "h", {"program", "cost", "result"});
  Options opt = DefaultOptions();
  // Every counter is created up front, so Each reports the zero counts too.
  opt.Counted = CountDecisionsIn(family, "prog");
  FakeLoadSource src({.NormLoad1 = 0.70, .MemFreeFrac = 0.5, .CPUs = 1, .Available = true});
  Governor gov(opt, src);
  gov.sampleOnce();
  gov.Allow(CostHeavy);   // deferred
  gov.Allow(CostMedium);  // paced
  gov.Allow(CostMedium);
  gov.Allow(Cost{7});  // counts as light: paced
  // The deferred answer here is not counted, which keeps heavy deferred at 1.
  EXPECT_FALSE(gov.Peek(CostHeavy).allowed);
  src.Set({.NormLoad1 = 0.1, .MemFreeFrac = 0.5, .CPUs = 1, .Available = true});
  // The new source value reaches the governor only when it samples again.
  gov.sampleOnce();
  gov.Allow(CostLight);  // allowed
  std::map<std::string, uint64_t> got;
  family.Each([&](const std::vector<std::string>& v, const metrics::Counter& c) {
    EXPECT_EQ(v[0], "prog");
    got[v[1] + " " + v[2]] = c.Value();
  });
  EXPECT_EQ(got, (std::map<std::string, uint64_t>{{"heavy allowed", 0},
                                                  {"heavy deferred", 1},
                                                  {"heavy paced", 0},
                                                  {"light allowed", 1},
                                                  {"light deferred", 0},
                                                  {"light paced", 1},
                                                  {"medium allowed", 0},
                                                  {"medium deferred", 0},
                                                  {"medium paced", 2}}));
}

TEST(GovernorTest, SampleOnceStampsTheTime) {
  Sample s = IdleSample();
  // At is zeroed first, so the check proves sampleOnce stamps it with the system clock.
  s.At = SysTime{};
  FakeLoadSource src(s);
  Governor gov(DefaultOptions(), src);
  const auto before = std::chrono::system_clock::now();
  gov.sampleOnce();
  EXPECT_GE(gov.Last().At, before);
  EXPECT_TRUE(gov.Last().Available);
}

// Short sample and defer periods keep Gate's retries quick, and the 5 s MaxWait bounds a test
// whose Gate never opens.
Options fast() {
  Options o = DefaultOptions();
  o.Sample = 5ms;
  o.DeferDelay = 5ms;
  o.MaxWait = 5s;
  return o;
}

TEST(GovernorTest, GateWithZeroMaxWaitChecksOnce) {
  FakeLoadSource src({.NormLoad1 = 5, .MemFreeFrac = 0.5, .CPUs = 1, .Available = true});
  Options o = fast();
  // A load of 5 is above every ceiling, and with a zero MaxWait the deadline has passed after the
  // first check.
  o.MaxWait = 0ms;
  Governor gov(o, src);
  gov.sampleOnce();
  std::stop_source stop;
  EXPECT_TRUE(gov.Gate(stop.get_token(), CostLight).Is(ErrDeferred));
}

TEST(GovernorTest, GateGivesUpWithErrDeferredAfterMaxWait) {
  FakeLoadSource src({.NormLoad1 = 5, .MemFreeFrac = 0.5, .CPUs = 1, .Available = true});
  Options o = fast();
  // At 5 ms per retry, Gate tries several times within 30 ms before giving up.
  o.MaxWait = 30ms;
  Governor gov(o, src);
  gov.sampleOnce();
  std::stop_source stop;
  Error err = gov.Gate(stop.get_token(), CostHeavy);
  EXPECT_TRUE(err.Is(ErrDeferred));
  EXPECT_EQ(err.Text(), "governor: work deferred, system under sustained load");
}

TEST(GovernorTest, GateReturnsCancellationNotDeferredWhenStopped) {
  FakeLoadSource src({.NormLoad1 = 5, .MemFreeFrac = 0.5, .CPUs = 1, .Available = true});
  Options o = fast();
  // A one-hour DeferDelay leaves Gate inside SleepFor when stop fires, so only cancellation can
  // end it in time.
  o.DeferDelay = 1h;
  o.MaxWait = 2h;
  Governor gov(o, src);
  gov.sampleOnce();
  std::stop_source stop;
  Error result;
  std::atomic<bool> done{false};
  std::jthread t([&] {
    result = gov.Gate(stop.get_token(), CostLight);
    done = true;
  });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  ASSERT_TRUE(testutil::WaitFor([&] { return done.load(); }));
  t.join();
  EXPECT_TRUE(result.Is(ErrCancelled));
  EXPECT_FALSE(result.Is(ErrDeferred));
}

TEST(GovernorTest, GateOpensWhenTheSamplerSeesLoadDrop) {
  FakeLoadSource src({.NormLoad1 = 5, .MemFreeFrac = 0.5, .CPUs = 1, .Available = true});
  Governor gov(fast(), src);
  gov.sampleOnce();
  std::stop_source stop;
  // The sampler re-reads the source every 5 ms, so soon after relief sets the idle sample, Gate's
  // next retry is allowed, well within MaxWait.
  std::jthread sampler([&](std::stop_token st) { gov.Start(st); });
  std::jthread relief([&] {
    std::this_thread::sleep_for(30ms);
    src.Set(IdleSample());
  });
  EXPECT_TRUE(gov.Gate(stop.get_token(), CostHeavy).Ok());
  sampler.request_stop();
}

TEST(GovernorTest, ConcurrentReadersWhileSampling) {
  FakeLoadSource src(IdleSample());
  Governor gov(fast(), src);
  gov.sampleOnce();
  std::jthread sampler([&](std::stop_token st) { gov.Start(st); });
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) EXPECT_TRUE(gov.Allow(CostLight).allowed);
    });
  }
  // Clearing the vector joins the readers before the sampler is stopped, so every Allow call
  // overlapped live sampling.
  readers.clear();
  sampler.request_stop();
}

}  // namespace
}  // namespace ravlin::governor
