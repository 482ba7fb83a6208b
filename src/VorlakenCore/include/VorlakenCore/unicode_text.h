#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <unicode/ubrk.h>
#include <unicode/utypes.h>

#include "VorlakenCryptoSupport/secure_memory.h"

// What the code that checks, normalises and segments text with ICU shares: the character classes
// it agrees on and the UTF-16 working text of the passphrase policy and the recovery-key
// mnemonic. For .cpp files that link ICU themselves.
namespace vorlaken::VorlakenUnicodeText {

// U+0009...U+000D, U+0085 and the separators Zs, Zl, Zp: the white space and newlines that make
// a name blank and that are trimmed from a passphrase.
bool isWhiteSpaceOrNewline(UChar32 scalar) noexcept;

// Whether `text` is well-formed UTF-8: no overlong form, surrogate or value above U+10FFFF.
bool isWellFormedUTF8(std::string_view text) noexcept;

// Working copies of secret text live only in buffers that zero themselves when released.
using Text = std::vector<UChar, ZeroingAllocator<UChar>>;

inline std::int32_t lengthOf(const Text& text) noexcept {
  return static_cast<std::int32_t>(text.size());
}

struct BreakIteratorClose {
  void operator()(UBreakIterator* iterator) const noexcept { ubrk_close(iterator); }
};

// One user-perceived character (extended grapheme cluster) as the UTF-16 units [start, end).
struct CharacterRange {
  std::int32_t start;
  std::int32_t end;
};

// The characters of `text` in order; nullopt when ICU refuses.
std::optional<std::vector<CharacterRange>> characterRanges(const Text& text);

// `utf8` as UTF-16 with every ill-formed sequence replaced by U+FFFD, the way text arriving as
// bytes is read everywhere a character count matters; nullopt when ICU refuses or the text is
// longer than it takes.
std::optional<Text> decodeUTF8Replacing(std::string_view utf8);

inline bool isLeadSurrogate(UChar unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }
inline bool isTrailSurrogate(UChar unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }

inline UChar32 combined(UChar lead, UChar trail) noexcept {
  return 0x10000 + ((static_cast<UChar32>(lead) - 0xD800) << 10) +
         (static_cast<UChar32>(trail) - 0xDC00);
}

// The scalar that starts at `index` in text[0..<end]; `index` moves past it. A lone surrogate
// is returned as it stands.
inline UChar32 nextScalar(const Text& text, std::int32_t& index, std::int32_t end) noexcept {
  const UChar unit = text[static_cast<std::size_t>(index++)];
  if (isLeadSurrogate(unit) && index < end &&
      isTrailSurrogate(text[static_cast<std::size_t>(index)])) {
    return combined(unit, text[static_cast<std::size_t>(index++)]);
  }
  return static_cast<UChar32>(unit);
}

// Runs one ICU transformation, `transform(destination, capacity, status)` returning the length
// it needs, twice: once to learn the length, once into a zeroing buffer. nullopt when ICU
// refuses.
template <typename Transform>
std::optional<Text> transformed(Transform transform) {
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t length = transform(nullptr, 0, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    return std::nullopt;
  }
  Text result(static_cast<std::size_t>(length));
  if (length == 0) {
    return result;
  }
  status = U_ZERO_ERROR;
  transform(result.data(), length, &status);
  if (U_FAILURE(status)) {
    return std::nullopt;
  }
  return result;
}

}  // namespace vorlaken::VorlakenUnicodeText
