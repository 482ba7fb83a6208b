#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "VorlakenCore/deterministic_cbor.h"
#include "VorlakenCryptoPrimitives/backup_graph_records_v1.h"

// The canonical CBOR form of the graph records. Private to this module: readers reach the
// decoders only through the openers, which authenticate the bytes first.
namespace vorlaken::VorlakenBackupGraphV1 {

// The same limits bound encoding and decoding; the encoded-size limits are the kinds' largest
// plaintexts, so every record that encodes also seals.
inline constexpr VorlakenCBORLimits manifestSectionCBORLimits{8'388'608, 1'048'576, 256,
                                                              4'096,     16'500,    4};
// Also the limits of the section-set digest's input.
inline constexpr VorlakenCBORLimits manifestRootCBORLimits{2'097'152, 32, 256, 4'096, 70'000, 5};
// Snapshots, commits and heads.
inline constexpr VorlakenCBORLimits graphDescriptorCBORLimits{65'536, 32, 256, 256, 4'096, 5};

// The encoders pass on the CBOR encoder's errors unchanged; nothing else can fail for a record
// that was validated when built.
std::vector<std::uint8_t> encodeManifestSection(const VorlakenBackupManifestSectionV1& section);
std::vector<std::uint8_t> encodeManifestRoot(const VorlakenBackupManifestRootV1& root);
std::vector<std::uint8_t> encodeSnapshot(const VorlakenBackupSnapshotV1& snapshot);
std::vector<std::uint8_t> encodeCommit(const VorlakenBackupCommitV1& commit);
std::vector<std::uint8_t> encodeHead(const VorlakenBackupHeadV1& head);

// The strict decoders: malformedArtifact for anything that is not exactly the record's CBOR form
// (any CBOR error, the wrong key set, schema, field type or enumeration value), invalidTimestamp
// for a time outside the signed 64-bit range, then the errors of the records' constructors in
// their order; a manifest root whose stored section-set digest differs is verificationFailed.
VorlakenBackupManifestSectionV1 decodeManifestSection(std::span<const std::uint8_t> bytes);
VorlakenBackupManifestRootV1 decodeManifestRoot(std::span<const std::uint8_t> bytes);
VorlakenBackupSnapshotV1 decodeSnapshot(std::span<const std::uint8_t> bytes);
VorlakenBackupCommitV1 decodeCommit(std::span<const std::uint8_t> bytes);
VorlakenBackupHeadV1 decodeHead(std::span<const std::uint8_t> bytes);

// The nested fixed records, as CBOR arrays of their fields.
VorlakenCBORValue encodeArtifactReference(const VorlakenBackupArtifactReferenceV1& reference);
VorlakenCBORValue encodeCounts(const VorlakenBackupManifestCountsV1& counts);
VorlakenCBORValue encodeSectionReference(const VorlakenBackupManifestSectionReferenceV1& reference);
VorlakenBackupArtifactReferenceV1 decodeArtifactReference(const VorlakenCBORValue& value);
VorlakenBackupManifestCountsV1 decodeCounts(const VorlakenCBORValue& value);
VorlakenBackupManifestSectionReferenceV1 decodeSectionReference(const VorlakenCBORValue& value);

}  // namespace vorlaken::VorlakenBackupGraphV1
