#include "cmd/ravlin-tripwire/watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "cmd/ravlin-tripwire/testutil.h"
#include "internal/base/hash.h"
#include "internal/base/walk.h"

namespace ravlin::tripwire {
namespace {

using std::chrono::milliseconds;
using Strings = std::vector<std::string>;
using testing::Harness;
namespace fs = std::filesystem;

void mkdirs(const std::string& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  ASSERT_FALSE(ec) << p << ": " << ec.message();
}

int32_t wdOf(const watcher& w, const std::string& dir);

// One raw inotify record as the kernel lays it out, the name padded with zero bytes to `padTo`.
std::string record(int32_t wd, uint32_t mask, std::string_view name, size_t padTo = 0) {
  std::string padded(name);
  if (padTo > padded.size()) padded.resize(padTo, '\0');
  uint32_t len = static_cast<uint32_t>(padded.size());
  uint32_t cookie = 0;
  std::string out(16, '\0');
  std::memcpy(out.data(), &wd, 4);
  std::memcpy(out.data() + 4, &mask, 4);
  std::memcpy(out.data() + 8, &cookie, 4);
  std::memcpy(out.data() + 12, &len, 4);
  return out + padded;
}

// Runs `body` in a child process inside a user namespace of its own, where the per-user watch
// limit can be changed (`setLimit`) without touching the machine's. Returns what `body` returned,
// or a text beginning with "skip" when no such namespace can be had (`body` may give one too).
using SetLimit = std::function<bool(const char*)>;
std::string inOwnUserNamespace(const std::function<std::string(const SetLimit&)>& body) {
  int pipeFd[2];
  if (pipe(pipeFd) != 0) return "skip pipe";
  const pid_t pid = fork();
  if (pid < 0) return "skip fork";
  if (pid == 0) {
    ::close(pipeFd[0]);
    auto say = [&](const std::string& s) {
      (void)!write(pipeFd[1], s.data(), s.size());
      _exit(0);
    };
    if (unshare(CLONE_NEWUSER) != 0) say("skip unshare");
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 0 1";
    std::ofstream("/proc/self/gid_map") << "0 0 1";
    say(body([](const char* n) {
      std::ofstream out("/proc/sys/user/max_inotify_watches");
      out << n;
      out.flush();
      return static_cast<bool>(out);
    }));
  }
  ::close(pipeFd[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(pipeFd[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(pipeFd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return got;
}

TEST(WatcherTest, AddTreeWalksInByteOrderSkippingIgnoredAndLinks) {
  Harness h;
  std::string r = h.root();
  for (const char* d : {"b", "a/z", "a/B", "A", "a/.git/objects", "wp-content/cache/x",
                        "wp-content/uploads/cache", "wp-content/uploads/2024"}) {
    mkdirs(r + "/" + d);
  }
  ASSERT_EQ(symlink("..", (r + "/up").c_str()), 0);
  ASSERT_EQ(symlink(r.c_str(), (r + "/a/loop").c_str()), 0);
  ASSERT_EQ(symlink("/etc", (r + "/etc").c_str()), 0);
  testutil::WriteFile(r + "/file.php", "");

  EXPECT_EQ(h.w->addTree(r), 9);
  // Watch descriptors count up from 1 in the order the walk added them.
  Strings order;
  for (int wd = 1; wd <= 9; ++wd) order.push_back(h.w->dirOf(wd));
  EXPECT_EQ(order, (Strings{r, r + "/A", r + "/a", r + "/a/B", r + "/a/z", r + "/b",
                            r + "/wp-content", r + "/wp-content/uploads",
                            r + "/wp-content/uploads/2024"}));
  EXPECT_EQ(h.w->dirOf(10), "");
  EXPECT_EQ(h.log.Lines().size(), 0u);
}

TEST(WatcherTest, AddTreeOfLinkOrFileOrIgnoredRootWatchesNothing) {
  Harness h;
  mkdirs(h.root() + "/real");
  ASSERT_EQ(symlink((h.root() + "/real").c_str(), h.dir.Join("link").c_str()), 0);
  testutil::WriteFile(h.dir.Join("plain"), "");
  EXPECT_EQ(h.w->addTree(h.dir.Join("link")), 0);
  EXPECT_EQ(h.w->addTree(h.dir.Join("plain")), 0);
  EXPECT_EQ(h.w->addTree(h.dir.Join("absent")), 0);
  mkdirs(h.root() + "/.git");
  EXPECT_EQ(h.w->addTree(h.root() + "/.git"), 0);
  EXPECT_EQ(h.w->watchCount(), 0u);
}

TEST(WatcherTest, AddWatchFailureIsLoggedWithDirAndError) {
  Harness h;
  EXPECT_FALSE(h.w->addWatch(h.dir.Join("absent")));
  auto lines = h.log.WithMsg("tripwire: could not watch dir (raise fs.inotify.max_user_watches?)");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Lvl, Level::Warn);
  EXPECT_EQ(lines[0].Get("dir"), h.dir.Join("absent"));
  EXPECT_NE(lines[0].Get("err"), "");
}

// The per-user watch limit is lowered inside a user namespace of a child process, so the
// machine's own limit is left alone.
TEST(WatcherTest, WatchLimitExhaustedWarnsAndWalksOn) {
  Harness h;
  for (const char* d : {"a", "a/a1", "b", "c", "c/c1"}) mkdirs(h.root() + "/" + d);
  const std::string got = inOwnUserNamespace([&](const SetLimit& setLimit) -> std::string {
    if (!setLimit("3")) return "skip limit";
    Harness child;
    std::string out = std::to_string(child.w->addTree(h.root()));
    for (const auto& l :
         child.log.WithMsg("tripwire: could not watch dir (raise fs.inotify.max_user_watches?)")) {
      out += " " + l.Get("dir");
    }
    return out;
  });
  if (got.rfind("skip", 0) == 0) GTEST_SKIP() << "user namespaces unavailable: " << got;
  std::string r = h.root();
  EXPECT_EQ(got, "3 " + r + "/b " + r + "/c " + r + "/c/c1");
}

TEST(WatcherTest, ParseSplitsRecordsAndStopsAtTruncatedOne) {
  Harness h;
  mkdirs(h.root());
  ASSERT_EQ(h.w->addTree(h.root()), 1);
  testutil::WriteFile(h.root() + "/a.php", "");
  testutil::WriteFile(h.root() + "/b.php", "");
  testutil::WriteFile(h.root() + "/c.php", "");
  std::string buf = record(1, IN_CLOSE_WRITE, "a.php", 16) + record(1, IN_CLOSE_WRITE, "b.php") +
                    record(1, IN_CLOSE_WRITE, "c.php", 32);
  // The last record claims more name bytes than the buffer holds.
  h.w->parse(buf.data(), buf.size() - 1);
  EXPECT_EQ(h.reported(), (Strings{h.root() + "/a.php", h.root() + "/b.php"}));

  // Fewer than 16 bytes left: nothing more is read.
  h.w->parse(buf.data(), 15);
  EXPECT_EQ(h.reported().size(), 2u);
}

TEST(WatcherTest, HandleFiltersByEndingIgnoreListAndWatch) {
  Harness h;
  mkdirs(h.root() + "/wp-content/Cache");
  ASSERT_EQ(h.w->addTree(h.root()), 3);
  const char* files[] = {"x.PHP", "x.php3", "x.phar", "x.txt", "x.inc", "y.Phtml", "php",
                         "wp-content/Cache/p.php"};
  for (const char* f : files) testutil::WriteFile(h.root() + "/" + f, "<?php");
  // Events for a watch the watcher never made, and for the directory itself.
  h.w->handle(99, IN_CLOSE_WRITE, "x.PHP");
  h.w->handle(1, IN_CLOSE_WRITE, "");
  h.w->handle(1, IN_CLOSE_WRITE, std::string_view("x.PHP\0.txt", 10));
  h.w->handle(1, IN_CLOSE_WRITE, "../www/x.PHP");
  h.w->handle(1, IN_CREATE | IN_ISDIR, "..");
  h.settle();
  Strings got = h.reported();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Strings{h.root() + "/wp-content/Cache/p.php", h.root() + "/x.PHP",
                          h.root() + "/x.inc", h.root() + "/y.Phtml"}));
  EXPECT_EQ(h.w->watchCount(), 3u);
}

TEST(WatcherTest, IgnoredPathIsNeitherWatchedNorInspected) {
  config cfg = Harness::testConfig();
  cfg.IgnoreSubstr = {"/skip/", "/wp-content/cache/"};
  Harness h(cfg);
  mkdirs(h.root() + "/wp-content");
  ASSERT_EQ(h.w->addTree(h.root()), 2);
  mkdirs(h.root() + "/wp-content/cache/a");
  mkdirs(h.root() + "/skip");
  h.settle();
  EXPECT_EQ(h.w->watchCount(), 2u);
  // An event naming an ignored file in a watched directory is dropped too.
  h.w->handle(2, IN_CLOSE_WRITE, "cache/x.php");
  h.settle();
  EXPECT_EQ(h.reported(), Strings{});
}

// A tree staged where nothing looks (or not even under a root) and moved in keeps its files'
// old times: the files already inside are inspected when it arrives, the later ones by events.
TEST(WatcherTest, NewDirectoryIsWatchedAndTheFilesAlreadyInsideAreInspected) {
  Harness h;
  mkdirs(h.root());
  ASSERT_EQ(h.w->addTree(h.root()), 1);
  mkdirs(h.dir.Join("stage/inner/deep"));
  testutil::WriteFile(h.dir.Join("stage/inner/old.php"), "<?php @eval(base64_decode($_POST[1]));");
  testutil::WriteFile(h.dir.Join("stage/inner/old.txt"), "<?php");
  ASSERT_EQ(rename(h.dir.Join("stage").c_str(), (h.root() + "/moved").c_str()), 0);
  mkdirs(h.root() + "/made/sub");
  h.settle();
  EXPECT_EQ(h.w->watchCount(), 6u);
  EXPECT_EQ(h.reported(), Strings{h.root() + "/moved/inner/old.php"});
  EXPECT_EQ(h.findings().at(0)["metric"], "webshell_signature");
  testutil::WriteFile(h.root() + "/moved/inner/deep/new.php", "<?php");
  testutil::WriteFile(h.root() + "/made/sub/new.php", "<?php");
  h.settle();
  Strings got = h.reported();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Strings{h.root() + "/made/sub/new.php", h.root() + "/moved/inner/deep/new.php",
                          h.root() + "/moved/inner/old.php"}));
}

TEST(WatcherTest, DirectoriesAreNeverInspectedAndLinksOrPipesGiveNothing) {
  Harness h;
  mkdirs(h.root());
  ASSERT_EQ(h.w->addTree(h.root()), 1);
  mkdirs(h.root() + "/dir.php");
  ASSERT_EQ(symlink("/etc/passwd", (h.root() + "/link.php").c_str()), 0);
  ASSERT_EQ(mkfifo((h.root() + "/fifo.php").c_str(), 0600), 0);
  // A pipe announces itself only when created; hand the watcher a close-write for it as well.
  h.w->handle(1, IN_CLOSE_WRITE, "fifo.php");
  h.w->handle(1, IN_CLOSE_WRITE, "link.php");
  h.settle();
  EXPECT_EQ(h.reported(), Strings{});
}

// A file is empty when its creation is seen; its content comes with the close-write, which
// the creation must not have used up the debounce window for.
TEST(WatcherTest, EmptyFileAtCreationWaitsForItsCloseWrite) {
  Harness h;
  mkdirs(h.root());
  ASSERT_EQ(h.w->addTree(h.root()), 1);
  std::string p = h.root() + "/up.php";
  testutil::WriteFile(p, "");
  h.w->handle(1, IN_CREATE, "up.php");
  EXPECT_EQ(h.w->debounceEntries(), 0u);
  testutil::WriteFile(p, "<?php assert($_POST['x']);");
  h.w->handle(1, IN_CLOSE_WRITE, "up.php");
  h.w->handle(1, IN_CLOSE_WRITE, "up.php");
  auto f = h.findings();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]["metric"], "webshell_signature");
  EXPECT_EQ(f[0]["detail"], "assert() driven by request input");
}

// A hard link brings its content along and no close-write follows: its creation is inspected.
TEST(WatcherTest, HardLinkIsInspectedAtCreation) {
  Harness h;
  mkdirs(h.root());
  ASSERT_EQ(h.w->addTree(h.root()), 1);
  testutil::WriteFile(h.dir.Join("outside.txt"), "<?php system($_GET['c']);");
  ASSERT_EQ(link(h.dir.Join("outside.txt").c_str(), (h.root() + "/ln.php").c_str()), 0);
  h.settle();
  auto f = h.findings();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0]["path"], h.root() + "/ln.php");
  EXPECT_EQ(f[0]["detail"], "shell command built from request input");
}

// Events lost to an overflow are a finding, and the roots are walked again for what changed
// since the loop last had nothing queued: a file written meanwhile, and everything below a
// directory that changed (a tree moved in keeps its files' old times). A directory nothing
// happened in is left alone.
TEST(WatcherTest, OverflowIsAFindingAndCatchesUpWhatChanged) {
  Harness h;
  mkdirs(h.root() + "/a");
  testutil::WriteFile(h.root() + "/a/before.php", "<?php echo 1;");
  testutil::WriteFile(h.root() + "/quiet/before.php", "<?php system($_GET[1]);");
  testutil::WriteFile(h.dir.Join("stage/old.php"), "<?php assert($_POST[1]);");
  struct stat st {};
  ASSERT_EQ(stat(h.dir.Join("stage/old.php").c_str(), &st), 0);
  // File times are whole seconds for this purpose: start in the next one.
  ASSERT_TRUE(testutil::WaitFor([&] { return time(nullptr) > st.st_ctim.tv_sec; }));
  config cfg = Harness::testConfig();
  cfg.FindingsPath = h.findingsPath();
  auto made = watcher::newWatcher(h.gov, h.emit, h.log, cfg,
                                  {.Mono = [&] { return h.mono; }, .Wall = nullptr},
                                  {.Overflows = &h.overflows, .Inspections = &h.inspections});
  ASSERT_TRUE(made);
  watcher& w = **made;
  const int64_t since = time(nullptr);
  ASSERT_EQ(w.addTree(h.root()), 3);
  // One event got through before the queue overflowed; the move's was lost.
  testutil::WriteFile(h.root() + "/a/during.php", "<?php");
  w.handle(wdOf(w, h.root() + "/a"), IN_CLOSE_WRITE, "during.php");
  ASSERT_EQ(rename(h.dir.Join("stage").c_str(), (h.root() + "/a/moved").c_str()), 0);

  std::string buf = record(-1, IN_Q_OVERFLOW, "");
  w.parse(buf.data(), buf.size());
  auto warn = h.log.WithMsg("tripwire: inotify queue overflow — some events were dropped");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].Lvl, Level::Warn);
  EXPECT_TRUE(warn[0].Fields.empty());
  auto f = h.findings();
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0]["path"], h.root() + "/a/during.php");
  f.erase(f.begin());
  EXPECT_EQ(f[0]["metric"], "events_lost");
  EXPECT_EQ(f[0]["severity"], "P2");
  EXPECT_EQ(f[0]["module"], "tripwire");
  EXPECT_EQ(f[0]["account"], "");
  EXPECT_FALSE(f[0].contains("path"));
  EXPECT_LE(f[0]["since_ts"].get<int64_t>(), since);
  EXPECT_GT(f[0]["since_ts"].get<int64_t>(), st.st_ctim.tv_sec);
  EXPECT_EQ(f[0]["id"].get<std::string>().rfind("tripwire-events_lost-", 0), 0u);
  // a/ changed (entries came), so all of it is looked at, in walk order; quiet/ is not. The
  // file its event already reported is not reported again with the same result.
  EXPECT_EQ(f[1]["path"], h.root() + "/a/before.php");
  EXPECT_EQ(f[2]["path"], h.root() + "/a/moved/old.php");
  EXPECT_EQ(f[2]["metric"], "webshell_signature");
  auto done = h.log.WithMsg("tripwire caught up");
  ASSERT_EQ(done.size(), 1u);
  // during.php was inspected by its event within the window: the walk leaves it to the look at
  // the window's end, which finds the same result and reports nothing.
  EXPECT_EQ(done[0].Get("inspected"), "2");
  EXPECT_EQ(done[0].Get("watches"), "4");  // the three again, and moved/, which had none
  EXPECT_EQ(w.watchCount(), 4u);
  EXPECT_EQ(h.overflows.Value(), 1u);
  EXPECT_EQ(h.inspections.Value(), 3u);
  h.mono += milliseconds(1500);
  w.firePending();
  EXPECT_EQ(h.findings().size(), 4u);
  EXPECT_EQ(h.inspections.Value(), 4u);  // the look at the window's end read it again
  EXPECT_FALSE(w.nextPending().has_value());
}

// A burst large enough that the debounce table has forgotten most of it: the catch-up after
// the overflow walks over every file the queued events reported, and reports none of them again.
TEST(WatcherTest, CatchUpDoesNotReportAgainWhatTheQueuedEventsReported) {
  Harness h;
  mkdirs(h.root() + "/burst");
  ASSERT_EQ(h.w->addTree(h.root()), 2);
  const int n = static_cast<int>(kDebouncePruneAbove) + 500;
  for (int i = 0; i < n; ++i) {
    const std::string name = "f" + std::to_string(i) + ".php";
    testutil::WriteFile(h.root() + "/burst/" + name, "<?php echo " + std::to_string(i) + ";");
    h.w->handle(2, IN_CLOSE_WRITE, name);
  }
  h.mono += milliseconds(2000);
  testutil::WriteFile(h.root() + "/burst/last.php", "<?php");
  h.w->handle(2, IN_CLOSE_WRITE, "last.php");
  ASSERT_LT(h.w->debounceEntries(), 10u);  // pruned
  ASSERT_EQ(h.findings().size(), static_cast<size_t>(n) + 1);

  std::string buf = record(-1, IN_Q_OVERFLOW, "");
  h.w->parse(buf.data(), buf.size());
  auto done = h.log.WithMsg("tripwire caught up");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Get("inspected"), std::to_string(n));  // last.php is within its window
  const auto f = h.findings();
  ASSERT_EQ(f.size(), static_cast<size_t>(n) + 2);
  EXPECT_EQ(f.back()["metric"], "events_lost");
}

TEST(WatcherTest, BurstBeyondKernelQueueOverflowsThenRecovers) {
  Harness h;
  mkdirs(h.root());
  ASSERT_EQ(h.w->addTree(h.root()), 1);
  int queued = 16384;
  if (auto t = testutil::ReadFileOpt("/proc/sys/fs/inotify/max_queued_events")) queued = std::stoi(*t);
  if (queued > 200000) GTEST_SKIP() << "kernel queue too large to fill: " << queued;
  // Every file gives a create and a close-write event; none is read until all are written.
  for (int i = 0; i < queued / 2 + 1000; ++i) {
    int fd = open((h.root() + "/f" + std::to_string(i) + ".txt").c_str(),
                  O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // The overflow record comes last; once it is handled the queue is empty again. A generous
  // deadline: the whole queue (131,072 records by default) is read first, which takes seconds
  // under sanitizers on a loaded machine.
  ASSERT_TRUE(h.pump(
      [&] { return h.log.Count("tripwire: inotify queue overflow — some events were dropped") > 0; },
      std::chrono::seconds(60)));
  h.settle();
  EXPECT_EQ(h.log.Count("tripwire: inotify queue overflow — some events were dropped"), 1u);
}

TEST(WatcherTest, HostileNamesAreReportedByteForByte) {
  Harness h;
  mkdirs(h.root());
  ASSERT_EQ(h.w->addTree(h.root()), 1);
  std::string name = "a\nb\xff\xfe c=\".php";
  testutil::WriteFile(h.root() + "/" + name, "<?php");
  h.settle();
  std::string raw = testutil::ReadFileOpt(h.findingsPath()).value_or("");
  EXPECT_NE(raw.find("a\\nb\\ufffd\\ufffd c=\\\".php"), std::string::npos) << raw;
  auto f = h.findings();
  ASSERT_GE(f.size(), 1u);
  EXPECT_EQ(f[0]["path_hex"], HexEncode(h.root() + "/" + name));
  EXPECT_FALSE(f.back().contains("path_hex"));  // the sentinel's name is plain
  auto lines = h.log.WithMsg("tripwire finding");
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0].Get("path"), h.root() + "/" + name);
}

TEST(WatcherTest, RemovedDirectoriesAreForgotten) {
  Harness h;
  mkdirs(h.root());
  ASSERT_EQ(h.w->addTree(h.root()), 1);
  for (int i = 0; i < 300; ++i) {
    std::string d = h.root() + "/churn" + std::to_string(i % 3);
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    // Handled while the directory exists, so it does get a watch.
    ASSERT_TRUE(h.pump([&] { return h.w->watchCount() == 2; }));
    ASSERT_EQ(rmdir(d.c_str()), 0);
    ASSERT_TRUE(h.pump([&] { return h.w->watchCount() == 1; }));
  }
  h.settle();
  EXPECT_EQ(h.w->watchCount(), 1u);
}

// The descriptor of the watch on `dir`, or -1.
int32_t wdOf(const watcher& w, const std::string& dir) {
  for (int32_t wd = 1; wd < 100000; ++wd) {
    if (w.dirOf(wd) == dir) return wd;
  }
  return -1;
}

// A tenant swaps the directory of a queued event, or one of its parents, for a link to another
// account's directory before the event is handled. Root must never read that account's file;
// the tenant's own file is still inspected, where its directory went.
TEST(WatcherTest, SwappedDirectoryNeverLeadsToAnotherAccountsFile) {
  struct Case {
    const char* name;
    const char* swapped;  // renamed away, a link to the victim's directory put in its place
    const char* landed;   // where the tenant's file is then
  };
  const Case cases[] = {
      {"the directory itself", "a/b", "a/b.real/x.php"},
      {"a parent", "a", "a.real/b/x.php"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const std::string victim = h.dir.Join("victim");
    testutil::WriteFile(victim + "/x.php", "<?php $db_password = 'one';");
    testutil::WriteFile(victim + "/b/x.php", "<?php $db_password = 'two';");
    ASSERT_EQ(chmod((victim + "/x.php").c_str(), 0600), 0);
    ASSERT_EQ(chmod((victim + "/b/x.php").c_str(), 0600), 0);
    const std::string evil = "<?php echo 'mine';";
    testutil::WriteFile(h.root() + "/a/b/x.php", evil);
    ASSERT_EQ(h.w->addTree(h.root()), 3);
    const int32_t wd = wdOf(*h.w, h.root() + "/a/b");
    ASSERT_GT(wd, 0);

    const std::string swapped = h.root() + "/" + c.swapped;
    ASSERT_EQ(rename(swapped.c_str(), (swapped + ".real").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), swapped.c_str()), 0);
    // The close-write queued before the swap, handled after it.
    h.w->handle(wd, IN_CLOSE_WRITE, "x.php");
    EXPECT_EQ(h.findings().size(), 0u);

    // The rename is an event of its own; the walk of the arrival inspects the file.
    h.settle();
    const std::vector<Json> f = h.findings();
    for (const Json& j : f) {
      EXPECT_NE(j["sha256"], SHA256Hex("<?php $db_password = 'one';"));
      EXPECT_NE(j["sha256"], SHA256Hex("<?php $db_password = 'two';"));
    }
    EXPECT_EQ(h.reported(), Strings{h.root() + "/" + c.landed});
    EXPECT_EQ(f.at(0)["sha256"], SHA256Hex(evil));
  }
}

// A harmless file is written and closed, then overwritten with a shell inside the window: the
// later close-write is not dropped but inspected when the window ends.
TEST(WatcherTest, WriteInsideTheWindowIsInspectedWhenItEnds) {
  Harness h;  // DebounceMS 1500, on a clock the test moves
  mkdirs(h.root());
  ASSERT_EQ(h.w->addTree(h.root()), 1);
  const std::string p = h.root() + "/up.php";
  const SteadyTime start = h.mono;
  testutil::WriteFile(p, "<?php echo 'hello';");
  h.w->handle(1, IN_CLOSE_WRITE, "up.php");
  testutil::WriteFile(p, "<?php @eval(base64_decode($_POST['c']));");
  h.mono += milliseconds(300);
  h.w->handle(1, IN_CLOSE_WRITE, "up.php");
  ASSERT_EQ(h.findings().size(), 1u);
  EXPECT_EQ(h.w->nextPending(), start + milliseconds(1500));
  h.mono += milliseconds(1199);
  h.w->firePending();  // one millisecond early
  EXPECT_EQ(h.findings().size(), 1u);
  h.mono += milliseconds(1);
  h.w->firePending();
  std::vector<Json> f = h.findings();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0]["metric"], "new_php");
  EXPECT_EQ(f[1]["metric"], "webshell_signature");
  EXPECT_EQ(f[1]["path"], p);
  EXPECT_FALSE(h.w->nextPending().has_value());

  // Written again with the same bytes inside the window: looked at, and since the result
  // (classification and hash) is the same, not reported a second time.
  h.mono += milliseconds(100);
  h.w->handle(1, IN_CLOSE_WRITE, "up.php");
  h.mono += milliseconds(1500);
  h.w->firePending();
  EXPECT_EQ(h.findings().size(), 2u);
  // A different result is.
  testutil::WriteFile(p, "<?php echo 'hello again';");
  h.mono += milliseconds(100);
  h.w->handle(1, IN_CLOSE_WRITE, "up.php");
  h.mono += milliseconds(1500);
  h.w->firePending();
  ASSERT_EQ(h.findings().size(), 3u);
  EXPECT_EQ(h.findings()[2]["metric"], "new_php");

  // Past the window the leading edge reports even unchanged content, as it always did.
  h.mono += milliseconds(1600);
  h.w->handle(1, IN_CLOSE_WRITE, "up.php");
  f = h.findings();
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[3]["id"], f[2]["id"]);
}

// A chain deeper than any application: watched down to the limit, the first directory beyond it
// reported once (not again when a walk meets it anew), a new one beyond it reported too.
TEST(WatcherTest, OverDeepDirectoryIsReportedOnceAndNotWatched) {
  Harness h;
  mkdirs(h.root());
  int fd = open(h.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string deepest;  // the last directory within the limit
  std::string path = h.root();
  for (int depth = 1; depth <= kMaxWalkDepth + 5; ++depth) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
    const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    path += "/d";
    if (depth == kMaxWalkDepth) deepest = path;
  }
  ::close(fd);
  ASSERT_EQ(h.w->addTree(h.root()), kMaxWalkDepth + 1);
  std::vector<Json> f = h.findings();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]["metric"], "deep_directory");
  EXPECT_EQ(f[0]["severity"], "P2");
  EXPECT_EQ(f[0]["path"], deepest + "/d");
  EXPECT_EQ(f[0]["subject"], deepest + "/d");
  EXPECT_EQ(f[0]["depth"], kMaxWalkDepth + 1);
  EXPECT_EQ(f[0]["id"], "tripwire-" + shortHash(deepest + "/d") + "-deep");
  EXPECT_EQ(f[0]["detail"],
            "directory nested more than 128 levels below its watched root; not watched below");
  EXPECT_FALSE(f[0].contains("sha256"));

  // Renamed inside the tree: walked again, the same directory is not reported again.
  ASSERT_EQ(rename((h.root() + "/d").c_str(), (h.root() + "/e").c_str()), 0);
  h.settle();
  EXPECT_EQ(h.w->watchCount(), static_cast<size_t>(kMaxWalkDepth + 1));
  const std::string renamed = h.root() + "/e" + deepest.substr(h.root().size() + 2);
  EXPECT_EQ(h.w->dirOf(wdOf(*h.w, renamed)), renamed);
  // A new directory beyond the limit is another one.
  ASSERT_EQ(mkdir((renamed + "/new").c_str(), 0755), 0);
  h.settle();
  EXPECT_EQ(h.w->watchCount(), static_cast<size_t>(kMaxWalkDepth + 1));
  std::vector<std::string> deep;
  for (const Json& j : h.findings()) {
    if (j["metric"] == "deep_directory") deep.push_back(j["path"]);
  }
  EXPECT_EQ(deep, (Strings{deepest + "/d", renamed + "/new"}));
}

// Watched directories whose path no single open takes: the event's file is still reached, one
// directory at a time from the root.
TEST(WatcherTest, EventsBelowAPathLongerThanPathMaxAreInspected) {
  Harness h;
  mkdirs(h.root());
  const std::string name(200, 'n');
  int fd = open(h.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string path = h.root();
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    path += "/" + name;
  }
  ASSERT_GT(path.size(), static_cast<size_t>(PATH_MAX));
  ASSERT_EQ(h.w->addTree(h.root()), 26);
  const std::string shell = "<?php system($_GET['c']);";
  const int f = openat(fd, "x.php", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(write(f, shell.data(), shell.size()), static_cast<ssize_t>(shell.size()));
  ::close(f);
  ::close(fd);
  h.settle();
  EXPECT_EQ(h.reported(), Strings{path + "/x.php"});
}

// An account made while the tripwire runs is watched, and the files already in it inspected; a
// removed one is forgotten with its watches; one removed and made again is new.
TEST(WatcherTest, RootsAreExpandedAgainNewOnesInspectedGoneOnesForgotten) {
  Harness h;
  config cfg = Harness::testConfig();
  cfg.FindingsPath = h.findingsPath();
  cfg.Roots = {h.dir.Join("home/*/public_html")};
  auto made = watcher::newWatcher(h.gov, h.emit, h.log, cfg,
                                  {.Mono = [&] { return h.mono; }, .Wall = nullptr});
  ASSERT_TRUE(made);
  watcher& w = **made;
  const std::string shell = "<?php @eval(base64_decode($_POST['c']));";
  mkdirs(h.dir.Join("home/site1/public_html/sub"));
  testutil::WriteFile(h.dir.Join("home/site1/public_html/old.php"), shell);
  EXPECT_EQ(w.refreshRoots(false), 2);
  EXPECT_EQ(h.findings().size(), 0u);  // at start-up only watched

  testutil::WriteFile(h.dir.Join("home/site2/public_html/sub/x.php"), shell);
  EXPECT_EQ(w.refreshRoots(true), 2);
  EXPECT_EQ(h.findingPaths(), Strings{h.dir.Join("home/site2/public_html/sub/x.php")});
  auto added = h.log.WithMsg("tripwire new root");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].Get("root"), h.dir.Join("home/site2/public_html"));
  EXPECT_EQ(added[0].Get("watches"), "2");
  EXPECT_EQ(w.refreshRoots(true), 0);  // nothing new
  EXPECT_EQ(w.watchCount(), 4u);

  std::filesystem::remove_all(h.dir.Join("home/site1"));
  EXPECT_EQ(w.refreshRoots(true), 0);
  auto gone = h.log.WithMsg("tripwire root gone");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].Get("root"), h.dir.Join("home/site1/public_html"));
  EXPECT_EQ(gone[0].Get("watches"), "2");
  EXPECT_EQ(w.watchCount(), 2u);
  EXPECT_EQ(w.dirOf(1), "");

  std::filesystem::remove_all(h.dir.Join("home/site2/public_html"));
  testutil::WriteFile(h.dir.Join("home/site2/public_html/y.php"), shell);
  EXPECT_EQ(w.refreshRoots(true), 1);
  EXPECT_EQ(h.log.Count("tripwire root gone"), 2u);
  EXPECT_EQ(h.findingPaths().back(), h.dir.Join("home/site2/public_html/y.php"));
  EXPECT_EQ(w.watchCount(), 1u);
}

// The per-user watch limit is lowered inside a user namespace of a child process, as above, and
// raised again there: the refusals are one finding, and the retry watches the directories and
// inspects what changed in them meanwhile.
TEST(WatcherTest, RefusedWatchesAreOneFindingAndAreTriedAgain) {
  Harness h;
  for (const char* d : {"a", "a/a1", "b", "c", "c/c1"}) mkdirs(h.root() + "/" + d);
  const std::string got = inOwnUserNamespace([&](const SetLimit& setLimit) -> std::string {
    if (!setLimit("3")) return "skip limit";
    config cfg = Harness::testConfig();
    cfg.Roots = {h.root()};
    Harness child(cfg);
    const int n = child.w->addTree(h.root());
    child.w->parse(nullptr, 0);  // the end of a batch of events: the burst is reported
    testutil::WriteFile(h.root() + "/c/c1/x.php", "<?php system($_GET[1]);");
    if (!setLimit("100")) return "skip raise";
    child.w->tick();
    child.w->tick();
    std::string out = std::to_string(n) + " " + std::to_string(child.w->watchCount());
    for (const Json& j : child.findings()) {
      out += " | " + j.value("metric", "") + " " + j.value("path", "");
      if (j.contains("count")) out += " " + j["count"].dump() + " " + j.value("err", "");
    }
    return out;
  });
  if (got.rfind("skip", 0) == 0) GTEST_SKIP() << "user namespaces unavailable: " << got;
  const std::string r = h.root();
  EXPECT_EQ(got, "3 6 | watch_refused " + r + "/b 3 tripwire: inotify_add_watch: No space left on "
                 "device | webshell_signature " + r + "/c/c1/x.php");
}

TEST(WatcherTest, DebounceWindowRunsFromLastEventLetThrough) {
  Harness h;  // DebounceMS 1500
  const std::string p = "/www/x.php";
  EXPECT_FALSE(h.w->debounced(p));
  h.mono += milliseconds(1000);
  EXPECT_TRUE(h.w->debounced(p));
  h.mono += milliseconds(499);
  EXPECT_TRUE(h.w->debounced(p));  // 1499 ms after the one let through
  h.mono += milliseconds(1);
  EXPECT_FALSE(h.w->debounced(p));  // exactly the window
  h.mono += milliseconds(2000);
  EXPECT_FALSE(h.w->debounced(p));
  EXPECT_FALSE(h.w->debounced("/www/y.php"));
}

// A create and its close-write are one burst even when the governor held the inspection of
// the first one for longer than the window.
TEST(WatcherTest, WindowRestartsAfterAnInspectionThatWaited) {
  Harness h;
  governor::FakeLoadSource busy({.Load1 = 9, .NormLoad1 = 9, .MemFreeFrac = 0.5, .CPUs = 1,
                                 .Available = true, .At = {}});
  governor::Options opt = governor::DefaultOptions();
  opt.DeferDelay = milliseconds(60);
  governor::Governor gov(opt, busy);
  gov.sampleOnce();
  config cfg = Harness::testConfig();
  cfg.FindingsPath = h.findingsPath();
  cfg.DebounceMS = 30;
  auto made = watcher::newWatcher(gov, h.emit, h.log, cfg);  // real monotonic clock
  ASSERT_TRUE(made);
  mkdirs(h.root());
  ASSERT_EQ((*made)->addTree(h.root()), 1);
  testutil::WriteFile(h.root() + "/a.php", "<?php");
  (*made)->handle(1, IN_CREATE, "a.php");
  (*made)->handle(1, IN_CLOSE_WRITE, "a.php");
  EXPECT_EQ(h.findings().size(), 1u);
}

TEST(WatcherTest, DebouncePrunesOnlyPastSizeAndOnlyExpired) {
  Harness h;
  for (size_t i = 0; i < kDebouncePruneAbove; ++i) {
    ASSERT_FALSE(h.w->debounced("/old/" + std::to_string(i)));
  }
  h.mono += milliseconds(1501);
  EXPECT_FALSE(h.w->debounced("/old/0"));  // past its window: let through again, refreshed
  EXPECT_EQ(h.w->debounceEntries(), kDebouncePruneAbove);
  ASSERT_FALSE(h.w->debounced("/new/a"));  // 4097 entries: the expired ones go
  EXPECT_EQ(h.w->debounceEntries(), 2u);
  EXPECT_TRUE(h.w->debounced("/old/0"));
  EXPECT_TRUE(h.w->debounced("/new/a"));
}

TEST(WatcherTest, DebounceKeepsEntriesWithinWindowWhenLarge) {
  Harness h;
  for (size_t i = 0; i < 2 * kDebouncePruneAbove; ++i) {
    ASSERT_FALSE(h.w->debounced("/f/" + std::to_string(i)));
  }
  EXPECT_EQ(h.w->debounceEntries(), 2 * kDebouncePruneAbove);
  EXPECT_TRUE(h.w->debounced("/f/0"));
}

TEST(WatcherTest, ReadErrorEndsTheLoopWithWarning) {
  Harness h;
  // The descriptor now names a file that is always ready and cannot be read.
  int wo = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(wo, 0);
  ASSERT_EQ(dup2(wo, h.w->fd()), h.w->fd());
  ::close(wo);
  std::stop_source stop;
  h.w->run(stop.get_token());
  auto lines = h.log.WithMsg("tripwire: inotify read error");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Lvl, Level::Warn);
  EXPECT_NE(lines[0].Get("err"), "");

  // A closed instance is a read error too, not a wait that only cancellation ends.
  h.w->close();
  h.w->run(stop.get_token());
  EXPECT_EQ(h.log.Count("tripwire: inotify read error"), 2u);
}

// Runs the loop on a thread of its own until the test ends.
class Running {
 public:
  explicit Running(Harness& h)
      : done_(std::async(std::launch::async, [&h, t = stop_.get_token()] { h.w->run(t); })) {}
  ~Running() { stop(); }
  // True when the loop returned within `d` of the request.
  bool stop(milliseconds d = milliseconds(1000)) {
    stop_.request_stop();
    return done_.wait_for(d) == std::future_status::ready;
  }

 private:
  std::stop_source stop_;
  std::future<void> done_;
};

TEST(WatcherRunTest, CancellationWithoutEventsReturnsPromptly) {
  Harness h;
  mkdirs(h.root());
  h.w->addTree(h.root());
  Running loop(h);
  EXPECT_TRUE(loop.stop());
  EXPECT_EQ(h.log.Lines().size(), 0u);
}

TEST(WatcherRunTest, ReportsFilesWrittenWhileRunning) {
  Harness h;
  mkdirs(h.root());
  h.w->addTree(h.root());
  Running loop(h);
  testutil::WriteFile(h.root() + "/index.php", "<?php echo 1;");
  mkdirs(h.root() + "/new/sub");
  ASSERT_TRUE(testutil::WaitFor([&] { return h.w->watchCount() == 3; }));
  testutil::WriteFile(h.root() + "/new/sub/shell.php", "<?php eval(base64_decode('x'));");
  ASSERT_TRUE(testutil::WaitFor([&] { return h.findings().size() == 2; }));
  EXPECT_TRUE(loop.stop());
  auto f = h.findings();
  EXPECT_EQ(f[0]["metric"], "new_php");
  EXPECT_EQ(f[1]["metric"], "webshell_signature");
  EXPECT_EQ(h.log.Count("tripwire finding"), 2u);
}

TEST(WatcherRunTest, DirectoryChurnWhileRunningStaysBounded) {
  Harness h;
  mkdirs(h.root());
  h.w->addTree(h.root());
  Running loop(h);
  std::thread churn([&] {
    for (int i = 0; i < 300; ++i) {
      std::string d = h.root() + "/c" + std::to_string(i % 7);
      mkdir(d.c_str(), 0755);
      mkdir((d + "/x").c_str(), 0755);
      rmdir((d + "/x").c_str());
      rmdir(d.c_str());
    }
  });
  churn.join();
  testutil::WriteFile(h.root() + "/after.php", "");
  ASSERT_TRUE(testutil::WaitFor([&] { return h.findings().size() == 1; }));
  EXPECT_TRUE(loop.stop());
  EXPECT_EQ(h.w->watchCount(), 1u);
}

// On a loaded server every inspection waits ten seconds for the governor; a stop must not.
TEST(WatcherRunTest, StopCutsTheGovernorsWaitShortButStillInspects) {
  Harness h;
  governor::FakeLoadSource busy({.Load1 = 9, .NormLoad1 = 9, .MemFreeFrac = 0.5, .CPUs = 1,
                                 .Available = true, .At = {}});
  governor::Governor gov(governor::DefaultOptions(), busy);
  gov.sampleOnce();
  config cfg = Harness::testConfig();
  cfg.FindingsPath = h.findingsPath();
  auto made = watcher::newWatcher(gov, h.emit, h.log, cfg);
  ASSERT_TRUE(made);
  h.w = std::move(*made);
  mkdirs(h.root());
  ASSERT_EQ(h.w->addTree(h.root()), 1);
  Running loop(h);
  testutil::WriteFile(h.root() + "/a.php", "<?php");
  testutil::WriteFile(h.root() + "/b.php", "<?php");
  // Recorded in the debounce table just before its inspection starts waiting.
  ASSERT_TRUE(testutil::WaitFor([&] { return h.w->debounceEntries() >= 1; }));
  EXPECT_TRUE(loop.stop());
  EXPECT_GE(h.findings().size(), 1u);
}

TEST(WatcherRunTest, OverwriteInsideTheWindowIsReportedWithoutAnotherEvent) {
  Harness h;
  config cfg = Harness::testConfig();
  cfg.FindingsPath = h.findingsPath();
  cfg.DebounceMS = 200;
  auto made = watcher::newWatcher(h.gov, h.emit, h.log, cfg);  // real clocks
  ASSERT_TRUE(made);
  h.w = std::move(*made);
  mkdirs(h.root());
  ASSERT_EQ(h.w->addTree(h.root()), 1);
  Running loop(h);
  testutil::WriteFile(h.root() + "/x.php", "<?php echo 1;");
  testutil::WriteFile(h.root() + "/x.php", "<?php system($_GET['c']);");
  ASSERT_TRUE(testutil::WaitFor([&] {
    auto f = h.findings();
    return !f.empty() && f.back()["metric"] == "webshell_signature";
  }));
  EXPECT_TRUE(loop.stop());
  EXPECT_LE(h.findings().size(), 2u);
}

TEST(WatcherRunTest, AccountMadeWhileRunningIsWatchedWithoutARestart) {
  Harness h;
  config cfg = Harness::testConfig();
  cfg.FindingsPath = h.findingsPath();
  cfg.Roots = {h.dir.Join("home/*/public_html")};
  cfg.RootsRefreshSeconds = 1;
  auto made = watcher::newWatcher(h.gov, h.emit, h.log, cfg);
  ASSERT_TRUE(made);
  h.w = std::move(*made);
  mkdirs(h.dir.Join("home/site1/public_html"));
  ASSERT_EQ(h.w->refreshRoots(false), 1);
  Running loop(h);
  testutil::WriteFile(h.dir.Join("home/site2/public_html/old.php"), "<?php assert($_POST[1]);");
  ASSERT_TRUE(testutil::WaitFor([&] { return h.findings().size() == 1; }));
  testutil::WriteFile(h.dir.Join("home/site2/public_html/new.php"), "<?php");
  ASSERT_TRUE(testutil::WaitFor([&] { return h.findings().size() == 2; }));
  EXPECT_TRUE(loop.stop());
  EXPECT_EQ(h.findingPaths(), (Strings{h.dir.Join("home/site2/public_html/old.php"),
                                       h.dir.Join("home/site2/public_html/new.php")}));
}

}  // namespace
}  // namespace ravlin::tripwire
