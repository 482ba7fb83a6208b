/*
 * Checks the typed accessors and the strict parser with tables of JSON text. For the accessors,
 * expectAccessor wraps each text in an object and expects either a value or wrongType. Missing
 * keys and non-object containers have their own test, since they fail before the type is looked
 * at. The last test runs strictJSONParse itself and compares accepted documents with the library's
 * ordinary parse.
 */
#include "VorlakenCryptoSupport/strict_json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorlaken {
namespace {

using testing::Eq;
using testing::Throws;
using Code = VorlakenJSONDecodingErrorCode;

// Each accessor reads the member "v" of a one-member object written as JSON text.
template <typename T>
struct AccessorCase {
  // This is raw JSON, so a string case brings its own quotes: "\"1\"" is the text 1, while "1" is
  // a number.
  const char* value;
  std::optional<T> expected;  // nothing: wrongType
};

template <typename T, typename Accessor>
void expectAccessor(Accessor accessor, std::initializer_list<AccessorCase<T>> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The library's parser is used here so that the accessor is the only strict code under test.
    // The value 1.0 becomes {"v": 1.0}.
    const auto object = nlohmann::json::parse(std::string(R"({"v": )") + c.value + "}");
    if (c.expected) {
      EXPECT_EQ(accessor(object, "v"), *c.expected);
    } else {
      // Equality covers the error's value as well as its code, so the value must be 0 here.
      EXPECT_THAT(
          [&] { accessor(object, "v"); },
          Throws<VorlakenJSONDecodingError>(Eq(VorlakenJSONDecodingError(Code::wrongType))));
    }
  }
}

TEST(StrictJSON, SignedIntegers) {
  // The lambda selects the keyed overload, as the bare function name would be ambiguous. The cases
  // sit on both 64-bit limits and one step above the upper one; 1.0 and 1e0 are refused although
  // they are whole numbers, because of how they are written.
  expectAccessor<std::int64_t>(
      [](const nlohmann::json& o, std::string_view k) { return strictJSONSignedInteger(o, k); },
      {
          {"1", 1},
          {"-1", -1},
          {"9223372036854775807", INT64_MAX},
          {"-9223372036854775808", INT64_MIN},
          {"9223372036854775808", std::nullopt},
          {"1.0", std::nullopt},
          {"1e0", std::nullopt},
          {"\"1\"", std::nullopt},
          {"null", std::nullopt},
          {"true", std::nullopt},
          {"[1]", std::nullopt},
      });
}

TEST(StrictJSON, UnsignedIntegers) {
  // A plain cast would turn -1 into 18446744073709551615, the very value accepted as the maximum,
  // so both are tested.
  expectAccessor<std::uint64_t>(
      [](const nlohmann::json& o, std::string_view k) { return strictJSONUnsignedInteger(o, k); },
      {
          {"0", 0},
          {"18446744073709551615", UINT64_MAX},
          {"-1", std::nullopt},
          {"-9223372036854775808", std::nullopt},
          {"1.0", std::nullopt},
          {"null", std::nullopt},
          {"\"1\"", std::nullopt},
          {"false", std::nullopt},
      });
}

TEST(StrictJSON, TextAndBooleans) {
  // An empty string is a present value and must be returned, unlike null.
  expectAccessor<std::string>(
      [](const nlohmann::json& o, std::string_view k) { return strictJSONText(o, k); },
      {
          {"\"x\"", "x"},
          {"\"\"", ""},
          {"1", std::nullopt},
          {"null", std::nullopt},
          {"[\"x\"]", std::nullopt},
      });
  // Neither 1 nor the text "true" may be taken as a boolean.
  expectAccessor<bool>(
      [](const nlohmann::json& o, std::string_view k) { return strictJSONBoolean(o, k); },
      {
          {"true", true},
          {"false", false},
          {"1", std::nullopt},
          {"null", std::nullopt},
          {"\"true\"", std::nullopt},
      });
}

TEST(StrictJSON, MembersOfObjectsOnly) {
  const auto object = nlohmann::json::parse(R"({"v": 1})");
  EXPECT_THAT([&] { strictJSONMember(object, "w"); },
              Throws<VorlakenJSONDecodingError>(Eq(VorlakenJSONDecodingError(Code::missingKey))));
  // The container is checked before the key, so even the string "v", equal to the key, gives
  // notAnObject.
  for (const char* notObject : {"[1]", "1", "null", "\"v\""}) {
    SCOPED_TRACE(notObject);
    const auto value = nlohmann::json::parse(notObject);
    EXPECT_THAT(
        [&] { strictJSONSignedInteger(value, "v"); },
        Throws<VorlakenJSONDecodingError>(Eq(VorlakenJSONDecodingError(Code::notAnObject))));
  }
}

TEST(StrictJSON, ParsesOneDocumentWithoutRepeatedKeys) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Code> error;  // nothing: parses
  };
  const Case cases[] = {
      {"object", R"({"a": 1, "b": {"a": 2}, "c": [{"a": 3}, {"a": 4}]})", std::nullopt},
      {"same key in sibling objects", R"([{"k": 1}, {"k": 2}])", std::nullopt},
      {"scalar document", "12", std::nullopt},
      {"surrounding white space", " \n{}\t ", std::nullopt},
      {"repeated top-level key", R"({"a": 1, "a": 1})", Code::duplicateKey},
      {"repeated nested key", R"({"o": {"k": true, "j": 0, "k": false}})", Code::duplicateKey},
      {"repeated key in an array element", R"({"l": [{}, {"x": 1, "x": 2}]})", Code::duplicateKey},
      {"empty text", "", Code::malformedDocument},
      {"trailing content", "{} {}", Code::malformedDocument},
      {"trailing comma", R"({"a": 1,})", Code::malformedDocument},
      {"comment", "{} // note", Code::malformedDocument},
      {"single quotes", "{'a': 1}", Code::malformedDocument},
      {"invalid UTF-8 in a string", "{\"a\": \"\xff\"}", Code::malformedDocument},
      {"lone surrogate escape", R"({"a": "\ud800"})", Code::malformedDocument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy goes by the string's length, so the bytes reach the parser unchanged, and the empty
    // text becomes an empty span.
    const std::vector<std::uint8_t> bytes(c.text.begin(), c.text.end());
    if (c.error) {
      EXPECT_THAT([&] { strictJSONParse(bytes); },
                  Throws<VorlakenJSONDecodingError>(Eq(VorlakenJSONDecodingError(*c.error))));
    } else {
      EXPECT_EQ(strictJSONParse(bytes), nlohmann::json::parse(c.text));
    }
  }
}

}  // namespace
}  // namespace vorlaken
