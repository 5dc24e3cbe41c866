#include "cmd/ravlin-tripwire/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "internal/base/testutil.h"

namespace ravlin::tripwire {
namespace {

using Strings = std::vector<std::string>;

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

TEST(ConfigTest, DefaultsHoldTheDocumentedValues) {
  config c = defaults();
  EXPECT_EQ(c.Roots, Strings{"/home/*/public_html"});
  EXPECT_EQ(c.Exts, (Strings{".php", ".phtml", ".php5", ".php7", ".inc"}));
  EXPECT_EQ(c.IgnoreSubstr,
            (Strings{"/wp-content/cache/", "/wp-content/uploads/cache/", "/.git/"}));
  EXPECT_EQ(c.MaxFileBytes, 2000000);
  EXPECT_EQ(c.DebounceMS, 1500);
  EXPECT_EQ(c.RootsRefreshSeconds, 60);
  EXPECT_EQ(c.FindingsPath, "/var/ravlin/findings/findings.jsonl");
  EXPECT_EQ(c.ServerName, hostName());
  EXPECT_TRUE(c.RulesExtended);
}

TEST(ConfigTest, MissingFileGivesDefaults) {
  testutil::TempDir dir;
  config c = loadConfig(dir.Join("absent.conf"));
  config d = defaults();
  EXPECT_EQ(c.Roots, d.Roots);
  EXPECT_EQ(c.Exts, d.Exts);
  EXPECT_EQ(c.MaxFileBytes, d.MaxFileBytes);
  EXPECT_EQ(c.FindingsPath, d.FindingsPath);
}

TEST(ConfigTest, FileOverlaysDefaults) {
  struct Case {
    const char* name;
    const char* content;
    std::function<void(const config&)> check;
  };
  const Case cases[] = {
      {"extensions normalised", "EXTENSIONS = PHP, .Phtml ,inc\n",
       [](const config& c) { EXPECT_EQ(c.Exts, (Strings{".php", ".phtml", ".inc"})); }},
      {"empty list entries dropped", "EXTENSIONS=,,php,, ,\n",
       [](const config& c) { EXPECT_EQ(c.Exts, Strings{".php"}); }},
      {"empty roots replace the default", "ROOTS=\n",
       [](const config& c) { EXPECT_TRUE(c.Roots.empty()); }},
      {"empty extensions replace the default", "EXTENSIONS=",
       [](const config& c) { EXPECT_TRUE(c.Exts.empty()); }},
      {"ignore list in order", "IGNORE_SUBSTR= /a/ , /b/,/c/\n",
       [](const config& c) { EXPECT_EQ(c.IgnoreSubstr, (Strings{"/a/", "/b/", "/c/"})); }},
      {"roots in order", "ROOTS=/srv/*/www,/var/www\n",
       [](const config& c) { EXPECT_EQ(c.Roots, (Strings{"/srv/*/www", "/var/www"})); }},
      {"underscore in number ignored", "MAX_FILE_BYTES=1_000_000\n",
       [](const config& c) { EXPECT_EQ(c.MaxFileBytes, 2000000); }},
      {"negative number ignored", "MAX_FILE_BYTES=-5\n",
       [](const config& c) { EXPECT_EQ(c.MaxFileBytes, 2000000); }},
      {"plus sign ignored", "MAX_FILE_BYTES=+5\n",
       [](const config& c) { EXPECT_EQ(c.MaxFileBytes, 2000000); }},
      {"digits taken", "MAX_FILE_BYTES=123\nDEBOUNCE_MS=250\n",
       [](const config& c) {
         EXPECT_EQ(c.MaxFileBytes, 123);
         EXPECT_EQ(c.DebounceMS, 250);
       }},
      {"refresh period taken", "ROOTS_REFRESH_SECONDS=5\n",
       [](const config& c) { EXPECT_EQ(c.RootsRefreshSeconds, 5); }},
      {"zero refresh period ignored", "ROOTS_REFRESH_SECONDS=0\n",
       [](const config& c) { EXPECT_EQ(c.RootsRefreshSeconds, 60); }},
      {"zero debounce ignored", "DEBOUNCE_MS=0\n",
       [](const config& c) { EXPECT_EQ(c.DebounceMS, 1500); }},
      {"letters in debounce ignored", "DEBOUNCE_MS=abc\n",
       [](const config& c) { EXPECT_EQ(c.DebounceMS, 1500); }},
      {"quoted number taken", "DEBOUNCE_MS=\"900\"\n",
       [](const config& c) { EXPECT_EQ(c.DebounceMS, 900); }},
      {"single-quoted server", "SERVER_NAME='web01'\n",
       [](const config& c) { EXPECT_EQ(c.ServerName, "web01"); }},
      {"mixed quotes stripped", "SERVER_NAME=\"'web02'\"\n",
       [](const config& c) { EXPECT_EQ(c.ServerName, "web02"); }},
      {"empty server keeps host name", "SERVER_NAME=\n",
       [](const config& c) { EXPECT_EQ(c.ServerName, hostName()); }},
      {"quotes only keep host name", "SERVER_NAME=\"\"\n",
       [](const config& c) { EXPECT_EQ(c.ServerName, hostName()); }},
      {"empty findings path taken", "FINDINGS_PATH=\n",
       [](const config& c) { EXPECT_EQ(c.FindingsPath, ""); }},
      {"metrics off unless set", "SERVER_NAME=x\n",
       [](const config& c) { EXPECT_EQ(c.MetricsPath, ""); }},
      {"metrics path taken", "METRICS_PATH='/var/lib/x/t.prom'\n",
       [](const config& c) { EXPECT_EQ(c.MetricsPath, "/var/lib/x/t.prom"); }},
      {"keys are case-sensitive", "roots=/srv\nServer_Name=x\n",
       [](const config& c) {
         EXPECT_EQ(c.Roots, Strings{"/home/*/public_html"});
         EXPECT_EQ(c.ServerName, hostName());
       }},
      {"later line wins", "SERVER_NAME=a\nSERVER_NAME=b\n",
       [](const config& c) { EXPECT_EQ(c.ServerName, "b"); }},
      {"comments, blanks and lines without '=' skipped",
       "# SERVER_NAME=commented\n\n   \nSERVER_NAME\n  # DEBOUNCE_MS=5\nDEBOUNCE_MS=7\n",
       [](const config& c) {
         EXPECT_EQ(c.ServerName, hostName());
         EXPECT_EQ(c.DebounceMS, 7);
       }},
      {"carriage returns and spaces trimmed", "  SERVER_NAME = web03 \r\nDEBOUNCE_MS=42\r\n",
       [](const config& c) {
         EXPECT_EQ(c.ServerName, "web03");
         EXPECT_EQ(c.DebounceMS, 42);
       }},
      {"value split at the first '='", "FINDINGS_PATH=/var/a=b.jsonl\n",
       [](const config& c) { EXPECT_EQ(c.FindingsPath, "/var/a=b.jsonl"); }},
      {"no final line feed", "SERVER_NAME=last",
       [](const config& c) { EXPECT_EQ(c.ServerName, "last"); }},
      {"extended rules turned off", "RULES_EXTENDED = \"Off\"\n",
       [](const config& c) { EXPECT_FALSE(c.RulesExtended); }},
      {"extended rules: a word that is no boolean keeps the default", "RULES_EXTENDED=maybe\n",
       [](const config& c) { EXPECT_TRUE(c.RulesExtended); }},
      {"extended rules: the later line wins", "RULES_EXTENDED=0\nRULES_EXTENDED=yes\n",
       [](const config& c) { EXPECT_TRUE(c.RulesExtended); }},
  };
  testutil::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Join("tripwire.conf");
    testutil::WriteFile(path, c.content);
    c.check(loadConfig(path));
  }
}

TEST(ConfigTest, SplitListTrimsAndDropsEmptyPieces) {
  EXPECT_EQ(splitList(""), Strings{});
  EXPECT_EQ(splitList(" , ,\t"), Strings{});
  EXPECT_EQ(splitList("a, b c ,d"), (Strings{"a", "b c", "d"}));
}

TEST(ConfigTest, NormalizeExtsAddsDotAndLowerCases) {
  EXPECT_EQ(normalizeExts({"PHP", ".Inc", "", ".phtml"}),
            (Strings{".php", ".inc", ".", ".phtml"}));
}

TEST(ConfigTest, AtoiReadsDigitsOnly) {
  struct Case {
    const char* in;
    int64_t want;
  };
  const Case cases[] = {
      {"", 0},           {"0", 0},         {"42", 42},       {"007", 7},
      {" 1", 0},         {"1 ", 0},        {"-1", 0},        {"+1", 0},
      {"1e3", 0},        {"١", 0},         {"9223372036854775807", INT64_MAX},
      // Too large for 64 bits: held at the largest value rather than wrapping to a small one.
      {"9223372036854775808", INT64_MAX}, {"99999999999999999999999", INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(atoi(c.in), c.want);
  }
}

}  // namespace
}  // namespace ravlin::tripwire
