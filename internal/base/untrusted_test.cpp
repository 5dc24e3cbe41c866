#include "internal/base/untrusted.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "internal/base/fd.h"
#include "internal/base/testutil.h"

namespace ravlin {
namespace {

using testutil::TempDir;

constexpr int64_t kMax = 16;

// Each row is a trick a tenant could play with a file named x.php in their web root; both the
// path form and the directory-relative form must give the same answer.
TEST(UntrustedTest, HostileFilesAreNeverRead) {
  struct Case {
    const char* name;
    // Prepares the directory and returns the directory and the name to read in it.
    std::function<std::pair<std::string, std::string>(const TempDir&)> setup;
    std::optional<std::string> want;  // nullopt: refused
    int64_t statSize = 0;
  };
  auto file = [](std::string content) {
    return [content](const TempDir& d) {
      testutil::WriteFile(d.Join("x.php"), content);
      return std::pair{d.Path(), std::string("x.php")};
    };
  };
  const Case cases[] = {
      {"regular file", file("<?php echo 1;"), "<?php echo 1;", 13},
      {"empty file is read as empty", file(""), "", 0},
      {"exactly the bound", file(std::string(kMax, 'a')), std::string(kMax, 'a'), kMax},
      {"one byte over the bound", file(std::string(kMax + 1, 'a')), std::nullopt},
      {"symbolic link to a regular file",
       [](const TempDir& d) {
         testutil::WriteFile(d.Join("other"), "secret");
         EXPECT_EQ(symlink(d.Join("other").c_str(), d.Join("x.php").c_str()), 0);
         return std::pair{d.Path(), std::string("x.php")};
       },
       std::nullopt},
      {"symbolic link to /dev/zero",
       [](const TempDir& d) {
         EXPECT_EQ(symlink("/dev/zero", d.Join("x.php").c_str()), 0);
         return std::pair{d.Path(), std::string("x.php")};
       },
       std::nullopt},
      {"dangling symbolic link",
       [](const TempDir& d) {
         EXPECT_EQ(symlink("nowhere", d.Join("x.php").c_str()), 0);
         return std::pair{d.Path(), std::string("x.php")};
       },
       std::nullopt},
      {"FIFO without a writer (must not block)",
       [](const TempDir& d) {
         EXPECT_EQ(mkfifo(d.Join("x.php").c_str(), 0644), 0);
         return std::pair{d.Path(), std::string("x.php")};
       },
       std::nullopt},
      {"directory",
       [](const TempDir& d) {
         EXPECT_EQ(mkdir(d.Join("x.php").c_str(), 0755), 0);
         return std::pair{d.Path(), std::string("x.php")};
       },
       std::nullopt},
      {"character device",
       [](const TempDir&) {
         return std::pair{std::string("/dev"), std::string("null")};
       },
       std::nullopt},
      {"missing file",
       [](const TempDir& d) {
         return std::pair{d.Path(), std::string("x.php")};
       },
       std::nullopt},
      // /proc files show size 0 and then produce content: the same as a file that grows between
      // fstat and the read. Reading stops at the bound.
      {"grows after fstat",
       [](const TempDir&) {
         return std::pair{std::string("/proc/self"), std::string("status")};
       },
       std::string(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto [where, name] = c.setup(dir);
    const Fd dfd(::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dfd.Valid());
    const std::optional<UntrustedFile> byPath = ReadUntrustedFile(where + "/" + name, kMax);
    const std::optional<UntrustedFile> byDir = ReadUntrustedFileAt(dfd.Get(), name.c_str(), kMax);
    for (const auto* got : {&byPath, &byDir}) {
      if (!c.want) {
        EXPECT_FALSE(got->has_value());
        continue;
      }
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->StatSize, c.statSize);
      if (name == "status") {
        EXPECT_EQ((*got)->Data.size(), static_cast<size_t>(kMax));
        EXPECT_EQ((*got)->Data.rfind("Name:", 0), 0u) << (*got)->Data;
      } else {
        EXPECT_EQ((*got)->Data, *c.want);
      }
    }
  }
}

// A caller's earlier look stands for the first one; what is there at the open still decides.
TEST(UntrustedTest, CallersLookIsUsedButTheDescriptorStillDecides) {
  TempDir dir;
  testutil::WriteFile(dir.Join("x.php"), "<?php");
  const Fd dfd(::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat looked {};
  ASSERT_EQ(fstatat(dfd.Get(), "x.php", &looked, AT_SYMLINK_NOFOLLOW), 0);
  std::optional<UntrustedFile> got = ReadUntrustedFileAt(dfd.Get(), "x.php", kMax, &looked);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Data, "<?php");

  // Swapped for a link or a FIFO after the caller looked: refused all the same.
  ASSERT_EQ(unlink(dir.Join("x.php").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", dir.Join("x.php").c_str()), 0);
  EXPECT_FALSE(ReadUntrustedFileAt(dfd.Get(), "x.php", kMax, &looked).has_value());
  ASSERT_EQ(unlink(dir.Join("x.php").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.Join("x.php").c_str(), 0644), 0);
  EXPECT_FALSE(ReadUntrustedFileAt(dfd.Get(), "x.php", kMax, &looked).has_value());

  // A look that showed no regular file is not opened at all.
  struct stat link {};
  ASSERT_EQ(symlink("elsewhere", dir.Join("y.php").c_str()), 0);
  ASSERT_EQ(fstatat(dfd.Get(), "y.php", &link, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_FALSE(ReadUntrustedFileAt(dfd.Get(), "y.php", kMax, &link).has_value());
}

TEST(UntrustedTest, LargeFileIsReadWhole) {
  TempDir dir;
  std::string big(1 << 20, 'x');
  big.back() = 'y';
  testutil::WriteFile(dir.Join("big.php"), big);
  const std::optional<UntrustedFile> got = ReadUntrustedFile(dir.Join("big.php"), 1 << 20);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Data, big);
  EXPECT_FALSE(ReadUntrustedFile(dir.Join("big.php"), (1 << 20) - 1).has_value());
}

// A parent directory swapped for a link after the caller opened it: the path form follows the
// link (only the last element is guarded), the directory-relative form keeps reading the
// directory that was checked.
TEST(UntrustedTest, DirectoryRelativeReadIgnoresASwappedParent) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.Join("site").c_str(), 0755), 0);
  testutil::WriteFile(dir.Join("site/x.php"), "mine");
  testutil::WriteFile(dir.Join("victim/x.php"), "theirs");
  const Fd site(::open(dir.Join("site").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(site.Valid());
  ASSERT_EQ(rename(dir.Join("site").c_str(), dir.Join("moved").c_str()), 0);
  ASSERT_EQ(symlink(dir.Join("victim").c_str(), dir.Join("site").c_str()), 0);

  const std::optional<UntrustedFile> relative = ReadUntrustedFileAt(site.Get(), "x.php", kMax);
  ASSERT_TRUE(relative.has_value());
  EXPECT_EQ(relative->Data, "mine");
  const std::optional<UntrustedFile> byPath = ReadUntrustedFile(dir.Join("site/x.php"), kMax);
  ASSERT_TRUE(byPath.has_value());
  EXPECT_EQ(byPath->Data, "theirs");
}

// Below the start no element may be a link, whatever it points to; the start itself may be.
TEST(UntrustedTest, OpenDirNoFollowRefusesLinksBelowTheStart) {
  TempDir dir;
  testutil::WriteFile(dir.Join("root/a/b/f"), "x");
  testutil::WriteFile(dir.Join("other/b/f"), "y");
  ASSERT_EQ(::symlink(dir.Join("other").c_str(), dir.Join("root/link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Join("root").c_str(), dir.Join("rootlink").c_str()), 0);
  struct Case {
    std::string start, rel;
    std::string err;  // "" for success
  };
  const std::vector<Case> cases = {
      {dir.Join("root"), "a/b", ""},
      {dir.Join("root"), "", ""},
      {dir.Join("rootlink"), "a/b", ""},  // the operator's start may be a link
      {dir.Join("root"), "link/b",
       "open " + dir.Join("root/link") + ": is a symbolic link or not a directory"},
      {dir.Join("root"), "a/b/f",
       "open " + dir.Join("root/a/b/f") + ": is a symbolic link or not a directory"},
      {dir.Join("root"), "a/../link", "open " + dir.Join("root/a/..") + ": not a plain name"},
      {dir.Join("root"), "a/missing",
       "open " + dir.Join("root/a/missing") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start + " " + c.rel);
    Result<Fd> fd = OpenDirNoFollow(c.start, c.rel);
    if (c.err.empty()) {
      ASSERT_TRUE(fd) << fd.error().Text();
      struct stat st {};
      EXPECT_EQ(::fstat(fd->Get(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    } else {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error().Text(), c.err);
    }
  }
  EXPECT_TRUE(OpenDirNoFollow(dir.Join("root"), "a/missing").error().Is(ErrNotExist));
}

}  // namespace
}  // namespace ravlin
