#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "VorlakenCore/backup_package_v1.h"
#include "VorlakenCryptoPrimitives/backup_graph_v1.h"
#include "VorlakenCryptoPrimitives/backup_manifest_record_codec_v1.h"
#include "VorlakenCryptoPrimitives/backup_manifest_record_v1.h"
#include "VorlakenKeyManagement/secret_key_storage.h"

namespace vorlaken {

// The key-management layer's gateway to the sealed backup format for a caller that holds the
// package master key only in a handle. Each operation copies the 32 key bytes out of the handle's
// storage under its lock, releases the lock, lends the copy to the graph codec, the manifest-record
// codec or the payload files for exactly one call, and zeroes it afterwards, on success and
// failure alike; unwrapped payload keys and decrypted plaintexts are zeroed the same way. No lock
// is held during cryptography or file access, and nothing is kept between calls.
//
// Every operation throws VorlakenKeyMaterialError.invalidated for an invalidated handle, before
// anything else is done; every error of a called codec passes through unchanged. Identifier and
// key lengths are checked by the codecs.
namespace VorlakenBackupGraphKeyServiceV1 {

// Receives plaintext in order; what it throws ends the operation with that error. The bytes are
// zeroed after it returns, so it copies what it keeps.
using PlaintextConsumer = std::function<void(std::span<const std::uint8_t> plaintext)>;

// The forwarding operations: each calls the operation of the same name of
// VorlakenBackupManifestRecordCodecV1 or VorlakenBackupGraphV1 with the lent key. The sealers
// draw fresh random nonces.
VorlakenBackupPayloadKeyRecordV1 wrapPayloadKey(
    std::span<const std::uint8_t> payloadKey, std::span<const std::uint8_t> keyIdentifier,
    VorlakenBackupPayloadKeyScopeV1 scope, std::span<const std::uint8_t> boundIdentifier,
    std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier,
    const VorlakenBackupPackageMasterKeyHandle& bpmk);
VorlakenBackupManifestSemanticSummaryV1 validateAndSummarize(
    std::span<const VorlakenBackupManifestRecordV1> records,
    std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier,
    const VorlakenBackupPackageMasterKeyHandle& bpmk);
VorlakenBackupSealedManifestSectionV1 sealManifestSection(
    const VorlakenBackupManifestSectionV1& section, std::span<const std::uint8_t> packageIdentifier,
    const VorlakenBackupPackageMasterKeyHandle& bpmk);
VorlakenBackupManifestSectionV1 openManifestSection(
    std::span<const std::uint8_t> frame, const VorlakenBackupManifestSectionReferenceV1& expected,
    std::span<const std::uint8_t> manifestIdentifier,
    std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier,
    const VorlakenBackupPackageMasterKeyHandle& bpmk);
VorlakenBackupSealedGraphArtifactV1 sealManifestRoot(
    const VorlakenBackupManifestRootV1& root, std::span<const std::uint8_t> packageIdentifier,
    const VorlakenBackupPackageMasterKeyHandle& bpmk);
VorlakenBackupManifestRootV1 openManifestRoot(std::span<const std::uint8_t> frame,
                                              const VorlakenBackupArtifactReferenceV1& expected,
                                              std::span<const std::uint8_t> packageIdentifier,
                                              std::span<const std::uint8_t> libraryDomainIdentifier,
                                              const VorlakenBackupPackageMasterKeyHandle& bpmk);
VorlakenBackupSealedGraphArtifactV1 sealSnapshot(const VorlakenBackupSnapshotV1& snapshot,
                                                 std::span<const std::uint8_t> packageIdentifier,
                                                 const VorlakenBackupPackageMasterKeyHandle& bpmk);
VorlakenBackupSnapshotV1 openSnapshot(std::span<const std::uint8_t> frame,
                                      const VorlakenBackupArtifactReferenceV1& expected,
                                      std::span<const std::uint8_t> packageIdentifier,
                                      std::span<const std::uint8_t> libraryDomainIdentifier,
                                      const VorlakenBackupPackageMasterKeyHandle& bpmk);
VorlakenBackupSealedGraphArtifactV1 sealCommit(const VorlakenBackupCommitV1& commit,
                                               std::span<const std::uint8_t> packageIdentifier,
                                               const VorlakenBackupPackageMasterKeyHandle& bpmk);
VorlakenBackupCommitV1 openCommit(std::span<const std::uint8_t> frame,
                                  const VorlakenBackupArtifactReferenceV1& expected,
                                  std::span<const std::uint8_t> packageIdentifier,
                                  std::span<const std::uint8_t> libraryDomainIdentifier,
                                  const VorlakenBackupPackageMasterKeyHandle& bpmk);
VorlakenAuthenticatedBackupCommitV1 openDiscoveredCommit(
    std::span<const std::uint8_t> frame, std::span<const std::uint8_t> identifier,
    std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier,
    const VorlakenBackupPackageMasterKeyHandle& bpmk);
VorlakenBackupSealedGraphArtifactV1 sealHead(const VorlakenBackupHeadV1& head,
                                             std::span<const std::uint8_t> packageIdentifier,
                                             const VorlakenBackupPackageMasterKeyHandle& bpmk);
VorlakenBackupHeadV1 openHead(std::span<const std::uint8_t> frame,
                              const VorlakenBackupArtifactReferenceV1& expected,
                              std::span<const std::uint8_t> packageIdentifier,
                              std::span<const std::uint8_t> libraryDomainIdentifier,
                              const VorlakenBackupPackageMasterKeyHandle& bpmk);
VorlakenAuthenticatedBackupHeadV1 openDiscoveredHead(
    std::span<const std::uint8_t> frame, std::span<const std::uint8_t> identifier,
    std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier,
    const VorlakenBackupPackageMasterKeyHandle& bpmk);

// Whether the key wrapped in `record` is byte for byte `candidate` (a candidate of another length
// never is), compared in constant time. The unwrapping's errors pass through.
bool payloadKeyMatches(const VorlakenBackupPayloadKeyRecordV1& record,
                       std::span<const std::uint8_t> candidate,
                       std::span<const std::uint8_t> packageIdentifier,
                       std::span<const std::uint8_t> libraryDomainIdentifier,
                       const VorlakenBackupPackageMasterKeyHandle& bpmk);

// Whether the keys wrapped in the two records differ. `first` is unwrapped first; when that fails
// the second is not attempted.
bool payloadKeyMaterialDiffers(const VorlakenBackupPayloadKeyRecordV1& first,
                               const VorlakenBackupPayloadKeyRecordV1& second,
                               std::span<const std::uint8_t> packageIdentifier,
                               std::span<const std::uint8_t> libraryDomainIdentifier,
                               const VorlakenBackupPackageMasterKeyHandle& bpmk);

// Checks one resource's stored payload against its record: the payload key unwrapped (its errors
// first), then the key record's identifier, scope and bound identifier, the parts (at least one,
// one container) and, for standalone chunks read from "objects" in ordinal order, every chunk
// against its part and the whole resource's size and SHA-256; for a pack entry read from "packs",
// the segment, the entry's ordinal, size and digest and the plaintext's. Any mismatch is
// VorlakenBackupPayloadV1Error.verificationFailed; the payload readers' errors pass through.
void verifyPayloadResource(const VorlakenBackupMediaResourceRecordV1& resource,
                           const VorlakenBackupPayloadKeyRecordV1& payloadKeyRecord,
                           const VorlakenBackupPackageV1& package,
                           std::span<const std::uint8_t> libraryDomainIdentifier,
                           const VorlakenBackupPackageMasterKeyHandle& bpmk);

// The same, handing the plaintext to `consumePlaintext`. A chunked resource is streamed: each
// chunk goes to the consumer once it has passed its own checks, and the whole resource's size and
// digest are compared after the last one, so a failed call may already have delivered plaintext,
// which the caller must then discard. A pack entry is checked completely before the consumer sees
// it. The consumer's error passes through; later chunks are not read then.
void restorePayloadResource(const VorlakenBackupMediaResourceRecordV1& resource,
                            const VorlakenBackupPayloadKeyRecordV1& payloadKeyRecord,
                            const VorlakenBackupPackageV1& package,
                            std::span<const std::uint8_t> libraryDomainIdentifier,
                            const VorlakenBackupPackageMasterKeyHandle& bpmk,
                            const PlaintextConsumer& consumePlaintext);

}  // namespace VorlakenBackupGraphKeyServiceV1

}  // namespace vorlaken
