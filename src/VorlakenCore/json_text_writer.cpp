/*
 * Produces indented JSON text piece by piece into a buffer that goes to the sink each time it
 * reaches its threshold, so a document never has to be held whole. A stack of open containers
 * records each one's kind and member count, and commas, line breaks and indentation follow from
 * it. Each value passes through beforeValue(), which settles the separator before the value's own
 * text is added. Inside an object the caller must write a key before each value, and at the end
 * call finish(), which delivers what is still buffered.
 */
#include "VorlakenCore/json_text_writer.h"

#include <array>
#include <cassert>
#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

#include "VorlakenCore/unicode_text.h"

namespace vorlaken {

namespace {

constexpr std::string_view indentStep = "  ";
constexpr char hexDigits[] = "0123456789abcdef";

// The decimal digits of an integer, with a minus sign when it is negative.
struct Decimal {
  // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20 characters
  // each, so to_chars cannot run out of room and its error code needs no check.
  std::array<char, 24> digits{};
  std::size_t length = 0;

  // The view points into this object's own array, so it must be used before the Decimal goes; the
  // callers consume it within the same full expression.
  std::string_view view() const noexcept { return std::string_view(digits.data(), length); }
};

template <typename Integer>
Decimal decimal(Integer value) noexcept {
  Decimal result;
  const auto end =
      std::to_chars(result.digits.data(), result.digits.data() + result.digits.size(), value).ptr;
  result.length = static_cast<std::size_t>(end - result.digits.data());
  return result;
}

}  // namespace

const char* VorlakenJSONTextWriterError::nameOf(Code code) noexcept {
  switch (code) {
    case Code::notUTF8:
      return "VorlakenJSONTextWriterError.notUTF8";
  }
  return "VorlakenJSONTextWriterError";
}

VorlakenJSONTextWriter::VorlakenJSONTextWriter(Sink sink, std::size_t bufferByteCount)
    : sink_(std::move(sink)), bufferByteCount_(bufferByteCount) {
  buffer_.reserve(bufferByteCount_);
}

void VorlakenJSONTextWriter::beginObject() { open('{', /*isObject=*/true); }
void VorlakenJSONTextWriter::endObject() { close('}', /*isObject=*/true); }
void VorlakenJSONTextWriter::beginArray() { open('[', /*isObject=*/false); }
void VorlakenJSONTextWriter::endArray() { close(']', /*isObject=*/false); }

void VorlakenJSONTextWriter::key(std::string_view name) {
  assert(!levels_.empty() && levels_.back().isObject && !awaitingValue_);
  Level& level = levels_.back();
#ifndef NDEBUG
  // Debug builds demand strictly ascending keys, so a repeated key stops here too. Release builds
  // neither check the order nor record the key.
  assert(level.memberCount == 0 || level.lastKey < name);
  level.lastKey = name;
#endif
  put(level.memberCount == 0 ? "\n" : ",\n");
  ++level.memberCount;
  indent(levels_.size());
  quoted(name);
  put(": ");
  // Lets beforeValue() accept exactly one value for this key, without a second separator.
  awaitingValue_ = true;
}

void VorlakenJSONTextWriter::string(std::string_view text) {
  beforeValue();
  quoted(text);
  flushIfFull();
}

void VorlakenJSONTextWriter::hexString(std::span<const std::uint8_t> bytes) {
  beforeValue();
  put('"');
  for (const auto byte : bytes) {
    put(hexDigits[byte >> 4]);
    put(hexDigits[byte & 0x0F]);
  }
  put('"');
  flushIfFull();
}

void VorlakenJSONTextWriter::integer(std::int64_t value) {
  beforeValue();
  put(decimal(value).view());
  flushIfFull();
}

void VorlakenJSONTextWriter::unsignedInteger(std::uint64_t value) {
  beforeValue();
  put(decimal(value).view());
  flushIfFull();
}

void VorlakenJSONTextWriter::boolean(bool value) {
  beforeValue();
  put(value ? "true" : "false");
  flushIfFull();
}

void VorlakenJSONTextWriter::number(double value) {
  beforeValue();
  // nlohmann::json's own formatting (shortest round trip, its choice of exponent form), so that
  // a number reads exactly as the tree-built documents of earlier versions wrote it. A scalar
  // value owns no children, so nothing here allocates while it is destroyed.
  put(nlohmann::json(value).dump());
  flushIfFull();
}

// Call once every container is closed. Anything below the threshold reaches the sink only here,
// which for a short document is all of its text.
void VorlakenJSONTextWriter::finish() {
  assert(levels_.empty() && !awaitingValue_);
  if (!buffer_.empty()) {
    sink_(buffer_);
    buffer_.clear();
  }
}

void VorlakenJSONTextWriter::beforeValue() {
  // A value outside every container is the whole document and gets no separator or indentation.
  if (levels_.empty()) {
    return;
  }
  Level& level = levels_.back();
  if (level.isObject) {
    // The key wrote the separator.
    assert(awaitingValue_);
    awaitingValue_ = false;
    return;
  }
  put(level.memberCount == 0 ? "\n" : ",\n");
  ++level.memberCount;
  indent(levels_.size());
}

void VorlakenJSONTextWriter::open(char bracket, bool isObject) {
  // Must run before the push: the new container is itself a value of the enclosing level, which
  // has to count it and place its separator.
  beforeValue();
  put(bracket);
  levels_.push_back(Level{.isObject = isObject, .memberCount = 0, .lastKey = {}});
}

void VorlakenJSONTextWriter::close(char bracket, bool isObject) {
  assert(!levels_.empty() && levels_.back().isObject == isObject && !awaitingValue_);
  static_cast<void>(isObject);
  // An empty container closes on the same line, as "[]" or "{}". Otherwise the bracket gets its
  // own line, indented by the depth left after the pop so that it lines up with the line that
  // opened the container.
  const bool empty = levels_.back().memberCount == 0;
  levels_.pop_back();
  if (!empty) {
    put('\n');
    indent(levels_.size());
  }
  put(bracket);
  flushIfFull();
}

void VorlakenJSONTextWriter::quoted(std::string_view text) {
  // Checked before any of the text is added, but the separator and indentation are already in the
  // buffer by then, so a document cannot be continued after this exception.
  if (!VorlakenUnicodeText::isWellFormedUTF8(text)) {
    throw VorlakenJSONTextWriterError(VorlakenJSONTextWriterErrorCode::notUTF8, text.size());
  }
  put('"');
  std::size_t plainStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up count as plain text and multi-byte characters are
    // copied unchanged. As a signed char they would be negative and fall below 0x20.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') {
      continue;
    }
    // Copies the run of plain bytes before this one in a single append. For a"b that is "a" here,
    // then the escape, and "b" after the loop.
    put(text.substr(plainStart, i - plainStart));
    plainStart = i + 1;
    switch (byte) {
      case '"':
        put("\\\"");
        break;
      case '\\':
        put("\\\\");
        break;
      case '\b':
        put("\\b");
        break;
      case '\f':
        put("\\f");
        break;
      case '\n':
        put("\\n");
        break;
      case '\r':
        put("\\r");
        break;
      case '\t':
        put("\\t");
        break;
      default: {
        const std::array<char, 6> escape{
            '\\', 'u', '0', '0', hexDigits[byte >> 4], hexDigits[byte & 0x0F]};
        put(std::string_view(escape.data(), escape.size()));
      }
    }
  }
  put(text.substr(plainStart));
  put('"');
}

void VorlakenJSONTextWriter::indent(std::size_t depth) {
  for (std::size_t level = 0; level < depth; ++level) {
    put(indentStep);
  }
}

void VorlakenJSONTextWriter::put(std::string_view text) { buffer_.append(text); }

void VorlakenJSONTextWriter::put(char c) { buffer_.push_back(c); }

void VorlakenJSONTextWriter::flushIfFull() {
  // Tested only after a complete value or closing bracket, so the buffer can grow past the
  // threshold: one long string is gathered whole before the sink sees it.
  if (buffer_.size() >= bufferByteCount_) {
    sink_(buffer_);
    buffer_.clear();
  }
}

}  // namespace vorlaken
