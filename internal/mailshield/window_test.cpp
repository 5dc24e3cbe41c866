#include "internal/mailshield/window.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>

namespace ravlin::mailshield {
namespace {

// The window against the rule written out directly (store each sighting, then delete everything
// last seen before the cutoff), through growth to thousands of recipients, shrinking back,
// refreshes in the same second and clocks that step back.
TEST(RecipientWindowTest, MatchesTheDirectRuleThroughGrowthAndShrink) {
  std::mt19937_64 rng(1);
  RecipientWindow w;
  std::unordered_map<std::string, int64_t> model;
  int64_t now = 1000000;
  for (int phase = 0; phase < 15; ++phase) {
    // Pools around the small block's size keep moving the window between block and table.
    constexpr uint64_t kPools[] = {20000, 40, 2, 25, 14};
    const uint64_t pool = kPools[phase % 5];
    // Every other phase starts from an empty window, which begins again with the first block.
    if (phase % 2 == 1) now += 4000;
    for (int i = 0; i < 6000; ++i) {
      const uint64_t r = rng() % 100;
      if (r < 70) {
        now += static_cast<int64_t>(rng() % 3);
      } else if (r < 97) {
        now -= static_cast<int64_t>(rng() % 5);
      } else {
        now += static_cast<int64_t>(rng() % 4000) - 1500;
      }
      for (int k = static_cast<int>(rng() % 3); k > 0; --k) {
        const std::string rc = "r" + std::to_string(rng() % pool) + "@example.net";
        w.See(rc, now);
        model[rc] = now;
      }
      w.ExpireBefore(now - 3600);
      std::erase_if(model, [&](const auto& kv) { return kv.second < now - 3600; });
      ASSERT_EQ(w.Size(), static_cast<int64_t>(model.size())) << "phase " << phase << " step " << i;
    }
  }
}

TEST(RecipientWindowTest, RefreshKeepsTheRecipientUntilItsLastSightingExpires) {
  RecipientWindow w;
  w.See("a@x", 100);
  w.See("a@x", 100);
  w.See("a@x", 200);
  w.ExpireBefore(150);
  EXPECT_EQ(w.Size(), 1);
  w.ExpireBefore(200);
  EXPECT_EQ(w.Size(), 1);
  w.ExpireBefore(201);
  EXPECT_EQ(w.Size(), 0);
  w.See("a@x", 300);  // back after leaving
  EXPECT_EQ(w.Size(), 1);
}

TEST(RecipientWindowTest, SightingBackInTimeReplacesTheLaterOne) {
  RecipientWindow w;
  w.See("a@x", 500);
  w.See("b@x", 500);
  w.See("a@x", 100);  // the log's clock stepped back: a@x was last seen at 100
  w.ExpireBefore(101);
  EXPECT_EQ(w.Size(), 1);
  w.ExpireBefore(501);
  EXPECT_EQ(w.Size(), 0);
}

TEST(RecipientWindowTest, KeysDifferingInAnyByteAreDistinct) {
  RecipientWindow w;
  for (const std::string& k :
       {std::string("a@x"), std::string("A@x"), std::string("a@x\0", 4), std::string(""),
        std::string("\xff"), std::string(40, 'a'), std::string(41, 'a')}) {
    w.See(k, 1);
  }
  EXPECT_EQ(w.Size(), 7);
  EXPECT_NE(hashText("a@x"), hashText("A@x"));
}

}  // namespace
}  // namespace ravlin::mailshield
