#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

enum class VorlakenJSONDecodingErrorCode : std::uint8_t {
  notAnObject,
  missingKey,
  wrongType,
  invalidValue,  // the right type, but not one of the values the decoder knows (an enum's text)
  malformedDocument,
  duplicateKey,
};

// A JSON document that is not of the shape a decoder requires.
class VorlakenJSONDecodingError final
    : public VorlakenCodedError<VorlakenJSONDecodingError, VorlakenJSONDecodingErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;
};

// Parses exactly one JSON document from UTF-8 bytes. Throws malformedDocument for text that is not
// one JSON value (bad syntax, invalid UTF-8, comments, trailing content) and duplicateKey when an
// object names one key twice: parsers disagree on which of the two values wins, so a document
// with a repeated key has no single meaning.
nlohmann::json strictJSONParse(std::span<const std::uint8_t> bytes);

// Typed member access that never converts: a number with a fraction or exponent (even 1.0) is
// not an integer, a negative number is not unsigned, null is not a value, and an integer outside
// the requested range is the wrong type. Each throws VorlakenJSONDecodingError.
const nlohmann::json& strictJSONMember(const nlohmann::json& object, std::string_view key);
std::string strictJSONText(const nlohmann::json& object, std::string_view key);
std::int64_t strictJSONSignedInteger(const nlohmann::json& object, std::string_view key);
std::uint64_t strictJSONUnsignedInteger(const nlohmann::json& object, std::string_view key);
bool strictJSONBoolean(const nlohmann::json& object, std::string_view key);
// Any JSON number, integer or not, as a double.
double strictJSONNumber(const nlohmann::json& object, std::string_view key);

// The same checks on a value already in hand.
std::int64_t strictJSONSignedInteger(const nlohmann::json& value);
std::uint64_t strictJSONUnsignedInteger(const nlohmann::json& value);

}  // namespace vorlaken
