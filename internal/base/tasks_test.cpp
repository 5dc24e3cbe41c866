#include "internal/base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/base/testutil.h"

namespace ravlin {
namespace {

using namespace std::chrono_literals;

TEST(TasksTest, SleepForReturnsEarlyOnStop) {
  std::stop_source src;
  std::atomic<bool> result{true};
  std::atomic<bool> done{false};
  std::jthread t([&] {
    result = SleepFor(src.get_token(), 60s);
    done = true;
  });
  src.request_stop();
  EXPECT_TRUE(testutil::WaitFor([&] { return done.load(); }, 2s));
  EXPECT_FALSE(result.load());
}

TEST(TasksTest, SleepForCompletesWithoutStop) {
  std::stop_source src;
  EXPECT_TRUE(SleepFor(src.get_token(), 1ms));
  EXPECT_TRUE(SleepFor(src.get_token(), 0ms));
  src.request_stop();
  EXPECT_FALSE(SleepFor(src.get_token(), 0ms));
}

TEST(TasksTest, TickerCollapsesMissedTicksIntoOne) {
  std::stop_source src;
  Ticker ticker(20ms);
  std::this_thread::sleep_for(110ms);  // five ticks fall due while "busy"
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ticker.Wait(src.get_token()));  // the one kept tick: at once
  const auto first = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(ticker.Wait(src.get_token()));  // then back on schedule: a real wait
  const auto second = std::chrono::steady_clock::now() - start;
  EXPECT_LT(first, 15ms);
  EXPECT_GT(second, first);
}

TEST(TasksTest, TickerWaitEndsOnStop) {
  std::stop_source src;
  Ticker ticker(1h);
  std::atomic<bool> done{false};
  std::jthread t([&] {
    EXPECT_FALSE(ticker.Wait(src.get_token()));
    done = true;
  });
  src.request_stop();
  EXPECT_TRUE(testutil::WaitFor([&] { return done.load(); }, 2s));
}

TEST(TasksTest, TickerWakesOnNotifyAndKeepsItsTick) {
  std::stop_source src;
  Ticker ticker(1h);
  Wakeup wake;
  wake.Notify();  // before the wait: kept
  EXPECT_EQ(ticker.WaitOrWake(src.get_token(), wake), Ticker::Woke::Notified);
  std::atomic<int> woke{-1};
  std::jthread t([&] { woke = static_cast<int>(ticker.WaitOrWake(src.get_token(), wake)); });
  wake.Notify();
  ASSERT_TRUE(testutil::WaitFor([&] { return woke.load() >= 0; }, 2s));
  EXPECT_EQ(woke.load(), static_cast<int>(Ticker::Woke::Notified));
  t.join();
  woke = -1;
  std::jthread s([&] { woke = static_cast<int>(ticker.WaitOrWake(src.get_token(), wake)); });
  src.request_stop();
  ASSERT_TRUE(testutil::WaitFor([&] { return woke.load() >= 0; }, 2s));
  EXPECT_EQ(woke.load(), static_cast<int>(Ticker::Woke::Stopped));

  Ticker fast(20ms);
  std::stop_source src2;
  EXPECT_EQ(fast.WaitOrWake(src2.get_token(), wake), Ticker::Woke::Tick);
}

TEST(TasksTest, TasksStopAndJoinEveryTask) {
  Tasks tasks;
  std::atomic<int> stopped{0};
  for (int i = 0; i < 3; ++i) {
    tasks.Start([&](std::stop_token st) {
      while (SleepFor(st, 1h)) {
      }
      ++stopped;
    });
  }
  EXPECT_FALSE(tasks.JoinFor(20ms));
  tasks.RequestStop();
  EXPECT_TRUE(tasks.JoinFor(5s));
  EXPECT_EQ(stopped.load(), 3);
}

}  // namespace
}  // namespace ravlin
