// The strict JSON layer: the parser, then every typed accessor on every member of every object
// in the document. A parsed document must parse again, to an equal value, from its own dump.

#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "VorlakenCryptoSupport/strict_json.h"

#include "fuzz_support.h"

using namespace vorlaken;

namespace {

template <typename Access>
void access(Access accessor) {
  try {
    (void)accessor();
  } catch (const VorlakenError&) {
  }
}

void visit(const nlohmann::json& value) {
  if (value.is_object()) {
    for (const auto& item : value.items()) {
      const std::string& key = item.key();
      access([&] { return strictJSONMember(value, key); });
      access([&] { return strictJSONText(value, key); });
      access([&] { return strictJSONSignedInteger(value, key); });
      access([&] { return strictJSONUnsignedInteger(value, key); });
      access([&] { return strictJSONBoolean(value, key); });
      access([&] { return strictJSONNumber(value, key); });
      visit(item.value());
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      visit(element);
    }
  } else {
    access([&] { return strictJSONSignedInteger(value); });
    access([&] { return strictJSONUnsignedInteger(value); });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::json document;
  try {
    document = strictJSONParse(std::span(data, size));
  } catch (const VorlakenError&) {
    return 0;
  }
  access([&] { return strictJSONMember(document, "missing"); });
  visit(document);
  const std::string dumped = document.dump();
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(dumped.data()), dumped.size());
  if (strictJSONParse(bytes) != document) {
    fuzz::propertyBroken("a parsed document parses again from its dump to an equal value");
  }
  return 0;
}
