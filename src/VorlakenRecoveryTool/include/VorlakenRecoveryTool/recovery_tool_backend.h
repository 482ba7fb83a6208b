#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "VorlakenCryptoSupport/secure_memory.h"
#include "VorlakenRecoveryCore/recovery_exporter_v1.h"
#include "VorlakenRecoveryCore/recovery_package_inspection_v1.h"
#include "VorlakenRecoveryTool/recovery_tool_credential.h"
#include "VorlakenRecoveryTool/recovery_tool_error.h"

namespace vorlaken {

// The tool's copies of the inspector's values: only what the documents need. Plain data with no
// invariant of their own; the inspector already validated everything they hold.

struct RecoveryToolPayloadEvidence {
  std::int64_t requiredFileCount = 0;
  std::int64_t matchingFileCount = 0;
  std::int64_t missingFileCount = 0;
  std::int64_t mismatchedFileCount = 0;
  std::int64_t unreadableFileCount = 0;

  friend bool operator==(const RecoveryToolPayloadEvidence&,
                         const RecoveryToolPayloadEvidence&) = default;
};

struct RecoveryToolSnapshot {
  std::vector<std::uint8_t> commitIdentifier;
  std::int64_t createdAtUTCMilliseconds = 0;
  std::uint64_t writerEpoch = 0;
  std::uint64_t generation = 0;
  bool isRetainedTip = false;
  std::uint64_t itemCount = 0;
  std::uint64_t resourceCount = 0;
  std::uint64_t folderCount = 0;
  std::uint64_t albumCount = 0;
  std::uint64_t membershipCount = 0;
  std::uint64_t tombstoneCount = 0;
  std::uint64_t logicalPlaintextByteCount = 0;
  std::uint64_t encryptedPayloadByteCount = 0;
  RecoveryToolPayloadEvidence payloadFileEvidence;

  friend bool operator==(const RecoveryToolSnapshot&, const RecoveryToolSnapshot&) = default;
};

// One preserved branch: its tip and the commits from the root to the tip, tip last.
struct RecoveryToolBranch {
  std::vector<std::uint8_t> tipCommitIdentifier;
  std::vector<std::vector<std::uint8_t>> commitIdentifiers;

  friend bool operator==(const RecoveryToolBranch&, const RecoveryToolBranch&) = default;
};

class RecoveryToolBranchDisposition {
 public:
  enum class Kind : std::uint8_t {
    canonicalizedBranches,
    noPublishedHead,
    singleBranch,
    unresolvedFork
  };

  static RecoveryToolBranchDisposition canonicalizedBranches(
      std::vector<std::uint8_t> canonicalTipIdentifier) {
    return RecoveryToolBranchDisposition(Kind::canonicalizedBranches,
                                         std::move(canonicalTipIdentifier));
  }
  static RecoveryToolBranchDisposition noPublishedHead() {
    return RecoveryToolBranchDisposition(Kind::noPublishedHead, {});
  }
  static RecoveryToolBranchDisposition singleBranch() {
    return RecoveryToolBranchDisposition(Kind::singleBranch, {});
  }
  static RecoveryToolBranchDisposition unresolvedFork() {
    return RecoveryToolBranchDisposition(Kind::unresolvedFork, {});
  }

  Kind kind() const noexcept { return kind_; }
  // The canonical tip of canonicalizedBranches; empty for the other kinds.
  const std::vector<std::uint8_t>& canonicalTipIdentifier() const noexcept {
    return canonicalTipIdentifier_;
  }

  friend bool operator==(const RecoveryToolBranchDisposition&,
                         const RecoveryToolBranchDisposition&) = default;

 private:
  RecoveryToolBranchDisposition(Kind kind, std::vector<std::uint8_t> canonicalTipIdentifier)
      : kind_(kind), canonicalTipIdentifier_(std::move(canonicalTipIdentifier)) {}

  Kind kind_;
  std::vector<std::uint8_t> canonicalTipIdentifier_;
};

// The tool's copy of one inspection. The library-domain identifier and the key-envelope digest
// are not carried: no document shows them.
struct RecoveryToolInspection {
  std::vector<std::uint8_t> packageIdentifier;
  std::string formatIdentifier;
  std::uint64_t formatVersion = 0;
  VorlakenRecoveryToolCredentialFactorV1 unlockedFactor;
  RecoveryToolBranchDisposition branchDisposition;
  std::vector<RecoveryToolBranch> branches;
  std::vector<RecoveryToolSnapshot> snapshots;
  std::int64_t authenticatedCommitCount = 0;
  std::int64_t authenticatedHeadCount = 0;
  std::uint64_t maximumWriterEpoch = 0;

  friend bool operator==(const RecoveryToolInspection&, const RecoveryToolInspection&) = default;
};

// Everything the tool does to a package goes through a backend, so the command line can be run
// against a fake one.
class RecoveryToolBackend {
 public:
  virtual ~RecoveryToolBackend() = default;

  // Inspects the package with the credential; throws the error of the layer below unchanged.
  virtual RecoveryToolInspection inspect(const std::filesystem::path& packageURL,
                                         VorlakenRecoveryToolCredentialFactorV1 factor,
                                         std::span<const std::uint8_t> credential) const = 0;

  // Restores the snapshot of the commit into the new directory `destinationURL`, with the same
  // credential; `interruption` lets a signal stop it cleanly. Throws the error of the layer below
  // unchanged.
  virtual VorlakenRecoveryExportResultV1 exportSnapshot(
      const std::filesystem::path& packageURL, VorlakenRecoveryToolCredentialFactorV1 factor,
      std::span<const std::uint8_t> credential,
      std::span<const std::uint8_t> selectedCommitIdentifier,
      const std::filesystem::path& destinationURL,
      VorlakenRecoveryExportInterruption* interruption) const = 0;
};

// The production backend over the package inspector.
class LiveBackend final : public RecoveryToolBackend {
 public:
  // A recovery key is turned into entropy first (its refusal passes through); a passphrase goes
  // to the inspector as raw bytes. The inspector's error passes through unchanged.
  RecoveryToolInspection inspect(const std::filesystem::path& packageURL,
                                 VorlakenRecoveryToolCredentialFactorV1 factor,
                                 std::span<const std::uint8_t> credential) const override;

  // The exporter with the recovery key's entropy (zeroed after the call) or the passphrase bytes
  // as they are. The exporter's error passes through unchanged.
  VorlakenRecoveryExportResultV1 exportSnapshot(
      const std::filesystem::path& packageURL, VorlakenRecoveryToolCredentialFactorV1 factor,
      std::span<const std::uint8_t> credential,
      std::span<const std::uint8_t> selectedCommitIdentifier,
      const std::filesystem::path& destinationURL,
      VorlakenRecoveryExportInterruption* interruption) const override;

  // The 32 bytes of entropy of a 24-word recovery key given as UTF-8 text. Throws
  // RecoveryToolBackendError(invalidCredential) for text that is not UTF-8 or not a valid key;
  // the mnemonic's own error is dropped.
  static SecretKey32 recoveryKey(std::span<const std::uint8_t> credential);

  // The tool's copy of an inspection: only what the documents show.
  static RecoveryToolInspection toolInspection(
      const VorlakenRecoveryPackageInspectionV1& inspection);
};

}  // namespace vorlaken
