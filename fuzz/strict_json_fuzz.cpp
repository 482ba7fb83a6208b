// The strict JSON layer: the parser, then every typed accessor on every member of every object
// in the document. A parsed document must parse again, to an equal value, from its own dump.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "VorlakenCryptoSupport/strict_json.h"

#include "fuzz_support.h"

using namespace vorlaken;

namespace {

constexpr std::size_t maximumRoundTripDepth = 256;

template <typename Access>
void access(Access accessor) {
  try {
    (void)accessor();
  } catch (const VorlakenError&) {
  }
}

// Every value of the document, without recursion: the parser takes any nesting, and the harness
// must not overflow its own stack first. Returns the deepest nesting seen.
std::size_t visitAll(const nlohmann::json& document) {
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&document, 0}};
  std::size_t deepest = 0;
  while (!pending.empty()) {
    const auto* value = pending.back().first;
    const auto depth = pending.back().second;
    pending.pop_back();
    deepest = std::max(deepest, depth);
    // Past that depth only the nesting is measured: every accessor that refuses throws, and
    // exceptions on every level of a deep document would make one input take minutes.
    const bool accessed = depth <= maximumRoundTripDepth;
    if (value->is_object()) {
      for (const auto& item : value->items()) {
        const std::string& key = item.key();
        if (accessed) {
          access([&]() -> const nlohmann::json& { return strictJSONMember(*value, key); });
          access([&] { return strictJSONText(*value, key); });
          access([&] { return strictJSONSignedInteger(*value, key); });
          access([&] { return strictJSONUnsignedInteger(*value, key); });
          access([&] { return strictJSONBoolean(*value, key); });
          access([&] { return strictJSONNumber(*value, key); });
        }
        pending.emplace_back(&item.value(), depth + 1);
      }
    } else if (value->is_array()) {
      for (const auto& element : *value) {
        pending.emplace_back(&element, depth + 1);
      }
    } else if (accessed) {
      access([&] { return strictJSONSignedInteger(*value); });
      access([&] { return strictJSONUnsignedInteger(*value); });
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::json document;
  try {
    document = strictJSONParse(std::span(data, size));
  } catch (const VorlakenError&) {
    return 0;
  }
  access([&]() -> const nlohmann::json& { return strictJSONMember(document, "missing"); });
  // nlohmann's dump and comparison recurse once per level; the round trip stays where they can.
  if (visitAll(document) > maximumRoundTripDepth) {
    return 0;
  }
  const std::string dumped = document.dump();
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(dumped.data()), dumped.size());
  if (strictJSONParse(bytes) != document) {
    fuzz::propertyBroken("a parsed document parses again from its dump to an equal value");
  }
  return 0;
}
