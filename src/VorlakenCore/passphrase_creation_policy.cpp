/*
 * Decides whether a new passphrase is acceptable by passing it through a chain of checks, where
 * the first failure refuses it. The UTF-8 input becomes UTF-16 text, is divided into character
 * ranges and is checked for length and spacing. White space is then dropped and the rest folded,
 * so that case, accent and width variants look alike before distinct characters are counted and a
 * repeated pattern is looked for. Ranges are offsets into one particular text, so they are
 * computed again after each transformation.
 */
#include "VorlakenCore/passphrase_creation_policy.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include "VorlakenCore/unicode_text.h"
#include "VorlakenCryptoSupport/secure_memory.h"

namespace vorlaken {

namespace {

// Every working copy of the passphrase is a Text, zeroed when released.
using namespace VorlakenUnicodeText;

using Range = CharacterRange;

// Applies to the folded text without white space: "Abc" followed by accented or upper-case forms
// of the same letters still counts as three.
constexpr std::int32_t minimumDistinctCharacterCount = 4;

// The text must not be empty, since the last unit is read without a check. A trail surrogate is
// joined with the lead before it, so U+1F600, stored as D83D DE00, comes back whole.
UChar32 lastScalar(const Text& text) noexcept {
  const std::size_t end = text.size();
  const UChar unit = text[end - 1];
  if (isTrailSurrogate(unit) && end >= 2 && isLeadSurrogate(text[end - 2])) {
    return combined(text[end - 2], unit);
  }
  return static_cast<UChar32>(unit);
}

std::optional<Text> decodeUTF8(std::string_view utf8) {
  // ICU takes lengths as 32-bit signed integers, so a longer input is refused before the casts
  // below could change its size.
  if (utf8.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::nullopt;
  }
  // UTF-8 never needs more UTF-16 units than it has bytes.
  Text text(utf8.size());
  std::int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  // The explicit length keeps NUL bytes as characters, which the spacing check then refuses.
  // Malformed UTF-8, encoded surrogates included, makes ICU report a failure instead of
  // substituting a character.
  u_strFromUTF8(text.data(), lengthOf(text), &length, utf8.data(),
                static_cast<std::int32_t>(utf8.size()), &status);
  if (U_FAILURE(status)) {
    return std::nullopt;
  }
  text.resize(static_cast<std::size_t>(length));
  return text;
}

std::optional<Text> normalized(const Text& text, const UNormalizer2* normalizer) {
  // The folded text can become empty when it consisted of non-spacing marks alone; it then skips
  // ICU and later fails the distinct character count.
  if (text.empty()) {
    return Text();
  }
  return transformed([&](UChar* destination, std::int32_t capacity, UErrorCode* status) {
    return unorm2_normalize(normalizer, text.data(), lengthOf(text), destination, capacity, status);
  });
}

// The range must hold at least one unit. The index is a local copy, so advancing it leaves the
// range as it was.
UChar32 firstScalar(const Text& text, Range range) noexcept {
  std::int32_t index = range.start;
  return nextScalar(text, index, range.end);
}

// Needs a text that is not empty; evaluate makes sure of that by checking the character count
// first.
bool hasNoSurroundingSpacing(const Text& text) noexcept {
  std::int32_t index = 0;
  return !isWhiteSpaceOrNewline(nextScalar(text, index, lengthOf(text))) &&
         !isWhiteSpaceOrNewline(lastScalar(text));
}

// Refuses tab and line feed as control characters and U+200B as a format character. U+00A0 and
// U+3000 are neither, so the white space test catches them; the ordinary space U+0020 is the one
// kind let through.
bool hasOnlyPlainSpacing(const Text& text) noexcept {
  for (std::int32_t index = 0; index < lengthOf(text);) {
    const UChar32 scalar = nextScalar(text, index, lengthOf(text));
    const auto category = u_charType(scalar);
    if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR) {
      return false;
    }
    if (scalar != 0x20 && isWhiteSpaceOrNewline(scalar)) {
      return false;
    }
  }
  return true;
}

// The characters of `text` that are not white space, as one text.
Text withoutWhiteSpace(const Text& text, const std::vector<Range>& ranges) {
  Text collapsed;
  collapsed.reserve(text.size());
  for (const auto range : ranges) {
    // The first scalar decides for the whole character, so a space that carries a combining mark
    // is dropped together with its mark.
    if (!u_isUWhiteSpace(firstScalar(text, range))) {
      collapsed.insert(collapsed.end(), text.begin() + range.start, text.begin() + range.end);
    }
  }
  return collapsed;
}

// Numeric covers more than decimal digits: fractions and Roman numerals have a numeric type as
// well. "12345678" has no other character, while the letter in "12345678a" is enough.
bool hasNonNumericCharacter(const Text& text, const std::vector<Range>& ranges) noexcept {
  return std::any_of(ranges.begin(), ranges.end(), [&](Range range) {
    return u_getIntPropertyValue(firstScalar(text, range), UCHAR_NUMERIC_TYPE) == U_NT_NONE;
  });
}

// Full-width and half-width forms become their ordinary forms.
std::optional<Text> widthFolded(const Text& text) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* compatibility = unorm2_getNFKDInstance(&status);
  if (U_FAILURE(status)) {
    return std::nullopt;
  }
  Text result;
  result.reserve(text.size());
  for (std::int32_t index = 0; index < lengthOf(text);) {
    const std::int32_t start = index;
    const UChar32 scalar = nextScalar(text, index, lengthOf(text));
    const auto type = u_getIntPropertyValue(scalar, UCHAR_DECOMPOSITION_TYPE);
    // Only wide and narrow forms are replaced, such as U+FF21 by "A". Other compatibility
    // characters are copied unchanged, which a full NFKD pass would not do.
    if (type != U_DT_WIDE && type != U_DT_NARROW) {
      result.insert(result.end(), text.begin() + start, text.begin() + index);
      continue;
    }
    std::array<UChar, 8> mapping{};
    const std::int32_t length = unorm2_getDecomposition(
        compatibility, scalar, mapping.data(), static_cast<std::int32_t>(mapping.size()), &status);
    // ICU returns a negative length for a scalar without a decomposition, and sets a failure
    // status if the mapping does not fit the array.
    if (U_FAILURE(status) || length < 0) {
      return std::nullopt;
    }
    result.insert(result.end(), mapping.begin(), mapping.begin() + length);
    // The array holds a piece of the passphrase outside any Text, so it has to be zeroed by hand.
    VorlakenSecureMemory::wipe(mapping.data(), sizeof(mapping));
  }
  return result;
}

// Case-, diacritic- and width-insensitive folding: width forms first, then full case folding,
// then canonical decomposition without the non-spacing marks, recomposed so that equal
// characters compare equal unit for unit.
std::optional<Text> folded(const Text& text) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* decomposition = unorm2_getNFDInstance(&status);
  const UNormalizer2* composition = unorm2_getNFCInstance(&status);
  // One check covers both calls, because ICU functions do nothing when handed a status that
  // already holds a failure.
  if (U_FAILURE(status)) {
    return std::nullopt;
  }
  auto narrow = widthFolded(text);
  if (!narrow) {
    return std::nullopt;
  }
  auto caseless = transformed([&](UChar* destination, std::int32_t capacity, UErrorCode* error) {
    return u_strFoldCase(destination, capacity, narrow->data(), lengthOf(*narrow),
                         U_FOLD_CASE_DEFAULT, error);
  });
  if (!caseless) {
    return std::nullopt;
  }
  auto decomposed = normalized(*caseless, decomposition);
  if (!decomposed) {
    return std::nullopt;
  }
  Text bare;
  bare.reserve(decomposed->size());
  for (std::int32_t index = 0; index < lengthOf(*decomposed);) {
    const std::int32_t start = index;
    const UChar32 scalar = nextScalar(*decomposed, index, lengthOf(*decomposed));
    // Decomposition has split U+00E1 into "a" and U+0301; the mark is skipped here and the bare
    // "a" is kept.
    if (u_charType(scalar) != U_NON_SPACING_MARK) {
      bare.insert(bare.end(), decomposed->begin() + start, decomposed->begin() + index);
    }
  }
  return normalized(bare, composition);
}

bool sameCharacter(const Text& text, Range a, Range b) noexcept {
  return std::equal(text.begin() + a.start, text.begin() + a.end, text.begin() + b.start,
                    text.begin() + b.end);
}

// Takes the ranges by value because it sorts them, while the caller still needs them in text order
// for the pattern check. Sorting brings equal characters together, which std::unique relies on:
// "abcdabcd" gives 4.
std::size_t distinctCharacterCount(const Text& text, std::vector<Range> ranges) {
  std::sort(ranges.begin(), ranges.end(), [&](Range a, Range b) {
    return std::lexicographical_compare(text.begin() + a.start, text.begin() + a.end,
                                        text.begin() + b.start, text.begin() + b.end);
  });
  const auto last = std::unique(ranges.begin(), ranges.end(),
                                [&](Range a, Range b) { return sameCharacter(text, a, b); });
  return static_cast<std::size_t>(last - ranges.begin());
}

// Tries each period that divides the length and leaves at least two repetitions, comparing every
// character with the one a period earlier. "abcdabcd" repeats with period 4. "abcdabcda" has 9
// characters, so only 1 and 3 are tried and neither fits. With fewer than two characters there is
// no period to try.
bool isRepeatedPattern(const Text& text, const std::vector<Range>& ranges) noexcept {
  const std::size_t count = ranges.size();
  for (std::size_t period = 1; period <= count / 2; ++period) {
    if (count % period != 0) {
      continue;
    }
    bool repeats = true;
    for (std::size_t index = period; index < count && repeats; ++index) {
      repeats = sameCharacter(text, ranges[index], ranges[index - period]);
    }
    if (repeats) {
      return true;
    }
  }
  return false;
}

bool evaluate(std::string_view passphrase, std::int64_t minimumCharacterCount,
              std::int64_t recommendedWordCount) {
  // The word count has no effect beyond this check. The minimum has to be positive before it is
  // cast to unsigned below, where a negative value would turn into a huge one.
  if (minimumCharacterCount < 1 || recommendedWordCount < 1) {
    return false;
  }
  const auto text = decodeUTF8(passphrase);
  if (!text) {
    return false;
  }
  const auto ranges = characterRanges(*text);
  // Characters are counted in the original text, so inner spaces count toward the minimum here,
  // though not toward the later checks.
  if (!ranges || static_cast<std::uint64_t>(ranges->size()) <
                     static_cast<std::uint64_t>(minimumCharacterCount)) {
    return false;
  }
  if (!hasNoSurroundingSpacing(*text) || !hasOnlyPlainSpacing(*text)) {
    return false;
  }
  const Text collapsed = withoutWhiteSpace(*text, *ranges);
  const auto collapsedRanges = characterRanges(collapsed);
  if (!collapsedRanges || collapsedRanges->empty() ||
      !hasNonNumericCharacter(collapsed, *collapsedRanges)) {
    return false;
  }
  const auto foldedText = folded(collapsed);
  if (!foldedText) {
    return false;
  }
  const auto foldedRanges = characterRanges(*foldedText);
  if (!foldedRanges || distinctCharacterCount(*foldedText, *foldedRanges) <
                           static_cast<std::size_t>(minimumDistinctCharacterCount)) {
    return false;
  }
  return !isRepeatedPattern(*foldedText, *foldedRanges);
}

}  // namespace

bool VorlakenPassphraseCreationPolicy::accepts(std::string_view passphrase,
                                               std::int64_t minimumCharacterCount,
                                               std::int64_t recommendedWordCount) noexcept {
  // The function is noexcept, so an exception leaving it would end the program.
  try {
    return evaluate(passphrase, minimumCharacterCount, recommendedWordCount);
  } catch (...) {
    // Only allocation can fail here; a passphrase that cannot be judged is not accepted.
    return false;
  }
}

}  // namespace vorlaken
