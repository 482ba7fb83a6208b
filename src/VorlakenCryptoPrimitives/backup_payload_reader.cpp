/*
 * Gives callers one entry point for opening encrypted backup frames, pack segments, pack entries
 * and resource chunks. The functions pass their arguments on and keep no state, so the checks,
 * limits and errors are those of the layer below. A bare frame goes straight to the frame code and
 * fails with frame errors, while the three functions that take a file go through the payload code
 * and fail with payload errors.
 */
#include "VorlakenCryptoPrimitives/backup_payload_reader.h"

#include "VorlakenCryptoPrimitives/aes_gcm_frame_v1.h"

namespace vorlaken {

SecretBytes VorlakenBackupPayloadReader::open(
    std::span<const std::uint8_t> frame, std::span<const std::uint8_t> key,
    const VorlakenBackupAuthenticatedDataV1& authenticatedData,
    std::int64_t maximumPlaintextByteCount) {
  // The frame layer authenticates plain bytes, so the structured data is encoded first. The frame
  // opens only if these bytes equal the ones it was sealed with.
  return VorlakenAESGCMFrameV1::open(frame, key, authenticatedData.encoded(),
                                     maximumPlaintextByteCount);
}

VorlakenBackupPackSegmentDescriptorV1 VorlakenBackupPayloadReader::inspectPackSegment(
    const std::filesystem::path& file, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier,
    std::span<const std::uint8_t> segmentKey) {
  return VorlakenBackupPayloadV1::inspectPackSegment(file, packageIdentifier,
                                                     libraryDomainIdentifier, segmentKey);
}

SecretBytes VorlakenBackupPayloadReader::openPackEntry(
    std::span<const std::uint8_t> identifier, const std::filesystem::path& file,
    std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier,
    std::span<const std::uint8_t> segmentKey) {
  return VorlakenBackupPayloadV1::openPackEntry(identifier, file, packageIdentifier,
                                                libraryDomainIdentifier, segmentKey);
}

SecretBytes VorlakenBackupPayloadReader::openResourceChunk(
    const std::filesystem::path& file, const VorlakenBackupResourceChunkDescriptorV1& descriptor,
    std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier,
    std::span<const std::uint8_t> resourceKey) {
  return VorlakenBackupPayloadV1::openResourceChunk(file, descriptor, packageIdentifier,
                                                    libraryDomainIdentifier, resourceKey);
}

}  // namespace vorlaken
