#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vorlaken {

// The version-0 marker of the format: a JSON object with "magic" and "formatVersion". Whether a
// decoded header is acceptable is the prototype-header validator's decision, not this type's.
class VorlakenPrototypeFormatHeader {
 public:
  static constexpr std::string_view expectedMagic = "VORLAKEN-DRAFT";

  VorlakenPrototypeFormatHeader(std::string magic, std::int64_t formatVersion)
      : magic_(std::move(magic)), formatVersion_(formatVersion) {}

  const std::string& magic() const noexcept { return magic_; }
  std::int64_t formatVersion() const noexcept { return formatVersion_; }

  friend bool operator==(const VorlakenPrototypeFormatHeader&,
                         const VorlakenPrototypeFormatHeader&) = default;

 private:
  std::string magic_;
  std::int64_t formatVersion_;
};

// JSON coding with the keys "magic" (text) and "formatVersion" (integer); other keys are ignored.
// Decoding reads "magic", then "formatVersion"; a document that is not an object, a missing key
// or a value of the wrong type (text for the version, a fraction, null, a number outside the
// signed 64-bit range) throws the strict JSON decoder's VorlakenJSONDecodingError.
void to_json(nlohmann::json& json, const VorlakenPrototypeFormatHeader& header);
VorlakenPrototypeFormatHeader prototypeFormatHeaderFromJSON(const nlohmann::json& json);

}  // namespace vorlaken
