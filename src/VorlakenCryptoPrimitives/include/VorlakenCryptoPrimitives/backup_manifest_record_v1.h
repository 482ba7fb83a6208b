#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "VorlakenCryptoPrimitives/backup_manifest_record_v1_error.h"
#include "VorlakenCryptoPrimitives/backup_manifest_section_kind_v1.h"

namespace vorlaken {

// The enumerations of the manifest records. Each is stored as its case index (`rawValue`); a raw
// value at or above the number of cases names no case.

namespace VorlakenBackupManifestRecordV1Detail {

template <typename Enumeration, std::size_t caseCount>
constexpr std::optional<Enumeration> caseFromRawValue(
    const std::array<Enumeration, caseCount>& allCases, std::uint64_t raw) noexcept {
  if (raw >= caseCount) {
    return std::nullopt;
  }
  return allCases[raw];
}

}  // namespace VorlakenBackupManifestRecordV1Detail

// What a payload key is bound to: one pack segment, or the standalone chunks of one resource.
enum class VorlakenBackupPayloadKeyScopeV1 : std::uint8_t { pack, resource };
inline constexpr std::array<VorlakenBackupPayloadKeyScopeV1, 2> allPayloadKeyScopesV1{
    VorlakenBackupPayloadKeyScopeV1::pack, VorlakenBackupPayloadKeyScopeV1::resource};

// Where a resource part is stored: an entry of a pack segment file, or a standalone chunk file.
enum class VorlakenBackupPayloadContainerKindV1 : std::uint8_t { pack, chunk };
inline constexpr std::array<VorlakenBackupPayloadContainerKindV1, 2> allPayloadContainerKindsV1{
    VorlakenBackupPayloadContainerKindV1::pack, VorlakenBackupPayloadContainerKindV1::chunk};

enum class VorlakenBackupMediaKindV1 : std::uint8_t { photo, video, livePhoto };
inline constexpr std::array<VorlakenBackupMediaKindV1, 3> allMediaKindsV1{
    VorlakenBackupMediaKindV1::photo, VorlakenBackupMediaKindV1::video,
    VorlakenBackupMediaKindV1::livePhoto};

// The source of an item's display date.
enum class VorlakenBackupMediaDateSourceV1 : std::uint8_t {
  photos,
  embedded,
  file,
  imported,
  camera,
};
inline constexpr std::array<VorlakenBackupMediaDateSourceV1, 5> allMediaDateSourcesV1{
    VorlakenBackupMediaDateSourceV1::photos, VorlakenBackupMediaDateSourceV1::embedded,
    VorlakenBackupMediaDateSourceV1::file, VorlakenBackupMediaDateSourceV1::imported,
    VorlakenBackupMediaDateSourceV1::camera};

enum class VorlakenBackupMediaLifecycleV1 : std::uint8_t { active, trash };
inline constexpr std::array<VorlakenBackupMediaLifecycleV1, 2> allMediaLifecyclesV1{
    VorlakenBackupMediaLifecycleV1::active, VorlakenBackupMediaLifecycleV1::trash};

// How the item came into the library.
enum class VorlakenBackupMediaSourceTypeV1 : std::uint8_t {
  photos,
  files,
  shareExtension,
  privateCamera,
  restore,
};
inline constexpr std::array<VorlakenBackupMediaSourceTypeV1, 5> allMediaSourceTypesV1{
    VorlakenBackupMediaSourceTypeV1::photos, VorlakenBackupMediaSourceTypeV1::files,
    VorlakenBackupMediaSourceTypeV1::shareExtension, VorlakenBackupMediaSourceTypeV1::privateCamera,
    VorlakenBackupMediaSourceTypeV1::restore};

enum class VorlakenBackupMediaResourceRoleV1 : std::uint8_t {
  primary,
  pairedVideo,
  original,
  rendered,
};
inline constexpr std::array<VorlakenBackupMediaResourceRoleV1, 4> allMediaResourceRolesV1{
    VorlakenBackupMediaResourceRoleV1::primary, VorlakenBackupMediaResourceRoleV1::pairedVideo,
    VorlakenBackupMediaResourceRoleV1::original, VorlakenBackupMediaResourceRoleV1::rendered};

enum class VorlakenBackupAlbumSortModeV1 : std::uint8_t {
  manual,
  displayDateAscending,
  displayDateDescending,
  importDateAscending,
  importDateDescending,
};
inline constexpr std::array<VorlakenBackupAlbumSortModeV1, 5> allAlbumSortModesV1{
    VorlakenBackupAlbumSortModeV1::manual, VorlakenBackupAlbumSortModeV1::displayDateAscending,
    VorlakenBackupAlbumSortModeV1::displayDateDescending,
    VorlakenBackupAlbumSortModeV1::importDateAscending,
    VorlakenBackupAlbumSortModeV1::importDateDescending};

constexpr std::uint64_t rawValue(VorlakenBackupPayloadKeyScopeV1 value) noexcept {
  return static_cast<std::uint64_t>(value);
}
constexpr std::uint64_t rawValue(VorlakenBackupPayloadContainerKindV1 value) noexcept {
  return static_cast<std::uint64_t>(value);
}
constexpr std::uint64_t rawValue(VorlakenBackupMediaKindV1 value) noexcept {
  return static_cast<std::uint64_t>(value);
}
constexpr std::uint64_t rawValue(VorlakenBackupMediaDateSourceV1 value) noexcept {
  return static_cast<std::uint64_t>(value);
}
constexpr std::uint64_t rawValue(VorlakenBackupMediaLifecycleV1 value) noexcept {
  return static_cast<std::uint64_t>(value);
}
constexpr std::uint64_t rawValue(VorlakenBackupMediaSourceTypeV1 value) noexcept {
  return static_cast<std::uint64_t>(value);
}
constexpr std::uint64_t rawValue(VorlakenBackupMediaResourceRoleV1 value) noexcept {
  return static_cast<std::uint64_t>(value);
}
constexpr std::uint64_t rawValue(VorlakenBackupAlbumSortModeV1 value) noexcept {
  return static_cast<std::uint64_t>(value);
}

constexpr std::optional<VorlakenBackupPayloadKeyScopeV1> payloadKeyScopeV1FromRawValue(
    std::uint64_t raw) noexcept {
  return VorlakenBackupManifestRecordV1Detail::caseFromRawValue(allPayloadKeyScopesV1, raw);
}
constexpr std::optional<VorlakenBackupPayloadContainerKindV1> payloadContainerKindV1FromRawValue(
    std::uint64_t raw) noexcept {
  return VorlakenBackupManifestRecordV1Detail::caseFromRawValue(allPayloadContainerKindsV1, raw);
}
constexpr std::optional<VorlakenBackupMediaKindV1> mediaKindV1FromRawValue(
    std::uint64_t raw) noexcept {
  return VorlakenBackupManifestRecordV1Detail::caseFromRawValue(allMediaKindsV1, raw);
}
constexpr std::optional<VorlakenBackupMediaDateSourceV1> mediaDateSourceV1FromRawValue(
    std::uint64_t raw) noexcept {
  return VorlakenBackupManifestRecordV1Detail::caseFromRawValue(allMediaDateSourcesV1, raw);
}
constexpr std::optional<VorlakenBackupMediaLifecycleV1> mediaLifecycleV1FromRawValue(
    std::uint64_t raw) noexcept {
  return VorlakenBackupManifestRecordV1Detail::caseFromRawValue(allMediaLifecyclesV1, raw);
}
constexpr std::optional<VorlakenBackupMediaSourceTypeV1> mediaSourceTypeV1FromRawValue(
    std::uint64_t raw) noexcept {
  return VorlakenBackupManifestRecordV1Detail::caseFromRawValue(allMediaSourceTypesV1, raw);
}
constexpr std::optional<VorlakenBackupMediaResourceRoleV1> mediaResourceRoleV1FromRawValue(
    std::uint64_t raw) noexcept {
  return VorlakenBackupManifestRecordV1Detail::caseFromRawValue(allMediaResourceRolesV1, raw);
}
constexpr std::optional<VorlakenBackupAlbumSortModeV1> albumSortModeV1FromRawValue(
    std::uint64_t raw) noexcept {
  return VorlakenBackupManifestRecordV1Detail::caseFromRawValue(allAlbumSortModesV1, raw);
}

// The manifest records. Each constructor checks every rule that concerns the record alone, in a
// fixed order, and throws VorlakenBackupManifestRecordV1Error at the first that fails; the
// decoders build records through the same constructors. Identifiers are 16 bytes, digests 32.
// Times (UTC milliseconds) and positions are signed and never range-checked. Rules that relate
// records to one another belong to the semantic validation of a whole manifest.
//
// Texts are UTF-8. Equality compares texts by canonical equivalence, so names that differ only in
// Unicode normalisation are equal, although their encodings differ.

// One payload key, wrapped under the backup package master key.
class VorlakenBackupPayloadKeyRecordV1 {
 public:
  // Throws invalidIdentifier (`identifier`, then `boundIdentifier`, not 16 bytes), then
  // invalidKey (`wrappedKeyFrame` empty or over 4,096 bytes). The frame's content and the
  // scope's relation to the bound identifier are checked by unwrapping and by validation.
  VorlakenBackupPayloadKeyRecordV1(std::vector<std::uint8_t> identifier,
                                   VorlakenBackupPayloadKeyScopeV1 scope,
                                   std::vector<std::uint8_t> boundIdentifier,
                                   std::vector<std::uint8_t> wrappedKeyFrame);

  static constexpr std::size_t maximumWrappedKeyFrameByteCount = 4'096;

  const std::vector<std::uint8_t>& identifier() const noexcept { return identifier_; }
  VorlakenBackupPayloadKeyScopeV1 scope() const noexcept { return scope_; }
  // The pack segment (scope pack) or the resource (scope resource) that the key serves.
  const std::vector<std::uint8_t>& boundIdentifier() const noexcept { return boundIdentifier_; }
  const std::vector<std::uint8_t>& wrappedKeyFrame() const noexcept { return wrappedKeyFrame_; }

  friend bool operator==(const VorlakenBackupPayloadKeyRecordV1&,
                         const VorlakenBackupPayloadKeyRecordV1&) = default;

 private:
  std::vector<std::uint8_t> identifier_;
  VorlakenBackupPayloadKeyScopeV1 scope_;
  std::vector<std::uint8_t> boundIdentifier_;
  std::vector<std::uint8_t> wrappedKeyFrame_;
};

// One media item.
class VorlakenBackupMediaItemRecordV1 {
 public:
  // Throws invalidIdentifier (`identifier` not 16 bytes), then invalidValue for: an empty
  // `originalFilename` unless `sourceType` is shareExtension or privateCamera; a file name over
  // 1,024 UTF-8 bytes or not UTF-8; a time-zone offset outside -64,800...64,800 seconds; a trash
  // date absent in the trash or present outside it; 0 or more than 8 resource identifiers, an
  // entry that is not 16 bytes, or entries not strictly ascending.
  // `reservedBoolean` (stored at CBOR key 12) obeys no rule but takes part in equality.
  VorlakenBackupMediaItemRecordV1(
      std::vector<std::uint8_t> identifier, VorlakenBackupMediaKindV1 kind,
      std::int64_t displayDateUTCMilliseconds, std::optional<std::int64_t> displayTimeZoneSeconds,
      VorlakenBackupMediaDateSourceV1 dateSource, std::int64_t importDateUTCMilliseconds,
      std::string originalFilename, bool favorite, VorlakenBackupMediaLifecycleV1 lifecycle,
      std::optional<std::int64_t> trashDateUTCMilliseconds,
      VorlakenBackupMediaSourceTypeV1 sourceType, bool reservedBoolean,
      std::vector<std::vector<std::uint8_t>> resourceIdentifiers);

  static constexpr std::size_t maximumOriginalFilenameByteCount = 1'024;
  static constexpr std::int64_t maximumTimeZoneOffsetSeconds = 64'800;
  static constexpr std::size_t maximumResourceCount = 8;

  const std::vector<std::uint8_t>& identifier() const noexcept { return identifier_; }
  VorlakenBackupMediaKindV1 kind() const noexcept { return kind_; }
  std::int64_t displayDateUTCMilliseconds() const noexcept { return displayDateUTCMilliseconds_; }
  const std::optional<std::int64_t>& displayTimeZoneSeconds() const noexcept {
    return displayTimeZoneSeconds_;
  }
  VorlakenBackupMediaDateSourceV1 dateSource() const noexcept { return dateSource_; }
  std::int64_t importDateUTCMilliseconds() const noexcept { return importDateUTCMilliseconds_; }
  const std::string& originalFilename() const noexcept { return originalFilename_; }
  bool favorite() const noexcept { return favorite_; }
  VorlakenBackupMediaLifecycleV1 lifecycle() const noexcept { return lifecycle_; }
  const std::optional<std::int64_t>& trashDateUTCMilliseconds() const noexcept {
    return trashDateUTCMilliseconds_;
  }
  VorlakenBackupMediaSourceTypeV1 sourceType() const noexcept { return sourceType_; }
  bool reservedBoolean() const noexcept { return reservedBoolean_; }
  // 1 to 8 resource identifiers, strictly ascending.
  const std::vector<std::vector<std::uint8_t>>& resourceIdentifiers() const noexcept {
    return resourceIdentifiers_;
  }

  friend bool operator==(const VorlakenBackupMediaItemRecordV1& a,
                         const VorlakenBackupMediaItemRecordV1& b);

 private:
  std::vector<std::uint8_t> identifier_;
  VorlakenBackupMediaKindV1 kind_;
  std::int64_t displayDateUTCMilliseconds_;
  std::optional<std::int64_t> displayTimeZoneSeconds_;
  VorlakenBackupMediaDateSourceV1 dateSource_;
  std::int64_t importDateUTCMilliseconds_;
  std::string originalFilename_;
  bool favorite_;
  VorlakenBackupMediaLifecycleV1 lifecycle_;
  std::optional<std::int64_t> trashDateUTCMilliseconds_;
  VorlakenBackupMediaSourceTypeV1 sourceType_;
  bool reservedBoolean_;
  std::vector<std::vector<std::uint8_t>> resourceIdentifiers_;
};

// One part of a resource: an entry of a pack segment, or one standalone chunk.
class VorlakenBackupPayloadPartRecordV1 {
 public:
  // Throws invalidIdentifier (`artifactIdentifier` not 16 bytes), invalidDigest
  // (`plaintextSHA256`, then `artifactFileSHA256`, not 32 bytes), then invalidResourceLayout
  // (`plaintextByteCount` 0 or above 16,777,216, or `artifactFileByteCount` 0). Ordinals,
  // offsets and the container are checked within the resource.
  VorlakenBackupPayloadPartRecordV1(
      std::uint64_t ordinal, std::uint64_t plaintextOffset, std::uint64_t plaintextByteCount,
      std::vector<std::uint8_t> plaintextSHA256, VorlakenBackupPayloadContainerKindV1 container,
      std::vector<std::uint8_t> artifactIdentifier, std::uint64_t artifactOrdinal,
      std::uint64_t artifactFileByteCount, std::vector<std::uint8_t> artifactFileSHA256);

  std::uint64_t ordinal() const noexcept { return ordinal_; }
  std::uint64_t plaintextOffset() const noexcept { return plaintextOffset_; }
  std::uint64_t plaintextByteCount() const noexcept { return plaintextByteCount_; }
  const std::vector<std::uint8_t>& plaintextSHA256() const noexcept { return plaintextSHA256_; }
  VorlakenBackupPayloadContainerKindV1 container() const noexcept { return container_; }
  // The pack segment or chunk file that holds the part.
  const std::vector<std::uint8_t>& artifactIdentifier() const noexcept {
    return artifactIdentifier_;
  }
  // The entry within the pack segment, or the chunk's ordinal within the resource.
  std::uint64_t artifactOrdinal() const noexcept { return artifactOrdinal_; }
  std::uint64_t artifactFileByteCount() const noexcept { return artifactFileByteCount_; }
  const std::vector<std::uint8_t>& artifactFileSHA256() const noexcept {
    return artifactFileSHA256_;
  }

  friend bool operator==(const VorlakenBackupPayloadPartRecordV1&,
                         const VorlakenBackupPayloadPartRecordV1&) = default;

 private:
  std::uint64_t ordinal_;
  std::uint64_t plaintextOffset_;
  std::uint64_t plaintextByteCount_;
  std::vector<std::uint8_t> plaintextSHA256_;
  VorlakenBackupPayloadContainerKindV1 container_;
  std::vector<std::uint8_t> artifactIdentifier_;
  std::uint64_t artifactOrdinal_;
  std::uint64_t artifactFileByteCount_;
  std::vector<std::uint8_t> artifactFileSHA256_;
};

// One stored file of an item, and where its bytes lie.
class VorlakenBackupMediaResourceRecordV1 {
 public:
  // Throws invalidIdentifier (`identifier`, `itemIdentifier`, `payloadKeyIdentifier`, in that
  // order, not 16 bytes), invalidDigest (`plaintextSHA256` not 32 bytes), then invalidValue for:
  // `originalUTI` empty, over 255 UTF-8 bytes or not UTF-8; `plaintextByteCount` 0 or above 2^36;
  // one dimension without the other, or a dimension 0 or above 2,147,483,647; a duration that is
  // infinite, a NaN or below zero. Last, invalidResourceLayout for the part list: 1 to 4,096 parts
  // with ordinals 0...n-1 in order, distinct artifacts, contiguous offsets covering the resource;
  // either all parts in chunks whose artifact ordinal is the part's ordinal, or one pack part of at
  // most 16 MiB at entry 0...31 whose digest is the resource's.
  VorlakenBackupMediaResourceRecordV1(
      std::vector<std::uint8_t> identifier, std::vector<std::uint8_t> itemIdentifier,
      VorlakenBackupMediaResourceRoleV1 role, std::string originalUTI,
      std::uint64_t plaintextByteCount, std::optional<std::uint64_t> pixelWidth,
      std::optional<std::uint64_t> pixelHeight, std::optional<std::uint64_t> durationIEEE754Bits,
      std::vector<std::uint8_t> plaintextSHA256, std::vector<std::uint8_t> payloadKeyIdentifier,
      std::vector<VorlakenBackupPayloadPartRecordV1> parts);

  static constexpr std::size_t maximumOriginalUTIByteCount = 255;
  static constexpr std::uint64_t maximumPixelDimension = 2'147'483'647;
  static constexpr std::size_t maximumPartCount = 4'096;

  const std::vector<std::uint8_t>& identifier() const noexcept { return identifier_; }
  const std::vector<std::uint8_t>& itemIdentifier() const noexcept { return itemIdentifier_; }
  VorlakenBackupMediaResourceRoleV1 role() const noexcept { return role_; }
  // The uniform type identifier of the original file.
  const std::string& originalUTI() const noexcept { return originalUTI_; }
  std::uint64_t plaintextByteCount() const noexcept { return plaintextByteCount_; }
  const std::optional<std::uint64_t>& pixelWidth() const noexcept { return pixelWidth_; }
  const std::optional<std::uint64_t>& pixelHeight() const noexcept { return pixelHeight_; }
  // The bit pattern of a binary64 duration in seconds.
  const std::optional<std::uint64_t>& durationIEEE754Bits() const noexcept {
    return durationIEEE754Bits_;
  }
  const std::vector<std::uint8_t>& plaintextSHA256() const noexcept { return plaintextSHA256_; }
  const std::vector<std::uint8_t>& payloadKeyIdentifier() const noexcept {
    return payloadKeyIdentifier_;
  }
  const std::vector<VorlakenBackupPayloadPartRecordV1>& parts() const noexcept { return parts_; }

  friend bool operator==(const VorlakenBackupMediaResourceRecordV1& a,
                         const VorlakenBackupMediaResourceRecordV1& b);

 private:
  std::vector<std::uint8_t> identifier_;
  std::vector<std::uint8_t> itemIdentifier_;
  VorlakenBackupMediaResourceRoleV1 role_;
  std::string originalUTI_;
  std::uint64_t plaintextByteCount_;
  std::optional<std::uint64_t> pixelWidth_;
  std::optional<std::uint64_t> pixelHeight_;
  std::optional<std::uint64_t> durationIEEE754Bits_;
  std::vector<std::uint8_t> plaintextSHA256_;
  std::vector<std::uint8_t> payloadKeyIdentifier_;
  std::vector<VorlakenBackupPayloadPartRecordV1> parts_;
};

// One album folder.
class VorlakenBackupAlbumFolderRecordV1 {
 public:
  // Throws invalidIdentifier (`identifier`, then a present `parentFolderIdentifier`, not 16
  // bytes), then invalidValue: `name` empty, over 512 UTF-8 bytes or not UTF-8; `name` blank; a
  // parent equal to the folder itself.
  VorlakenBackupAlbumFolderRecordV1(std::vector<std::uint8_t> identifier,
                                    std::optional<std::vector<std::uint8_t>> parentFolderIdentifier,
                                    std::string name, std::int64_t manualPosition);

  static constexpr std::size_t maximumNameByteCount = 512;

  const std::vector<std::uint8_t>& identifier() const noexcept { return identifier_; }
  const std::optional<std::vector<std::uint8_t>>& parentFolderIdentifier() const noexcept {
    return parentFolderIdentifier_;
  }
  // Stored as given, untrimmed.
  const std::string& name() const noexcept { return name_; }
  std::int64_t manualPosition() const noexcept { return manualPosition_; }

  friend bool operator==(const VorlakenBackupAlbumFolderRecordV1& a,
                         const VorlakenBackupAlbumFolderRecordV1& b);

 private:
  std::vector<std::uint8_t> identifier_;
  std::optional<std::vector<std::uint8_t>> parentFolderIdentifier_;
  std::string name_;
  std::int64_t manualPosition_;
};

// One album.
class VorlakenBackupAlbumRecordV1 {
 public:
  // Throws invalidIdentifier (`identifier`, then a present `parentFolderIdentifier`, then a
  // present `coverItemIdentifier`, not 16 bytes), then invalidText: `name` empty, over 512 UTF-8
  // bytes, not UTF-8, or blank.
  VorlakenBackupAlbumRecordV1(std::vector<std::uint8_t> identifier,
                              std::optional<std::vector<std::uint8_t>> parentFolderIdentifier,
                              std::string name,
                              std::optional<std::vector<std::uint8_t>> coverItemIdentifier,
                              VorlakenBackupAlbumSortModeV1 sortMode, bool manualOrderEnabled,
                              std::int64_t manualPosition);

  static constexpr std::size_t maximumNameByteCount = 512;

  const std::vector<std::uint8_t>& identifier() const noexcept { return identifier_; }
  const std::optional<std::vector<std::uint8_t>>& parentFolderIdentifier() const noexcept {
    return parentFolderIdentifier_;
  }
  // Stored as given, untrimmed.
  const std::string& name() const noexcept { return name_; }
  const std::optional<std::vector<std::uint8_t>>& coverItemIdentifier() const noexcept {
    return coverItemIdentifier_;
  }
  VorlakenBackupAlbumSortModeV1 sortMode() const noexcept { return sortMode_; }
  bool manualOrderEnabled() const noexcept { return manualOrderEnabled_; }
  std::int64_t manualPosition() const noexcept { return manualPosition_; }

  friend bool operator==(const VorlakenBackupAlbumRecordV1& a,
                         const VorlakenBackupAlbumRecordV1& b);

 private:
  std::vector<std::uint8_t> identifier_;
  std::optional<std::vector<std::uint8_t>> parentFolderIdentifier_;
  std::string name_;
  std::optional<std::vector<std::uint8_t>> coverItemIdentifier_;
  VorlakenBackupAlbumSortModeV1 sortMode_;
  bool manualOrderEnabled_;
  std::int64_t manualPosition_;
};

// One item in one album.
class VorlakenBackupAlbumMembershipRecordV1 {
 public:
  // Throws invalidIdentifier (`albumIdentifier`, then `itemIdentifier`, not 16 bytes).
  VorlakenBackupAlbumMembershipRecordV1(std::vector<std::uint8_t> albumIdentifier,
                                        std::vector<std::uint8_t> itemIdentifier,
                                        std::int64_t manualPosition,
                                        std::int64_t addedAtUTCMilliseconds);

  const std::vector<std::uint8_t>& albumIdentifier() const noexcept { return albumIdentifier_; }
  const std::vector<std::uint8_t>& itemIdentifier() const noexcept { return itemIdentifier_; }
  std::int64_t manualPosition() const noexcept { return manualPosition_; }
  std::int64_t addedAtUTCMilliseconds() const noexcept { return addedAtUTCMilliseconds_; }

  friend bool operator==(const VorlakenBackupAlbumMembershipRecordV1&,
                         const VorlakenBackupAlbumMembershipRecordV1&) = default;

 private:
  std::vector<std::uint8_t> albumIdentifier_;
  std::vector<std::uint8_t> itemIdentifier_;
  std::int64_t manualPosition_;
  std::int64_t addedAtUTCMilliseconds_;
};

// A deleted item.
class VorlakenBackupTombstoneRecordV1 {
 public:
  // Throws invalidIdentifier (`itemIdentifier` not 16 bytes), then invalidValue: more than 8
  // resource identifiers, an entry that is not 16 bytes, or entries not strictly ascending. An
  // empty list is valid.
  VorlakenBackupTombstoneRecordV1(std::vector<std::uint8_t> itemIdentifier,
                                  std::int64_t deletedAtUTCMilliseconds,
                                  std::vector<std::vector<std::uint8_t>> resourceIdentifiers);

  static constexpr std::size_t maximumResourceCount = 8;

  const std::vector<std::uint8_t>& itemIdentifier() const noexcept { return itemIdentifier_; }
  std::int64_t deletedAtUTCMilliseconds() const noexcept { return deletedAtUTCMilliseconds_; }
  const std::vector<std::vector<std::uint8_t>>& resourceIdentifiers() const noexcept {
    return resourceIdentifiers_;
  }

  friend bool operator==(const VorlakenBackupTombstoneRecordV1&,
                         const VorlakenBackupTombstoneRecordV1&) = default;

 private:
  std::vector<std::uint8_t> itemIdentifier_;
  std::int64_t deletedAtUTCMilliseconds_;
  std::vector<std::vector<std::uint8_t>> resourceIdentifiers_;
};

// Any one manifest record. The alternatives are in section-kind order, so the index of the held
// alternative is the raw value of its kind.
class VorlakenBackupManifestRecordV1 {
 public:
  using Variant =
      std::variant<VorlakenBackupPayloadKeyRecordV1, VorlakenBackupMediaItemRecordV1,
                   VorlakenBackupMediaResourceRecordV1, VorlakenBackupAlbumFolderRecordV1,
                   VorlakenBackupAlbumRecordV1, VorlakenBackupAlbumMembershipRecordV1,
                   VorlakenBackupTombstoneRecordV1>;

  // Implicit, as a record is a manifest record of its kind.
  VorlakenBackupManifestRecordV1(VorlakenBackupPayloadKeyRecordV1 record)  // NOLINT
      : value_(std::move(record)) {}
  VorlakenBackupManifestRecordV1(VorlakenBackupMediaItemRecordV1 record)  // NOLINT
      : value_(std::move(record)) {}
  VorlakenBackupManifestRecordV1(VorlakenBackupMediaResourceRecordV1 record)  // NOLINT
      : value_(std::move(record)) {}
  VorlakenBackupManifestRecordV1(VorlakenBackupAlbumFolderRecordV1 record)  // NOLINT
      : value_(std::move(record)) {}
  VorlakenBackupManifestRecordV1(VorlakenBackupAlbumRecordV1 record)  // NOLINT
      : value_(std::move(record)) {}
  VorlakenBackupManifestRecordV1(VorlakenBackupAlbumMembershipRecordV1 record)  // NOLINT
      : value_(std::move(record)) {}
  VorlakenBackupManifestRecordV1(VorlakenBackupTombstoneRecordV1 record)  // NOLINT
      : value_(std::move(record)) {}

  VorlakenBackupManifestSectionKindV1 kind() const noexcept {
    return allManifestSectionKindsV1[value_.index()];
  }
  const Variant& value() const noexcept { return value_; }

  // The record when it is of that kind, else null.
  const VorlakenBackupPayloadKeyRecordV1* payloadKey() const noexcept {
    return std::get_if<VorlakenBackupPayloadKeyRecordV1>(&value_);
  }
  const VorlakenBackupMediaItemRecordV1* item() const noexcept {
    return std::get_if<VorlakenBackupMediaItemRecordV1>(&value_);
  }
  const VorlakenBackupMediaResourceRecordV1* resource() const noexcept {
    return std::get_if<VorlakenBackupMediaResourceRecordV1>(&value_);
  }
  const VorlakenBackupAlbumFolderRecordV1* folder() const noexcept {
    return std::get_if<VorlakenBackupAlbumFolderRecordV1>(&value_);
  }
  const VorlakenBackupAlbumRecordV1* album() const noexcept {
    return std::get_if<VorlakenBackupAlbumRecordV1>(&value_);
  }
  const VorlakenBackupAlbumMembershipRecordV1* membership() const noexcept {
    return std::get_if<VorlakenBackupAlbumMembershipRecordV1>(&value_);
  }
  const VorlakenBackupTombstoneRecordV1* tombstone() const noexcept {
    return std::get_if<VorlakenBackupTombstoneRecordV1>(&value_);
  }

  friend bool operator==(const VorlakenBackupManifestRecordV1&,
                         const VorlakenBackupManifestRecordV1&) = default;

 private:
  Variant value_;
};

}  // namespace vorlaken
