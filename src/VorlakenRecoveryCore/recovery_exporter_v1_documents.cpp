#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "recovery_exporter_v1_model.h"

namespace vorlaken {

namespace {

using Error = VorlakenRecoveryExporterV1Error;
using ErrorCode = VorlakenRecoveryExporterV1ErrorCode;
using Json = nlohmann::json;
using Identifier = VorlakenRecoveryExporterV1::Identifier;
using VorlakenRecoveryExporterV1::hex;
using VorlakenRecoveryExporterV1::MappingV1;
using VorlakenRecoveryExporterV1::ReportV1;

std::string_view kindString(VorlakenBackupMediaKindV1 kind) noexcept {
  switch (kind) {
    case VorlakenBackupMediaKindV1::photo:
      return "photo";
    case VorlakenBackupMediaKindV1::video:
      return "video";
    case VorlakenBackupMediaKindV1::livePhoto:
      return "live-photo";
  }
  return "";
}

std::string_view dateSourceString(VorlakenBackupMediaDateSourceV1 source) noexcept {
  switch (source) {
    case VorlakenBackupMediaDateSourceV1::photos:
      return "photos";
    case VorlakenBackupMediaDateSourceV1::embedded:
      return "embedded";
    case VorlakenBackupMediaDateSourceV1::file:
      return "file";
    case VorlakenBackupMediaDateSourceV1::imported:
      return "imported";
    case VorlakenBackupMediaDateSourceV1::camera:
      return "camera";
  }
  return "";
}

std::string_view lifecycleString(VorlakenBackupMediaLifecycleV1 lifecycle) noexcept {
  switch (lifecycle) {
    case VorlakenBackupMediaLifecycleV1::active:
      return "active";
    case VorlakenBackupMediaLifecycleV1::trash:
      return "trash";
  }
  return "";
}

std::string_view sourceTypeString(VorlakenBackupMediaSourceTypeV1 source) noexcept {
  switch (source) {
    case VorlakenBackupMediaSourceTypeV1::photos:
      return "photos";
    case VorlakenBackupMediaSourceTypeV1::files:
      return "files";
    case VorlakenBackupMediaSourceTypeV1::shareExtension:
      return "share-extension";
    case VorlakenBackupMediaSourceTypeV1::privateCamera:
      return "private-camera";
    case VorlakenBackupMediaSourceTypeV1::restore:
      return "restore";
  }
  return "";
}

std::string_view roleString(VorlakenBackupMediaResourceRoleV1 role) noexcept {
  switch (role) {
    case VorlakenBackupMediaResourceRoleV1::primary:
      return "primary";
    case VorlakenBackupMediaResourceRoleV1::pairedVideo:
      return "paired-video";
    case VorlakenBackupMediaResourceRoleV1::original:
      return "original";
    case VorlakenBackupMediaResourceRoleV1::rendered:
      return "rendered";
  }
  return "";
}

std::string_view sortModeString(VorlakenBackupAlbumSortModeV1 mode) noexcept {
  switch (mode) {
    case VorlakenBackupAlbumSortModeV1::manual:
      return "manual";
    case VorlakenBackupAlbumSortModeV1::displayDateAscending:
      return "display-date-ascending";
    case VorlakenBackupAlbumSortModeV1::displayDateDescending:
      return "display-date-descending";
    case VorlakenBackupAlbumSortModeV1::importDateAscending:
      return "import-date-ascending";
    case VorlakenBackupAlbumSortModeV1::importDateDescending:
      return "import-date-descending";
  }
  return "";
}

std::optional<std::string> optionalHex(const std::optional<Identifier>& bytes) {
  if (!bytes) {
    return std::nullopt;
  }
  return hex(*bytes);
}

// Optional fields are left out of a document entirely, never written as null.
template <typename T>
void putOptional(Json& object, const char* key, const std::optional<T>& value) {
  if (value) {
    object[key] = *value;
  }
}

MappingV1::Folder folderObject(const VorlakenBackupAlbumFolderRecordV1& folder) {
  return {hex(folder.identifier()), optionalHex(folder.parentFolderIdentifier()), folder.name(),
          folder.manualPosition()};
}

MappingV1::Album albumObject(const VorlakenBackupAlbumRecordV1& album) {
  return {hex(album.identifier()),
          optionalHex(album.parentFolderIdentifier()),
          album.name(),
          optionalHex(album.coverItemIdentifier()),
          std::string(sortModeString(album.sortMode())),
          album.manualOrderEnabled(),
          album.manualPosition()};
}

MappingV1::Membership membershipObject(const VorlakenBackupAlbumMembershipRecordV1& membership) {
  return {hex(membership.albumIdentifier()), hex(membership.itemIdentifier()),
          membership.manualPosition(), membership.addedAtUTCMilliseconds()};
}

MappingV1::Tombstone tombstoneObject(const VorlakenBackupTombstoneRecordV1& tombstone) {
  MappingV1::Tombstone object{
      hex(tombstone.itemIdentifier()), tombstone.deletedAtUTCMilliseconds(), {}};
  for (const auto& identifier : tombstone.resourceIdentifiers()) {
    object.resourceIdentifiers.push_back(hex(identifier));
  }
  return object;
}

MappingV1::Resource resourceObject(const VorlakenRecoveryExporterV1::PlannedResource& planned,
                                   const VorlakenRecoveryExporterV1::ResourceOutcome& outcome) {
  const auto& resource = planned.resource;
  std::optional<double> durationSeconds;
  if (resource.durationIEEE754Bits()) {
    durationSeconds = std::bit_cast<double>(*resource.durationIEEE754Bits());
  }
  std::optional<std::string> recoveredSHA256;
  if (outcome.recoveredSHA256) {
    recoveredSHA256 = hex(*outcome.recoveredSHA256);
  }
  return {hex(resource.identifier()),
          std::string(roleString(resource.role())),
          resource.originalUTI(),
          resource.plaintextByteCount(),
          resource.pixelWidth(),
          resource.pixelHeight(),
          durationSeconds,
          hex(resource.plaintextSHA256()),
          planned.relativePath,
          outcome.isRecovered(),
          recoveredSHA256};
}

Json toObject(const MappingV1::Folder& folder) {
  Json object = {{"identifier", folder.identifier},
                 {"name", folder.name},
                 {"manualPosition", folder.manualPosition}};
  putOptional(object, "parentIdentifier", folder.parentIdentifier);
  return object;
}

Json toObject(const MappingV1::Album& album) {
  Json object = {{"identifier", album.identifier},
                 {"name", album.name},
                 {"sortMode", album.sortMode},
                 {"manualOrderEnabled", album.manualOrderEnabled},
                 {"manualPosition", album.manualPosition}};
  putOptional(object, "parentFolderIdentifier", album.parentFolderIdentifier);
  putOptional(object, "coverItemIdentifier", album.coverItemIdentifier);
  return object;
}

Json toObject(const MappingV1::Membership& membership) {
  return {{"albumIdentifier", membership.albumIdentifier},
          {"itemIdentifier", membership.itemIdentifier},
          {"manualPosition", membership.manualPosition},
          {"addedAtUTCMilliseconds", membership.addedAtUTCMilliseconds}};
}

Json toObject(const MappingV1::Resource& resource) {
  Json object = {{"identifier", resource.identifier},
                 {"role", resource.role},
                 {"originalUTI", resource.originalUTI},
                 {"plaintextByteCount", resource.plaintextByteCount},
                 {"expectedPlaintextSHA256", resource.expectedPlaintextSHA256},
                 {"plannedRelativePath", resource.plannedRelativePath},
                 {"recovered", resource.recovered}};
  putOptional(object, "pixelWidth", resource.pixelWidth);
  putOptional(object, "pixelHeight", resource.pixelHeight);
  putOptional(object, "durationSeconds", resource.durationSeconds);
  putOptional(object, "recoveredSHA256", resource.recoveredSHA256);
  return object;
}

Json toObject(const MappingV1::Item& item) {
  Json resources = Json::array();
  for (const auto& resource : item.resources) {
    resources.push_back(toObject(resource));
  }
  Json object = {{"identifier", item.identifier},
                 {"kind", item.kind},
                 {"displayDateUTCMilliseconds", item.displayDateUTCMilliseconds},
                 {"dateSource", item.dateSource},
                 {"importDateUTCMilliseconds", item.importDateUTCMilliseconds},
                 {"originalFilename", item.originalFilename},
                 {"favorite", item.favorite},
                 {"lifecycle", item.lifecycle},
                 {"sourceType", item.sourceType},
                 {"status", item.status},
                 {"resources", std::move(resources)}};
  putOptional(object, "displayTimeZoneSeconds", item.displayTimeZoneSeconds);
  putOptional(object, "trashDateUTCMilliseconds", item.trashDateUTCMilliseconds);
  return object;
}

Json toObject(const MappingV1::Tombstone& tombstone) {
  return {{"itemIdentifier", tombstone.itemIdentifier},
          {"deletedAtUTCMilliseconds", tombstone.deletedAtUTCMilliseconds},
          {"resourceIdentifiers", tombstone.resourceIdentifiers}};
}

Json toObject(const ReportV1::Failure& failure) {
  Json object = {{"itemIdentifier", failure.itemIdentifier},
                 {"resourceIdentifier", failure.resourceIdentifier},
                 {"reason", VorlakenRecoveryExporterV1::rawValue(failure.reason)}};
  putOptional(object, "payloadArtifactIdentifier", failure.payloadArtifactIdentifier);
  return object;
}

template <typename T>
Json arrayOf(const std::vector<T>& values) {
  Json array = Json::array();
  for (const auto& value : values) {
    array.push_back(toObject(value));
  }
  return array;
}

// Reading a document back: every key the tables require, of its JSON type; anything else is a
// document of another shape.
[[noreturn]] void wrongShape() { throw Error(ErrorCode::integrityFailure); }

const Json& required(const Json& object, const char* key) {
  if (!object.is_object()) {
    wrongShape();
  }
  const auto found = object.find(key);
  if (found == object.end()) {
    wrongShape();
  }
  return *found;
}

std::string stringValue(const Json& value) {
  if (!value.is_string()) {
    wrongShape();
  }
  return value.get<std::string>();
}

bool boolValue(const Json& value) {
  if (!value.is_boolean()) {
    wrongShape();
  }
  return value.get<bool>();
}

std::int64_t int64Value(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto unsignedValue = value.get<std::uint64_t>();
    if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      wrongShape();
    }
    return static_cast<std::int64_t>(unsignedValue);
  }
  if (!value.is_number_integer()) {
    wrongShape();
  }
  return value.get<std::int64_t>();
}

std::uint64_t uint64Value(const Json& value) {
  if (!value.is_number_unsigned()) {
    wrongShape();
  }
  return value.get<std::uint64_t>();
}

double doubleValue(const Json& value) {
  if (!value.is_number()) {
    wrongShape();
  }
  return value.get<double>();
}

template <typename Read>
auto optionalValue(const Json& object, const char* key, Read read)
    -> std::optional<decltype(read(object))> {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) {
    return std::nullopt;
  }
  return read(*found);
}

template <typename Read>
auto arrayValue(const Json& value, Read read) {
  if (!value.is_array()) {
    wrongShape();
  }
  std::vector<decltype(read(value))> values;
  for (const auto& element : value) {
    values.push_back(read(element));
  }
  return values;
}

MappingV1::Folder folderFromJSON(const Json& object) {
  return {stringValue(required(object, "identifier")),
          optionalValue(object, "parentIdentifier", stringValue),
          stringValue(required(object, "name")), int64Value(required(object, "manualPosition"))};
}

MappingV1::Album albumFromJSON(const Json& object) {
  return {stringValue(required(object, "identifier")),
          optionalValue(object, "parentFolderIdentifier", stringValue),
          stringValue(required(object, "name")),
          optionalValue(object, "coverItemIdentifier", stringValue),
          stringValue(required(object, "sortMode")),
          boolValue(required(object, "manualOrderEnabled")),
          int64Value(required(object, "manualPosition"))};
}

MappingV1::Membership membershipFromJSON(const Json& object) {
  return {stringValue(required(object, "albumIdentifier")),
          stringValue(required(object, "itemIdentifier")),
          int64Value(required(object, "manualPosition")),
          int64Value(required(object, "addedAtUTCMilliseconds"))};
}

MappingV1::Resource resourceFromJSON(const Json& object) {
  return {stringValue(required(object, "identifier")),
          stringValue(required(object, "role")),
          stringValue(required(object, "originalUTI")),
          uint64Value(required(object, "plaintextByteCount")),
          optionalValue(object, "pixelWidth", uint64Value),
          optionalValue(object, "pixelHeight", uint64Value),
          optionalValue(object, "durationSeconds", doubleValue),
          stringValue(required(object, "expectedPlaintextSHA256")),
          stringValue(required(object, "plannedRelativePath")),
          boolValue(required(object, "recovered")),
          optionalValue(object, "recoveredSHA256", stringValue)};
}

MappingV1::Item itemFromJSON(const Json& object) {
  return {stringValue(required(object, "identifier")),
          stringValue(required(object, "kind")),
          int64Value(required(object, "displayDateUTCMilliseconds")),
          optionalValue(object, "displayTimeZoneSeconds", int64Value),
          stringValue(required(object, "dateSource")),
          int64Value(required(object, "importDateUTCMilliseconds")),
          stringValue(required(object, "originalFilename")),
          boolValue(required(object, "favorite")),
          stringValue(required(object, "lifecycle")),
          optionalValue(object, "trashDateUTCMilliseconds", int64Value),
          stringValue(required(object, "sourceType")),
          stringValue(required(object, "status")),
          arrayValue(required(object, "resources"), resourceFromJSON)};
}

MappingV1::Tombstone tombstoneFromJSON(const Json& object) {
  return {stringValue(required(object, "itemIdentifier")),
          int64Value(required(object, "deletedAtUTCMilliseconds")),
          arrayValue(required(object, "resourceIdentifiers"), stringValue)};
}

ReportV1::Failure failureFromJSON(const Json& object) {
  const auto reason = VorlakenRecoveryExporterV1::resourceFailureReasonFromRawValue(
      stringValue(required(object, "reason")));
  if (!reason) {
    wrongShape();
  }
  return {stringValue(required(object, "itemIdentifier")),
          stringValue(required(object, "resourceIdentifier")),
          optionalValue(object, "payloadArtifactIdentifier", stringValue), *reason};
}

}  // namespace

MappingV1 VorlakenRecoveryExporterV1::mapping(
    const VorlakenRecoveryAuthenticatedSnapshotV1& selected, const ExportModel& model,
    const std::vector<PlannedResource>& plan, const ResourceOutcomes& outcomes) {
  std::map<Identifier, const PlannedResource*> plannedByIdentifier;
  for (const auto& planned : plan) {
    if (!plannedByIdentifier.emplace(planned.resource.identifier(), &planned).second) {
      throw Error(ErrorCode::integrityFailure);
    }
  }

  MappingV1 document;
  document.selectedCommitIdentifier = hex(selected.authenticatedCommit().commit().identifier());
  document.selectedSnapshotIdentifier = hex(selected.snapshot().identifier());
  document.snapshotCreatedAtUTCMilliseconds = selected.snapshot().createdAtUTCMilliseconds();
  for (const auto& folder : model.folders) {
    document.folders.push_back(folderObject(folder));
  }
  for (const auto& album : model.albums) {
    document.albums.push_back(albumObject(album));
  }
  for (const auto& membership : model.memberships) {
    document.memberships.push_back(membershipObject(membership));
  }
  for (const auto& tombstone : model.tombstones) {
    document.tombstones.push_back(tombstoneObject(tombstone));
  }

  for (const auto& item : model.items) {
    std::vector<MappingV1::Resource> resources;
    std::size_t recoveredCount = 0;
    for (const auto& resourceIdentifier : item.resourceIdentifiers()) {
      const auto planned = plannedByIdentifier.find(resourceIdentifier);
      const auto outcome = outcomes.find(resourceIdentifier);
      if (planned == plannedByIdentifier.end() || outcome == outcomes.end()) {
        throw Error(ErrorCode::integrityFailure);
      }
      resources.push_back(resourceObject(*planned->second, outcome->second));
      if (resources.back().recovered) {
        ++recoveredCount;
      }
    }
    std::string status = recoveredCount == resources.size() ? "recovered"
                         : recoveredCount == 0              ? "unavailable"
                                                            : "partially-recovered";
    document.items.push_back(
        {hex(item.identifier()), std::string(kindString(item.kind())),
         item.displayDateUTCMilliseconds(), item.displayTimeZoneSeconds(),
         std::string(dateSourceString(item.dateSource())), item.importDateUTCMilliseconds(),
         item.originalFilename(), item.favorite(), std::string(lifecycleString(item.lifecycle())),
         item.trashDateUTCMilliseconds(), std::string(sourceTypeString(item.sourceType())),
         std::move(status), std::move(resources)});
  }
  return document;
}

nlohmann::json VorlakenRecoveryExporterV1::toJSON(const MappingV1& mapping) {
  return {{"schemaIdentifier", mapping.schemaIdentifier},
          {"backupFormatIdentifier", mapping.backupFormatIdentifier},
          {"backupFormatVersion", mapping.backupFormatVersion},
          {"selectedCommitIdentifier", mapping.selectedCommitIdentifier},
          {"selectedSnapshotIdentifier", mapping.selectedSnapshotIdentifier},
          {"snapshotCreatedAtUTCMilliseconds", mapping.snapshotCreatedAtUTCMilliseconds},
          {"folderStrategy", mapping.folderStrategy},
          {"folders", arrayOf(mapping.folders)},
          {"albums", arrayOf(mapping.albums)},
          {"memberships", arrayOf(mapping.memberships)},
          {"items", arrayOf(mapping.items)},
          {"tombstones", arrayOf(mapping.tombstones)}};
}

MappingV1 VorlakenRecoveryExporterV1::mappingFromJSON(const nlohmann::json& document) {
  MappingV1 mapping;
  mapping.schemaIdentifier = stringValue(required(document, "schemaIdentifier"));
  mapping.backupFormatIdentifier = stringValue(required(document, "backupFormatIdentifier"));
  mapping.backupFormatVersion = int64Value(required(document, "backupFormatVersion"));
  mapping.selectedCommitIdentifier = stringValue(required(document, "selectedCommitIdentifier"));
  mapping.selectedSnapshotIdentifier =
      stringValue(required(document, "selectedSnapshotIdentifier"));
  mapping.snapshotCreatedAtUTCMilliseconds =
      int64Value(required(document, "snapshotCreatedAtUTCMilliseconds"));
  mapping.folderStrategy = stringValue(required(document, "folderStrategy"));
  mapping.folders = arrayValue(required(document, "folders"), folderFromJSON);
  mapping.albums = arrayValue(required(document, "albums"), albumFromJSON);
  mapping.memberships = arrayValue(required(document, "memberships"), membershipFromJSON);
  mapping.items = arrayValue(required(document, "items"), itemFromJSON);
  mapping.tombstones = arrayValue(required(document, "tombstones"), tombstoneFromJSON);
  return mapping;
}

nlohmann::json VorlakenRecoveryExporterV1::toJSON(const ReportV1& report) {
  return {{"schemaIdentifier", report.schemaIdentifier},
          {"status", report.status},
          {"selectedCommitIdentifier", report.selectedCommitIdentifier},
          {"selectedSnapshotIdentifier", report.selectedSnapshotIdentifier},
          {"totalItemCount", report.totalItemCount},
          {"recoveredItemCount", report.recoveredItemCount},
          {"totalResourceCount", report.totalResourceCount},
          {"recoveredResourceCount", report.recoveredResourceCount},
          {"failedResourceCount", report.failedResourceCount},
          {"failures", arrayOf(report.failures)}};
}

ReportV1 VorlakenRecoveryExporterV1::reportFromJSON(const nlohmann::json& document) {
  ReportV1 report;
  report.schemaIdentifier = stringValue(required(document, "schemaIdentifier"));
  report.status = stringValue(required(document, "status"));
  report.selectedCommitIdentifier = stringValue(required(document, "selectedCommitIdentifier"));
  report.selectedSnapshotIdentifier = stringValue(required(document, "selectedSnapshotIdentifier"));
  report.totalItemCount = int64Value(required(document, "totalItemCount"));
  report.recoveredItemCount = int64Value(required(document, "recoveredItemCount"));
  report.totalResourceCount = int64Value(required(document, "totalResourceCount"));
  report.recoveredResourceCount = int64Value(required(document, "recoveredResourceCount"));
  report.failedResourceCount = int64Value(required(document, "failedResourceCount"));
  report.failures = arrayValue(required(document, "failures"), failureFromJSON);
  return report;
}

}  // namespace vorlaken
