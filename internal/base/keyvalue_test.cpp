/*
 * Checks the settings-line syntax case by case, the accepted boolean words and the host-name
 * lookup. The line cases cover trimming, quote stripping, splitting at the first '=', comments and
 * lines that hold no setting.
 */
#include "internal/base/keyvalue.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace ravlin {
namespace {

TEST(KeyValueTest, SettingLineSyntax) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // "  KEY \t=  v  \r" trims to "KEY \t=  v" and splits into "KEY" and "v". Quotes are stripped
  // only after trimming, so the spaces inside "K=\" v \"" stay.
  const Case cases[] = {
      {"plain", "DRY_RUN=false", std::pair{"DRY_RUN", "false"}},
      {"spaces around key and value", "  KEY \t=  v  \r", std::pair{"KEY", "v"}},
      {"quotes of any mix stripped", "K=\"'v'\"", std::pair{"K", "v"}},
      {"space inside quotes stays", "K=\" v \"", std::pair{"K", " v "}},
      {"inner quotes stay", "K=a\"b'c", std::pair{"K", "a\"b'c"}},
      {"first '=' splits", "K=a=b", std::pair{"K", "a=b"}},
      {"empty value", "K=", std::pair{"K", ""}},
      {"only quotes", "K=\"\"", std::pair{"K", ""}},
      {"hash later is part of the value", "K=a # b", std::pair{"K", "a # b"}},
      {"empty key", "=v", std::pair{"", "v"}},
      {"comment", "# K=v", std::nullopt},
      {"indented comment", "   #K=v", std::nullopt},
      {"blank", " \t\r", std::nullopt},
      {"no '='", "JUSTAWORD", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Setting> got = ParseSettingLine(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->Key, c.want->first);
    EXPECT_EQ(got->Value, c.want->second);
  }
}

TEST(KeyValueTest, BooleanWords) {
  struct Case {
    const char* in;
    std::optional<bool> want;
  };
  // Case does not matter, but surrounding space does: " on" and "2" are none.
  for (Case c : {Case{"1", true}, Case{"TRUE", true}, Case{"Yes", true}, Case{"on", true},
                 Case{"0", false}, Case{"off", false}, Case{"No", false}, Case{"FALSE", false},
                 Case{"maybe", std::nullopt}, Case{"", std::nullopt}, Case{" on", std::nullopt},
                 Case{"2", std::nullopt}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseBoolWord(c.in), c.want);
  }
}

TEST(KeyValueTest, HostNameIsTheKernelsName) {
  // The expected name comes from gethostname directly, with the same spare final byte.
  char buf[256] = {};
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(HostName(), buf);
}

}  // namespace
}  // namespace ravlin
