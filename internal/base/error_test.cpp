#include "internal/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <type_traits>

namespace ravlin {
namespace {

const Error kSentinel{"pkg: sentinel"};

// Success is asked with Ok() only: a conversion to bool would be true on failure, the opposite of
// std::optional and std::expected.
static_assert(!std::is_constructible_v<bool, Error>);

TEST(ErrorTest, DefaultIsSuccessWithEmptyText) {
  Error e;
  EXPECT_TRUE(e.Ok());
  EXPECT_EQ(e.Text(), "");
  EXPECT_TRUE(e.Is(Error()));
  EXPECT_FALSE(e.Is(kSentinel));
}

TEST(ErrorTest, WrapKeepsCauseThroughSeveralLayers) {
  Error once = Error::Wrap("outer: " + kSentinel.Text(), kSentinel);
  Error twice = Error::Wrap("top: " + once.Text(), once);
  EXPECT_EQ(twice.Text(), "top: outer: pkg: sentinel");
  EXPECT_TRUE(twice.Is(kSentinel));
  EXPECT_TRUE(twice.Is(once));
  EXPECT_FALSE(once.Is(twice));
  // Equal text is not identity.
  EXPECT_FALSE(Error("pkg: sentinel").Is(kSentinel));
}

TEST(ErrorTest, SysErrorWrapsNotExistOnlyForENOENT) {
  Error missing = SysError("open", "/x", ENOENT);
  EXPECT_TRUE(missing.Is(ErrNotExist));
  EXPECT_EQ(missing.Text().rfind("open /x: ", 0), 0u) << missing.Text();
  EXPECT_FALSE(SysError("open", "/x", EACCES).Is(ErrNotExist));
}

}  // namespace
}  // namespace ravlin
