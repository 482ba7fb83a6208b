/*
 * Exercises manifest validation by building a complete valid manifest, changing it in one small
 * way and checking which error code comes back. The manifest is kept as editable fields and turned
 * into records only when validated, so a case can alter a field before construction. The
 * table-driven tests start each case from a fresh base manifest, and several cases break two rules
 * at once to pin down which is reported first. Separate tests rebuild the expected digest byte by
 * byte and drive the plaintext total to exactly 2^40 and one byte beyond.
 */
#include <functional>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/hex.h"
#include "VorlakenCryptoPrimitives/backup_manifest_record_codec_v1.h"
#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenTestKit/test_bytes.h"

#include "manifest_test_records.h"

namespace vorlaken {
namespace {

namespace Codec = VorlakenBackupManifestRecordCodecV1;
using manifesttest::Bytes;
using manifesttest::chunkParts;
using manifesttest::digest;
using manifesttest::identifier;
using testing::Eq;
using testing::Throws;
using Error = VorlakenBackupManifestRecordV1Error;
using Code = VorlakenBackupManifestRecordV1ErrorCode;
using Scope = VorlakenBackupPayloadKeyScopeV1;
using Role = VorlakenBackupMediaResourceRoleV1;

// A manifest as fields, so that a case can change one thing before the records are built.
struct ManifestFields {
  // The two identifiers and the master key default to the shared test values; a case that replaces
  // one of them affects the arguments of validate(), not the keys already wrapped.
  Bytes package = manifesttest::packageIdentifier();
  Bytes library = manifesttest::libraryDomainIdentifier();
  Bytes bpmk = manifesttest::packageMasterKey();
  std::vector<VorlakenBackupPayloadKeyRecordV1> keys;
  std::vector<manifesttest::ItemFields> items;
  std::vector<manifesttest::ResourceFields> resources;
  std::vector<manifesttest::FolderFields> folders;
  std::vector<manifesttest::AlbumFields> albums;
  std::vector<VorlakenBackupAlbumMembershipRecordV1> memberships;
  std::vector<VorlakenBackupTombstoneRecordV1> tombstones;

  // Builds the records afresh on each call, so changes made to the fields beforehand take effect.
  std::vector<VorlakenBackupManifestRecordV1> records() const {
    std::vector<VorlakenBackupManifestRecordV1> all;
    // Kinds interleaved on purpose: the validator takes records in any order.
    for (const auto& r : tombstones) {
      all.emplace_back(r);
    }
    for (const auto& r : resources) {
      all.emplace_back(r.build());
    }
    for (const auto& r : items) {
      all.emplace_back(r.build());
    }
    for (const auto& r : memberships) {
      all.emplace_back(r);
    }
    for (const auto& r : keys) {
      all.emplace_back(r);
    }
    for (const auto& r : folders) {
      all.emplace_back(r.build());
    }
    for (const auto& r : albums) {
      all.emplace_back(r.build());
    }
    return all;
  }

  // The temporary vector from records() lives until the call has returned, which is as long as the
  // validator's pointers into it are needed.
  VorlakenBackupManifestSemanticSummaryV1 validate() const {
    return Codec::validateAndSummarize(records(), package, library, bpmk);
  }
};

// Makes a resource of a single part that fills it, hence the same size and digest on both.
// Container, file size and file digest keep their defaults, so resources placed in the same pack
// describe it alike.
manifesttest::ResourceFields packResource(std::uint8_t resource, std::uint8_t item,
                                          std::uint8_t key, std::uint8_t pack, std::uint64_t entry,
                                          std::uint64_t byteCount) {
  manifesttest::ResourceFields r;
  r.identifier = identifier(resource);
  r.itemIdentifier = identifier(item);
  r.payloadKeyIdentifier = identifier(key);
  r.plaintextByteCount = byteCount;
  r.plaintextSHA256 = digest(resource);
  r.parts[0].plaintextByteCount = byteCount;
  r.parts[0].plaintextSHA256 = digest(resource);
  r.parts[0].artifactIdentifier = identifier(pack);
  // Must differ between resources of one pack, since an entry may be claimed once.
  r.parts[0].artifactOrdinal = entry;
  return r;
}

// Makes a resource stored in chunks of equal size.
manifesttest::ResourceFields chunkResource(std::uint8_t resource, std::uint8_t item,
                                           std::uint8_t key, std::uint8_t firstChunk,
                                           std::size_t chunkCount, std::uint64_t chunkByteCount) {
  manifesttest::ResourceFields r;
  r.identifier = identifier(resource);
  r.itemIdentifier = identifier(item);
  r.payloadKeyIdentifier = identifier(key);
  // Derived from the chunks so that the whole matches its parts: 2 chunks of 1500 bytes give 3000.
  r.plaintextByteCount = chunkCount * chunkByteCount;
  r.parts = chunkParts(chunkCount, chunkByteCount, firstChunk);
  return r;
}

// Item 10 (a photo) with resource 20 at entry 0 of pack 70; item 11 (a live photo) with its
// primary resource 21 in two chunks and its paired video 22 at entry 1 of pack 70. Keys 30
// (pack 70) and 31 (resource 21); folders 50 and 51 (in 50), album 60 in 51 with both items and
// item 10 as cover; item 12 deleted with its resource 23.
ManifestFields baseManifest() {
  // The cases change this manifest by position, for example resources[2] for the paired video or
  // keys[1] for the chunk key, so reordering these lists would change what the cases test.
  ManifestFields m;
  // The pack key is bound to the pack and the resource key to the resource, as the validator
  // demands for the two containers.
  m.keys = {manifesttest::payloadKey(0x30, Scope::pack, identifier(0x70)),
            manifesttest::payloadKey(0x31, Scope::resource, identifier(0x21))};
  manifesttest::ItemFields photo;
  photo.resourceIdentifiers = {identifier(0x20)};
  manifesttest::ItemFields livePhoto;
  livePhoto.identifier = identifier(0x11);
  livePhoto.kind = VorlakenBackupMediaKindV1::livePhoto;
  // Listed in ascending order, because the validator compares this list by position with the
  // sorted resources that name the item.
  livePhoto.resourceIdentifiers = {identifier(0x21), identifier(0x22)};
  m.items = {photo, livePhoto};
  // Shares key 30 and pack 70 with resource 20, so it has to take entry 1.
  auto pairedVideo = packResource(0x22, 0x11, 0x30, 0x70, 1, 2000);
  pairedVideo.role = Role::pairedVideo;
  m.resources = {packResource(0x20, 0x10, 0x30, 0x70, 0, 1000),
                 chunkResource(0x21, 0x11, 0x31, 0x90, 2, 1500), pairedVideo};
  manifesttest::FolderFields child;
  child.identifier = identifier(0x51);
  child.parentFolderIdentifier = identifier(0x50);
  // A default FolderFields is the root folder 50, the parent of the child.
  m.folders = {manifesttest::FolderFields{}, child};
  manifesttest::AlbumFields album;
  album.parentFolderIdentifier = identifier(0x51);
  album.coverItemIdentifier = identifier(0x10);
  m.albums = {album};
  m.memberships = {manifesttest::membership(0x60, 0x10), manifesttest::membership(0x60, 0x11)};
  // Neither item 12 nor resource 23 has a live record, otherwise the tombstone would conflict.
  m.tombstones = {manifesttest::tombstone(0x12, {identifier(0x23)})};
  return m;
}

// Gives the byte layout the validator hashes: 2000 is 0x07D0 and becomes six zero bytes, 0x07 and
// 0xD0.
void appendBigEndian(Bytes& out, std::uint64_t value) {
  // The counter is signed so that it can drop below zero and end the loop.
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

void append(Bytes& out, const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Start of the hashed input: domain text, one zero byte and the artifact count. The artifacts' own
// bytes are appended by the caller.
Bytes digestPrefix(std::uint64_t artifactCount) {
  Bytes input = testkit::bytesOf("vorlaken/backup/required-payload-set/v1");
  input.push_back(0);
  appendBigEndian(input, artifactCount);
  return input;
}

// A manifest without records is valid: there is nothing to refuse, and no key is left unused
// because there are none.
TEST(ManifestSemanticValidator, EmptyManifest) {
  const auto summary = ManifestFields{}.validate();
  EXPECT_EQ(summary.counts(), VorlakenBackupManifestCountsV1(0, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(summary.logicalPlaintextByteCount(), 0U);
  EXPECT_EQ(summary.encryptedPayloadByteCount(), 0U);
  // The domain text has 39 bytes, the separator 1 and the count 8.
  EXPECT_EQ(digestPrefix(0).size(), 48U);
  // The digest of an empty payload set is not left blank; it covers the prefix with a count of
  // zero.
  EXPECT_EQ(summary.requiredPayloadSetSHA256(), VorlakenSHA256::digest(digestPrefix(0)));
}

TEST(ManifestSemanticValidator, SummaryOfAValidManifest) {
  const auto summary = baseManifest().validate();
  // By position: payload keys, items, resources, folders, albums, memberships and tombstones.
  EXPECT_EQ(summary.counts(), VorlakenBackupManifestCountsV1(2, 2, 3, 2, 1, 2, 1));
  // 1000 for resource 20, 2 * 1500 for resource 21 and 2000 for resource 22.
  EXPECT_EQ(summary.logicalPlaintextByteCount(), 6000U);
  // Pack 70 serves two resources and counts once.
  EXPECT_EQ(summary.encryptedPayloadByteCount(), 5000U + 2000U + 2000U);

  // Three files, although four parts refer to them. They must be appended in ascending order of
  // identifier, the pack first and then the two chunks.
  Bytes expected = digestPrefix(3);
  append(expected, identifier(0x70));
  // The container value, 0 for a pack; the chunks in the loop have 1. The file size follows.
  appendBigEndian(expected, 0);
  appendBigEndian(expected, 5000);
  append(expected, digest(0xB0));
  append(expected, identifier(0x30));
  for (std::uint8_t chunk = 0; chunk < 2; ++chunk) {
    append(expected, manifesttest::chunkIdentifier(0x90, chunk));
    appendBigEndian(expected, 1);
    appendBigEndian(expected, 2000);
    append(expected, digest(static_cast<std::uint8_t>(0xD0 + chunk)));
    append(expected, identifier(0x31));
  }
  // Each file adds 16 + 8 + 8 + 32 + 16 = 80 bytes, so the input is 288 bytes long.
  EXPECT_EQ(expected.size(), 48U + 3 * 80U);
  EXPECT_EQ(summary.requiredPayloadSetSHA256(), VorlakenSHA256::digest(expected));
}

struct Case {
  const char* name;
  // Edits the base manifest in place before it is validated.
  std::function<void(ManifestFields&)> change;
  // Empty when the changed manifest must still pass.
  std::optional<Code> expected;
};

// Each case gets its own base manifest, so changes do not carry over from one case to the next.
void checkCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Adds the case's name to failure messages, which would otherwise point to the same few lines
    // for all cases.
    SCOPED_TRACE(c.name);
    auto manifest = baseManifest();
    c.change(manifest);
    if (c.expected) {
      // Compares the whole error, so throwing the right type with another code still fails the
      // case.
      EXPECT_THAT([&] { (void)manifest.validate(); }, Throws<Error>(Eq(Error(*c.expected))));
    } else {
      EXPECT_NO_THROW((void)manifest.validate());
    }
  }
}

// A chain of `depth` folders A0 (the root), A1 in A0, ...
std::vector<manifesttest::FolderFields> folderChain(std::size_t depth) {
  std::vector<manifesttest::FolderFields> chain(depth);
  for (std::size_t i = 0; i < depth; ++i) {
    // Identifiers run upwards from A0, so a chain of 17 ends at B0 and stays clear of folders 50
    // and 51.
    chain[i].identifier = identifier(static_cast<std::uint8_t>(0xA0 + i));
    // The first folder keeps no parent and so becomes the root.
    if (i > 0) {
      chain[i].parentFolderIdentifier = chain[i - 1].identifier;
    }
  }
  // Deepest first, so the first walk covers the whole chain.
  std::reverse(chain.begin(), chain.end());
  return chain;
}

TEST(ManifestSemanticValidator, ArgumentsIndexingAndKeys) {
  checkCases({
      {"15-byte package identifier before records are looked at",
       [](ManifestFields& m) {
         m.package = Bytes(15, 1);
         // The repeated item alone would give duplicateRecord, so the expected code shows that
         // argument lengths come first.
         m.items.push_back(m.items[0]);
       },
       Code::invalidIdentifier},
      {"15-byte library domain identifier", [](ManifestFields& m) { m.library = Bytes(15, 2); },
       Code::invalidIdentifier},
      {"31-byte master key", [](ManifestFields& m) { m.bpmk = Bytes(31, 0x4B); }, Code::invalidKey},
      {"an item twice", [](ManifestFields& m) { m.items.push_back(m.items[0]); },
       Code::duplicateRecord},
      {"two memberships of one album and item",
       [](ManifestFields& m) { m.memberships.push_back(manifesttest::membership(0x60, 0x10)); },
       Code::duplicateRecord},
      {"two tombstones of one item",
       [](ManifestFields& m) { m.tombstones.push_back(manifesttest::tombstone(0x12)); },
       Code::duplicateRecord},
      {"a key wrapped under another master key, and a folder cycle",
       [](ManifestFields& m) {
         // Wrapped under a different key of the right length, so it is the unwrapping that fails
         // and not the length check.
         m.keys[1] =
             manifesttest::payloadKey(0x31, Scope::resource, identifier(0x21), Bytes(32, 0x4C));
         // Folder 51 already lies in 50, so this closes a cycle. That alone would give
         // invalidRelationship, so the expected code shows that keys are opened before folders are
         // walked.
         m.folders[0].parentFolderIdentifier = identifier(0x51);
       },
       Code::verificationFailed},
      {"a key of another package", [](ManifestFields& m) { m.package = identifier(0x03); },
       Code::verificationFailed},
  });
}

template <typename T>
void appendAll(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

TEST(ManifestSemanticValidator, FoldersAlbumsMembershipsTombstones) {
  checkCases({
      {"16-deep folder chain", [](ManifestFields& m) { appendAll(m.folders, folderChain(16)); },
       std::nullopt},
      {"17-deep folder chain", [](ManifestFields& m) { appendAll(m.folders, folderChain(17)); },
       Code::invalidRelationship},
      {"17th level under a chain already walked",
       [](ManifestFields& m) {
         // The chain comes deepest first and is turned round again, so that it starts with the
         // root. Each walk then finds its parent's depth already recorded and adds one folder,
         // which tests the remembered depths and not one long walk.
         auto chain = folderChain(16);
         std::reverse(chain.begin(), chain.end());
         manifesttest::FolderFields deeper;
         // Outside the range A0 to AF that the 16 folders use.
         deeper.identifier = identifier(0xBF);
         // After the second reversal the last folder is the deepest, at depth 16, so this one
         // reaches 16 + 1 = 17.
         deeper.parentFolderIdentifier = chain.back().identifier;
         chain.push_back(deeper);
         appendAll(m.folders, chain);
       },
       Code::invalidRelationship},
      {"two folders each other's parent",
       [](ManifestFields& m) { m.folders[0].parentFolderIdentifier = identifier(0x51); },
       Code::invalidRelationship},
      {"a parent naming nothing",
       [](ManifestFields& m) { m.folders[0].parentFolderIdentifier = identifier(0x5F); },
       Code::missingReference},
      {"album in a missing folder",
       [](ManifestFields& m) { m.albums[0].parentFolderIdentifier = identifier(0x5F); },
       Code::missingReference},
      {"album with a missing cover",
       [](ManifestFields& m) { m.albums[0].coverItemIdentifier = identifier(0x1F); },
       Code::missingReference},
      {"membership of a missing album",
       [](ManifestFields& m) { m.memberships.push_back(manifesttest::membership(0x61, 0x10)); },
       Code::missingReference},
      {"membership of a missing item",
       [](ManifestFields& m) { m.memberships.push_back(manifesttest::membership(0x60, 0x1F)); },
       Code::missingReference},
      {"tombstone of a live item",
       [](ManifestFields& m) { m.tombstones.push_back(manifesttest::tombstone(0x10)); },
       Code::conflictingReference},
      {"tombstoned resource that is live",
       [](ManifestFields& m) {
         // Item 13 has no live record, so the tombstone passes the item check and fails on its
         // resource.
         m.tombstones.push_back(manifesttest::tombstone(0x13, {identifier(0x20)}));
       },
       Code::conflictingReference},
      {"a resource in two tombstones",
       [](ManifestFields& m) {
         // Resource 23 is already in the base manifest's tombstone of item 12.
         m.tombstones.push_back(manifesttest::tombstone(0x13, {identifier(0x23)}));
       },
       Code::conflictingReference},
  });
}

TEST(ManifestSemanticValidator, ResourcesAndKeys) {
  checkCases({
      {"resource of a missing item",
       [](ManifestFields& m) { m.resources[0].itemIdentifier = identifier(0x1F); },
       Code::missingReference},
      {"resource under a missing key",
       [](ManifestFields& m) { m.resources[0] = packResource(0x20, 0x10, 0x3F, 0x70, 0, 1000); },
       Code::missingReference},
      {"chunks under a pack key",
       [](ManifestFields& m) {
         // The bound identifier is still right, so the scope alone breaks the binding.
         m.keys[1] = manifesttest::payloadKey(0x31, Scope::pack, identifier(0x21));
       },
       Code::invalidRelationship},
      {"chunks under a key bound to another resource",
       [](ManifestFields& m) {
         // Here the scope is right and the bound identifier is wrong.
         m.keys[1] = manifesttest::payloadKey(0x31, Scope::resource, identifier(0x20));
       },
       Code::invalidRelationship},
      {"pack entry under a key bound to another pack",
       [](ManifestFields& m) {
         m.keys[0] = manifesttest::payloadKey(0x30, Scope::pack, identifier(0x71));
       },
       Code::invalidRelationship},
      {"a key no resource uses",
       [](ManifestFields& m) {
         m.keys.push_back(manifesttest::payloadKey(0x32, Scope::pack, identifier(0x72)));
       },
       Code::invalidRelationship},
      {"an unused key is raised only after every resource",
       [](ManifestFields& m) {
         // The spare key alone would give invalidRelationship.
         m.keys.push_back(manifesttest::payloadKey(0x32, Scope::pack, identifier(0x72)));
         // Puts resource 22 on entry 0, which resource 20 has already claimed. That conflict is
         // found inside the resource loop and so comes before the count of used keys.
         m.resources[2].parts[0].artifactOrdinal = 0;
       },
       Code::conflictingReference},
      {"one pack entry claimed twice",
       [](ManifestFields& m) { m.resources[2].parts[0].artifactOrdinal = 0; },
       Code::conflictingReference},
      {"one pack of two sizes",
       [](ManifestFields& m) { m.resources[2].parts[0].artifactFileByteCount = 5001; },
       Code::conflictingReference},
      {"one pack of two digests",
       [](ManifestFields& m) { m.resources[2].parts[0].artifactFileSHA256 = digest(0xB1); },
       Code::conflictingReference},
      {"one pack under two keys",
       [](ManifestFields& m) {
         // The second key is bound to the same pack, so the binding check passes and the fault
         // shows only when the two descriptions of pack 70 are compared.
         m.keys.push_back(manifesttest::payloadKey(0x32, Scope::pack, identifier(0x70)));
         m.resources[2].payloadKeyIdentifier = identifier(0x32);
       },
       Code::conflictingReference},
      {"one chunk in two resources",
       [](ManifestFields& m) {
         // The new resource gets its own key, a place in item 10's list and a role that needs no
         // count, so the shared chunk is the one fault.
         m.keys.push_back(manifesttest::payloadKey(0x32, Scope::resource, identifier(0x24)));
         m.items[0].resourceIdentifiers.push_back(identifier(0x24));
         auto copy = chunkResource(0x24, 0x10, 0x32, 0x90, 1, 1500);
         copy.role = Role::original;
         // Names the second chunk of resource 21. Even an identical description would be refused,
         // because a chunk serves a single part.
         copy.parts[0].artifactIdentifier = manifesttest::chunkIdentifier(0x90, 1);
         m.resources.push_back(copy);
       },
       Code::conflictingReference},
  });
}

TEST(ManifestSemanticValidator, ItemsAndRoles) {
  checkCases({
      {"live photo's resources on a photo",
       [](ManifestFields& m) { m.items[1].kind = VorlakenBackupMediaKindV1::photo; },
       Code::invalidRelationship},
      {"live photo without its paired video",
       [](ManifestFields& m) { m.resources[2].role = Role::rendered; }, Code::invalidRelationship},
      {"two primary resources",
       [](ManifestFields& m) {
         // A video must have no paired video. Resource 22 stops being one on the next line, which
         // leaves two primary resources as the only fault.
         m.items[1].kind = VorlakenBackupMediaKindV1::video;
         m.resources[2].role = Role::primary;
       },
       Code::invalidRelationship},
      {"no primary resource", [](ManifestFields& m) { m.resources[0].role = Role::original; },
       Code::invalidRelationship},
      {"original and rendered besides the primary",
       [](ManifestFields& m) {
         // Kind and role change together, since a live photo would now lack its paired video.
         m.items[1].kind = VorlakenBackupMediaKindV1::video;
         m.resources[2].role = Role::original;
         // The rendered resource lies in a pack of its own and therefore needs a key bound to that
         // pack.
         m.keys.push_back(manifesttest::payloadKey(0x32, Scope::pack, identifier(0x72)));
         auto rendered = packResource(0x24, 0x11, 0x32, 0x72, 0, 10);
         rendered.role = Role::rendered;
         m.resources.push_back(rendered);
         // Appended last, which keeps the list ascending: 21, 22, 24.
         m.items[1].resourceIdentifiers.push_back(identifier(0x24));
       },
       std::nullopt},
      {"an item whose list omits a resource naming it",
       [](ManifestFields& m) { m.items[1].resourceIdentifiers = {identifier(0x21)}; },
       Code::missingReference},
      {"an item listing a resource that does not exist",
       [](ManifestFields& m) { m.items[0].resourceIdentifiers.push_back(identifier(0x2F)); },
       Code::missingReference},
  });
}

TEST(ManifestSemanticValidator, Totals) {
  const auto overflowing = [](ManifestFields& m) {
    // Resources 20 and 22 share pack 70, so both must state the same size; otherwise the case
    // would end as a conflict.
    m.resources[0].parts[0].artifactFileByteCount = std::uint64_t{1} << 63;
    m.resources[2].parts[0].artifactFileByteCount = std::uint64_t{1} << 63;
    // One chunk of 2^63 bytes and the pack of 2^63 bytes already make 2^64, one more than 64 bits
    // can hold, in whatever order the files are added.
    m.resources[1].parts[0].artifactFileByteCount = std::uint64_t{1} << 63;
  };
  checkCases({
      {"payload files beyond 64 bits", overflowing, Code::arithmeticOverflow},
      {"one payload file of more than 2^40 bytes",
       [](ManifestFields& m) {
         // Far from overflowing 64 bits, so it is the 2^40 limit that refuses it. The size is
         // again set on both resources of the pack.
         m.resources[0].parts[0].artifactFileByteCount = (std::uint64_t{1} << 40) + 1;
         m.resources[2].parts[0].artifactFileByteCount = (std::uint64_t{1} << 40) + 1;
       },
       Code::invalidValue},
  });
}

// 16 resources of 2^36 bytes (4,096 chunks of 16 MiB each) make exactly 2^40 bytes.
ManifestFields maximalManifest() {
  ManifestFields m;
  for (std::uint8_t i = 0; i < 2; ++i) {
    manifesttest::ItemFields item;
    item.identifier = identifier(static_cast<std::uint8_t>(0x10 + i));
    // The list is filled in the next loop, so entries from the default must go first.
    item.resourceIdentifiers.clear();
    m.items.push_back(item);
  }
  for (std::uint8_t i = 0; i < 16; ++i) {
    const auto resourceIdentifier = identifier(static_cast<std::uint8_t>(0x20 + i));
    // Resources 0 to 7 go to the first item and 8 to 15 to the second.
    const auto itemIndex = static_cast<std::size_t>(i / 8);
    // Chunks need a key bound to their own resource, hence one key for each of the 16.
    m.keys.push_back(manifesttest::payloadKey(static_cast<std::uint8_t>(0x40 + i), Scope::resource,
                                              resourceIdentifier));
    manifesttest::ResourceFields r;
    r.identifier = resourceIdentifier;
    r.itemIdentifier = m.items[itemIndex].identifier;
    // True for i = 0 and i = 8, which gives both items exactly one primary resource.
    r.role = i % 8 == 0 ? Role::primary : Role::original;
    r.payloadKeyIdentifier = identifier(static_cast<std::uint8_t>(0x40 + i));
    r.plaintextByteCount = std::uint64_t{1} << 36;
    // Payload files of one byte keep the encrypted total small, so the plaintext total alone
    // reaches the limit.
    r.parts = chunkParts(4096, manifesttest::mebibytes16, i, /*chunkFileByteCount=*/1);
    m.resources.push_back(r);
    // The identifiers grow with i, so both lists end up in ascending order.
    m.items[itemIndex].resourceIdentifiers.push_back(resourceIdentifier);
  }
  return m;
}

TEST(ManifestSemanticValidator, PlaintextTotalUpTo2To40) {
  const auto manifest = maximalManifest();
  // Built once: 65,536 parts are slow to rebuild under the sanitizers.
  auto records = manifest.records();
  const auto summary =
      Codec::validateAndSummarize(records, manifest.package, manifest.library, manifest.bpmk);
  EXPECT_EQ(summary.logicalPlaintextByteCount(), std::uint64_t{1} << 40);
  // One byte for each of the 65,536 chunk files.
  EXPECT_EQ(summary.encryptedPayloadByteCount(), 16U * 4096U);

  // A complete extra item with its own key and a one-byte resource. The set stays consistent, and
  // only the plaintext total of 2^40 + 1 is too large.
  manifesttest::ItemFields extra;
  extra.identifier = identifier(0x12);
  extra.resourceIdentifiers = {identifier(0x3F)};
  // Growing the vector may move its elements, which does no harm because the next call indexes the
  // records anew.
  records.emplace_back(extra.build());
  records.emplace_back(manifesttest::payloadKey(0x5F, Scope::pack, identifier(0x7F)));
  records.emplace_back(packResource(0x3F, 0x12, 0x5F, 0x7F, 0, 1).build());
  EXPECT_THAT(
      [&] {
        (void)Codec::validateAndSummarize(records, manifest.package, manifest.library,
                                          manifest.bpmk);
      },
      Throws<Error>(Eq(Error(Code::invalidValue))));
}

}  // namespace
}  // namespace vorlaken
