#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorlaken {

// The documents `vorlaken-recovery` prints on success, as the desktop program reads them. Both
// are read-only values made only by decoding the captured standard output.
//
// Decoding is a pure function of the bytes. It takes one JSON object (white space around it, such
// as the line feed the program prints after it, is allowed) and demands every field of its type:
// texts are JSON strings, booleans JSON true or false, lists JSON arrays, and integers JSON
// numbers whose value is a whole number in the field's range (1.0 is 1; 1.5, -1 in an unsigned
// field or 2^64 are refused). Keys the type does not know are ignored; nothing is checked beyond
// the types (identifiers, counts and texts are taken as they are). A document that breaks any of
// this anywhere fails whole, with the JSON library's own error: nlohmann::json::parse_error for
// bytes that are not JSON, nlohmann::json::out_of_range for a missing key and
// nlohmann::json::type_error for a value of the wrong type or range.

// The document of "inspect".
class VorlakenRecoveryInspectionDocument {
 public:
  struct Branch {
    std::string tipSelectionCode;
    std::vector<std::string> snapshotSelectionCodes;
  };

  struct Counts {
    std::uint64_t items = 0;
    std::uint64_t resources = 0;
    std::uint64_t folders = 0;
    std::uint64_t albums = 0;
    std::uint64_t memberships = 0;
    std::uint64_t tombstones = 0;
  };

  struct PayloadFileEvidence {
    bool complete = false;
    std::int64_t requiredFileCount = 0;
    std::int64_t matchingFileCount = 0;
    std::int64_t missingFileCount = 0;
    std::int64_t mismatchedFileCount = 0;
    std::int64_t unreadableFileCount = 0;
  };

  // One snapshot; its selection code is its identity in a list.
  struct Snapshot {
    std::string selectionCode;
    std::int64_t createdAtUTCMilliseconds = 0;
    std::uint64_t writerEpoch = 0;
    std::uint64_t generation = 0;
    bool retainedTip = false;
    Counts counts;
    std::uint64_t logicalPlaintextByteCount = 0;
    std::uint64_t encryptedPayloadByteCount = 0;
    PayloadFileEvidence payloadFileEvidence;

    const std::string& id() const noexcept { return selectionCode; }
  };

  // Throws as described at the top of this file.
  static VorlakenRecoveryInspectionDocument decode(std::span<const std::uint8_t> json);

  const std::string& schemaIdentifier() const noexcept { return schemaIdentifier_; }
  const std::string& formatIdentifier() const noexcept { return formatIdentifier_; }
  std::uint64_t formatVersion() const noexcept { return formatVersion_; }
  const std::string& unlockedFactor() const noexcept { return unlockedFactor_; }
  const std::string& branchDisposition() const noexcept { return branchDisposition_; }
  // Nothing when the key is absent or null.
  const std::optional<std::string>& canonicalTipSelectionCode() const noexcept {
    return canonicalTipSelectionCode_;
  }
  std::int64_t authenticatedCommitCount() const noexcept { return authenticatedCommitCount_; }
  std::int64_t authenticatedHeadCount() const noexcept { return authenticatedHeadCount_; }
  std::uint64_t maximumWriterEpoch() const noexcept { return maximumWriterEpoch_; }
  const std::vector<Branch>& preservedBranches() const noexcept { return preservedBranches_; }
  const std::vector<Snapshot>& snapshots() const noexcept { return snapshots_; }

  // The snapshot to preselect for export: nothing for the dispositions "unresolved-fork" and
  // "no-published-head"; else the one snapshot that is a retained tip when exactly one is; else
  // the only snapshot when there is exactly one; else nothing.
  std::optional<std::string> recommendedSnapshotCode() const;

 private:
  VorlakenRecoveryInspectionDocument() = default;

  std::string schemaIdentifier_;
  std::string formatIdentifier_;
  std::uint64_t formatVersion_ = 0;
  std::string unlockedFactor_;
  std::string branchDisposition_;
  std::optional<std::string> canonicalTipSelectionCode_;
  std::int64_t authenticatedCommitCount_ = 0;
  std::int64_t authenticatedHeadCount_ = 0;
  std::uint64_t maximumWriterEpoch_ = 0;
  std::vector<Branch> preservedBranches_;
  std::vector<Snapshot> snapshots_;
};

// The document of "export".
class VorlakenRecoveryExportDocument {
 public:
  // Throws as described at the top of this file.
  static VorlakenRecoveryExportDocument decode(std::span<const std::uint8_t> json);

  const std::string& schemaIdentifier() const noexcept { return schemaIdentifier_; }
  const std::string& status() const noexcept { return status_; }
  const std::string& selectedSnapshotCode() const noexcept { return selectedSnapshotCode_; }
  std::int64_t totalItemCount() const noexcept { return totalItemCount_; }
  std::int64_t recoveredItemCount() const noexcept { return recoveredItemCount_; }
  std::int64_t totalResourceCount() const noexcept { return totalResourceCount_; }
  std::int64_t recoveredResourceCount() const noexcept { return recoveredResourceCount_; }
  std::int64_t failedResourceCount() const noexcept { return failedResourceCount_; }

 private:
  VorlakenRecoveryExportDocument() = default;

  std::string schemaIdentifier_;
  std::string status_;
  std::string selectedSnapshotCode_;
  std::int64_t totalItemCount_ = 0;
  std::int64_t recoveredItemCount_ = 0;
  std::int64_t totalResourceCount_ = 0;
  std::int64_t recoveredResourceCount_ = 0;
  std::int64_t failedResourceCount_ = 0;
};

}  // namespace vorlaken
