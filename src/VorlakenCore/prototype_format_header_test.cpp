/*
 * Tests the JSON form of the prototype format header in both directions. A table feeds JSON texts
 * to the decoder and expects either a header or a specific error, and a second test encodes a
 * header, compares the exact text and decodes it again.
 */
#include "VorlakenCore/prototype_format_header.h"

#include <optional>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCryptoSupport/strict_json.h"

namespace vorlaken {
namespace {

using testing::Eq;
using testing::Throws;
using JSONCode = VorlakenJSONDecodingErrorCode;

TEST(PrototypeFormatHeader, DecodesFromJSON) {
  // 9223372036854775807 is the largest signed 64-bit value. One more has to be refused as a wrong
  // type, not wrapped around to a negative version.
  const struct {
    const char* name;
    const char* json;
    // When set, decoding has to succeed and the error field is not looked at; when empty, decoding
    // has to throw that error.
    std::optional<VorlakenPrototypeFormatHeader> header;
    JSONCode error;
  } cases[] = {
      {"the draft header",
       R"({"magic": "VORLAKEN-DRAFT", "formatVersion": 0})",
       VorlakenPrototypeFormatHeader("VORLAKEN-DRAFT", 0),
       {}},
      {"an extra key is ignored",
       R"({"formatVersion": 0, "magic": "VORLAKEN-DRAFT", "x": [1]})",
       VorlakenPrototypeFormatHeader("VORLAKEN-DRAFT", 0),
       {}},
      {"values are not judged here",
       R"({"magic": "OTHER", "formatVersion": -7})",
       VorlakenPrototypeFormatHeader("OTHER", -7),
       {}},
      {"largest version",
       R"({"magic": "", "formatVersion": 9223372036854775807})",
       VorlakenPrototypeFormatHeader("", 9223372036854775807),
       {}},
      {"version missing", R"({"magic": "VORLAKEN-DRAFT"})", std::nullopt, JSONCode::missingKey},
      {"version as text", R"({"magic": "VORLAKEN-DRAFT", "formatVersion": "0"})", std::nullopt,
       JSONCode::wrongType},
      {"version 0.0", R"({"magic": "VORLAKEN-DRAFT", "formatVersion": 0.0})", std::nullopt,
       JSONCode::wrongType},
      {"version null", R"({"magic": "VORLAKEN-DRAFT", "formatVersion": null})", std::nullopt,
       JSONCode::wrongType},
      {"version past signed 64 bits",
       R"({"magic": "VORLAKEN-DRAFT", "formatVersion": 9223372036854775808})", std::nullopt,
       JSONCode::wrongType},
      {"magic missing", R"({"formatVersion": 0})", std::nullopt, JSONCode::missingKey},
      {"magic as a number, version missing", R"({"magic": 1})", std::nullopt, JSONCode::wrongType},
      {"keys differ in case", R"({"Magic": "VORLAKEN-DRAFT", "formatVersion": 0})", std::nullopt,
       JSONCode::missingKey},
      {"not an object", R"(["VORLAKEN-DRAFT", 0])", std::nullopt, JSONCode::notAnObject},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsing stays outside the expectations, so each text must be well-formed JSON and only its
    // content may be wrong.
    const auto json = nlohmann::json::parse(c.json);
    if (c.header) {
      EXPECT_EQ(prototypeFormatHeaderFromJSON(json), *c.header);
    } else {
      EXPECT_THAT([&] { prototypeFormatHeaderFromJSON(json); },
                  Throws<VorlakenJSONDecodingError>(Eq(VorlakenJSONDecodingError(c.error))));
    }
  }
}

TEST(PrototypeFormatHeader, EncodesBothKeysAndRoundTrips) {
  const VorlakenPrototypeFormatHeader header(
      std::string(VorlakenPrototypeFormatHeader::expectedMagic), 0);
  const nlohmann::json json = header;
  // nlohmann::json keeps object keys sorted by default, so "formatVersion" comes first although
  // the encoder sets "magic" before it.
  EXPECT_EQ(json.dump(), R"({"formatVersion":0,"magic":"VORLAKEN-DRAFT"})");
  EXPECT_EQ(prototypeFormatHeaderFromJSON(json), header);
  // Equality has to notice a difference in either field, including one in letter case alone;
  // otherwise the comparisons above would prove little.
  EXPECT_NE(VorlakenPrototypeFormatHeader("VORLAKEN-DRAFT", 1), header);
  EXPECT_NE(VorlakenPrototypeFormatHeader("VORLAKEN-draft", 0), header);
}

}  // namespace
}  // namespace vorlaken
