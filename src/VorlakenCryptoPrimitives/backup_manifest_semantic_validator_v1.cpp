/*
 * Decides whether a set of decoded backup manifest records forms one consistent library, and
 * condenses it into record counts, two byte totals and a digest of the payload files it needs. The
 * records are first indexed by identifier into tables of pointers, then the payload keys are
 * opened, then references between the kinds are checked against those tables. The resource pass
 * also gathers findings that the item pass, the totals and the digest consume, so it has to come
 * before them. The first broken rule ends the call with an exception, so the order of the steps
 * decides which code a manifest with several faults gets.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "VorlakenCore/backup_format_v1.h"
#include "VorlakenCryptoPrimitives/backup_manifest_record_codec_v1.h"
#include "VorlakenCryptoPrimitives/backup_manifest_semantic_summary_v1.h"
#include "VorlakenCryptoPrimitives/sha256.h"

namespace vorlaken {

namespace {

using Code = VorlakenBackupManifestRecordV1ErrorCode;
using Bytes = std::vector<std::uint8_t>;

// Does not return, so code after a guard that calls it may rely on the guarded condition.
[[noreturn]] void fail(Code code) { throw VorlakenBackupManifestRecordV1Error(code); }

constexpr auto identifierByteCount =
    static_cast<std::size_t>(VorlakenBackupFormatV1::artifactIdentifierByteCount);
constexpr auto digestByteCount = static_cast<std::size_t>(VorlakenBackupFormatV1::digestByteCount);
// Limit of 2^40 bytes, applied separately to the plaintext total and to the payload file total; a
// total of exactly 2^40 passes.
constexpr std::uint64_t maximumTotalByteCount = std::uint64_t{1} << 40;

using Identifier = std::array<std::uint8_t, identifierByteCount>;
using MembershipKey = std::array<std::uint8_t, 2 * identifierByteCount>;
using Digest = std::array<std::uint8_t, digestByteCount>;

// The standard library has no std::hash for std::array, so the byte-array keys of the tables below
// need this one.
struct ByteArrayHash {
  template <std::size_t n>
  std::size_t operator()(const std::array<std::uint8_t, n>& bytes) const noexcept {
    // The length is passed explicitly, so zero bytes are hashed like others instead of ending the
    // view.
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), n));
  }
};

// Record fields that hold identifiers are exactly 16 bytes by construction.
Identifier identifierOf(const Bytes& bytes) noexcept {
  Identifier identifier{};
  // Reads a fixed number of bytes without consulting the vector's length, so a shorter vector
  // would be read past its end.
  std::copy_n(bytes.begin(), identifier.size(), identifier.begin());
  return identifier;
}

// Relies on the same precondition as identifierOf: the vector must hold at least digestByteCount
// bytes.
Digest digestOf(const Bytes& bytes) noexcept {
  Digest digest{};
  std::copy_n(bytes.begin(), digest.size(), digest.begin());
  return digest;
}

// One payload file that the manifest needs.
struct RequiredArtifact {
  Identifier identifier;
  VorlakenBackupPayloadContainerKindV1 container;
  std::uint64_t fileByteCount;
  Digest fileSHA256;
  Identifier payloadKeyIdentifier;

  // Compares all five members, so two parts agree on a file only if container, size, digest and
  // key match as well as the identifier.
  friend bool operator==(const RequiredArtifact&, const RequiredArtifact&) = default;
};

// The mapped pointers do not own their records. The records handed to enter must stay alive and in
// place while a table is in use.
template <typename Key, typename Record>
using Table = std::unordered_map<Key, const Record*, ByteArrayHash>;

// Every working table of one call. The `...InOrder` lists keep each kind's records in input order,
// so that each step visits them in a reproducible order.
struct Manifest {
  Table<Identifier, VorlakenBackupPayloadKeyRecordV1> payloadKeys;
  Table<Identifier, VorlakenBackupMediaItemRecordV1> items;
  Table<Identifier, VorlakenBackupMediaResourceRecordV1> resources;
  Table<Identifier, VorlakenBackupAlbumFolderRecordV1> folders;
  Table<Identifier, VorlakenBackupAlbumRecordV1> albums;
  // Keyed by album and item together, because a membership is identified by that pair.
  Table<MembershipKey, VorlakenBackupAlbumMembershipRecordV1> memberships;
  // Keyed by the deleted item's identifier.
  Table<Identifier, VorlakenBackupTombstoneRecordV1> tombstones;

  std::vector<const VorlakenBackupPayloadKeyRecordV1*> payloadKeysInOrder;
  std::vector<const VorlakenBackupMediaItemRecordV1*> itemsInOrder;
  std::vector<const VorlakenBackupMediaResourceRecordV1*> resourcesInOrder;
  std::vector<const VorlakenBackupAlbumFolderRecordV1*> foldersInOrder;
  std::vector<const VorlakenBackupAlbumRecordV1*> albumsInOrder;
  std::vector<const VorlakenBackupAlbumMembershipRecordV1*> membershipsInOrder;
  std::vector<const VorlakenBackupTombstoneRecordV1*> tombstonesInOrder;
};

template <typename Key, typename Record>
void enter(Table<Key, Record>& table, std::vector<const Record*>& inOrder, const Key& key,
           const Record& record) {
  // emplace leaves an existing entry alone and returns false, so a second record with the same key
  // is refused before it reaches the list. Table and list therefore hold the same records.
  if (!table.emplace(key, &record).second) {
    fail(Code::duplicateRecord);
  }
  inOrder.push_back(&record);
}

// Visitor that sorts a record into the table of its kind. As each kind has its own table, an
// identifier has to be unique within its kind but may recur in another.
struct Indexer {
  Manifest& manifest;

  void operator()(const VorlakenBackupPayloadKeyRecordV1& r) const {
    enter(manifest.payloadKeys, manifest.payloadKeysInOrder, identifierOf(r.identifier()), r);
  }
  void operator()(const VorlakenBackupMediaItemRecordV1& r) const {
    enter(manifest.items, manifest.itemsInOrder, identifierOf(r.identifier()), r);
  }
  void operator()(const VorlakenBackupMediaResourceRecordV1& r) const {
    enter(manifest.resources, manifest.resourcesInOrder, identifierOf(r.identifier()), r);
  }
  void operator()(const VorlakenBackupAlbumFolderRecordV1& r) const {
    enter(manifest.folders, manifest.foldersInOrder, identifierOf(r.identifier()), r);
  }
  void operator()(const VorlakenBackupAlbumRecordV1& r) const {
    enter(manifest.albums, manifest.albumsInOrder, identifierOf(r.identifier()), r);
  }
  void operator()(const VorlakenBackupAlbumMembershipRecordV1& r) const {
    // Album identifier in the first half, item identifier in the second. One item may thus be in
    // several albums, but only once in each.
    MembershipKey key{};
    std::copy_n(r.albumIdentifier().begin(), identifierByteCount, key.begin());
    std::copy_n(r.itemIdentifier().begin(), identifierByteCount, key.begin() + identifierByteCount);
    enter(manifest.memberships, manifest.membershipsInOrder, key, r);
  }
  void operator()(const VorlakenBackupTombstoneRecordV1& r) const {
    enter(manifest.tombstones, manifest.tombstonesInOrder, identifierOf(r.itemIdentifier()), r);
  }
};

// Asks one kind's table only, so an identifier that exists as another kind of record does not
// satisfy the reference.
template <typename Record>
bool names(const Table<Identifier, Record>& table, const Bytes& identifier) {
  return table.contains(identifierOf(identifier));
}

// Depths are remembered across walks, so shared ancestors are walked once.
void validateFolders(const Manifest& manifest) {
  // Depth of each folder whose walk has ended, where a root has depth 1.
  std::unordered_map<Identifier, std::uint64_t, ByteArrayHash> depths;
  // Folders new to this walk, from the starting folder upwards.
  std::vector<Identifier> walked;
  // Holds the same folders as walked, for a quick test of whether one has been met before.
  std::unordered_set<Identifier, ByteArrayHash> onWalk;
  for (const auto* folder : manifest.foldersInOrder) {
    walked.clear();
    onWalk.clear();
    const auto* current = folder;
    Identifier currentIdentifier = identifierOf(current->identifier());
    std::uint64_t knownDepth = 0;
    while (true) {
      // A known depth means that the ancestors from here up have already been checked, so the walk
      // can stop. If the starting folder itself is known, walked stays empty.
      if (const auto known = depths.find(currentIdentifier); known != depths.end()) {
        knownDepth = known->second;
        break;
      }
      // Meeting a folder twice on one walk means that it is its own ancestor. Without this test
      // the loop would not end on a cycle, including a folder that names itself as parent.
      if (!onWalk.insert(currentIdentifier).second) {
        fail(Code::invalidRelationship);
      }
      walked.push_back(currentIdentifier);
      const auto& parent = current->parentFolderIdentifier();
      if (!parent) {
        break;
      }
      currentIdentifier = identifierOf(*parent);
      const auto found = manifest.folders.find(currentIdentifier);
      if (found == manifest.folders.end()) {
        fail(Code::missingReference);
      }
      current = found->second;
    }
    // The starting folder is the deepest of the walk, so checking its depth covers the others. One
    // new folder under a parent of depth 16 gives 16 + 1 = 17.
    if (knownDepth + walked.size() > VorlakenBackupFormatV1::maximumManifestFolderDepth) {
      fail(Code::invalidRelationship);
    }
    // The first entry is the deepest. Three new folders under one of depth 2 get 2 + 3 = 5, then
    // 4, then 3.
    for (std::size_t i = 0; i < walked.size(); ++i) {
      depths.emplace(walked[i], knownDepth + (walked.size() - i));
    }
  }
}

// Both references are optional and an absent one passes. The cover has to be an item of the
// manifest, but need not be a member of the album.
void validateAlbums(const Manifest& manifest) {
  for (const auto* album : manifest.albumsInOrder) {
    if (album->parentFolderIdentifier() &&
        !names(manifest.folders, *album->parentFolderIdentifier())) {
      fail(Code::missingReference);
    }
    if (album->coverItemIdentifier() && !names(manifest.items, *album->coverItemIdentifier())) {
      fail(Code::missingReference);
    }
  }
}

// Repeated pairs were already refused during indexing, so what remains is that both ends exist.
void validateMemberships(const Manifest& manifest) {
  for (const auto* membership : manifest.membershipsInOrder) {
    if (!names(manifest.albums, membership->albumIdentifier())) {
      fail(Code::missingReference);
    }
    if (!names(manifest.items, membership->itemIdentifier())) {
      fail(Code::missingReference);
    }
  }
}

void validateTombstones(const Manifest& manifest) {
  // Shared by all tombstones of the call, so a resource named twice is caught within one tombstone
  // as well as across two.
  std::unordered_set<Identifier, ByteArrayHash> tombstonedResources;
  for (const auto* tombstone : manifest.tombstonesInOrder) {
    // A live item cannot also be deleted.
    if (names(manifest.items, tombstone->itemIdentifier())) {
      fail(Code::conflictingReference);
    }
    for (const auto& resource : tombstone->resourceIdentifiers()) {
      if (names(manifest.resources, resource) ||
          !tombstonedResources.insert(identifierOf(resource)).second) {
        fail(Code::conflictingReference);
      }
    }
  }
}

// Compares b with the room left above a, because unsigned addition would wrap silently. With a =
// 2^63 the room is 2^63 - 1, so b = 2^63 is refused.
std::uint64_t checkedSum(std::uint64_t a, std::uint64_t b) {
  if (b > std::numeric_limits<std::uint64_t>::max() - a) {
    fail(Code::arithmeticOverflow);
  }
  return a + b;
}

struct ResourceFindings {
  std::uint64_t logicalByteCount = 0;
  // Resource identifiers by owning item, in input order until validateItems sorts them.
  std::unordered_map<Identifier, std::vector<Identifier>, ByteArrayHash> resourcesByItem;
  // One entry per payload file, however many parts lie in it.
  std::unordered_map<Identifier, RequiredArtifact, ByteArrayHash> requiredArtifacts;
};

ResourceFindings validateResources(const Manifest& manifest) {
  ResourceFindings findings;
  std::unordered_set<Identifier, ByteArrayHash> keysInUse;
  // Entry ordinals of a pack are below 32 (a resource's part layout guarantees it): one bit each.
  std::unordered_map<Identifier, std::uint32_t, ByteArrayHash> claimedPackEntries;
  for (const auto* resource : manifest.resourcesInOrder) {
    const auto resourceIdentifier = identifierOf(resource->identifier());
    const auto itemIdentifier = identifierOf(resource->itemIdentifier());
    // Checked before the resource is filed, so this pass creates no list for an item that does not
    // exist.
    if (!manifest.items.contains(itemIdentifier)) {
      fail(Code::missingReference);
    }
    findings.resourcesByItem[itemIdentifier].push_back(resourceIdentifier);

    // Guards against 64-bit overflow alone; the 2^40 limit is applied by the caller once both
    // totals are known.
    findings.logicalByteCount =
        checkedSum(findings.logicalByteCount, resource->plaintextByteCount());

    const auto keyIdentifier = identifierOf(resource->payloadKeyIdentifier());
    const auto found = manifest.payloadKeys.find(keyIdentifier);
    if (found == manifest.payloadKeys.end()) {
      fail(Code::missingReference);
    }
    const auto& key = *found->second;

    // The container of the first part decides what the key must be bound to.
    const auto& firstPart = resource->parts().front();
    // A chunk needs a key bound to this very resource, whereas a pack needs a key bound to the
    // pack, which lets several resources in one pack share it. The call to front() requires at
    // least one part.
    const bool bindingHolds = firstPart.container() == VorlakenBackupPayloadContainerKindV1::chunk
                                  ? key.scope() == VorlakenBackupPayloadKeyScopeV1::resource &&
                                        key.boundIdentifier() == resource->identifier()
                                  : key.scope() == VorlakenBackupPayloadKeyScopeV1::pack &&
                                        key.boundIdentifier() == firstPart.artifactIdentifier();
    if (!bindingHolds) {
      fail(Code::invalidRelationship);
    }
    // A set, so a key shared by several resources counts once in the comparison after the loop.
    keysInUse.insert(keyIdentifier);

    for (const auto& part : resource->parts()) {
      const RequiredArtifact artifact{identifierOf(part.artifactIdentifier()), part.container(),
                                      part.artifactFileByteCount(),
                                      digestOf(part.artifactFileSHA256()), keyIdentifier};
      // If the identifier is already present, emplace keeps the first description, and recorded
      // then refers to that one for comparison.
      const auto [recorded, isNew] =
          findings.requiredArtifacts.emplace(artifact.identifier, artifact);
      if (!isNew) {
        // One payload file is described alike by every part in it, and a chunk serves one part.
        if (!(recorded->second == artifact) ||
            artifact.container == VorlakenBackupPayloadContainerKindV1::chunk) {
          fail(Code::conflictingReference);
        }
      }
      if (part.container() == VorlakenBackupPayloadContainerKindV1::pack) {
        // The ordinal must be below 32 for this shift to be defined. After entry 0 the mask is 1;
        // entry 1 has bit 2 and makes it 3; a second entry 0 finds its bit already set.
        const auto entryBit = std::uint32_t{1} << part.artifactOrdinal();
        // A pack seen for the first time starts with a mask of zero.
        auto& claimed = claimedPackEntries[artifact.identifier];
        if ((claimed & entryBit) != 0) {
          fail(Code::conflictingReference);
        }
        claimed |= entryBit;
      }
    }
  }
  // Every payload key serves at least one resource.
  if (keysInUse.size() != manifest.payloadKeys.size()) {
    // keysInUse holds only identifiers found in the table, so unequal sizes mean that some key was
    // left over. Coming after the loop, this yields to faults in single resources.
    fail(Code::invalidRelationship);
  }
  return findings;
}

// Takes the findings by mutable reference because it sorts the lists in place and may add empty
// ones.
void validateItems(const Manifest& manifest, ResourceFindings& findings) {
  for (const auto* item : manifest.itemsInOrder) {
    const auto itemIdentifier = identifierOf(item->identifier());
    // An item that no resource names gets an empty list here, and fails below either on the
    // comparison or for want of a primary resource.
    auto& owned = findings.resourcesByItem[itemIdentifier];
    // The comparison goes position by position, so an item passes only if it lists its resources
    // in ascending byte order. Resource identifiers are unique, so a list with a repeat cannot
    // match.
    std::sort(owned.begin(), owned.end());
    const auto& listed = item->resourceIdentifiers();
    // The sizes must be compared first, because this form of std::equal would read past the end of
    // a shorter list.
    if (owned.size() != listed.size() || !std::equal(owned.begin(), owned.end(), listed.begin(),
                                                     [](const Identifier& a, const Bytes& b) {
                                                       return std::equal(a.begin(), a.end(),
                                                                         b.begin(), b.end());
                                                     })) {
      fail(Code::missingReference);
    }
    std::size_t primaryCount = 0;
    std::size_t pairedVideoCount = 0;
    for (const auto& resourceIdentifier : listed) {
      const auto found = manifest.resources.find(identifierOf(resourceIdentifier));
      if (found == manifest.resources.end() ||
          found->second->itemIdentifier() != item->identifier()) {
        fail(Code::missingReference);
      }
      switch (found->second->role()) {
        case VorlakenBackupMediaResourceRoleV1::primary:
          ++primaryCount;
          break;
        case VorlakenBackupMediaResourceRoleV1::pairedVideo:
          ++pairedVideoCount;
          break;
        // These roles are not counted, so an item may have several of them or none.
        case VorlakenBackupMediaResourceRoleV1::original:
        case VorlakenBackupMediaResourceRoleV1::rendered:
          break;
      }
    }
    if (primaryCount != 1) {
      fail(Code::invalidRelationship);
    }
    // A live photo needs exactly one paired video, and other kinds must have none.
    const std::size_t expectedPairedVideoCount =
        item->kind() == VorlakenBackupMediaKindV1::livePhoto ? 1 : 0;
    if (pairedVideoCount != expectedPairedVideoCount) {
      fail(Code::invalidRelationship);
    }
  }
}

// Writes the most significant byte first, so the digest does not depend on the machine's byte
// order. 5000 is 0x1388 and becomes six zero bytes, 0x13 and 0x88.
void appendBigEndian(std::uint64_t value, VorlakenSHA256::Hasher& hasher) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(value >> (8 * (bytes.size() - 1 - i)));
  }
  hasher.update(bytes);
}

// SHA-256 of the domain, a zero byte, the artifact count, then per artifact in ascending order of
// identifier: identifier, container, file size, file digest and key identifier (80 bytes).
Bytes requiredPayloadSetDigest(
    const std::unordered_map<Identifier, RequiredArtifact, ByteArrayHash>& artifacts) {
  std::vector<const RequiredArtifact*> ordered;
  ordered.reserve(artifacts.size());
  for (const auto& entry : artifacts) {
    ordered.push_back(&entry.second);
  }
  // A hash map's iteration order is unspecified, so without sorting equal sets could give
  // different digests. Identifiers are unique here, so there are no ties.
  std::sort(ordered.begin(), ordered.end(),
            [](const auto* a, const auto* b) { return a->identifier < b->identifier; });

  VorlakenSHA256::Hasher hasher;
  const auto domain = VorlakenBackupFormatV1::requiredPayloadSetDigestDomain;
  hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(domain.data()), domain.size()));
  const std::array<std::uint8_t, 1> separator{0x00};
  hasher.update(separator);
  appendBigEndian(ordered.size(), hasher);
  for (const auto* artifact : ordered) {
    // Each field has a fixed width, so the fields need no separators or lengths between them.
    hasher.update(artifact->identifier);
    appendBigEndian(rawValue(artifact->container), hasher);
    appendBigEndian(artifact->fileByteCount, hasher);
    hasher.update(artifact->fileSHA256);
    hasher.update(artifact->payloadKeyIdentifier);
  }
  return hasher.finalize();
}

}  // namespace

VorlakenBackupManifestSemanticSummaryV1
VorlakenBackupManifestSemanticValidatorV1::validateAndSummarize(
    std::span<const VorlakenBackupManifestRecordV1> records,
    std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier, std::span<const std::uint8_t> bpmk) {
  // Argument lengths are settled before records are read, so a bad argument takes precedence over
  // a bad record.
  if (packageIdentifier.size() != identifierByteCount ||
      libraryDomainIdentifier.size() != identifierByteCount) {
    fail(Code::invalidIdentifier);
  }
  if (bpmk.size() != VorlakenBackupManifestRecordCodecV1::payloadKeyByteCount) {
    fail(Code::invalidKey);
  }

  // Points into the caller's records and is dropped when the call ends.
  Manifest manifest;
  for (const auto& record : records) {
    std::visit(Indexer{manifest}, record.value());
  }

  // The order matters: the counts at the end are passed by position from this array.
  const std::array<std::size_t, 7> tableSizes{
      manifest.payloadKeys.size(), manifest.items.size(),  manifest.resources.size(),
      manifest.folders.size(),     manifest.albums.size(), manifest.memberships.size(),
      manifest.tombstones.size()};
  for (const auto size : tableSizes) {
    // The limit holds for each kind on its own, not for their sum.
    if (size > VorlakenBackupGraphV1::maximumRecordCount) {
      fail(Code::invalidValue);
    }
  }

  // Only whether each key opens matters here; the key itself is zeroed as soon as it is out.
  for (const auto* payloadKey : manifest.payloadKeysInOrder) {
    // A key wrapped under another master key or for another package fails here, before
    // relationships are checked.
    VorlakenBackupManifestRecordCodecV1::unwrapPayloadKey(*payloadKey, packageIdentifier,
                                                          libraryDomainIdentifier, bpmk)
        .wipe();
  }

  validateFolders(manifest);
  validateAlbums(manifest);
  validateMemberships(manifest);
  validateTombstones(manifest);
  auto findings = validateResources(manifest);
  validateItems(manifest, findings);

  std::uint64_t encryptedByteCount = 0;
  // Sums files rather than parts, so a shared pack counts once. The map's order affects neither
  // the sum nor whether it overflows.
  for (const auto& entry : findings.requiredArtifacts) {
    encryptedByteCount = checkedSum(encryptedByteCount, entry.second.fileByteCount);
  }
  if (findings.logicalByteCount > maximumTotalByteCount ||
      encryptedByteCount > maximumTotalByteCount) {
    fail(Code::invalidValue);
  }

  auto digest = requiredPayloadSetDigest(findings.requiredArtifacts);
  return VorlakenBackupManifestSemanticSummaryV1(
      VorlakenBackupManifestCountsV1(tableSizes[0], tableSizes[1], tableSizes[2], tableSizes[3],
                                     tableSizes[4], tableSizes[5], tableSizes[6]),
      findings.logicalByteCount, encryptedByteCount, std::move(digest));
}

}  // namespace vorlaken
