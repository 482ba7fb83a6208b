/*
 * Holds one record count for each manifest section kind and refuses to be constructed with a count
 * above the shared maximum. The constructor stores the numbers and then checks them through the
 * same lookup that callers use.
 */
#include "VorlakenCryptoPrimitives/backup_manifest_counts_v1.h"

namespace vorlaken {

VorlakenBackupManifestCountsV1::VorlakenBackupManifestCountsV1(
    std::uint64_t payloadKeyCount, std::uint64_t itemCount, std::uint64_t resourceCount,
    std::uint64_t folderCount, std::uint64_t albumCount, std::uint64_t membershipCount,
    std::uint64_t tombstoneCount)
    : payloadKeyCount_(payloadKeyCount),
      itemCount_(itemCount),
      resourceCount_(resourceCount),
      folderCount_(folderCount),
      albumCount_(albumCount),
      membershipCount_(membershipCount),
      tombstoneCount_(tombstoneCount) {
  // The members are already set here, so count() can read them. The limit is inclusive: a count
  // equal to maximumRecordCount passes, and one more throws.
  for (const auto kind : allManifestSectionKindsV1) {
    if (count(kind) > VorlakenBackupGraphV1::maximumRecordCount) {
      throw VorlakenBackupGraphV1Error(VorlakenBackupGraphV1ErrorCode::invalidCount);
    }
  }
}

std::uint64_t VorlakenBackupManifestCountsV1::count(
    VorlakenBackupManifestSectionKindV1 kind) const noexcept {
  switch (kind) {
    case VorlakenBackupManifestSectionKindV1::payloadKey:
      return payloadKeyCount_;
    case VorlakenBackupManifestSectionKindV1::item:
      return itemCount_;
    case VorlakenBackupManifestSectionKindV1::resource:
      return resourceCount_;
    case VorlakenBackupManifestSectionKindV1::folder:
      return folderCount_;
    case VorlakenBackupManifestSectionKindV1::album:
      return albumCount_;
    case VorlakenBackupManifestSectionKindV1::membership:
      return membershipCount_;
    case VorlakenBackupManifestSectionKindV1::tombstone:
      return tombstoneCount_;
  }
  // Reached only when kind holds a number outside the enumerators above, for example after a cast.
  return 0;
}

}  // namespace vorlaken
