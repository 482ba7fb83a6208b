#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace vorlaken {

enum class VorlakenStringTableErrorCode : std::uint8_t {
  tooLarge,          // value: the table's byte count
  invalidUTF8,       // value: the line number (from 1)
  malformedLine,     // value: the line number; a line that is not `key = text`
  malformedKey,      // value: the line number
  invalidEscape,     // value: the line number; a backslash not followed by "n" or "\"
  controlCharacter,  // value: the line number; a control character (carriage return included)
  emptyText,         // value: the line number
  duplicateKey,      // value: the line number of the second entry
};

// A string table that is not in the table format. The catalogue never shows this error: a table
// that does not parse counts as missing, and the lookup falls back to English, then to the key.
class VorlakenStringTableError final : public std::exception {
 public:
  using Code = VorlakenStringTableErrorCode;

  VorlakenStringTableError(Code code, std::uint64_t value) noexcept : code_(code), value_(value) {}

  Code code() const noexcept { return code_; }
  std::uint64_t value() const noexcept { return value_; }
  const char* what() const noexcept override;  // "VorlakenStringTableError.<case>"

  friend bool operator==(const VorlakenStringTableError& a,
                         const VorlakenStringTableError& b) noexcept {
    return a.code_ == b.code_ && a.value_ == b.value_;
  }
  friend std::ostream& operator<<(std::ostream& out, const VorlakenStringTableError& error) {
    return out << error.what() << "(" << error.value() << ")";
  }

 private:
  Code code_;
  std::uint64_t value_;
};

// One language's texts: for each catalogue key, the text.
//
// The table file is UTF-8 text, one entry per line, lines ending in a line feed (the last line
// may lack it):
//
//   # A line starting with "#", and an empty line, is ignored.
//   vorlaken.recovery.inspect.action = Check backup
//
// An entry is a key (the catalogue's key grammar: "vorlaken." and two to five more segments of
// lower-case ASCII letters and digits, words joined by "-"), " = ", then the text, which is not
// empty. In the text "\n" stands for a line feed and "\\" for a backslash; no other backslash
// sequence and no control character may appear. Each key appears once.
class VorlakenStringTable {
 public:
  // The name of the table file inside a language's "<identifier>.lproj" directory.
  static constexpr std::string_view fileName = "strings.txt";
  // A larger file is refused before it is read.
  static constexpr std::size_t maximumByteCount = 1024 * 1024;

  // Parses a whole table. Throws VorlakenStringTableError: tooLarge beyond maximumByteCount, and
  // every other case for the first line that breaks the format. A pure function of its bytes.
  static VorlakenStringTable parse(std::string_view bytes);

  // The text of `key`, or nullopt when the table lacks it.
  std::optional<std::string_view> text(std::string_view key) const;
  const std::map<std::string, std::string, std::less<>>& entries() const noexcept {
    return entries_;
  }

 private:
  std::map<std::string, std::string, std::less<>> entries_;
};

// Whether `key` has the shape of a catalogue key ("vorlaken.recovery.credential-kind").
bool isWellFormedCatalogueKey(std::string_view key) noexcept;

}  // namespace vorlaken
