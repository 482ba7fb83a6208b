// Resource recovery: which payload files a plan can use, and turning one planned resource into
// one verified file, or into the issues that prevent it.

#include <exception>
#include <memory>
#include <new>

#include "VorlakenCryptoPrimitives/backup_manifest_record_codec_v1.h"
#include "VorlakenCryptoPrimitives/backup_payload_v1.h"

#include "recovery_exporter_v1_internal.h"

namespace vorlaken::VorlakenRecoveryExporterV1 {

namespace {

using Reason = ResourceFailureReason;

ResourceOutcome failedOutcome(std::optional<Identifier> artifact, Reason reason) {
  return ResourceOutcome{std::nullopt, {ResourceIssue{std::move(artifact), reason}}};
}

// The bytes opening `part` holds at once: its sealed frame, the ciphertext decoded from it and
// the plaintext, each about the part's plaintext size (at most 16 MiB, as the record guarantees).
std::size_t partWorkingByteCount(const VorlakenBackupPayloadPartRecordV1& part) noexcept {
  return 3 * static_cast<std::size_t>(part.plaintextByteCount());
}

// Why a part that was checked moments ago could not be opened after all. A file the system could
// not open or read (a backup drive that failed or went away, with an error number to say so) is
// unreadable: connected again, it may well restore. Anything else about the file or its frame,
// a failed authentication above all, is the backup's own damage.
Reason partFailureReason(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const VorlakenFileSystemError&) {
    return Reason::unreadablePayload;
  } catch (const VorlakenBackupPayloadV1Error& error) {
    return error.code() == VorlakenBackupPayloadV1ErrorCode::invalidArtifact && error.value() != 0
               ? Reason::unreadablePayload
               : Reason::payloadIntegrityFailure;
  } catch (...) {
    return Reason::payloadIntegrityFailure;
  }
}

}  // namespace

void stopIfInterrupted(const VorlakenRecoveryExportInterruption* interruption) {
  if (interruption != nullptr && interruption->isRequested()) {
    fail(ErrorCode::outputWriteFailed);
  }
}

void stopIfInterruptedOrAbandoned(const VorlakenRecoveryExportInterruption* interruption,
                                  const VorlakenWorkerPool::Worker* worker) {
  stopIfInterrupted(interruption);
  // An earlier resource has already failed the export: this one's work would be thrown away.
  if (worker != nullptr && worker->isAbandoned()) {
    fail(ErrorCode::outputWriteFailed);
  }
}

std::filesystem::path payloadURL(const VorlakenBackupPayloadPartRecordV1& part,
                                 const VorlakenBackupPackageV1& package) {
  switch (part.container()) {
    case VorlakenBackupPayloadContainerKindV1::chunk:
      return package.directoryURL("objects") /
             VorlakenBackupPayloadV1::resourceChunkFileName(part.artifactIdentifier());
    case VorlakenBackupPayloadContainerKindV1::pack:
      return package.directoryURL("packs") /
             VorlakenBackupPayloadV1::packSegmentFileName(part.artifactIdentifier());
  }
  fail(ErrorCode::integrityFailure);
}

std::optional<Reason> payloadFileFailure(const VorlakenBackupPayloadPartRecordV1& part,
                                         const VorlakenBackupPackageV1& package,
                                         const VorlakenRecoveryExportInterruption* interruption,
                                         VorlakenWorkerPool::Worker* worker) {
  std::filesystem::path file;
  try {
    file = payloadURL(part, package);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    return Reason::unreadablePayload;
  }
  // Lack of memory says nothing about the file: it ends the export rather than becoming an issue.
  std::unique_ptr<std::uint8_t[]> ownBuffer;
  std::span<std::uint8_t> buffer;
  if (worker != nullptr) {
    buffer = worker->readBuffer();
  } else {
    ownBuffer = std::make_unique_for_overwrite<std::uint8_t[]>(payloadReadByteCount);
    buffer = std::span(ownBuffer.get(), payloadReadByteCount);
  }
  // An interruption ends the check between reads, by stopIfInterrupted's error.
  switch (checkPayloadFile(
      file, part.artifactFileByteCount(), part.artifactFileSHA256(), buffer,
      [interruption, worker] { stopIfInterruptedOrAbandoned(interruption, worker); })) {
    case VorlakenPayloadFileVerdict::matching:
      return std::nullopt;
    case VorlakenPayloadFileVerdict::missing:
      return Reason::missingPayload;
    case VorlakenPayloadFileVerdict::unopenable:
    case VorlakenPayloadFileVerdict::notRegularFile:
    case VorlakenPayloadFileVerdict::unreadable:
      return Reason::unreadablePayload;
    case VorlakenPayloadFileVerdict::wrongSize:
    case VorlakenPayloadFileVerdict::wrongDigest:
      return Reason::payloadIntegrityFailure;
  }
  return Reason::unreadablePayload;
}

PayloadAvailabilityMap payloadAvailability(const std::vector<PlannedResource>& plan,
                                           const VorlakenBackupPackageV1& package,
                                           const VorlakenRecoveryExportInterruption* interruption,
                                           const VorlakenWorkerPool& pool) {
  // The first part naming each artifact, in plan order, decides with its own size and digest.
  PayloadAvailabilityMap availability;
  std::vector<const VorlakenBackupPayloadPartRecordV1*> deciding;
  for (const auto& planned : plan) {
    for (const auto& part : planned.resource->parts()) {
      if (availability.emplace(part.artifactIdentifier(), PayloadAvailability::matching()).second) {
        deciding.push_back(&part);
      }
    }
  }
  const auto failures = pool.map<std::optional<Reason>>(
      deciding.size(), [&](std::size_t index, VorlakenWorkerPool::Worker& worker) {
        return payloadFileFailure(*deciding[index], package, interruption, &worker);
      });
  for (std::size_t index = 0; index < deciding.size(); ++index) {
    availability.at(deciding[index]->artifactIdentifier()) = PayloadAvailability{failures[index]};
  }
  return availability;
}

SecretBytes openPayloadPart(const VorlakenBackupPayloadPartRecordV1& part,
                            const VorlakenBackupMediaResourceRecordV1& resource,
                            const VorlakenBackupPackageV1& package,
                            std::span<const std::uint8_t> libraryDomainIdentifier,
                            std::span<const std::uint8_t, 32> payloadKey) {
  const auto file = payloadURL(part, package);
  const auto& packageIdentifier = package.header().packageIdentifier();
  switch (part.container()) {
    case VorlakenBackupPayloadContainerKindV1::chunk: {
      const VorlakenBackupResourceChunkDescriptorV1 descriptor{
          .identifier = part.artifactIdentifier(),
          .ordinal = part.artifactOrdinal(),
          .frameByteCount = part.artifactFileByteCount(),
          .plaintextByteCount = part.plaintextByteCount(),
          .plaintextSHA256 = part.plaintextSHA256(),
          .frameSHA256 = part.artifactFileSHA256(),
      };
      return VorlakenBackupPayloadV1::openResourceChunk(file, descriptor, packageIdentifier,
                                                        libraryDomainIdentifier, payloadKey);
    }
    case VorlakenBackupPayloadContainerKindV1::pack: {
      if (resource.parts().size() != 1) {
        fail(ErrorCode::integrityFailure);
      }
      const auto segment = VorlakenBackupPayloadV1::inspectPackSegment(
          file, packageIdentifier, libraryDomainIdentifier, payloadKey);
      if (segment.identifier != part.artifactIdentifier()) {
        fail(ErrorCode::integrityFailure);
      }
      const auto entry = std::find_if(
          segment.entries.begin(), segment.entries.end(),
          [&](const auto& candidate) { return candidate.identifier == resource.identifier(); });
      // The first entry with the resource's identifier decides; no later one is tried.
      if (entry == segment.entries.end() || entry->ordinal != part.artifactOrdinal() ||
          entry->plaintextByteCount != part.plaintextByteCount() ||
          entry->plaintextSHA256 != part.plaintextSHA256()) {
        fail(ErrorCode::integrityFailure);
      }
      return VorlakenBackupPayloadV1::openPackEntry(resource.identifier(), file, packageIdentifier,
                                                    libraryDomainIdentifier, payloadKey);
    }
  }
  fail(ErrorCode::integrityFailure);
}

ResourceOutcome recover(const PlannedResource& planned, int rootDirectory,
                        const VorlakenBackupPackageV1& package,
                        std::span<const std::uint8_t> libraryDomainIdentifier,
                        std::span<const std::uint8_t, 32> bpmk,
                        const std::vector<const VorlakenBackupPayloadKeyRecordV1*>& payloadKeys,
                        const PayloadAvailabilityMap& payloadAvailability,
                        const VorlakenRecoveryExportInterruption* interruption,
                        VorlakenWorkerPool::Worker* worker) {
  const auto& resource = *planned.resource;
  const auto* keyRecord = findPayloadKey(payloadKeys, resource.payloadKeyIdentifier());
  if (keyRecord == nullptr) {
    fail(ErrorCode::integrityFailure);
  }

  // Every unusable payload file of the resource is one issue, in part order.
  std::vector<ResourceIssue> issues;
  std::vector<Identifier> examined;
  for (const auto& part : resource.parts()) {
    const auto& artifact = part.artifactIdentifier();
    if (std::find(examined.begin(), examined.end(), artifact) != examined.end()) {
      continue;
    }
    examined.push_back(artifact);
    const auto availability = payloadAvailability.find(artifact);
    if (availability == payloadAvailability.end()) {
      fail(ErrorCode::integrityFailure);
    }
    if (!availability->second.isMatching()) {
      issues.push_back(ResourceIssue{artifact, *availability->second.failure});
    }
  }
  if (!issues.empty()) {
    return ResourceOutcome{std::nullopt, std::move(issues)};
  }

  // Zeroes itself on every path out of this function.
  SecretKey32 payloadKey;
  try {
    payloadKey = VorlakenBackupManifestRecordCodecV1::unwrapPayloadKey(
        *keyRecord, package.header().packageIdentifier(), libraryDomainIdentifier, bpmk);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    return failedOutcome(std::nullopt, Reason::payloadIntegrityFailure);
  }

  // Removed on every path that does not accept it, an interruption included.
  RecoveryOutputFile output(rootDirectory, planned.relativePath);
  for (const auto& part : resource.parts()) {
    stopIfInterruptedOrAbandoned(interruption, worker);
    // Opening a part holds its frame, its decoded ciphertext and its plaintext at once; the pool
    // bounds what all its workers hold so, whatever the package.
    VorlakenWorkerPool::Worker::Reservation reservation;
    if (worker != nullptr) {
      reservation = worker->reserveMemory(partWorkingByteCount(part));
    }
    SecretBytes plaintext;
    try {
      plaintext =
          openPayloadPart(part, resource, package, libraryDomainIdentifier, payloadKey.bytes());
    } catch (const std::bad_alloc&) {
      // The output file removes itself as this unwinds.
      throw;
    } catch (...) {
      output.abort();
      return failedOutcome(part.artifactIdentifier(), partFailureReason(std::current_exception()));
    }
    try {
      output.append(plaintext);
    } catch (...) {
      VorlakenSecureMemory::wipe(plaintext);
      output.abort();
      throw;
    }
    // Each part is written and zeroed before the next is opened: memory stays bounded by one
    // part whatever the resource's size.
    VorlakenSecureMemory::wipe(plaintext);
  }
  const auto digest = output.finish(resource.plaintextByteCount(), resource.plaintextSHA256());
  if (!digest) {
    return failedOutcome(std::nullopt, Reason::payloadIntegrityFailure);
  }
  return ResourceOutcome{*digest, {}};
}

}  // namespace vorlaken::VorlakenRecoveryExporterV1
