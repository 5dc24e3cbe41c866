#include "internal/executor/holdcheck.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "internal/base/testutil.h"

namespace ravlin::executor {
namespace {

using testutil::TempDir;

// The tree <tmp>/var/ravlin/mail-held.accounts, owned by `owner`: the test's own ids, or (as
// root, whose reads the check always allows) ids of nobody in particular.
struct Tree {
  TempDir tmp;
  uid_t OwnerUid = geteuid() == 0 ? 4242 : geteuid();
  gid_t OwnerGid = geteuid() == 0 ? 4343 : getegid();
  std::string Var = tmp.Join("var");
  std::string Dir = Var + "/ravlin";
  std::string File = Dir + "/mail-held.accounts";

  Tree(mode_t varMode, mode_t dirMode, int fileMode) {
    EXPECT_EQ(chmod(tmp.Path().c_str(), 0755), 0);
    EXPECT_EQ(mkdir(Var.c_str(), 0755), 0);
    EXPECT_EQ(mkdir(Dir.c_str(), 0755), 0);
    if (fileMode >= 0) testutil::WriteFile(File, "site1\n");
    for (const std::string& p : {Var, Dir, File}) {
      if (geteuid() == 0 && access(p.c_str(), F_OK) == 0) {
        EXPECT_EQ(chown(p.c_str(), OwnerUid, OwnerGid), 0) << p;
      }
    }
    // chmod after chown (chown clears set-group-ID bits), the file before its directories.
    if (fileMode >= 0) {
      EXPECT_EQ(chmod(File.c_str(), static_cast<mode_t>(fileMode)), 0);
    }
    EXPECT_EQ(chmod(Dir.c_str(), dirMode), 0);
    EXPECT_EQ(chmod(Var.c_str(), varMode), 0);
  }
  ~Tree() {
    chmod(Var.c_str(), 0755);
    chmod(Dir.c_str(), 0755);
  }

  // Exim as the owner, as a member of the group only, or as neither.
  EximIdentity As(std::string_view relation) const {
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
    for (auto [key, value] : {std::pair{"{dir}", t.Dir}, {"{file}", t.File}, {"{var}", t.Var}}) {
      if (size_t at = want.find(key); at != std::string::npos) want.replace(at, strlen(key), value);
    }
    if (want.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_EQ(got.rfind("Exim (user eximuser, group eximgroup) " + want, 0), 0u) << got;
    }
  }
}

TEST(HoldCheckTest, RootReadsEverything) {
  Tree t(0700, 0700, 0600);
  EXPECT_EQ(HeldFileProblem(t.File, EximIdentity{0, 0, "root", "root"}), "");
}

TEST(HoldCheckTest, SymbolicLinksAreFollowed) {
  Tree t(0755, 02750, 0640);
  TempDir other;
  std::string link = other.Join("held");
  ASSERT_EQ(symlink(t.File.c_str(), link.c_str()), 0);
  ASSERT_EQ(chmod(other.Path().c_str(), 0755), 0);
  EXPECT_EQ(HeldFileProblem(link, t.As("group")), "");
  // The directory the link leads to.
  std::string got = HeldFileProblem(link, t.As("other"));
  EXPECT_NE(got.find("cannot search " + t.Dir + " "), std::string::npos) << got;
  // The directory of the link itself.
  ASSERT_EQ(chmod(other.Path().c_str(), 0700), 0);
  got = HeldFileProblem(link, t.As("group"));
  EXPECT_NE(got.find("cannot search " + other.Path() + " "), std::string::npos) << got;
}

TEST(HoldCheckTest, MissingDirectory) {
  TempDir tmp;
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

  id = ParseEximIdentity("exim_group = 12\r\nexim_user = 34\r\n");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->Uid, 34u);
  EXPECT_EQ(id->Gid, 12u);

  for (const char* bad : {"", "exim_user = root\n", "exim_group = root\n",
                          "Exim configuration error in line 7\n"}) {
    SCOPED_TRACE(bad);
    auto r = ParseEximIdentity(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "executor: no exim_user and exim_group in exim's answer");
  }
  auto r = ParseEximIdentity("exim_user = no-such-user-ravlin\nexim_group = 0\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "executor: unknown user no-such-user-ravlin");
  r = ResolveEximIdentity("0", "no-such-group-ravlin");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "executor: unknown group no-such-group-ravlin");
}

}  // namespace
}  // namespace ravlin::executor
