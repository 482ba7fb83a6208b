/*
 * Supplies test records whose default values refer to one another. Each fields struct holds plain
 * values, and its build() passes them on to the record's constructor, so a bad value meets that
 * constructor's checks only when build() runs. Identifiers, digests and keys are one repeated
 * byte, apart from the chunk identifiers, which end in an ordinal; records are linked by reusing a
 * fill byte. The default item 0x10 lists resource 0x20, which names that item and holds one part
 * covering its 1,000 bytes. The payload key helper wraps a key under the shared package, domain
 * and master key.
 */
#pragma once

// Valid manifest records for tests, built from fields that a test changes one at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VorlakenCryptoPrimitives/backup_manifest_record_codec_v1.h"
#include "VorlakenCryptoPrimitives/backup_manifest_record_v1.h"

namespace vorlaken::manifesttest {

using Bytes = std::vector<std::uint8_t>;

// A 16-byte identifier of `fill` bytes: identifiers order as their fill bytes do.
inline Bytes identifier(std::uint8_t fill) { return Bytes(16, fill); }
// Not computed from any data: two of these values are equal exactly when their fill bytes are.
inline Bytes digest(std::uint8_t fill) { return Bytes(32, fill); }

// 16 × 1,024 × 1,024 bytes.
inline constexpr std::uint64_t mebibytes16 = 16'777'216;

// The defaults describe a single pack part that starts at offset 0 and has the same length and
// plaintext digest as the default resource. A test that changes either here must change the
// resource too if the two are still to agree.
struct PartFields {
  std::uint64_t ordinal = 0;
  std::uint64_t plaintextOffset = 0;
  std::uint64_t plaintextByteCount = 1000;
  Bytes plaintextSHA256 = digest(0xA0);
  VorlakenBackupPayloadContainerKindV1 container = VorlakenBackupPayloadContainerKindV1::pack;
  Bytes artifactIdentifier = identifier(0x70);
  std::uint64_t artifactOrdinal = 0;
  std::uint64_t artifactFileByteCount = 5000;
  Bytes artifactFileSHA256 = digest(0xB0);

  VorlakenBackupPayloadPartRecordV1 build() const {
    return VorlakenBackupPayloadPartRecordV1(
        ordinal, plaintextOffset, plaintextByteCount, plaintextSHA256, container,
        artifactIdentifier, artifactOrdinal, artifactFileByteCount, artifactFileSHA256);
  }
};

// The chunk of part `ordinal`: `firstChunk` bytes, the ordinal in the last two.
inline Bytes chunkIdentifier(std::uint8_t firstChunk, std::size_t ordinal) {
  Bytes chunk = identifier(firstChunk);
  // High byte first, so identifiers with the same `firstChunk` sort by ordinal: ordinal 258 ends
  // in 0x01 0x02. Only the low 16 bits are kept, so ordinal 65,536 would repeat the identifier of
  // ordinal 0.
  chunk[14] = static_cast<std::uint8_t>(ordinal >> 8);
  chunk[15] = static_cast<std::uint8_t>(ordinal);
  return chunk;
}

// `count` contiguous chunk parts of `partByteCount` bytes each, in the chunks of `firstChunk`.
inline std::vector<PartFields> chunkParts(std::size_t count, std::uint64_t partByteCount,
                                          std::uint8_t firstChunk,
                                          std::uint64_t chunkFileByteCount = 2000) {
  std::vector<PartFields> parts(count);
  for (std::size_t i = 0; i < count; ++i) {
    parts[i].ordinal = i;
    // Parts follow one another without a gap: three parts of 1,000 bytes start at 0, 1,000 and
    // 2,000. A resource holding them needs its own length set to the total, here 3,000.
    parts[i].plaintextOffset = i * partByteCount;
    parts[i].plaintextByteCount = partByteCount;
    // The fill byte wraps at 256, so parts 256 apart share their digests. From part 16 on, a
    // plaintext digest also equals the file digest of the part 16 before it, as both are 0xD0
    // bytes for parts 16 and 0.
    parts[i].plaintextSHA256 = digest(static_cast<std::uint8_t>(0xC0 + i));
    parts[i].container = VorlakenBackupPayloadContainerKindV1::chunk;
    parts[i].artifactIdentifier = chunkIdentifier(firstChunk, i);
    parts[i].artifactOrdinal = i;
    // The same for every part and not derived from `partByteCount`; a test that needs the two to
    // fit together passes both.
    parts[i].artifactFileByteCount = chunkFileByteCount;
    parts[i].artifactFileSHA256 = digest(static_cast<std::uint8_t>(0xD0 + i));
  }
  return parts;
}

struct ItemFields {
  // The qualification is needed because the member `identifier` hides the function of that name
  // inside the struct.
  Bytes identifier = manifesttest::identifier(0x10);
  VorlakenBackupMediaKindV1 kind = VorlakenBackupMediaKindV1::photo;
  std::int64_t displayDateUTCMilliseconds = 1'700'000'000'000;
  std::optional<std::int64_t> displayTimeZoneSeconds = 3'600;
  VorlakenBackupMediaDateSourceV1 dateSource = VorlakenBackupMediaDateSourceV1::embedded;
  // 100 seconds after the display date above.
  std::int64_t importDateUTCMilliseconds = 1'700'000'100'000;
  std::string originalFilename = "IMG_0001.HEIC";
  bool favorite = false;
  VorlakenBackupMediaLifecycleV1 lifecycle = VorlakenBackupMediaLifecycleV1::active;
  std::optional<std::int64_t> trashDateUTCMilliseconds;
  VorlakenBackupMediaSourceTypeV1 sourceType = VorlakenBackupMediaSourceTypeV1::photos;
  bool reservedBoolean = false;
  // Matches the default identifier of ResourceFields; a test that changes one side changes the
  // other to keep the link.
  std::vector<Bytes> resourceIdentifiers{manifesttest::identifier(0x20)};

  VorlakenBackupMediaItemRecordV1 build() const {
    return VorlakenBackupMediaItemRecordV1(
        identifier, kind, displayDateUTCMilliseconds, displayTimeZoneSeconds, dateSource,
        importDateUTCMilliseconds, originalFilename, favorite, lifecycle, trashDateUTCMilliseconds,
        sourceType, reservedBoolean, resourceIdentifiers);
  }
};

struct ResourceFields {
  Bytes identifier = manifesttest::identifier(0x20);
  Bytes itemIdentifier = manifesttest::identifier(0x10);
  VorlakenBackupMediaResourceRoleV1 role = VorlakenBackupMediaResourceRoleV1::primary;
  std::string originalUTI = "public.heic";
  // Equals the length of the single default part, as the digest below equals that part's digest.
  // Replacing `parts` does not update either.
  std::uint64_t plaintextByteCount = 1000;
  std::optional<std::uint64_t> pixelWidth = 4032;
  std::optional<std::uint64_t> pixelHeight = 3024;
  std::optional<std::uint64_t> durationIEEE754Bits;
  Bytes plaintextSHA256 = digest(0xA0);
  // A key made with payloadKey(0x30, ...) carries this identifier.
  Bytes payloadKeyIdentifier = manifesttest::identifier(0x30);
  std::vector<PartFields> parts{PartFields{}};

  VorlakenBackupMediaResourceRecordV1 build() const {
    // Parts are built first, so an error from a part's constructor surfaces before the resource's
    // own constructor runs. The fields stay unchanged, and build() can be called again after an
    // edit.
    std::vector<VorlakenBackupPayloadPartRecordV1> builtParts;
    builtParts.reserve(parts.size());
    for (const auto& part : parts) {
      builtParts.push_back(part.build());
    }
    return VorlakenBackupMediaResourceRecordV1(
        identifier, itemIdentifier, role, originalUTI, plaintextByteCount, pixelWidth, pixelHeight,
        durationIEEE754Bits, plaintextSHA256, payloadKeyIdentifier, std::move(builtParts));
  }
};

struct FolderFields {
  Bytes identifier = manifesttest::identifier(0x50);
  // Empty by default, so the folder has no parent. To nest a folder or album under this one, give
  // it identifier(0x50) here.
  std::optional<Bytes> parentFolderIdentifier;
  std::string name = "Travel";
  std::int64_t manualPosition = 0;

  VorlakenBackupAlbumFolderRecordV1 build() const {
    return VorlakenBackupAlbumFolderRecordV1(identifier, parentFolderIdentifier, name,
                                             manualPosition);
  }
};

struct AlbumFields {
  Bytes identifier = manifesttest::identifier(0x60);
  std::optional<Bytes> parentFolderIdentifier;
  std::string name = "Summer";
  std::optional<Bytes> coverItemIdentifier;
  VorlakenBackupAlbumSortModeV1 sortMode = VorlakenBackupAlbumSortModeV1::manual;
  bool manualOrderEnabled = true;
  std::int64_t manualPosition = -3;

  VorlakenBackupAlbumRecordV1 build() const {
    return VorlakenBackupAlbumRecordV1(identifier, parentFolderIdentifier, name,
                                       coverItemIdentifier, sortMode, manualOrderEnabled,
                                       manualPosition);
  }
};

// Takes fill bytes, not identifiers: membership(0x60, 0x10) joins the default album and the
// default item. Position and date are the same for every membership.
inline VorlakenBackupAlbumMembershipRecordV1 membership(std::uint8_t album, std::uint8_t item) {
  return VorlakenBackupAlbumMembershipRecordV1(identifier(album), identifier(item),
                                               /*manualPosition=*/1,
                                               /*addedAtUTCMilliseconds=*/1'700'000'200'000);
}

inline VorlakenBackupTombstoneRecordV1 tombstone(std::uint8_t item,
                                                 std::vector<Bytes> resourceIdentifiers = {}) {
  return VorlakenBackupTombstoneRecordV1(identifier(item), -5, std::move(resourceIdentifiers));
}

// The package, library domain and master key that the validator tests wrap their keys under.
inline const Bytes& packageIdentifier() {
  // Built on first use and then shared, so the returned reference stays valid for callers that
  // keep it.
  static const Bytes value = identifier(0x01);
  return value;
}
inline const Bytes& libraryDomainIdentifier() {
  static const Bytes value = identifier(0x02);
  return value;
}
inline const Bytes& packageMasterKey() {
  static const Bytes value(32, 0x4B);
  return value;
}

// A payload key record under the test package. A fixed nonce is fine here, and only here: these
// keys protect nothing.
inline VorlakenBackupPayloadKeyRecordV1 payloadKey(std::uint8_t keyIdentifier,
                                                   VorlakenBackupPayloadKeyScopeV1 scope,
                                                   const Bytes& bound,
                                                   const Bytes& masterKey = packageMasterKey()) {
  // Key and nonce both follow from the identifier's fill byte: 0x30 gives a key of 0xB0 bytes and
  // a nonce of 0x30 bytes. Different identifiers therefore get different keys and nonces, while
  // repeating one repeats both, whatever the scope or bound identifier. The sum wraps at 256,
  // which keeps the keys distinct.
  const Bytes key(32, static_cast<std::uint8_t>(0x80 + keyIdentifier));
  const Bytes nonce(12, keyIdentifier);
  return VorlakenBackupManifestRecordCodecV1::wrapPayloadKeyDeterministicFixture(
      key, identifier(keyIdentifier), scope, bound, packageIdentifier(), libraryDomainIdentifier(),
      masterKey, nonce);
}

}  // namespace vorlaken::manifesttest
