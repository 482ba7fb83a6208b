#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "VorlakenRecoveryTool/recovery_tool_backend.h"

namespace vorlaken {

// The JSON documents the tool prints on success. Each is written with its keys in byte order at
// every level (nlohmann::json keeps objects in a std::map); an absent optional is left out, never
// written as null.

inline constexpr std::string_view inspectionDocumentSchemaIdentifier =
    "com.vorlaken.recovery.cli-inspection.v1";
inline constexpr std::string_view exportDocumentSchemaIdentifier =
    "com.vorlaken.recovery.cli-export.v1";

struct CountsDocument {
  std::uint64_t items = 0;
  std::uint64_t resources = 0;
  std::uint64_t folders = 0;
  std::uint64_t albums = 0;
  std::uint64_t memberships = 0;
  std::uint64_t tombstones = 0;
};

struct PayloadEvidenceDocument {
  bool complete = false;
  std::int64_t requiredFileCount = 0;
  std::int64_t matchingFileCount = 0;
  std::int64_t missingFileCount = 0;
  std::int64_t mismatchedFileCount = 0;
  std::int64_t unreadableFileCount = 0;
};

struct SnapshotDocument {
  std::string selectionCode;
  std::int64_t createdAtUTCMilliseconds = 0;
  std::uint64_t writerEpoch = 0;
  std::uint64_t generation = 0;
  bool retainedTip = false;
  CountsDocument counts;
  std::uint64_t logicalPlaintextByteCount = 0;
  std::uint64_t encryptedPayloadByteCount = 0;
  PayloadEvidenceDocument payloadFileEvidence;
};

struct BranchDocument {
  std::string tipSelectionCode;
  // Root first, tip last.
  std::vector<std::string> snapshotSelectionCodes;
};

struct InspectionDocument {
  std::string schemaIdentifier{inspectionDocumentSchemaIdentifier};
  std::string formatIdentifier;
  std::uint64_t formatVersion = 0;
  std::string unlockedFactor;
  std::string branchDisposition;
  // Only for "canonicalized-branches".
  std::optional<std::string> canonicalTipSelectionCode;
  std::int64_t authenticatedCommitCount = 0;
  std::int64_t authenticatedHeadCount = 0;
  std::uint64_t maximumWriterEpoch = 0;
  std::vector<BranchDocument> preservedBranches;
  std::vector<SnapshotDocument> snapshots;
};

// Filled by the export command.
struct ExportDocument {
  std::string schemaIdentifier{exportDocumentSchemaIdentifier};
  // "completed" or "completed-with-issues".
  std::string status;
  std::string selectedSnapshotCode;
  std::int64_t totalItemCount = 0;
  std::int64_t recoveredItemCount = 0;
  std::int64_t totalResourceCount = 0;
  std::int64_t recoveredResourceCount = 0;
  std::int64_t failedResourceCount = 0;
};

void to_json(nlohmann::json& json, const CountsDocument& document);
void to_json(nlohmann::json& json, const PayloadEvidenceDocument& document);
void to_json(nlohmann::json& json, const SnapshotDocument& document);
void to_json(nlohmann::json& json, const BranchDocument& document);
void to_json(nlohmann::json& json, const InspectionDocument& document);
void to_json(nlohmann::json& json, const ExportDocument& document);

// "canonicalized-branches", "no-published-head", "single-branch" or "unresolved-fork".
std::string_view dispositionText(RecoveryToolBranchDisposition::Kind kind) noexcept;

// The inspection document: snapshots sorted by commit identifier and branches by tip (stable,
// unsigned byte-wise), every commit named only by its selection code.
InspectionDocument inspectionDocument(const RecoveryToolInspection& inspection);

}  // namespace vorlaken
