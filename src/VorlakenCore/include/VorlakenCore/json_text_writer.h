#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

enum class VorlakenJSONTextWriterErrorCode : std::uint8_t {
  // A text to write is not well-formed UTF-8 (value: its byte count).
  notUTF8,
};

class VorlakenJSONTextWriterError final
    : public VorlakenCodedError<VorlakenJSONTextWriterError, VorlakenJSONTextWriterErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;
};

// Writes one JSON document piece by piece, in the one layout every document of this system has:
// two spaces of indentation per level, ": " after a key, "[]" and "{}" for empty containers,
// "/" and non-ASCII text written as they are, only quotation mark, reverse solidus and control
// characters escaped, and nothing after the closing bracket. The text is handed to `sink` in
// pieces of about `bufferByteCount` bytes, so a document of any length needs one bounded buffer
// and no tree of values.
//
// The caller gives the keys of every object in ascending byte order (the order readers of the
// documents and their tests rely on) and closes every container before finish(); both are
// preconditions, checked by assertions. An error of `sink` passes through unchanged.
class VorlakenJSONTextWriter {
 public:
  using Sink = std::function<void(std::string_view)>;

  explicit VorlakenJSONTextWriter(Sink sink, std::size_t bufferByteCount = 65'536);
  VorlakenJSONTextWriter(const VorlakenJSONTextWriter&) = delete;
  VorlakenJSONTextWriter& operator=(const VorlakenJSONTextWriter&) = delete;

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // The next member's key; its value follows with one of the calls below.
  void key(std::string_view name);

  // Throws VorlakenJSONTextWriterError::notUTF8 for a text that is not well-formed UTF-8.
  void string(std::string_view text);
  // The bytes as a string of two lowercase hexadecimal digits each.
  void hexString(std::span<const std::uint8_t> bytes);
  void integer(std::int64_t value);
  void unsignedInteger(std::uint64_t value);
  void boolean(bool value);
  // The shortest text that reads back as the same double; "null" for NaN and the infinities.
  void number(double value);

  // Hands everything still buffered to the sink.
  void finish();

 private:
  struct Level {
    bool isObject = false;
    std::size_t memberCount = 0;
    std::string lastKey;  // for the order assertion only
  };

  void beforeValue();
  void open(char bracket, bool isObject);
  void close(char bracket, bool isObject);
  void quoted(std::string_view text);
  void indent(std::size_t depth);
  void put(std::string_view text);
  void put(char c);
  void flushIfFull();

  Sink sink_;
  std::size_t bufferByteCount_;
  std::string buffer_;
  std::vector<Level> levels_;
  // A key was written and its value has not followed yet.
  bool awaitingValue_ = false;
};

}  // namespace vorlaken
