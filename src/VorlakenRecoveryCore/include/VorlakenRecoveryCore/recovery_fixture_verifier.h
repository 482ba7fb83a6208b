#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

enum class VorlakenRecoveryFixtureVerificationErrorCode : std::uint8_t {
  // The fixture index is unreadable, malformed or breaks an index rule.
  invalidIndex,
  // An index entry's identifier or relative path breaks its rule, or the fixture file would lie
  // outside the index's directory.
  invalidFixturePath,
  // A fixture file is no bounded regular file, its digest differs, or its content differs from
  // what the format readers recover.
  invalidFixture,
  // A hexadecimal field is malformed.
  invalidHex,
};

// The fixture verifiers' own failures. No case carries a value.
class VorlakenRecoveryFixtureVerificationError final
    : public VorlakenCodedError<VorlakenRecoveryFixtureVerificationError,
                                VorlakenRecoveryFixtureVerificationErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;
};

// What a fixture index verified: the number of fixtures it lists, and the sum of the counts the
// individual fixtures returned (a prototype header adds nothing).
class VorlakenRecoveryFixtureVerificationResult {
 public:
  VorlakenRecoveryFixtureVerificationResult(std::int64_t fixtureCount,
                                            std::int64_t productionVectorCount) noexcept
      : fixtureCount_(fixtureCount), productionVectorCount_(productionVectorCount) {}

  std::int64_t fixtureCount() const noexcept { return fixtureCount_; }
  std::int64_t productionVectorCount() const noexcept { return productionVectorCount_; }

  friend bool operator==(const VorlakenRecoveryFixtureVerificationResult&,
                         const VorlakenRecoveryFixtureVerificationResult&) = default;

 private:
  std::int64_t fixtureCount_;
  std::int64_t productionVectorCount_;
};

// Checks compatibility fixtures: JSON files holding hexadecimal images of format-version-1
// artefacts and the values the format readers must recover from them. A fixture passes only if
// the readers accept its artefacts and return exactly the expected values.
//
// Every verifier reads its file once, opened without following a symbolic link and without
// blocking, after comparing the file's size with its limit. Besides the error above, the errors
// of the file system (VorlakenFileSystemError, e.g. for a missing file), of the JSON decoding
// (VorlakenJSONDecodingError: malformed text, a repeated key, a missing key, a wrong type, a
// fraction or a negative number where an integer or an unsigned integer belongs) and of the
// format readers pass through unchanged. The first failure ends the verification.
namespace VorlakenRecoveryFixtureVerifier {

inline constexpr std::string_view indexSchemaIdentifier = "com.vorlaken.recovery-fixture-index.v1";

// Byte limits of the files.
inline constexpr std::int64_t indexByteLimit = 65'536;
inline constexpr std::int64_t prototypeHeaderByteLimit = 65'536;
inline constexpr std::int64_t goldenFixtureByteLimit = 1'048'576;
inline constexpr std::int64_t keyEnvelopeSetFixtureByteLimit = 1'048'576;
inline constexpr std::int64_t payloadFixtureByteLimit = 1'048'576;
inline constexpr std::int64_t graphFixtureByteLimit = 2'097'152;
inline constexpr std::int64_t digestCheckByteLimit = 2'097'152;

// Reads the index (at most indexByteLimit bytes; any failure to read or decode it, a wrong
// schema, 0 or more than 256 fixtures, a repeated identifier or relative path: invalidIndex),
// then for each fixture in order: invalidFixturePath for an identifier or relative path that
// breaks its rule; reads the file beside the index once and checks its SHA-256 (invalidFixture);
// hands those same bytes to the verifier of its kind. The prototype-header kind fails with
// VorlakenPrototypeHeaderValidationError for a wrong magic or a version other than 0.
VorlakenRecoveryFixtureVerificationResult verifyFixtureIndex(const std::filesystem::path& index);

// The verifiers of one kind each, also callable alone (no confinement, no digest check). Each
// returns the number of vectors it verified: 3 for a golden fixture, the number of envelope set
// entries (2), the number of pack entries plus one for a payload fixture, the number of
// recovered resources for a graph fixture.
std::int64_t verifyGoldenFixture(const std::filesystem::path& fixture);
std::int64_t verifyKeyEnvelopeSetFixture(const std::filesystem::path& fixture);
// Writes the pack and the chunk into a private (0700) temporary directory of its own, removed on
// every way out.
std::int64_t verifyPayloadFixture(const std::filesystem::path& fixture);
// Also recovers every resource's payload through a private temporary directory, removed on every
// way out.
std::int64_t verifyGraphFixture(const std::filesystem::path& fixture);

}  // namespace VorlakenRecoveryFixtureVerifier

}  // namespace vorlaken
