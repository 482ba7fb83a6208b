#pragma once

#include <cstdint>
#include <string_view>

namespace vorlaken {

// The structural rule every newly chosen passphrase must pass before a key is derived from it.
// Callers differ only in the minimum length they demand.
namespace VorlakenPassphraseCreationPolicy {

// True when `passphrase` (UTF-8 text) is acceptable. A character is an extended grapheme
// cluster. In order, the first failing rule answers false:
//   1. both counts are at least 1 (the word count has no other effect);
//   2. at least `minimumCharacterCount` characters;
//   3. no leading or trailing white space or line break (category Z, U+0009...U+000D, U+0085);
//   4. no control or format scalar (Cc, Cf), and no spacing other than U+0020;
//   5. without its white-space characters the text is not empty;
//   6. at least one character is not numeric (any Numeric_Type);
//   7. folded for case, diacritics and width, it holds at least 4 distinct characters;
//   8. the folded text is not one shorter pattern written out several times.
// Text that is not well-formed UTF-8 is not acceptable. Never throws; the working copies of the
// passphrase are zeroed before it returns.
bool accepts(std::string_view passphrase, std::int64_t minimumCharacterCount,
             std::int64_t recommendedWordCount) noexcept;

}  // namespace VorlakenPassphraseCreationPolicy

}  // namespace vorlaken
