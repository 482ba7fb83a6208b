#pragma once

#include <cstdint>

#include "VorlakenCryptoPrimitives/backup_graph_v1_error.h"
#include "VorlakenCryptoPrimitives/backup_manifest_section_kind_v1.h"

namespace vorlaken {

namespace VorlakenBackupGraphV1 {

// The most records of one kind that a manifest may hold.
inline constexpr std::uint64_t maximumRecordCount = 2'000'000;

}  // namespace VorlakenBackupGraphV1

// The number of manifest records of each kind, in section-kind order. Carried by manifest roots
// and snapshots, and produced by the manifest's semantic validation.
class VorlakenBackupManifestCountsV1 {
 public:
  // Throws VorlakenBackupGraphV1Error(invalidCount) when any count exceeds maximumRecordCount.
  VorlakenBackupManifestCountsV1(std::uint64_t payloadKeyCount, std::uint64_t itemCount,
                                 std::uint64_t resourceCount, std::uint64_t folderCount,
                                 std::uint64_t albumCount, std::uint64_t membershipCount,
                                 std::uint64_t tombstoneCount);

  std::uint64_t payloadKeyCount() const noexcept { return payloadKeyCount_; }
  std::uint64_t itemCount() const noexcept { return itemCount_; }
  std::uint64_t resourceCount() const noexcept { return resourceCount_; }
  std::uint64_t folderCount() const noexcept { return folderCount_; }
  std::uint64_t albumCount() const noexcept { return albumCount_; }
  std::uint64_t membershipCount() const noexcept { return membershipCount_; }
  std::uint64_t tombstoneCount() const noexcept { return tombstoneCount_; }

  // The field that belongs to `kind` (payloadKey gives payloadKeyCount, and so on).
  std::uint64_t count(VorlakenBackupManifestSectionKindV1 kind) const noexcept;

  friend bool operator==(const VorlakenBackupManifestCountsV1&,
                         const VorlakenBackupManifestCountsV1&) = default;

 private:
  std::uint64_t payloadKeyCount_;
  std::uint64_t itemCount_;
  std::uint64_t resourceCount_;
  std::uint64_t folderCount_;
  std::uint64_t albumCount_;
  std::uint64_t membershipCount_;
  std::uint64_t tombstoneCount_;
};

}  // namespace vorlaken
