#pragma once

#include <cstdint>
#include <vector>

#include "VorlakenCryptoPrimitives/backup_graph_v1_error.h"

namespace vorlaken {

// Names one sealed artifact and pins its bytes: the identifier (also the stem of its file name),
// the size and SHA-256 of the sealed frame, and the size and SHA-256 of the plaintext inside it.
class VorlakenBackupArtifactReferenceV1 {
 public:
  // Throws VorlakenBackupGraphV1Error, tested in this order: invalidIdentifier (identifier not 16
  // bytes), invalidReference (either byte count 0), invalidDigest (frameSHA256, then
  // plaintextSHA256, not 32 bytes).
  VorlakenBackupArtifactReferenceV1(std::vector<std::uint8_t> identifier,
                                    std::uint64_t frameByteCount,
                                    std::vector<std::uint8_t> frameSHA256,
                                    std::uint64_t plaintextByteCount,
                                    std::vector<std::uint8_t> plaintextSHA256);

  const std::vector<std::uint8_t>& identifier() const noexcept { return identifier_; }
  std::uint64_t frameByteCount() const noexcept { return frameByteCount_; }
  const std::vector<std::uint8_t>& frameSHA256() const noexcept { return frameSHA256_; }
  std::uint64_t plaintextByteCount() const noexcept { return plaintextByteCount_; }
  const std::vector<std::uint8_t>& plaintextSHA256() const noexcept { return plaintextSHA256_; }

  friend bool operator==(const VorlakenBackupArtifactReferenceV1&,
                         const VorlakenBackupArtifactReferenceV1&) = default;

 private:
  std::vector<std::uint8_t> identifier_;
  std::uint64_t frameByteCount_;
  std::vector<std::uint8_t> frameSHA256_;
  std::uint64_t plaintextByteCount_;
  std::vector<std::uint8_t> plaintextSHA256_;
};

}  // namespace vorlaken
