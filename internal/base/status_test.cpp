#include "internal/base/status.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ravlin {
namespace {

using namespace std::chrono_literals;

TEST(StatusBoardTest, KeepsTheLatestRunOfEachTaskInFirstPostOrder) {
  SysTime now{1000s};
  StatusBoard board([&] { return now; });
  board.Post("mailshield", kRunOK, "0 trips");
  now += 5s;
  board.Post("executor", kRunFailed, "executor: csf failed");
  now += 5s;
  board.Post("mailshield", kRunDeferred, "governor: work deferred");

  const std::vector<LastRun> runs = board.Snapshot();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].Task, "mailshield");
  EXPECT_EQ(runs[0].Result, kRunDeferred);
  EXPECT_EQ(runs[0].Detail, "governor: work deferred");
  EXPECT_EQ(runs[0].At, SysTime{1010s});
  EXPECT_EQ(runs[0].Runs, 2u);
  EXPECT_EQ(runs[1].Task, "executor");
  EXPECT_EQ(runs[1].Runs, 1u);

  PostRun(nullptr, "nobody", kRunOK, "");  // a module without a board posts nowhere
  EXPECT_EQ(Counted(0, "trip"), "0 trips");
  EXPECT_EQ(Counted(1, "trip"), "1 trip");
  EXPECT_EQ(Counted(-1, "trip"), "-1 trips");
}

TEST(StatusBoardTest, ConcurrentPostsAndReadsCountEveryRun) {
  StatusBoard board;
  constexpr int kRuns = 2000;
  {
    std::vector<std::jthread> posters;
    for (const char* task : {"a", "b", "c"}) {
      posters.emplace_back([&board, task] {
        for (int i = 0; i < kRuns; ++i) board.Post(task, kRunOK, std::to_string(i));
      });
    }
    std::jthread reader([&board] {
      for (int i = 0; i < kRuns; ++i) (void)board.Snapshot();
    });
  }
  const std::vector<LastRun> runs = board.Snapshot();
  ASSERT_EQ(runs.size(), 3u);
  for (const LastRun& r : runs) {
    SCOPED_TRACE(r.Task);
    EXPECT_EQ(r.Runs, static_cast<uint64_t>(kRuns));
    EXPECT_EQ(r.Detail, std::to_string(kRuns - 1));
  }
}

}  // namespace
}  // namespace ravlin
