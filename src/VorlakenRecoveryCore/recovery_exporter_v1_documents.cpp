// The exporter's two documents, written record by record as the export finishes, and read back.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "recovery_exporter_v1_model.h"

namespace vorlaken {

namespace {

using Error = VorlakenRecoveryExporterV1Error;
using ErrorCode = VorlakenRecoveryExporterV1ErrorCode;
using Json = nlohmann::json;
using Identifier = VorlakenRecoveryExporterV1::Identifier;
using VorlakenRecoveryExporterV1::MappingV1;
using VorlakenRecoveryExporterV1::ReportV1;

// The text goes into the mapping as it stands, and itemFromJSON() keeps it as a plain string
// without turning it back into an enum. The empty string is left for values outside the
// enumerators.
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

// Names where an item's display date came from. As with the other tables here, a new enumerator
// needs its own case, or it would be written as an empty string.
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

// Written for each item whatever its trash date says; writeItem() adds that date separately, when
// the record has one.
std::string_view lifecycleString(VorlakenBackupMediaLifecycleV1 lifecycle) noexcept {
  switch (lifecycle) {
    case VorlakenBackupMediaLifecycleV1::active:
      return "active";
    case VorlakenBackupMediaLifecycleV1::trash:
      return "trash";
  }
  return "";
}

// Multi-word values are joined with hyphens, unlike the document's keys, which are in camel case.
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

// Tells apart the several files that one item can list, such as the still image and the paired
// video of a live photo.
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

// Goes out together with manualOrderEnabled, which is a field of its own: the sort mode does not
// stand in for it.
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

using VorlakenRecoveryExporterV1::ExportModel;
using VorlakenRecoveryExporterV1::PlanIndex;
using VorlakenRecoveryExporterV1::PlannedResource;
using VorlakenRecoveryExporterV1::ResourceOutcome;
using VorlakenRecoveryExporterV1::ResourceOutcomes;

// Members are written in ascending key order, as the documents have always been sorted: each
// function below lists its keys in that order. Optional fields are left out entirely, never
// written as null.

void writeOptionalHex(VorlakenJSONTextWriter& out, std::string_view key,
                      const std::optional<Identifier>& bytes) {
  // Key and value are written together or not at all, since a key without a value would break the
  // JSON.
  if (bytes) {
    out.key(key);
    out.hexString(*bytes);
  }
}

// The same rule for values of other types. The callback receives the unwrapped value and must
// write exactly one JSON value. On reading, optionalValue() turns the missing key back into
// nullopt.
template <typename Value, typename Write>
void writeOptional(VorlakenJSONTextWriter& out, std::string_view key,
                   const std::optional<Value>& value, Write write) {
  if (value) {
    out.key(key);
    write(*value);
  }
}

// A folder without a parent simply lacks the last key. That key is "parentIdentifier" here but
// "parentFolderIdentifier" for an album, and the readers below expect exactly this difference.
void writeFolder(VorlakenJSONTextWriter& out, const VorlakenBackupAlbumFolderRecordV1& folder) {
  out.beginObject();
  out.key("identifier");
  out.hexString(folder.identifier());
  out.key("manualPosition");
  out.integer(folder.manualPosition());
  out.key("name");
  out.string(folder.name());
  writeOptionalHex(out, "parentIdentifier", folder.parentFolderIdentifier());
  out.endObject();
}

// The optional cover comes first because its key sorts first. "manualOrderEnabled" precedes
// "manualPosition" since "O" sorts before "P"; a new field has to be slotted in the same way.
void writeAlbum(VorlakenJSONTextWriter& out, const VorlakenBackupAlbumRecordV1& album) {
  out.beginObject();
  writeOptionalHex(out, "coverItemIdentifier", album.coverItemIdentifier());
  out.key("identifier");
  out.hexString(album.identifier());
  out.key("manualOrderEnabled");
  out.boolean(album.manualOrderEnabled());
  out.key("manualPosition");
  out.integer(album.manualPosition());
  out.key("name");
  out.string(album.name());
  writeOptionalHex(out, "parentFolderIdentifier", album.parentFolderIdentifier());
  out.key("sortMode");
  out.string(sortModeString(album.sortMode()));
  out.endObject();
}

// Links an album to an item by identifier only, so neither is repeated here. The position is the
// item's place within that album.
void writeMembership(VorlakenJSONTextWriter& out,
                     const VorlakenBackupAlbumMembershipRecordV1& membership) {
  out.beginObject();
  out.key("addedAtUTCMilliseconds");
  out.integer(membership.addedAtUTCMilliseconds());
  out.key("albumIdentifier");
  out.hexString(membership.albumIdentifier());
  out.key("itemIdentifier");
  out.hexString(membership.itemIdentifier());
  out.key("manualPosition");
  out.integer(membership.manualPosition());
  out.endObject();
}

// Lists the identifiers in the record's own order. A deletion without resources still writes an
// empty array, because tombstoneFromJSON() requires the key.
void writeTombstone(VorlakenJSONTextWriter& out, const VorlakenBackupTombstoneRecordV1& tombstone) {
  out.beginObject();
  out.key("deletedAtUTCMilliseconds");
  out.integer(tombstone.deletedAtUTCMilliseconds());
  out.key("itemIdentifier");
  out.hexString(tombstone.itemIdentifier());
  out.key("resourceIdentifiers");
  out.beginArray();
  for (const auto& identifier : tombstone.resourceIdentifiers()) {
    out.hexString(identifier);
  }
  out.endArray();
  out.endObject();
}

// Joins two sources: the planned entry supplies what the snapshot expects and the outcome supplies
// what the export achieved. Both must come from the same position, which writeItem() sees to.
void writeResource(VorlakenJSONTextWriter& out, const PlannedResource& planned,
                   const ResourceOutcome& outcome) {
  const auto& resource = *planned.resource;
  const auto writeUnsigned = [&](std::uint64_t value) { out.unsignedInteger(value); };
  out.beginObject();
  // The record keeps the duration as the raw bits of a double, so they are reinterpreted, not
  // converted. The bits 0x3FF8000000000000 give 1.5, where a numeric cast would give about 4.6e18.
  writeOptional(out, "durationSeconds", resource.durationIEEE754Bits(),
                [&](std::uint64_t bits) { out.number(std::bit_cast<double>(bits)); });
  out.key("expectedPlaintextSHA256");
  out.hexString(resource.plaintextSHA256());
  out.key("identifier");
  out.hexString(resource.identifier());
  out.key("originalUTI");
  out.string(resource.originalUTI());
  writeOptional(out, "pixelHeight", resource.pixelHeight(), writeUnsigned);
  writeOptional(out, "pixelWidth", resource.pixelWidth(), writeUnsigned);
  out.key("plaintextByteCount");
  out.unsignedInteger(resource.plaintextByteCount());
  // Written for every resource, so the path alone does not show that a file exists; the recovery
  // fields that follow do.
  out.key("plannedRelativePath");
  out.string(planned.relativePath);
  out.key("recovered");
  out.boolean(outcome.isRecovered());
  // Whenever a file was written, also when issues keep the resource from counting as recovered.
  if (outcome.recoveredSHA256) {
    out.key("recoveredSHA256");
    out.hexString(*outcome.recoveredSHA256);
  }
  out.key("role");
  out.string(roleString(resource.role()));
  out.endObject();
}

// The position of a listed resource's planned entry and outcome; integrityFailure without either.
std::size_t plannedPosition(const PlanIndex& index, const ResourceOutcomes& outcomes,
                            std::span<const std::uint8_t> resourceIdentifier) {
  // One position serves both lists, the plan and the outcomes. The bound is checked because the
  // outcomes may be shorter than the plan, and reading past their end would be undefined.
  const auto position = index.find(resourceIdentifier);
  if (!position || *position >= outcomes.size()) {
    throw Error(ErrorCode::integrityFailure);
  }
  return *position;
}

// Writes an item with its resources nested inside, in the order the item lists them and not in
// plan order. A resource without a plan entry or outcome throws, which ends the whole document and
// not just this item.
void writeItem(VorlakenJSONTextWriter& out, const VorlakenBackupMediaItemRecordV1& item,
               const std::vector<PlannedResource>& plan, const ResourceOutcomes& outcomes,
               const PlanIndex& index) {
  const auto writeInteger = [&](std::int64_t value) { out.integer(value); };
  out.beginObject();
  out.key("dateSource");
  out.string(dateSourceString(item.dateSource()));
  out.key("displayDateUTCMilliseconds");
  out.integer(item.displayDateUTCMilliseconds());
  writeOptional(out, "displayTimeZoneSeconds", item.displayTimeZoneSeconds(), writeInteger);
  out.key("favorite");
  out.boolean(item.favorite());
  out.key("identifier");
  out.hexString(item.identifier());
  out.key("importDateUTCMilliseconds");
  out.integer(item.importDateUTCMilliseconds());
  out.key("kind");
  out.string(kindString(item.kind()));
  out.key("lifecycle");
  out.string(lifecycleString(item.lifecycle()));
  out.key("originalFilename");
  out.string(item.originalFilename());
  out.key("resources");
  out.beginArray();
  // Counted while the resources are written. "status" sorts after "resources", so one pass is
  // enough.
  std::size_t recoveredCount = 0;
  for (const auto& resourceIdentifier : item.resourceIdentifiers()) {
    const std::size_t position = plannedPosition(index, outcomes, resourceIdentifier);
    writeResource(out, plan[position], outcomes[position]);
    if (outcomes[position].isRecovered()) {
      ++recoveredCount;
    }
  }
  out.endArray();
  out.key("sourceType");
  out.string(sourceTypeString(item.sourceType()));
  const std::size_t resourceCount = item.resourceIdentifiers().size();
  out.key("status");
  // With two resources, two recovered give "recovered", none gives "unavailable" and one gives
  // "partially-recovered". The full count is tested first, so an item that lists no resources has
  // 0 of 0 and reads as "recovered", just as exportSummary() counts it.
  out.string(recoveredCount == resourceCount ? "recovered"
             : recoveredCount == 0           ? "unavailable"
                                             : "partially-recovered");
  writeOptional(out, "trashDateUTCMilliseconds", item.trashDateUTCMilliseconds(), writeInteger);
  out.endObject();
}

// Writes the records in the order given and does not sort them. An empty list still gives the key
// with an empty array, which the reader requires. The pointers must not be null.
template <typename Record, typename Write>
void writeArray(VorlakenJSONTextWriter& out, std::string_view key,
                const std::vector<const Record*>& records, Write write) {
  out.key(key);
  out.beginArray();
  for (const Record* record : records) {
    write(out, *record);
  }
  out.endArray();
}

// Reading a document back: every key the tables require, of its JSON type; anything else is a
// document of another shape.
[[noreturn]] void wrongShape() { throw Error(ErrorCode::integrityFailure); }

// Returns a reference into the document, so it lasts only as long as the document does. A key that
// holds null is found and returned here; the typed readers then refuse it.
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

// The type is tested first so that a mismatch surfaces as integrityFailure; get() on its own would
// throw the JSON library's own exception type.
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
  // Asked first because the library counts unsigned numbers as integers too, and its parser stores
  // every non-negative integer as unsigned. The second branch is therefore left with negative ones
  // such as -5.
  if (value.is_number_unsigned()) {
    const auto unsignedValue = value.get<std::uint64_t>();
    // 9223372036854775807 still fits and passes. One more is refused, as the cast would otherwise
    // turn it into a negative number.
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

// Accepts parsed non-negative integers; -1 and 1.0 are both refused. A value built in code from a
// signed integer is stored as signed and would be refused as well, even if it is positive.
std::uint64_t uint64Value(const Json& value) {
  if (!value.is_number_unsigned()) {
    wrongShape();
  }
  return value.get<std::uint64_t>();
}

// Takes any JSON number, because a whole duration may appear without a fraction: 3 is read as 3.0.
double doubleValue(const Json& value) {
  if (!value.is_number()) {
    wrongShape();
  }
  return value.get<double>();
}

// A missing key and an explicit null both give nullopt, although the writers here leave the key
// out. A value of the wrong type is still refused by the read function. Each caller reads a
// required key of the same object first, so something that is not an object has been turned away
// by then.
template <typename Read>
auto optionalValue(const Json& object, const char* key, Read read)
    -> std::optional<decltype(read(object))> {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) {
    return std::nullopt;
  }
  return read(*found);
}

// Reads all elements or none: the first bad one throws and the values gathered so far are dropped.
// An empty array gives an empty vector. The decltype only names the element type and calls
// nothing.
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

// The values are matched to the result by position and not by key, so their order here follows the
// type and differs from the order in the text.
MappingV1::Folder folderFromJSON(const Json& object) {
  return {stringValue(required(object, "identifier")),
          optionalValue(object, "parentIdentifier", stringValue),
          stringValue(required(object, "name")), int64Value(required(object, "manualPosition"))};
}

// The sort mode stays text and is not checked against sortModeString(), so an unfamiliar mode is
// carried through as it was read.
MappingV1::Album albumFromJSON(const Json& object) {
  return {stringValue(required(object, "identifier")),
          optionalValue(object, "parentFolderIdentifier", stringValue),
          stringValue(required(object, "name")),
          optionalValue(object, "coverItemIdentifier", stringValue),
          stringValue(required(object, "sortMode")),
          boolValue(required(object, "manualOrderEnabled")),
          int64Value(required(object, "manualPosition"))};
}

// Two strings and two integers stand side by side, so swapping either pair would still compile.
// The album comes before the item, and the position before the time it was added.
MappingV1::Membership membershipFromJSON(const Json& object) {
  return {stringValue(required(object, "albumIdentifier")),
          stringValue(required(object, "itemIdentifier")),
          int64Value(required(object, "manualPosition")),
          int64Value(required(object, "addedAtUTCMilliseconds"))};
}

// The recovered digest may be present while "recovered" is false, because writeResource() writes
// it whenever a file was written. The two are therefore read independently. The duration comes
// back as a number of seconds and not as raw bits.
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

// The status is taken as the document states it and is not worked out again from the nested
// resources.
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

// Both lists of the pair must be present, but the array of resource identifiers may be empty; each
// entry has to be a string.
MappingV1::Tombstone tombstoneFromJSON(const Json& object) {
  return {stringValue(required(object, "itemIdentifier")),
          int64Value(required(object, "deletedAtUTCMilliseconds")),
          arrayValue(required(object, "resourceIdentifiers"), stringValue)};
}

ReportV1::Failure failureFromJSON(const Json& object) {
  // The reason is the one text that is turned back into an enum on reading, so a reason this code
  // does not know makes the whole report unreadable instead of passing as text.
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

// Builds a lookup by identifier without reordering the plan: only a list of positions is sorted.
// If entries 0, 1 and 2 have the identifiers C, A and B, positions_ ends as 1, 2, 0. The positions
// mean something only for this plan in this order, and for outcomes listed in parallel.
VorlakenRecoveryExporterV1::PlanIndex::PlanIndex(const std::vector<PlannedResource>& plan)
    : plan_(plan), positions_(plan.size()) {
  for (std::size_t position = 0; position < plan.size(); ++position) {
    positions_[position] = position;
  }
  const auto identifierAt = [&](std::size_t position) -> const Identifier& {
    return plan[position].resource->identifier();
  };
  std::sort(positions_.begin(), positions_.end(),
            [&](std::size_t a, std::size_t b) { return identifierAt(a) < identifierAt(b); });
  // Once sorted, equal identifiers are neighbours, so one pass finds any repeat. A repeat is
  // refused because a lookup could not tell which planned file or outcome was meant.
  const auto repeated = std::adjacent_find(
      positions_.begin(), positions_.end(),
      [&](std::size_t a, std::size_t b) { return identifierAt(a) == identifierAt(b); });
  if (repeated != positions_.end()) {
    throw Error(ErrorCode::integrityFailure);
  }
}

// A binary search over the sorted positions that returns a position in the plan, not in
// positions_. With the order 1, 2, 0 from above, looking up B lands on the middle slot and returns
// 2.
std::optional<std::size_t> VorlakenRecoveryExporterV1::PlanIndex::find(
    std::span<const std::uint8_t> identifier) const {
  const auto found =
      std::lower_bound(positions_.begin(), positions_.end(), identifier,
                       [&](std::size_t position, std::span<const std::uint8_t> key) {
                         const auto& candidate = plan_[position].resource->identifier();
                         // Compares byte by byte, the same order the constructor sorted by. The
                         // two have to stay the same, or the binary search would miss entries that
                         // are there.
                         return std::lexicographical_compare(candidate.begin(), candidate.end(),
                                                             key.begin(), key.end());
                       });
  // lower_bound() gives the first entry that is not less than the identifier, which may be a
  // different one, so equality is checked as well. An empty plan ends here with nullopt.
  if (found == positions_.end() ||
      !std::ranges::equal(plan_[*found].resource->identifier(), identifier)) {
    return std::nullopt;
  }
  return *found;
}

// Derives the totals that writeReport() writes from the outcomes. Unlike writeItem(), it does not
// throw for a listed resource without an outcome.
VorlakenRecoveryExportResultV1 VorlakenRecoveryExporterV1::exportSummary(
    const ExportModel& model, const std::vector<PlannedResource>& plan,
    const ResourceOutcomes& outcomes, const PlanIndex& index) {
  VorlakenRecoveryExportResultV1 summary;
  summary.totalItemCount = static_cast<std::int64_t>(model.items.size());
  summary.totalResourceCount = static_cast<std::int64_t>(plan.size());
  for (const auto* item : model.items) {
    // A resource without an outcome keeps its item from counting.
    const auto& listed = item->resourceIdentifiers();
    // An item counts only when all its resources were recovered: one failure out of three leaves
    // it out. An item that lists none counts as recovered, because all_of() is true for an empty
    // range.
    const bool recovered =
        std::all_of(listed.begin(), listed.end(), [&](const Identifier& identifier) {
          const auto position = index.find(identifier);
          return position && *position < outcomes.size() && outcomes[*position].isRecovered();
        });
    summary.recoveredItemCount += recovered ? 1 : 0;
  }
  bool anyIssue = false;
  for (const auto& outcome : outcomes) {
    summary.recoveredResourceCount += outcome.isRecovered() ? 1 : 0;
    // Remembers a single issue on any resource. That is enough for completedWithIssues, however
    // many others went through.
    anyIssue = anyIssue || !outcome.issues.empty();
  }
  // Taken as the difference, so a planned resource that never got an outcome counts as failed too.
  // Ten planned and seven recovered give three.
  summary.failedResourceCount = summary.totalResourceCount - summary.recoveredResourceCount;
  summary.status = anyIssue ? VorlakenRecoveryExportStatusV1::completedWithIssues
                            : VorlakenRecoveryExportStatusV1::completed;
  return summary;
}

// Streams the mapping straight from the records without building a MappingV1 first. The model,
// plan, outcomes and index must all belong to the selected snapshot, and the keys must stay in
// ascending order when one is added.
void VorlakenRecoveryExporterV1::writeMapping(
    VorlakenJSONTextWriter& out, const VorlakenRecoveryAuthenticatedSnapshotV1& selected,
    const ExportModel& model, const std::vector<PlannedResource>& plan,
    const ResourceOutcomes& outcomes, const PlanIndex& index) {
  // A default MappingV1 carries the fixed texts and the format version, so the writer and the type
  // share one definition of them.
  const MappingV1 constants;
  out.beginObject();
  writeArray(out, "albums", model.albums, writeAlbum);
  out.key("backupFormatIdentifier");
  out.string(constants.backupFormatIdentifier);
  out.key("backupFormatVersion");
  out.integer(constants.backupFormatVersion);
  out.key("folderStrategy");
  out.string(constants.folderStrategy);
  writeArray(out, "folders", model.folders, writeFolder);
  // writeArray() passes only the writer and the record, so the lambda supplies the plan, outcomes
  // and index. An item whose resource cannot be placed throws from here, after earlier members
  // have already been passed to the writer.
  writeArray(out, "items", model.items,
             [&](VorlakenJSONTextWriter& writer, const VorlakenBackupMediaItemRecordV1& item) {
               writeItem(writer, item, plan, outcomes, index);
             });
  writeArray(out, "memberships", model.memberships, writeMembership);
  out.key("schemaIdentifier");
  out.string(constants.schemaIdentifier);
  out.key("selectedCommitIdentifier");
  out.hexString(selected.authenticatedCommit().commit().identifier());
  out.key("selectedSnapshotIdentifier");
  out.hexString(selected.snapshot().identifier());
  out.key("snapshotCreatedAtUTCMilliseconds");
  out.integer(selected.snapshot().createdAtUTCMilliseconds());
  writeArray(out, "tombstones", model.tombstones, writeTombstone);
  out.endObject();
}

// Writes the totals from the summary and the details from the outcomes, so the summary must have
// been made from these same outcomes. The counts are not worked out again here.
void VorlakenRecoveryExporterV1::writeReport(
    VorlakenJSONTextWriter& out, const VorlakenRecoveryAuthenticatedSnapshotV1& selected,
    const VorlakenRecoveryExportResultV1& summary, const std::vector<PlannedResource>& plan,
    const ResourceOutcomes& outcomes) {
  out.beginObject();
  out.key("failedResourceCount");
  out.integer(summary.failedResourceCount);
  out.key("failures");
  out.beginArray();
  // Walks the plan and the outcomes in parallel and stops at the shorter one, so neither is read
  // past its end.
  for (std::size_t position = 0; position < plan.size() && position < outcomes.size(); ++position) {
    const auto& planned = plan[position];
    // One entry is written per issue, not per resource. A resource with two issues appears twice,
    // so the length of this array need not equal failedResourceCount.
    for (const auto& issue : outcomes[position].issues) {
      out.beginObject();
      out.key("itemIdentifier");
      out.hexString(planned.item->identifier());
      writeOptionalHex(out, "payloadArtifactIdentifier", issue.payloadArtifactIdentifier);
      out.key("reason");
      // The text written here is what failureFromJSON() turns back into a reason, so the two
      // conversions have to know the same strings.
      out.string(rawValue(issue.reason));
      out.key("resourceIdentifier");
      out.hexString(planned.resource->identifier());
      out.endObject();
    }
  }
  out.endArray();
  out.key("recoveredItemCount");
  out.integer(summary.recoveredItemCount);
  out.key("recoveredResourceCount");
  out.integer(summary.recoveredResourceCount);
  out.key("schemaIdentifier");
  // The temporary ReportV1 lives until the end of this statement, so its text is still valid while
  // the writer uses it.
  out.string(ReportV1().schemaIdentifier);
  out.key("selectedCommitIdentifier");
  out.hexString(selected.authenticatedCommit().commit().identifier());
  out.key("selectedSnapshotIdentifier");
  out.hexString(selected.snapshot().identifier());
  out.key("status");
  out.string(rawValue(summary.status));
  out.key("totalItemCount");
  out.integer(summary.totalItemCount);
  out.key("totalResourceCount");
  out.integer(summary.totalResourceCount);
  out.endObject();
}

// Each default is replaced by what the document says, the schema identifier and format version
// included, so the result describes the document and not what this code would write. A missing key
// or a wrong type throws integrityFailure. Keys that are not looked up here go unnoticed, and the
// order of the reads is free.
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

// The counterpart of writeReport(). The status remains text and the counts are returned as stated,
// without checking them against each other or against the number of failures. The writer always
// writes the failures array, so a clean export gives an empty one, and a report that lacks the key
// is refused.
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
