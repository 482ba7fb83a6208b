/*
 * Exercises the sealing and opening of backup graph artifacts: sections, manifest roots,
 * snapshots, commits and heads. One shared fixture graph is sealed with a fixed key and nonce, and
 * the tests then open its frames, damage them, or pair them with altered references. A table of
 * openers under one signature lets the same refusal checks run over the five kinds. Many cases
 * pass two bad inputs at once, because the error that comes back shows which check ran first.
 * Changing the order of checks in a sealer or opener can therefore break tests even when the input
 * is still refused.
 */
#include "VorlakenCryptoPrimitives/backup_graph_v1.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/backup_authenticated_data_v1.h"
#include "VorlakenCore/deterministic_cbor.h"
#include "VorlakenCryptoPrimitives/aes_gcm_frame_v1.h"
#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenTestKit/test_bytes.h"

#include "backup_graph_codec_v1.h"
#include "backup_graph_test_support.h"

namespace vorlaken {
namespace {

using namespace graphtest;
namespace Graph = VorlakenBackupGraphV1;
using Kind = VorlakenBackupManifestSectionKindV1;
using Code = GraphErrorCode;
using Reference = VorlakenBackupArtifactReferenceV1;
using AADError = VorlakenBackupAuthenticatedDataV1Error;
using AADCode = VorlakenBackupAuthenticatedDataV1ErrorCode;
using testkit::sequentialBytes;

// The first argument sets the first byte and the second fills the rest, so this is 0x70 followed
// by fifteen bytes of 0x77. Package and library differ, so swapping them in a call changes the
// associated data.
const Bytes packageId = identifier(0x70, 0x77);
const Bytes libraryId = identifier(0x10, 0xB0);
// Runs from 0x40 to 0x5F, the 32 bytes a key needs; the 31-byte keys used further down are
// refused.
const Bytes key = sequentialBytes(0x40, 32);
const Bytes nonce = sequentialBytes(0x90, 12);

template <typename Call>
void expectGraphError(Call call, Code expected) {
  // Matches both the exception type and its value. A call that returns normally, throws another
  // type, or throws a GraphError with a different code fails the test.
  EXPECT_THAT(call, testing::Throws<GraphError>(testing::Eq(GraphError(expected))));
}

template <typename Call>
void expectAADError(Call call, AADCode expected) {
  // Kept apart from the graph helper because a bad package or library identifier surfaces as the
  // associated-data type's own exception, not wrapped in a GraphError.
  EXPECT_THAT(call, testing::Throws<AADError>(testing::Eq(AADError(expected))));
}

// A small package graph sealed from the bottom up with fixed nonces, so that every reference
// pins real bytes: head -> commit -> snapshot -> manifest root -> one section.
struct SealedGraph {
  // Each initializer feeds the next: sealing the section yields the reference the root lists,
  // sealing the root yields the one the snapshot holds, and so on up to the head. The literals
  // agree across levels: two blobs give the count of 2, and their sizes 20 + 30 give the 50 passed
  // to both root and snapshot.
  SealedGraph()
      : section(identifier(0x01), identifier(0x02), libraryId, 0, Kind::item,
                VorlakenBackupManifestCompressionV1::none, {blob({0x11}, 20), blob({0x22}, 30)}),
        sealedSection(
            Graph::sealManifestSectionDeterministicFixture(section, packageId, key, nonce)),
        root(identifier(0x02), libraryId, identifier(0x03), 1'700'000'000'000,
             VorlakenBackupManifestCountsV1(0, 2, 0, 0, 0, 0, 0), 50, filled(0xAB, 32),
             {sealedSection.reference()}),
        sealedRoot(Graph::sealManifestRootDeterministicFixture(root, packageId, key, nonce)),
        snapshot(identifier(0x03), libraryId, 1'700'000'000'001, sealedRoot.reference(),
                 root.sectionSetSHA256(), filled(0xAB, 32),
                 VorlakenBackupManifestCountsV1(0, 2, 0, 0, 0, 0, 0), 50, 80),
        sealedSnapshot(Graph::sealSnapshotDeterministicFixture(snapshot, packageId, key, nonce)),
        commit(identifier(0x04), libraryId, std::nullopt, sealedSnapshot.reference(),
               identifier(0x02), identifier(0x05), 1, 0, 1'700'000'000'002, filled(0xAB, 32), {}),
        sealedCommit(Graph::sealCommitDeterministicFixture(commit, packageId, key, nonce)),
        head(identifier(0x06), libraryId, sealedCommit.reference(), 1'700'000'000'003),
        sealedHead(Graph::sealHeadDeterministicFixture(head, packageId, key, nonce)) {}

  // Declaration order is load-bearing. C++ initializes members in this order whatever the
  // initializer list says, so moving sealedSection below root, for example, would make root read a
  // reference that has not been constructed yet.
  VorlakenBackupManifestSectionV1 section;
  VorlakenBackupSealedManifestSectionV1 sealedSection;
  VorlakenBackupManifestRootV1 root;
  VorlakenBackupSealedGraphArtifactV1 sealedRoot;
  VorlakenBackupSnapshotV1 snapshot;
  VorlakenBackupSealedGraphArtifactV1 sealedSnapshot;
  VorlakenBackupCommitV1 commit;
  VorlakenBackupSealedGraphArtifactV1 sealedCommit;
  VorlakenBackupHeadV1 head;
  VorlakenBackupSealedGraphArtifactV1 sealedHead;
};

// Built on the first call and then shared by the tests, which only read it. Since the first call
// comes from a test body, the namespace-scope identifiers, key and nonce are already initialized
// by then.
const SealedGraph& graph() {
  static const SealedGraph sealed;
  return sealed;
}

// A section reference with the fixture section's expectations and `artifact` as its frame.
VorlakenBackupManifestSectionReferenceV1 sectionReferenceFor(const Reference& artifact) {
  // Ordinal, kind, compression, record count and sort keys come from the fixture, while both the
  // stored and the decoded plaintext fields come from the artifact. With no compression these
  // describe the same bytes, so an altered size or digest stays consistent within the reference.
  const auto& expected = graph().sealedSection.reference();
  return VorlakenBackupManifestSectionReferenceV1(
      artifact, expected.ordinal(), expected.kind(), expected.compression(), expected.recordCount(),
      expected.firstSortKey(), expected.lastSortKey(), artifact.plaintextByteCount(),
      artifact.plaintextSHA256());
}

// Each kind's opener by reference, under one signature.
using Opener =
    std::function<void(std::span<const std::uint8_t> frame, const Reference& expected,
                       std::span<const std::uint8_t> package, std::span<const std::uint8_t> library,
                       std::span<const std::uint8_t> bpmk)>;

// Holds its own copies of the frame and reference, so a test can derive damaged versions without
// touching the shared graph.
struct ArtifactKindCase {
  const char* name;
  Bytes frame;
  Reference reference;
  Opener open;
};

// The order of the entries matters: ExpectedPlaintextSizeIsBoundedBeforeDecrypting skips index 0
// as the section and treats index 1 as the root with its larger limit. The names are compared too,
// to pick out the commit and the head.
std::vector<ArtifactKindCase> artifactKinds() {
  const auto& g = graph();
  return {
      {"section", g.sealedSection.frame(), g.sealedSection.reference().artifact(),
       [](auto frame, const Reference& expected, auto package, auto library, auto bpmk) {
         // A section needs two things the common signature lacks: a full section reference,
         // rebuilt around the given artifact, and the identifier of the manifest root it belongs
         // to, taken from the fixture.
         Graph::openManifestSection(frame, sectionReferenceFor(expected), graph().root.identifier(),
                                    package, library, bpmk);
       }},
      {"root", g.sealedRoot.frame(), g.sealedRoot.reference(),
       [](auto frame, const Reference& expected, auto package, auto library, auto bpmk) {
         Graph::openManifestRoot(frame, expected, package, library, bpmk);
       }},
      {"snapshot", g.sealedSnapshot.frame(), g.sealedSnapshot.reference(),
       [](auto frame, const Reference& expected, auto package, auto library, auto bpmk) {
         Graph::openSnapshot(frame, expected, package, library, bpmk);
       }},
      {"commit", g.sealedCommit.frame(), g.sealedCommit.reference(),
       [](auto frame, const Reference& expected, auto package, auto library, auto bpmk) {
         Graph::openCommit(frame, expected, package, library, bpmk);
       }},
      {"head", g.sealedHead.frame(), g.sealedHead.reference(),
       [](auto frame, const Reference& expected, auto package, auto library, auto bpmk) {
         Graph::openHead(frame, expected, package, library, bpmk);
       }},
  };
}

// The reference of `frame` as a sealer would have built it, keeping the plaintext fields.
Reference repinned(const Reference& reference, const Bytes& frame) {
  // With the size and digest recomputed, a damaged frame passes the outer comparison, so the
  // refusal has to come from parsing or authenticating the frame itself.
  return Reference(reference.identifier(), frame.size(), VorlakenSHA256::digest(frame),
                   reference.plaintextByteCount(), reference.plaintextSHA256());
}

TEST(BackupGraphV1Files, NamesAreTheHexIdentifierAndTheKind) {
  // Bytes 0x00 to 0x0F show that leading zeros are kept and that letters come out in lower case:
  // 16 bytes always give 32 hex digits before the extension.
  const auto id = sequentialBytes(0x00, 16);
  EXPECT_EQ(Graph::commitFileName(id), "000102030405060708090a0b0c0d0e0f.commit");
  EXPECT_EQ(Graph::headFileName(identifier(0xAB, 0xFF)), "abffffffffffffffffffffffffffffff.head");
  EXPECT_EQ(Graph::snapshotFileName(id), "000102030405060708090a0b0c0d0e0f.snapshot");
  EXPECT_EQ(Graph::manifestFileName(id), "000102030405060708090a0b0c0d0e0f.manifest");
  // 17 and 15 bytes sit on either side of the required 16, so the length must match exactly and is
  // neither cut nor padded.
  expectGraphError([] { Graph::commitFileName(sequentialBytes(0, 17)); }, Code::invalidIdentifier);
  expectGraphError([] { Graph::manifestFileName(sequentialBytes(0, 15)); },
                   Code::invalidIdentifier);
}

// Follows the path a reader takes. Only the head is found by name alone; from there each record
// supplies the reference used to open the next, so a wrong link anywhere in the chain would stop
// the walk.
TEST(BackupGraphV1Sealing, TheGraphOpensFromTheTopDown) {
  const auto& g = graph();
  // No reference exists yet for a head, so this opener takes the identifier from the file name and
  // computes the reference itself; the result carries both the record and that reference.
  const auto head = Graph::openDiscoveredHead(g.sealedHead.frame(), g.head.identifier(), packageId,
                                              libraryId, key);
  EXPECT_EQ(head.head(), g.head);
  EXPECT_EQ(head.reference(), g.sealedHead.reference());
  // A commit opened by name must yield exactly the reference the head holds for it, otherwise a
  // discovered commit could not be matched to the head pointing at it.
  const auto discovered = Graph::openDiscoveredCommit(g.sealedCommit.frame(), g.commit.identifier(),
                                                      packageId, libraryId, key);
  EXPECT_EQ(discovered.reference(), head.head().commit());
  const auto commit =
      Graph::openCommit(g.sealedCommit.frame(), head.head().commit(), packageId, libraryId, key);
  EXPECT_EQ(commit, g.commit);
  const auto snapshot =
      Graph::openSnapshot(g.sealedSnapshot.frame(), commit.snapshot(), packageId, libraryId, key);
  EXPECT_EQ(snapshot, g.snapshot);
  const auto root =
      Graph::openManifestRoot(g.sealedRoot.frame(), snapshot.manifest(), packageId, libraryId, key);
  EXPECT_EQ(root, g.root);
  // The section opener also takes the root's identifier, because a section records which manifest
  // it belongs to and that is checked as well.
  EXPECT_EQ(Graph::openManifestSection(g.sealedSection.frame(), root.sections().at(0),
                                       root.identifier(), packageId, libraryId, key),
            g.section);
}

TEST(BackupGraphV1Sealing, ReferencesPinTheFrameAndThePlaintext) {
  const auto& g = graph();
  // The encoding is deterministic, so encoding the record again gives the very bytes that were
  // sealed, and their size and digest can be compared with the reference.
  const auto plaintext = Graph::encodeCommit(g.commit);
  const auto& reference = g.sealedCommit.reference();
  EXPECT_EQ(reference, Reference(g.commit.identifier(), g.sealedCommit.frame().size(),
                                 VorlakenSHA256::digest(g.sealedCommit.frame()), plaintext.size(),
                                 VorlakenSHA256::digest(plaintext)));
  // The frame is the sealed frame of the plaintext under the commit's associated data.
  const auto aad = VorlakenBackupAuthenticatedDataV1(VorlakenBackupAADDomainV1::commit, packageId,
                                                     libraryId, g.commit.identifier(), 0)
                       .encoded();
  // Rebuilding the frame from its parts with the same nonce must match byte for byte. This fixes
  // the domain, the identifiers, the zero index and the 65,536 parameter as part of the format;
  // changing one of them in the sealer fails here.
  EXPECT_EQ(g.sealedCommit.frame(),
            VorlakenAESGCMFrameV1::sealDeterministicFixture(plaintext, key, aad, 65'536, nonce));

  // A section reference wraps the same five artifact fields and adds what a reader expects to find
  // inside, so both layers are compared here.
  const auto sectionPlaintext = Graph::encodeManifestSection(g.section);
  const auto& section = g.sealedSection.reference();
  EXPECT_EQ(section.artifact(),
            Reference(g.section.identifier(), g.sealedSection.frame().size(),
                      VorlakenSHA256::digest(g.sealedSection.frame()), sectionPlaintext.size(),
                      VorlakenSHA256::digest(sectionPlaintext)));
  EXPECT_EQ(section.ordinal(), 0u);
  EXPECT_EQ(section.kind(), Kind::item);
  EXPECT_EQ(section.recordCount(), 2u);
  // The sort keys are those of the first and last blob in the section, 0x11 and 0x22, and the
  // record count of 2 comes from the same list.
  EXPECT_EQ(section.firstSortKey(), Bytes{0x11});
  EXPECT_EQ(section.lastSortKey(), Bytes{0x22});
  // Decoded and stored plaintext match only because the fixture section uses no compression.
  EXPECT_EQ(section.decodedPlaintextByteCount(), sectionPlaintext.size());
  EXPECT_EQ(section.decodedPlaintextSHA256(), VorlakenSHA256::digest(sectionPlaintext));
}

TEST(BackupGraphV1Sealing, RandomNoncesDifferAndFixtureNoncesRepeat) {
  const auto& g = graph();
  // The same record sealed twice gets two nonces, so the frames and their digests differ, while
  // the plaintext size and digest depend on the record alone and stay equal.
  const auto first = Graph::sealSnapshot(g.snapshot, packageId, key);
  const auto second = Graph::sealSnapshot(g.snapshot, packageId, key);
  EXPECT_NE(first.frame(), second.frame());
  EXPECT_NE(first.reference().frameSHA256(), second.reference().frameSHA256());
  EXPECT_EQ(first.reference().plaintextByteCount(), second.reference().plaintextByteCount());
  EXPECT_EQ(first.reference().plaintextSHA256(), second.reference().plaintextSHA256());
  EXPECT_EQ(Graph::openSnapshot(second.frame(), second.reference(), packageId, libraryId, key),
            g.snapshot);
  // Equality covers the frame and the reference together, so a repeat with the fixed nonce must
  // reproduce the fixture's result in full.
  EXPECT_EQ(Graph::sealSnapshotDeterministicFixture(g.snapshot, packageId, key, nonce),
            g.sealedSnapshot);

  // Sections are repeated separately because their sealers return a different type from the other
  // four kinds.
  const auto sections = std::array{Graph::sealManifestSection(g.section, packageId, key),
                                   Graph::sealManifestSection(g.section, packageId, key)};
  EXPECT_NE(sections[0].frame(), sections[1].frame());
  EXPECT_EQ(Graph::sealManifestSectionDeterministicFixture(g.section, packageId, key, nonce),
            g.sealedSection);
}

// Runs the same bad inputs through both sealers of each kind: an empty optional selects the
// random-nonce sealer, a value selects the fixture one.
TEST(BackupGraphV1Sealing, SealersRefuseBadKeysNoncesAndPackages) {
  const auto& g = graph();
  using Sealer =
      std::function<void(std::span<const std::uint8_t> package, std::span<const std::uint8_t> bpmk,
                         std::optional<std::span<const std::uint8_t>> fixtureNonce)>;
  struct NamedSealer {
    const char* name;
    Sealer seal;
  };
  const std::vector<NamedSealer> sealers{
      {"section",
       [&](auto package, auto bpmk, auto fixtureNonce) {
         // Casting both arms to void discards the sealed result and lets the conditional stand as
         // a statement; only whether the call throws matters here.
         fixtureNonce ? (void)Graph::sealManifestSectionDeterministicFixture(g.section, package,
                                                                             bpmk, *fixtureNonce)
                      : (void)Graph::sealManifestSection(g.section, package, bpmk);
       }},
      {"root",
       [&](auto package, auto bpmk, auto fixtureNonce) {
         fixtureNonce ? (void)Graph::sealManifestRootDeterministicFixture(g.root, package, bpmk,
                                                                          *fixtureNonce)
                      : (void)Graph::sealManifestRoot(g.root, package, bpmk);
       }},
      {"snapshot",
       [&](auto package, auto bpmk, auto fixtureNonce) {
         fixtureNonce ? (void)Graph::sealSnapshotDeterministicFixture(g.snapshot, package, bpmk,
                                                                      *fixtureNonce)
                      : (void)Graph::sealSnapshot(g.snapshot, package, bpmk);
       }},
      {"commit",
       [&](auto package, auto bpmk, auto fixtureNonce) {
         fixtureNonce
             ? (void)Graph::sealCommitDeterministicFixture(g.commit, package, bpmk, *fixtureNonce)
             : (void)Graph::sealCommit(g.commit, package, bpmk);
       }},
      {"head",
       [&](auto package, auto bpmk, auto fixtureNonce) {
         fixtureNonce
             ? (void)Graph::sealHeadDeterministicFixture(g.head, package, bpmk, *fixtureNonce)
             : (void)Graph::sealHead(g.head, package, bpmk);
       }},
  };
  // Each value is one byte short of what is accepted: 11 for a 12-byte nonce, 31 for a 32-byte
  // key, 15 for a 16-byte identifier.
  const auto shortNonce = sequentialBytes(0, 11);
  const auto shortKey = sequentialBytes(0, 31);
  const auto shortPackage = sequentialBytes(0, 15);
  for (const NamedSealer& sealer : sealers) {
    SCOPED_TRACE(sealer.name);
    const Sealer& seal = sealer.seal;
    // The good call comes first, so the refusals after it can only be due to the one input that
    // changed.
    EXPECT_NO_THROW(seal(packageId, key, std::nullopt));
    // A bad nonce is reported as verificationFailed even though nothing is being opened; there is
    // no separate code for it in these expectations.
    expectGraphError([&] { seal(packageId, key, shortNonce); }, Code::verificationFailed);
    expectGraphError([&] { seal(packageId, shortKey, std::nullopt); }, Code::invalidKey);
    // The key is checked before the nonce is looked at.
    expectGraphError([&] { seal(packageId, shortKey, shortNonce); }, Code::invalidKey);
    // The package identifier is refused while the associated data is built, and that exception
    // reaches the caller unconverted. Code that catches only GraphError around a sealer would miss
    // it.
    expectAADError([&] { seal(shortPackage, key, std::nullopt); },
                   AADCode::invalidPackageIdentifier);
    // With both inputs short the package error wins, so the associated data is built before the
    // nonce is examined.
    expectAADError([&] { seal(shortPackage, key, shortNonce); }, AADCode::invalidPackageIdentifier);
  }
}

TEST(BackupGraphV1Opening, OpenersRefuseBadKeysAndIdentifiers) {
  const auto shortKey = sequentialBytes(0, 31);
  const auto shortIdentifier = sequentialBytes(0, 15);
  for (const auto& kind : artifactKinds()) {
    SCOPED_TRACE(kind.name);
    EXPECT_NO_THROW(kind.open(kind.frame, kind.reference, packageId, libraryId, key));
    // Openers fold a bad key into verificationFailed, whereas sealers report the same 31-byte key
    // as invalidKey.
    expectGraphError([&] { kind.open(kind.frame, kind.reference, packageId, libraryId, shortKey); },
                     Code::verificationFailed);
    expectAADError([&] { kind.open(kind.frame, kind.reference, shortIdentifier, libraryId, key); },
                   AADCode::invalidPackageIdentifier);
    expectAADError([&] { kind.open(kind.frame, kind.reference, packageId, shortIdentifier, key); },
                   AADCode::invalidLibraryDomainIdentifier);
    // Frame checks come before the associated data is built.
    auto longer = kind.frame;
    // One byte too many and one too few cover both directions of a size mismatch, including
    // trailing data after an otherwise intact frame.
    longer.push_back(0);
    auto shorter = kind.frame;
    shorter.pop_back();
    for (const auto& frame : {longer, shorter}) {
      // The short package identifier is a probe: if the associated data were built first, this
      // call would throw an AADError instead.
      expectGraphError([&] { kind.open(frame, kind.reference, shortIdentifier, libraryId, key); },
                       Code::verificationFailed);
      // Here the reference agrees with the altered frame, so the size and digest comparisons pass
      // and the frame format must notice the extra or lost byte on its own.
      expectGraphError(
          [&] { kind.open(frame, repinned(kind.reference, frame), packageId, libraryId, key); },
          Code::verificationFailed);
    }
  }
}

TEST(BackupGraphV1Opening, ExpectedPlaintextSizeIsBoundedBeforeDecrypting) {
  const auto kinds = artifactKinds();
  // Sections are left out: a section reference cannot name a plaintext above the section
  // maximum, its constructor refuses it.
  for (std::size_t i = 1; i < kinds.size(); ++i) {
    const auto& kind = kinds[i];
    SCOPED_TRACE(kind.name);
    // A manifest root may hold up to 2,097,152 plaintext bytes; snapshots, commits and heads stop
    // at 65,536. Thus 65,536 is accepted for a head and 65,537 refused, before anything is
    // decrypted.
    const std::uint64_t maximum = i == 1 ? 2'097'152 : 65'536;
    // Changes only the claimed plaintext size. The frame size and digest stay true, so the opener
    // gets past those comparisons and the claim alone decides the outcome.
    const auto claiming = [&](std::uint64_t plaintextByteCount) {
      return Reference(kind.reference.identifier(), kind.reference.frameByteCount(),
                       kind.reference.frameSHA256(), plaintextByteCount,
                       kind.reference.plaintextSHA256());
    };
    // At the maximum the opener goes on to the associated data, which the short package
    // identifier refuses; one byte more is refused first.
    expectAADError(
        [&] { kind.open(kind.frame, claiming(maximum), sequentialBytes(0, 15), libraryId, key); },
        AADCode::invalidPackageIdentifier);
    expectGraphError(
        [&] {
          kind.open(kind.frame, claiming(maximum + 1), sequentialBytes(0, 15), libraryId, key);
        },
        Code::verificationFailed);
  }
}

// Tries the 25 pairings of five sealed artifacts with five openers. The reference always fits its
// frame, so a wrong pairing cannot be refused for a size or digest mismatch of the frame and must
// fail because the kinds differ.
TEST(BackupGraphV1Opening, NoKindOpensAsAnother) {
  const auto kinds = artifactKinds();
  for (const auto& sealed : kinds) {
    for (const auto& opener : kinds) {
      SCOPED_TRACE(std::string(sealed.name) + " opened as " + opener.name);
      const auto open = [&] {
        opener.open(sealed.frame, sealed.reference, packageId, libraryId, key);
      };
      // Comparing addresses works because both loops walk the same vector by reference; looping
      // over copies would make every pair look different.
      if (&sealed == &opener) {
        EXPECT_NO_THROW(open());
      } else {
        expectGraphError(open, Code::verificationFailed);
      }
    }
    SCOPED_TRACE(sealed.name);
    // The name is a const char*, so it is wrapped in a string_view to compare the text; a plain ==
    // would compare pointers.
    const bool isCommit = std::string_view(sealed.name) == "commit";
    const bool isHead = std::string_view(sealed.name) == "head";
    // The by-name openers receive no reference at all, so they must reject a foreign kind using
    // only the frame and the identifier.
    const auto asCommit = [&] {
      Graph::openDiscoveredCommit(sealed.frame, sealed.reference.identifier(), packageId, libraryId,
                                  key);
    };
    const auto asHead = [&] {
      Graph::openDiscoveredHead(sealed.frame, sealed.reference.identifier(), packageId, libraryId,
                                key);
    };
    if (isCommit) {
      EXPECT_NO_THROW(asCommit());
    } else {
      expectGraphError(asCommit, Code::verificationFailed);
    }
    if (isHead) {
      EXPECT_NO_THROW(asHead());
    } else {
      expectGraphError(asHead, Code::verificationFailed);
    }
  }
}

TEST(BackupGraphV1Opening, EveryExpectedFieldIsChecked) {
  // Flips one bit in the last of the 32 bytes. The digest keeps its valid length, so the Reference
  // constructor still accepts it and the mismatch reaches the opener.
  const auto changedDigest = [](const Bytes& digest) {
    auto changed = digest;
    changed[31] ^= 0x01;
    return changed;
  };
  for (const auto& kind : artifactKinds()) {
    SCOPED_TRACE(kind.name);
    const auto& r = kind.reference;
    auto otherIdentifier = r.identifier();
    // Keeps the length at 16 for the same reason: a shorter identifier would be a different kind
    // of failure.
    otherIdentifier[15] ^= 0x01;
    struct Alteration {
      const char* field;
      Reference reference;
    };
    // Each row changes exactly one field and leaves the other four true, so an opener that stopped
    // comparing one of them would fail under that field's name.
    const std::vector<Alteration> altered{
        {"identifier", Reference(otherIdentifier, r.frameByteCount(), r.frameSHA256(),
                                 r.plaintextByteCount(), r.plaintextSHA256())},
        {"frame byte count", Reference(r.identifier(), r.frameByteCount() + 1, r.frameSHA256(),
                                       r.plaintextByteCount(), r.plaintextSHA256())},
        {"frame digest",
         Reference(r.identifier(), r.frameByteCount(), changedDigest(r.frameSHA256()),
                   r.plaintextByteCount(), r.plaintextSHA256())},
        {"plaintext byte count", Reference(r.identifier(), r.frameByteCount(), r.frameSHA256(),
                                           r.plaintextByteCount() - 1, r.plaintextSHA256())},
        {"plaintext digest", Reference(r.identifier(), r.frameByteCount(), r.frameSHA256(),
                                       r.plaintextByteCount(), changedDigest(r.plaintextSHA256()))},
    };
    for (const Alteration& a : altered) {
      SCOPED_TRACE(a.field);
      expectGraphError([&] { kind.open(kind.frame, a.reference, packageId, libraryId, key); },
                       Code::verificationFailed);
    }
    // The identifiers and the key keep their proper lengths here, so the refusal comes from
    // authentication rather than from the length checks, which would raise an AADError for the
    // identifiers.
    auto otherPackage = packageId;
    otherPackage[0] ^= 0x01;
    auto otherLibrary = libraryId;
    otherLibrary[0] ^= 0x01;
    auto otherKey = key;
    otherKey[0] ^= 0x01;
    expectGraphError([&] { kind.open(kind.frame, r, otherPackage, libraryId, key); },
                     Code::verificationFailed);
    expectGraphError([&] { kind.open(kind.frame, r, packageId, otherLibrary, key); },
                     Code::verificationFailed);
    expectGraphError([&] { kind.open(kind.frame, r, packageId, libraryId, otherKey); },
                     Code::verificationFailed);
  }
}

TEST(BackupGraphV1Opening, EverySectionExpectationIsChecked) {
  const auto& g = graph();
  const auto& e = g.sealedSection.reference();
  // The artifact part stays untouched, so the frame's size and digest still match and only the
  // expectation about the section's content is wrong.
  const auto with = [&](std::uint64_t ordinal, Kind kind, std::uint64_t recordCount, Bytes first,
                        Bytes last) {
    return VorlakenBackupManifestSectionReferenceV1(
        e.artifact(), ordinal, kind, e.compression(), recordCount, std::move(first),
        std::move(last), e.decodedPlaintextByteCount(), e.decodedPlaintextSHA256());
  };
  struct Alteration {
    const char* field;
    VorlakenBackupManifestSectionReferenceV1 reference;
  };
  // The altered keys keep the range in order: 0x10 is still below 0x22, and 0x23 is still above
  // 0x11. The ordinal is part of the associated data, so it fails during decryption, while the
  // other rows need a comparison with the decoded section.
  const std::vector<Alteration> altered{
      {"ordinal (refused by the frame)", with(1, Kind::item, 2, {0x11}, {0x22})},
      {"kind", with(0, Kind::album, 2, {0x11}, {0x22})},
      {"record count", with(0, Kind::item, 3, {0x11}, {0x22})},
      {"first sort key", with(0, Kind::item, 2, {0x10}, {0x22})},
      {"last sort key", with(0, Kind::item, 2, {0x11}, {0x23})},
  };
  for (const Alteration& a : altered) {
    SCOPED_TRACE(a.field);
    expectGraphError(
        [&] {
          Graph::openManifestSection(g.sealedSection.frame(), a.reference, g.root.identifier(),
                                     packageId, libraryId, key);
        },
        Code::verificationFailed);
  }
  // The reference is correct but the manifest is not: the section was built for identifier(0x02),
  // so opening it on behalf of another root must fail.
  expectGraphError(
      [&] {
        Graph::openManifestSection(g.sealedSection.frame(), e, identifier(0x09), packageId,
                                   libraryId, key);
      },
      Code::verificationFailed);
}

// Flipping any byte of a sealed frame must be caught as a verification failure, never a crash or
// another error: against the original reference (its digest), against a reference re-pinned to
// the damaged frame (the frame's own parsing and authentication), and as a discovered file.
TEST(BackupGraphV1Opening, EveryByteFlipFailsVerification) {
  for (const auto& kind : artifactKinds()) {
    SCOPED_TRACE(kind.name);
    const bool isCommit = std::string_view(kind.name) == "commit";
    const bool isHead = std::string_view(kind.name) == "head";
    // Covers the whole frame from first to last byte, so no header, ciphertext or tag byte can
    // change unnoticed.
    for (std::size_t offset = 0; offset < kind.frame.size(); ++offset) {
      SCOPED_TRACE(offset);
      auto damaged = kind.frame;
      // XOR with 0xFF inverts all eight bits, so the byte differs from the original whatever its
      // value was.
      damaged[offset] ^= 0xFF;
      expectGraphError([&] { kind.open(damaged, kind.reference, packageId, libraryId, key); },
                       Code::verificationFailed);
      expectGraphError(
          [&] { kind.open(damaged, repinned(kind.reference, damaged), packageId, libraryId, key); },
          Code::verificationFailed);
      // The discovered openers have no digest to compare with, so for a commit and a head the
      // damage must be caught by the frame alone.
      if (isCommit) {
        expectGraphError(
            [&] {
              Graph::openDiscoveredCommit(damaged, kind.reference.identifier(), packageId,
                                          libraryId, key);
            },
            Code::verificationFailed);
      }
      if (isHead) {
        expectGraphError(
            [&] {
              Graph::openDiscoveredHead(damaged, kind.reference.identifier(), packageId, libraryId,
                                        key);
            },
            Code::verificationFailed);
      }
    }
  }
}

TEST(BackupGraphV1Opening, DiscoveredFilesAreBoundedAndBoundToTheirName) {
  const auto& g = graph();
  // Library and key are fixed to the right values, leaving the frame, the file-name identifier and
  // the package as the inputs under test.
  const auto openCommit = [](const Bytes& frame, std::span<const std::uint8_t> id,
                             std::span<const std::uint8_t> package) {
    Graph::openDiscoveredCommit(frame, id, package, libraryId, key);
  };
  const auto commitId = g.commit.identifier();
  // Both the frame and the identifier are bad, and the identifier's error wins, so its length is
  // checked before the frame is looked at.
  expectGraphError([&] { openCommit({}, sequentialBytes(0, 15), packageId); },
                   Code::invalidIdentifier);
  // With a valid identifier, an empty file is an ordinary verification failure.
  expectGraphError([&] { openCommit({}, commitId, packageId); }, Code::verificationFailed);
  // One byte above the 66,560 limit. The short package identifier again shows the order: the size
  // is refused before any associated data is built.
  expectGraphError([&] { openCommit(Bytes(66'561, 0xA6), commitId, sequentialBytes(0, 15)); },
                   Code::verificationFailed);
  // 66,560 bytes pass the size check and reach the associated data.
  expectAADError([&] { openCommit(Bytes(66'560, 0xA6), commitId, sequentialBytes(0, 15)); },
                 AADCode::invalidPackageIdentifier);
  expectGraphError(
      [&] {
        Graph::openDiscoveredCommit(g.sealedCommit.frame(), commitId, packageId, libraryId,
                                    sequentialBytes(0, 31));
      },
      Code::verificationFailed);
  // The identifier from the file name is part of the associated data.
  expectGraphError([&] { openCommit(g.sealedCommit.frame(), identifier(0x09), packageId); },
                   Code::verificationFailed);
  // A genuine head under a file name that carries another artifact's identifier must not open,
  // even with the right package, library and key.
  expectGraphError(
      [&] {
        Graph::openDiscoveredHead(g.sealedHead.frame(), g.commit.identifier(), packageId, libraryId,
                                  key);
      },
      Code::verificationFailed);
}

// Frames that authenticate but whose record disagrees with its associated data, or is no record
// at all: writers never make them, so they are built here from the parts.
TEST(BackupGraphV1Opening, AuthenticatedPlaintextIsStillChecked) {
  // Seals arbitrary bytes under the associated data of a head and returns a reference that pins
  // them. Decryption therefore succeeds, and only the checks on the decoded record are left to
  // refuse the plaintext.
  const auto sealHeadPlaintext = [](const Bytes& plaintext, const Bytes& artifactId) {
    const auto aad = VorlakenBackupAuthenticatedDataV1(VorlakenBackupAADDomainV1::head, packageId,
                                                       libraryId, artifactId, 0)
                         .encoded();
    const auto frame =
        VorlakenAESGCMFrameV1::sealDeterministicFixture(plaintext, key, aad, 65'536, nonce);
    return std::pair(frame, Reference(artifactId, frame.size(), VorlakenSHA256::digest(frame),
                                      plaintext.size(), VorlakenSHA256::digest(plaintext)));
  };
  const auto& g = graph();
  // A well-formed head that names library 0x33, while the associated data it is sealed under names
  // the fixture's library.
  const VorlakenBackupHeadV1 otherLibrary(g.head.identifier(), identifier(0x33), g.head.commit(),
                                          0);
  const VorlakenBackupHeadV1 otherIdentifier(identifier(0x34), libraryId, g.head.commit(), 0);
  // Starts from a valid head and adds one entry, so the bytes remain proper CBOR and only the set
  // of keys is wrong. The key 5 must stay one that the head encoding does not use, or this would
  // no longer be an extra entry.
  auto extraKey = VorlakenDeterministicCBOR::decode(Graph::encodeHead(g.head),
                                                    Graph::graphDescriptorCBORLimits);
  auto map = *extraKey.mapValue();
  map.emplace(5, VorlakenCBORValue::null());
  struct Case {
    const char* name;
    Bytes plaintext;
    Code expected;
  };
  // Two outcomes are kept apart: a readable head whose identity contradicts its associated data
  // gives verificationFailed, while plaintext that does not decode as a head gives
  // malformedArtifact.
  const std::vector<Case> cases{
      {"another library domain", Graph::encodeHead(otherLibrary), Code::verificationFailed},
      {"another identifier", Graph::encodeHead(otherIdentifier), Code::verificationFailed},
      {"not a head",
       VorlakenDeterministicCBOR::encode(VorlakenCBORValue::map(map),
                                         Graph::graphDescriptorCBORLimits),
       Code::malformedArtifact},
      {"a commit", Graph::encodeCommit(g.commit), Code::malformedArtifact},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture head's identifier goes into the associated data and the reference in each case,
    // so the second case differs only in the identifier inside the record, 0x34.
    const auto sealed = sealHeadPlaintext(c.plaintext, g.head.identifier());
    const Bytes& frame = sealed.first;
    const Reference& reference = sealed.second;
    expectGraphError([&] { Graph::openHead(frame, reference, packageId, libraryId, key); },
                     c.expected);
    // The by-name opener must give the same code as the opener by reference, so callers can treat
    // both routes alike.
    expectGraphError(
        [&] { Graph::openDiscoveredHead(frame, g.head.identifier(), packageId, libraryId, key); },
        c.expected);
  }
}

TEST(BackupGraphV1Sealing, LargestSectionSealsAndOneByteMoreDoesNotEncode) {
  // Eight records: seven of the largest size and one sized so the encoding lands on the limit.
  const auto section = [](std::size_t lastRecordByteCount) {
    std::vector<VorlakenBackupManifestRecordBlobV1> records;
    // The one-byte sort keys 0 to 6, followed by 7 for the last record, keep the records in
    // ascending order without duplicates.
    for (std::uint8_t i = 0; i < 7; ++i) {
      records.emplace_back(Bytes{i}, Bytes(1'048'576, i));
    }
    records.emplace_back(Bytes{7}, Bytes(lastRecordByteCount, 7));
    return VorlakenBackupManifestSectionV1(
        identifier(1), identifier(2), libraryId, 0, Kind::resource,
        VorlakenBackupManifestCompressionV1::none, std::move(records));
  };
  // Byte strings from 65,536 bytes up all have five-byte heads, so the size grows one for one.
  const std::size_t base = 65'536;
  // Measures the encoding once instead of computing its overhead by hand. The seven full records
  // take 7,340,032 bytes, leaving 1,048,576 for the last record plus overhead, so the corrected
  // last record ends up just under the size of the others.
  const auto baseByteCount = Graph::encodeManifestSection(section(base)).size();
  const auto largest = section(base + 8'388'608 - baseByteCount);
  const auto tooLarge = section(base + 8'388'608 - baseByteCount + 1);
  // The predicate must agree with the sealers at the exact limit of 8,388,608 bytes, since it lets
  // a caller test a section before trying to seal it.
  EXPECT_TRUE(Graph::manifestSectionFitsPlaintextLimit(largest));
  EXPECT_FALSE(Graph::manifestSectionFitsPlaintextLimit(tooLarge));

  const auto sealed =
      Graph::sealManifestSectionDeterministicFixture(largest, packageId, key, nonce);
  // Confirms that the size arithmetic landed on the limit itself; if the encoding's overhead
  // shifted, the boundary cases would otherwise lose their meaning.
  EXPECT_EQ(sealed.reference().decodedPlaintextByteCount(), 8'388'608u);
  EXPECT_EQ(Graph::openManifestSection(sealed.frame(), sealed.reference(), identifier(2), packageId,
                                       libraryId, key),
            largest);
  // An oversized section fails in the CBOR encoder, and its exception passes through the sealer
  // unconverted. The graph helper matches only GraphError, so the matcher is written out here.
  EXPECT_THAT([&] { Graph::sealManifestSection(tooLarge, packageId, key); },
              testing::Throws<VorlakenCBORError>(
                  testing::Eq(VorlakenCBORError(VorlakenCBORErrorCode::encodedByteLimitExceeded))));
}

}  // namespace
}  // namespace vorlaken
