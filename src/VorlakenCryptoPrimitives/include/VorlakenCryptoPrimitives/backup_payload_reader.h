/*
 * Declares the read-only side of backup payloads: opening a single sealed frame, inspecting a
 * pack, and decrypting one pack entry or one standalone chunk. Plaintext comes back as
 * SecretBytes, while inspection returns only a descriptor.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "VorlakenCore/backup_authenticated_data_v1.h"
#include "VorlakenCryptoPrimitives/backup_payload_v1.h"
#include "VorlakenCryptoSupport/secure_memory.h"

namespace vorlaken {

// The payload readers as the recovery side reaches them; every error of the called component
// passes through unchanged.
namespace VorlakenBackupPayloadReader {

// Opens a sealed frame under the encoded `authenticatedData` (VorlakenAESGCMFrameV1::open).
SecretBytes open(std::span<const std::uint8_t> frame, std::span<const std::uint8_t> key,
                 const VorlakenBackupAuthenticatedDataV1& authenticatedData,
                 std::int64_t maximumPlaintextByteCount);

// Success covers the header, index and entry prefixes only; no entry frame is opened, so a damaged
// entry body can still fail later in openPackEntry.
VorlakenBackupPackSegmentDescriptorV1 inspectPackSegment(
    const std::filesystem::path& file, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier,
    std::span<const std::uint8_t> segmentKey);

// The identifiers and the key share one span type, so swapped arguments still compile.
SecretBytes openPackEntry(std::span<const std::uint8_t> identifier,
                          const std::filesystem::path& file,
                          std::span<const std::uint8_t> packageIdentifier,
                          std::span<const std::uint8_t> libraryDomainIdentifier,
                          std::span<const std::uint8_t> segmentKey);

// A chunk file carries no description of itself, so the descriptor must come from the caller; a
// file whose size differs from its frameByteCount is refused before decryption.
SecretBytes openResourceChunk(const std::filesystem::path& file,
                              const VorlakenBackupResourceChunkDescriptorV1& descriptor,
                              std::span<const std::uint8_t> packageIdentifier,
                              std::span<const std::uint8_t> libraryDomainIdentifier,
                              std::span<const std::uint8_t> resourceKey);

}  // namespace VorlakenBackupPayloadReader

}  // namespace vorlaken
