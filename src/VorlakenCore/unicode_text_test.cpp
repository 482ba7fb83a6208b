/*
 * Checks two text predicates against tables: code points inside the white-space set with close
 * neighbours outside it, then byte strings that are or are not well-formed UTF-8. Each row runs
 * under a trace, so a failure points at its row.
 */
#include "VorlakenCore/unicode_text.h"

#include <string_view>

#include <gtest/gtest.h>

namespace vorlaken {
namespace {

using namespace VorlakenUnicodeText;

TEST(UnicodeText, WhiteSpaceOrNewlineIsTheControlsNextLineAndTheSeparators) {
  for (const UChar32 scalar : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                               0x2028, 0x2029, 0x202F, 0x3000}) {
    SCOPED_TRACE(scalar);
    EXPECT_TRUE(isWhiteSpaceOrNewline(scalar));
  }
  // Neighbours of the set: other controls, format characters and zero-width space (Cf).
  for (const UChar32 scalar : {0x00, 0x08, 0x0E, 0x1F, 0x84, 0x200B, 0xFEFF, 0x61}) {
    SCOPED_TRACE(scalar);
    EXPECT_FALSE(isWhiteSpaceOrNewline(scalar));
  }
}

TEST(UnicodeText, WellFormedUTF8) {
  struct Case {
    const char* name;
    // A view carries its own length. The NUL row passes 3 explicitly, because a bare literal would
    // end at the NUL and test only the letter before it.
    std::string_view text;
    bool wellFormed;
  };
  // The overlong rows spell U+002F, which fits in one byte, with two, three and four.
  const Case cases[] = {
      {"empty", "", true},
      {"ASCII", "photo.heic", true},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xB7", true},
      {"a NUL is a character", std::string_view("a\0b", 3), true},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"overlong four bytes", "\xF0\x80\x80\xAF", false},
      {"last scalar U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"a lead byte past F4", "\xF5\x80\x80\x80", false},
      {"encoded surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"truncated sequence", "\xE2\x82", false},
      {"lone continuation byte", "\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isWellFormedUTF8(c.text), c.wellFormed);
  }
}

}  // namespace
}  // namespace vorlaken
