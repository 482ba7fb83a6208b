#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "VorlakenCore/backup_format_v1.h"
#include "VorlakenCryptoPrimitives/backup_payload_v1.h"

// The variants behind the public payload operations, for this module's tests and the test kit
// only: fixed nonces make reproducible fixtures and nothing else (a nonce reused under one key
// destroys AES-GCM's security), fault injectors interrupt a staged write at a named step, and
// staging names let the writer read back its own staging file. Production code calls the public
// operations, which draw fresh random nonces, inject nothing and refuse staging names.
namespace vorlaken::VorlakenBackupPayloadV1 {

// Asked once per pack entry with (packEntry, ordinal) and once for the index with
// (packIndex, packIndexOrdinal); its bytes are that frame's nonce. What it throws passes through.
using NonceProvider =
    std::function<std::vector<std::uint8_t>(VorlakenBackupAADDomainV1, std::uint64_t)>;

// Called synchronously once each step of a staged write is done; what it throws ends the write
// with that error, and the cleanup runs as at that moment.
using FaultInjector = std::function<void(VorlakenBackupPayloadFaultPointV1)>;

// An empty `nonceProvider` means fresh random nonces; an empty `faultInjector` injects nothing.
VorlakenBackupPackSegmentDescriptorV1 writePackSegment(
    const std::filesystem::path& destination, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier,
    std::span<const std::uint8_t> segmentIdentifier, std::span<const std::uint8_t> segmentKey,
    std::span<const VorlakenBackupPackEntryInputV1> entries, const NonceProvider& nonceProvider,
    const FaultInjector& faultInjector);

// Without a nonce, a fresh random one; with one, it must be 12 bytes (the sealed frame's
// invalidNonceByteCount, before any file is created).
VorlakenBackupResourceChunkDescriptorV1 writeResourceChunk(
    const std::filesystem::path& destination, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier,
    std::span<const std::uint8_t> chunkIdentifier, std::uint64_t ordinal,
    std::span<const std::uint8_t> resourceKey, std::span<const std::uint8_t> plaintext,
    std::optional<std::span<const std::uint8_t>> nonce, const FaultInjector& faultInjector);

// With `allowsStagingName`, a file named "." + final name + "." ... ".partial" is accepted too.
VorlakenBackupPackSegmentDescriptorV1 inspectPackSegment(
    const std::filesystem::path& file, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier, std::span<const std::uint8_t> segmentKey,
    bool allowsStagingName);

SecretBytes openPackEntry(std::span<const std::uint8_t> identifier,
                          const std::filesystem::path& file,
                          std::span<const std::uint8_t> packageIdentifier,
                          std::span<const std::uint8_t> libraryDomainIdentifier,
                          std::span<const std::uint8_t> segmentKey, bool allowsStagingName);

SecretBytes openResourceChunk(const std::filesystem::path& file,
                              const VorlakenBackupResourceChunkDescriptorV1& descriptor,
                              std::span<const std::uint8_t> packageIdentifier,
                              std::span<const std::uint8_t> libraryDomainIdentifier,
                              std::span<const std::uint8_t> resourceKey, bool allowsStagingName);

}  // namespace vorlaken::VorlakenBackupPayloadV1
