#include "cmd/ravlin-agent/status.h"

#include <gtest/gtest.h>

namespace ravlin::agent {
namespace {

TEST(StatusTest, ReadingAndWhatItMeans) {
  struct Case {
    const char* name;
    StatusReading r;
    const char* want;
  } cases[] = {
      {"above the hard ceiling: available, yet work is deferred",
       {true, 9.5, 2.375, 4, 0.632, false, "load above hard ceiling; deferring"},
       "server=web01 available=true load1=9.50 norm=2.38 cpus=4 mem_free=63.2%\n"
       "heavy_work_allowed=false reason=\"load above hard ceiling; deferring\"\n"},
      {"quiet",
       {true, 0.42, 0.105, 4, 0.5, true, "ok"},
       "server=web01 available=true load1=0.42 norm=0.10 cpus=4 mem_free=50.0%\n"
       "heavy_work_allowed=true reason=\"ok\"\n"},
      {"nothing readable",
       {false, 0, 0, 1, -1, true, "load unavailable; pacing cautiously"},
       "server=web01 available=false load1=0.00 norm=0.00 cpus=1 mem_free=-1.0%\n"
       "heavy_work_allowed=true reason=\"load unavailable; pacing cautiously\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusText("web01", c.r), c.want);
  }
}

}  // namespace
}  // namespace ravlin::agent
