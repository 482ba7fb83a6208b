/*
 * Reads one language's text table from bytes and looks texts up by key. parse() limits the size,
 * then takes one line at a time: checkCharacters() first, then the split at the separator, the key
 * grammar, the escapes and the check for a repeated key. The first error throws a
 * VorlakenStringTableError with a code and a number, so a caller gets a whole table or none.
 * text() only reads the finished table.
 */
#include "VorlakenLocalization/string_table.h"

#include <cstdint>
#include <string>
#include <string_view>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vorlaken {

namespace {

using Code = VorlakenStringTableError::Code;

constexpr std::string_view separator = " = ";
constexpr std::string_view keyPrefix = "vorlaken.";
// Both bounds count the leading "vorlaken" as a segment.
constexpr std::size_t minimumSegmentCount = 3;
constexpr std::size_t maximumSegmentCount = 6;

bool isWordCharacter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Words of lower-case letters and digits joined by single hyphens.
bool isWellFormedSegment(std::string_view segment) noexcept {
  // False at the start and after a hyphen, so an empty segment, a leading or trailing hyphen and a
  // double hyphen are all refused.
  bool previousWasWordCharacter = false;
  for (const char c : segment) {
    if (isWordCharacter(c)) {
      previousWasWordCharacter = true;
    } else if (c == '-' && previousWasWordCharacter) {
      previousWasWordCharacter = false;
    } else {
      return false;
    }
  }
  return previousWasWordCharacter;
}

// Checks the line's UTF-8 and refuses control characters.
void checkCharacters(std::string_view line, std::uint64_t lineNumber) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
  // U8_NEXT works on signed 32-bit offsets; parse() has checked the size of the whole input before
  // a line gets here.
  const auto length = static_cast<std::int32_t>(line.size());
  std::int32_t index = 0;
  while (index < length) {
    UChar32 scalar = 0;
    U8_NEXT(bytes, index, length, scalar);
    if (scalar < 0) {
      throw VorlakenStringTableError(Code::invalidUTF8, lineNumber);
    }
    if (u_charType(scalar) == U_CONTROL_CHAR) {
      throw VorlakenStringTableError(Code::controlCharacter, lineNumber);
    }
  }
}

std::string unescaped(std::string_view text, std::uint64_t lineNumber) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (text[index] != '\\') {
      result.push_back(text[index]);
      continue;
    }
    // A backslash at the very end gives NUL here and so ends as invalidEscape.
    const char next = index + 1 < text.size() ? text[index + 1] : '\0';
    if (next == 'n') {
      result.push_back('\n');
    } else if (next == '\\') {
      result.push_back('\\');
    } else {
      throw VorlakenStringTableError(Code::invalidEscape, lineNumber);
    }
    // Skips the second character of the pair, so the second of two backslashes does not start a
    // new escape.
    ++index;
  }
  return result;
}

}  // namespace

const char* VorlakenStringTableError::what() const noexcept {
  switch (code_) {
    case Code::tooLarge:
      return "VorlakenStringTableError.tooLarge";
    case Code::invalidUTF8:
      return "VorlakenStringTableError.invalidUTF8";
    case Code::malformedLine:
      return "VorlakenStringTableError.malformedLine";
    case Code::malformedKey:
      return "VorlakenStringTableError.malformedKey";
    case Code::invalidEscape:
      return "VorlakenStringTableError.invalidEscape";
    case Code::controlCharacter:
      return "VorlakenStringTableError.controlCharacter";
    case Code::emptyText:
      return "VorlakenStringTableError.emptyText";
    case Code::duplicateKey:
      return "VorlakenStringTableError.duplicateKey";
  }
  return "VorlakenStringTableError";
}

bool isWellFormedCatalogueKey(std::string_view key) noexcept {
  if (!key.starts_with(keyPrefix)) {
    return false;
  }
  std::size_t segmentCount = 1;
  std::string_view rest = key.substr(keyPrefix.size());
  while (true) {
    const std::size_t dot = rest.find('.');
    if (!isWellFormedSegment(rest.substr(0, dot))) {
      return false;
    }
    ++segmentCount;
    // The last segment has been checked by now. A trailing dot, as in "vorlaken.brand.", comes
    // round once more with an empty rest and is refused.
    if (dot == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(dot + 1);
  }
  return segmentCount >= minimumSegmentCount && segmentCount <= maximumSegmentCount;
}

VorlakenStringTable VorlakenStringTable::parse(std::string_view bytes) {
  if (bytes.size() > maximumByteCount) {
    // Here the number is the byte count, as no line has been read.
    throw VorlakenStringTableError(Code::tooLarge, bytes.size());
  }
  VorlakenStringTable table;
  std::uint64_t lineNumber = 0;
  while (!bytes.empty()) {
    ++lineNumber;
    const std::size_t end = bytes.find('\n');
    const std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);

    // Comes before the comment test, so comments too must be valid UTF-8 without control
    // characters; the carriage return of a CRLF ending is refused here.
    checkCharacters(line, lineNumber);
    if (line.empty() || line.front() == '#') {
      continue;
    }
    // The first separator splits the line, so later ones belong to the text.
    const std::size_t split = line.find(separator);
    if (split == std::string_view::npos) {
      throw VorlakenStringTableError(Code::malformedLine, lineNumber);
    }
    const std::string_view key = line.substr(0, split);
    if (!isWellFormedCatalogueKey(key)) {
      throw VorlakenStringTableError(Code::malformedKey, lineNumber);
    }
    std::string text = unescaped(line.substr(split + separator.size()), lineNumber);
    if (text.empty()) {
      throw VorlakenStringTableError(Code::emptyText, lineNumber);
    }
    // emplace() leaves an existing entry as it is and returns false, which is how a repeated key
    // shows.
    if (!table.entries_.emplace(std::string(key), std::move(text)).second) {
      throw VorlakenStringTableError(Code::duplicateKey, lineNumber);
    }
  }
  return table;
}

// The view points into this table and is valid only as long as the table lives.
std::optional<std::string_view> VorlakenStringTable::text(std::string_view key) const {
  const auto found = entries_.find(key);
  if (found == entries_.end()) {
    return std::nullopt;
  }
  return found->second;
}

}  // namespace vorlaken
