#pragma once

// The exporter's in-memory view of one authenticated snapshot: the export model (records split
// by kind, each list in a fixed order), the resource plan (one file per resource, in restore
// order, under a unique name), the outcome of restoring one resource, and the two documents an
// export carries. Pure computations over values; nothing here touches a file.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "VorlakenCryptoPrimitives/backup_manifest_record_v1.h"
#include "VorlakenRecoveryCore/recovery_authenticated_snapshot_v1.h"
#include "VorlakenRecoveryCore/recovery_exporter_v1_error.h"

namespace vorlaken::VorlakenRecoveryExporterV1 {

using Identifier = std::vector<std::uint8_t>;

struct ExportModel {
  std::map<Identifier, VorlakenBackupPayloadKeyRecordV1> payloadKeys;
  std::vector<VorlakenBackupMediaItemRecordV1> items;              // ascending identifier
  std::vector<VorlakenBackupMediaResourceRecordV1> resources;      // ascending identifier
  std::vector<VorlakenBackupAlbumFolderRecordV1> folders;          // ascending identifier
  std::vector<VorlakenBackupAlbumRecordV1> albums;                 // ascending identifier
  std::vector<VorlakenBackupAlbumMembershipRecordV1> memberships;  // album, then item
  std::vector<VorlakenBackupTombstoneRecordV1> tombstones;         // ascending item identifier
};

struct PlannedResource {
  VorlakenBackupMediaItemRecordV1 item;
  VorlakenBackupMediaResourceRecordV1 resource;
  std::string relativePath;  // "All Items/" + file name
};

enum class ResourceFailureReason : std::uint8_t {
  missingPayload,
  unreadablePayload,
  payloadIntegrityFailure,
};

// "missing-payload", "unreadable-payload", "payload-integrity-failure".
std::string_view rawValue(ResourceFailureReason reason) noexcept;

struct ResourceIssue {
  std::optional<Identifier> payloadArtifactIdentifier;
  ResourceFailureReason reason = ResourceFailureReason::payloadIntegrityFailure;

  friend bool operator==(const ResourceIssue&, const ResourceIssue&) = default;
};

struct ResourceOutcome {
  std::optional<std::array<std::uint8_t, 32>> recoveredSHA256;
  std::vector<ResourceIssue> issues;

  bool isRecovered() const noexcept { return recoveredSHA256.has_value() && issues.empty(); }
  friend bool operator==(const ResourceOutcome&, const ResourceOutcome&) = default;
};

using ResourceOutcomes = std::map<Identifier, ResourceOutcome>;

// Splits the snapshot's records by kind and sorts every list. Throws integrityFailure for a
// repeated payload key, resourceLimitExceeded above 2,000,000 records.
ExportModel exportModel(const std::vector<VorlakenBackupManifestRecordV1>& records);

// One entry per resource, items in model order, each item's resources in listed order, with
// collision-free names. Throws integrityFailure or resourceLimitExceeded.
std::vector<PlannedResource> resourcePlan(const ExportModel& model);

// File names of restored resources.
std::string preferredFilename(const VorlakenBackupMediaItemRecordV1& item,
                              const VorlakenBackupMediaResourceRecordV1& resource,
                              bool hasMultipleResources);
std::string truncated(std::string_view text, std::size_t maximumUTF8ByteCount);
std::string collisionSafeName(const std::string& preferredName, std::int64_t maximumAttempts,
                              std::set<std::string>& usedNames,
                              std::map<std::string, std::int64_t>& nextSuffixByName);

// Identifiers in documents: two lowercase hexadecimal digits per byte.
std::string hex(std::span<const std::uint8_t> bytes);

// The library mapping document ("library-mapping.json"), built once after the last resource.
// Throws integrityFailure.
struct MappingV1;  // defined in full beside this declaration when the mapping is built
MappingV1 mapping(const VorlakenRecoveryAuthenticatedSnapshotV1& selected, const ExportModel& model,
                  const std::vector<PlannedResource>& plan, const ResourceOutcomes& outcomes);
nlohmann::json toJSON(const MappingV1& mapping);

// The recovery report document ("recovery-report.json").
struct ReportV1 {
  struct Failure {
    std::string itemIdentifier;
    std::string resourceIdentifier;
    std::optional<std::string> payloadArtifactIdentifier;
    ResourceFailureReason reason = ResourceFailureReason::payloadIntegrityFailure;
  };

  std::string schemaIdentifier = "com.vorlaken.recovery.export-report.v1";
  std::string status;
  std::string selectedCommitIdentifier;
  std::string selectedSnapshotIdentifier;
  std::int64_t totalItemCount = 0;
  std::int64_t recoveredItemCount = 0;
  std::int64_t totalResourceCount = 0;
  std::int64_t recoveredResourceCount = 0;
  std::int64_t failedResourceCount = 0;
  std::vector<Failure> failures;
};

nlohmann::json toJSON(const ReportV1& report);

}  // namespace vorlaken::VorlakenRecoveryExporterV1
