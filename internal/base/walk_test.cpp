#include "internal/base/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/testutil.h"

namespace ravlin {
namespace {

using Strings = std::vector<std::string>;
using testutil::TempDir;

// Descriptors open in this process right now.
int openFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the listing's own
}

void mkdirs(const std::string& p) { std::filesystem::create_directories(p); }

// Records every call as "<kind> <path relative to the start>", and lets a test act on any.
class Recorder : public WalkVisitor {
 public:
  explicit Recorder(std::string start) : start_(std::move(start)) {}

  WalkNext Directory(const WalkEntry& e) override { return on("D", e); }
  WalkNext TooDeep(const WalkEntry& e) override { return on("T", e); }
  WalkNext Opened(const WalkEntry& e, int fd) override {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    EXPECT_TRUE(e.St != nullptr && st.st_ino == e.St->st_ino) << e.Path;
    return on("O", e);
  }
  WalkNext File(const WalkEntry& e) override {
    // The entry is reachable by its name in the directory handed over.
    struct stat st {};
    EXPECT_EQ(::fstatat(e.DirFd, e.Name, &st, AT_SYMLINK_NOFOLLOW), 0) << e.Path;
    return on(e.Type == DT_LNK ? "L" : "F", e);
  }

  Strings calls;
  int maxFds = 0;
  std::function<WalkNext(const std::string& call, const WalkEntry&)> act;

 private:
  WalkNext on(const char* kind, const WalkEntry& e) {
    maxFds = std::max(maxFds, openFds());
    std::string rel = e.Path.size() > start_.size() ? e.Path.substr(start_.size() + 1) : ".";
    std::string call = std::string(kind) + " " + rel;
    calls.push_back(call);
    return act ? act(call, e) : WalkNext::Go;
  }
  std::string start_;
};

TEST(WalkTest, VisitsNamesInByteOrderDepthFirstAndNeverFollowsLinks) {
  TempDir dir;
  const std::string r = dir.Join("root");
  for (const char* d : {"b/c", "B", "a", "\xff"}) mkdirs(r + "/" + d);
  for (const char* f : {"b/c/x.php", "b/a.txt", "Z.php", "\xff/y"}) testutil::WriteFile(r + "/" + f, "");
  ASSERT_EQ(::symlink("/etc", (r + "/b/etc").c_str()), 0);
  ASSERT_EQ(::symlink(r.c_str(), (r + "/loop").c_str()), 0);
  ASSERT_EQ(::mkfifo((r + "/fifo").c_str(), 0600), 0);

  Recorder rec(r);
  EXPECT_TRUE(Walk(AT_FDCWD, r.c_str(), r, rec));
  EXPECT_EQ(rec.calls, (Strings{"D .", "O .", "D B", "O B", "F Z.php", "D a", "O a", "D b", "O b",
                                "F b/a.txt", "D b/c", "O b/c", "F b/c/x.php", "L b/etc",
                                "F fifo", "L loop", "D \xff", "O \xff", "F \xff/y"}));

  // A start that is a link is walked only when the caller says so, and nothing below it is.
  const std::string link = dir.Join("link");
  ASSERT_EQ(::symlink(r.c_str(), link.c_str()), 0);
  Recorder noFollow(link);
  EXPECT_TRUE(Walk(AT_FDCWD, link.c_str(), link, noFollow));
  EXPECT_EQ(noFollow.calls, Strings{});
  Recorder follow(link);
  EXPECT_TRUE(Walk(AT_FDCWD, link.c_str(), link, follow, {.FollowStartLink = true}));
  EXPECT_EQ(follow.calls.size(), rec.calls.size());
  EXPECT_EQ(follow.calls[15], "L loop");

  // Neither a missing start nor a file is walked.
  Recorder none(r);
  EXPECT_TRUE(Walk(AT_FDCWD, dir.Join("absent").c_str(), dir.Join("absent"), none));
  EXPECT_TRUE(Walk(AT_FDCWD, (r + "/Z.php").c_str(), r + "/Z.php", none));
  EXPECT_EQ(none.calls, Strings{});
}

TEST(WalkTest, SkipLeavesASubtreeOutAndStopEndsTheWalk) {
  TempDir dir;
  const std::string r = dir.Join("root");
  for (const char* d : {"a/in", "b/in", "c", "d"}) mkdirs(r + "/" + d);
  testutil::WriteFile(r + "/b/in/f", "");
  testutil::WriteFile(r + "/c/f", "");
  testutil::WriteFile(r + "/d/f", "");

  Recorder rec(r);
  rec.act = [&](const std::string& call, const WalkEntry&) {
    if (call == "D a") return WalkNext::Skip;  // never opened
    if (call == "O b") return WalkNext::Skip;  // opened, not listed
    if (call == "F c/f") {
      // Removed after the listing: passed over without a call.
      std::filesystem::remove_all(r + "/d");
    }
    return WalkNext::Go;
  };
  EXPECT_TRUE(Walk(AT_FDCWD, r.c_str(), r, rec));
  EXPECT_EQ(rec.calls, (Strings{"D .", "O .", "D a", "D b", "O b", "D c", "O c", "F c/f"}));

  Recorder stop(r);
  stop.act = [](const std::string& call, const WalkEntry&) {
    return call == "D b/in" ? WalkNext::Stop : WalkNext::Go;
  };
  EXPECT_FALSE(Walk(AT_FDCWD, r.c_str(), r, stop));
  EXPECT_EQ(stop.calls.back(), "D b/in");
}

TEST(WalkTest, DirectoriesBeyondTheDepthLimitAreReportedNotEntered) {
  TempDir dir;
  const std::string r = dir.Join("root");
  mkdirs(r + "/1/2/3/4/5");
  testutil::WriteFile(r + "/1/2/3/f", "");
  testutil::WriteFile(r + "/1/2/3/4/g", "");
  Recorder rec(r);
  EXPECT_TRUE(Walk(AT_FDCWD, r.c_str(), r, rec, {.MaxDepth = 3}));
  EXPECT_EQ(rec.calls, (Strings{"D .", "O .", "D 1", "O 1", "D 1/2", "O 1/2", "D 1/2/3",
                                "O 1/2/3", "D 1/2/3/4", "T 1/2/3/4", "F 1/2/3/f"}));

  // A start that already sits at the limit counts from its own depth.
  const std::string s = r + "/1/2";
  Recorder atLimit(s);
  EXPECT_TRUE(Walk(AT_FDCWD, s.c_str(), s, atLimit, {.MaxDepth = 3, .StartDepth = 3}));
  EXPECT_EQ(atLimit.calls, (Strings{"D .", "O .", "D 3", "T 3"}));
  Recorder past(s);
  EXPECT_TRUE(Walk(AT_FDCWD, s.c_str(), s, past, {.MaxDepth = 3, .StartDepth = 4}));
  EXPECT_EQ(past.calls, (Strings{"D .", "T ."}));
}

// Levels with long names go far past PATH_MAX; each has a file and a sibling directory that the
// walk reaches only after coming back up from the bottom, when its descriptor has long been
// closed. Order, completeness and the descriptor bound must all hold.
TEST(WalkTest, DeepTreeHoldsBoundedDescriptorsAndPassesPathMax) {
  TempDir dir;
  const std::string r = dir.Join("root");
  mkdirs(r);
  constexpr int kLevels = 60;
  const std::string longName = "a" + std::string(200, 'x');
  {
    int fd = ::open(r.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < kLevels; ++i) {
      ASSERT_EQ(::mkdirat(fd, longName.c_str(), 0755), 0);
      ASSERT_EQ(::mkdirat(fd, "z", 0755), 0);
      int f = ::openat(fd, "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(f, 0);
      ::close(f);
      int z = ::openat(fd, "z", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      f = ::openat(z, "g", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ::close(f);
      ::close(z);
      const int next = ::openat(fd, longName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      ASSERT_GE(next, 0);
      fd = next;
    }
    ::close(fd);
  }
  Strings want = {"D .", "O ."};
  std::function<void(const std::string&, int)> expect = [&](const std::string& at, int level) {
    const std::string pre = at.empty() ? "" : at + "/";
    if (level < kLevels) {
      want.push_back("D " + pre + longName);
      want.push_back("O " + pre + longName);
      expect(pre + longName, level + 1);
      want.push_back("F " + pre + "f");
      want.push_back("D " + pre + "z");
      want.push_back("O " + pre + "z");
      want.push_back("F " + pre + "z/g");
    }
  };
  expect("", 0);

  const int before = openFds();
  Recorder rec(r);
  EXPECT_TRUE(Walk(AT_FDCWD, r.c_str(), r, rec, {.MaxOpenDirs = 4}));
  EXPECT_EQ(rec.calls, want);
  EXPECT_GT(std::max_element(rec.calls.begin(), rec.calls.end(),
                             [](const std::string& a, const std::string& b) {
                               return a.size() < b.size();
                             })->size(),
            static_cast<size_t>(PATH_MAX) + r.size());
  // The bound, plus one opened before an older one is closed.
  EXPECT_LE(rec.maxFds - before, 5);
  EXPECT_EQ(openFds(), before);
}

// A tenant swaps a directory the walk has closed for a link (or another directory) while the
// walk is deeper down. When the walk comes back it must not continue inside the swapped-in one.
TEST(WalkTest, DirectorySwappedWhileClosedIsNotReentered) {
  struct Case {
    const char* name;
    bool link;
  };
  for (const Case c : {Case{"swapped for a link", true}, Case{"swapped for a directory", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string r = dir.Join("root");
    const std::string other = dir.Join("other");
    mkdirs(r + "/a/b/c/d");
    mkdirs(r + "/a/b/zz");
    testutil::WriteFile(r + "/a/b/c/d/x", "");
    testutil::WriteFile(r + "/a/b/zz/mine", "");
    mkdirs(other + "/b/zz");
    testutil::WriteFile(other + "/b/zz/secret", "");

    Recorder rec(r);
    rec.act = [&](const std::string& call, const WalkEntry&) {
      if (call == "F a/b/c/d/x") {
        std::filesystem::rename(r + "/a", r + "/a.real");
        if (c.link) {
          EXPECT_EQ(::symlink(other.c_str(), (r + "/a").c_str()), 0);
        } else {
          std::filesystem::rename(other, r + "/a");
        }
      }
      return WalkNext::Go;
    };
    // Two descriptors: the start and the deepest directory, so a/b is closed by then.
    EXPECT_TRUE(Walk(AT_FDCWD, r.c_str(), r, rec, {.MaxOpenDirs = 2}));
    for (const std::string& call : rec.calls) {
      EXPECT_EQ(call.find("secret"), std::string::npos) << call;
      EXPECT_EQ(call.find("zz"), std::string::npos) << call;
    }
    EXPECT_EQ(rec.calls.back(), "F a/b/c/d/x");
  }
}

}  // namespace
}  // namespace ravlin
