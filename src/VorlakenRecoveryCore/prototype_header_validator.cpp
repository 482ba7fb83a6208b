/*
 * Accepts a prototype header by returning normally and rejects it by throwing an error whose code
 * nameOf turns into fixed text.
 */
#include "VorlakenRecoveryCore/prototype_header_validator.h"

#include "VorlakenCore/identity.h"

namespace vorlaken {

const char* VorlakenPrototypeHeaderValidationError::nameOf(Code code) noexcept {
  switch (code) {
    case Code::unsupportedVersion:
      return "VorlakenPrototypeHeaderValidationError.unsupportedVersion";
    case Code::invalidMagic:
      return "VorlakenPrototypeHeaderValidationError.invalidMagic";
  }
  // Reached only for a value outside the enumerators.
  return "VorlakenPrototypeHeaderValidationError";
}

void VorlakenPrototypeHeaderValidator::validate(const VorlakenPrototypeFormatHeader& header) {
  // The magic goes first, so a header wrong in both fields reports invalidMagic.
  if (header.magic() != VorlakenPrototypeFormatHeader::expectedMagic) {
    throw VorlakenPrototypeHeaderValidationError(
        VorlakenPrototypeHeaderValidationErrorCode::invalidMagic);
  }
  // Exact match: older and newer versions both throw.
  if (header.formatVersion() != VorlakenIdentity::prototypeFormatVersion) {
    throw VorlakenPrototypeHeaderValidationError::unsupportedVersion(header.formatVersion());
  }
}

}  // namespace vorlaken
