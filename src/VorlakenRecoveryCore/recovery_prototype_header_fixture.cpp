#include <nlohmann/json.hpp>

#include "VorlakenCore/prototype_format_header.h"
#include "VorlakenCryptoSupport/strict_json.h"
#include "VorlakenRecoveryCore/prototype_header_validator.h"

#include "recovery_fixture_verifier_internal.h"

// A prototype-header fixture is the JSON marker of the format's version-0 draft; only the draft's
// own magic with version 0 passes.
namespace vorlaken::VorlakenRecoveryFixtureVerifier {

void verifyPrototypeHeaderFixtureBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > static_cast<std::uint64_t>(prototypeHeaderByteLimit)) {
    fail(VorlakenRecoveryFixtureVerificationErrorCode::invalidFixture);
  }
  VorlakenPrototypeHeaderValidator::validate(prototypeFormatHeaderFromJSON(strictJSONParse(bytes)));
}

}  // namespace vorlaken::VorlakenRecoveryFixtureVerifier
