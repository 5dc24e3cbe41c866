#include "internal/base/namelist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "internal/base/testutil.h"

namespace ravlin {
namespace {

using testutil::TempDir;

TEST(NameListTest, ParseTrimsSkipsBlanksAndMerges) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"crlf, blank line and spaces", "bob\r\n\n  alice  \n", {"alice", "bob"}},
      {"no final line feed", "zed\nann", {"ann", "zed"}},
      {"duplicates", "a\na\n a\n", {"a"}},
      {"unicode white space", "\xc2\xa0" "carol\xe2\x80\x83\n", {"carol"}},
      {"invalid bytes kept", "\xff\n", {"\xff"}},
      {"only white space", " \t\r\n\n", {}},
      {"byte order, capitals first", "b\nB\n_\n-\n", {"-", "B", "_", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ParseNameList(c.in);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.names);
  }
  EXPECT_EQ(FormatNameList({}), "");
  EXPECT_EQ(FormatNameList({"b", "B", "a"}), "B\na\nb\n");
}

TEST(NameListTest, SetNameListedRewritesNormalisedWith0640) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    const char* edit;
    bool listed;
    std::string after;
  };
  const Case cases[] = {
      {"missing file, add", std::nullopt, "bob", true, "bob\n"},
      {"missing file, remove", std::nullopt, "bob", false, ""},
      {"add keeps order", "carol\nalice\n", "bob", true, "alice\nbob\ncarol\n"},
      {"add twice", "bob\n", "bob", true, "bob\n"},
      {"remove one", "a\nb\nc\n", "b", false, "a\nc\n"},
      {"remove absent still normalises", "z\n\n y\r\n", "x", false, "y\nz\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Join("list");
    if (c.before) testutil::WriteFile(path, *c.before);
    ASSERT_TRUE(SetNameListed(path, c.edit, c.listed).Ok());
    EXPECT_EQ(testutil::ReadFileOpt(path), c.after);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0137, 0u) << std::oct << st.st_mode;  // 0640 or narrower
  }
}

// The one rule that protects what other programs rely on: a list that exists but cannot be
// read is never replaced by one without its names.
TEST(NameListTest, UnreadableListIsLeftInPlace) {
  TempDir dir;
  // A link to itself cannot be opened (ELOOP), yet a rename would replace it without complaint.
  const std::string loop = dir.Join("loop");
  ASSERT_EQ(symlink("loop", loop.c_str()), 0);
  EXPECT_FALSE(SetNameListed(loop, "bob", true).Ok());
  struct stat st {};
  ASSERT_EQ(lstat(loop.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(lstat((loop + ".tmp").c_str(), &st), 0);

  // A directory in the file's place: the read fails with EISDIR, nothing is written.
  const std::string isDir = dir.Join("dir");
  ASSERT_EQ(mkdir(isDir.c_str(), 0750), 0);
  EXPECT_FALSE(SetNameListed(isDir, "bob", false).Ok());
  EXPECT_NE(lstat((isDir + ".tmp").c_str(), &st), 0);

  EXPECT_FALSE(SetNameListed(dir.Join("no/such/list"), "bob", true).Ok());
  EXPECT_NE(stat(dir.Join("no").c_str(), &st), 0);
}

}  // namespace
}  // namespace ravlin
