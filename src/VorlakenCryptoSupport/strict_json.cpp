/*
 * Parses JSON with nlohmann and then reads members without the conversions that library would
 * allow. strictJSONParse tracks the keys of the open objects through a parser callback and decides
 * on errors once the parser has finished. The keyed accessors go through strictJSONMember first,
 * so a wrong container or a missing key is reported before a wrong type. The integer accessors
 * then apply the same checks as their overloads for a bare value.
 */
#include "VorlakenCryptoSupport/strict_json.h"

#include <limits>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorlaken {

namespace {

using Code = VorlakenJSONDecodingErrorCode;

[[noreturn]] void fail(Code code) { throw VorlakenJSONDecodingError(code); }

}  // namespace

const char* VorlakenJSONDecodingError::nameOf(Code code) noexcept {
  switch (code) {
    case Code::notAnObject:
      return "VorlakenJSONDecodingError.notAnObject";
    case Code::missingKey:
      return "VorlakenJSONDecodingError.missingKey";
    case Code::wrongType:
      return "VorlakenJSONDecodingError.wrongType";
    case Code::invalidValue:
      return "VorlakenJSONDecodingError.invalidValue";
    case Code::malformedDocument:
      return "VorlakenJSONDecodingError.malformedDocument";
    case Code::duplicateKey:
      return "VorlakenJSONDecodingError.duplicateKey";
  }
  return "VorlakenJSONDecodingError";
}

nlohmann::json strictJSONParse(std::span<const std::uint8_t> bytes) {
  // One set of seen keys per object being parsed, innermost last.
  std::vector<std::set<std::string>> openObjects;
  // A repeat is only noted here, so parsing goes on and a later syntax error takes precedence:
  // {"a":1,"a":2 without its closing brace is malformedDocument, not duplicateKey.
  bool duplicate = false;
  const nlohmann::json::parser_callback_t callback =
      [&](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        switch (event) {
          case nlohmann::json::parse_event_t::object_start:
            // A fresh set per object lets {"a": {"a": 1}} pass, since the inner key is checked
            // against the inner set only.
            openObjects.emplace_back();
            break;
          case nlohmann::json::parse_event_t::object_end:
            openObjects.pop_back();
            break;
          case nlohmann::json::parse_event_t::key:
            if (!openObjects.back().insert(parsed.get<std::string>()).second) {
              duplicate = true;
            }
            break;
          case nlohmann::json::parse_event_t::array_start:
          case nlohmann::json::parse_event_t::array_end:
          case nlohmann::json::parse_event_t::value:
            break;
        }
        // Returning false would make the parser drop the value.
        return true;
      };
  // With exceptions off, a syntax error yields a discarded value, which is turned into this
  // decoder's own error.
  nlohmann::json document = nlohmann::json::parse(bytes.begin(), bytes.end(), callback,
                                                  /*allow_exceptions=*/false,
                                                  /*ignore_comments=*/false);
  if (document.is_discarded()) {
    fail(Code::malformedDocument);
  }
  if (duplicate) {
    fail(Code::duplicateKey);
  }
  return document;
}

const nlohmann::json& strictJSONMember(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) {
    fail(Code::notAnObject);
  }
  const auto found = object.find(key);
  if (found == object.end()) {
    fail(Code::missingKey);
  }
  // The reference points into object, so it is valid only while that object lives unchanged.
  return *found;
}

std::string strictJSONText(const nlohmann::json& object, std::string_view key) {
  const auto& value = strictJSONMember(object, key);
  if (!value.is_string()) {
    fail(Code::wrongType);
  }
  return value.get<std::string>();
}

std::int64_t strictJSONSignedInteger(const nlohmann::json& value) {
  // The parser stores non-negative integers as unsigned, so they need a range check:
  // 9223372036854775808 is one above the signed maximum and is refused.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      fail(Code::wrongType);
    }
    return static_cast<std::int64_t>(n);
  }
  // Numbers with a fraction or exponent are stored as floating point and stop here, as do integers
  // too large for 64 bits.
  if (!value.is_number_integer()) {
    fail(Code::wrongType);
  }
  return value.get<std::int64_t>();
}

std::uint64_t strictJSONUnsignedInteger(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>();
  }
  // A value stored as signed may still be non-negative when it was built in code, so the sign is
  // tested and not just the storage type.
  if (!value.is_number_integer() || value.get<std::int64_t>() < 0) {
    fail(Code::wrongType);
  }
  return static_cast<std::uint64_t>(value.get<std::int64_t>());
}

std::int64_t strictJSONSignedInteger(const nlohmann::json& object, std::string_view key) {
  return strictJSONSignedInteger(strictJSONMember(object, key));
}

std::uint64_t strictJSONUnsignedInteger(const nlohmann::json& object, std::string_view key) {
  return strictJSONUnsignedInteger(strictJSONMember(object, key));
}

bool strictJSONBoolean(const nlohmann::json& object, std::string_view key) {
  const auto& value = strictJSONMember(object, key);
  if (!value.is_boolean()) {
    fail(Code::wrongType);
  }
  return value.get<bool>();
}

double strictJSONNumber(const nlohmann::json& object, std::string_view key) {
  const auto& value = strictJSONMember(object, key);
  if (!value.is_number()) {
    fail(Code::wrongType);
  }
  // Integers beyond 2^53 may be rounded, as a double cannot hold all of them.
  return value.get<double>();
}

}  // namespace vorlaken
