#pragma once

#include <cstdint>

#include "VorlakenCore/prototype_format_header.h"
#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

enum class VorlakenPrototypeHeaderValidationErrorCode : std::uint8_t {
  unsupportedVersion,  // value: the version found, as the bits of a signed 64-bit number
  invalidMagic,
};

class VorlakenPrototypeHeaderValidationError final
    : public VorlakenCodedError<VorlakenPrototypeHeaderValidationError,
                                VorlakenPrototypeHeaderValidationErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;

  static VorlakenPrototypeHeaderValidationError unsupportedVersion(std::int64_t version) noexcept {
    return VorlakenPrototypeHeaderValidationError(Code::unsupportedVersion,
                                                  static_cast<std::uint64_t>(version));
  }
  std::int64_t version() const noexcept { return static_cast<std::int64_t>(value()); }
};

namespace VorlakenPrototypeHeaderValidator {

// The magic must be "VORLAKEN-DRAFT" (invalidMagic), then the version 0
// (unsupportedVersion(version)); the magic is tested first.
void validate(const VorlakenPrototypeFormatHeader& header);

}  // namespace VorlakenPrototypeHeaderValidator

}  // namespace vorlaken
