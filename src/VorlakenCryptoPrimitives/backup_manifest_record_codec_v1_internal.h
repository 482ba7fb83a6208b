#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "VorlakenCore/deterministic_cbor.h"
#include "VorlakenCryptoPrimitives/backup_manifest_record_v1.h"
#include "VorlakenCryptoSupport/secure_memory.h"

namespace vorlaken::VorlakenBackupManifestRecordCodecV1 {

// True when every element sorts strictly before its successor, bytes compared as unsigned and a
// proper prefix first. Empty and one-element lists are ordered.
bool areStrictlyOrdered(std::span<const std::vector<std::uint8_t>> list) noexcept;

// The layout rules of a resource's part list; throws invalidResourceLayout.
void validateResourceParts(std::span<const VorlakenBackupPayloadPartRecordV1> parts,
                           std::uint64_t resourceByteCount,
                           std::span<const std::uint8_t> resourceSHA256);

// The steps of payload-key wrapping that touch the key, apart so that their zeroing can be seen.

// The envelope map of a payload key. It holds a copy of the key: the caller wipes it.
VorlakenCBORValue makePayloadKeyEnvelope(std::span<const std::uint8_t> keyIdentifier,
                                         VorlakenBackupPayloadKeyScopeV1 scope,
                                         std::span<const std::uint8_t> boundIdentifier,
                                         std::span<const std::uint8_t> payloadKey);

// The envelope's bytes under payloadKeyEnvelopeLimits; `envelope` is wiped on every path. The
// encoder's VorlakenCBORError passes through.
SecretBytes encodePayloadKeyEnvelope(VorlakenCBORValue& envelope);

// The decoded envelope plaintext; a decoder error becomes malformedRecord.
VorlakenCBORValue decodePayloadKeyEnvelope(std::span<const std::uint8_t> plaintext);

// The key of a decoded envelope after its shape (malformedRecord) and its agreement with
// `record` (verificationFailed) are checked; `envelope` is wiped on every path.
SecretKey32 takePayloadKey(VorlakenCBORValue& envelope,
                           const VorlakenBackupPayloadKeyRecordV1& record);

}  // namespace vorlaken::VorlakenBackupManifestRecordCodecV1
