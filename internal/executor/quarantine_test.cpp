#include "internal/executor/quarantine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/fd.h"
#include "internal/base/hash.h"
#include "internal/executor/executor.h"
#include "internal/executor/testutil.h"

namespace ravlin::executor {
namespace {

using testutil::ReadFileOpt;
using testutil::WriteFile;

constexpr uid_t kTenantUid = 4321;
constexpr gid_t kTenantGid = 4322;

// A sandbox: <dir>/home is the only root, <dir>/q the configured quarantine directory, and
// alice's web root holds a shell owned by a tenant uid with odd permissions and exact times.
struct QuarantineEnv : ExecutorEnv {
  std::string home = dir.Join("home");
  std::string webroot = home + "/alice/public_html";
  std::string shell = webroot + "/shell.php";
  std::string qdir = dir.Join("q");
  std::string content = std::string("<?php eval($_POST['x']); \0 ?>\n", 30);

  QuarantineEnv() {
    WriteFile(shell, content);
    // Set-group-ID survives only when set after the owner (chown clears it).
    if (::geteuid() == 0) {
      EXPECT_EQ(::chown(shell.c_str(), kTenantUid, kTenantGid), 0);
    }
    EXPECT_EQ(::chmod(shell.c_str(), 02751), 0);
    const timespec times[2] = {{1700000000, 123456789}, {1600000000, 987654321}};
    EXPECT_EQ(::utimensat(AT_FDCWD, shell.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  std::unique_ptr<Executor> makeWith(QuarantineOptions q) {
    Options opt = options(false);
    opt.Quarantine = std::move(q);
    return std::make_unique<Executor>(std::move(opt), runner, &emitter, log);
  }
  std::unique_ptr<Executor> makeQ() {
    return makeWith({.Dir = qdir, .Roots = {home}, .MountInfo = dir.Join("no-mountinfo")});
  }
};

struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(QuarantineTest, RoundTripKeepsBytesOwnerModeAndTimes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file a tenant's owner";
  QuarantineEnv env;
  auto exec = env.makeQ();
  const struct stat before = lstatOf(env.shell);

  Result<QuarantineRecord> q =
      exec->QuarantineFile(env.shell, "backdoor-srv1-0123456789ab-01234567", "local uid 0");
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_TRUE(ValidQuarantineID(q->ID)) << q->ID;
  EXPECT_TRUE(q->ID.starts_with("q-20260704T101500-")) << q->ID;
  EXPECT_FALSE(exists(env.shell));
  EXPECT_EQ(q->Dir, env.qdir);
  EXPECT_EQ(q->SHA256, SHA256Hex(env.content));
  EXPECT_EQ(q->Size, static_cast<int64_t>(env.content.size()));
  EXPECT_EQ(q->Uid, kTenantUid);
  EXPECT_EQ(q->Mode, 02751u);

  // Root-only directory; the file moved, not copied (same inode), and the record beside it.
  const struct stat qst = lstatOf(env.qdir);
  EXPECT_EQ(qst.st_mode & 07777, 0700u);
  EXPECT_EQ(qst.st_uid, 0u);
  EXPECT_EQ(lstatOf(env.qdir + "/" + q->ID).st_ino, before.st_ino);
  Result<QuarantineRecord> rec =
      DecodeQuarantineRecord(ReadFileOpt(env.qdir + "/" + q->ID + ".json").value_or(""));
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ(rec->Path, env.shell);
  EXPECT_EQ(rec->Finding, "backdoor-srv1-0123456789ab-01234567");
  EXPECT_EQ(rec->By, "local uid 0");
  EXPECT_EQ(rec->Atime, (UnixTime{1700000000, 123456789}));
  EXPECT_EQ(rec->Mtime, (UnixTime{1600000000, 987654321}));

  std::vector<std::string> problems;
  std::vector<QuarantineRecord> listed = exec->Quarantined(problems);
  EXPECT_TRUE(problems.empty()) << problems.front();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].ID, q->ID);

  // Someone changes the held file's mode meanwhile (a tenant with an open descriptor could).
  ASSERT_EQ(::chmod((env.qdir + "/" + q->ID).c_str(), 0666), 0);
  Result<QuarantineRecord> r = exec->RestoreFile(q->ID);
  ASSERT_TRUE(r) << r.error().Text();
  const struct stat after = lstatOf(env.shell);  // before the read below moves the access time
  EXPECT_EQ(ReadFileOpt(env.shell), env.content);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, kTenantUid);
  EXPECT_EQ(after.st_gid, kTenantGid);
  EXPECT_EQ(after.st_mode & 07777, 02751u);
  EXPECT_EQ(after.st_atim.tv_sec, 1700000000);
  EXPECT_EQ(after.st_atim.tv_nsec, 123456789);
  EXPECT_EQ(after.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(after.st_mtim.tv_nsec, 987654321);
  EXPECT_FALSE(exists(env.qdir + "/" + q->ID));
  EXPECT_FALSE(exists(env.qdir + "/" + q->ID + ".json"));
  EXPECT_TRUE(exec->Quarantined(problems).empty());

  // Two audit findings of the executor's form, paired by the quarantine id.
  const std::vector<Json> f = env.findings();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0]["module"], "action");
  EXPECT_EQ(f[0]["id"], "action-" + q->ID);
  EXPECT_EQ(f[0]["metric"], "quarantine");
  EXPECT_FALSE(f[0].contains("account"));  // a sandbox path is not under /home/<account>/
  EXPECT_EQ(f[0]["subject"], "applied: operator quarantine");
  EXPECT_EQ(f[0]["note"], "quarantined");
  EXPECT_EQ(f[0]["target"], env.shell);
  EXPECT_EQ(f[0]["file_sha256"], q->SHA256);
  EXPECT_EQ(f[0]["file_mode"], "2751");
  EXPECT_EQ(f[0]["finding"], "backdoor-srv1-0123456789ab-01234567");
  EXPECT_EQ(f[0]["quarantine_dir"], env.qdir);
  EXPECT_EQ(f[1]["state"], "reverted");
  EXPECT_EQ(f[1]["note"], "restored");
  EXPECT_EQ(f[1]["action_id"], q->ID);
}

// Without a usable QUARANTINE_DIR, the file goes to the quarantine directory at its file
// system's mount point; with neither, nothing moves.
TEST(QuarantineTest, MountPointDirectoryAndNoneAtAll) {
  QuarantineEnv env;
  const struct stat st = lstatOf(env.home);
  // The sandbox's home stands for a mount point of the file system it is on.
  WriteFile(env.dir.Join("mountinfo"), "22 1 " + std::to_string(major(st.st_dev)) + ":" +
                                           std::to_string(minor(st.st_dev)) + " / " + env.home +
                                           " rw - ext4 /dev/sda1 rw\n");
  auto exec = env.makeWith({.Roots = {env.home}, .MountInfo = env.dir.Join("mountinfo")});
  Result<QuarantineRecord> q = exec->QuarantineFile(env.shell, "", "control channel");
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_EQ(q->Dir, env.home + "/.ravlin-quarantine");
  EXPECT_TRUE(exists(env.home + "/.ravlin-quarantine/" + q->ID));
  std::vector<std::string> problems;
  EXPECT_EQ(exec->Quarantined(problems).size(), 1u);
  Result<QuarantineRecord> r = exec->RestoreFile(q->ID);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(ReadFileOpt(env.shell), env.content);

  auto none = env.makeWith({.Roots = {env.home}, .MountInfo = env.dir.Join("no-mountinfo")});
  Result<QuarantineRecord> refused = none->QuarantineFile(env.shell, "", "control channel");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with(
      "executor: no quarantine directory on the file system of " + env.shell))
      << refused.error().Text();
  EXPECT_EQ(ReadFileOpt(env.shell), env.content);
}

TEST(QuarantineTest, RefusesWhatIsNotOneRegularFileBelowARoot) {
  QuarantineEnv env;
  auto exec = env.makeQ();
  const std::string other = env.dir.Join("other");
  WriteFile(other + "/secret.php", "bob's");
  ASSERT_EQ(::symlink((other + "/secret.php").c_str(), (env.webroot + "/link.php").c_str()), 0);
  ASSERT_EQ(::symlink(other.c_str(), (env.webroot + "/linkdir").c_str()), 0);
  ASSERT_EQ(::mkdir((env.webroot + "/adir").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((env.webroot + "/fifo.php").c_str(), 0644), 0);
  WriteFile(env.webroot + "/linked.php", "two names");
  ASSERT_EQ(::link((env.webroot + "/linked.php").c_str(), (env.webroot + "/second.php").c_str()),
            0);
  WriteFile(env.dir.Join("outside.php"), "x");

  struct Case {
    std::string name;
    std::string path;
    std::string want;  // part of the error
    bool audited;      // got past the checks of the path
  };
  const std::vector<Case> cases = {
      {"symlink at the path", env.webroot + "/link.php", "is a symbolic link", true},
      {"symlinked parent", env.webroot + "/linkdir/secret.php",
       "linkdir: is a symbolic link or not a directory", true},
      {"directory", env.webroot + "/adir", "is not a regular file", true},
      {"fifo", env.webroot + "/fifo.php", "is not a regular file", true},
      {"hard link", env.webroot + "/linked.php", "has 2 hard links", true},
      {"missing", env.webroot + "/gone.php", "No such file", true},
      {"outside the roots", env.dir.Join("outside.php"), "not below a configured root", false},
      {"the root itself", env.home, "not below a configured root", false},
      {"not clean", env.home + "/alice/../alice/public_html/shell.php", "not an absolute clean",
       false},
      {"relative", "home/alice/public_html/shell.php", "not an absolute clean", false},
      {"in a quarantine directory", env.home + "/.ravlin-quarantine/q-20260704T101500-00000000",
       "inside a quarantine directory", false},
  };
  size_t audits = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<QuarantineRecord> q = exec->QuarantineFile(c.path, "", "control channel");
    ASSERT_FALSE(q);
    EXPECT_NE(q.error().Text().find(c.want), std::string::npos) << q.error().Text();
    EXPECT_TRUE(q.error().Text().starts_with("executor: ")) << q.error().Text();
    if (c.audited) ++audits;
    ASSERT_EQ(env.findings().size(), audits);
    if (c.audited) {
      const Json f = env.findings().back();
      EXPECT_EQ(f["state"], "failed");
      EXPECT_EQ(f["note"], "quarantine failed");
      EXPECT_EQ(f["error"], q.error().Text());
    }
  }
  EXPECT_EQ(ReadFileOpt(other + "/secret.php"), "bob's");
  EXPECT_EQ(ReadFileOpt(env.webroot + "/linked.php"), "two names");
  EXPECT_FALSE(exec->QuarantineFile(env.shell, "bad id!", "x"));
  std::vector<std::string> problems;
  EXPECT_TRUE(exec->Quarantined(problems).empty());
}

TEST(QuarantineTest, RestoreRefusals) {
  QuarantineEnv env;
  auto exec = env.makeQ();
  Result<QuarantineRecord> q = exec->QuarantineFile(env.shell, "", "control channel");
  ASSERT_TRUE(q) << q.error().Text();
  const std::string held = env.qdir + "/" + q->ID;

  // Something new at the path stays, and so does the quarantined file.
  WriteFile(env.shell, "new");
  Result<QuarantineRecord> r = exec->RestoreFile(q->ID);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("something exists at " + env.shell), std::string::npos);
  EXPECT_EQ(ReadFileOpt(env.shell), "new");
  EXPECT_TRUE(exists(held));
  ASSERT_EQ(::unlink(env.shell.c_str()), 0);

  // The parent swapped for a link to another tree.
  const std::string moved = env.dir.Join("moved_public_html");
  ASSERT_EQ(::rename(env.webroot.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(moved.c_str(), env.webroot.c_str()), 0);
  r = exec->RestoreFile(q->ID);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("is a symbolic link or not a directory"), std::string::npos)
      << r.error().Text();
  EXPECT_FALSE(exists(moved + "/shell.php"));
  ASSERT_EQ(::unlink(env.webroot.c_str()), 0);
  ASSERT_EQ(::rename(moved.c_str(), env.webroot.c_str()), 0);

  // Tampered content, same size.
  std::string tampered = env.content;
  tampered[0] = 'X';
  {
    const Fd fd(::open(held.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.Valid());
    ASSERT_EQ(::pwrite(fd.Get(), tampered.data(), tampered.size(), 0),
              static_cast<ssize_t>(tampered.size()));
  }
  r = exec->RestoreFile(q->ID);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("no longer matches its record"), std::string::npos);
  EXPECT_FALSE(exists(env.shell));

  EXPECT_EQ(exec->RestoreFile("q-20260704T101500-ffffffff").error().Text(),
            "executor: no quarantined file q-20260704T101500-ffffffff");
  const size_t audits = env.findings().size();
  for (const std::string bad :
       {"../q-20260704T101500-ffffffff", "q-2026", "", "Q-20260704T101500-ffffffff",
        "q-20260704T101500-fffffffF", "q-20260704T101500-ffffffff/"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(exec->RestoreFile(bad).error().Text(), "executor: invalid quarantine id");
  }
  EXPECT_EQ(env.findings().size(), audits);  // refused before anything was looked up
  const Json last = env.findings().back();
  EXPECT_EQ(last["note"], "restore failed");
  EXPECT_EQ(last["target"], "q-20260704T101500-ffffffff");
}

TEST(QuarantineTest, ListNamesFilesWithoutRecords) {
  QuarantineEnv env;
  auto exec = env.makeQ();
  Result<QuarantineRecord> q = exec->QuarantineFile(env.shell, "", "control channel");
  ASSERT_TRUE(q) << q.error().Text();
  ASSERT_EQ(::unlink((env.qdir + "/" + q->ID + ".json").c_str()), 0);
  std::vector<std::string> problems;
  EXPECT_TRUE(exec->Quarantined(problems).empty());
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], "executor: " + env.qdir + "/" + q->ID + " has no record");
}

TEST(QuarantineTest, RecordsAndMountInfo) {
  const QuarantineRecord r{.ID = "q-20260704T101500-0123abcd",
                           .Path = "/home/alice/public_html/a b.php",
                           .Uid = 1001,
                           .Gid = 99,
                           .Mode = 0644,
                           .Size = 12,
                           .SHA256 = std::string(64, 'a'),
                           .Atime = {1, 5},
                           .Mtime = {2, 0},
                           .QuarantinedAt = {1783160100, 0},
                           .By = "control channel"};
  const std::string text = EncodeQuarantineRecord(r);
  EXPECT_NE(text.find("\"mode\":\"0644\""), std::string::npos) << text;
  Result<QuarantineRecord> back = DecodeQuarantineRecord(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Path, r.Path);
  EXPECT_EQ(back->Mode, 0644u);
  EXPECT_EQ(back->Atime, r.Atime);
  for (const std::string bad :
       {"[]", "{\"id\":\"x\"}", "{\"id\":\"q-20260704T101500-0123abcd\",\"mode\":\"0999\"}",
        "{\"id\":\"q-20260704T101500-0123abcd\",\"uid\":\"0\"}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeQuarantineRecord(bad));
  }

  const std::vector<MountEntry> mounts = ParseMountInfo(
      "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "22 21 8:2 / /home rw - xfs /dev/sda2 rw\n"
      "23 22 8:2 /alice /home/virtfs/alice\\040x rw - xfs /dev/sda2 rw\n"
      "garbage\n");
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[2].Point, "/home/virtfs/alice x");
  EXPECT_EQ(MountPointOf(mounts, "/home/alice/public_html/x.php", makedev(8, 2)), "/home");
  EXPECT_EQ(MountPointOf(mounts, "/home/virtfs/alice x/y", makedev(8, 2)), "/home/virtfs/alice x");
  EXPECT_EQ(MountPointOf(mounts, "/homework/x", makedev(8, 2)), "");
  EXPECT_EQ(MountPointOf(mounts, "/var/x", makedev(8, 1)), "/");
}

}  // namespace
}  // namespace ravlin::executor
