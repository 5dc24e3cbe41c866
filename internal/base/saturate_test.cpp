#include "internal/base/saturate.h"

#include <gtest/gtest.h>

namespace ravlin {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(SaturateTest, StopsAtTheLimitsWithTheRightSign) {
  EXPECT_EQ(SaturatingMul(512, 1024), 524288);
  EXPECT_EQ(SaturatingMul(kMax / 2 + 1, 2), kMax);
  EXPECT_EQ(SaturatingMul(-(kMax / 2) - 2, 2), kMin);
  EXPECT_EQ(SaturatingMul(kMin, -1), kMax);
  EXPECT_EQ(SaturatingMul(-3, -86400), 259200);

  EXPECT_EQ(SaturatingSub(10, 3), 7);
  EXPECT_EQ(SaturatingSub(kMin, 1), kMin);
  EXPECT_EQ(SaturatingSub(kMax, -1), kMax);
  EXPECT_EQ(SaturatingSub(0, kMin), kMax);
}

}  // namespace
}  // namespace ravlin
