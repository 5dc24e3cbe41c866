#include "internal/base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

namespace ravlin {
namespace {

TEST(FdTest, ClosesOnceAndMovesOwnership) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int readEnd = fds[0];
  {
    Fd a(readEnd);
    Fd b(std::move(a));
    EXPECT_FALSE(a.Valid());
    EXPECT_EQ(b.Get(), readEnd);
    Fd c;
    c = std::move(b);
    EXPECT_EQ(c.Get(), readEnd);
    EXPECT_NE(fcntl(readEnd, F_GETFD), -1);
  }
  EXPECT_EQ(fcntl(readEnd, F_GETFD), -1);  // closed by c, and only once
  Fd w(fds[1]);
  EXPECT_EQ(w.Release(), fds[1]);
  EXPECT_FALSE(w.Valid());
  EXPECT_EQ(::close(fds[1]), 0);
}

TEST(FdTest, RaiseOpenFileLimitLiftsTheSoftLimitToTheHardOne) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 64) GTEST_SKIP() << "hard limit " << saved.rlim_max;
  struct rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  const Result<FileLimit> raised = RaiseOpenFileLimit();
  ASSERT_TRUE(raised) << raised.error().Text();
  EXPECT_EQ(raised->Was, 64u);
  EXPECT_EQ(raised->Soft, saved.rlim_max);
  EXPECT_EQ(raised->Hard, saved.rlim_max);
  struct rlimit now {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);

  // Already at the hard limit: nothing to change, the values are still told.
  const Result<FileLimit> again = RaiseOpenFileLimit();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Was, saved.rlim_max);
  EXPECT_EQ(again->Soft, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace ravlin
