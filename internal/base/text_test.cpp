#include "internal/base/text.h"

#include <gtest/gtest.h>

namespace ravlin {
namespace {

TEST(TextTest, TrimTakesOnlyItsOwnKindOfSpace) {
  struct Case {
    const char* name;
    std::string in;
    std::string ascii;    // TrimASCIISpace
    std::string unicode;  // TrimUnicodeSpace
  };
  const Case cases[] = {
      {"empty", "", "", ""},
      {"only ASCII space", " \t\r\n\v\f", "", ""},
      {"inner space stays", "  a b\t", "a b", "a b"},
      {"carriage return before the line feed", "name\r", "name", "name"},
      {"no-break space and em space", "\xc2\xa0" "carol\xe2\x80\x83", "\xc2\xa0" "carol\xe2\x80\x83",
       "carol"},
      {"ideographic space and NEL", "\xe3\x80\x80x\xc2\x85", "\xe3\x80\x80x\xc2\x85", "x"},
      {"zero-width space is not space", "\xe2\x80\x8bx", "\xe2\x80\x8bx", "\xe2\x80\x8bx"},
      {"invalid byte is kept", " \xff ", "\xff", "\xff"},
      {"truncated sequence is kept", "\xe2\x80", "\xe2\x80", "\xe2\x80"},
      {"NUL is not space", std::string("\0a\0", 3), std::string("\0a\0", 3),
       std::string("\0a\0", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimASCIISpace(c.in), c.ascii);
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.unicode);
  }
}

TEST(TextTest, FieldsAreRunsBetweenASCIISpace) {
  EXPECT_EQ(SplitFields(""), std::vector<std::string>{});
  EXPECT_EQ(SplitFields(" \t\n "), std::vector<std::string>{});
  EXPECT_EQ(SplitFields("/home  /srv/www\t\v/x\n"),
            (std::vector<std::string>{"/home", "/srv/www", "/x"}));
  EXPECT_EQ(SplitFields("a\xc2\xa0" "b"), std::vector<std::string>{"a\xc2\xa0" "b"});

  std::string_view rest = "0.52 0.58 0.59 1/123 4567\n";
  EXPECT_EQ(NextField(rest), "0.52");
  EXPECT_EQ(NextField(rest), "0.58");
  EXPECT_EQ(rest, " 0.59 1/123 4567\n");
}

TEST(TextTest, LowerASCIILeavesOtherBytesAlone) {
  EXPECT_EQ(LowerASCII(".PHP"), ".php");
  EXPECT_EQ(LowerASCII("Caf\xc3\x89@Z[`"), "caf\xc3\x89@z[`");
  EXPECT_EQ(LowerASCII(""), "");
}

// A file name a tenant picks: every byte the findings writer would turn into U+FFFD counts.
TEST(TextTest, ValidUTF8RejectsWhatTheWritersReplace) {
  struct Case {
    const char* name;
    std::string in;
    bool valid;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"ASCII with controls", std::string("a\n\0b", 4), true},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"U+FFFD itself", "\xef\xbf\xbd", true},
      {"Latin-1 byte", "caf\xe9.php", false},
      {"lone continuation byte", "\x80", false},
      {"truncated at the end", "x\xe2\x82", false},
      {"overlong slash", "\xc0\xaf", false},
      {"UTF-16 surrogate", "\xed\xa0\x80", false},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidUTF8(c.in), c.valid);
  }
}

}  // namespace
}  // namespace ravlin
