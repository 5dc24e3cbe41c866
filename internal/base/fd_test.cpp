#include "internal/base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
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

}  // namespace
}  // namespace ravlin
