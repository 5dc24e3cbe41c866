/*
 * Exercises the allow list from parsing to reloading. The Parse and glob tests feed text straight
 * in. The screening tests take real hits from InspectPath and InspectContent, so each entry names
 * a rule ID those functions actually produce. The AllowFile tests write a list into a temporary
 * directory, call Refresh, and then read back both the recording logger and the JSON-lines
 * findings file the emitter writes.
 */
#include "internal/backdoor/allowlist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/testutil.h"

namespace ravlin::backdoor {
namespace {

// A well-formed lower-case hash; the upper-case spelling in GoodLines must parse to this same key.
const std::string kHashA(64, 'a');

TEST(AllowListParseTest, GoodLines) {
  const std::string text = "# stock files\n"
                           "\n"
                           "   \t\n"
                           "sha256:" + std::string(64, 'A') + "\n"
                           "  sha256:" + std::string(63, '0') + "f  \r\n"
                           "path:/home/*/public_html/vendor/**\n"
                           "path:/home/*/public_html/wp-includes/Text/Diff/Engine/shell.php "
                           "ravlin-shell-name\n"
                           "path:/srv/x.php\travlin-eval-decode";  // no final line feed
  // Starts at -1 to show that a successful Parse leaves `badLine` alone.
  int bad = -1;
  const Result<AllowList> list = AllowList::Parse(text, &bad);
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(bad, -1);
  EXPECT_EQ(list->Size(), 5u);
  const AllowEntry* h = list->ByHash(kHashA);
  ASSERT_NE(h, nullptr);  // upper-case digits are stored lower-case
  EXPECT_EQ(h->Line, 4);
  ASSERT_NE(list->ByHash(std::string(63, '0') + "f"), nullptr);
  const AllowEntry* p = list->ByPath("/srv/x.php", "ravlin-eval-decode");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Line, 8);
  // Only the white space around a line is trimmed, so the tab inside it stays in Text.
  EXPECT_EQ(p->Text, "path:/srv/x.php\travlin-eval-decode");
}

// Each bad line goes third, after a comment and a good hash, so both the message and `badLine`
// must say 3.
TEST(AllowListParseTest, EveryMalformedFormNamesItsLine) {
  struct Case {
    std::string line;
    std::string want;
  };
  // Prefixes are case-sensitive and need the colon. A space right after "path:" leaves an empty
  // glob. The NUL case is built with an explicit length of 12 so the byte survives; a plain
  // literal would end there.
  const Case cases[] = {
      {"sha256:" + std::string(63, 'a'), "sha256: wants 64 hex digits"},
      {"sha256:" + std::string(65, 'a'), "sha256: wants 64 hex digits"},
      {"sha256:" + std::string(63, 'a') + "g", "sha256: wants 64 hex digits"},
      {"sha256:", "sha256: wants 64 hex digits"},
      {"sha256:" + kHashA + " ravlin-shell-name", "text after the hash"},
      {"path:", "path: wants an absolute glob"},
      {"path:home/*/x.php", "path: wants an absolute glob"},
      {"path:/x.php ravlin-no-such-rule", "unknown rule ravlin-no-such-rule"},
      {"path:/x.php ravlin-shell-name extra", "path: takes a glob and at most one rule"},
      {"path: /x.php", "path: wants an absolute glob"},
      {"md5:" + std::string(32, 'a'), "want sha256:<hex> or path:<glob> [rule]"},
      {"/home/x/shell.php", "want sha256:<hex> or path:<glob> [rule]"},
      {"SHA256:" + kHashA, "want sha256:<hex> or path:<glob> [rule]"},
      {"sha256 " + kHashA, "want sha256:<hex> or path:<glob> [rule]"},
      {std::string("path:/x\0.php", 12), "NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    int bad = 0;
    const Result<AllowList> list = AllowList::Parse("# ok\nsha256:" + kHashA + "\n" + c.line + "\n",
                                                    &bad);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().Text(), "allowlist: line 3: " + c.want);
    EXPECT_EQ(bad, 3);
  }
}

TEST(AllowListGlobTest, StarsStayInOneElementAndTrailingDoubleStarTakesTheSubtree) {
  struct Case {
    std::string glob, path;
    bool want;
  };
  const Case cases[] = {
      {"/home/*/public_html/shell.php", "/home/site1/public_html/shell.php", true},
      {"/home/*/public_html/shell.php", "/home/a/b/public_html/shell.php", false},
      {"/home/*/public_html/*.php", "/home/s/public_html/sub/x.php", false},
      {"/home/s/x?.php", "/home/s/x1.php", true},
      {"/home/s/[ab].php", "/home/s/c.php", false},
      {"/home/*/public_html/vendor/**", "/home/s/public_html/vendor/a/b/c.php", true},
      {"/home/*/public_html/vendor/**", "/home/s/public_html/vendor", false},
      {"/home/*/public_html/vendor/**", "/home/s/public_html/vendors/x.php", false},
      {"/home/*/public_html/vendor/**", "/home/s/public_html/x/vendor/y.php", false},
      {"/**", "/anything/at/all.php", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.glob + " " + c.path);
    EXPECT_EQ(AllowGlobMatch(c.glob, c.path), c.want);
  }
}

// A stock file with a webshell-like name and an eval of an encoded payload inside.
constexpr std::string_view kPath = "/home/s/public_html/wp-includes/shell.php";
// Holds an eval of a decoded payload and also a long encoded blob. Two content rules therefore
// match, and allowing the first still leaves the second to report.
constexpr std::string_view kEvalAndLongBlob =
    "<?php eval(base64_decode('aGk=')); $x = base64_decode('"
    "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFB"
    "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFB"
    "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFB');";

TEST(ScreenHitsTest, AnEntryForOneRuleDropsOnlyThatRule) {
  const std::optional<Hit> pathHit = InspectPath(kPath);
  const std::optional<Hit> contentHit = InspectContent(kEvalAndLongBlob, RuleSet::Core);
  ASSERT_TRUE(pathHit && contentHit);
  ASSERT_EQ(pathHit->ID, "ravlin-shell-name");
  ASSERT_EQ(contentHit->ID, "ravlin-eval-decode");

  struct Case {
    std::string list;
    std::string wantPath, wantContent;  // "" when dropped
    int wantAllowedLine;                // 0: not allowed
  };
  const Case cases[] = {
      {"", "ravlin-shell-name", "ravlin-eval-decode", 0},
      {"path:/home/*/public_html/wp-includes/shell.php", "", "", 1},
      {"path:/home/*/public_html/wp-includes/shell.php ravlin-shell-name", "",
       "ravlin-eval-decode", 0},
      // The next matching rule takes the allowed one's place.
      {"path:/home/*/public_html/wp-includes/shell.php ravlin-eval-decode", "ravlin-shell-name",
       "ravlin-long-b64-decode", 0},
      {"path:/home/s/public_html/wp-includes/shell.php ravlin-eval-decode\n"
       "path:/home/s/public_html/wp-includes/shell.php ravlin-long-b64-decode\n"
       "path:/home/s/public_html/**  ravlin-shell-name",
       "", "", 2},
      {"path:/home/other/public_html/wp-includes/shell.php", "ravlin-shell-name",
       "ravlin-eval-decode", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    const Result<AllowList> list = AllowList::Parse(c.list);
    ASSERT_TRUE(list) << list.error().Text();
    const Screened s =
        ScreenHits(*list, kPath, kEvalAndLongBlob, RuleSet::Core, pathHit, contentHit);
    EXPECT_EQ(s.Path ? s.Path->ID : "", c.wantPath);
    EXPECT_EQ(s.Content ? s.Content->ID : "", c.wantContent);
    // The rule that steps in reports its own severity and kind, not those of the rule it replaced.
    if (c.wantContent == "ravlin-long-b64-decode") {
      EXPECT_EQ(s.Content->Severity, "P2");
      EXPECT_EQ(s.Content->Kind, "content");
    }
    EXPECT_EQ(s.AllowedBy ? s.AllowedBy->Line : 0, c.wantAllowedLine);
  }
}

TEST(ScreenHitsTest, AFileWithoutHitsIsNeverAllowedByScreening) {
  const Result<AllowList> list = AllowList::Parse("path:/**");
  ASSERT_TRUE(list) << list.error().Text();
  const Screened s = ScreenHits(*list, "/x.php", "<?php echo 1;", RuleSet::Extended,
                                std::nullopt, std::nullopt);
  EXPECT_EQ(s.AllowedBy, nullptr);
  // Entries for every rule still cover a file without a hit when asked directly.
  EXPECT_NE(list->ByPath("/x.php", ""), nullptr);
  const Result<AllowList> one = AllowList::Parse("path:/** ravlin-shell-name");
  ASSERT_TRUE(one);
  // An entry for one rule never covers the empty signature.
  EXPECT_EQ(one->ByPath("/x.php", ""), nullptr);
}

class AllowFileTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  std::string listPath = dir.Join("allow.list");
  std::string findingsPath = dir.Join("findings.jsonl");
  // Findings land as JSON lines in `findingsPath`, which findings() parses back one record per
  // line.
  finding::Emitter emit{findingsPath};
  testutil::RecordingLogger log;

  AllowFileOptions opts() {
    return {.Path = listPath, .Module = "backdoor", .Server = "srv1"};
  }
  // A missing findings file means no findings were emitted.
  std::vector<Json> findings() {
    std::vector<Json> out;
    const std::optional<std::string> text = testutil::ReadFileOpt(findingsPath);
    if (!text) return out;
    for (std::string_view rest = *text; !rest.empty();) {
      const size_t nl = rest.find('\n');
      out.push_back(*ParseJSON(rest.substr(0, nl), "test"));
      rest.remove_prefix(nl + 1);
    }
    return out;
  }
  // A new inode each time, so that the change is seen whatever the clock's granularity.
  void replace(std::string_view text) {
    testutil::WriteFile(listPath + ".new", text);
    ASSERT_EQ(::rename((listPath + ".new").c_str(), listPath.c_str()), 0);
  }
};

// Walks one AllowFile through a load, an unchanged refresh, a change, a malformed list and a
// removal.
TEST_F(AllowFileTest, ReloadsAChangedListAndKeepsTheLastGoodOneWhenItBreaks) {
  replace("sha256:" + kHashA + "\n");
  AllowFile file(opts(), &emit, log);
  EXPECT_NE(file.Current()->ByHash(kHashA), nullptr);
  EXPECT_EQ(log.Count("allow list loaded"), 1u);

  // Identity, size and times all match the last look, so the file is not read and no second
  // "loaded" line is logged.
  file.Refresh();  // unchanged: not read again
  EXPECT_EQ(log.Count("allow list loaded"), 1u);

  const std::string kHashB(64, 'b');
  replace("sha256:" + kHashB + "\n");
  file.Refresh();
  EXPECT_EQ(file.Current()->ByHash(kHashA), nullptr);
  EXPECT_NE(file.Current()->ByHash(kHashB), nullptr);

  replace("sha256:" + kHashA + "\n# fine\npath:relative.php\n");
  file.Refresh();
  file.Refresh();
  EXPECT_NE(file.Current()->ByHash(kHashB), nullptr) << "the last good list stays";
  EXPECT_EQ(file.Current()->ByHash(kHashA), nullptr);
  const std::vector<testutil::LogLine> errors =
      log.WithMsg("allowlist: list not used; the last good list stays in force");
  ASSERT_EQ(errors.size(), 1u) << "reported once per change";
  EXPECT_EQ(errors[0].Lvl, Level::Error);
  EXPECT_EQ(errors[0].Get("line"), "3");
  const std::vector<Json> f = findings();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]["module"], "backdoor");
  EXPECT_EQ(f[0]["metric"], "allow_list_error");
  EXPECT_EQ(f[0]["severity"], "P2");
  EXPECT_EQ(f[0]["line"], 3);
  EXPECT_EQ(f[0]["allow_path"], listPath);
  // The error text gains the list's path after "allowlist: ", which Parse alone does not include.
  EXPECT_EQ(f[0]["error"],
            "allowlist: " + listPath + ": line 3: path: wants an absolute glob");

  ::unlink(listPath.c_str());
  // A missing file counts as an empty list and is adopted; only an unreadable or malformed file
  // keeps the old one.
  file.Refresh();
  EXPECT_EQ(file.Current()->Size(), 0u) << "a removed list allows nothing";
}

TEST_F(AllowFileTest, AMalformedListAtStartAllowsNothing) {
  replace("path:/**\nbogus\n");
  AllowFile file(opts(), &emit, log);
  EXPECT_EQ(file.Current()->Size(), 0u);
  EXPECT_EQ(file.Current()->ByPath("/home/s/x.php", ""), nullptr);
  EXPECT_EQ(findings().size(), 1u);
}

TEST_F(AllowFileTest, AnUnreadableListIsALoudErrorAndAllowsNothing) {
  // A directory where the list should be: stat succeeds, the read fails, whoever runs the test.
  ASSERT_EQ(::mkdir(listPath.c_str(), 0750), 0);
  AllowFile file(opts(), &emit, log);
  EXPECT_EQ(file.Current()->Size(), 0u);
  const std::vector<testutil::LogLine> errors =
      log.WithMsg("allowlist: list not used; the last good list stays in force");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Get("line"), "0");
  const std::vector<Json> f = findings();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]["metric"], "allow_list_error");
  EXPECT_EQ(f[0]["line"], 0);
}

// Allowed bumps the counter and logs at DEBUG the path, the entry's text as written, and its
// 1-based line.
TEST_F(AllowFileTest, AllowedFilesAreCountedWithADebugLine) {
  replace("path:/srv/**\n");
  AllowFile file(opts(), &emit, log);
  const AllowEntry* e = file.Current()->ByPath("/srv/a.php", "ravlin-shell-name");
  ASSERT_NE(e, nullptr);
  file.Allowed("/srv/a.php", *e);
  EXPECT_EQ(file.AllowedCount(), 1u);
  const std::vector<testutil::LogLine> lines = log.WithMsg("file allowed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Lvl, Level::Debug);
  EXPECT_EQ(lines[0].Get("path"), "/srv/a.php");
  EXPECT_EQ(lines[0].Get("entry"), "path:/srv/**");
  EXPECT_EQ(lines[0].Get("line"), "1");
}

// An empty path means no stat and no read, and Refresh writes no log line at all.
TEST_F(AllowFileTest, NoPathMeansNoList) {
  AllowFile file({.Path = "", .Module = "tripwire", .Server = "s"}, &emit, log);
  file.Refresh();
  EXPECT_EQ(file.Current()->Size(), 0u);
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace ravlin::backdoor
