#include "VorlakenRecoveryCore/prototype_header_validator.h"

namespace vorlaken {

namespace {

// The only version a prototype header may carry.
constexpr std::int64_t prototypeFormatVersion = 0;

}  // namespace

const char* VorlakenPrototypeHeaderValidationError::nameOf(Code code) noexcept {
  switch (code) {
    case Code::unsupportedVersion:
      return "VorlakenPrototypeHeaderValidationError.unsupportedVersion";
    case Code::invalidMagic:
      return "VorlakenPrototypeHeaderValidationError.invalidMagic";
  }
  return "VorlakenPrototypeHeaderValidationError";
}

void VorlakenPrototypeHeaderValidator::validate(const VorlakenPrototypeFormatHeader& header) {
  if (header.magic() != VorlakenPrototypeFormatHeader::expectedMagic) {
    throw VorlakenPrototypeHeaderValidationError(
        VorlakenPrototypeHeaderValidationErrorCode::invalidMagic);
  }
  if (header.formatVersion() != prototypeFormatVersion) {
    throw VorlakenPrototypeHeaderValidationError::unsupportedVersion(header.formatVersion());
  }
}

}  // namespace vorlaken
