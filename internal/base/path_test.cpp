/*
 * Table tests for the lexical path helpers: cleaning and joining, finding the home account under a
 * homes directory, and taking the lower-cased extension.
 */
#include "internal/base/path.h"

#include <gtest/gtest.h>

namespace ravlin {
namespace {

TEST(PathTest, CleanAndJoinAreLexical) {
  struct Case {
    const char* in;
    const char* clean;
  };
  // These cases cover the root, repeated and trailing slashes, "." elements, ".." dropped at the
  // root and kept in relative paths, and results that cancel to ".".
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"/home/", "/home"},
      {"/home//a/", "/home/a"},
      {"/a/./b/../c/", "/a/c"},
      {"/../a", "/a"},
      {"a/../../b", "../b"},
      {"./", "."},
      {"a/..", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.clean);
  }
  // A trailing or doubled slash in `dir` is removed by the cleaning that follows the join.
  EXPECT_EQ(JoinClean("/home/a/", "x.php"), "/home/a/x.php");
  EXPECT_EQ(JoinClean("/home//a", "x.php"), "/home/a/x.php");
  EXPECT_EQ(JoinClean("/", "x"), "/x");
}

TEST(PathTest, HomeAccountNeedsAnElementAndASlashAfterIt) {
  struct Case {
    const char* path;
    const char* account;
  };
  // A match needs a non-empty element after "/home/" with another slash after it. Bytes in the
  // element are not checked, so a line feed or invalid byte comes back as given.
  const Case cases[] = {
      {"/home/site1/public_html/x.php", "site1"},
      {"/home/site1/", "site1"},
      {"/home/site1", ""},
      {"/home/", ""},
      {"/home//x", ""},
      {"/homes/a/b", ""},
      {"home/site1/x.php", ""},
      {"/x/home/site1/x.php", ""},
      {"/var/www/html/x.php", ""},
      {"/home/s\xff\n1/x.php", "s\xff\n1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(HomeAccount(c.path), c.account);
  }
  // The same rule under another homes directory.
  EXPECT_EQ(HomeAccountIn("/srv/h", "/srv/h/site1/public_html/x.php"), "site1");
  EXPECT_EQ(HomeAccountIn("/srv/h", "/srv/h/site1"), "");
  // "/srv/hx" starts with "/srv/h" but has no slash right after it, so it is not under the homes
  // directory.
  EXPECT_EQ(HomeAccountIn("/srv/h", "/srv/hx/a/b"), "");
  // Once another homes directory is given, /home paths no longer match.
  EXPECT_EQ(HomeAccountIn("/srv/h", "/home/site1/x.php"), "");
}

TEST(PathTest, LowerExtensionIsTheLastElementsLastDot) {
  struct Case {
    const char* path;
    const char* ext;
  };
  // A leading dot counts, so ".htaccess" is its own extension. A trailing dot gives "." and only
  // ASCII letters are lower-cased.
  const Case cases[] = {
      {"x.php", ".php"},  {"X.PHP", ".php"},          {"a.tar.GZ", ".gz"},
      {"noext", ""},      {".htaccess", ".htaccess"}, {"trailing.", "."},
      {"/d.ir/file", ""}, {"/d/x.Phtml", ".phtml"},   {"caf\xc3\x89.PHP", ".php"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(LowerExtension(c.path), c.ext);
  }
}

}  // namespace
}  // namespace ravlin
