// Payload file evidence: what the manifests expect of the pack segments and chunks, and what is
// found on disk. The inspector proves presence and integrity of the files without decrypting
// them.

#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "VorlakenCryptoPrimitives/backup_payload_v1.h"

#include "payload_file_check.h"
#include "recovery_package_inspector_v1_internal.h"

namespace vorlaken::VorlakenRecoveryPackageInspectorV1 {

namespace {

constexpr std::size_t digestByteCount = 32;

// Outside the two known containers the limit is 0, so a caller that also demands at least one byte
// refuses every size.
std::uint64_t maximumFileByteCount(VorlakenBackupPayloadContainerKindV1 container) noexcept {
  switch (container) {
    case VorlakenBackupPayloadContainerKindV1::pack:
      return maximumPackFileByteCount;
    case VorlakenBackupPayloadContainerKindV1::chunk:
      return maximumChunkFileByteCount;
  }
  return 0;
}

// Several parts and resources may live in one pack; they must agree on what the pack is.
void addExpectation(PayloadExpectations& expectations, const Bytes& identifier,
                    const PayloadExpectation& expectation) {
  // When the identifier is already present, emplace leaves the first expectation in place and
  // returns it, so the newcomer is compared with what was recorded first. An equal repeat changes
  // nothing; a different container, size or digest fails.
  const auto [found, isNew] = expectations.emplace(identifier, expectation);
  if (!isNew && !(found->second == expectation)) {
    fail(ErrorCode::integrityFailure);
  }
}

}  // namespace

// The result is keyed by artifact identifier, so it holds one entry per file however many parts
// name it: four photos in one pack give one entry. Records that carry no resource add nothing, and
// one bad part fails the whole collection.
PayloadExpectations collectPayloadExpectations(
    std::span<const VorlakenBackupManifestRecordV1> records) {
  PayloadExpectations expectations;
  for (const auto& record : records) {
    const auto* resource = record.resource();
    if (resource == nullptr) {
      continue;
    }
    for (const auto& part : resource->parts()) {
      const auto byteCount = part.artifactFileByteCount();
      // The maximum itself is allowed and zero is not: a chunk file of 16,908,288 bytes passes,
      // one of 16,908,289 fails.
      if (byteCount < 1 || byteCount > maximumFileByteCount(part.container())) {
        fail(ErrorCode::integrityFailure);
      }
      // A digest of another length could never equal a SHA-256 result, so it is refused here as a
      // fault of the manifest instead of being blamed on the file later.
      if (part.artifactFileSHA256().size() != digestByteCount) {
        fail(ErrorCode::integrityFailure);
      }
      addExpectation(expectations, part.artifactIdentifier(),
                     PayloadExpectation{part.container(), byteCount, part.artifactFileSHA256()});
    }
  }
  return expectations;
}

// Entries are added one at a time, so when a disagreement throws, combined keeps the additions
// that came before it.
void mergePayloadExpectations(PayloadExpectations& combined, const PayloadExpectations& additions) {
  for (const auto& [identifier, expectation] : additions) {
    addExpectation(combined, identifier, expectation);
  }
}

PayloadObservations observePayloadFiles(const PayloadExpectations& expectations,
                                        const VorlakenBackupPackageV1& package,
                                        const VorlakenWorkerPool& pool) {
  const auto packs = package.directoryURL("packs");
  const auto objects = package.directoryURL("objects");
  // The pointers lead into the entries of expectations, which must stay unchanged until the pool
  // has finished.
  std::vector<std::pair<std::filesystem::path, const PayloadExpectation*>> files;
  files.reserve(expectations.size());
  for (const auto& [identifier, expectation] : expectations) {
    // Each expectation has to add exactly one file, because the verdicts are later matched to
    // identifiers by position alone. Collected expectations hold only these two containers, since
    // the limit of 0 turns others away.
    switch (expectation.container) {
      case VorlakenBackupPayloadContainerKindV1::pack:
        files.emplace_back(packs / VorlakenBackupPayloadV1::packSegmentFileName(identifier),
                           &expectation);
        break;
      case VorlakenBackupPayloadContainerKindV1::chunk:
        files.emplace_back(objects / VorlakenBackupPayloadV1::resourceChunkFileName(identifier),
                           &expectation);
        break;
    }
  }
  // Each worker hashes through its own buffer; the verdicts come back in the map's order.
  const auto verdicts = pool.map<PayloadObservation>(
      files.size(), [&](std::size_t index, VorlakenWorkerPool::Worker& worker) {
        const auto& [file, expectation] = files[index];
        return observePayloadFile(file, *expectation, worker.readBuffer(), {});
      });
  PayloadObservations observations;
  auto verdict = verdicts.begin();
  for (const auto& [identifier, expectation] : expectations) {
    // Identifiers come in the map's own order, so the end is the fitting hint; the verdict
    // iterator advances once per entry to stay in step.
    observations.emplace_hint(observations.end(), identifier, *verdict++);
  }
  return observations;
}

PayloadObservation observePayloadFile(const std::filesystem::path& file,
                                      const PayloadExpectation& expectation) {
  // Lack of memory says nothing about the file: it ends the inspection rather than counting the
  // file as unreadable.
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(payloadFileReadByteCount);
  return observePayloadFile(file, expectation, std::span(buffer.get(), payloadFileReadByteCount),
                            {});
}

// Reduces the verdict of checkPayloadFile to four outcomes. A file whose content could not be
// established is unreadable, while one found to have the wrong kind, size or digest is mismatched.
PayloadObservation observePayloadFile(const std::filesystem::path& file,
                                      const PayloadExpectation& expectation,
                                      std::span<std::uint8_t> buffer,
                                      const std::function<void()>& afterEachRead) {
  try {
    switch (
        checkPayloadFile(file, expectation.byteCount, expectation.sha256, buffer, afterEachRead)) {
      case VorlakenPayloadFileVerdict::matching:
        return PayloadObservation::matching;
      case VorlakenPayloadFileVerdict::missing:
        return PayloadObservation::missing;
      case VorlakenPayloadFileVerdict::unopenable:
      case VorlakenPayloadFileVerdict::unreadable:
        return PayloadObservation::unreadable;
      case VorlakenPayloadFileVerdict::notRegularFile:
      case VorlakenPayloadFileVerdict::wrongSize:
      case VorlakenPayloadFileVerdict::wrongDigest:
        return PayloadObservation::mismatched;
    }
    return PayloadObservation::unreadable;
  } catch (const std::bad_alloc&) {
    // This handler has to stand before the catch-all, which would otherwise turn lack of memory
    // into an unreadable file.
    throw;
  } catch (...) {
    // Examining a file never fails the inspection: whatever else went wrong leaves the file
    // unproven.
    return PayloadObservation::unreadable;
  }
}

// Walks the expectations of one snapshot, not the observations, so files observed for other
// snapshots are left out and the four counts add up to the number of expected files.
VorlakenRecoveryPayloadFileEvidenceV1 payloadFileEvidence(
    const PayloadExpectations& snapshotExpectations, const PayloadObservations& observations) {
  std::int64_t matching = 0;
  std::int64_t missing = 0;
  std::int64_t mismatched = 0;
  std::int64_t unreadable = 0;
  for (const auto& [identifier, expectation] : snapshotExpectations) {
    const auto found = observations.find(identifier);
    if (found == observations.end()) {
      ++unreadable;
      continue;
    }
    switch (found->second) {
      case PayloadObservation::matching:
        ++matching;
        break;
      case PayloadObservation::missing:
        ++missing;
        break;
      case PayloadObservation::mismatched:
        ++mismatched;
        break;
      case PayloadObservation::unreadable:
        ++unreadable;
        break;
    }
  }
  return VorlakenRecoveryPayloadFileEvidenceV1(
      static_cast<std::int64_t>(snapshotExpectations.size()), matching, missing, mismatched,
      unreadable);
}

}  // namespace vorlaken::VorlakenRecoveryPackageInspectorV1
