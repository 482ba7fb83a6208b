#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "VorlakenCryptoPrimitives/backup_artifact_reference_v1.h"
#include "VorlakenCryptoPrimitives/backup_graph_v1_error.h"
#include "VorlakenCryptoPrimitives/backup_manifest_counts_v1.h"
#include "VorlakenCryptoPrimitives/backup_manifest_section_kind_v1.h"

// The records of the backup object graph: manifest sections, manifest roots, snapshots, commits
// and heads, with the nested records they carry. Every constructor checks every rule and throws
// VorlakenBackupGraphV1Error; the decoders build records through the same constructors, so a
// record that exists always satisfies them.
namespace vorlaken {

namespace VorlakenBackupGraphV1 {

// The most acknowledged alternate tips one commit may list.
inline constexpr std::int64_t maximumAcknowledgedTipCount = 256;

}  // namespace VorlakenBackupGraphV1

// How a manifest section is stored. `zstd` is a reserved value of the format only: every
// constructor refuses it with unsupportedCompression, so every record holds `none`.
enum class VorlakenBackupManifestCompressionV1 : std::uint8_t { none, zstd };

constexpr std::uint64_t rawValue(VorlakenBackupManifestCompressionV1 compression) noexcept {
  return static_cast<std::uint64_t>(compression);
}

// The compression whose raw value is `raw` (0 or 1); nothing otherwise.
constexpr std::optional<VorlakenBackupManifestCompressionV1> manifestCompressionV1FromRawValue(
    std::uint64_t raw) noexcept {
  switch (raw) {
    case 0:
      return VorlakenBackupManifestCompressionV1::none;
    case 1:
      return VorlakenBackupManifestCompressionV1::zstd;
    default:
      return std::nullopt;
  }
}

// One manifest record in canonical form: its sort key and its deterministic CBOR encoding.
class VorlakenBackupManifestRecordBlobV1 {
 public:
  // Throws invalidRecordSet unless the sort key has 1 to 32 bytes and the record 1 to 1,048,576.
  VorlakenBackupManifestRecordBlobV1(std::vector<std::uint8_t> sortKey,
                                     std::vector<std::uint8_t> canonicalRecord);

  const std::vector<std::uint8_t>& sortKey() const noexcept { return sortKey_; }
  const std::vector<std::uint8_t>& canonicalRecord() const noexcept { return canonicalRecord_; }

  friend bool operator==(const VorlakenBackupManifestRecordBlobV1&,
                         const VorlakenBackupManifestRecordBlobV1&) = default;

 private:
  std::vector<std::uint8_t> sortKey_;
  std::vector<std::uint8_t> canonicalRecord_;
};

// The plaintext of one sealed manifest section: up to 4,096 records of one kind, in strictly
// ascending sort-key order.
class VorlakenBackupManifestSectionV1 {
 public:
  // Throws, in this order: invalidIdentifier (identifier, manifestIdentifier,
  // libraryDomainIdentifier not 16 bytes); invalidRecordSet (ordinal above 4,095; not 1 to 4,096
  // records; sort keys not strictly ascending); unsupportedCompression (zstd). The kind is not
  // compared with the records here.
  VorlakenBackupManifestSectionV1(std::vector<std::uint8_t> identifier,
                                  std::vector<std::uint8_t> manifestIdentifier,
                                  std::vector<std::uint8_t> libraryDomainIdentifier,
                                  std::uint64_t ordinal, VorlakenBackupManifestSectionKindV1 kind,
                                  VorlakenBackupManifestCompressionV1 compression,
                                  std::vector<VorlakenBackupManifestRecordBlobV1> records);

  const std::vector<std::uint8_t>& identifier() const noexcept { return identifier_; }
  const std::vector<std::uint8_t>& manifestIdentifier() const noexcept {
    return manifestIdentifier_;
  }
  const std::vector<std::uint8_t>& libraryDomainIdentifier() const noexcept {
    return libraryDomainIdentifier_;
  }
  std::uint64_t ordinal() const noexcept { return ordinal_; }
  VorlakenBackupManifestSectionKindV1 kind() const noexcept { return kind_; }
  VorlakenBackupManifestCompressionV1 compression() const noexcept { return compression_; }
  const std::vector<VorlakenBackupManifestRecordBlobV1>& records() const noexcept {
    return records_;
  }

  friend bool operator==(const VorlakenBackupManifestSectionV1&,
                         const VorlakenBackupManifestSectionV1&) = default;

 private:
  std::vector<std::uint8_t> identifier_;
  std::vector<std::uint8_t> manifestIdentifier_;
  std::vector<std::uint8_t> libraryDomainIdentifier_;
  std::uint64_t ordinal_;
  VorlakenBackupManifestSectionKindV1 kind_;
  VorlakenBackupManifestCompressionV1 compression_;
  std::vector<VorlakenBackupManifestRecordBlobV1> records_;
};

// How a manifest root lists one sealed section.
class VorlakenBackupManifestSectionReferenceV1 {
 public:
  // Throws, in this order: invalidReference (ordinal above 4,095 or record count not 1 to 4,096;
  // either sort key not 1 to 32 bytes; lastSortKey before firstSortKey; decoded byte count not 1
  // to 8,388,608; decoded digest not 32 bytes); unsupportedCompression (zstd); invalidReference
  // (decoded byte count or digest different from the artifact's plaintext count or digest).
  VorlakenBackupManifestSectionReferenceV1(
      VorlakenBackupArtifactReferenceV1 artifact, std::uint64_t ordinal,
      VorlakenBackupManifestSectionKindV1 kind, VorlakenBackupManifestCompressionV1 compression,
      std::uint64_t recordCount, std::vector<std::uint8_t> firstSortKey,
      std::vector<std::uint8_t> lastSortKey, std::uint64_t decodedPlaintextByteCount,
      std::vector<std::uint8_t> decodedPlaintextSHA256);

  const VorlakenBackupArtifactReferenceV1& artifact() const noexcept { return artifact_; }
  std::uint64_t ordinal() const noexcept { return ordinal_; }
  VorlakenBackupManifestSectionKindV1 kind() const noexcept { return kind_; }
  VorlakenBackupManifestCompressionV1 compression() const noexcept { return compression_; }
  std::uint64_t recordCount() const noexcept { return recordCount_; }
  const std::vector<std::uint8_t>& firstSortKey() const noexcept { return firstSortKey_; }
  const std::vector<std::uint8_t>& lastSortKey() const noexcept { return lastSortKey_; }
  std::uint64_t decodedPlaintextByteCount() const noexcept { return decodedPlaintextByteCount_; }
  const std::vector<std::uint8_t>& decodedPlaintextSHA256() const noexcept {
    return decodedPlaintextSHA256_;
  }

  friend bool operator==(const VorlakenBackupManifestSectionReferenceV1&,
                         const VorlakenBackupManifestSectionReferenceV1&) = default;

 private:
  VorlakenBackupArtifactReferenceV1 artifact_;
  std::uint64_t ordinal_;
  VorlakenBackupManifestSectionKindV1 kind_;
  VorlakenBackupManifestCompressionV1 compression_;
  std::uint64_t recordCount_;
  std::vector<std::uint8_t> firstSortKey_;
  std::vector<std::uint8_t> lastSortKey_;
  std::uint64_t decodedPlaintextByteCount_;
  std::vector<std::uint8_t> decodedPlaintextSHA256_;
};

// The manifest of one snapshot: its counts, its summary and the list of its sealed sections.
class VorlakenBackupManifestRootV1 {
 public:
  // Throws, in this order: invalidIdentifier (identifier, libraryDomainIdentifier,
  // snapshotIdentifier not 16 bytes); invalidCount (logical byte count above 2^40);
  // invalidDigest (requiredPayloadSetSHA256 not 32 bytes); the errors of
  // VorlakenBackupGraphV1::validateSectionSet. Computes sectionSetSHA256 from the sections.
  VorlakenBackupManifestRootV1(std::vector<std::uint8_t> identifier,
                               std::vector<std::uint8_t> libraryDomainIdentifier,
                               std::vector<std::uint8_t> snapshotIdentifier,
                               std::int64_t createdAtUTCMilliseconds,
                               VorlakenBackupManifestCountsV1 counts,
                               std::uint64_t logicalPlaintextByteCount,
                               std::vector<std::uint8_t> requiredPayloadSetSHA256,
                               std::vector<VorlakenBackupManifestSectionReferenceV1> sections);

  const std::vector<std::uint8_t>& identifier() const noexcept { return identifier_; }
  const std::vector<std::uint8_t>& libraryDomainIdentifier() const noexcept {
    return libraryDomainIdentifier_;
  }
  const std::vector<std::uint8_t>& snapshotIdentifier() const noexcept {
    return snapshotIdentifier_;
  }
  std::int64_t createdAtUTCMilliseconds() const noexcept { return createdAtUTCMilliseconds_; }
  const VorlakenBackupManifestCountsV1& counts() const noexcept { return counts_; }
  std::uint64_t logicalPlaintextByteCount() const noexcept { return logicalPlaintextByteCount_; }
  const std::vector<std::uint8_t>& requiredPayloadSetSHA256() const noexcept {
    return requiredPayloadSetSHA256_;
  }
  const std::vector<VorlakenBackupManifestSectionReferenceV1>& sections() const noexcept {
    return sections_;
  }
  const std::vector<std::uint8_t>& sectionSetSHA256() const noexcept { return sectionSetSHA256_; }

  friend bool operator==(const VorlakenBackupManifestRootV1&,
                         const VorlakenBackupManifestRootV1&) = default;

 private:
  std::vector<std::uint8_t> identifier_;
  std::vector<std::uint8_t> libraryDomainIdentifier_;
  std::vector<std::uint8_t> snapshotIdentifier_;
  std::int64_t createdAtUTCMilliseconds_;
  VorlakenBackupManifestCountsV1 counts_;
  std::uint64_t logicalPlaintextByteCount_;
  std::vector<std::uint8_t> requiredPayloadSetSHA256_;
  std::vector<VorlakenBackupManifestSectionReferenceV1> sections_;
  std::vector<std::uint8_t> sectionSetSHA256_;
};

// One snapshot: its sealed manifest root and the manifest's summary.
class VorlakenBackupSnapshotV1 {
 public:
  // Throws, in this order: invalidIdentifier (identifier, libraryDomainIdentifier not 16 bytes);
  // invalidDigest (manifestSectionSetSHA256, then requiredPayloadSetSHA256, not 32 bytes);
  // invalidCount (either byte count above 2^40). The manifest section-set digest is carried, not
  // compared with the root's.
  VorlakenBackupSnapshotV1(
      std::vector<std::uint8_t> identifier, std::vector<std::uint8_t> libraryDomainIdentifier,
      std::int64_t createdAtUTCMilliseconds, VorlakenBackupArtifactReferenceV1 manifest,
      std::vector<std::uint8_t> manifestSectionSetSHA256,
      std::vector<std::uint8_t> requiredPayloadSetSHA256, VorlakenBackupManifestCountsV1 counts,
      std::uint64_t logicalPlaintextByteCount, std::uint64_t encryptedPayloadByteCount);

  const std::vector<std::uint8_t>& identifier() const noexcept { return identifier_; }
  const std::vector<std::uint8_t>& libraryDomainIdentifier() const noexcept {
    return libraryDomainIdentifier_;
  }
  std::int64_t createdAtUTCMilliseconds() const noexcept { return createdAtUTCMilliseconds_; }
  const VorlakenBackupArtifactReferenceV1& manifest() const noexcept { return manifest_; }
  const std::vector<std::uint8_t>& manifestSectionSetSHA256() const noexcept {
    return manifestSectionSetSHA256_;
  }
  const std::vector<std::uint8_t>& requiredPayloadSetSHA256() const noexcept {
    return requiredPayloadSetSHA256_;
  }
  const VorlakenBackupManifestCountsV1& counts() const noexcept { return counts_; }
  std::uint64_t logicalPlaintextByteCount() const noexcept { return logicalPlaintextByteCount_; }
  std::uint64_t encryptedPayloadByteCount() const noexcept { return encryptedPayloadByteCount_; }

  friend bool operator==(const VorlakenBackupSnapshotV1&,
                         const VorlakenBackupSnapshotV1&) = default;

 private:
  std::vector<std::uint8_t> identifier_;
  std::vector<std::uint8_t> libraryDomainIdentifier_;
  std::int64_t createdAtUTCMilliseconds_;
  VorlakenBackupArtifactReferenceV1 manifest_;
  std::vector<std::uint8_t> manifestSectionSetSHA256_;
  std::vector<std::uint8_t> requiredPayloadSetSHA256_;
  VorlakenBackupManifestCountsV1 counts_;
  std::uint64_t logicalPlaintextByteCount_;
  std::uint64_t encryptedPayloadByteCount_;
};

// One commit of the commit graph: its snapshot, its parent (none for a root commit), the writer
// that made it and the other branch tips it acknowledges.
class VorlakenBackupCommitV1 {
 public:
  // Throws, in this order: invalidIdentifier (identifier, libraryDomainIdentifier,
  // manifestIdentifier, writerDeviceIdentifier not 16 bytes); invalidDigest
  // (requiredPayloadSetSHA256 not 32 bytes); invalidReference (a parent given exactly when the
  // generation is not 0; the parent not the commit itself; at most 256 acknowledged tips, their
  // identifiers strictly ascending, none the commit's own). The lineage rules between commits
  // are the commit-graph scan's.
  VorlakenBackupCommitV1(std::vector<std::uint8_t> identifier,
                         std::vector<std::uint8_t> libraryDomainIdentifier,
                         std::optional<VorlakenBackupArtifactReferenceV1> parent,
                         VorlakenBackupArtifactReferenceV1 snapshot,
                         std::vector<std::uint8_t> manifestIdentifier,
                         std::vector<std::uint8_t> writerDeviceIdentifier,
                         std::uint64_t writerEpoch, std::uint64_t generation,
                         std::int64_t createdAtUTCMilliseconds,
                         std::vector<std::uint8_t> requiredPayloadSetSHA256,
                         std::vector<VorlakenBackupArtifactReferenceV1> acknowledgedAlternateTips);

  const std::vector<std::uint8_t>& identifier() const noexcept { return identifier_; }
  const std::vector<std::uint8_t>& libraryDomainIdentifier() const noexcept {
    return libraryDomainIdentifier_;
  }
  const std::optional<VorlakenBackupArtifactReferenceV1>& parent() const noexcept {
    return parent_;
  }
  const VorlakenBackupArtifactReferenceV1& snapshot() const noexcept { return snapshot_; }
  const std::vector<std::uint8_t>& manifestIdentifier() const noexcept {
    return manifestIdentifier_;
  }
  const std::vector<std::uint8_t>& writerDeviceIdentifier() const noexcept {
    return writerDeviceIdentifier_;
  }
  std::uint64_t writerEpoch() const noexcept { return writerEpoch_; }
  std::uint64_t generation() const noexcept { return generation_; }
  std::int64_t createdAtUTCMilliseconds() const noexcept { return createdAtUTCMilliseconds_; }
  const std::vector<std::uint8_t>& requiredPayloadSetSHA256() const noexcept {
    return requiredPayloadSetSHA256_;
  }
  const std::vector<VorlakenBackupArtifactReferenceV1>& acknowledgedAlternateTips() const noexcept {
    return acknowledgedAlternateTips_;
  }

  friend bool operator==(const VorlakenBackupCommitV1&, const VorlakenBackupCommitV1&) = default;

 private:
  std::vector<std::uint8_t> identifier_;
  std::vector<std::uint8_t> libraryDomainIdentifier_;
  std::optional<VorlakenBackupArtifactReferenceV1> parent_;
  VorlakenBackupArtifactReferenceV1 snapshot_;
  std::vector<std::uint8_t> manifestIdentifier_;
  std::vector<std::uint8_t> writerDeviceIdentifier_;
  std::uint64_t writerEpoch_;
  std::uint64_t generation_;
  std::int64_t createdAtUTCMilliseconds_;
  std::vector<std::uint8_t> requiredPayloadSetSHA256_;
  std::vector<VorlakenBackupArtifactReferenceV1> acknowledgedAlternateTips_;
};

// Publishes one commit.
class VorlakenBackupHeadV1 {
 public:
  // Throws invalidIdentifier (identifier, libraryDomainIdentifier not 16 bytes), then
  // invalidReference when the head names itself as its commit.
  VorlakenBackupHeadV1(std::vector<std::uint8_t> identifier,
                       std::vector<std::uint8_t> libraryDomainIdentifier,
                       VorlakenBackupArtifactReferenceV1 commit,
                       std::int64_t createdAtUTCMilliseconds);

  const std::vector<std::uint8_t>& identifier() const noexcept { return identifier_; }
  const std::vector<std::uint8_t>& libraryDomainIdentifier() const noexcept {
    return libraryDomainIdentifier_;
  }
  const VorlakenBackupArtifactReferenceV1& commit() const noexcept { return commit_; }
  std::int64_t createdAtUTCMilliseconds() const noexcept { return createdAtUTCMilliseconds_; }

  friend bool operator==(const VorlakenBackupHeadV1&, const VorlakenBackupHeadV1&) = default;

 private:
  std::vector<std::uint8_t> identifier_;
  std::vector<std::uint8_t> libraryDomainIdentifier_;
  VorlakenBackupArtifactReferenceV1 commit_;
  std::int64_t createdAtUTCMilliseconds_;
};

}  // namespace vorlaken
