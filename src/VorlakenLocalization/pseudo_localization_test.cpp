/*
 * Checks that a text is turned into its pseudo-localized form: accented letters, a length mark
 * (U+02D0) after each second letter, and one pair of brackets around the whole. The first test
 * runs a table of texts through expanded() with one fixed resource and compares whole strings. The
 * second passes the brand name's resource, whose text must come back without accents, marks or
 * brackets.
 */
#include "VorlakenLocalization/pseudo_localization.h"

#include <string>

#include <gtest/gtest.h>

#include "VorlakenLocalization/strings.h"

namespace vorlaken {
namespace {

TEST(PseudoLocalization, AccentsBracketsAndMarksEverySecondLetter) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Letters are counted along the whole text, and the mark follows letters 2, 4, 6 and so on. In
  // "x1y" the digit passes through uncounted, so y is letter 2 and gets the mark; the unreplaced
  // U+00C9 counts as letter 1, so the a after it is marked.
  const Case cases[] = {
      {"three letters", "abc", "\u27E6\u00E5\u0180\u02D0\u00E7\u27E7"},
      {"two words", "Save all",
       "\u27E6\u0160\u00E5\u02D0\u1E7D\u00EB\u02D0 \u00E5\u0140\u02D0\u0140\u27E7"},
      {"empty", "", ""},
      {"one letter", "a", "\u27E6\u00E5\u27E7"},
      {"two letters", "ab", "\u27E6\u00E5\u0180\u02D0\u27E7"},
      {"no letters", "123",
       "\u27E6"
       "123"
       "\u27E7"},
      {"a letter the table lacks still counts", "\u00C9a", "\u27E6\u00C9\u00E5\u02D0\u27E7"},
      {"digits do not reset the count", "x1y",
       "\u27E6\u1E8D"
       "1"
       "\u00FF\u02D0\u27E7"},
      {"other scripts count", "\u0434\u0430 \u65E5\u672C",
       "\u27E6\u0434\u0430\u02D0 \u65E5\u672C\u02D0\u27E7"},
      {"a decomposed letter is one character, not replaced", "e\u0301b",
       "\u27E6"
       "e\u0301\u0180\u02D0\u27E7"},
      {"lower-case alphabet", "abcdefghijklmnopqrstuvwxyz",
       "\u27E6\u00E5\u0180\u02D0\u00E7\u00F0\u02D0\u00EB\u0192\u02D0\u0123\u0127\u02D0\u00EF"
       "\u0135\u02D0\u0137\u0140\u02D0\u1E41\u00F1\u02D0\u00F6\u00FE\u02D0\u01EB\u0155\u02D0"
       "\u0161\u0163\u02D0\u00FB\u1E7D\u02D0\u0175\u1E8D\u02D0\u00FF\u017E\u02D0\u27E7"},
      {"upper-case alphabet", "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
       "\u27E6\u00C5\u0181\u02D0\u00C7\u00D0\u02D0\u00CB\u0191\u02D0\u0122\u0126\u02D0\u00CF"
       "\u0134\u02D0\u0136\u013F\u02D0\u1E40\u00D1\u02D0\u00D6\u00DE\u02D0\u01EA\u0154\u02D0"
       "\u0160\u0162\u02D0\u00DB\u1E7C\u02D0\u0174\u1E8C\u02D0\u0178\u017D\u02D0\u27E7"},
  };
  // The text is passed in beside the resource, so one resource does for all rows; it must not be
  // the brand's, which switches the change off.
  const LocalizedStringResource resource = VorlakenStrings::recoveryInspectAction();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VorlakenPseudoLocalization::expanded(c.text, resource), c.expected);
  }
}

TEST(PseudoLocalization, LeavesTheBrandNameAlone) {
  const LocalizedStringResource brand = VorlakenStrings::brandDisplayName();
  EXPECT_EQ(VorlakenPseudoLocalization::expanded("Vorlaken", brand), "Vorlaken");
  EXPECT_EQ(VorlakenPseudoLocalization::expanded("", brand), "");
}

}  // namespace
}  // namespace vorlaken
