/*
 * Walks a sealed backup graph from the head to the resource payloads and compares what it finds
 * with the values stated in the fixture. The head is opened against a reference from the JSON; the
 * commit, snapshot, manifest root and sections are then opened against references taken from the
 * object opened just before them. The section records are collected, validated and summarized, and
 * only then used to unwrap payload keys and open the two payload files, which are written to a
 * temporary directory for the purpose. Lookups go through a table from identifier bytes to kind
 * and frame. Mismatches found here fail with invalidFixture, and errors from the called decoders
 * and openers pass through.
 */
#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VorlakenCore/backup_format_v1.h"
#include "VorlakenCryptoPrimitives/backup_artifact_reference_v1.h"
#include "VorlakenCryptoPrimitives/backup_graph_v1.h"
#include "VorlakenCryptoPrimitives/backup_manifest_counts_v1.h"
#include "VorlakenCryptoPrimitives/backup_manifest_record_codec_v1.h"
#include "VorlakenCryptoPrimitives/backup_payload_v1.h"
#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenCryptoSupport/strict_json.h"

#include "recovery_fixture_verifier_internal.h"

// A graph fixture carries one complete, minimal backup: the eleven sealed graph objects of one
// snapshot (seven manifest sections, the manifest root, the snapshot, the commit and the head),
// one pack segment and one standalone chunk, with what a correct reader obtains from them. The
// check authenticates the chain under a fixed fixture package master key, validates the manifest,
// decrypts every resource and compares a digest over all recovered payloads.
namespace vorlaken::VorlakenRecoveryFixtureVerifier {

namespace {

using Code = VorlakenRecoveryFixtureVerificationErrorCode;

// The master key is derived from this text and not read from the fixture, so changing it makes
// existing fixtures fail to open.
constexpr std::string_view fixturePackageMasterKeySeed = "Tieeiio D3 rmvbf ornuklv kclgxz fmsdsll";
constexpr std::string_view temporaryDirectoryPrefix = "VorlakenRecoveryGraphFixture-";
// Hashed ahead of the payloads, so the digest cannot be confused with a plain hash of the same
// bytes. Changing the label invalidates the recoveredPayloadSHA256Hex of existing fixtures.
constexpr std::string_view recoveredPayloadLabel = "Vorlaken V1 recovered payload fixture";
// Seven manifest sections plus one each of the four other kinds: 7 + 4 = 11.
constexpr std::size_t artifactCount = 11;
constexpr std::size_t manifestSectionArtifactCount = 7;

// The order must match artifactKindRawValues, because decodeArtifact casts an index in that array
// to this type.
enum class ArtifactKind : std::uint8_t { manifestSection, manifestRoot, snapshot, commit, head };

// Index 0 belongs to manifestSection and index 4 to head. A new kind needs an entry at the same
// position in both lists.
constexpr std::array<std::string_view, 5> artifactKindRawValues{"manifest-section", "manifest-root",
                                                                "snapshot", "commit", "head"};

struct GraphArtifact {
  ArtifactKind kind;
  std::string identifierHex;
  std::string frameHex;
};

// Filled from the JSON for the head alone; references to the other objects come from opened
// artifacts. The byte counts and digests let the opener check the frame it is given against what
// was promised.
struct GraphReference {
  std::string identifierHex;
  std::uint64_t frameByteCount;
  std::string frameSHA256Hex;
  std::uint64_t plaintextByteCount;
  std::string plaintextSHA256Hex;
};

// One pack segment and one standalone chunk. A resource part that names another artifact
// identifier is refused in recoverResourcePayload.
struct GraphPayload {
  std::string packIdentifierHex;
  std::string packSegmentHex;
  std::string standaloneIdentifierHex;
  std::string standaloneFrameHex;
};

struct GraphCounts {
  std::uint64_t payloadKeyCount;
  std::uint64_t itemCount;
  std::uint64_t resourceCount;
  std::uint64_t folderCount;
  std::uint64_t albumCount;
  std::uint64_t membershipCount;
  std::uint64_t tombstoneCount;
};

// The fixture's own statement of the results. These values are compared with computed ones and do
// not steer the recovery.
struct GraphExpected {
  GraphCounts counts;
  std::uint64_t logicalPlaintextByteCount;
  std::uint64_t encryptedPayloadByteCount;
  std::string requiredPayloadSetSHA256Hex;
  // Signed like the verifier's return value, so a negative number passes decoding and is refused
  // later by the comparison with the recovered count.
  std::int64_t recoveredResourceCount;
  std::string recoveredPayloadSHA256Hex;
};

struct GraphFixture {
  std::int64_t fixtureSchemaVersion;
  std::string formatIdentifier;
  std::string packageIdentifierHex;
  std::string libraryDomainIdentifierHex;
  std::vector<GraphArtifact> artifacts;
  GraphReference headReference;
  GraphPayload payload;
  GraphExpected expected;
};

// The frame table: artifact identifier bytes to the artifact's kind and frame.
using FrameTable =
    std::map<std::vector<std::uint8_t>, std::pair<ArtifactKind, std::vector<std::uint8_t>>>;

// Holds the resource identifier next to its plaintext, because the final digest sorts by the
// identifier and hashes both.
struct RecoveredPayload {
  std::vector<std::uint8_t> identifier;
  SecretBytes plaintext;
};

// Marked noreturn so that callers can continue after the check without a dummy return value.
[[noreturn]] void wrongType() {
  throw VorlakenJSONDecodingError(VorlakenJSONDecodingErrorCode::wrongType);
}

// An unknown kind text is reported as invalidValue, in contrast to wrongType for an element that
// is not an object.
GraphArtifact decodeArtifact(const nlohmann::json& object) {
  if (!object.is_object()) {
    wrongType();
  }
  const std::string kindText = strictJSONText(object, "kind");
  std::optional<ArtifactKind> kind;
  // The matching index becomes the enumerator: "snapshot" is found at index 2 and gives
  // ArtifactKind::snapshot.
  for (std::size_t i = 0; i < artifactKindRawValues.size(); ++i) {
    if (sameText(kindText, artifactKindRawValues[i])) {
      kind = static_cast<ArtifactKind>(i);
    }
  }
  if (!kind) {
    throw VorlakenJSONDecodingError(VorlakenJSONDecodingErrorCode::invalidValue);
  }
  return GraphArtifact{*kind, strictJSONText(object, "identifierHex"),
                       strictJSONText(object, "frameHex")};
}

GraphReference decodeReference(const nlohmann::json& object) {
  return GraphReference{
      strictJSONText(object, "identifierHex"),
      strictJSONUnsignedInteger(object, "frameByteCount"),
      strictJSONText(object, "frameSHA256Hex"),
      strictJSONUnsignedInteger(object, "plaintextByteCount"),
      strictJSONText(object, "plaintextSHA256Hex"),
  };
}

GraphPayload decodePayload(const nlohmann::json& object) {
  // A reference into the parsed document, which decodeGraphFixture keeps alive until the strings
  // have been copied out.
  const nlohmann::json& pack = objectMember(object, "pack");
  std::string packIdentifierHex = strictJSONText(pack, "identifierHex");
  std::string packSegmentHex = strictJSONText(pack, "segmentHex");
  const nlohmann::json& standalone = objectMember(object, "standalone");
  return GraphPayload{std::move(packIdentifierHex), std::move(packSegmentHex),
                      strictJSONText(standalone, "identifierHex"),
                      strictJSONText(standalone, "frameHex")};
}

GraphExpected decodeExpected(const nlohmann::json& object) {
  const nlohmann::json& counts = objectMember(object, "counts");
  const GraphCounts decodedCounts{
      strictJSONUnsignedInteger(counts, "payloadKeyCount"),
      strictJSONUnsignedInteger(counts, "itemCount"),
      strictJSONUnsignedInteger(counts, "resourceCount"),
      strictJSONUnsignedInteger(counts, "folderCount"),
      strictJSONUnsignedInteger(counts, "albumCount"),
      strictJSONUnsignedInteger(counts, "membershipCount"),
      strictJSONUnsignedInteger(counts, "tombstoneCount"),
  };
  return GraphExpected{
      decodedCounts,
      strictJSONUnsignedInteger(object, "logicalPlaintextByteCount"),
      strictJSONUnsignedInteger(object, "encryptedPayloadByteCount"),
      strictJSONText(object, "requiredPayloadSetSHA256Hex"),
      strictJSONSignedInteger(object, "recoveredResourceCount"),
      strictJSONText(object, "recoveredPayloadSHA256Hex"),
  };
}

GraphFixture decodeGraphFixture(std::span<const std::uint8_t> bytes) {
  const nlohmann::json document = strictJSONParse(bytes);
  // The nested members start out empty and are assigned below, so errors in the top-level scalar
  // fields are reported before those in the artifacts, the reference, the payload or the expected
  // values.
  GraphFixture fixture{
      strictJSONSignedInteger(document, "fixtureSchemaVersion"),
      strictJSONText(document, "formatIdentifier"),
      strictJSONText(document, "packageIdentifierHex"),
      strictJSONText(document, "libraryDomainIdentifierHex"),
      {},
      {},
      {},
      {},
  };
  // Keeps the document's order and does not check the count; that happens in
  // verifyGraphFixtureBytes after decoding.
  for (const nlohmann::json& element : arrayMember(document, "artifacts")) {
    fixture.artifacts.push_back(decodeArtifact(element));
  }
  fixture.headReference = decodeReference(objectMember(document, "headReference"));
  fixture.payload = decodePayload(objectMember(document, "payload"));
  fixture.expected = decodeExpected(objectMember(document, "expected"));
  return fixture;
}

// Compares identifiers as text, before hexadecimal decoding. Two different texts that decode to
// the same bytes get past this check and are caught by artifactFrames.
bool hasRepeatedIdentifierText(const std::vector<GraphArtifact>& artifacts) {
  std::set<std::string> seen;
  for (const GraphArtifact& artifact : artifacts) {
    // insert reports false in second when the text was already in the set.
    if (!seen.insert(canonicalText(artifact.identifierHex)).second) {
      return true;
    }
  }
  return false;
}

// Checks the number of each kind, since a total of eleven could also be made up of eight sections
// and no head.
bool hasExpectedKindCounts(const std::vector<GraphArtifact>& artifacts) {
  const auto countOf = [&](ArtifactKind kind) {
    return static_cast<std::size_t>(
        std::count_if(artifacts.begin(), artifacts.end(),
                      [&](const GraphArtifact& a) { return a.kind == kind; }));
  };
  return countOf(ArtifactKind::manifestSection) == manifestSectionArtifactCount &&
         countOf(ArtifactKind::manifestRoot) == 1 && countOf(ArtifactKind::snapshot) == 1 &&
         countOf(ArtifactKind::commit) == 1 && countOf(ArtifactKind::head) == 1;
}

FrameTable artifactFrames(const std::vector<GraphArtifact>& artifacts) {
  FrameTable table;
  for (const GraphArtifact& artifact : artifacts) {
    std::vector<std::uint8_t> identifier = bytesFromHex(artifact.identifierHex);
    std::vector<std::uint8_t> frame = bytesFromHex(artifact.frameHex);
    // The kind is copied and the frame moved into the table. emplace leaves an existing entry in
    // place and reports false, which turns a repeated identifier into a failure instead of a
    // silent choice between two frames.
    if (!table.emplace(std::move(identifier), std::make_pair(artifact.kind, std::move(frame)))
             .second) {
      fail(Code::invalidFixture);
    }
  }
  return table;
}

// The frame of the artifact `identifier`, which must be in the table with `kind`.
const std::vector<std::uint8_t>& frameOf(const FrameTable& table,
                                         const std::vector<std::uint8_t>& identifier,
                                         ArtifactKind kind) {
  const auto found = table.find(identifier);
  // The kind is checked along with the identifier, so a reference to a commit cannot be satisfied
  // by an artifact listed as a snapshot.
  if (found == table.end() || found->second.first != kind) {
    fail(Code::invalidFixture);
  }
  // Refers into the table, which therefore has to outlive the use of the frame.
  return found->second.second;
}

// Appends exactly eight bytes, most significant first: 258 becomes 00 00 00 00 00 00 01 02.
void appendBigEndian64(std::vector<std::uint8_t>& bytes, std::uint64_t value) {
  // shift has to be signed, since the loop ends when it drops from 0 to -8.
  for (int shift = 56; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

// Hashes the label, a zero byte and the payload count, followed for each payload by its
// identifier, its length and its plaintext. The sort makes the result independent of the order in
// which the payloads are passed in.
std::vector<std::uint8_t> recoveredPayloadDigest(const std::vector<RecoveredPayload>& payloads) {
  // Sorts pointers so that the secret plaintexts are neither copied nor moved. They point into
  // payloads, which stays unchanged here.
  std::vector<const RecoveredPayload*> ordered;
  for (const RecoveredPayload& payload : payloads) {
    ordered.push_back(&payload);
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const RecoveredPayload* a, const RecoveredPayload* b) {
                     // Vectors compare lexicographically by unsigned byte, so 01 ff sorts before
                     // 02 00.
                     return a->identifier < b->identifier;
                   });
  VorlakenSHA256::Hasher hasher;
  std::vector<std::uint8_t> prefix(recoveredPayloadLabel.begin(), recoveredPayloadLabel.end());
  // Separates the label from the binary count that follows it.
  prefix.push_back(0x00);
  appendBigEndian64(prefix, static_cast<std::uint64_t>(payloads.size()));
  hasher.update(prefix);
  for (const RecoveredPayload* payload : ordered) {
    std::vector<std::uint8_t> head = payload->identifier;
    // The length marks where a plaintext ends. Without it, bytes could shift between one plaintext
    // and the next identifier and still give the same hash input.
    appendBigEndian64(head, static_cast<std::uint64_t>(payload->plaintext.size()));
    hasher.update(head);
    hasher.update(payload->plaintext);
  }
  return hasher.finalize();
}

// Holds each payload both as bytes and as a file path. Sizes and digests are checked on the bytes
// while the openers read the files, so the two must have the same content.
struct PayloadFiles {
  std::vector<std::uint8_t> packIdentifier;
  std::vector<std::uint8_t> segment;
  std::filesystem::path packFile;
  std::vector<std::uint8_t> chunkIdentifier;
  std::vector<std::uint8_t> chunkFrame;
  std::filesystem::path chunkFile;
};

// Opens the single part of a resource. The fixture's bytes are first matched with the identifier,
// size and digest in the manifest record, and then opened from the file under the resource's own
// payload key. The caller checks the resulting plaintext once more against the resource record.
SecretBytes recoverResourcePayload(const VorlakenBackupMediaResourceRecordV1& resource,
                                   const VorlakenBackupPayloadKeyRecordV1& keyRecord,
                                   const PayloadFiles& files,
                                   std::span<const std::uint8_t> packageIdentifier,
                                   std::span<const std::uint8_t> libraryDomainIdentifier,
                                   std::span<const std::uint8_t> bpmk) {
  // The payload key is stored wrapped in its manifest record and is recovered with the package
  // master key. It is held in a SecretKey32 local to this call.
  const SecretKey32 payloadKey = VorlakenBackupManifestRecordCodecV1::unwrapPayloadKey(
      keyRecord, packageIdentifier, libraryDomainIdentifier, bpmk);
  // Relies on recoverPayloads having checked that there is exactly one part; front on an empty
  // list would be undefined.
  const VorlakenBackupPayloadPartRecordV1& part = resource.parts().front();
  switch (part.container()) {
    case VorlakenBackupPayloadContainerKindV1::chunk: {
      // Identifier, size and digest must agree before the file is opened, so bytes other than
      // those the manifest promises fail as invalidFixture.
      if (part.artifactIdentifier() != files.chunkIdentifier ||
          files.chunkFrame.size() != part.artifactFileByteCount() ||
          VorlakenSHA256::digest(files.chunkFrame) != part.artifactFileSHA256()) {
        fail(Code::invalidFixture);
      }
      // Built entirely from the manifest's part record, so the chunk is opened against what the
      // manifest says and not against values stated in the fixture.
      const VorlakenBackupResourceChunkDescriptorV1 descriptor{
          part.artifactIdentifier(), part.artifactOrdinal(), part.artifactFileByteCount(),
          part.plaintextByteCount(), part.plaintextSHA256(), part.artifactFileSHA256(),
      };
      return VorlakenBackupPayloadV1::openResourceChunk(files.chunkFile, descriptor,
                                                        packageIdentifier, libraryDomainIdentifier,
                                                        payloadKey.bytes());
    }
    case VorlakenBackupPayloadContainerKindV1::pack: {
      // The comparison covers the whole segment, not just the entry that belongs to this resource.
      if (part.artifactIdentifier() != files.packIdentifier ||
          files.segment.size() != part.artifactFileByteCount() ||
          VorlakenSHA256::digest(files.segment) != part.artifactFileSHA256()) {
        fail(Code::invalidFixture);
      }
      const VorlakenBackupPackSegmentDescriptorV1 descriptor =
          VorlakenBackupPayloadV1::inspectPackSegment(files.packFile, packageIdentifier,
                                                      libraryDomainIdentifier, payloadKey.bytes());
      // Pack entries are found by the resource's identifier, whereas the part's artifact
      // identifier names the pack itself.
      const auto entry = std::find_if(descriptor.entries.begin(), descriptor.entries.end(),
                                      [&](const VorlakenBackupPackEntryDescriptorV1& e) {
                                        return e.identifier == resource.identifier();
                                      });
      // The end test must come first because the later operands dereference entry. The ordinal,
      // size and digest then tie the entry in the segment to the part in the manifest.
      if (entry == descriptor.entries.end() || entry->ordinal != part.artifactOrdinal() ||
          entry->plaintextByteCount != part.plaintextByteCount() ||
          entry->plaintextSHA256 != part.plaintextSHA256()) {
        fail(Code::invalidFixture);
      }
      return VorlakenBackupPayloadV1::openPackEntry(resource.identifier(), files.packFile,
                                                    packageIdentifier, libraryDomainIdentifier,
                                                    payloadKey.bytes());
    }
  }
  // Reached for a container value outside the two cases, since both of them return or fail.
  fail(Code::invalidFixture);
}

// Recovers the plaintext of each resource record, in ascending order of identifier. The records
// must already have been validated, and they must outlive the call, because the tables below hold
// pointers into them.
std::vector<RecoveredPayload> recoverPayloads(
    const std::vector<VorlakenBackupManifestRecordV1>& records, const GraphFixture& fixture,
    std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier, std::span<const std::uint8_t> bpmk) {
  std::vector<const VorlakenBackupMediaResourceRecordV1*> resources;
  std::map<std::vector<std::uint8_t>, const VorlakenBackupPayloadKeyRecordV1*> payloadKeys;
  for (const VorlakenBackupManifestRecordV1& record : records) {
    if (const auto* resource = record.resource()) {
      resources.push_back(resource);
    } else if (const auto* payloadKey = record.payloadKey()) {
      // Indexed by identifier so that a resource finds its key wherever the key record stands in
      // the sections.
      payloadKeys[payloadKey->identifier()] = payloadKey;
    }
  }
  // Gives the recovery a fixed order, so with several bad resources the one with the lowest
  // identifier decides the error. The final digest does its own sorting and does not depend on
  // this.
  std::stable_sort(resources.begin(), resources.end(),
                   [](const VorlakenBackupMediaResourceRecordV1* a,
                      const VorlakenBackupMediaResourceRecordV1* b) {
                     return a->identifier() < b->identifier();
                   });

  // Removed with both payload files on every way out of the recovery from here on.
  const FixtureTemporaryDirectory directory(temporaryDirectoryPrefix);
  // Filled in steps: the identifiers are decoded first because the file names are derived from
  // them, and the paths follow from the names.
  PayloadFiles files;
  files.packIdentifier = bytesFromHex(fixture.payload.packIdentifierHex);
  files.segment = bytesFromHex(fixture.payload.packSegmentHex);
  const std::string packFileName =
      VorlakenBackupPayloadV1::packSegmentFileName(files.packIdentifier);
  files.chunkIdentifier = bytesFromHex(fixture.payload.standaloneIdentifierHex);
  files.chunkFrame = bytesFromHex(fixture.payload.standaloneFrameHex);
  const std::string chunkFileName =
      VorlakenBackupPayloadV1::resourceChunkFileName(files.chunkIdentifier);
  files.packFile = directory.path() / packFileName;
  files.chunkFile = directory.path() / chunkFileName;
  // Both files are written before the loop, since a resource may be stored in either container.
  writeNewFile(directory.path(), packFileName, files.segment);
  writeNewFile(directory.path(), chunkFileName, files.chunkFrame);

  std::vector<RecoveredPayload> recovered;
  for (const VorlakenBackupMediaResourceRecordV1* resource : resources) {
    const auto keyRecord = payloadKeys.find(resource->payloadKeyIdentifier());
    // The size test protects the front call in recoverResourcePayload, and the end test protects
    // the dereference of keyRecord below.
    if (resource->parts().size() != 1 || keyRecord == payloadKeys.end()) {
      fail(Code::invalidFixture);
    }
    SecretBytes plaintext = recoverResourcePayload(
        *resource, *keyRecord->second, files, packageIdentifier, libraryDomainIdentifier, bpmk);
    // Checks the plaintext against the resource record. The checks before opening concerned the
    // part and the stored artifact, so this ties the part's content to the resource as a whole.
    if (plaintext.size() != resource->plaintextByteCount() ||
        VorlakenSHA256::digest(plaintext) != resource->plaintextSHA256()) {
      fail(Code::invalidFixture);
    }
    // The plaintext is moved so that the secret bytes are not duplicated; its size and digest are
    // read before this point.
    recovered.push_back(RecoveredPayload{resource->identifier(), std::move(plaintext)});
  }
  return recovered;
}

}  // namespace

// Returns the number of recovered resources, or throws at the first check that fails. The order
// runs from cheap checks on the document to authentication, then manifest validation, then
// payloads.
std::int64_t verifyGraphFixtureBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > static_cast<std::uint64_t>(graphFixtureByteLimit)) {
    fail(Code::invalidFixture);
  }
  const GraphFixture fixture = decodeGraphFixture(bytes);
  // Checked before hexadecimal decoding, so another version or format is refused whatever its
  // remaining fields contain.
  if (fixture.fixtureSchemaVersion != 1 ||
      !sameText(fixture.formatIdentifier, VorlakenBackupFormatV1::canonicalFormatIdentifier) ||
      fixture.artifacts.size() != artifactCount) {
    fail(Code::invalidFixture);
  }
  // Establishes that the table will hold one artifact of each singular kind and seven sections,
  // though not yet that the references lead to them.
  if (hasRepeatedIdentifierText(fixture.artifacts) || !hasExpectedKindCounts(fixture.artifacts)) {
    fail(Code::invalidFixture);
  }
  const std::vector<std::uint8_t> packageIdentifier = bytesFromHex(fixture.packageIdentifierHex);
  const std::vector<std::uint8_t> libraryDomainIdentifier =
      bytesFromHex(fixture.libraryDomainIdentifierHex);
  const SecretKey32 bpmk = syntheticKey(fixturePackageMasterKeySeed);
  // Must stay alive while the graph is opened, because frameOf returns references into it.
  const FrameTable frames = artifactFrames(fixture.artifacts);

  std::vector<std::uint8_t> headIdentifier = bytesFromHex(fixture.headReference.identifierHex);
  std::vector<std::uint8_t> headFrameSHA256 = bytesFromHex(fixture.headReference.frameSHA256Hex);
  std::vector<std::uint8_t> headPlaintextSHA256 =
      bytesFromHex(fixture.headReference.plaintextSHA256Hex);
  // This reference is the starting point of the chain and the only one taken from the JSON.
  const VorlakenBackupArtifactReferenceV1 headReference(
      std::move(headIdentifier), fixture.headReference.frameByteCount, std::move(headFrameSHA256),
      fixture.headReference.plaintextByteCount, std::move(headPlaintextSHA256));

  // From here on each object supplies the reference for the next: head to commit, commit to
  // snapshot, snapshot to manifest root. The order of these four calls is therefore fixed, and a
  // wrong reference stops the walk at that step.
  const VorlakenBackupHeadV1 head = VorlakenBackupGraphV1::openHead(
      frameOf(frames, headReference.identifier(), ArtifactKind::head), headReference,
      packageIdentifier, libraryDomainIdentifier, bpmk.bytes());
  const VorlakenBackupCommitV1 commit = VorlakenBackupGraphV1::openCommit(
      frameOf(frames, head.commit().identifier(), ArtifactKind::commit), head.commit(),
      packageIdentifier, libraryDomainIdentifier, bpmk.bytes());
  const VorlakenBackupSnapshotV1 snapshot = VorlakenBackupGraphV1::openSnapshot(
      frameOf(frames, commit.snapshot().identifier(), ArtifactKind::snapshot), commit.snapshot(),
      packageIdentifier, libraryDomainIdentifier, bpmk.bytes());
  const VorlakenBackupManifestRootV1 root = VorlakenBackupGraphV1::openManifestRoot(
      frameOf(frames, snapshot.manifest().identifier(), ArtifactKind::manifestRoot),
      snapshot.manifest(), packageIdentifier, libraryDomainIdentifier, bpmk.bytes());

  // The fixture holds a first backup, so the commit has no parent and generation 0. The other
  // comparisons cover facts recorded in more than one object, such as the required payload set
  // digest in the commit, the snapshot and the root. Opening each object separately does not show
  // that these copies agree.
  if (commit.parent().has_value() || commit.generation() != 0 ||
      commit.manifestIdentifier() != root.identifier() ||
      commit.requiredPayloadSetSHA256() != root.requiredPayloadSetSHA256() ||
      root.snapshotIdentifier() != snapshot.identifier() ||
      snapshot.manifestSectionSetSHA256() != root.sectionSetSHA256() ||
      snapshot.requiredPayloadSetSHA256() != root.requiredPayloadSetSHA256() ||
      snapshot.counts() != root.counts() ||
      snapshot.logicalPlaintextByteCount() != root.logicalPlaintextByteCount()) {
    fail(Code::invalidFixture);
  }

  // Only the sections the root lists are opened; other section artifacts stay sealed.
  std::vector<VorlakenBackupManifestRecordV1> records;
  for (const VorlakenBackupManifestSectionReferenceV1& reference : root.sections()) {
    // The root's identifier is passed along so that a section is opened as part of this manifest.
    const VorlakenBackupManifestSectionV1 section = VorlakenBackupGraphV1::openManifestSection(
        frameOf(frames, reference.artifact().identifier(), ArtifactKind::manifestSection),
        reference, root.identifier(), packageIdentifier, libraryDomainIdentifier, bpmk.bytes());
    std::vector<VorlakenBackupManifestRecordV1> sectionRecords =
        VorlakenBackupManifestRecordCodecV1::records(section);
    // Moves the records out of the section's list. No pointers into records are taken until the
    // list is complete, since growing the vector would invalidate them.
    records.insert(records.end(), std::make_move_iterator(sectionRecords.begin()),
                   std::make_move_iterator(sectionRecords.end()));
  }
  // Looks at the records of the listed sections together, so the summary is computed from the
  // records themselves and can be held against the totals claimed elsewhere.
  const VorlakenBackupManifestSemanticSummaryV1 summary =
      VorlakenBackupManifestRecordCodecV1::validateAndSummarize(
          records, packageIdentifier, libraryDomainIdentifier, bpmk.bytes());

  const GraphExpected& expected = fixture.expected;
  const VorlakenBackupManifestCountsV1 expectedCounts(
      expected.counts.payloadKeyCount, expected.counts.itemCount, expected.counts.resourceCount,
      expected.counts.folderCount, expected.counts.albumCount, expected.counts.membershipCount,
      expected.counts.tombstoneCount);
  // The counts must agree between the records, the fixture and the root; both byte totals must
  // agree between the records, the fixture and the snapshot. Since the snapshot's counts and
  // logical total were already matched with the root, the agreement extends to both objects.
  if (summary.counts() != expectedCounts || summary.counts() != root.counts() ||
      summary.logicalPlaintextByteCount() != expected.logicalPlaintextByteCount ||
      expected.logicalPlaintextByteCount != snapshot.logicalPlaintextByteCount() ||
      summary.encryptedPayloadByteCount() != expected.encryptedPayloadByteCount ||
      expected.encryptedPayloadByteCount != snapshot.encryptedPayloadByteCount()) {
    fail(Code::invalidFixture);
  }
  const std::vector<std::uint8_t> requiredPayloadSetSHA256 =
      bytesFromHex(expected.requiredPayloadSetSHA256Hex);
  // The digest from the records must equal both the fixture's value and the root's, which was
  // matched with the commit and the snapshot above.
  if (summary.requiredPayloadSetSHA256() != requiredPayloadSetSHA256 ||
      summary.requiredPayloadSetSHA256() != root.requiredPayloadSetSHA256()) {
    fail(Code::invalidFixture);
  }

  // Runs after validation because the recovery takes the links between resource and key records
  // from these records.
  const std::vector<RecoveredPayload> recovered =
      recoverPayloads(records, fixture, packageIdentifier, libraryDomainIdentifier, bpmk.bytes());
  // The recovered size is cast to the signed type of the expected value, so a negative expectation
  // compares as unequal instead of wrapping to a large number.
  if (static_cast<std::int64_t>(recovered.size()) != expected.recoveredResourceCount) {
    fail(Code::invalidFixture);
  }
  // One digest covers the identifiers, lengths and contents of the recovered payloads, so the
  // fixture needs no plaintext of its own for the comparison.
  const std::vector<std::uint8_t> digest = recoveredPayloadDigest(recovered);
  if (bytesFromHex(expected.recoveredPayloadSHA256Hex) != digest) {
    fail(Code::invalidFixture);
  }
  return static_cast<std::int64_t>(recovered.size());
}

// Applies the byte limit while reading; verifyGraphFixtureBytes tests it again for callers that
// already hold the bytes.
std::int64_t verifyGraphFixture(const std::filesystem::path& fixture) {
  return verifyGraphFixtureBytes(readBoundedRegularFile(fixture, graphFixtureByteLimit));
}

}  // namespace vorlaken::VorlakenRecoveryFixtureVerifier
