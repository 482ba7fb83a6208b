/*
 * Sorts a flat list of backup manifest records into seven lists of pointers, then gives each
 * resource one output path that no other resource shares. The model has to be built first, because
 * the plan finds resources by binary search and detects repeats by comparing neighbours, and both
 * need lists ascending by identifier. Model and plan only point into the caller's record vector,
 * so that vector must stay alive and unmodified while either is in use. Inconsistent references
 * between items and resources end in an integrityFailure instead of a partial plan.
 */
#include "recovery_exporter_v1_model.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <utility>

#include "VorlakenCore/hex.h"

namespace vorlaken {

namespace {

using Error = VorlakenRecoveryExporterV1Error;
using ErrorCode = VorlakenRecoveryExporterV1ErrorCode;

// Indexed by the numeric value of ResourceFailureReason, so the order here must match the order of
// the enumerators. Both conversions below rely on it.
constexpr std::array<std::string_view, 3> failureReasonRawValues{
    "missing-payload", "unreadable-payload", "payload-integrity-failure"};

constexpr std::string_view allItemsDirectoryPrefix = "All Items/";

// Sorts stably, so records with equal keys keep their input order. Only the pointers move; the
// records stay where they are.
template <typename Record, typename Key>
void sortByKey(std::vector<const Record*>& records, Key key) {
  std::stable_sort(records.begin(), records.end(),
                   [&](const Record* a, const Record* b) { return key(*a) < key(*b); });
}

// std::vector<std::uint8_t> compares as unsigned bytes, lexicographically: the identifier order.
const std::vector<std::uint8_t>& identifierOf(const auto& record) { return record.identifier(); }

// Must agree with the vector comparison used for sorting, or the binary search would miss records.
// A shorter identifier that is a prefix of a longer one comes first in both.
bool lessThan(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// The position of the record of `identifier` in a list ascending by identifier, or nothing.
template <typename Record>
std::optional<std::size_t> positionOf(const std::vector<const Record*>& records,
                                      std::span<const std::uint8_t> identifier) {
  const auto found = std::lower_bound(records.begin(), records.end(), identifier,
                                      [](const Record* record, std::span<const std::uint8_t> key) {
                                        return lessThan(record->identifier(), key);
                                      });
  // The search stops at the first identifier not less than the key, which need not be the key
  // itself. Among identifiers 1, 3 and 5, a search for 4 stops at 5, and the equality test turns
  // that into no result.
  if (found == records.end() || !std::ranges::equal((*found)->identifier(), identifier)) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(found - records.begin());
}

// Whether two adjacent records of a list ascending by identifier share one.
template <typename Record>
bool repeatsAnIdentifier(const std::vector<const Record*>& records) {
  // Looks at neighbours only, which is enough because sorting places equal identifiers side by
  // side. In an unsorted list a repeat could go unnoticed.
  return std::adjacent_find(records.begin(), records.end(), [](const Record* a, const Record* b) {
           return a->identifier() == b->identifier();
         }) != records.end();
}

// Lists of different lengths compare unequal, since both end iterators are passed. Positions
// matter: the same records in another order are not equal.
template <typename Record>
bool sameRecords(const std::vector<const Record*>& a, const std::vector<const Record*>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const Record* x, const Record* y) { return *x == *y; });
}

}  // namespace

std::string_view VorlakenRecoveryExporterV1::rawValue(ResourceFailureReason reason) noexcept {
  // The value is used as an index without a range check, so reason must be one of the declared
  // enumerators.
  return failureReasonRawValues[static_cast<std::size_t>(reason)];
}

std::optional<VorlakenRecoveryExporterV1::ResourceFailureReason>
VorlakenRecoveryExporterV1::resourceFailureReasonFromRawValue(std::string_view text) noexcept {
  const auto found = std::find(failureReasonRawValues.begin(), failureReasonRawValues.end(), text);
  if (found == failureReasonRawValues.end()) {
    return std::nullopt;
  }
  // The position in the table is the enumerator's value, so this is the exact inverse of rawValue:
  // "unreadable-payload" is found at index 1 and gives unreadablePayload.
  return static_cast<ResourceFailureReason>(found - failureReasonRawValues.begin());
}

std::string VorlakenRecoveryExporterV1::hex(std::span<const std::uint8_t> bytes) {
  return lowercaseHex(bytes);
}

bool VorlakenRecoveryExporterV1::operator==(const ExportModel& a, const ExportModel& b) {
  return sameRecords(a.payloadKeys, b.payloadKeys) && sameRecords(a.items, b.items) &&
         sameRecords(a.resources, b.resources) && sameRecords(a.folders, b.folders) &&
         sameRecords(a.albums, b.albums) && sameRecords(a.memberships, b.memberships) &&
         sameRecords(a.tombstones, b.tombstones);
}

// Follows both pointers on each side, so neither entry may be a default-constructed one with null
// pointers.
bool VorlakenRecoveryExporterV1::operator==(const PlannedResource& a, const PlannedResource& b) {
  return *a.item == *b.item && *a.resource == *b.resource && a.relativePath == b.relativePath;
}

// The keys must be ascending by identifier, as exportModel leaves them. The result points at a
// record owned by the caller's vector and is not to be freed.
const VorlakenBackupPayloadKeyRecordV1* VorlakenRecoveryExporterV1::findPayloadKey(
    const std::vector<const VorlakenBackupPayloadKeyRecordV1*>& payloadKeys,
    std::span<const std::uint8_t> identifier) {
  const auto position = positionOf(payloadKeys, identifier);
  return position ? payloadKeys[*position] : nullptr;
}

VorlakenRecoveryExporterV1::ExportModel VorlakenRecoveryExporterV1::exportModel(
    const std::vector<VorlakenBackupManifestRecordV1>& records) {
  ExportModel model;
  // The first of two passes gathers payload keys alone, so that their check can come before the
  // record limit and before the other lists are filled.
  for (const auto& record : records) {
    if (const auto* key = record.payloadKey()) {
      model.payloadKeys.push_back(key);
    }
  }
  sortByKey(model.payloadKeys, identifierOf<VorlakenBackupPayloadKeyRecordV1>);
  if (repeatsAnIdentifier(model.payloadKeys)) {
    throw Error(ErrorCode::integrityFailure);
  }
  // Counted after the payload keys, so a repeated key is reported as such however many records
  // there are.
  if (records.size() > maximumExportRecordCount) {
    throw Error(ErrorCode::resourceLimitExceeded, maximumExportRecordCount);
  }
  for (const auto& record : records) {
    if (const auto* item = record.item()) {
      model.items.push_back(item);
    } else if (const auto* resource = record.resource()) {
      model.resources.push_back(resource);
    } else if (const auto* folder = record.folder()) {
      model.folders.push_back(folder);
    } else if (const auto* album = record.album()) {
      model.albums.push_back(album);
    } else if (const auto* membership = record.membership()) {
      model.memberships.push_back(membership);
    } else if (const auto* tombstone = record.tombstone()) {
      model.tombstones.push_back(tombstone);
    }
  }

  sortByKey(model.items, identifierOf<VorlakenBackupMediaItemRecordV1>);
  sortByKey(model.resources, identifierOf<VorlakenBackupMediaResourceRecordV1>);
  sortByKey(model.folders, identifierOf<VorlakenBackupAlbumFolderRecordV1>);
  sortByKey(model.albums, identifierOf<VorlakenBackupAlbumRecordV1>);
  // Compares the album first and the item only within one album. The tuple holds references, so no
  // identifier is copied during the sort.
  sortByKey(model.memberships,
            [](const auto& r) { return std::tie(r.albumIdentifier(), r.itemIdentifier()); });
  // The declared return type matters: without it the lambda would return a fresh copy of the
  // vector at every comparison.
  sortByKey(model.tombstones,
            [](const auto& r) -> const Identifier& { return r.itemIdentifier(); });
  return model;
}

std::vector<VorlakenRecoveryExporterV1::PlannedResource> VorlakenRecoveryExporterV1::resourcePlan(
    const ExportModel& model) {
  // A repeated identifier would make the lookup below ambiguous, as it finds just the first of the
  // equal records.
  if (repeatsAnIdentifier(model.resources)) {
    throw Error(ErrorCode::integrityFailure);
  }
  // Whether each resource of the model (by position) was planned already.
  std::vector<bool> planned(model.resources.size(), false);

  // Both containers live for the whole plan, so names are kept apart across items and not merely
  // within one.
  std::set<std::string> usedNames;
  std::map<std::string, std::int64_t> nextSuffixByName;
  // When the last resource is named, at most size - 1 names are in use, so this many numbers is
  // more than could be blocked. With 3 resources, 2 names can be taken and 4 numbers may be tried.
  const auto attemptBudget = static_cast<std::int64_t>(model.resources.size()) + 1;
  std::vector<PlannedResource> plan;
  plan.reserve(model.resources.size());
  for (const auto* item : model.items) {
    const bool hasMultipleResources = item->resourceIdentifiers().size() > 1;
    for (const auto& resourceIdentifier : item->resourceIdentifiers()) {
      const auto position = positionOf(model.resources, resourceIdentifier);
      if (!position) {
        throw Error(ErrorCode::integrityFailure);
      }
      const auto* resource = model.resources[*position];
      // The link must hold in both directions: the item lists the resource, and the resource names
      // that item.
      if (resource->itemIdentifier() != item->identifier()) {
        throw Error(ErrorCode::integrityFailure);
      }
      // Only two items with one identifier could list a resource twice; the count check below
      // would not notice when another resource is left out in exchange.
      if (planned[*position]) {
        throw Error(ErrorCode::integrityFailure);
      }
      planned[*position] = true;
      const std::string name =
          collisionSafeName(preferredFilename(*item, *resource, hasMultipleResources),
                            attemptBudget, usedNames, nextSuffixByName);
      plan.push_back(PlannedResource{item, resource, std::string(allItemsDirectoryPrefix) + name});
    }
  }
  // Each planned entry stands for a different resource at this point, so equal counts mean that no
  // resource was left unlisted.
  if (plan.size() != model.resources.size()) {
    throw Error(ErrorCode::integrityFailure);
  }
  return plan;
}

}  // namespace vorlaken
