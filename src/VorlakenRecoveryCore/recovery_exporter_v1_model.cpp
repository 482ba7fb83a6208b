#include "recovery_exporter_v1_model.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "VorlakenCore/hex.h"

namespace vorlaken {

namespace {

using Error = VorlakenRecoveryExporterV1Error;
using ErrorCode = VorlakenRecoveryExporterV1ErrorCode;

constexpr std::array<std::string_view, 3> failureReasonRawValues{
    "missing-payload", "unreadable-payload", "payload-integrity-failure"};

constexpr std::string_view allItemsDirectoryPrefix = "All Items/";

template <typename Record, typename Key>
void sortByKey(std::vector<Record>& records, Key key) {
  std::stable_sort(records.begin(), records.end(),
                   [&](const Record& a, const Record& b) { return key(a) < key(b); });
}

}  // namespace

std::string_view VorlakenRecoveryExporterV1::rawValue(ResourceFailureReason reason) noexcept {
  return failureReasonRawValues[static_cast<std::size_t>(reason)];
}

std::optional<VorlakenRecoveryExporterV1::ResourceFailureReason>
VorlakenRecoveryExporterV1::resourceFailureReasonFromRawValue(std::string_view text) noexcept {
  const auto found = std::find(failureReasonRawValues.begin(), failureReasonRawValues.end(), text);
  if (found == failureReasonRawValues.end()) {
    return std::nullopt;
  }
  return static_cast<ResourceFailureReason>(found - failureReasonRawValues.begin());
}

std::string VorlakenRecoveryExporterV1::hex(std::span<const std::uint8_t> bytes) {
  return lowercaseHex(bytes);
}

VorlakenRecoveryExporterV1::ExportModel VorlakenRecoveryExporterV1::exportModel(
    const std::vector<VorlakenBackupManifestRecordV1>& records) {
  ExportModel model;
  for (const auto& record : records) {
    if (const auto* key = record.payloadKey()) {
      if (!model.payloadKeys.emplace(key->identifier(), *key).second) {
        throw Error(ErrorCode::integrityFailure);
      }
    }
  }
  // Counted after the payload keys, so a repeated key is reported as such however many records
  // there are; and before the other records are copied, so an oversized snapshot is refused
  // without doubling its memory first.
  if (records.size() > maximumExportRecordCount) {
    throw Error(ErrorCode::resourceLimitExceeded, maximumExportRecordCount);
  }
  for (const auto& record : records) {
    if (const auto* item = record.item()) {
      model.items.push_back(*item);
    } else if (const auto* resource = record.resource()) {
      model.resources.push_back(*resource);
    } else if (const auto* folder = record.folder()) {
      model.folders.push_back(*folder);
    } else if (const auto* album = record.album()) {
      model.albums.push_back(*album);
    } else if (const auto* membership = record.membership()) {
      model.memberships.push_back(*membership);
    } else if (const auto* tombstone = record.tombstone()) {
      model.tombstones.push_back(*tombstone);
    }
  }

  // std::vector<std::uint8_t> compares as unsigned bytes, lexicographically: the identifier order.
  sortByKey(model.items, [](const auto& r) -> const Identifier& { return r.identifier(); });
  sortByKey(model.resources, [](const auto& r) -> const Identifier& { return r.identifier(); });
  sortByKey(model.folders, [](const auto& r) -> const Identifier& { return r.identifier(); });
  sortByKey(model.albums, [](const auto& r) -> const Identifier& { return r.identifier(); });
  sortByKey(model.memberships,
            [](const auto& r) { return std::tie(r.albumIdentifier(), r.itemIdentifier()); });
  sortByKey(model.tombstones,
            [](const auto& r) -> const Identifier& { return r.itemIdentifier(); });
  return model;
}

std::vector<VorlakenRecoveryExporterV1::PlannedResource> VorlakenRecoveryExporterV1::resourcePlan(
    const ExportModel& model) {
  std::map<Identifier, const VorlakenBackupMediaResourceRecordV1*> resourcesByIdentifier;
  for (const auto& resource : model.resources) {
    if (!resourcesByIdentifier.emplace(resource.identifier(), &resource).second) {
      throw Error(ErrorCode::integrityFailure);
    }
  }

  std::set<std::string> usedNames;
  std::map<std::string, std::int64_t> nextSuffixByName;
  const auto attemptBudget = static_cast<std::int64_t>(model.resources.size()) + 1;
  std::set<Identifier> plannedIdentifiers;
  std::vector<PlannedResource> plan;
  plan.reserve(model.resources.size());
  for (const auto& item : model.items) {
    const bool hasMultipleResources = item.resourceIdentifiers().size() > 1;
    for (const auto& resourceIdentifier : item.resourceIdentifiers()) {
      const auto found = resourcesByIdentifier.find(resourceIdentifier);
      if (found == resourcesByIdentifier.end()) {
        throw Error(ErrorCode::integrityFailure);
      }
      const auto& resource = *found->second;
      if (resource.itemIdentifier() != item.identifier()) {
        throw Error(ErrorCode::integrityFailure);
      }
      // Only two items with one identifier could list a resource twice; the count check below
      // would not notice when another resource is left out in exchange.
      if (!plannedIdentifiers.insert(resourceIdentifier).second) {
        throw Error(ErrorCode::integrityFailure);
      }
      const std::string name =
          collisionSafeName(preferredFilename(item, resource, hasMultipleResources), attemptBudget,
                            usedNames, nextSuffixByName);
      plan.push_back(PlannedResource{item, resource, std::string(allItemsDirectoryPrefix) + name});
    }
  }
  if (plan.size() != model.resources.size()) {
    throw Error(ErrorCode::integrityFailure);
  }
  return plan;
}

}  // namespace vorlaken
