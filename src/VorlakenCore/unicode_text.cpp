/*
 * Classifies white space, validates UTF-8 and, through ICU, splits UTF-16 text into user-perceived
 * characters and decodes UTF-8. The functions share no state and don't call one another: decoding
 * replaces malformed bytes with U+FFFD, so a caller that must reject them has to validate first.
 * Where an optional is returned, nullopt means failure, while empty input gives an empty value.
 */
#include "VorlakenCore/unicode_text.h"

#include <limits>
#include <memory>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace vorlaken::VorlakenUnicodeText {

bool isWhiteSpaceOrNewline(UChar32 scalar) noexcept {
  // ICU classes these as control characters, so the category test below would miss them.
  if ((scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x85) {
    return true;
  }
  const auto type = u_charType(scalar);
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// RFC 3629, byte by byte rather than through ICU so that no length limit of ICU's applies.
bool isWellFormedUTF8(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t continuationCount = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      continuationCount = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      continuationCount = 2;
      // E0 A0 80 is U+0800; a lower second byte would be an overlong form. ED A0 80 would be the
      // surrogate U+D800, hence the stop at 9F.
      if (lead == 0xE0) {
        low = 0xA0;
      } else if (lead == 0xED) {
        high = 0x9F;
      }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      continuationCount = 3;
      // F0 90 begins at U+10000 and F4 8F ends at U+10FFFF.
      if (lead == 0xF0) {
        low = 0x90;
      } else if (lead == 0xF4) {
        high = 0x8F;
      }
    } else {
      return false;
    }
    // i is below the size here, so the subtraction can't wrap.
    if (text.size() - i - 1 < continuationCount) {
      return false;
    }
    // Only the first continuation byte has the narrowed range.
    if (bytes[i + 1] < low || bytes[i + 1] > high) {
      return false;
    }
    for (std::size_t k = 2; k <= continuationCount; ++k) {
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) {
        return false;
      }
    }
    i += continuationCount + 1;
  }
  return true;
}

std::optional<std::vector<CharacterRange>> characterRanges(const Text& text) {
  std::vector<CharacterRange> ranges;
  if (text.empty()) {
    return ranges;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UBreakIterator, BreakIteratorClose> iterator(
      ubrk_open(UBRK_CHARACTER, "en_US_POSIX", text.data(), lengthOf(text), &status));
  if (U_FAILURE(status) || !iterator) {
    return std::nullopt;
  }
  std::int32_t start = ubrk_first(iterator.get());
  // Offsets count UTF-16 units, end excluded: "e", U+0301, "x" gives {0, 2} and {2, 3}.
  for (std::int32_t end = ubrk_next(iterator.get()); end != UBRK_DONE;
       end = ubrk_next(iterator.get())) {
    ranges.push_back({start, end});
    start = end;
  }
  return ranges;
}

std::optional<Text> decodeUTF8Replacing(std::string_view utf8) {
  if (utf8.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::nullopt;
  }
  if (utf8.empty()) {
    return Text();
  }
  // ICU sets length to the full size needed even when capacity is too small.
  return transformed([&](UChar* destination, std::int32_t capacity, UErrorCode* status) {
    std::int32_t length = 0;
    u_strFromUTF8WithSub(destination, capacity, &length, utf8.data(),
                         static_cast<std::int32_t>(utf8.size()), 0xFFFD, nullptr, status);
    return length;
  });
}

}  // namespace vorlaken::VorlakenUnicodeText
