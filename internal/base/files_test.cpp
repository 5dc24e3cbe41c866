#include "internal/base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/testutil.h"

namespace ravlin {
namespace {

using testutil::TempDir;

mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(FilesTest, WriteFileAtomicReplacesContentWith0640AndNoTmpLeft) {
  TempDir dir;
  const std::string p = dir.Join("state.json");
  const mode_t old = ::umask(022);
  ASSERT_TRUE(WriteFileAtomic(p, "first").Ok());
  ASSERT_TRUE(WriteFileAtomic(p, "second").Ok());
  ::umask(old);
  EXPECT_EQ(testutil::ReadFileOpt(p), "second");
  EXPECT_EQ(modeOf(p), 0640u);
  EXPECT_FALSE(testutil::ReadFileOpt(p + ".tmp").has_value());
}

TEST(FilesTest, WriteFileAtomicGivesTheModeAskedWhateverTheUmaskAndAStaleTmp) {
  TempDir dir;
  const std::string p = dir.Join("agent.prom");
  // A temporary file left by a crash, with a narrower mode.
  ASSERT_TRUE(WriteFileAtomic(p + ".tmp", "stale", 0600).Ok());
  const mode_t old = ::umask(077);
  Error err = WriteFileAtomic(p, "x 1\n", 0644);
  ::umask(old);
  ASSERT_TRUE(err.Ok()) << err.Text();
  EXPECT_EQ(modeOf(p), 0644u);
  EXPECT_EQ(testutil::ReadFileOpt(p), "x 1\n");
}

TEST(FilesTest, WriteFileAtomicFailureLeavesOldFile) {
  TempDir dir;
  const std::string p = dir.Join("f");
  ASSERT_TRUE(WriteFileAtomic(p, "keep").Ok());
  // A directory where the temporary file must go makes the write fail.
  ASSERT_EQ(::mkdir((p + ".tmp").c_str(), 0700), 0);
  Error err = WriteFileAtomic(p, "lost");
  EXPECT_FALSE(err.Ok());
  EXPECT_EQ(testutil::ReadFileOpt(p), "keep");
}

TEST(FilesTest, MkdirAllCreatesParentsWith0750AndAcceptsExisting) {
  TempDir dir;
  const std::string p = dir.Join("a/b/c");
  const mode_t old = ::umask(022);
  ASSERT_TRUE(MkdirAll(p).Ok());
  ::umask(old);
  EXPECT_EQ(modeOf(dir.Join("a")), 0750u);
  EXPECT_EQ(modeOf(p), 0750u);
  EXPECT_TRUE(MkdirAll(p).Ok());
  EXPECT_TRUE(MkdirAll(p + "/").Ok());
  testutil::WriteFile(dir.Join("file"), "x");
  EXPECT_FALSE(MkdirAll(dir.Join("file")).Ok());
  EXPECT_FALSE(MkdirAll(dir.Join("file/sub")).Ok());
}

TEST(FilesTest, ReadFileDistinguishesMissingFromOtherErrors) {
  TempDir dir;
  auto missing = ReadFile(dir.Join("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
  auto isDir = ReadFile(dir.Path());
  ASSERT_FALSE(isDir.has_value());
  EXPECT_FALSE(isDir.error().Is(ErrNotExist));
  testutil::WriteFile(dir.Join("bin"), std::string("a\0b\xff", 4));
  EXPECT_EQ(ReadFile(dir.Join("bin")).value(), std::string("a\0b\xff", 4));
}

TEST(FilesTest, ReadFileLimitedStopsAtLimit) {
  TempDir dir;
  testutil::WriteFile(dir.Join("f"), std::string(200000, 'x'));
  struct Case {
    size_t limit;
    size_t size;
    bool truncated;
  };
  for (Case c : {Case{0, 0, true}, Case{100, 100, true}, Case{199999, 199999, true},
                 Case{200000, 200000, false}, Case{300000, 200000, false}}) {
    SCOPED_TRACE(c.limit);
    auto r = ReadFileLimited(dir.Join("f"), c.limit);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Data.size(), c.size);
    EXPECT_EQ(r->Truncated, c.truncated);
  }
}

}  // namespace
}  // namespace ravlin
