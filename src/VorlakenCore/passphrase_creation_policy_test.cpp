/*
 * Checks the passphrase policy through its single public function. One test runs a table of
 * passphrases against a fixed minimum of eight characters, and the other keeps the passphrase
 * mostly fixed and varies the two counts.
 */
#include "VorlakenCore/passphrase_creation_policy.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorlaken {
namespace {

// The passphrase is a std::string because one case contains a NUL byte, at which a plain C string
// would end.
struct PolicyCase {
  const char* name;
  std::string passphrase;
  bool accepted;
};

// Some cases depend on how characters are counted: "abcdefe" plus U+0301 is eight scalars but
// seven characters. Others depend on folding: the case and accent variants become "abcabcab", with
// three distinct letters.
TEST(PassphraseCreationPolicy, JudgesBackupPassphrasesWithAMinimumOfEight) {
  const PolicyCase cases[] = {
      {"seven characters", "abcdefg", false},
      {"eight distinct letters", "abcdefgh", true},
      {"a combining accent is part of its character", "abcdefe\u0301", false},
      {"eight characters, one with an accent", "abcdefge\u0301", true},
      {"leading space", " abcdefgh", false},
      {"trailing space", "abcdefgh ", false},
      {"trailing line feed", "abcdefgh\n", false},
      {"tab inside", "abcd\tefgh", false},
      {"line feed inside", "abcd\nefgh", false},
      {"no-break space inside", "abcd\u00A0efgh", false},
      {"zero-width space inside", "abcd\u200Befgh", false},
      {"ideographic space inside", "abcd\u3000efgh", false},
      {"control character inside", std::string("abcd\0efgh", 9), false},
      {"eight digits", "12345678", false},
      {"digits in groups", "1234 5678", false},
      {"Arabic-Indic digits", "\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668", false},
      {"fractions and Roman numerals", "\u00BD\u2153\u00BC\u2155\u2160\u2161\u2162\u2163", false},
      {"eight digits and a letter", "12345678a", true},
      {"three letters in case and accent variants", "Abc\u00E1BC\u00E0b", false},
      {"three letters in full-width variants", "\uFF41\uFF42\uFF43abcAB", false},
      {"four letters twice in order", "abcdabcd", false},
      {"four letters twice, full width and upper case", "\uFF21\uFF42\uFF23\uFF44abcd", false},
      {"the same letters in no periodic order", "abcdbadc", true},
      {"one letter eight times", "aaaaaaaa", false},
      {"two words of four distinct letters", "abcd efgh", true},
      {"two equal words", "abcd abcd", false},
      {"two words, the space not counted as a character of the pattern", "abab abab", false},
      {"period that does not divide the length", "abcdabcda", true},
      {"a sentence", "correct horse battery staple", true},
      {"only combining marks", "\u0301\u0302\u0303\u0304\u0306\u0307\u0308\u030A", false},
      {"not UTF-8", "abcdefg\xFF", false},
      {"encoded surrogate", "abcdefg\xED\xA0\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Single words pass with a recommended word count of 6, so this also shows that the number of
    // words does not decide.
    EXPECT_EQ(VorlakenPassphraseCreationPolicy::accepts(c.passphrase, 8, 6), c.accepted);
  }
}

TEST(PassphraseCreationPolicy, RequiresBothCountsToBePositive) {
  // The sentence has 25 letters and 3 spaces, 28 characters in all, so a minimum of 28 accepts it
  // and 29 refuses it.
  const std::string good = "correct horse battery staple";
  EXPECT_TRUE(VorlakenPassphraseCreationPolicy::accepts(good, 10, 4));
  EXPECT_FALSE(VorlakenPassphraseCreationPolicy::accepts(good, 8, 0));
  EXPECT_FALSE(VorlakenPassphraseCreationPolicy::accepts(good, 0, 6));
  EXPECT_FALSE(VorlakenPassphraseCreationPolicy::accepts(good, -1, 6));
  // An empty passphrase has zero characters and already falls short of the smallest permitted
  // minimum.
  EXPECT_FALSE(VorlakenPassphraseCreationPolicy::accepts("", 1, 1));
  EXPECT_FALSE(VorlakenPassphraseCreationPolicy::accepts(good, 29, 6));
  EXPECT_TRUE(VorlakenPassphraseCreationPolicy::accepts(good, 28, 6));
}

}  // namespace
}  // namespace vorlaken
