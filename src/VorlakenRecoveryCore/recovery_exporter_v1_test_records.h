#pragma once

// Manifest records and a selected snapshot for the exporter's value tests, built from fields
// that a test changes one at a time. No package is written: the model, the plan and the
// documents are pure computations over these values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "VorlakenCryptoPrimitives/backup_commit_graph_v1.h"
#include "VorlakenCryptoPrimitives/backup_graph_records_v1.h"
#include "VorlakenCryptoPrimitives/backup_manifest_record_v1.h"
#include "VorlakenRecoveryCore/recovery_authenticated_snapshot_v1.h"
#include "VorlakenRecoveryCore/recovery_exporter_v1_error.h"

namespace vorlaken::exportertest {

using Bytes = std::vector<std::uint8_t>;
using Error = VorlakenRecoveryExporterV1Error;
using ErrorCode = VorlakenRecoveryExporterV1ErrorCode;

inline auto throwsError(ErrorCode code, std::uint64_t value = 0) {
  return testing::Throws<Error>(testing::Eq(Error(code, value)));
}

// A 16-byte identifier: `family` bytes with `n` last. Identifiers of one family order by `n`.
inline Bytes id(std::uint8_t family, std::uint8_t n) {
  Bytes identifier(16, family);
  identifier[15] = n;
  return identifier;
}

inline Bytes digest(std::uint8_t fill) { return Bytes(32, fill); }

struct ItemFields {
  Bytes identifier = id(0x10, 1);
  VorlakenBackupMediaKindV1 kind = VorlakenBackupMediaKindV1::photo;
  std::int64_t displayDateUTCMilliseconds = 1'700'000'000'000;
  std::optional<std::int64_t> displayTimeZoneSeconds;
  VorlakenBackupMediaDateSourceV1 dateSource = VorlakenBackupMediaDateSourceV1::embedded;
  std::int64_t importDateUTCMilliseconds = 1'700'000'100'000;
  std::string originalFilename = "IMG_0001.JPG";
  bool favorite = false;
  VorlakenBackupMediaLifecycleV1 lifecycle = VorlakenBackupMediaLifecycleV1::active;
  std::optional<std::int64_t> trashDateUTCMilliseconds;
  // Only these two sources may leave the original name empty.
  VorlakenBackupMediaSourceTypeV1 sourceType = VorlakenBackupMediaSourceTypeV1::photos;
  std::vector<Bytes> resourceIdentifiers{id(0x20, 1)};

  VorlakenBackupMediaItemRecordV1 build() const {
    return VorlakenBackupMediaItemRecordV1(
        identifier, kind, displayDateUTCMilliseconds, displayTimeZoneSeconds, dateSource,
        importDateUTCMilliseconds, originalFilename, favorite, lifecycle, trashDateUTCMilliseconds,
        sourceType, /*reservedBoolean=*/false, resourceIdentifiers);
  }
};

// A resource stored as one entry of a pack segment.
struct ResourceFields {
  Bytes identifier = id(0x20, 1);
  Bytes itemIdentifier = id(0x10, 1);
  VorlakenBackupMediaResourceRoleV1 role = VorlakenBackupMediaResourceRoleV1::primary;
  std::string originalUTI = "public.jpeg";
  std::uint64_t plaintextByteCount = 1000;
  std::optional<std::uint64_t> pixelWidth;
  std::optional<std::uint64_t> pixelHeight;
  std::optional<std::uint64_t> durationIEEE754Bits;
  Bytes plaintextSHA256 = digest(0xA0);
  Bytes payloadKeyIdentifier = id(0x30, 1);
  Bytes packIdentifier = id(0x70, 1);

  VorlakenBackupMediaResourceRecordV1 build() const {
    std::vector<VorlakenBackupPayloadPartRecordV1> parts{VorlakenBackupPayloadPartRecordV1(
        /*ordinal=*/0, /*plaintextOffset=*/0, plaintextByteCount, plaintextSHA256,
        VorlakenBackupPayloadContainerKindV1::pack, packIdentifier, /*artifactOrdinal=*/0,
        /*artifactFileByteCount=*/plaintextByteCount + 200, digest(0xB0))};
    return VorlakenBackupMediaResourceRecordV1(
        identifier, itemIdentifier, role, originalUTI, plaintextByteCount, pixelWidth, pixelHeight,
        durationIEEE754Bits, plaintextSHA256, payloadKeyIdentifier, std::move(parts));
  }
};

inline VorlakenBackupPayloadKeyRecordV1 payloadKey(const Bytes& identifier, const Bytes& bound) {
  return VorlakenBackupPayloadKeyRecordV1(identifier, VorlakenBackupPayloadKeyScopeV1::pack, bound,
                                          Bytes(60, 0x5A));
}

inline VorlakenBackupArtifactReferenceV1 reference(const Bytes& identifier) {
  return VorlakenBackupArtifactReferenceV1(identifier, 500, digest(0xE0), 400, digest(0xE1));
}

// The snapshot `snapshotIdentifier` of commit `commitIdentifier`, as the inspector would hand it
// over; only the identifiers and the creation time reach the documents.
inline VorlakenRecoveryAuthenticatedSnapshotV1 selectedSnapshot(
    const Bytes& commitIdentifier, const Bytes& snapshotIdentifier,
    std::int64_t createdAtUTCMilliseconds, std::vector<VorlakenBackupManifestRecordV1> records) {
  const Bytes libraryDomain = id(0x02, 2);
  const VorlakenBackupCommitV1 commit(
      commitIdentifier, libraryDomain, std::nullopt, reference(snapshotIdentifier), id(0x04, 1),
      id(0x05, 1), /*writerEpoch=*/1, /*generation=*/0, createdAtUTCMilliseconds, digest(0xE2), {});
  VorlakenBackupSnapshotV1 snapshot(snapshotIdentifier, libraryDomain, createdAtUTCMilliseconds,
                                    reference(id(0x04, 1)), digest(0xE3), digest(0xE2),
                                    VorlakenBackupManifestCountsV1(0, 0, 0, 0, 0, 0, 0), 0, 0);
  return VorlakenRecoveryAuthenticatedSnapshotV1(
      VorlakenAuthenticatedBackupCommitV1(reference(commitIdentifier), commit), std::move(snapshot),
      std::move(records));
}

}  // namespace vorlaken::exportertest
