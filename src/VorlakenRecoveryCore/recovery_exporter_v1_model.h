#pragma once

// The exporter's in-memory view of one authenticated snapshot: the export model (records split
// by kind, each list in a fixed order), the resource plan (one file per resource, in restore
// order, under a unique name), the outcome of restoring one resource, and the two documents an
// export carries. Pure computations over values; nothing here touches a file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "VorlakenCore/backup_format_v1.h"
#include "VorlakenCore/json_text_writer.h"
#include "VorlakenCryptoPrimitives/backup_manifest_record_v1.h"
#include "VorlakenRecoveryCore/recovery_authenticated_snapshot_v1.h"
#include "VorlakenRecoveryCore/recovery_exporter_v1.h"
#include "VorlakenRecoveryCore/recovery_exporter_v1_error.h"

namespace vorlaken::VorlakenRecoveryExporterV1 {

using Identifier = std::vector<std::uint8_t>;

// The model views the records it was built from, which must outlive it: holding one copy of a
// snapshot's records keeps an export within the memory its inspection needed.
struct ExportModel {
  std::vector<const VorlakenBackupPayloadKeyRecordV1*> payloadKeys;       // ascending identifier
  std::vector<const VorlakenBackupMediaItemRecordV1*> items;              // ascending identifier
  std::vector<const VorlakenBackupMediaResourceRecordV1*> resources;      // ascending identifier
  std::vector<const VorlakenBackupAlbumFolderRecordV1*> folders;          // ascending identifier
  std::vector<const VorlakenBackupAlbumRecordV1*> albums;                 // ascending identifier
  std::vector<const VorlakenBackupAlbumMembershipRecordV1*> memberships;  // album, then item
  std::vector<const VorlakenBackupTombstoneRecordV1*> tombstones;  // ascending item identifier
};

// Compares the records, not where they are.
bool operator==(const ExportModel& a, const ExportModel& b);

// The payload-key record of `identifier` among the model's keys, or null.
const VorlakenBackupPayloadKeyRecordV1* findPayloadKey(
    const std::vector<const VorlakenBackupPayloadKeyRecordV1*>& payloadKeys,
    std::span<const std::uint8_t> identifier);

struct PlannedResource {
  // Never null: records of the model the plan was made from.
  const VorlakenBackupMediaItemRecordV1* item = nullptr;
  const VorlakenBackupMediaResourceRecordV1* resource = nullptr;
  std::string relativePath;  // "All Items/" + file name
};

// Compares the records, not where they are.
bool operator==(const PlannedResource& a, const PlannedResource& b);

enum class ResourceFailureReason : std::uint8_t {
  missingPayload,
  unreadablePayload,
  payloadIntegrityFailure,
};

// "missing-payload", "unreadable-payload", "payload-integrity-failure".
std::string_view rawValue(ResourceFailureReason reason) noexcept;
// The reason whose string is `text`; nothing for any other text.
std::optional<ResourceFailureReason> resourceFailureReasonFromRawValue(
    std::string_view text) noexcept;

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

// One outcome per planned resource, in plan order.
using ResourceOutcomes = std::vector<ResourceOutcome>;

// The most manifest records, of all kinds together, that one export takes on.
inline constexpr std::size_t maximumExportRecordCount = 2'000'000;

// Splits the snapshot's records by kind and sorts every list. Throws integrityFailure for a
// repeated payload key, then resourceLimitExceeded (value: the limit) for more than
// maximumExportRecordCount records. The model points into `records`.
ExportModel exportModel(const std::vector<VorlakenBackupManifestRecordV1>& records);
ExportModel exportModel(std::vector<VorlakenBackupManifestRecordV1>&& records) = delete;

// One entry per resource, items in model order, each item's resources in listed order, with
// collision-free names. Throws integrityFailure when a listed resource is missing, names another
// item, is listed twice or by no item, or has no usable name; resourceLimitExceeded when no free
// numbered name is found.
std::vector<PlannedResource> resourcePlan(const ExportModel& model);

// File names of restored resources: at most this many UTF-8 bytes of stem, this many characters
// of extension, and this extension when the type gives none.
inline constexpr std::size_t maximumStemUTF8ByteCount = 180;
inline constexpr std::size_t maximumExtensionCharacterCount = 16;
inline constexpr std::string_view fallbackExtension = "bin";

// The name a resource's file would have on its own: the item's original name made safe for
// common file systems (forbidden characters replaced, device names escaped, the stem cut to
// maximumStemUTF8ByteCount on a character boundary), the role appended when the item has
// several resources, and an extension that agrees with the resource's type. A stem that is empty,
// or that the cut leaves empty, is the kind's default ("Photo", "Video"). Throws
// integrityFailure when the extension comes out empty.
std::string preferredFilename(const VorlakenBackupMediaItemRecordV1& item,
                              const VorlakenBackupMediaResourceRecordV1& resource,
                              bool hasMultipleResources);

// The longest prefix of whole user-perceived characters (extended grapheme clusters) whose UTF-8
// length is within the budget. Never fails.
std::string truncated(std::string_view text, std::size_t maximumUTF8ByteCount);

// `preferredName` when no name handed out so far equals it under case-and-diacritic folding,
// otherwise its first free numbered form ("x-2.jpg", "x-3.jpg", ...). Records the folded name in
// `usedNames` and the next number to try in `nextSuffixByName`. Throws resourceLimitExceeded
// (value: the budget) when `maximumAttempts` numbers were all taken.
std::string collisionSafeName(const std::string& preferredName, std::int64_t maximumAttempts,
                              std::set<std::string>& usedNames,
                              std::map<std::string, std::int64_t>& nextSuffixByName);

// Identifiers in documents: two lowercase hexadecimal digits per byte.
std::string hex(std::span<const std::uint8_t> bytes);

// The library mapping document ("library-mapping.json"): what the snapshot held besides the
// media bytes, where each resource's file was placed, and whether it was restored. Optional
// fields are left out of the document when they hold no value.
struct MappingV1 {
  struct Folder {
    std::string identifier;
    std::optional<std::string> parentIdentifier;
    std::string name;
    std::int64_t manualPosition = 0;

    friend bool operator==(const Folder&, const Folder&) = default;
  };

  struct Album {
    std::string identifier;
    std::optional<std::string> parentFolderIdentifier;
    std::string name;
    std::optional<std::string> coverItemIdentifier;
    std::string sortMode;
    bool manualOrderEnabled = false;
    std::int64_t manualPosition = 0;

    friend bool operator==(const Album&, const Album&) = default;
  };

  struct Membership {
    std::string albumIdentifier;
    std::string itemIdentifier;
    std::int64_t manualPosition = 0;
    std::int64_t addedAtUTCMilliseconds = 0;

    friend bool operator==(const Membership&, const Membership&) = default;
  };

  struct Resource {
    std::string identifier;
    std::string role;
    std::string originalUTI;
    std::uint64_t plaintextByteCount = 0;
    std::optional<std::uint64_t> pixelWidth;
    std::optional<std::uint64_t> pixelHeight;
    std::optional<double> durationSeconds;
    std::string expectedPlaintextSHA256;
    std::string plannedRelativePath;
    bool recovered = false;
    std::optional<std::string> recoveredSHA256;

    friend bool operator==(const Resource&, const Resource&) = default;
  };

  struct Item {
    std::string identifier;
    std::string kind;
    std::int64_t displayDateUTCMilliseconds = 0;
    std::optional<std::int64_t> displayTimeZoneSeconds;
    std::string dateSource;
    std::int64_t importDateUTCMilliseconds = 0;
    std::string originalFilename;
    bool favorite = false;
    std::string lifecycle;
    std::optional<std::int64_t> trashDateUTCMilliseconds;
    std::string sourceType;
    std::string status;  // "recovered", "partially-recovered" or "unavailable"
    std::vector<Resource> resources;

    friend bool operator==(const Item&, const Item&) = default;
  };

  struct Tombstone {
    std::string itemIdentifier;
    std::int64_t deletedAtUTCMilliseconds = 0;
    std::vector<std::string> resourceIdentifiers;

    friend bool operator==(const Tombstone&, const Tombstone&) = default;
  };

  std::string schemaIdentifier = "com.vorlaken.recovery.export-mapping.v1";
  std::string backupFormatIdentifier{VorlakenBackupFormatV1::canonicalFormatIdentifier};
  std::int64_t backupFormatVersion =
      static_cast<std::int64_t>(VorlakenBackupFormatV1::formatVersion);
  std::string selectedCommitIdentifier;
  std::string selectedSnapshotIdentifier;
  std::int64_t snapshotCreatedAtUTCMilliseconds = 0;
  std::string folderStrategy = "all-items-once-album-mapping";
  std::vector<Folder> folders;
  std::vector<Album> albums;
  std::vector<Membership> memberships;
  std::vector<Item> items;
  std::vector<Tombstone> tombstones;

  friend bool operator==(const MappingV1&, const MappingV1&) = default;
};

// The same keys read back, optional keys allowed to be missing. Throws integrityFailure for a
// document of another shape.
MappingV1 mappingFromJSON(const nlohmann::json& document);

// The recovery report document ("recovery-report.json"): how the export went and one failure per
// issue met, in plan order. A plain value; the export writer fills it.
struct ReportV1 {
  struct Failure {
    std::string itemIdentifier;
    std::string resourceIdentifier;
    std::optional<std::string> payloadArtifactIdentifier;
    ResourceFailureReason reason = ResourceFailureReason::payloadIntegrityFailure;

    friend bool operator==(const Failure&, const Failure&) = default;
  };

  std::string schemaIdentifier = "com.vorlaken.recovery.export-report.v1";
  std::string status;  // "completed" or "completed-with-issues"
  std::string selectedCommitIdentifier;
  std::string selectedSnapshotIdentifier;
  std::int64_t totalItemCount = 0;
  std::int64_t recoveredItemCount = 0;
  std::int64_t totalResourceCount = 0;
  std::int64_t recoveredResourceCount = 0;
  std::int64_t failedResourceCount = 0;
  std::vector<Failure> failures;

  friend bool operator==(const ReportV1&, const ReportV1&) = default;
};

// The same keys read back, `payloadArtifactIdentifier` allowed to be missing. Throws
// integrityFailure for a document of another shape or an unknown reason.
ReportV1 reportFromJSON(const nlohmann::json& document);

// Finds a planned resource by its resource identifier; the outcome of the entry at position p
// is outcomes[p]. Holds one position per entry rather than a copy of each identifier.
class PlanIndex {
 public:
  // Throws integrityFailure when the plan holds a resource identifier twice.
  explicit PlanIndex(const std::vector<PlannedResource>& plan);

  // The position of the entry planned for `identifier`, or nothing.
  std::optional<std::size_t> find(std::span<const std::uint8_t> identifier) const;

 private:
  const std::vector<PlannedResource>& plan_;
  std::vector<std::size_t> positions_;  // ascending by the entries' resource identifiers
};

// How an export went, from one outcome per planned resource: the status and the five counts of
// the export's result (which the report and the command's document show); where the export is
// and what it restored are left for the writer to fill in.
VorlakenRecoveryExportResultV1 exportSummary(const ExportModel& model,
                                             const std::vector<PlannedResource>& plan,
                                             const ResourceOutcomes& outcomes,
                                             const PlanIndex& index);

// Writes the library mapping document ("library-mapping.json") record by record, in the
// MappingV1 layout with keys in ascending order. Throws integrityFailure when a listed resource
// has no planned entry or no outcome, and VorlakenJSONTextWriterError for a text that is not
// UTF-8.
void writeMapping(VorlakenJSONTextWriter& out,
                  const VorlakenRecoveryAuthenticatedSnapshotV1& selected, const ExportModel& model,
                  const std::vector<PlannedResource>& plan, const ResourceOutcomes& outcomes,
                  const PlanIndex& index);

// Writes the recovery report document ("recovery-report.json"): the summary, then one failure per
// issue in plan order, each resource's issues in the order found.
void writeReport(VorlakenJSONTextWriter& out,
                 const VorlakenRecoveryAuthenticatedSnapshotV1& selected,
                 const VorlakenRecoveryExportResultV1& summary,
                 const std::vector<PlannedResource>& plan, const ResourceOutcomes& outcomes);

}  // namespace vorlaken::VorlakenRecoveryExporterV1
