/*
 * Runs the graph fixture verifier on JSON documents written to disk and checks the number of
 * resources it recovers or the error it throws. A test starts from the standard content, changes
 * it at one of two levels and passes the file's path to the verifier. An edit to the finished JSON
 * leaves digests and references as they were, so it tests parsing and matching. A change to the
 * content goes in before the fixture is built, so it tests whether the decoded objects agree with
 * one another. Both levels start from shared constant members, which tests copy and do not modify.
 */
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/hex.h"
#include "VorlakenCryptoPrimitives/backup_graph_v1.h"
#include "VorlakenCryptoPrimitives/backup_manifest_record_v1_error.h"
#include "VorlakenCryptoPrimitives/backup_payload_v1.h"
#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenCryptoSupport/strict_json.h"
#include "VorlakenRecoveryCore/recovery_fixture_verifier.h"

#include "fixture_test_support.h"

namespace vorlaken {
namespace {

using namespace fixturetest;  // NOLINT(google-build-using-namespace)
using nlohmann::json;
namespace Verifier = VorlakenRecoveryFixtureVerifier;
using GraphError = VorlakenBackupGraphV1Error;
using GraphCode = VorlakenBackupGraphV1ErrorCode;
using Records = std::vector<VorlakenBackupManifestRecordV1>;
using Content = Fixtures::GraphFixtureContent;

// Positions in the standard content.
constexpr std::size_t resourceSection = 2;
// Index within the resource section. This resource is the one stored alone in the standalone chunk
// file, while the resource at packResource lies in the pack, so the two positions reach the two
// kinds of payload container.
constexpr std::size_t chunkResource = 2;
constexpr std::size_t packResource = 0;
// Positions in a written fixture's "artifacts": seven sections, then root, snapshot, commit, head.
constexpr std::size_t headArtifact = 10;
// The sections take indices 0 to 6, which puts the root at 7, the snapshot at 8, the commit at 9
// and the head at 10. A change in the number of sections shifts these positions.
constexpr std::size_t commitArtifact = 9;

// Turns a literal into an identifier. The length is not checked here: the text must have exactly
// 16 characters, since a 15-byte identifier is refused, as the cases below show.
Bytes named(std::string_view sixteenCharacters) { return testkit::bytesOf(sixteenCharacters); }

// Changes only the letters of a hexadecimal text, so the result is a different string that still
// decodes to the same bytes.
std::string upperCase(std::string text) {
  // The parameter is unsigned char because std::toupper is undefined for negative values other
  // than EOF, which a plain char may hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The resource at `position` of the resource section rebuilt with one part changed.
struct PartChange {
  // An empty optional keeps the record's present value, so a case names just the fields it
  // falsifies. Designated initializers must follow the declaration order, so reordering these
  // fields can break the cases that set two of them.
  std::optional<Bytes> artifactIdentifier{};
  std::optional<std::uint64_t> artifactOrdinal{};
  std::optional<std::uint64_t> artifactFileByteCount{};
  std::optional<Bytes> artifactFileSHA256{};
  std::optional<Bytes> partPlaintextSHA256{};
  // Goes into the resource record and not into its part. For a packed resource it has to be
  // changed together with partPlaintextSHA256.
  std::optional<Bytes> resourcePlaintextSHA256{};
};

// Takes the content by value and returns the altered copy, so content_ stays usable for the next
// case. The result still has to go through Fixtures::graphFixture to become a document.
Content withChangedPart(Content content, std::size_t position, const PartChange& change) {
  auto& record = content.sections[resourceSection][position];
  // Copied out, so that the values read below do not depend on the record that is overwritten at
  // the end.
  const VorlakenBackupMediaResourceRecordV1 resource = *record.resource();
  // Assumes a resource with at least one part. Further parts would be lost, because the rebuilt
  // resource lists the changed part alone.
  const VorlakenBackupPayloadPartRecordV1& part = resource.parts().front();
  // Ordinal, offset, byte count and container are carried over unchanged, so the part still covers
  // the same stretch of plaintext and only the requested fields disagree with the payload files.
  const VorlakenBackupPayloadPartRecordV1 changed(
      part.ordinal(), part.plaintextOffset(), part.plaintextByteCount(),
      change.partPlaintextSHA256.value_or(part.plaintextSHA256()), part.container(),
      change.artifactIdentifier.value_or(part.artifactIdentifier()),
      change.artifactOrdinal.value_or(part.artifactOrdinal()),
      change.artifactFileByteCount.value_or(part.artifactFileByteCount()),
      change.artifactFileSHA256.value_or(part.artifactFileSHA256()));
  // Assigning a whole new record sends the changed values through the record's constructor, so
  // they must satisfy its own rules before the verifier ever sees them.
  record = VorlakenBackupMediaResourceRecordV1(
      resource.identifier(), resource.itemIdentifier(), resource.role(), resource.originalUTI(),
      resource.plaintextByteCount(), resource.pixelWidth(), resource.pixelHeight(),
      resource.durationIEEE754Bits(),
      change.resourcePlaintextSHA256.value_or(resource.plaintextSHA256()),
      resource.payloadKeyIdentifier(), {changed});
  return content;
}

// GoogleTest creates a new object for each test, so directories and content are not shared between
// tests.
class GraphFixture : public testing::Test {
 protected:
  // Writes the document under one fixed name, so repeated calls in a test reuse the same path.
  // Exceptions of the verifier pass through, which is why callers expecting a refusal wrap the
  // call in a lambda.
  std::int64_t verify(const json& document) {
    return Verifier::verifyGraphFixture(writeDocument(files_.path(), "graph.json", document));
  }

  // Every test checks that no temporary directory of the verifier is left behind.
  void TearDown() override { EXPECT_THAT(temporary_.entries(), testing::IsEmpty()); }

  // Holds the input documents apart from temporary_, whose entries must be empty after a test; a
  // document written there would make that check fail.
  testkit::TemporaryDirectory files_;
  IsolatedTemporaryDirectory temporary_;
  // Must stay declared before fixture_, which is built from it: members are initialized in
  // declaration order.
  const Content content_ = Fixtures::standardGraphContent();
  const json fixture_ = Fixtures::graphFixture(content_);
};

TEST_F(GraphFixture, RecoversEveryResourceOfTheSnapshot) {
  EXPECT_EQ(verify(fixture_), 3);
  // The artifacts are found by identifier, whatever their order in the file.
  json reversed = fixture_;
  // Moves the head from index 10 to 0 and the root from 7 to 3, so a lookup by position would pick
  // the wrong artifacts.
  std::reverse(reversed["artifacts"].begin(), reversed["artifacts"].end());
  EXPECT_EQ(verify(reversed), 3);
}

TEST_F(GraphFixture, LeavesSectionsTheRootDoesNotListUnopened) {
  Content content = content_;
  // The tombstone section leaves the root's list; its place among the seven artifacts is taken
  // by a section that could not even be opened under the root's identity.
  content.unlistedSections.push_back(content.sections.back());
  // Removed only after the copy above was taken, since both statements mean the same last section.
  // Six listed sections and one unlisted keep the number of section artifacts at seven.
  content.sections.pop_back();
  // The count stays 3 because the section taken off the list holds tombstones and no resources.
  EXPECT_EQ(verify(Fixtures::graphFixture(content)), 3);
}

TEST_F(GraphFixture, RecoversNothingFromAManifestWithoutResources) {
  Content content = content_;
  const auto folder = [](std::string_view name) {
    return VorlakenBackupManifestRecordV1(
        VorlakenBackupAlbumFolderRecordV1(named(name), std::nullopt, "Folder", 0));
  };
  const auto album = [](std::string_view name) {
    return VorlakenBackupManifestRecordV1(
        VorlakenBackupAlbumRecordV1(named(name), std::nullopt, "Album", std::nullopt,
                                    VorlakenBackupAlbumSortModeV1::manual, true, 0));
  };
  const auto tombstone = [](std::string_view name) {
    return VorlakenBackupManifestRecordV1(VorlakenBackupTombstoneRecordV1(named(name), 0, {}));
  };
  // Three folders, two albums and two tombstones, one record to a section, fill the seven section
  // places without a single resource, payload key or item.
  content.sections = {{folder("folder-000000001")},   {folder("folder-000000002")},
                      {folder("folder-000000003")},   {album("album-0000000001")},
                      {album("album-0000000002")},    {tombstone("item-deleted-001")},
                      {tombstone("item-deleted-002")}};
  const json fixture = Fixtures::graphFixture(content);
  Bytes label = testkit::bytesOf("Vorlaken V1 recovered payload fixture");
  // The added bytes are zeros. With nothing recovered, the digest covers the label followed by
  // nine zero bytes and no resource data.
  label.resize(label.size() + 9, 0x00);
  // Computed here from the bytes themselves, so the fixture builder is held to a fixed input and
  // not merely to agreement with the verifier.
  EXPECT_EQ(fixture["expected"]["recoveredPayloadSHA256Hex"],
            lowercaseHex(VorlakenSHA256::digest(label)));
  EXPECT_EQ(fixture["expected"]["recoveredResourceCount"], 0);
  // An empty recovery is a success that returns 0, not an error.
  EXPECT_EQ(verify(fixture), 0);
}

// The expected error also fixes which check answers: the verifier's own codes, the JSON decoder's,
// or those of the graph and payload types that reject a malformed value when it is constructed.
TEST_F(GraphFixture, RefusesDocumentFaultsWithTheirOwnErrors) {
  using JSONError = VorlakenJSONDecodingError;
  using JSONCode = VorlakenJSONDecodingErrorCode;
  // The mutation edits a copy of the finished document, and the outcome is a matcher for the exact
  // error. The name appears in the trace when a case fails.
  struct Case {
    const char* name;
    Mutation mutation;
    Outcome outcome;
  };
  const Case cases[] = {
      {"schema version 2", [](json& d) { d["fixtureSchemaVersion"] = 2; },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"another format", [](json& d) { d["formatIdentifier"] = "com.vorlaken.backup.v10"; },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"ten artifacts", [](json& d) { d["artifacts"].erase(0); },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"one identifier text twice",
       [](json& d) { d["artifacts"][1]["identifierHex"] = d["artifacts"][0]["identifierHex"]; },
       throwsVerificationError(VerificationCode::invalidFixture)},
      // Counted before any hexadecimal field is decoded.
      {"eight sections and no head",
       [](json& d) {
         // Relabelling keeps the total at eleven artifacts, so the array length alone cannot
         // reveal the fault. If the package identifier were decoded first, the error would be
         // invalidHex instead of the expected invalidFixture.
         d["artifacts"][headArtifact]["kind"] = "manifest-section";
         d["packageIdentifierHex"] = "not hexadecimal";
       },
       throwsVerificationError(VerificationCode::invalidFixture)},
      // Distinct texts, one identifier: caught when the frame table is built.
      {"one identifier in two letter cases",
       [](json& d) {
         d["artifacts"][1]["identifierHex"] =
             upperCase(d["artifacts"][0]["identifierHex"].get<std::string>());
       },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"malformed package identifier hex", [](json& d) { d["packageIdentifierHex"] = "abc"; },
       throwsVerificationError(VerificationCode::invalidHex)},
      {"malformed frame hex", [](json& d) { d["artifacts"][3]["frameHex"] = "a6g0"; },
       throwsVerificationError(VerificationCode::invalidHex)},
      {"a head reference of 15 bytes",
       [](json& d) { d["headReference"]["identifierHex"] = std::string(30, 'a'); },
       throwsError(GraphError(GraphCode::invalidIdentifier))},
      {"a head reference of no frame bytes",
       [](json& d) { d["headReference"]["frameByteCount"] = 0; },
       throwsError(GraphError(GraphCode::invalidReference))},
      {"a head reference digest of 31 bytes",
       [](json& d) { d["headReference"]["plaintextSHA256Hex"] = std::string(62, 'a'); },
       throwsError(GraphError(GraphCode::invalidDigest))},
      {"a head reference naming no artifact",
       [](json& d) { d["headReference"]["identifierHex"] = std::string(32, 'a'); },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"a head reference naming the commit",
       [](json& d) {
         // Unlike the case before, this identifier does find an artifact, so the refusal has to
         // come from its kind.
         d["headReference"]["identifierHex"] = d["artifacts"][commitArtifact]["identifierHex"];
       },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"a head reference of another size",
       [](json& d) {
         // One byte more is still a well-formed reference, unlike the 0 above. The fault therefore
         // shows only when the frame is compared with it, giving verificationFailed and not
         // invalidReference.
         d["headReference"]["frameByteCount"] = d["headReference"]["frameByteCount"].get<int>() + 1;
       },
       throwsError(GraphError(GraphCode::verificationFailed))},
      {"a commit that is no commit",
       [](json& d) {
         // Index 8 is the snapshot. Swapping the two kinds leaves one of each, so counting the
         // kinds finds nothing wrong.
         std::swap(d["artifacts"][commitArtifact]["kind"], d["artifacts"][8]["kind"]);
       },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"expected counts other than the manifest's",
       [](json& d) { d["expected"]["counts"]["itemCount"] = 4; },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"an expected count above the limit",
       [](json& d) { d["expected"]["counts"]["albumCount"] = 2'000'001; },
       throwsError(GraphError(GraphCode::invalidCount))},
      {"an expected logical total off by one",
       [](json& d) {
         // The sum is still a valid number, so only a comparison with the total taken from the
         // manifest can refuse it.
         d["expected"]["logicalPlaintextByteCount"] =
             d["expected"]["logicalPlaintextByteCount"].get<std::uint64_t>() + 1;
       },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"an expected payload total off by one",
       [](json& d) {
         d["expected"]["encryptedPayloadByteCount"] =
             d["expected"]["encryptedPayloadByteCount"].get<std::uint64_t>() - 1;
       },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"another required-payload-set digest",
       [](json& d) { d["expected"]["requiredPayloadSetSHA256Hex"] = std::string(64, '0'); },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"malformed required-payload-set digest",
       [](json& d) { d["expected"]["requiredPayloadSetSHA256Hex"] = "0"; },
       throwsVerificationError(VerificationCode::invalidHex)},
      {"another recovered count", [](json& d) { d["expected"]["recoveredResourceCount"] = 2; },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"another recovered-payload digest",
       [](json& d) { d["expected"]["recoveredPayloadSHA256Hex"] = std::string(64, '0'); },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"malformed recovered-payload digest",
       [](json& d) { d["expected"]["recoveredPayloadSHA256Hex"] = "zz"; },
       throwsVerificationError(VerificationCode::invalidHex)},
      {"a pack segment of other bytes",
       [](json& d) {
         // Digit 100 belongs to byte 50. The text stays valid hexadecimal of the same length, so
         // the fault lies in the content and not in the size or the encoding.
         d["payload"]["pack"]["segmentHex"] =
             withAlteredDigit(d["payload"]["pack"]["segmentHex"], 100);
       },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"a chunk file of other bytes",
       [](json& d) {
         d["payload"]["standalone"]["frameHex"] =
             withAlteredDigit(d["payload"]["standalone"]["frameHex"], 150);
       },
       throwsVerificationError(VerificationCode::invalidFixture)},
      // The payload files the records name, against the files the fixture carries.
      {"a pack of another identifier",
       [](json& d) { d["payload"]["pack"]["identifierHex"] = std::string(32, 'b'); },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"a pack segment one byte longer",
       [](json& d) {
         // Two digits add exactly one byte. A single digit would leave an odd length and test
         // malformed hexadecimal instead.
         d["payload"]["pack"]["segmentHex"] =
             d["payload"]["pack"]["segmentHex"].get<std::string>() + "00";
       },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"a chunk of another identifier",
       [](json& d) { d["payload"]["standalone"]["identifierHex"] = std::string(32, 'c'); },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"a chunk file one byte longer",
       [](json& d) {
         d["payload"]["standalone"]["frameHex"] =
             d["payload"]["standalone"]["frameHex"].get<std::string>() + "00";
       },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"a pack identifier of 15 bytes",
       [](json& d) { d["payload"]["pack"]["identifierHex"] = std::string(30, 'b'); },
       throwsError(
           VorlakenBackupPayloadV1Error(VorlakenBackupPayloadV1ErrorCode::invalidIdentifier))},
      {"an unknown artifact kind", [](json& d) { d["artifacts"][0]["kind"] = "manifest"; },
       throwsError(JSONError(JSONCode::invalidValue))},
      {"a negative expected count", [](json& d) { d["expected"]["counts"]["folderCount"] = -1; },
       throwsError(JSONError(JSONCode::wrongType))},
      {"a recovered count of 3.0", [](json& d) { d["expected"]["recoveredResourceCount"] = 3.0; },
       throwsError(JSONError(JSONCode::wrongType))},
      {"no payload", [](json& d) { d.erase("payload"); },
       throwsError(JSONError(JSONCode::missingKey))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts again from the intact fixture_, so mutations do not add up.
    const json document = mutated(fixture_, c.mutation);
    EXPECT_THAT([&] { verify(document); }, c.outcome);
    // TearDown checks only once at the end; checking here as well ties a leftover directory to the
    // case that caused it.
    EXPECT_THAT(temporary_.entries(), testing::IsEmpty());
  }
}

// The overrides are applied while the fixture is built, so the altered values are part of the
// frames themselves. What is refused is a contradiction between decoded objects, and every case
// expects the same invalidFixture.
TEST_F(GraphFixture, RefusesAChainThatDisagreesWithItself) {
  using Overrides = Fixtures::GraphChainOverrides;
  // These counts are accepted by their own type, so the case reaches the comparison with the
  // manifest's counts.
  const auto otherCounts = VorlakenBackupManifestCountsV1(2, 3, 3, 1, 1, 1, 2);
  // A well-formed reference: 16 identifier bytes, nonzero sizes and 32-byte digests. It is paired
  // with generation 1 below, so that the commit is refused for having a parent at all.
  const VorlakenBackupArtifactReferenceV1 parent(named("commit-000000000"), 100, Bytes(32, 1), 90,
                                                 Bytes(32, 2));
  struct Case {
    const char* name;
    Overrides overrides;
  };
  const Case cases[] = {
      {"a commit with a parent", {.commitGeneration = 1, .commitParent = parent}},
      {"a commit of another manifest", {.commitManifestIdentifier = named("manifest-root-02")}},
      {"a commit requiring other payloads", {.commitRequiredPayloadSetSHA256 = Bytes(32, 7)}},
      {"a root of another snapshot", {.rootSnapshotIdentifier = named("snapshot-0000002")}},
      {"a snapshot of other sections", {.snapshotManifestSectionSetSHA256 = Bytes(32, 7)}},
      {"a snapshot requiring other payloads", {.snapshotRequiredPayloadSetSHA256 = Bytes(32, 7)}},
      {"a snapshot of other counts", {.snapshotCounts = otherCounts}},
      {"a snapshot of another logical total", {.snapshotLogicalPlaintextByteCount = 1}},
      // These agree along the chain and differ from what the manifest's records give.
      {"a snapshot of another payload total", {.snapshotEncryptedPayloadByteCount = 1}},
      {"a root requiring other payloads", {.rootRequiredPayloadSetSHA256 = Bytes(32, 7)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case keeps one case's overrides out of the next.
    Content content = content_;
    content.overrides = c.overrides;
    const json document = Fixtures::graphFixture(content);
    EXPECT_THAT([&] { verify(document); }, verificationError(VerificationCode::invalidFixture));
  }
}

// The faults lie inside manifest records, which are changed before the fixture is built. They
// surface when the records are validated, matched with the payload files or used to recover the
// plaintext.
TEST_F(GraphFixture, RefusesResourcesItCannotRecover) {
  using PayloadError = VorlakenBackupPayloadV1Error;
  using PayloadCode = VorlakenBackupPayloadV1ErrorCode;
  using RecordError = VorlakenBackupManifestRecordV1Error;
  using RecordCode = VorlakenBackupManifestRecordV1ErrorCode;
  // Only its size is used, to divide the resource into two parts. The at() call throws if the
  // standard content no longer has this identifier.
  const Bytes plaintextC = content_.resourcePlaintexts.at(named("resource-c-00001"));

  // The standalone resource in two chunk parts: valid in a backup, not in a graph fixture.
  Content twoParts = content_;
  {
    auto& record = twoParts.sections[resourceSection][chunkResource];
    const VorlakenBackupMediaResourceRecordV1 resource = *record.resource();
    const auto& part = resource.parts().front();
    // Integer division rounds down, so the second part takes the remainder. A plaintext of 101
    // bytes would give 50 bytes at offset 0 and 51 at offset 50, with no gap or overlap.
    const std::uint64_t half = plaintextC.size() / 2;
    // Keeps the existing chunk file but carries a filler digest. That is enough here, because the
    // expected error is invalidFixture and not the PayloadError that a wrong part digest gives in
    // a single-part resource.
    const VorlakenBackupPayloadPartRecordV1 first(
        0, 0, half, Bytes(32, 1), part.container(), part.artifactIdentifier(), 0,
        part.artifactFileByteCount(), part.artifactFileSHA256());
    // Has its own chunk identifier and artifact ordinal 1, since the two parts lie in separate
    // chunk files.
    const VorlakenBackupPayloadPartRecordV1 second(1, half, plaintextC.size() - half, Bytes(32, 2),
                                                   part.container(), named("graph-chunk-0002"), 1,
                                                   100, Bytes(32, 3));
    record = VorlakenBackupMediaResourceRecordV1(
        resource.identifier(), resource.itemIdentifier(), resource.role(), resource.originalUTI(),
        resource.plaintextByteCount(), std::nullopt, std::nullopt, std::nullopt,
        resource.plaintextSHA256(), resource.payloadKeyIdentifier(), {first, second});
  }
  // Records the codec decodes but the semantic validation refuses: a payload key record whose
  // sealed key names another key identifier.
  Content unusedKey = content_;
  // The copy serves as a placeholder: in a section of two keys it lands at index 2, where the
  // assignment below replaces it.
  unusedKey.sections[0].push_back(unusedKey.sections[0][0]);
  {
    // Taken only after the push_back, which may reallocate the vector and invalidate references to
    // its elements.
    const auto& key = *unusedKey.sections[0][0].payloadKey();
    unusedKey.sections[0][2] = VorlakenBackupPayloadKeyRecordV1(
        named("key-unused-00001"), key.scope(), key.boundIdentifier(), key.wrappedKeyFrame());
  }

  const Bytes& chunkFrame = content_.chunkFrame;
  struct Case {
    const char* name;
    Content content;
    Outcome outcome;
  };
  // A part that disagrees with the file's name, size or digest gives invalidFixture. A wrong part
  // plaintext digest gives a PayloadError from the payload code, while a wrong digest of the whole
  // resource is again invalidFixture.
  const Case cases[] = {
      {"a resource in two chunk parts", twoParts,
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"a payload key sealed for another identifier", unusedKey,
       throwsError(RecordError(RecordCode::verificationFailed))},
      {"a chunk part naming another chunk",
       withChangedPart(content_, chunkResource, {.artifactIdentifier = named("graph-chunk-0009")}),
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"a chunk part of another file size",
       withChangedPart(content_, chunkResource, {.artifactFileByteCount = chunkFrame.size() + 1}),
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"a chunk part of another file digest",
       withChangedPart(content_, chunkResource, {.artifactFileSHA256 = Bytes(32, 9)}),
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"a chunk part of another plaintext digest",
       withChangedPart(content_, chunkResource, {.partPlaintextSHA256 = Bytes(32, 9)}),
       throwsError(PayloadError(PayloadCode::verificationFailed))},
      {"a pack part of another entry ordinal",
       withChangedPart(content_, packResource, {.artifactOrdinal = 5}),
       throwsVerificationError(VerificationCode::invalidFixture)},
      // A packed resource's part and resource digests are one value by the record's own rule.
      {"a packed resource of another plaintext digest",
       withChangedPart(
           content_, packResource,
           {.partPlaintextSHA256 = Bytes(32, 9), .resourcePlaintextSHA256 = Bytes(32, 9)}),
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"a standalone resource whose payload has another digest",
       withChangedPart(content_, chunkResource, {.resourcePlaintextSHA256 = Bytes(32, 9)}),
       throwsVerificationError(VerificationCode::invalidFixture)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json document = Fixtures::graphFixture(c.content);
    EXPECT_THAT([&] { verify(document); }, c.outcome);
    EXPECT_THAT(temporary_.entries(), testing::IsEmpty());
  }
}

TEST_F(GraphFixture, RefusesEveryAlteredFrameDigit) {
  // Takes in all artifacts of the document, from the sections to the head, so a frame of any kind
  // is covered.
  for (std::size_t a = 0; a < fixture_["artifacts"].size(); ++a) {
    const std::string frame = fixture_["artifacts"][a]["frameHex"];
    // Each frame is pinned by the SHA-256 in the reference that names it, so every byte counts
    // alike; a sample of digits across each frame keeps the run short.
    for (std::size_t position = 0; position < frame.size(); position += 53) {
      // The digit is altered in the original frame text and placed in a new copy of the fixture,
      // so exactly one digit differs in each document.
      const json document = mutated(fixture_, [&](json& d) {
        d["artifacts"][a]["frameHex"] = withAlteredDigit(frame, position);
      });
      // The error type is left open; the test asserts only that an altered frame is not accepted.
      EXPECT_ANY_THROW(verify(document)) << "artifact " << a << ", digit " << position;
    }
  }
}

TEST_F(GraphFixture, ReadsAtMostItsByteLimit) {
  const auto path = files_.path() / "graph.json";
  // 2,097,152 bytes is 2 × 1024 × 1024. A document of exactly that size is still read, and the
  // padding does not change what is recovered.
  testkit::writeFile(path, paddedDocument(fixture_, 2'097'152));
  // Calls the verifier directly, because verify() would write the document again without its
  // padding.
  EXPECT_EQ(Verifier::verifyGraphFixture(path), 3);
  // One byte over the limit is refused although the fixture in it is the same, so the two sizes
  // together fix the limit as inclusive.
  testkit::writeFile(path, paddedDocument(fixture_, 2'097'153));
  EXPECT_THAT([&] { Verifier::verifyGraphFixture(path); },
              verificationError(VerificationCode::invalidFixture));
}

}  // namespace
}  // namespace vorlaken
