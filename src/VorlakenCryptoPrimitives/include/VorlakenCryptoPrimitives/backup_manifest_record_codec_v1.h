#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "VorlakenCore/deterministic_cbor.h"
#include "VorlakenCryptoPrimitives/backup_graph_records_v1.h"
#include "VorlakenCryptoPrimitives/backup_manifest_record_v1.h"
#include "VorlakenCryptoPrimitives/backup_manifest_semantic_summary_v1.h"
#include "VorlakenCryptoSupport/secure_memory.h"

namespace vorlaken {

// The canonical byte form of manifest records, manifest sections built from records, payload-key
// wrapping, and the entry to the semantic validation of a whole manifest.
//
// A record is a CBOR map with keys 0...n: key 0 holds its kind's schema identifier, keys 1...n
// its fields in declaration order. A payload key is sealed under the backup package master key in
// a payload-key envelope {0: schema, 1: key identifier, 2: scope, 3: bound identifier, 4: key},
// 120 bytes, whose sealed frame is 210 bytes; the associated data binds it to the package, the
// library domain and the key identifier.
namespace VorlakenBackupManifestRecordCodecV1 {

// The limits under which every manifest record is encoded and decoded.
inline constexpr VorlakenCBORLimits recordLimits{1'048'576, 4'096, 1'024, 4'096, 50'000, 5};
// The limits of a payload-key envelope's plaintext.
inline constexpr VorlakenCBORLimits payloadKeyEnvelopeLimits{256, 32, 128, 8, 16, 2};
inline constexpr std::size_t payloadKeyByteCount = 32;

// The record's sort key (its identifier; album then item for a membership; the deleted item for
// a tombstone) and canonical encoding. Throws invalidValue when the record cannot be encoded
// under recordLimits; VorlakenBackupGraphV1Error(invalidRecordSet) from the blob unchanged.
VorlakenBackupManifestRecordBlobV1 recordBlob(const VorlakenBackupManifestRecordV1& record);

// An uncompressed section of `records`, sorted by sort key (stable). Throws invalidRecordKind
// for no records or a record of another kind (checked before anything is encoded), invalidValue
// for a record that cannot be encoded, and the section's VorlakenBackupGraphV1Error unchanged
// (invalidIdentifier; invalidRecordSet for an ordinal above 4,095, more than 4,096 records or
// two records with one sort key).
VorlakenBackupManifestSectionV1 makeSection(
    std::vector<std::uint8_t> identifier, std::vector<std::uint8_t> manifestIdentifier,
    std::vector<std::uint8_t> libraryDomainIdentifier, std::uint64_t ordinal,
    VorlakenBackupManifestSectionKindV1 kind,
    std::span<const VorlakenBackupManifestRecordV1> records);

// The section's records in stored order. Every blob must be byte for byte the canonical encoding
// of a valid record of the section's kind and carry that record's sort key, else malformedRecord;
// a decoded record that breaks a record rule throws that rule's case (invalidIdentifier,
// invalidDigest, invalidText, invalidValue, invalidResourceLayout, invalidKey). Nothing is
// normalised or repaired.
std::vector<VorlakenBackupManifestRecordV1> records(const VorlakenBackupManifestSectionV1& section);

// Seals `payloadKey` under `bpmk` with a fresh random nonce into a payload key record. Throws
// invalidIdentifier (key identifier, then bound identifier, not 16 bytes), invalidKey (payload
// key, then master key, not 32 bytes), VorlakenBackupAuthenticatedDataV1Error unchanged (package
// or library-domain identifier not 16 bytes), verificationFailed when sealing fails. Every copy
// of the key made here is zeroed before returning or throwing.
VorlakenBackupPayloadKeyRecordV1 wrapPayloadKey(
    std::span<const std::uint8_t> payloadKey, std::span<const std::uint8_t> keyIdentifier,
    VorlakenBackupPayloadKeyScopeV1 scope, std::span<const std::uint8_t> boundIdentifier,
    std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier, std::span<const std::uint8_t> bpmk);

// For reproducible test fixtures only: wrapPayloadKey with the caller's frame nonce (a nonce
// that is not 12 bytes gives verificationFailed). Reusing a nonce under one master key breaks
// the cipher, so nothing that writes a real package may call this.
VorlakenBackupPayloadKeyRecordV1 wrapPayloadKeyDeterministicFixture(
    std::span<const std::uint8_t> payloadKey, std::span<const std::uint8_t> keyIdentifier,
    VorlakenBackupPayloadKeyScopeV1 scope, std::span<const std::uint8_t> boundIdentifier,
    std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier, std::span<const std::uint8_t> bpmk,
    std::span<const std::uint8_t> nonce);

// Opens the record's payload key. Throws invalidKey (master key not 32 bytes),
// VorlakenBackupAuthenticatedDataV1Error unchanged, verificationFailed (the frame does not open
// under this package, library domain, key identifier and master key, or the envelope names
// another key identifier, scope or bound identifier, or holds no 32-byte key), malformedRecord
// (an envelope that is not the expected CBOR map). The decrypted envelope is zeroed on every path.
SecretKey32 unwrapPayloadKey(const VorlakenBackupPayloadKeyRecordV1& record,
                             std::span<const std::uint8_t> packageIdentifier,
                             std::span<const std::uint8_t> libraryDomainIdentifier,
                             std::span<const std::uint8_t> bpmk);

// Validates a whole manifest (its records in any order and of any kinds) and summarises it:
// counts, plaintext and payload totals, required-payload-set digest. Unwraps every payload key
// (and zeroes it at once). Throws invalidIdentifier, invalidKey, duplicateRecord, invalidValue,
// missingReference, invalidRelationship, conflictingReference, arithmeticOverflow, and the
// unwrapping's errors unchanged; the order of its steps is fixed, the order of records within a
// step is not.
VorlakenBackupManifestSemanticSummaryV1 validateAndSummarize(
    std::span<const VorlakenBackupManifestRecordV1> records,
    std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier, std::span<const std::uint8_t> bpmk);

}  // namespace VorlakenBackupManifestRecordCodecV1

}  // namespace vorlaken
