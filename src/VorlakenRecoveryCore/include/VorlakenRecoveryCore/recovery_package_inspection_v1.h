#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "VorlakenCryptoPrimitives/backup_manifest_counts_v1.h"
#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

// What the package inspector hands back. Every value is built once by the inspector and only read
// afterwards; identifiers are 16 bytes and digests 32 (the inspector's precondition, asserted).

// The factor that unlocked the package master key.
enum class VorlakenRecoveryPortableFactorV1 : std::uint8_t { backupPassphrase, recoveryKey };

// The budget one inspection may spend authenticating manifests: plaintext bytes of manifest roots
// and sections, and declared manifest records. Zero is a valid limit that every non-empty
// manifest exceeds.
class VorlakenRecoveryInspectionLimitsV1 {
 public:
  constexpr VorlakenRecoveryInspectionLimitsV1(std::uint64_t maximumManifestPlaintextByteCount,
                                               std::uint64_t maximumManifestRecordCount) noexcept
      : maximumManifestPlaintextByteCount_(maximumManifestPlaintextByteCount),
        maximumManifestRecordCount_(maximumManifestRecordCount) {}

  // 256 MiB of manifest plaintext and 1,000,000 records: the limits of every inspection the
  // system makes.
  static const VorlakenRecoveryInspectionLimitsV1 production;

  constexpr std::uint64_t maximumManifestPlaintextByteCount() const noexcept {
    return maximumManifestPlaintextByteCount_;
  }
  constexpr std::uint64_t maximumManifestRecordCount() const noexcept {
    return maximumManifestRecordCount_;
  }

  friend constexpr bool operator==(const VorlakenRecoveryInspectionLimitsV1&,
                                   const VorlakenRecoveryInspectionLimitsV1&) = default;

 private:
  std::uint64_t maximumManifestPlaintextByteCount_;
  std::uint64_t maximumManifestRecordCount_;
};

inline constexpr VorlakenRecoveryInspectionLimitsV1 VorlakenRecoveryInspectionLimitsV1::production{
    268'435'456, 1'000'000};

// How the payload files one snapshot requires were found. Each required file (by artifact
// identifier) is counted once, under exactly one outcome.
class VorlakenRecoveryPayloadFileEvidenceV1 {
 public:
  constexpr VorlakenRecoveryPayloadFileEvidenceV1() noexcept = default;
  constexpr VorlakenRecoveryPayloadFileEvidenceV1(std::int64_t requiredFileCount,
                                                  std::int64_t matchingFileCount,
                                                  std::int64_t missingFileCount,
                                                  std::int64_t mismatchedFileCount,
                                                  std::int64_t unreadableFileCount) noexcept
      : requiredFileCount_(requiredFileCount),
        matchingFileCount_(matchingFileCount),
        missingFileCount_(missingFileCount),
        mismatchedFileCount_(mismatchedFileCount),
        unreadableFileCount_(unreadableFileCount) {}

  // Distinct pack segments and chunks the snapshot's resource records name.
  constexpr std::int64_t requiredFileCount() const noexcept { return requiredFileCount_; }
  // Regular files of the expected size and digest.
  constexpr std::int64_t matchingFileCount() const noexcept { return matchingFileCount_; }
  // Paths that do not exist.
  constexpr std::int64_t missingFileCount() const noexcept { return missingFileCount_; }
  // Not a regular file, wrong size or wrong digest.
  constexpr std::int64_t mismatchedFileCount() const noexcept { return mismatchedFileCount_; }
  // Any other failure, a symbolic link or a file that changed while hashed included.
  constexpr std::int64_t unreadableFileCount() const noexcept { return unreadableFileCount_; }

  // Every required file matched and no other outcome occurred.
  constexpr bool isComplete() const noexcept {
    return matchingFileCount_ == requiredFileCount_ && missingFileCount_ == 0 &&
           mismatchedFileCount_ == 0 && unreadableFileCount_ == 0;
  }

  friend constexpr bool operator==(const VorlakenRecoveryPayloadFileEvidenceV1&,
                                   const VorlakenRecoveryPayloadFileEvidenceV1&) = default;

 private:
  std::int64_t requiredFileCount_ = 0;
  std::int64_t matchingFileCount_ = 0;
  std::int64_t missingFileCount_ = 0;
  std::int64_t mismatchedFileCount_ = 0;
  std::int64_t unreadableFileCount_ = 0;
};

// One authenticated commit and its snapshot. Two commits naming the same snapshot get preflights
// that differ only in the commit fields.
class VorlakenRecoverySnapshotPreflightV1 {
 public:
  VorlakenRecoverySnapshotPreflightV1(std::vector<std::uint8_t> commitIdentifier,
                                      std::vector<std::uint8_t> snapshotIdentifier,
                                      std::int64_t createdAtUTCMilliseconds,
                                      std::uint64_t writerEpoch, std::uint64_t generation,
                                      bool isRetainedTip, VorlakenBackupManifestCountsV1 counts,
                                      std::uint64_t logicalPlaintextByteCount,
                                      std::uint64_t encryptedPayloadByteCount,
                                      VorlakenRecoveryPayloadFileEvidenceV1 payloadFileEvidence);

  const std::vector<std::uint8_t>& commitIdentifier() const noexcept { return commitIdentifier_; }
  const std::vector<std::uint8_t>& snapshotIdentifier() const noexcept {
    return snapshotIdentifier_;
  }
  std::int64_t createdAtUTCMilliseconds() const noexcept { return createdAtUTCMilliseconds_; }
  std::uint64_t writerEpoch() const noexcept { return writerEpoch_; }
  // 0 for a root commit.
  std::uint64_t generation() const noexcept { return generation_; }
  // One of the commit-graph scan's retained tips.
  bool isRetainedTip() const noexcept { return isRetainedTip_; }
  const VorlakenBackupManifestCountsV1& counts() const noexcept { return counts_; }
  std::uint64_t logicalPlaintextByteCount() const noexcept { return logicalPlaintextByteCount_; }
  std::uint64_t encryptedPayloadByteCount() const noexcept { return encryptedPayloadByteCount_; }
  const VorlakenRecoveryPayloadFileEvidenceV1& payloadFileEvidence() const noexcept {
    return payloadFileEvidence_;
  }

  friend bool operator==(const VorlakenRecoverySnapshotPreflightV1&,
                         const VorlakenRecoverySnapshotPreflightV1&) = default;

 private:
  std::vector<std::uint8_t> commitIdentifier_;
  std::vector<std::uint8_t> snapshotIdentifier_;
  std::int64_t createdAtUTCMilliseconds_;
  std::uint64_t writerEpoch_;
  std::uint64_t generation_;
  bool isRetainedTip_;
  VorlakenBackupManifestCountsV1 counts_;
  std::uint64_t logicalPlaintextByteCount_;
  std::uint64_t encryptedPayloadByteCount_;
  VorlakenRecoveryPayloadFileEvidenceV1 payloadFileEvidence_;
};

// One retained tip and the preflights of its parent chain, root first, tip last.
class VorlakenRecoveryPreservedBranchV1 {
 public:
  VorlakenRecoveryPreservedBranchV1(std::vector<std::uint8_t> tipCommitIdentifier,
                                    std::vector<VorlakenRecoverySnapshotPreflightV1> snapshots);

  const std::vector<std::uint8_t>& tipCommitIdentifier() const noexcept {
    return tipCommitIdentifier_;
  }
  const std::vector<VorlakenRecoverySnapshotPreflightV1>& snapshots() const noexcept {
    return snapshots_;
  }

  friend bool operator==(const VorlakenRecoveryPreservedBranchV1&,
                         const VorlakenRecoveryPreservedBranchV1&) = default;

 private:
  std::vector<std::uint8_t> tipCommitIdentifier_;
  std::vector<VorlakenRecoverySnapshotPreflightV1> snapshots_;
};

// How the package's retained tips relate.
class VorlakenRecoveryBranchDispositionV1 {
 public:
  enum class Kind : std::uint8_t {
    // Several retained tips, one of which acknowledges all the others.
    canonicalizedBranches,
    // No head, so no tip.
    noPublishedHead,
    // Exactly one retained tip.
    singleBranch,
    // Several retained tips and no single one acknowledges all the others.
    unresolvedFork,
  };

  static VorlakenRecoveryBranchDispositionV1 canonicalizedBranches(
      std::vector<std::uint8_t> canonicalTipIdentifier);
  static VorlakenRecoveryBranchDispositionV1 noPublishedHead() noexcept;
  static VorlakenRecoveryBranchDispositionV1 singleBranch() noexcept;
  static VorlakenRecoveryBranchDispositionV1 unresolvedFork() noexcept;

  Kind kind() const noexcept { return kind_; }
  // The commit identifier of the canonical tip for canonicalizedBranches; empty otherwise.
  const std::vector<std::uint8_t>& canonicalTipIdentifier() const noexcept {
    return canonicalTipIdentifier_;
  }

  friend bool operator==(const VorlakenRecoveryBranchDispositionV1&,
                         const VorlakenRecoveryBranchDispositionV1&) = default;

 private:
  VorlakenRecoveryBranchDispositionV1(Kind kind,
                                      std::vector<std::uint8_t> canonicalTipIdentifier) noexcept
      : kind_(kind), canonicalTipIdentifier_(std::move(canonicalTipIdentifier)) {}

  Kind kind_;
  std::vector<std::uint8_t> canonicalTipIdentifier_;
};

// The result of one inspection.
class VorlakenRecoveryPackageInspectionV1 {
 public:
  VorlakenRecoveryPackageInspectionV1(
      std::vector<std::uint8_t> packageIdentifier,
      std::vector<std::uint8_t> libraryDomainIdentifier, std::string formatIdentifier,
      std::uint64_t formatVersion, VorlakenRecoveryPortableFactorV1 unlockedFactor,
      VorlakenRecoveryBranchDispositionV1 branchDisposition,
      std::vector<VorlakenRecoveryPreservedBranchV1> preservedBranches,
      std::vector<VorlakenRecoverySnapshotPreflightV1> authenticatedSnapshots,
      std::int64_t authenticatedCommitCount, std::int64_t authenticatedHeadCount,
      std::uint64_t maximumWriterEpoch, std::vector<std::uint8_t> keyEnvelopeSetSHA256);

  // From the package's format header.
  const std::vector<std::uint8_t>& packageIdentifier() const noexcept { return packageIdentifier_; }
  // From the key-envelope set.
  const std::vector<std::uint8_t>& libraryDomainIdentifier() const noexcept {
    return libraryDomainIdentifier_;
  }
  // "com.vorlaken.backup.v1".
  const std::string& formatIdentifier() const noexcept { return formatIdentifier_; }
  // Always 1.
  std::uint64_t formatVersion() const noexcept { return formatVersion_; }
  VorlakenRecoveryPortableFactorV1 unlockedFactor() const noexcept { return unlockedFactor_; }
  const VorlakenRecoveryBranchDispositionV1& branchDisposition() const noexcept {
    return branchDisposition_;
  }
  // One per retained tip, ascending by tip commit identifier; empty without a head.
  const std::vector<VorlakenRecoveryPreservedBranchV1>& preservedBranches() const noexcept {
    return preservedBranches_;
  }
  // One per commit file, ascending by commit identifier.
  const std::vector<VorlakenRecoverySnapshotPreflightV1>& authenticatedSnapshots() const noexcept {
    return authenticatedSnapshots_;
  }
  std::int64_t authenticatedCommitCount() const noexcept { return authenticatedCommitCount_; }
  std::int64_t authenticatedHeadCount() const noexcept { return authenticatedHeadCount_; }
  // The largest writer epoch of all commits; 0 without commits.
  std::uint64_t maximumWriterEpoch() const noexcept { return maximumWriterEpoch_; }
  // SHA-256 of the bytes of `key-envelopes.cbor`.
  const std::vector<std::uint8_t>& keyEnvelopeSetSHA256() const noexcept {
    return keyEnvelopeSetSHA256_;
  }

  friend bool operator==(const VorlakenRecoveryPackageInspectionV1&,
                         const VorlakenRecoveryPackageInspectionV1&) = default;

 private:
  std::vector<std::uint8_t> packageIdentifier_;
  std::vector<std::uint8_t> libraryDomainIdentifier_;
  std::string formatIdentifier_;
  std::uint64_t formatVersion_;
  VorlakenRecoveryPortableFactorV1 unlockedFactor_;
  VorlakenRecoveryBranchDispositionV1 branchDisposition_;
  std::vector<VorlakenRecoveryPreservedBranchV1> preservedBranches_;
  std::vector<VorlakenRecoverySnapshotPreflightV1> authenticatedSnapshots_;
  std::int64_t authenticatedCommitCount_;
  std::int64_t authenticatedHeadCount_;
  std::uint64_t maximumWriterEpoch_;
  std::vector<std::uint8_t> keyEnvelopeSetSHA256_;
};

// The one error every public operation of the package inspector throws. No payload and no
// message text: the command line maps each case to its own message by position.
enum class VorlakenRecoveryPackageInspectorV1ErrorCode : std::uint8_t {
  // Not a valid package for read-only recovery, its key-envelope file missing, unreadable or
  // invalid, or the envelope set bound to another package.
  invalidPackage,
  // The credential did not unlock the package master key.
  unlockFailed,
  // Reading the package failed for a reason other than absence, a symbolic link or too many
  // entries.
  packageUnavailable,
  // A listing over 20,000 entries, a graph over the scan's limits, or the manifest budget spent.
  resourceLimitExceeded,
  // Anything that fails authentication or consistency.
  integrityFailure,
};

class VorlakenRecoveryPackageInspectorV1Error final
    : public VorlakenCodedError<VorlakenRecoveryPackageInspectorV1Error,
                                VorlakenRecoveryPackageInspectorV1ErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;
};

}  // namespace vorlaken
