/*
 * Turns a text into its bracketed, accented and lengthened form in one pass over its grapheme
 * clusters. Each cluster is copied or replaced, then counted if it is a letter, and every second
 * letter is followed by a length mark. The work is done in UTF-16, with UTF-8 at both ends.
 */
#include "VorlakenLocalization/pseudo_localization.h"

#include <array>
#include <cstdint>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "VorlakenLocalization/strings.h"

namespace vorlaken::VorlakenPseudoLocalization {

namespace {

constexpr UChar32 openingBracket = 0x27E6;
constexpr UChar32 closingBracket = 0x27E7;
constexpr UChar32 lengthMark = 0x02D0;

// The replacements of "A" to "Z" and "a" to "z", each one precomposed code point.
constexpr std::array<UChar32, 26> upperCaseAccents{
    0x00C5, 0x0181, 0x00C7, 0x00D0, 0x00CB, 0x0191, 0x0122, 0x0126, 0x00CF,
    0x0134, 0x0136, 0x013F, 0x1E40, 0x00D1, 0x00D6, 0x00DE, 0x01EA, 0x0154,
    0x0160, 0x0162, 0x00DB, 0x1E7C, 0x0174, 0x1E8C, 0x0178, 0x017D,
};
// Has to stay in alphabetical order, because accented() uses the distance from "a" as the index:
// "c" is 2 and gives U+00E7.
constexpr std::array<UChar32, 26> lowerCaseAccents{
    0x00E5, 0x0180, 0x00E7, 0x00F0, 0x00EB, 0x0192, 0x0123, 0x0127, 0x00EF,
    0x0135, 0x0137, 0x0140, 0x1E41, 0x00F1, 0x00F6, 0x00FE, 0x01EB, 0x0155,
    0x0161, 0x0163, 0x00FB, 0x1E7D, 0x0175, 0x1E8D, 0x00FF, 0x017E,
};

// The replacement of a character that is one basic Latin letter, else nothing.
std::optional<UChar32> accented(const icu::UnicodeString& character) {
  // The length is in UTF-16 units, so a letter followed by a combining mark has at least two and
  // is kept as it is.
  if (character.length() != 1) {
    return std::nullopt;
  }
  const UChar unit = character.charAt(0);
  if (unit >= u'A' && unit <= u'Z') {
    return upperCaseAccents[static_cast<std::size_t>(unit - u'A')];
  }
  if (unit >= u'a' && unit <= u'z') {
    return lowerCaseAccents[static_cast<std::size_t>(unit - u'a')];
  }
  return std::nullopt;
}

}  // namespace

std::string expanded(std::string_view text, const LocalizedStringResource& resource) {
  if (resource.key() == VorlakenStrings::brandDisplayName().key() || text.empty()) {
    return std::string(text);
  }
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  // The root locale keeps the cluster boundaries independent of the user's language.
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) {
    return std::string(text);
  }
  // The iterator refers to this string without copying it, so it must stay alive and unchanged
  // during the loop.
  characters->setText(source);

  icu::UnicodeString result(openingBracket);
  std::uint64_t letterCount = 0;
  std::int32_t start = characters->first();
  for (std::int32_t end = characters->next(); end != icu::BreakIterator::DONE;
       start = end, end = characters->next()) {
    // An alias into the source's buffer, valid only while the source is unchanged.
    const icu::UnicodeString character = source.tempSubString(start, end - start);
    if (const auto replacement = accented(character)) {
      result.append(*replacement);
    } else {
      result.append(character);
    }
    // Looks at the original character, read as a whole code point even when it is a surrogate
    // pair.
    if (u_hasBinaryProperty(character.char32At(0), UCHAR_ALPHABETIC)) {
      ++letterCount;
      // Blanks and digits neither count nor reset the count: "a bc" becomes "⟦å ƀːç⟧", the mark
      // following the second letter although a blank lies between.
      if (letterCount % 2 == 0) {
        result.append(lengthMark);
      }
    }
  }
  result.append(closingBracket);
  std::string expandedText;
  result.toUTF8String(expandedText);
  return expandedText;
}

}  // namespace vorlaken::VorlakenPseudoLocalization
