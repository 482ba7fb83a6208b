// Authentication of everything below one commit: snapshot, manifest root, sections, records and
// their semantic summary, each read from its own sealed file and compared with the level above.

#include <algorithm>
#include <limits>

#include "VorlakenCryptoPrimitives/backup_graph_v1.h"
#include "VorlakenCryptoPrimitives/backup_manifest_record_codec_v1.h"

#include "recovery_package_inspector_v1_internal.h"

namespace vorlaken::VorlakenRecoveryPackageInspectorV1 {

namespace {

// Turns a failed comparison into integrityFailure, the one answer for content that disagrees with
// the level above it or exceeds its level's fixed ceiling. Exceeding the caller's limits is kept
// apart: AuthenticationBudget::reserve reports that as resourceLimitExceeded.
void require(bool condition) {
  if (!condition) {
    fail(ErrorCode::integrityFailure);
  }
}

// Every file size is checked against its level's ceiling before the file is touched, so a
// reference cannot make the reader allocate more than the level allows.
void requireWithin(const VorlakenBackupArtifactReferenceV1& reference,
                   std::uint64_t maximumPlaintextByteCount, std::uint64_t maximumFrameByteCount) {
  require(reference.plaintextByteCount() <= maximumPlaintextByteCount &&
          reference.frameByteCount() <= maximumFrameByteCount);
}

// Call requireWithin on the reference first. A frame byte count above 2^63 - 1 would turn negative
// in the cast.
Bytes readReferencedFile(const std::filesystem::path& file,
                         const VorlakenBackupArtifactReferenceV1& reference) {
  // The frame byte count is within its level's ceiling, far below the signed maximum.
  return readRegularFile(file, static_cast<std::int64_t>(reference.frameByteCount()));
}

// The commit's own statements about its snapshot.
void requireCommitAgreesWithSnapshot(const VorlakenBackupCommitV1& commit,
                                     const VorlakenBackupSnapshotV1& snapshot) {
  require(snapshot.createdAtUTCMilliseconds() == commit.createdAtUTCMilliseconds() &&
          snapshot.requiredPayloadSetSHA256() == commit.requiredPayloadSetSHA256() &&
          snapshot.manifest().identifier() == commit.manifestIdentifier());
}

// Serves a commit whose snapshot was authenticated earlier, without reading a file or charging the
// budget. Several commits can name one snapshot, so the checks that tie the commit to it run again
// for each.
AuthenticatedContent contentFromCache(const VorlakenAuthenticatedBackupCommitV1& commit,
                                      const AuthenticatedSnapshotContent& cached,
                                      bool retainRecords) {
  // The cache is looked up by identifier alone. A commit that names the same identifier with
  // another size or digest must not be given this entry.
  require(cached.reference == commit.commit().snapshot());
  // An entry made without records is refused, not filled in later, so a caller that needs the
  // records must ask for them when the snapshot is first authenticated.
  require(!retainRecords || cached.retainedRecords != nullptr);
  requireCommitAgreesWithSnapshot(commit.commit(), cached.snapshot);
  return AuthenticatedContent{commit, cached.snapshot, cached.payloadExpectations,
                              retainRecords ? cached.retainedRecords : nullptr};
}

}  // namespace

// Charges one artifact against the limits before it is read. Repeating an equal reference is free;
// the same identifier with any other field changed is an integrity failure. The checks come before
// the updates, so a refused reservation leaves the totals and the map as they were.
void AuthenticationBudget::reserve(const VorlakenBackupArtifactReferenceV1& reference,
                                   std::uint64_t recordCount) {
  const auto found = reservations_.find(reference.identifier());
  if (found != reservations_.end()) {
    require(found->second == reference);
    return;
  }
  constexpr auto maximum = std::numeric_limits<std::uint64_t>::max();
  // Subtracting from the maximum avoids the wrap that adding could cause: with maximum - 1
  // charged, 2 more would sum to 0 and pass the limit check below, while 2 > 1 is caught here.
  if (reference.plaintextByteCount() > maximum - chargedPlaintextByteCount_ ||
      recordCount > maximum - chargedRecordCount_) {
    fail(ErrorCode::resourceLimitExceeded);
  }
  const std::uint64_t plaintextByteCount =
      chargedPlaintextByteCount_ + reference.plaintextByteCount();
  const std::uint64_t records = chargedRecordCount_ + recordCount;
  // The limits are inclusive: with 400 of 1,000 bytes charged, 600 more are accepted and 601 are
  // refused.
  if (plaintextByteCount > limits_.maximumManifestPlaintextByteCount() ||
      records > limits_.maximumManifestRecordCount()) {
    fail(ErrorCode::resourceLimitExceeded);
  }
  chargedPlaintextByteCount_ = plaintextByteCount;
  chargedRecordCount_ = records;
  reservations_.emplace(reference.identifier(), reference);
}

// Walks down from the commit. Each reference is taken from the level opened just before it, so the
// steps cannot be reordered: the commit names the snapshot, the snapshot the root, the root the
// sections. The cache is filled only after the last check, so a failure at any level leaves no
// entry, while charges already made stay in the budget.
AuthenticatedContent authenticateContent(const VorlakenAuthenticatedBackupCommitV1& commit,
                                         const VorlakenBackupPackageV1& package,
                                         std::span<const std::uint8_t> libraryDomainIdentifier,
                                         std::span<const std::uint8_t> bpmk, bool retainRecords,
                                         SnapshotCache& cache, AuthenticationBudget& budget) {
  const auto& snapshotReference = commit.commit().snapshot();
  if (const auto cached = cache.find(snapshotReference.identifier()); cached != cache.end()) {
    return contentFromCache(commit, cached->second, retainRecords);
  }
  const auto& packageIdentifier = package.header().packageIdentifier();

  const auto snapshots = package.directoryURL("snapshots");
  const auto snapshotFile =
      snapshots / VorlakenBackupGraphV1::snapshotFileName(snapshotReference.identifier());
  requireWithin(snapshotReference, maximumSnapshotPlaintextByteCount,
                maximumSnapshotFrameByteCount);
  auto snapshot = VorlakenBackupGraphV1::openSnapshot(
      readReferencedFile(snapshotFile, snapshotReference), snapshotReference, packageIdentifier,
      libraryDomainIdentifier, bpmk);
  requireCommitAgreesWithSnapshot(commit.commit(), snapshot);

  const auto& rootReference = snapshot.manifest();
  const auto manifests = package.directoryURL("manifests");
  // The root counts with its plaintext but no records; those are charged with the sections. The
  // snapshot file is not charged at all and is bounded by its level's ceiling alone.
  budget.reserve(rootReference, /*recordCount=*/0);
  const auto rootFile =
      manifests / VorlakenBackupGraphV1::manifestFileName(rootReference.identifier());
  requireWithin(rootReference, maximumManifestRootPlaintextByteCount,
                maximumManifestRootFrameByteCount);
  const auto root = VorlakenBackupGraphV1::openManifestRoot(
      readReferencedFile(rootFile, rootReference), rootReference, packageIdentifier,
      libraryDomainIdentifier, bpmk);
  // The snapshot's creation time already equals the commit's, so comparing the root with the
  // commit ties all three together.
  require(root.snapshotIdentifier() == snapshot.identifier() &&
          root.createdAtUTCMilliseconds() == commit.commit().createdAtUTCMilliseconds() &&
          root.counts() == snapshot.counts() &&
          root.logicalPlaintextByteCount() == snapshot.logicalPlaintextByteCount() &&
          root.requiredPayloadSetSHA256() == snapshot.requiredPayloadSetSHA256() &&
          root.sectionSetSHA256() == snapshot.manifestSectionSetSHA256());

  // Everything is charged before any section is read, so an over-large manifest fails untouched.
  std::uint64_t recordCount = 0;
  for (const auto& section : root.sections()) {
    budget.reserve(section.artifact(), section.recordCount());
    recordCount += section.recordCount();
  }
  // Room for all of them at once: a list grown by doubling would hold its old and its new storage
  // together, half as much again as the records themselves. No more than the budget has charged
  // in all, so a root that lists one section twice reserves nothing beyond the limit.
  ManifestRecords records;
  // Example: a section of 10 records listed twice makes recordCount 20, but it was charged once,
  // so room is made for 10.
  records.reserve(static_cast<std::size_t>(std::min(recordCount, budget.chargedRecordCount())));
  for (const auto& section : root.sections()) {
    const auto& artifact = section.artifact();
    const auto sectionFile =
        manifests / VorlakenBackupGraphV1::manifestFileName(artifact.identifier());
    requireWithin(artifact, maximumManifestSectionPlaintextByteCount,
                  maximumManifestSectionFrameByteCount);
    const auto opened = VorlakenBackupGraphV1::openManifestSection(
        readReferencedFile(sectionFile, artifact), section, root.identifier(), packageIdentifier,
        libraryDomainIdentifier, bpmk);
    auto sectionRecords = VorlakenBackupManifestRecordCodecV1::records(opened);
    // Sections are appended in the order the root lists them, so the validation below sees the
    // whole manifest as one list.
    records.insert(records.end(), std::make_move_iterator(sectionRecords.begin()),
                   std::make_move_iterator(sectionRecords.end()));
  }

  const auto summary = VorlakenBackupManifestRecordCodecV1::validateAndSummarize(
      records, packageIdentifier, libraryDomainIdentifier, bpmk);
  // Until here the counts and sizes were only statements that agreed with each other; now they are
  // compared with what the records add up to. The encrypted payload size is checked here for the
  // first time, as the comparison with the root leaves it out.
  require(summary.counts() == snapshot.counts() &&
          summary.logicalPlaintextByteCount() == root.logicalPlaintextByteCount() &&
          summary.encryptedPayloadByteCount() == snapshot.encryptedPayloadByteCount() &&
          summary.requiredPayloadSetSHA256() == snapshot.requiredPayloadSetSHA256());

  // Must run before the records are moved into the retained list below.
  auto expectations =
      std::make_shared<const PayloadExpectations>(collectPayloadExpectations(records));
  std::shared_ptr<ManifestRecords> retained;
  if (retainRecords) {
    retained = std::make_shared<ManifestRecords>(std::move(records));
  }
  // The entry takes copies, because the originals are moved into the result right after. The whole
  // reference is stored with it, so that contentFromCache can compare more than the identifier.
  cache.emplace(snapshotReference.identifier(),
                AuthenticatedSnapshotContent{snapshotReference, snapshot, expectations, retained});
  return AuthenticatedContent{commit, std::move(snapshot), std::move(expectations),
                              std::move(retained)};
}

}  // namespace vorlaken::VorlakenRecoveryPackageInspectorV1
