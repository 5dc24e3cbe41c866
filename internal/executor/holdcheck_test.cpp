/*
 * Tests HeldFileProblem, which judges whether an Exim identity can search every directory on the
 * way to the held-accounts file and read the file. It also tests the parsing of Exim's user and
 * group answer, how HoldCheck reports a problem, and that the executor runs its held-written hook
 * only after it writes that file. Tree builds a small tree with the given modes and ownership, and
 * As derives an identity that stands as owner, group member or other towards that tree. Each check
 * runs on a fresh Tree, and the Tree's destructor reopens the directories so the temporary tree
 * can be removed.
 */
#include "internal/executor/holdcheck.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "internal/base/testutil.h"
#include "internal/executor/testutil.h"

namespace ravlin::executor {
namespace {

using testutil::TempDir;

// The tree <tmp>/var/ravlin/mail-held.accounts, owned by `owner`: the test's own ids, or (as
// root, whose reads the check always allows) ids of nobody in particular.
struct Tree {
  TempDir tmp;
  // A process that is not root cannot chown, so it keeps its own ids. As root, separate ids keep
  // the owner, group and other cases apart from root itself.
  uid_t OwnerUid = geteuid() == 0 ? 4242 : geteuid();
  gid_t OwnerGid = geteuid() == 0 ? 4343 : getegid();
  std::string Var = tmp.Join("var");
  std::string Dir = Var + "/ravlin";
  std::string File = Dir + "/mail-held.accounts";

  // fileMode is an int rather than mode_t so that -1 can mean that no file is created. tmp is set
  // to 0755 so that only the modes under test decide the outcome.
  Tree(mode_t varMode, mode_t dirMode, int fileMode) {
    EXPECT_EQ(chmod(tmp.Path().c_str(), 0755), 0);
    EXPECT_EQ(mkdir(Var.c_str(), 0755), 0);
    EXPECT_EQ(mkdir(Dir.c_str(), 0755), 0);
    if (fileMode >= 0) testutil::WriteFile(File, "site1\n");
    for (const std::string& p : {Var, Dir, File}) {
      // The access check skips the file when fileMode is -1 and nothing was written.
      if (geteuid() == 0 && access(p.c_str(), F_OK) == 0) {
        EXPECT_EQ(chown(p.c_str(), OwnerUid, OwnerGid), 0) << p;
      }
    }
    // chmod after chown (chown clears set-group-ID bits), the file before its directories.
    if (fileMode >= 0) {
      EXPECT_EQ(chmod(File.c_str(), static_cast<mode_t>(fileMode)), 0);
    }
    // The directory is changed before var. If var were closed first (for example 0700), reaching
    // the directory through it could depend on the caller being root.
    EXPECT_EQ(chmod(Dir.c_str(), dirMode), 0);
    EXPECT_EQ(chmod(Var.c_str(), varMode), 0);
  }
  // Var is reopened before Dir because reaching Dir by path needs search permission on Var.
  // Without both, TempDir could not remove the tree.
  ~Tree() {
    chmod(Var.c_str(), 0755);
    chmod(Dir.c_str(), 0755);
  }

  // Exim as the owner, as a member of the group only, or as neither.
  EximIdentity As(std::string_view relation) const {
    // Adding 1000 gives an identity that shares neither uid nor gid with the owner, which is the
    // "other" case. "group" replaces only the gid, and "owner" replaces both.
    EximIdentity who{OwnerUid + 1000, OwnerGid + 1000, "eximuser", "eximgroup"};
    if (relation == "owner") who.Uid = OwnerUid;
    if (relation == "owner" || relation == "group") who.Gid = OwnerGid;
    return who;
  }
};

TEST(HoldCheckTest, ModesOfEveryDirectoryAndTheFile) {
  struct Case {
    const char* name;
    mode_t var, dir;
    int file;  // -1: no file yet
    const char* relation;
    // The braces mark placeholders, which the loop replaces with the tree's real paths.
    const char* want;  // "" or the start of the problem after the tree's path
  } cases[] = {
      {"the shipped layout, Exim in the group", 0755, 02750, 0640, "group", ""},
      {"Exim's group is not the directory's", 0755, 02750, 0640, "other",
       "cannot search {dir} (mode 2750 "},
      {"directory fine, file not readable by the group", 0755, 02750, 0600, "group",
       "cannot read {file} (mode 0600 "},
      {"searchable without listing is enough", 0755, 0711, 0644, "other", ""},
      {"the owner is judged by the owner bits alone", 0755, 0070, 0644, "owner",
       "cannot search {dir} (mode 0070 "},
      {"the group is judged by the group bits alone", 0755, 0705, 0644, "group",
       "cannot search {dir} (mode 0705 "},
      {"a directory higher up is closed", 0700, 02750, 0640, "group",
       "cannot search {var} (mode 0700 "},
      {"no file yet, directory searchable", 0755, 02750, -1, "group", ""},
      {"no file yet, directory closed", 0755, 02750, -1, "other", "cannot search {dir} "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only root can look into a directory whose owner bits deny it to its owner.
    if (geteuid() != 0 && (c.dir & 0500) != 0500) continue;
    Tree t(c.var, c.dir, c.file);
    EximIdentity who = t.As(c.relation);
    std::string got = HeldFileProblem(t.File, who);
    std::string want = c.want;
    // Each placeholder is replaced once. For example, "{dir}" becomes <tmp>/var/ravlin before the
    // comparison.
    for (auto [key, value] : {std::pair{"{dir}", t.Dir}, {"{file}", t.File}, {"{var}", t.Var}}) {
      if (size_t at = want.find(key); at != std::string::npos) want.replace(at, strlen(key), value);
    }
    if (want.empty()) {
      EXPECT_EQ(got, "");
    } else {
      // rfind(x, 0) == 0 is a starts-with test. Every problem begins with the identity's user and
      // group names, followed by the expected text.
      EXPECT_EQ(got.rfind("Exim (user eximuser, group eximgroup) " + want, 0), 0u) << got;
    }
  }
}

TEST(HoldCheckTest, RootReadsEverything) {
  // Every mode here shuts out everyone but the owner, yet uid 0 still gets an empty answer.
  Tree t(0700, 0700, 0600);
  EXPECT_EQ(HeldFileProblem(t.File, EximIdentity{0, 0, "root", "root"}), "");
}

TEST(HoldCheckTest, SymbolicLinksAreFollowed) {
  Tree t(0755, 02750, 0640);
  TempDir other;
  std::string link = other.Join("held");
  ASSERT_EQ(symlink(t.File.c_str(), link.c_str()), 0);
  // This opens the link's own directory, so that in the next two checks only the target tree can
  // cause a problem.
  ASSERT_EQ(chmod(other.Path().c_str(), 0755), 0);
  EXPECT_EQ(HeldFileProblem(link, t.As("group")), "");
  // The directory the link leads to.
  std::string got = HeldFileProblem(link, t.As("other"));
  EXPECT_NE(got.find("cannot search " + t.Dir + " "), std::string::npos) << got;
  // The directory of the link itself.
  ASSERT_EQ(chmod(other.Path().c_str(), 0700), 0);
  // With the target tree open to the group, the only obstacle left is the 0700 directory that
  // holds the link.
  got = HeldFileProblem(link, t.As("group"));
  EXPECT_NE(got.find("cannot search " + other.Path() + " "), std::string::npos) << got;
}

TEST(HoldCheckTest, MissingDirectory) {
  TempDir tmp;
  // A missing directory gets its own message that names the directory, not a search failure.
  EXPECT_EQ(HeldFileProblem(tmp.Join("gone/mail-held.accounts"), EximIdentity{1, 1, "a", "b"}),
            "the directory " + tmp.Join("gone") + " does not exist");
}

TEST(HoldCheckTest, EximAnswer) {
  auto id = ParseEximIdentity("exim_user = root\nexim_group = 0\n");
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_EQ(id->Uid, 0u);
  EXPECT_EQ(id->Gid, 0u);
  EXPECT_EQ(id->User, "root");
  EXPECT_EQ(id->Group, "0");

  // The keys may come in either order, and CRLF line endings are accepted. Numeric values resolve
  // to the ids as given.
  id = ParseEximIdentity("exim_group = 12\r\nexim_user = 34\r\n");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->Uid, 34u);
  EXPECT_EQ(id->Gid, 12u);

  for (const char* bad :
       {"", "exim_user = root\n", "exim_group = root\n", "Exim configuration error in line 7\n"}) {
    SCOPED_TRACE(bad);
    auto r = ParseEximIdentity(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "executor: no exim_user and exim_group in exim's answer");
  }
  auto r = ParseEximIdentity("exim_user = no-such-user-ravlin\nexim_group = 0\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "executor: unknown user no-such-user-ravlin");
  // ResolveEximIdentity is called directly with a valid user "0", so only the group lookup can
  // fail.
  r = ResolveEximIdentity("0", "no-such-group-ravlin");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "executor: unknown group no-such-group-ravlin");
}

TEST(HoldCheckTest, AProblemIsAnErrorLineAndAP1Finding) {
  Tree t(0755, 02750, 0640);
  ExecutorEnv env;
  // Exim stands as "other" here, which the 02750 directory refuses, so the check is bound to fail.
  HoldCheck bad({.HeldPath = t.File, .Exim = t.As("other"), .Server = "srv1", .Now = env.clock()},
                &env.emitter, env.log);
  std::string problem = bad.Check();
  ASSERT_NE(problem, "");

  auto lines = env.log.WithMsg("executor: holds cannot take effect");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Lvl, Level::Error);
  EXPECT_EQ(lines[0].Get("file"), t.File);
  EXPECT_EQ(lines[0].Get("exim_user"), "eximuser");
  EXPECT_EQ(lines[0].Get("exim_group"), "eximgroup");
  EXPECT_EQ(lines[0].Get("reason"), problem);

  auto found = env.findings();
  ASSERT_EQ(found.size(), 1u);
  const Json& f = found[0];
  EXPECT_EQ(f["module"], "executor");
  EXPECT_EQ(f["id"], "executor-srv1-hold_ineffective");
  EXPECT_EQ(f["severity"], "P1");
  EXPECT_EQ(f["metric"], "hold_ineffective");
  EXPECT_EQ(f["subject"], "holds cannot take effect: " + problem);
  EXPECT_EQ(f["ts_epoch"], kBaseUnix);
  EXPECT_EQ(f["file"], t.File);
  EXPECT_EQ(f["exim_user"], "eximuser");
  EXPECT_EQ(f["exim_group"], "eximgroup");
  EXPECT_EQ(f["reason"], problem);
  EXPECT_NE(f["recommended_action"].get<std::string>().find("Owners and groups"),
            std::string::npos);

  // Exim in the directory's group: nothing to say.
  HoldCheck good({.HeldPath = t.File, .Exim = t.As("group"), .Server = "srv1", .Now = env.clock()},
                 &env.emitter, env.log);
  EXPECT_EQ(good.Check(), "");
  // The counts are unchanged from the failing check: a passing check adds neither a log line nor a
  // finding.
  EXPECT_EQ(env.log.Lines().size(), 1u);
  EXPECT_EQ(env.findings().size(), 1u);
}

// The executor runs the check after every write of the held-accounts file, and only then.
TEST(HoldCheckTest, ExecutorCallsItAfterEveryWrite) {
  ExecutorEnv env;
  auto ex = env.make(/*dryRun=*/false);
  int calls = 0;
  ex->OnHeldWritten([&] { ++calls; });
  ASSERT_TRUE(ex->HoldMail("site1").Ok());
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(ex->MailRelease("site1").Ok());
  EXPECT_EQ(calls, 2);
  ASSERT_TRUE(ex->BlockIP("203.0.113.7", "test", false).Ok());
  // Blocking an IP does not touch the held-accounts file, so the hook does not run.
  EXPECT_EQ(calls, 2);
  // A file that cannot be written: no write, no check.
  ASSERT_EQ(mkdir((env.heldPath + ".tmp").c_str(), 0755), 0);
  EXPECT_FALSE(ex->HoldMail("site2").Ok());
  EXPECT_EQ(calls, 2);
  // In dry-run mode an automatic hold writes nothing.
  auto dry = env.make(/*dryRun=*/true);
  dry->OnHeldWritten([&] { ++calls; });
  // The automatic hold is accepted but writes nothing in dry-run mode, so the count stays at 2.
  ASSERT_TRUE(dry->RequestMailHold("site3", "burst", "P1", std::chrono::seconds(300)).Ok());
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace ravlin::executor
