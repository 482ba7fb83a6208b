// The version-0 format marker: strict JSON, the header's decoder and the validator. A header that
// decodes must come back unchanged from its own JSON.

#include <cstdint>
#include <span>

#include <nlohmann/json.hpp>

#include "VorlakenCore/prototype_format_header.h"
#include "VorlakenCryptoSupport/strict_json.h"
#include "VorlakenRecoveryCore/prototype_header_validator.h"

#include "fuzz_support.h"

using namespace vorlaken;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto header = prototypeFormatHeaderFromJSON(strictJSONParse(std::span(data, size)));
    nlohmann::json json;
    to_json(json, header);
    if (prototypeFormatHeaderFromJSON(json) != header) {
      fuzz::propertyBroken("a decoded prototype header decodes again from its JSON");
    }
    VorlakenPrototypeHeaderValidator::validate(header);
  } catch (const VorlakenError&) {
  }
  return 0;
}
