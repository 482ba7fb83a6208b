#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "VorlakenCryptoPrimitives/backup_manifest_counts_v1.h"
#include "VorlakenCryptoPrimitives/backup_manifest_record_v1.h"

namespace vorlaken {

class VorlakenBackupManifestSemanticSummaryV1;

// Callers reach the validation through VorlakenBackupManifestRecordCodecV1::validateAndSummarize.
namespace VorlakenBackupManifestSemanticValidatorV1 {
VorlakenBackupManifestSemanticSummaryV1 validateAndSummarize(
    std::span<const VorlakenBackupManifestRecordV1> records,
    std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier, std::span<const std::uint8_t> bpmk);
}  // namespace VorlakenBackupManifestSemanticValidatorV1

// What the semantic validation of a whole manifest found: the records of each kind, the total
// plaintext of all resources, the total size of the payload files the manifest needs (each file
// once), and the digest naming exactly that set of payload files with their sizes, digests and
// keys. Only the validation makes one.
class VorlakenBackupManifestSemanticSummaryV1 {
 public:
  const VorlakenBackupManifestCountsV1& counts() const noexcept { return counts_; }
  std::uint64_t logicalPlaintextByteCount() const noexcept { return logicalPlaintextByteCount_; }
  std::uint64_t encryptedPayloadByteCount() const noexcept { return encryptedPayloadByteCount_; }
  const std::vector<std::uint8_t>& requiredPayloadSetSHA256() const noexcept {
    return requiredPayloadSetSHA256_;
  }

  friend bool operator==(const VorlakenBackupManifestSemanticSummaryV1&,
                         const VorlakenBackupManifestSemanticSummaryV1&) = default;

 private:
  VorlakenBackupManifestSemanticSummaryV1(VorlakenBackupManifestCountsV1 counts,
                                          std::uint64_t logicalPlaintextByteCount,
                                          std::uint64_t encryptedPayloadByteCount,
                                          std::vector<std::uint8_t> requiredPayloadSetSHA256)
      : counts_(counts),
        logicalPlaintextByteCount_(logicalPlaintextByteCount),
        encryptedPayloadByteCount_(encryptedPayloadByteCount),
        requiredPayloadSetSHA256_(std::move(requiredPayloadSetSHA256)) {}

  friend VorlakenBackupManifestSemanticSummaryV1
  VorlakenBackupManifestSemanticValidatorV1::validateAndSummarize(
      std::span<const VorlakenBackupManifestRecordV1> records,
      std::span<const std::uint8_t> packageIdentifier,
      std::span<const std::uint8_t> libraryDomainIdentifier, std::span<const std::uint8_t> bpmk);

  VorlakenBackupManifestCountsV1 counts_;
  std::uint64_t logicalPlaintextByteCount_;
  std::uint64_t encryptedPayloadByteCount_;
  std::vector<std::uint8_t> requiredPayloadSetSHA256_;
};

}  // namespace vorlaken
