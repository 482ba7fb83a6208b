// Payload file evidence: what the manifests expect of the pack segments and chunks, and what is
// found on disk. The inspector proves presence and integrity of the files without decrypting
// them.

#include <cerrno>
#include <memory>
#include <new>

#include "VorlakenCryptoPrimitives/backup_payload_v1.h"
#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenCryptoSupport/posix_file.h"

#include "recovery_package_inspector_v1_internal.h"
#include <sys/stat.h>
#include <unistd.h>

namespace vorlaken::VorlakenRecoveryPackageInspectorV1 {

namespace {

constexpr std::size_t digestByteCount = 32;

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
  const auto [found, isNew] = expectations.emplace(identifier, expectation);
  if (!isNew && !(found->second == expectation)) {
    fail(ErrorCode::integrityFailure);
  }
}

bool sameFile(const struct stat& before, const struct stat& after) noexcept {
  return before.st_dev == after.st_dev && before.st_ino == after.st_ino &&
         before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
}

}  // namespace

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
      if (byteCount < 1 || byteCount > maximumFileByteCount(part.container())) {
        fail(ErrorCode::integrityFailure);
      }
      if (part.artifactFileSHA256().size() != digestByteCount) {
        fail(ErrorCode::integrityFailure);
      }
      addExpectation(expectations, part.artifactIdentifier(),
                     PayloadExpectation{part.container(), byteCount, part.artifactFileSHA256()});
    }
  }
  return expectations;
}

void mergePayloadExpectations(PayloadExpectations& combined, const PayloadExpectations& additions) {
  for (const auto& [identifier, expectation] : additions) {
    addExpectation(combined, identifier, expectation);
  }
}

PayloadObservations observePayloadFiles(const PayloadExpectations& expectations,
                                        const VorlakenBackupPackageV1& package) {
  const auto packs = package.directoryURL("packs");
  const auto objects = package.directoryURL("objects");
  // One read buffer for every file of the inspection.
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(payloadReadByteCount);
  PayloadObservations observations;
  for (const auto& [identifier, expectation] : expectations) {
    std::filesystem::path file;
    switch (expectation.container) {
      case VorlakenBackupPayloadContainerKindV1::pack:
        file = packs / VorlakenBackupPayloadV1::packSegmentFileName(identifier);
        break;
      case VorlakenBackupPayloadContainerKindV1::chunk:
        file = objects / VorlakenBackupPayloadV1::resourceChunkFileName(identifier);
        break;
    }
    observations.emplace(
        identifier,
        observePayloadFile(file, expectation, std::span(buffer.get(), payloadReadByteCount), {}));
  }
  return observations;
}

PayloadObservation observePayloadFile(const std::filesystem::path& file,
                                      const PayloadExpectation& expectation) {
  try {
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(payloadReadByteCount);
    return observePayloadFile(file, expectation, std::span(buffer.get(), payloadReadByteCount), {});
  } catch (const std::bad_alloc&) {
    return PayloadObservation::unreadable;
  }
}

PayloadObservation observePayloadFile(const std::filesystem::path& file,
                                      const PayloadExpectation& expectation,
                                      std::span<std::uint8_t> buffer,
                                      const std::function<void()>& afterEachRead) {
  try {
    struct stat linkStatus {};
    if (::lstat(file.c_str(), &linkStatus) != 0) {
      return errno == ENOENT ? PayloadObservation::missing : PayloadObservation::unreadable;
    }
    // Never follows a symbolic link (a link to a correct copy is still not the package's file)
    // and never blocks on a FIFO or device.
    VorlakenOpenedRegularFile opened;
    try {
      opened = openRegularFileForReading(file);
    } catch (const VorlakenFileSystemError& error) {
      return error.code() == VorlakenFileSystemErrorCode::open ? PayloadObservation::unreadable
                                                               : PayloadObservation::mismatched;
    }
    struct stat before {};
    if (::fstat(opened.descriptor.get(), &before) != 0 || !S_ISREG(before.st_mode) ||
        before.st_size < 1 || static_cast<std::uint64_t>(before.st_size) != expectation.byteCount) {
      // A file of the wrong size is never hashed.
      return PayloadObservation::mismatched;
    }

    const auto expectedByteCount = static_cast<std::uint64_t>(before.st_size);
    VorlakenSHA256::Hasher hasher;
    std::uint64_t hashedByteCount = 0;
    // Reading stops at the end of the file, or once it has yielded more than its size: such a
    // file changed while read and is unreadable whatever its remaining bytes.
    while (hashedByteCount <= expectedByteCount) {
      const ssize_t count = ::read(opened.descriptor.get(), buffer.data(), buffer.size());
      if (count < 0) {
        if (errno == EINTR) {
          continue;
        }
        return PayloadObservation::unreadable;
      }
      if (count == 0) {
        break;
      }
      const auto readByteCount = static_cast<std::size_t>(count);
      hasher.update(std::span<const std::uint8_t>(buffer.data(), readByteCount));
      hashedByteCount += readByteCount;
      if (afterEachRead) {
        afterEachRead();
      }
    }

    // Another process may have replaced or rewritten the file while it was hashed.
    struct stat after {};
    if (::fstat(opened.descriptor.get(), &after) != 0 || hashedByteCount != expectedByteCount ||
        !sameFile(before, after)) {
      return PayloadObservation::unreadable;
    }
    return hasher.finalize() == expectation.sha256 ? PayloadObservation::matching
                                                   : PayloadObservation::mismatched;
  } catch (...) {
    // Examining a file never fails the inspection: whatever else went wrong leaves the file
    // unproven.
    return PayloadObservation::unreadable;
  }
}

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
