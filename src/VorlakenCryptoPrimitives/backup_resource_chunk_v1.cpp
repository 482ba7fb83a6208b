/*
 * Seals one resource chunk into an encrypted frame file and opens it again against a descriptor.
 * The writer checks its input, seals in memory, records sizes and digests in a descriptor, then
 * hands a staged write two callbacks: one appends the frame, the other reads it back through the
 * same reader that ordinary callers use. The reader trusts neither the descriptor nor the file: it
 * checks the descriptor's form, the file name and the exact size before it decrypts. Both sides
 * build their authenticated data in one helper, so a frame opens only in the context it was sealed
 * for.
 */
#include <algorithm>

#include "VorlakenCore/backup_authenticated_data_v1.h"
#include "VorlakenCryptoPrimitives/backup_payload_v1.h"
#include "VorlakenCryptoPrimitives/backup_payload_v1_internal.h"
#include "VorlakenCryptoPrimitives/sha256.h"

#include "payload_file_support.h"

namespace vorlaken::VorlakenBackupPayloadV1 {

namespace {

using ErrorCode = VorlakenBackupPayloadV1ErrorCode;
using FaultPoint = VorlakenBackupPayloadFaultPointV1;
using Bytes = std::vector<std::uint8_t>;

// Binds a frame to its package, library domain, chunk and ordinal without storing them beside the
// ciphertext. Writer and reader must produce identical bytes here, so changing the domain, the
// field order or a value makes chunks already written fail to open.
Bytes resourceChunkAuthenticatedData(std::span<const std::uint8_t> packageIdentifier,
                                     std::span<const std::uint8_t> libraryDomainIdentifier,
                                     std::span<const std::uint8_t> chunkIdentifier,
                                     std::uint64_t ordinal) {
  return VorlakenBackupAuthenticatedDataV1(
             VorlakenBackupAADDomainV1::resourceChunk,
             Bytes(packageIdentifier.begin(), packageIdentifier.end()),
             Bytes(libraryDomainIdentifier.begin(), libraryDomainIdentifier.end()),
             Bytes(chunkIdentifier.begin(), chunkIdentifier.end()), ordinal)
      .encoded();
}

}  // namespace

VorlakenBackupResourceChunkDescriptorV1 writeResourceChunk(
    const std::filesystem::path& destination, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier,
    std::span<const std::uint8_t> chunkIdentifier, std::uint64_t ordinal,
    std::span<const std::uint8_t> resourceKey, std::span<const std::uint8_t> plaintext,
    std::optional<std::span<const std::uint8_t>> nonce, const FaultInjector& faultInjector) {
  // Key and domain checks run first, so a call with both a bad key and a bad chunk identifier
  // reports invalidKey. The chunk identifier's length is settled before a file name is derived
  // from it.
  validateKeyAndDomains(resourceKey, packageIdentifier, libraryDomainIdentifier);
  if (chunkIdentifier.size() != identifierByteCount) {
    fail(ErrorCode::invalidIdentifier);
  }
  // A plaintext of exactly the maximum passes; one byte more is refused.
  if (plaintext.size() > maximumChunkPlaintextByteCount) {
    fail(ErrorCode::plaintextLimitExceeded);
  }
  // The final name must be the one derived from the chunk identifier, since the reader derives it
  // again from the descriptor and refuses anything else.
  if (!hasExpectedName(destination, resourceChunkFileName(chunkIdentifier),
                       /*allowsStagingName=*/false)) {
    fail(ErrorCode::invalidArtifactName);
  }
  // Sealed before anything is created, so a refused nonce leaves no file behind.
  const auto frame =
      sealPayloadFrame(plaintext, resourceKey,
                       resourceChunkAuthenticatedData(packageIdentifier, libraryDomainIdentifier,
                                                      chunkIdentifier, ordinal),
                       maximumChunkPlaintextByteCount, nonce);
  // Initialised by position. The two sizes and the two digests are neighbours of like type, so
  // swapping a pair would still compile but describe the wrong data.
  const VorlakenBackupResourceChunkDescriptorV1 descriptor{
      Bytes(chunkIdentifier.begin(), chunkIdentifier.end()),
      ordinal,
      frame.size(),
      plaintext.size(),
      VorlakenSHA256::digest(plaintext),
      VorlakenSHA256::digest(frame)};

  const auto writeContent = [&](StagingFileWriter& writer) {
    writer.append(frame);
    injectFault(faultInjector, FaultPoint::afterPayloadWrite);
  };
  // Takes the staging flag as a parameter so that the same full check can serve a file under its
  // staging name or its final name.
  const auto verifyWritten = [&](const std::filesystem::path& file, bool allowsStagingName) {
    const auto readBack =
        openResourceChunk(file, descriptor, packageIdentifier, libraryDomainIdentifier, resourceKey,
                          allowsStagingName);
    // The four-iterator form also compares lengths, so a shorter or longer result counts as a
    // mismatch instead of being read past its end.
    if (!std::equal(readBack.begin(), readBack.end(), plaintext.begin(), plaintext.end())) {
      fail(ErrorCode::verificationFailed);
    }
  };
  runStagedWrite(destination, writeContent, verifyWritten, faultInjector);
  // Reached only when the staged write has not thrown, so a caller never gets a descriptor for a
  // write that failed.
  return descriptor;
}

VorlakenBackupResourceChunkDescriptorV1 writeResourceChunk(
    const std::filesystem::path& destination, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier,
    std::span<const std::uint8_t> chunkIdentifier, std::uint64_t ordinal,
    std::span<const std::uint8_t> resourceKey, std::span<const std::uint8_t> plaintext) {
  // Without a given nonce each call seals under a fresh one, and the empty injector leaves the
  // fault points idle.
  return writeResourceChunk(destination, packageIdentifier, libraryDomainIdentifier,
                            chunkIdentifier, ordinal, resourceKey, plaintext,
                            /*nonce=*/std::nullopt, /*faultInjector=*/{});
}

SecretBytes openResourceChunk(const std::filesystem::path& file,
                              const VorlakenBackupResourceChunkDescriptorV1& descriptor,
                              std::span<const std::uint8_t> packageIdentifier,
                              std::span<const std::uint8_t> libraryDomainIdentifier,
                              std::span<const std::uint8_t> resourceKey, bool allowsStagingName) {
  validateKeyAndDomains(resourceKey, packageIdentifier, libraryDomainIdentifier);
  // The descriptor is checked before any of it is used: the identifier feeds the file name and the
  // frame size bounds the open and the read.
  if (descriptor.identifier.size() != identifierByteCount ||
      descriptor.frameByteCount > maximumPayloadFrameByteCount ||
      descriptor.plaintextByteCount > maximumChunkPlaintextByteCount ||
      descriptor.plaintextSHA256.size() != digestByteCount ||
      descriptor.frameSHA256.size() != digestByteCount) {
    fail(ErrorCode::invalidArtifact);
  }
  if (!hasExpectedName(file, resourceChunkFileName(descriptor.identifier), allowsStagingName)) {
    fail(ErrorCode::invalidArtifactName);
  }
  const auto opened = openBoundedRegularFile(file, descriptor.frameByteCount);
  // Size must match exactly, so a file one byte longer or shorter than described is refused before
  // its contents are read.
  if (opened.byteCount != descriptor.frameByteCount) {
    fail(ErrorCode::invalidArtifact);
  }
  const auto frame = readExact(opened, 0, descriptor.frameByteCount);
  // The ordinal and identifier come from the descriptor, so an altered ordinal changes the
  // authenticated data and ends in verificationFailed, although the file itself is intact.
  return openPinnedPayloadFrame(
      frame, descriptor.frameSHA256, resourceKey,
      resourceChunkAuthenticatedData(packageIdentifier, libraryDomainIdentifier,
                                     descriptor.identifier, descriptor.ordinal),
      maximumChunkPlaintextByteCount, descriptor.plaintextByteCount, descriptor.plaintextSHA256);
}

SecretBytes openResourceChunk(const std::filesystem::path& file,
                              const VorlakenBackupResourceChunkDescriptorV1& descriptor,
                              std::span<const std::uint8_t> packageIdentifier,
                              std::span<const std::uint8_t> libraryDomainIdentifier,
                              std::span<const std::uint8_t> resourceKey) {
  return openResourceChunk(file, descriptor, packageIdentifier, libraryDomainIdentifier,
                           resourceKey, /*allowsStagingName=*/false);
}

}  // namespace vorlaken::VorlakenBackupPayloadV1
