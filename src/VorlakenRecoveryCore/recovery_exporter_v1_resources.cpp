// Resource recovery: which payload files a plan can use, and turning one planned resource into
// one verified file, or into the issues that prevent it.

#include <cerrno>
#include <memory>

#include "VorlakenCryptoPrimitives/backup_manifest_record_codec_v1.h"
#include "VorlakenCryptoPrimitives/backup_payload_v1.h"

#include "recovery_exporter_v1_internal.h"
#include <sys/stat.h>
#include <unistd.h>

namespace vorlaken::VorlakenRecoveryExporterV1 {

namespace {

using Reason = ResourceFailureReason;

bool sameFile(const struct stat& before, const struct stat& after) noexcept {
  return before.st_dev == after.st_dev && before.st_ino == after.st_ino &&
         before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
}

ResourceOutcome failedOutcome(std::optional<Identifier> artifact, Reason reason) {
  return ResourceOutcome{std::nullopt, {ResourceIssue{std::move(artifact), reason}}};
}

}  // namespace

void stopIfInterrupted(const VorlakenRecoveryExportInterruption* interruption) {
  if (interruption != nullptr && interruption->isRequested()) {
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
                                         const VorlakenRecoveryExportInterruption* interruption) {
  std::filesystem::path file;
  try {
    file = payloadURL(part, package);
  } catch (...) {
    return Reason::unreadablePayload;
  }
  struct stat linkStatus {};
  if (::lstat(file.c_str(), &linkStatus) != 0) {
    return errno == ENOENT ? Reason::missingPayload : Reason::unreadablePayload;
  }
  // Without following a symbolic link (a link to a correct copy is still not the package's
  // file), without blocking on a FIFO, and only a regular file.
  VorlakenOpenedRegularFile opened;
  try {
    opened = openRegularFileForReading(file);
  } catch (...) {
    return Reason::unreadablePayload;
  }
  struct stat before {};
  if (::fstat(opened.descriptor.get(), &before) != 0 || !S_ISREG(before.st_mode)) {
    return Reason::unreadablePayload;
  }
  if (before.st_size < 1 ||
      static_cast<std::uint64_t>(before.st_size) != part.artifactFileByteCount()) {
    // A file of the wrong size is never read.
    return Reason::payloadIntegrityFailure;
  }

  const auto expectedByteCount = static_cast<std::uint64_t>(before.st_size);
  std::unique_ptr<std::uint8_t[]> buffer;
  try {
    buffer = std::make_unique_for_overwrite<std::uint8_t[]>(payloadReadByteCount);
  } catch (...) {
    return Reason::unreadablePayload;
  }
  VorlakenSHA256::Hasher hasher;
  std::uint64_t readByteCount = 0;
  // Reading stops at the end of the file, or once the file has yielded more than its size: it
  // grew while read, and step 7's comparison calls it unreadable.
  while (readByteCount <= expectedByteCount) {
    stopIfInterrupted(interruption);
    const ssize_t count = ::read(opened.descriptor.get(), buffer.get(), payloadReadByteCount);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Reason::unreadablePayload;
    }
    if (count == 0) {
      break;
    }
    hasher.update(std::span<const std::uint8_t>(buffer.get(), static_cast<std::size_t>(count)));
    readByteCount += static_cast<std::uint64_t>(count);
  }
  // Another process may have replaced or rewritten the file while it was read.
  struct stat after {};
  if (::fstat(opened.descriptor.get(), &after) != 0 || !sameFile(before, after) ||
      readByteCount != expectedByteCount) {
    return Reason::unreadablePayload;
  }
  if (hasher.finalize() != part.artifactFileSHA256()) {
    return Reason::payloadIntegrityFailure;
  }
  return std::nullopt;
}

PayloadAvailabilityMap payloadAvailability(const std::vector<PlannedResource>& plan,
                                           const VorlakenBackupPackageV1& package,
                                           const VorlakenRecoveryExportInterruption* interruption) {
  PayloadAvailabilityMap availability;
  for (const auto& planned : plan) {
    for (const auto& part : planned.resource.parts()) {
      if (availability.contains(part.artifactIdentifier())) {
        continue;
      }
      const auto failure = payloadFileFailure(part, package, interruption);
      availability.emplace(part.artifactIdentifier(), PayloadAvailability{failure});
    }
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

ResourceOutcome recover(const PlannedResource& planned, const std::filesystem::path& rootDirectory,
                        const VorlakenBackupPackageV1& package,
                        std::span<const std::uint8_t> libraryDomainIdentifier,
                        std::span<const std::uint8_t, 32> bpmk,
                        const std::map<Identifier, VorlakenBackupPayloadKeyRecordV1>& payloadKeys,
                        const PayloadAvailabilityMap& payloadAvailability,
                        const VorlakenRecoveryExportInterruption* interruption) {
  const auto& resource = planned.resource;
  const auto keyRecord = payloadKeys.find(resource.payloadKeyIdentifier());
  if (keyRecord == payloadKeys.end()) {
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
        keyRecord->second, package.header().packageIdentifier(), libraryDomainIdentifier, bpmk);
  } catch (...) {
    return failedOutcome(std::nullopt, Reason::payloadIntegrityFailure);
  }

  // Removed on every path that does not accept it, an interruption included.
  RecoveryOutputFile output(rootDirectory / planned.relativePath);
  for (const auto& part : resource.parts()) {
    stopIfInterrupted(interruption);
    SecretBytes plaintext;
    try {
      plaintext =
          openPayloadPart(part, resource, package, libraryDomainIdentifier, payloadKey.bytes());
    } catch (...) {
      output.abort();
      return failedOutcome(part.artifactIdentifier(), Reason::payloadIntegrityFailure);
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
