#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "VorlakenCryptoPrimitives/backup_manifest_record_v1.h"
#include "VorlakenCryptoSupport/secure_memory.h"

// The parsed form of a test package description (the format is documented in test_package.h):
// every default filled in, every label resolved to a position, every automatic pack assigned.
namespace vorlaken::testkit::detail {

enum class ResourceStorage : std::uint8_t { pack, chunks };

struct ResourcePlan {
  std::string id;
  std::size_t item = 0;
  VorlakenBackupMediaResourceRoleV1 role = VorlakenBackupMediaResourceRoleV1::primary;
  std::string uniformType;
  std::uint64_t byteCount = 0;
  // Given content; pseudo-random content from the seed when absent.
  std::optional<std::vector<std::uint8_t>> content;
  std::optional<std::uint64_t> pixelWidth;
  std::optional<std::uint64_t> pixelHeight;
  std::optional<std::uint64_t> durationIEEE754Bits;
  ResourceStorage storage = ResourceStorage::pack;
  std::size_t pack = 0;              // storage pack only
  std::uint64_t chunkByteCount = 0;  // storage chunks only
};

struct ItemPlan {
  std::string id;
  VorlakenBackupMediaKindV1 kind = VorlakenBackupMediaKindV1::photo;
  std::int64_t displayDate = 0;
  std::optional<std::int64_t> timeZoneSeconds;
  VorlakenBackupMediaDateSourceV1 dateSource = VorlakenBackupMediaDateSourceV1::photos;
  std::int64_t importDate = 0;
  std::string originalFilename;
  bool favorite = false;
  std::optional<std::int64_t> trashDate;
  VorlakenBackupMediaSourceTypeV1 sourceType = VorlakenBackupMediaSourceTypeV1::photos;
  std::vector<std::size_t> resources;
};

struct PackPlan {
  std::string id;
  std::vector<std::size_t> resources;  // in entry order
};

struct FolderPlan {
  std::string id;
  std::string name;
  std::optional<std::size_t> parent;
  std::int64_t position = 0;
};

struct AlbumPlan {
  std::string id;
  std::string name;
  std::optional<std::size_t> folder;
  std::optional<std::size_t> cover;
  VorlakenBackupAlbumSortModeV1 sortMode = VorlakenBackupAlbumSortModeV1::manual;
  bool manualOrder = false;
  std::int64_t position = 0;
  std::vector<std::size_t> items;
};

struct TombstonePlan {
  std::size_t item = 0;
  std::int64_t deletedAt = 0;
};

struct SnapshotPlan {
  std::string id;
  std::int64_t createdAt = 0;
  std::vector<std::size_t> items;
  std::vector<std::size_t> folders;
  std::vector<std::size_t> albums;
  std::vector<TombstonePlan> tombstones;
};

struct CommitPlan {
  std::string id;
  std::size_t snapshot = 0;
  std::optional<std::size_t> parent;  // always an earlier commit
  std::uint64_t epoch = 1;
  std::uint64_t generation = 0;
  std::string device;
  std::vector<std::size_t> acknowledges;  // earlier commits, the parent's included
  std::int64_t createdAt = 0;
};

struct HeadPlan {
  std::string id;
  std::size_t commit = 0;
  std::int64_t createdAt = 0;
};

struct PackagePlan {
  std::string seed;
  std::optional<SecretBytes> passphrase;
  bool hasRecoveryKey = false;
  std::optional<SecretKey32> recoveryKeyEntropy;  // given; derived from the seed when absent
  std::int64_t createdAt = 0;
  std::uint64_t sectionRecordLimit = 0;
  std::vector<ItemPlan> items;
  std::vector<ResourcePlan> resources;
  std::vector<PackPlan> packs;
  std::vector<FolderPlan> folders;
  std::vector<AlbumPlan> albums;
  std::vector<SnapshotPlan> snapshots;
  std::vector<CommitPlan> commits;
  std::vector<HeadPlan> heads;
};

// Throws TestPackageDescriptionError naming the offending place ("items[2].resources[0].size").
PackagePlan parseDescription(const nlohmann::json& description);

}  // namespace vorlaken::testkit::detail
