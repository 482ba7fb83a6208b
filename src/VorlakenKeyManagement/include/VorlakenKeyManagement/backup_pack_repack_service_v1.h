#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>

#include "VorlakenCryptoPrimitives/backup_manifest_record_v1.h"
#include "VorlakenCryptoPrimitives/backup_payload_v1.h"
#include "VorlakenCryptoSupport/secure_memory.h"
#include "VorlakenCryptoSupport/vorlaken_error.h"
#include "VorlakenKeyManagement/secret_key_storage.h"

namespace vorlaken {

enum class VorlakenBackupPackRepackErrorCode : std::uint8_t {
  // The package master key's handle was invalidated, or the fresh key could not be wrapped.
  authenticationUnavailable,
  // The request is inconsistent (identifiers, scope, resources, paths); nothing was read.
  invalidPlan,
  // The source key or segment, or a kept entry, is not what the resource records describe.
  sourceVerificationFailed,
  // The fresh key provider failed, returned other than 32 bytes, or returned the source key.
  freshKeyUnavailable,
  // Writing the replacement segment failed; for a staged segment, it does not verify.
  stageWriteFailed,
};

class VorlakenBackupPackRepackError final
    : public VorlakenCodedError<VorlakenBackupPackRepackError, VorlakenBackupPackRepackErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;
};

// What a repack produced: the fresh key wrapped under the package master key (pack scope, bound
// to the replacement segment) and the written replacement segment's descriptor.
struct VorlakenBackupPackRepackCryptoOutputV1 {
  VorlakenBackupPayloadKeyRecordV1 replacementPayloadKey;
  VorlakenBackupPackSegmentDescriptorV1 descriptor;

  friend bool operator==(const VorlakenBackupPackRepackCryptoOutputV1&,
                         const VorlakenBackupPackRepackCryptoOutputV1&) = default;
};

namespace VorlakenBackupGraphKeyServiceV1 {

inline constexpr std::size_t maximumRepackedResourceCount = 32;

// A fresh 32-byte payload key; it may throw.
using FreshPayloadKeyProvider = std::function<SecretBytes()>;

// Writes the payloads of `retainedResources` (1 to 32 resources of the source segment, each a
// single pack part keyed by `sourcePayloadKey`) from the source segment into a new segment at
// `replacementPackURL`, under a fresh payload key that differs from the source key, in ascending
// order of resource identifier. The fresh key is wrapped before the segment is written, so a
// segment never exists under a key nobody holds. Neither the source segment nor any manifest is
// touched; on failure nothing is written (what a failing write itself leaves is the pack
// writer's staged protocol, which removes its staging file).
//
// Throws VorlakenBackupPackRepackError: authenticationUnavailable (invalidated handle, checked
// first and again when the key is copied; wrapping the fresh key failed), invalidPlan (a path
// naming no file, identifiers not 16 bytes, replacement identifiers equal to the source's or to
// each other, a source key not of pack scope, not 1 to 32 resources, a repeated resource, a
// resource of another key, with more than one part, not in this segment), sourceVerificationFailed,
// freshKeyUnavailable, stageWriteFailed; and VorlakenTaskCancellationError when `cancellation` is
// requested before a kept entry is read or before the write. The default provider is
// VorlakenBackupPayloadV1::generateRandomKey.
VorlakenBackupPackRepackCryptoOutputV1 repackSharedPayloadPack(
    const std::filesystem::path& sourcePackURL,
    const VorlakenBackupPayloadKeyRecordV1& sourcePayloadKey,
    std::span<const VorlakenBackupMediaResourceRecordV1> retainedResources,
    const std::filesystem::path& replacementPackURL,
    std::span<const std::uint8_t> replacementPackIdentifier,
    std::span<const std::uint8_t> replacementPayloadKeyIdentifier,
    std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier,
    const VorlakenBackupPackageMasterKeyHandle& bpmk,
    const FreshPayloadKeyProvider& freshKeyProvider =
        FreshPayloadKeyProvider(VorlakenBackupPayloadV1::generateRandomKey),
    std::stop_token cancellation = {});

// Verifies a replacement segment on disk, every entry opened, against the resource records that
// are to point into it (their single pack part naming this segment and the entry's ordinal), and
// returns its descriptor. Throws VorlakenBackupPackRepackError: authenticationUnavailable,
// invalidPlan (as for the repack), stageWriteFailed for anything failing after the plan checks.
VorlakenBackupPackSegmentDescriptorV1 verifyStagedPayloadPack(
    const std::filesystem::path& url, const VorlakenBackupPayloadKeyRecordV1& payloadKey,
    std::span<const VorlakenBackupMediaResourceRecordV1> resources,
    std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier,
    const VorlakenBackupPackageMasterKeyHandle& bpmk);

}  // namespace VorlakenBackupGraphKeyServiceV1

}  // namespace vorlaken
