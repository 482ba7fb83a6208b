/*
 * Turns an inspection result into plain document structs, and turns those structs and the export
 * one into JSON. inspectionDocument sorts copies of the snapshots and branches, replaces commit
 * identifiers with selection codes, and passes each snapshot to helpers that group its counts and
 * judge its payload evidence. The to_json overloads run later, when a document is converted to
 * nlohmann::json, and nested documents go through their own overloads. Key names are spelled out
 * as literals, so renaming a struct field leaves the output alone while editing a literal changes
 * it.
 */
#include "VorlakenRecoveryTool/recovery_tool_documents.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "VorlakenRecoveryTool/recovery_tool_v1.h"

namespace vorlaken {

namespace {

PayloadEvidenceDocument evidenceDocument(const RecoveryToolPayloadEvidence& evidence) {
  // Equal required and matching counts are not enough: 2 required, 2 matching and 1 unreadable is
  // still incomplete. With nothing required and all counts zero, the evidence is complete.
  const bool complete = evidence.matchingFileCount == evidence.requiredFileCount &&
                        evidence.missingFileCount == 0 && evidence.mismatchedFileCount == 0 &&
                        evidence.unreadableFileCount == 0;
  return PayloadEvidenceDocument{
      .complete = complete,
      .requiredFileCount = evidence.requiredFileCount,
      .matchingFileCount = evidence.matchingFileCount,
      .missingFileCount = evidence.missingFileCount,
      .mismatchedFileCount = evidence.mismatchedFileCount,
      .unreadableFileCount = evidence.unreadableFileCount,
  };
}

// The package identifier comes in separately because a selection code is derived from package and
// commit together. The raw commit identifier does not reach the document.
SnapshotDocument snapshotDocument(const RecoveryToolSnapshot& snapshot,
                                  const std::vector<std::uint8_t>& packageIdentifier) {
  return SnapshotDocument{
      .selectionCode =
          VorlakenRecoveryToolV1::selectionCode(packageIdentifier, snapshot.commitIdentifier),
      .createdAtUTCMilliseconds = snapshot.createdAtUTCMilliseconds,
      .writerEpoch = snapshot.writerEpoch,
      .generation = snapshot.generation,
      .retainedTip = snapshot.isRetainedTip,
      .counts =
          CountsDocument{
              .items = snapshot.itemCount,
              .resources = snapshot.resourceCount,
              .folders = snapshot.folderCount,
              .albums = snapshot.albumCount,
              .memberships = snapshot.membershipCount,
              .tombstones = snapshot.tombstoneCount,
          },
      .logicalPlaintextByteCount = snapshot.logicalPlaintextByteCount,
      .encryptedPayloadByteCount = snapshot.encryptedPayloadByteCount,
      .payloadFileEvidence = evidenceDocument(snapshot.payloadFileEvidence),
  };
}

}  // namespace

// nlohmann::json finds these overloads by argument-dependent lookup, so they have to stay in the
// namespace of the document types.
void to_json(nlohmann::json& json, const CountsDocument& document) {
  json = nlohmann::json{
      {"items", document.items},
      {"resources", document.resources},
      {"folders", document.folders},
      {"albums", document.albums},
      {"memberships", document.memberships},
      {"tombstones", document.tombstones},
  };
}

void to_json(nlohmann::json& json, const PayloadEvidenceDocument& document) {
  json = nlohmann::json{
      {"complete", document.complete},
      {"requiredFileCount", document.requiredFileCount},
      {"matchingFileCount", document.matchingFileCount},
      {"missingFileCount", document.missingFileCount},
      {"mismatchedFileCount", document.mismatchedFileCount},
      {"unreadableFileCount", document.unreadableFileCount},
  };
}

void to_json(nlohmann::json& json, const SnapshotDocument& document) {
  json = nlohmann::json{
      {"selectionCode", document.selectionCode},
      {"createdAtUTCMilliseconds", document.createdAtUTCMilliseconds},
      {"writerEpoch", document.writerEpoch},
      {"generation", document.generation},
      {"retainedTip", document.retainedTip},
      {"counts", document.counts},
      {"logicalPlaintextByteCount", document.logicalPlaintextByteCount},
      {"encryptedPayloadByteCount", document.encryptedPayloadByteCount},
      {"payloadFileEvidence", document.payloadFileEvidence},
  };
}

void to_json(nlohmann::json& json, const BranchDocument& document) {
  json = nlohmann::json{
      {"tipSelectionCode", document.tipSelectionCode},
      {"snapshotSelectionCodes", document.snapshotSelectionCodes},
  };
}

void to_json(nlohmann::json& json, const InspectionDocument& document) {
  // This assignment replaces the whole JSON value, so the optional key can be added only after it.
  json = nlohmann::json{
      {"schemaIdentifier", document.schemaIdentifier},
      {"formatIdentifier", document.formatIdentifier},
      {"formatVersion", document.formatVersion},
      {"unlockedFactor", document.unlockedFactor},
      {"branchDisposition", document.branchDisposition},
      {"authenticatedCommitCount", document.authenticatedCommitCount},
      {"authenticatedHeadCount", document.authenticatedHeadCount},
      {"maximumWriterEpoch", document.maximumWriterEpoch},
      {"preservedBranches", document.preservedBranches},
      {"snapshots", document.snapshots},
  };
  // Absent means absent: the key is left out rather than written as null.
  if (document.canonicalTipSelectionCode) {
    json["canonicalTipSelectionCode"] = *document.canonicalTipSelectionCode;
  }
}

void to_json(nlohmann::json& json, const ExportDocument& document) {
  json = nlohmann::json{
      {"schemaIdentifier", document.schemaIdentifier},
      {"status", document.status},
      {"selectedSnapshotCode", document.selectedSnapshotCode},
      {"totalItemCount", document.totalItemCount},
      {"recoveredItemCount", document.recoveredItemCount},
      {"totalResourceCount", document.totalResourceCount},
      {"recoveredResourceCount", document.recoveredResourceCount},
      {"failedResourceCount", document.failedResourceCount},
  };
}

// The returned views point at string literals and stay valid for the life of the program.
std::string_view dispositionText(RecoveryToolBranchDisposition::Kind kind) noexcept {
  switch (kind) {
    case RecoveryToolBranchDisposition::Kind::canonicalizedBranches:
      return "canonicalized-branches";
    case RecoveryToolBranchDisposition::Kind::noPublishedHead:
      return "no-published-head";
    case RecoveryToolBranchDisposition::Kind::singleBranch:
      return "single-branch";
    case RecoveryToolBranchDisposition::Kind::unresolvedFork:
      return "unresolved-fork";
  }
  // Reached only by a value outside the four kinds above; the document would then carry an empty
  // disposition.
  return {};
}

// Works on copies because the inspection is const, and leaves the caller's lists in their original
// order.
InspectionDocument inspectionDocument(const RecoveryToolInspection& inspection) {
  const auto& packageIdentifier = inspection.packageIdentifier;
  // Captures the package identifier by reference, so the lambda must not outlive this call. Tips,
  // branch members and the canonical tip all get their codes here, with the same inputs as
  // snapshotDocument uses, so a code in a branch equals the code of the snapshot it refers to.
  const auto code = [&](const std::vector<std::uint8_t>& commitIdentifier) {
    return VorlakenRecoveryToolV1::selectionCode(packageIdentifier, commitIdentifier);
  };

  // The inspector already delivers both lists in this order; the documents do not rely on it.
  std::vector<RecoveryToolSnapshot> snapshots = inspection.snapshots;
  // Vectors of bytes compare lexicographically. The order follows the raw identifiers, not the
  // hashed selection codes, so the codes in the output need not look sorted. Stability keeps
  // entries with equal identifiers in their incoming order, which makes the output repeatable for
  // the same input.
  std::stable_sort(snapshots.begin(), snapshots.end(), [](const auto& a, const auto& b) {
    return a.commitIdentifier < b.commitIdentifier;
  });
  std::vector<RecoveryToolBranch> branches = inspection.branches;
  std::stable_sort(branches.begin(), branches.end(), [](const auto& a, const auto& b) {
    return a.tipCommitIdentifier < b.tipCommitIdentifier;
  });

  // schemaIdentifier is not assigned below; its value comes with the default-constructed document.
  InspectionDocument document;
  document.formatIdentifier = inspection.formatIdentifier;
  document.formatVersion = inspection.formatVersion;
  document.unlockedFactor = std::string(rawValue(inspection.unlockedFactor));
  document.branchDisposition = std::string(dispositionText(inspection.branchDisposition.kind()));
  // The canonical tip is read only for this kind. For the others the optional stays empty, and
  // to_json then omits the key.
  if (inspection.branchDisposition.kind() ==
      RecoveryToolBranchDisposition::Kind::canonicalizedBranches) {
    document.canonicalTipSelectionCode =
        code(inspection.branchDisposition.canonicalTipIdentifier());
  }
  document.authenticatedCommitCount = inspection.authenticatedCommitCount;
  document.authenticatedHeadCount = inspection.authenticatedHeadCount;
  document.maximumWriterEpoch = inspection.maximumWriterEpoch;
  for (const RecoveryToolBranch& branch : branches) {
    BranchDocument branchDocument{.tipSelectionCode = code(branch.tipCommitIdentifier),
                                  .snapshotSelectionCodes = {}};
    // Commits within a branch keep the order the inspection gave them; only the branches
    // themselves are sorted.
    for (const auto& commitIdentifier : branch.commitIdentifiers) {
      branchDocument.snapshotSelectionCodes.push_back(code(commitIdentifier));
    }
    document.preservedBranches.push_back(std::move(branchDocument));
  }
  for (const RecoveryToolSnapshot& snapshot : snapshots) {
    document.snapshots.push_back(snapshotDocument(snapshot, packageIdentifier));
  }
  return document;
}

}  // namespace vorlaken
