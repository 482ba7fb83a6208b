/*
 * Converts a prototype format header to and from a JSON object, requiring both keys and their
 * types but leaving the values unjudged.
 */
#include "VorlakenCore/prototype_format_header.h"

#include <nlohmann/json.hpp>

#include "VorlakenCryptoSupport/strict_json.h"

namespace vorlaken {

void to_json(nlohmann::json& json, const VorlakenPrototypeFormatHeader& header) {
  json = nlohmann::json::object();
  json["magic"] = header.magic();
  json["formatVersion"] = header.formatVersion();
}

VorlakenPrototypeFormatHeader prototypeFormatHeaderFromJSON(const nlohmann::json& json) {
  // Read first, so when both keys are wrong the error concerns "magic".
  auto magic = strictJSONText(json, "magic");
  const auto formatVersion = strictJSONSignedInteger(json, "formatVersion");
  return VorlakenPrototypeFormatHeader(std::move(magic), formatVersion);
}

}  // namespace vorlaken
