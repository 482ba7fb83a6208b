/*
 * Builds a reference to an artifact and throws if any part of it is malformed. The constructor
 * moves its arguments into the members first and then checks the members, stopping at the first
 * rule broken, so code that is handed a reference can rely on its lengths and counts.
 */
#include "VorlakenCryptoPrimitives/backup_artifact_reference_v1.h"

#include <utility>

#include "VorlakenCore/backup_format_v1.h"

namespace vorlaken {

namespace {

using ErrorCode = VorlakenBackupGraphV1ErrorCode;

void require(bool condition, ErrorCode code) {
  if (!condition) {
    throw VorlakenBackupGraphV1Error(code);
  }
}

}  // namespace

VorlakenBackupArtifactReferenceV1::VorlakenBackupArtifactReferenceV1(
    std::vector<std::uint8_t> identifier, std::uint64_t frameByteCount,
    std::vector<std::uint8_t> frameSHA256, std::uint64_t plaintextByteCount,
    std::vector<std::uint8_t> plaintextSHA256)
    : identifier_(std::move(identifier)),
      frameByteCount_(frameByteCount),
      frameSHA256_(std::move(frameSHA256)),
      plaintextByteCount_(plaintextByteCount),
      plaintextSHA256_(std::move(plaintextSHA256)) {
  constexpr auto identifierByteCount =
      static_cast<std::size_t>(VorlakenBackupFormatV1::artifactIdentifierByteCount);
  constexpr auto digestByteCount =
      static_cast<std::size_t>(VorlakenBackupFormatV1::digestByteCount);
  require(identifier_.size() == identifierByteCount, ErrorCode::invalidIdentifier);
  // A reference to an empty frame or an empty plaintext cannot be built, as either count being
  // zero throws.
  require(frameByteCount_ != 0 && plaintextByteCount_ != 0, ErrorCode::invalidReference);
  require(frameSHA256_.size() == digestByteCount, ErrorCode::invalidDigest);
  require(plaintextSHA256_.size() == digestByteCount, ErrorCode::invalidDigest);
}

}  // namespace vorlaken
