/*
 * Tests the command actor against a fake executor that records every call and fails the way the
 * executor does on an empty target. The checks cover which operation each command type reaches,
 * with which parameters and result word, that an operation's error comes back beside the word, and
 * how unknown types are quoted. setShieldDisabled is then tested directly on temporary files.
 * Those tests check how it normalises the list and that it refuses invalid sites without touching
 * the file. They also check the file's mode, that no ".tmp" file is left over, and that it neither
 * replaces an unreadable list nor creates a missing directory.
 */
#include "cmd/ravlin-agent/actor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/testutil.h"

namespace ravlin::agent {
namespace {

using commands::ParamMap;
using testutil::TempDir;

// Records each operation; fails like the executor does for an empty target, or with `fail`.
class FakeOps : public OperatorOps {
 public:
  // Compared with the defaulted ==, so a case must match the operation, target, reason and
  // permanent flag exactly.
  struct Call {
    std::string Op, Target, Reason;
    bool Permanent = false;
    bool operator==(const Call&) const = default;
  };
  Error BlockIP(const std::string& ip, const std::string& reason, bool permanent) override {
    calls.push_back({"BlockIP", ip, reason, permanent});
    return result(ip, "executor: invalid IP target: " + ip);
  }
  Error HoldMail(const std::string& account) override {
    calls.push_back({"HoldMail", account, "", false});
    return result(account, "executor: invalid account target");
  }
  Error UnblockIP(const std::string& ip) override {
    calls.push_back({"UnblockIP", ip, "", false});
    return result(ip, "executor: invalid IP");
  }
  Error MailRelease(const std::string& account) override {
    calls.push_back({"MailRelease", account, "", false});
    return result(account, "executor: invalid account");
  }
  Result<std::string> Quarantine(const std::string& path, const std::string& finding) override {
    calls.push_back({"Quarantine", path, finding, false});
    if (Error err = result(path, "executor: invalid path target: not an absolute clean path");
        !err.Ok()) {
      return Fail(err);
    }
    // A fixed id, so that the expected result word can spell it out.
    return std::string("q-20260704T101500-0123abcd");
  }
  Error Restore(const std::string& id) override {
    calls.push_back({"Restore", id, "", false});
    return result(id, "executor: invalid quarantine id");
  }
  std::vector<Call> calls;
  // Returned for every non-empty target; it starts as a default Error, the value the actor itself
  // returns for success.
  Error fail;

 private:
  Error result(const std::string& target, const std::string& invalid) {
    // An empty target fails first, whatever `fail` holds.
    if (target.empty()) return Error(invalid);
    return fail;
  }
};

// Copies the top-level keys of a JSON object, keeping each value's JSON type, so that the actor's
// type checks are exercised.
ParamMap params(const char* json) {
  const Json doc = Json::parse(json);
  ParamMap out;
  for (auto it = doc.begin(); it != doc.end(); ++it) out[it.key()] = it.value();
  return out;
}

struct ActorFixture {
  TempDir dir;
  testutil::RecordingLogger log;
  FakeOps ops;
  // The list lives in the fixture's temporary directory; a fresh fixture per case starts with no
  // calls and no list file.
  cmdActor actor{ops, dir.Join("shield-disabled.list"), log};
};

TEST(CmdActorTest, MapsEachTypeToItsOperation) {
  using Call = FakeOps::Call;
  struct Case {
    const char* type;
    const char* params;
    std::string word;
    Call call;
  };
  // Beyond the first case these probe wrong types: the string "true" and the number 1 give a
  // non-permanent block, an empty or numeric reason gives "operator block", and an array target
  // reaches the operation as "".
  const Case cases[] = {
      {"ip_block", R"({"ip":"203.0.113.7","reason":"spam run","permanent":true})", "blocked",
       {"BlockIP", "203.0.113.7", "spam run", true}},
      {"ip_block", R"({"ip":"203.0.113.7","permanent":"true"})", "blocked",
       {"BlockIP", "203.0.113.7", "operator block", false}},
      {"ip_block", R"({"ip":"203.0.113.7","reason":"","permanent":1})", "blocked",
       {"BlockIP", "203.0.113.7", "operator block", false}},
      {"ip_block", R"({"ip":"2001:db8::1","reason":7,"permanent":false})", "blocked",
       {"BlockIP", "2001:db8::1", "operator block", false}},
      {"mail_hold", R"({"account":"alice"})", "held", {"HoldMail", "alice", "", false}},
      {"ip_unblock", R"({"ip":"203.0.113.7"})", "unblocked",
       {"UnblockIP", "203.0.113.7", "", false}},
      {"mail_release", R"({"account":"alice"})", "released",
       {"MailRelease", "alice", "", false}},
      {"mail_release", R"({"account":["alice"]})", "released", {"MailRelease", "", "", false}},
      {"quarantine", R"({"path":"/home/alice/public_html/x.php","finding":"backdoor-a-b-c"})",
       "quarantined q-20260704T101500-0123abcd",
       {"Quarantine", "/home/alice/public_html/x.php", "backdoor-a-b-c", false}},
      {"quarantine", R"({"path":"/home/alice/x.php","finding":42})",
       "quarantined q-20260704T101500-0123abcd", {"Quarantine", "/home/alice/x.php", "", false}},
      {"quarantine", R"({"path":["/x"]})", "quarantined", {"Quarantine", "", "", false}},
      {"restore", R"({"id":"q-20260704T101500-0123abcd"})", "restored",
       {"Restore", "q-20260704T101500-0123abcd", "", false}},
      {"restore", R"({"id":7})", "restored", {"Restore", "", "", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.params);
    ActorFixture f;
    commands::Actor::Outcome out = f.actor.Do(std::stop_token(), c.type, params(c.params));
    EXPECT_EQ(out.Result, c.word);
    // Each command makes exactly one operation call.
    ASSERT_EQ(f.ops.calls.size(), 1u);
    EXPECT_EQ(f.ops.calls[0], c.call);
  }
}

TEST(CmdActorTest, ExecutorErrorComesBackWithTheWord) {
  ActorFixture f;
  // No parameters, so the IP is "" and the fake fails as the executor would; the word "unblocked"
  // still comes back.
  commands::Actor::Outcome out = f.actor.Do(std::stop_token(), "ip_unblock", {});
  EXPECT_EQ(out.Result, "unblocked");
  EXPECT_EQ(out.Err.Text(), "executor: invalid IP");
  ASSERT_EQ(f.ops.calls.size(), 1u);
  EXPECT_EQ(f.ops.calls[0].Target, "");

  // With a non-empty target the set error comes back through the actor unchanged.
  f.ops.fail = Error("/usr/sbin/csf failed: exit status 1: ");
  out = f.actor.Do(std::stop_token(), "ip_block", params(R"({"ip":"203.0.113.7"})"));
  EXPECT_EQ(out.Result, "blocked");
  EXPECT_EQ(out.Err.Text(), "/usr/sbin/csf failed: exit status 1: ");
  // The actor writes no log lines, even when operations fail.
  EXPECT_TRUE(f.log.Lines().empty());
}

TEST(CmdActorTest, UnknownTypeQuotedInTheError) {
  struct Case {
    std::string type;
    std::string err;
  };
  // The match is case-sensitive ("IP_BLOCK" is unknown), and a quote, backslash, newline and NUL
  // are escaped in the error, the NUL as \x00.
  const Case cases[] = {
      {"reboot", R"(unknown command type "reboot")"},
      {"IP_BLOCK", R"(unknown command type "IP_BLOCK")"},
      {"", R"(unknown command type "")"},
      {"a\"b\\c\n", R"(unknown command type "a\"b\\c\n")"},
      {std::string("x\0y", 3), R"(unknown command type "x\x00y")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    ActorFixture f;
    commands::Actor::Outcome out = f.actor.Do(std::stop_token(), c.type, {});
    EXPECT_EQ(out.Result, "");
    EXPECT_EQ(out.Err.Text(), c.err);
    // An unknown type calls no operation.
    EXPECT_TRUE(f.ops.calls.empty());
  }
}

TEST(CmdActorTest, ShieldCommandsEditTheList) {
  ActorFixture f;
  const std::string list = f.dir.Join("shield-disabled.list");
  commands::Actor::Outcome out =
      f.actor.Do(std::stop_token(), "shield_disable", params(R"({"site":"shop1"})"));
  EXPECT_EQ(out.Result, "disabled");
  EXPECT_TRUE(out.Err.Ok()) << out.Err.Text();
  // Disabling a listed site again still leaves a single line.
  out = f.actor.Do(std::stop_token(), "shield_disable", params(R"({"site":"shop1"})"));
  EXPECT_EQ(testutil::ReadFileOpt(list), "shop1\n");
  out = f.actor.Do(std::stop_token(), "shield_enable", params(R"({"site":"shop1"})"));
  EXPECT_EQ(out.Result, "enabled");
  EXPECT_TRUE(out.Err.Ok());
  // Enabling the last site leaves an existing empty file, not a removed one: the read gives "",
  // not nullopt.
  EXPECT_EQ(testutil::ReadFileOpt(list), "");

  // The numeric site reads as "" and is refused as invalid, with the word still returned and no
  // operation called.
  out = f.actor.Do(std::stop_token(), "shield_disable", params(R"({"site":42})"));
  EXPECT_EQ(out.Result, "disabled");
  EXPECT_EQ(out.Err.Text(), "invalid site");
  EXPECT_TRUE(f.ops.calls.empty());
}

TEST(SetShieldDisabledTest, NormalisesTheList) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    std::string site;
    bool disable;
    std::string after;
  };
  // Lines are sorted by byte value: '-' (0x2D) before 'B' (0x42) before '_' (0x5F) before 'a'.
  // Only the new site is validated, so invalid lines already present stay, and enabling an absent
  // site still rewrites the list normalised.
  const Case cases[] = {
      {"missing file created on disable", std::nullopt, "shop1", true, "shop1\n"},
      {"missing file created empty on enable", std::nullopt, "shop1", false, ""},
      {"disable twice keeps one", "shop1\n", "shop1", true, "shop1\n"},
      {"enable the last leaves 0 bytes", "shop1\n", "shop1", false, ""},
      {"blank lines and spaces go", "blog2\n\n  shop1  \n", "app3", true, "app3\nblog2\nshop1\n"},
      {"carriage returns trimmed", "b\r\na\r\n", "c", true, "a\nb\nc\n"},
      {"no final line feed", "b\na", "c", true, "a\nb\nc\n"},
      {"unicode spaces trimmed", "\xc2\xa0" "b\xe3\x80\x80\n\xe2\x80\x83" "a", "c", true,
       "a\nb\nc\n"},
      {"duplicates in the file merged", "a\na\n a\n", "b", false, "a\n"},
      {"existing lines kept even if invalid", "bad site:1\n\xff\n", "a", true,
       "a\nbad site:1\n\xff\n"},
      {"byte order, capitals first", "b\nB\n_\n-\n", "a", true, "-\nB\n_\na\nb\n"},
      {"enable absent site still normalises", "z\n\ny\n", "x", false, "y\nz\n"},
      {"site with dots, slashes and dashes", "", "example.com/shop_1-a", true,
       "example.com/shop_1-a\n"},
      {"255 characters accepted", "", std::string(255, 'a'), true, std::string(255, 'a') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Join("list");
    if (c.before) testutil::WriteFile(path, *c.before);
    const Error err = setShieldDisabled(path, c.site, c.disable);
    ASSERT_TRUE(err.Ok()) << err.Text();
    EXPECT_EQ(testutil::ReadFileOpt(path), c.after);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask 0137 covers owner execute, group write and execute, and every bit for others: a
    // mode of 0640 gives 0640 & 0137 = 0.
    EXPECT_EQ(st.st_mode & 0137, 0u) << std::oct << st.st_mode;
    // No file named after the list plus ".tmp" remains after a successful edit.
    EXPECT_FALSE(testutil::ReadFileOpt(path + ".tmp").has_value());
  }
}

TEST(SetShieldDisabledTest, InvalidSiteLeavesTheFileAlone) {
  // Empty, 256 characters, space, colon, newline, carriage return, non-ASCII UTF-8, an embedded
  // NUL (kept by the three-byte size) and an asterisk.
  const std::string invalid[] = {"",       std::string(256, 'a'), "shop 1", "shop:1",
                                 "shop1\n", "shop1\r",              "caf\xc3\xa9", std::string("a\0b", 3),
                                 "a*b"};
  for (const std::string& site : invalid) {
    SCOPED_TRACE(site);
    TempDir dir;
    const std::string path = dir.Join("list");
    testutil::WriteFile(path, "b\n\na\n");
    // Both directions are refused. The blank line still in the file afterwards shows it was never
    // rewritten.
    for (bool disable : {true, false}) {
      EXPECT_EQ(setShieldDisabled(path, site, disable).Text(), "invalid site");
    }
    EXPECT_EQ(testutil::ReadFileOpt(path), "b\n\na\n");
  }
}

TEST(SetShieldDisabledTest, UnreadableListIsNotReplaced) {
  TempDir dir;
  // A link to itself cannot be opened (ELOOP), yet a rename would replace it without complaint:
  // only the read error keeps the list in place.
  const std::string path = dir.Join("list");
  ASSERT_EQ(symlink("list", path.c_str()), 0);
  const Error err = setShieldDisabled(path, "shop1", true);
  EXPECT_FALSE(err.Ok());
  struct stat st {};
  // lstat inspects the link itself rather than following it.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(lstat((path + ".tmp").c_str(), &st), 0);
}

TEST(SetShieldDisabledTest, MissingDirectoryIsNotCreated) {
  TempDir dir;
  const std::string path = dir.Join("no/such/list");
  // Parent directories are not created, so the edit fails.
  EXPECT_FALSE(setShieldDisabled(path, "shop1", true).Ok());
  struct stat st {};
  EXPECT_NE(stat(dir.Join("no").c_str(), &st), 0);
}

}  // namespace
}  // namespace ravlin::agent
