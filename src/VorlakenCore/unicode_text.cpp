#include "VorlakenCore/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vorlaken::VorlakenUnicodeText {

bool isWhiteSpaceOrNewline(UChar32 scalar) noexcept {
  if ((scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x85) {
    return true;
  }
  const auto type = u_charType(scalar);
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

bool isWellFormedUTF8(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t offset = 0;
  while (offset < length) {
    UChar32 scalar = 0;
    // U8_NEXT yields a negative value for every ill-formed sequence.
    U8_NEXT(bytes, offset, length, scalar);
    if (scalar < 0) {
      return false;
    }
  }
  return true;
}

}  // namespace vorlaken::VorlakenUnicodeText
