/*
 * Turns backup graph records into encrypted frames and back. Sealing encodes a record, binds its
 * place in the graph as associated data, encrypts it, and returns the frame with a reference
 * holding the sizes and SHA-256 digests of frame and plaintext. Opening checks a frame against
 * such a reference, decrypts it, checks the plaintext, and only then decodes it and compares
 * identifiers. Commits and heads can also be opened without a reference, which is then built from
 * the frame itself. The public functions mostly pick an artifact kind, ordinal and codec for
 * common helpers.
 */
#include "VorlakenCryptoPrimitives/backup_graph_v1.h"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "VorlakenCore/backup_authenticated_data_v1.h"
#include "VorlakenCore/hex.h"
#include "VorlakenCryptoPrimitives/aes_gcm_frame_v1.h"
#include "VorlakenCryptoPrimitives/secure_random.h"
#include "VorlakenCryptoPrimitives/sha256.h"

#include "backup_graph_codec_v1.h"

namespace vorlaken {

namespace {

namespace Graph = VorlakenBackupGraphV1;
namespace Frame = VorlakenAESGCMFrameV1;
using ErrorCode = VorlakenBackupGraphV1ErrorCode;
using Bytes = std::vector<std::uint8_t>;

constexpr auto identifierByteCount =
    static_cast<std::size_t>(VorlakenBackupFormatV1::artifactIdentifierByteCount);
// A manifest root's ordinal can never be a section's (at most 4,095), which is what tells the two
// apart inside the shared `manifest` domain.
constexpr std::uint64_t manifestRootOrdinal = 0xFFFF'FFFF'FFFF'FFFF;
// Snapshots, commits and heads each have a domain of their own, so the ordinal has nothing to tell
// apart. Sealing and opening must use the same value, or the associated data differs and the frame
// does not open.
constexpr std::uint64_t descriptorOrdinal = 0;

void require(bool condition, ErrorCode code) {
  if (!condition) {
    throw VorlakenBackupGraphV1Error(code);
  }
}

// The fixed parameters of one kind of graph artifact.
struct ArtifactKind {
  VorlakenBackupAADDomainV1 domain;
  // Passed to the frame layer on sealing and opening, and compared with the size a reference
  // claims before decryption.
  std::uint64_t maximumPlaintextByteCount;
};

constexpr ArtifactKind manifestRootKind{
    VorlakenBackupAADDomainV1::manifest,
    VorlakenBackupFormatV1::maximumManifestRootPlaintextByteCount};
constexpr ArtifactKind sectionKind{
    VorlakenBackupAADDomainV1::manifest,
    VorlakenBackupFormatV1::maximumManifestSectionPlaintextByteCount};
constexpr ArtifactKind snapshotKind{
    VorlakenBackupAADDomainV1::snapshot,
    VorlakenBackupFormatV1::maximumGraphDescriptorPlaintextByteCount};
constexpr ArtifactKind commitKind{VorlakenBackupAADDomainV1::commit,
                                  VorlakenBackupFormatV1::maximumGraphDescriptorPlaintextByteCount};
constexpr ArtifactKind headKind{VorlakenBackupAADDomainV1::head,
                                VorlakenBackupFormatV1::maximumGraphDescriptorPlaintextByteCount};

Bytes toBytes(std::span<const std::uint8_t> bytes) { return Bytes(bytes.begin(), bytes.end()); }

// AES-GCM authenticates these bytes along with the ciphertext, so opening must rebuild them
// exactly: a section sealed with ordinal 3 fails to open when 4 is expected, even with the right
// key.
Bytes associatedData(VorlakenBackupAADDomainV1 domain,
                     std::span<const std::uint8_t> packageIdentifier,
                     std::span<const std::uint8_t> libraryDomainIdentifier,
                     std::span<const std::uint8_t> artifactIdentifier, std::uint64_t ordinal) {
  return VorlakenBackupAuthenticatedDataV1(domain, toBytes(packageIdentifier),
                                           toBytes(libraryDomainIdentifier),
                                           toBytes(artifactIdentifier), ordinal)
      .encoded();
}

// Each byte becomes two hex digits, so a 16-byte identifier gives 32 digits, a dot and the
// extension. Another length throws before a name is built.
std::string artifactFileName(std::span<const std::uint8_t> identifier, std::string_view extension) {
  require(identifier.size() == identifierByteCount, ErrorCode::invalidIdentifier);
  std::string name = lowercaseHex(identifier);
  name += '.';
  name += extension;
  return name;
}

struct SealedFrame {
  VorlakenBackupArtifactReferenceV1 reference;
  Bytes frame;
};

// The steps every sealer shares once the record is encoded. Without a fixture nonce a fresh
// random one is drawn for every frame: a nonce repeated under the package master key would
// expose both plaintexts and allow forgeries.
SealedFrame sealEncoded(const Bytes& plaintext, const Bytes& identifier,
                        const Bytes& libraryDomainIdentifier, const ArtifactKind& kind,
                        std::uint64_t ordinal, std::span<const std::uint8_t> packageIdentifier,
                        std::span<const std::uint8_t> bpmk,
                        std::optional<std::span<const std::uint8_t>> fixtureNonce) {
  // Bad arguments get their own codes here, before a nonce is drawn or anything is encrypted. The
  // openers report a wrong key length as verificationFailed instead.
  require(identifier.size() == identifierByteCount, ErrorCode::invalidIdentifier);
  require(libraryDomainIdentifier.size() == identifierByteCount, ErrorCode::invalidIdentifier);
  require(bpmk.size() == Frame::keyByteCount, ErrorCode::invalidKey);
  const Bytes aad =
      associatedData(kind.domain, packageIdentifier, libraryDomainIdentifier, identifier, ordinal);
  std::array<std::uint8_t, Frame::nonceByteCount> randomNonce{};
  std::span<const std::uint8_t> nonce;
  if (fixtureNonce) {
    nonce = *fixtureNonce;
  } else {
    // Runs outside the try block, so an error from the random source is not turned into
    // verificationFailed.
    VorlakenSecureRandom::fill(randomNonce);
    nonce = randomNonce;
  }
  Bytes frame;
  try {
    // The sealer that takes a nonce serves both paths, since the nonce has been chosen by now,
    // random or fixed.
    frame = Frame::sealDeterministicFixture(
        plaintext, bpmk, aad, static_cast<std::int64_t>(kind.maximumPlaintextByteCount), nonce);
  } catch (const VorlakenError&) {
    // A VorlakenError from the frame layer becomes this one code, whatever its cause; other
    // exceptions, such as a failed allocation, pass through.
    throw VorlakenBackupGraphV1Error(ErrorCode::verificationFailed);
  }
  // Built while frame is still intact, as it is moved out right after. The frame's size and digest
  // let a reader reject a damaged file before decrypting; the plaintext's check the result.
  VorlakenBackupArtifactReferenceV1 reference(identifier, frame.size(),
                                              VorlakenSHA256::digest(frame), plaintext.size(),
                                              VorlakenSHA256::digest(plaintext));
  return SealedFrame{std::move(reference), std::move(frame)};
}

// Serves roots, snapshots, commits and heads. The identifiers come from the record itself, so the
// associated data cannot disagree with the record. Encoding runs before the argument checks, so
// its errors come first and unchanged.
template <typename Record>
VorlakenBackupSealedGraphArtifactV1 sealDescriptor(
    const Record& record, Bytes (*encode)(const Record&), const ArtifactKind& kind,
    std::uint64_t ordinal, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> bpmk, std::optional<std::span<const std::uint8_t>> nonce) {
  const Bytes plaintext = encode(record);
  auto sealed = sealEncoded(plaintext, record.identifier(), record.libraryDomainIdentifier(), kind,
                            ordinal, packageIdentifier, bpmk, nonce);
  return VorlakenBackupSealedGraphArtifactV1(std::move(sealed.reference), std::move(sealed.frame));
}

// Works like sealDescriptor, but the reference also carries the ordinal, kind, record count and
// key range, which can then be read without opening the frame.
VorlakenBackupSealedManifestSectionV1 sealSection(
    const VorlakenBackupManifestSectionV1& section, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> bpmk, std::optional<std::span<const std::uint8_t>> nonce) {
  const Bytes plaintext = Graph::encodeManifestSection(section);
  auto sealed = sealEncoded(plaintext, section.identifier(), section.libraryDomainIdentifier(),
                            sectionKind, section.ordinal(), packageIdentifier, bpmk, nonce);
  // Calling front() or back() on an empty vector is undefined, so an empty section must stop here.
  require(!section.records().empty(), ErrorCode::invalidRecordSet);
  // Read out first, because the constructor call below moves the reference away and the order of
  // evaluating its arguments is not fixed.
  const auto decodedByteCount = sealed.reference.plaintextByteCount();
  auto decodedDigest = sealed.reference.plaintextSHA256();
  // Without compression the decoded bytes are the sealed plaintext, so both sizes and digests
  // agree. The key range comes from the first and last record as stored, so it relies on the
  // records being in key order.
  VorlakenBackupManifestSectionReferenceV1 reference(
      std::move(sealed.reference), section.ordinal(), section.kind(),
      VorlakenBackupManifestCompressionV1::none, section.records().size(),
      section.records().front().sortKey(), section.records().back().sortKey(), decodedByteCount,
      std::move(decodedDigest));
  return VorlakenBackupSealedManifestSectionV1(std::move(reference), std::move(sealed.frame));
}

// Authenticates a frame against the reference that names it and returns its plaintext. Every
// check before the decryption is cheap and bounds the work: the size first, then one hash.
SecretBytes openReferenced(std::span<const std::uint8_t> frame,
                           const VorlakenBackupArtifactReferenceV1& expected,
                           const ArtifactKind& kind, std::uint64_t ordinal,
                           std::span<const std::uint8_t> packageIdentifier,
                           std::span<const std::uint8_t> libraryDomainIdentifier,
                           std::span<const std::uint8_t> bpmk) {
  // A file of 199 bytes against a reference of 200 fails here without being hashed.
  require(frame.size() == expected.frameByteCount(), ErrorCode::verificationFailed);
  require(VorlakenSHA256::digest(frame) == expected.frameSHA256(), ErrorCode::verificationFailed);
  // A claimed size equal to the limit of this kind passes; one byte more is refused before
  // decryption.
  require(expected.plaintextByteCount() <= kind.maximumPlaintextByteCount,
          ErrorCode::verificationFailed);
  require(bpmk.size() == Frame::keyByteCount, ErrorCode::verificationFailed);
  // Rebuilt from what the caller expects, not from the frame, so a frame from another package,
  // library or position fails authentication.
  const Bytes aad = associatedData(kind.domain, packageIdentifier, libraryDomainIdentifier,
                                   expected.identifier(), ordinal);
  SecretBytes plaintext;
  try {
    plaintext =
        Frame::open(frame, bpmk, aad, static_cast<std::int64_t>(kind.maximumPlaintextByteCount));
  } catch (const VorlakenError&) {
    throw VorlakenBackupGraphV1Error(ErrorCode::verificationFailed);
  }
  // Authentication ties the frame to the key and its place; this also ties the plaintext to the
  // reference. The size comes first, so a mismatch skips the hash.
  require(plaintext.size() == expected.plaintextByteCount() &&
              VorlakenSHA256::digest(plaintext) == expected.plaintextSHA256(),
          ErrorCode::verificationFailed);
  return plaintext;
}

// The record repeats its identifiers inside the plaintext. Comparing them with the ones used to
// open the frame refuses a record that was sealed under an identifier other than its own.
template <typename Record>
void requireExpectedRecord(const Record& record, std::span<const std::uint8_t> identifier,
                           std::span<const std::uint8_t> libraryDomainIdentifier) {
  require(std::ranges::equal(record.identifier(), identifier) &&
              std::ranges::equal(record.libraryDomainIdentifier(), libraryDomainIdentifier),
          ErrorCode::verificationFailed);
}

// Decoding happens only after openReferenced has accepted the frame, so the decoder sees
// authenticated bytes alone. The decoder fixes Record and must belong to the given kind and
// ordinal. Its errors reach the caller unchanged.
template <typename Record>
Record openDescriptor(std::span<const std::uint8_t> frame,
                      const VorlakenBackupArtifactReferenceV1& expected, const ArtifactKind& kind,
                      std::uint64_t ordinal, Record (*decode)(std::span<const std::uint8_t>),
                      std::span<const std::uint8_t> packageIdentifier,
                      std::span<const std::uint8_t> libraryDomainIdentifier,
                      std::span<const std::uint8_t> bpmk) {
  const auto plaintext = openReferenced(frame, expected, kind, ordinal, packageIdentifier,
                                        libraryDomainIdentifier, bpmk);
  Record record = decode(plaintext);
  requireExpectedRecord(record, expected.identifier(), libraryDomainIdentifier);
  return record;
}

// The plaintext is still encoded: the caller picks the decoder and must then compare the
// identifiers.
struct DiscoveredDescriptor {
  SecretBytes plaintext;
  VorlakenBackupArtifactReferenceV1 reference;
};

// A commit or head file found by listing has no reference yet: the only bound on it is the
// largest descriptor frame, and its reference is built from what was just authenticated.
DiscoveredDescriptor openDiscoveredDescriptor(std::span<const std::uint8_t> frame,
                                              std::span<const std::uint8_t> identifier,
                                              const ArtifactKind& kind,
                                              std::span<const std::uint8_t> packageIdentifier,
                                              std::span<const std::uint8_t> libraryDomainIdentifier,
                                              std::span<const std::uint8_t> bpmk) {
  require(identifier.size() == identifierByteCount, ErrorCode::invalidIdentifier);
  // An oversized file costs no more than this comparison; a frame of exactly the maximum size
  // passes.
  require(!frame.empty() && frame.size() <= Graph::maximumGraphDescriptorFrameByteCount,
          ErrorCode::verificationFailed);
  require(bpmk.size() == Frame::keyByteCount, ErrorCode::verificationFailed);
  // The identifier is authenticated too, so a commit stored under another commit's identifier does
  // not open.
  const Bytes aad = associatedData(kind.domain, packageIdentifier, libraryDomainIdentifier,
                                   identifier, descriptorOrdinal);
  SecretBytes plaintext;
  try {
    plaintext =
        Frame::open(frame, bpmk, aad, static_cast<std::int64_t>(kind.maximumPlaintextByteCount));
  } catch (const VorlakenError&) {
    throw VorlakenBackupGraphV1Error(ErrorCode::verificationFailed);
  }
  // Holds the values that openReferenced compares, so a later openCommit or openHead with this
  // reference and the same frame passes the size and digest checks.
  VorlakenBackupArtifactReferenceV1 reference(toBytes(identifier), frame.size(),
                                              VorlakenSHA256::digest(frame), plaintext.size(),
                                              VorlakenSHA256::digest(plaintext));
  return DiscoveredDescriptor{std::move(plaintext), std::move(reference)};
}

}  // namespace

std::string VorlakenBackupGraphV1::manifestFileName(std::span<const std::uint8_t> identifier) {
  return artifactFileName(identifier, VorlakenBackupFormatV1::manifestFileExtension);
}
std::string VorlakenBackupGraphV1::snapshotFileName(std::span<const std::uint8_t> identifier) {
  return artifactFileName(identifier, VorlakenBackupFormatV1::snapshotFileExtension);
}
std::string VorlakenBackupGraphV1::commitFileName(std::span<const std::uint8_t> identifier) {
  return artifactFileName(identifier, VorlakenBackupFormatV1::commitFileExtension);
}
std::string VorlakenBackupGraphV1::headFileName(std::span<const std::uint8_t> identifier) {
  return artifactFileName(identifier, VorlakenBackupFormatV1::headFileExtension);
}

// Runs the real encoder and discards the result, so the answer agrees with the encoding step of
// sealing, at the cost of a full encoding. A VorlakenError counts as not fitting, whatever its
// cause; other exceptions pass through.
bool VorlakenBackupGraphV1::manifestSectionFitsPlaintextLimit(
    const VorlakenBackupManifestSectionV1& section) {
  try {
    encodeManifestSection(section);
    return true;
  } catch (const VorlakenError&) {
    return false;
  }
}

// Each call draws a new nonce, so sealing the same section twice gives different frames and frame
// digests. Keep each reference with the frame it was returned with.
VorlakenBackupSealedManifestSectionV1 VorlakenBackupGraphV1::sealManifestSection(
    const VorlakenBackupManifestSectionV1& section, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> bpmk) {
  return sealSection(section, packageIdentifier, bpmk, std::nullopt);
}
// The kind, ordinal and codec must match those in openManifestRoot, or sealed roots could not be
// opened again.
VorlakenBackupSealedGraphArtifactV1 VorlakenBackupGraphV1::sealManifestRoot(
    const VorlakenBackupManifestRootV1& root, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> bpmk) {
  return sealDescriptor(root, &encodeManifestRoot, manifestRootKind, manifestRootOrdinal,
                        packageIdentifier, bpmk, std::nullopt);
}
// A snapshot contains the reference of its manifest, and that reference holds the manifest frame's
// digest, so the manifest must be sealed before the snapshot is built.
VorlakenBackupSealedGraphArtifactV1 VorlakenBackupGraphV1::sealSnapshot(
    const VorlakenBackupSnapshotV1& snapshot, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> bpmk) {
  return sealDescriptor(snapshot, &encodeSnapshot, snapshotKind, descriptorOrdinal,
                        packageIdentifier, bpmk, std::nullopt);
}
// The snapshot, the parent and the tips must be sealed earlier, since a commit carries a reference
// to each.
VorlakenBackupSealedGraphArtifactV1 VorlakenBackupGraphV1::sealCommit(
    const VorlakenBackupCommitV1& commit, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> bpmk) {
  return sealDescriptor(commit, &encodeCommit, commitKind, descriptorOrdinal, packageIdentifier,
                        bpmk, std::nullopt);
}
VorlakenBackupSealedGraphArtifactV1 VorlakenBackupGraphV1::sealHead(
    const VorlakenBackupHeadV1& head, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> bpmk) {
  return sealDescriptor(head, &encodeHead, headKind, descriptorOrdinal, packageIdentifier, bpmk,
                        std::nullopt);
}

// Takes the nonce from the caller, so equal inputs give the same frame byte for byte, which can be
// compared with a stored fixture. Nothing else differs from sealManifestSection.
VorlakenBackupSealedManifestSectionV1
VorlakenBackupGraphV1::sealManifestSectionDeterministicFixture(
    const VorlakenBackupManifestSectionV1& section, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> bpmk, std::span<const std::uint8_t> nonce) {
  return sealSection(section, packageIdentifier, bpmk, nonce);
}
VorlakenBackupSealedGraphArtifactV1 VorlakenBackupGraphV1::sealManifestRootDeterministicFixture(
    const VorlakenBackupManifestRootV1& root, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> bpmk, std::span<const std::uint8_t> nonce) {
  return sealDescriptor(root, &encodeManifestRoot, manifestRootKind, manifestRootOrdinal,
                        packageIdentifier, bpmk, nonce);
}
VorlakenBackupSealedGraphArtifactV1 VorlakenBackupGraphV1::sealSnapshotDeterministicFixture(
    const VorlakenBackupSnapshotV1& snapshot, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> bpmk, std::span<const std::uint8_t> nonce) {
  return sealDescriptor(snapshot, &encodeSnapshot, snapshotKind, descriptorOrdinal,
                        packageIdentifier, bpmk, nonce);
}
VorlakenBackupSealedGraphArtifactV1 VorlakenBackupGraphV1::sealCommitDeterministicFixture(
    const VorlakenBackupCommitV1& commit, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> bpmk, std::span<const std::uint8_t> nonce) {
  return sealDescriptor(commit, &encodeCommit, commitKind, descriptorOrdinal, packageIdentifier,
                        bpmk, nonce);
}
VorlakenBackupSealedGraphArtifactV1 VorlakenBackupGraphV1::sealHeadDeterministicFixture(
    const VorlakenBackupHeadV1& head, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> bpmk, std::span<const std::uint8_t> nonce) {
  return sealDescriptor(head, &encodeHead, headKind, descriptorOrdinal, packageIdentifier, bpmk,
                        nonce);
}

// A section's frame and reference fail here even with the right key, because the section was
// sealed with its own ordinal.
VorlakenBackupManifestRootV1 VorlakenBackupGraphV1::openManifestRoot(
    std::span<const std::uint8_t> frame, const VorlakenBackupArtifactReferenceV1& expected,
    std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier, std::span<const std::uint8_t> bpmk) {
  return openDescriptor(frame, expected, manifestRootKind, manifestRootOrdinal, &decodeManifestRoot,
                        packageIdentifier, libraryDomainIdentifier, bpmk);
}
VorlakenBackupSnapshotV1 VorlakenBackupGraphV1::openSnapshot(
    std::span<const std::uint8_t> frame, const VorlakenBackupArtifactReferenceV1& expected,
    std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier, std::span<const std::uint8_t> bpmk) {
  return openDescriptor(frame, expected, snapshotKind, descriptorOrdinal, &decodeSnapshot,
                        packageIdentifier, libraryDomainIdentifier, bpmk);
}
VorlakenBackupCommitV1 VorlakenBackupGraphV1::openCommit(
    std::span<const std::uint8_t> frame, const VorlakenBackupArtifactReferenceV1& expected,
    std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier, std::span<const std::uint8_t> bpmk) {
  return openDescriptor(frame, expected, commitKind, descriptorOrdinal, &decodeCommit,
                        packageIdentifier, libraryDomainIdentifier, bpmk);
}
// A commit's frame fails authentication here, as the head domain is part of the associated data.
VorlakenBackupHeadV1 VorlakenBackupGraphV1::openHead(
    std::span<const std::uint8_t> frame, const VorlakenBackupArtifactReferenceV1& expected,
    std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier, std::span<const std::uint8_t> bpmk) {
  return openDescriptor(frame, expected, headKind, descriptorOrdinal, &decodeHead,
                        packageIdentifier, libraryDomainIdentifier, bpmk);
}

// Uses openReferenced directly rather than openDescriptor, because a section's reference claims
// more than identifiers, and those claims are checked against the decoded section.
VorlakenBackupManifestSectionV1 VorlakenBackupGraphV1::openManifestSection(
    std::span<const std::uint8_t> frame, const VorlakenBackupManifestSectionReferenceV1& expected,
    std::span<const std::uint8_t> manifestIdentifier,
    std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier, std::span<const std::uint8_t> bpmk) {
  const auto& artifact = expected.artifact();
  const auto plaintext = openReferenced(frame, artifact, sectionKind, expected.ordinal(),
                                        packageIdentifier, libraryDomainIdentifier, bpmk);
  auto section = decodeManifestSection(plaintext);
  const auto& records = section.records();
  // The manifest identifier and kind are not part of the associated data, so these comparisons tie
  // the section to its manifest and kind. The count is compared before front() and back() are
  // read: && stops at the first mismatch.
  require(section.identifier() == artifact.identifier() &&
              std::ranges::equal(section.manifestIdentifier(), manifestIdentifier) &&
              std::ranges::equal(section.libraryDomainIdentifier(), libraryDomainIdentifier) &&
              section.ordinal() == expected.ordinal() && section.kind() == expected.kind() &&
              section.compression() == expected.compression() &&
              records.size() == expected.recordCount() &&
              records.front().sortKey() == expected.firstSortKey() &&
              records.back().sortKey() == expected.lastSortKey() &&
              plaintext.size() == expected.decodedPlaintextByteCount() &&
              VorlakenSHA256::digest(plaintext) == expected.decodedPlaintextSHA256(),
          ErrorCode::verificationFailed);
  return section;
}

// Authenticates, decodes, then compares identifiers, and returns the commit with the reference
// built on the way. The parent, snapshot and tips it names are not opened here.
VorlakenAuthenticatedBackupCommitV1 VorlakenBackupGraphV1::openDiscoveredCommit(
    std::span<const std::uint8_t> frame, std::span<const std::uint8_t> identifier,
    std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier, std::span<const std::uint8_t> bpmk) {
  auto discovered = openDiscoveredDescriptor(frame, identifier, commitKind, packageIdentifier,
                                             libraryDomainIdentifier, bpmk);
  auto commit = decodeCommit(discovered.plaintext);
  requireExpectedRecord(commit, identifier, libraryDomainIdentifier);
  return VorlakenAuthenticatedBackupCommitV1(std::move(discovered.reference), std::move(commit));
}

// Follows openDiscoveredCommit step by step with the head's domain and decoder. The target that
// the head names is not opened here, so its existence remains for the caller to establish.
VorlakenAuthenticatedBackupHeadV1 VorlakenBackupGraphV1::openDiscoveredHead(
    std::span<const std::uint8_t> frame, std::span<const std::uint8_t> identifier,
    std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier, std::span<const std::uint8_t> bpmk) {
  auto discovered = openDiscoveredDescriptor(frame, identifier, headKind, packageIdentifier,
                                             libraryDomainIdentifier, bpmk);
  auto head = decodeHead(discovered.plaintext);
  requireExpectedRecord(head, identifier, libraryDomainIdentifier);
  return VorlakenAuthenticatedBackupHeadV1(std::move(discovered.reference), std::move(head));
}

}  // namespace vorlaken
