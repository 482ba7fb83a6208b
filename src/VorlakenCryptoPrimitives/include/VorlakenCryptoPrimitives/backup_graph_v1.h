#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "VorlakenCore/backup_format_v1.h"
#include "VorlakenCryptoPrimitives/backup_artifact_reference_v1.h"
#include "VorlakenCryptoPrimitives/backup_commit_graph_v1.h"
#include "VorlakenCryptoPrimitives/backup_graph_records_v1.h"
#include "VorlakenCryptoPrimitives/backup_graph_v1_error.h"
#include "VorlakenCryptoPrimitives/backup_manifest_counts_v1.h"

namespace vorlaken {

// What the sealers of manifest roots, snapshots, commits and heads return: the reference that
// names the new frame, and the frame bytes (the content of the artifact's file).
class VorlakenBackupSealedGraphArtifactV1 {
 public:
  VorlakenBackupSealedGraphArtifactV1(VorlakenBackupArtifactReferenceV1 reference,
                                      std::vector<std::uint8_t> frame)
      : reference_(std::move(reference)), frame_(std::move(frame)) {}

  const VorlakenBackupArtifactReferenceV1& reference() const noexcept { return reference_; }
  const std::vector<std::uint8_t>& frame() const noexcept { return frame_; }

  friend bool operator==(const VorlakenBackupSealedGraphArtifactV1&,
                         const VorlakenBackupSealedGraphArtifactV1&) = default;

 private:
  VorlakenBackupArtifactReferenceV1 reference_;
  std::vector<std::uint8_t> frame_;
};

// What the section sealer returns: the section reference to list in the manifest root, and the
// frame bytes.
class VorlakenBackupSealedManifestSectionV1 {
 public:
  VorlakenBackupSealedManifestSectionV1(VorlakenBackupManifestSectionReferenceV1 reference,
                                        std::vector<std::uint8_t> frame)
      : reference_(std::move(reference)), frame_(std::move(frame)) {}

  const VorlakenBackupManifestSectionReferenceV1& reference() const noexcept { return reference_; }
  const std::vector<std::uint8_t>& frame() const noexcept { return frame_; }

  friend bool operator==(const VorlakenBackupSealedManifestSectionV1&,
                         const VorlakenBackupSealedManifestSectionV1&) = default;

 private:
  VorlakenBackupManifestSectionReferenceV1 reference_;
  std::vector<std::uint8_t> frame_;
};

// The backup object graph on disk: every record is one file holding the AES-256-GCM sealed frame
// of its canonical CBOR, under the package master key (`bpmk`) and bound through associated data
// to the package, the library domain, its identifier, its kind and an ordinal.
//
// The key buffer belongs to the caller: nothing here keeps or zeroes it.
namespace VorlakenBackupGraphV1 {

// The largest sealed frame of a snapshot, commit or head: the largest plaintext plus the frame's
// own overhead allowance. A reader of a discovered commit or head file reads no more than this.
inline constexpr std::uint64_t maximumGraphDescriptorFrameByteCount =
    VorlakenBackupFormatV1::maximumGraphDescriptorPlaintextByteCount + 1024;

// True when every byte string sorts strictly before the next (unsigned byte-wise, a proper prefix
// first). An empty and a one-element list are ordered.
bool areStrictlyOrdered(std::span<const std::vector<std::uint8_t>> byteStrings) noexcept;

// Checks a manifest root's section list against its counts. Throws invalidSectionSet (more than
// 4,096 sections; ordinals not 0...n-1 in order; a repeated artifact identifier; kinds out of
// order, or overlapping sort-key ranges within a kind; a kind's record total different from its
// count), or invalidCount when a kind's record total overflows.
void validateSectionSet(std::span<const VorlakenBackupManifestSectionReferenceV1> sections,
                        const VorlakenBackupManifestCountsV1& counts);

// SHA-256 of the CBOR array of the section references, exactly the bytes a manifest root stores
// for its section list. Passes on a VorlakenCBORError of the encoder.
std::vector<std::uint8_t> sectionSetDigest(
    std::span<const VorlakenBackupManifestSectionReferenceV1> sections);

// The file name of an artifact: 32 lowercase hexadecimal digits of the identifier, a dot and the
// kind's extension. Throws invalidIdentifier unless the identifier is 16 bytes.
std::string manifestFileName(std::span<const std::uint8_t> identifier);
std::string snapshotFileName(std::span<const std::uint8_t> identifier);
std::string commitFileName(std::span<const std::uint8_t> identifier);
std::string headFileName(std::span<const std::uint8_t> identifier);

// Whether the section's canonical encoding fits the 8,388,608-byte section limit, so that it can
// be sealed as built.
bool manifestSectionFitsPlaintextLimit(const VorlakenBackupManifestSectionV1& section);

// The sealers. Each encodes the record, checks its identifiers (invalidIdentifier) and the key
// (invalidKey unless 32 bytes), builds the associated data (its VorlakenBackupAuthenticatedDataV1
// error passes through, e.g. for a package identifier that is not 16 bytes), draws a fresh random
// nonce and seals; any failure of the seal is verificationFailed. A VorlakenCBORError of the
// record encoder passes through.
VorlakenBackupSealedManifestSectionV1 sealManifestSection(
    const VorlakenBackupManifestSectionV1& section, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> bpmk);
VorlakenBackupSealedGraphArtifactV1 sealManifestRoot(
    const VorlakenBackupManifestRootV1& root, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> bpmk);
VorlakenBackupSealedGraphArtifactV1 sealSnapshot(const VorlakenBackupSnapshotV1& snapshot,
                                                 std::span<const std::uint8_t> packageIdentifier,
                                                 std::span<const std::uint8_t> bpmk);
VorlakenBackupSealedGraphArtifactV1 sealCommit(const VorlakenBackupCommitV1& commit,
                                               std::span<const std::uint8_t> packageIdentifier,
                                               std::span<const std::uint8_t> bpmk);
VorlakenBackupSealedGraphArtifactV1 sealHead(const VorlakenBackupHeadV1& head,
                                             std::span<const std::uint8_t> packageIdentifier,
                                             std::span<const std::uint8_t> bpmk);

// The same sealers under a caller-supplied nonce, used exactly as given, so that the same inputs
// always give the same bytes. For reproducible test fixtures only: two records sealed under one
// key and one nonce break AES-GCM's confidentiality and integrity, so a writer of real packages
// must use the sealers above. A nonce that is not 12 bytes fails with verificationFailed.
VorlakenBackupSealedManifestSectionV1 sealManifestSectionDeterministicFixture(
    const VorlakenBackupManifestSectionV1& section, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> bpmk, std::span<const std::uint8_t> nonce);
VorlakenBackupSealedGraphArtifactV1 sealManifestRootDeterministicFixture(
    const VorlakenBackupManifestRootV1& root, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> bpmk, std::span<const std::uint8_t> nonce);
VorlakenBackupSealedGraphArtifactV1 sealSnapshotDeterministicFixture(
    const VorlakenBackupSnapshotV1& snapshot, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> bpmk, std::span<const std::uint8_t> nonce);
VorlakenBackupSealedGraphArtifactV1 sealCommitDeterministicFixture(
    const VorlakenBackupCommitV1& commit, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> bpmk, std::span<const std::uint8_t> nonce);
VorlakenBackupSealedGraphArtifactV1 sealHeadDeterministicFixture(
    const VorlakenBackupHeadV1& head, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> bpmk, std::span<const std::uint8_t> nonce);

// The openers by reference: authenticate a frame against the reference that names it, then
// decode it. In this order: frame length and SHA-256 equal to the reference's, the expected
// plaintext size within the kind's maximum, the key 32 bytes, the frame opens under the rebuilt
// associated data, the plaintext's length and SHA-256 equal to the reference's; each failure is
// verificationFailed. A package or library domain identifier that is not 16 bytes fails with the
// VorlakenBackupAuthenticatedDataV1Error of the associated data. The decoder's errors pass
// through (a plaintext that authenticated yet is not a valid record is a writer's fault). Last,
// a record whose identifier or library domain differs from the expected ones is
// verificationFailed.
VorlakenBackupManifestRootV1 openManifestRoot(std::span<const std::uint8_t> frame,
                                              const VorlakenBackupArtifactReferenceV1& expected,
                                              std::span<const std::uint8_t> packageIdentifier,
                                              std::span<const std::uint8_t> libraryDomainIdentifier,
                                              std::span<const std::uint8_t> bpmk);
VorlakenBackupSnapshotV1 openSnapshot(std::span<const std::uint8_t> frame,
                                      const VorlakenBackupArtifactReferenceV1& expected,
                                      std::span<const std::uint8_t> packageIdentifier,
                                      std::span<const std::uint8_t> libraryDomainIdentifier,
                                      std::span<const std::uint8_t> bpmk);
VorlakenBackupCommitV1 openCommit(std::span<const std::uint8_t> frame,
                                  const VorlakenBackupArtifactReferenceV1& expected,
                                  std::span<const std::uint8_t> packageIdentifier,
                                  std::span<const std::uint8_t> libraryDomainIdentifier,
                                  std::span<const std::uint8_t> bpmk);
VorlakenBackupHeadV1 openHead(std::span<const std::uint8_t> frame,
                              const VorlakenBackupArtifactReferenceV1& expected,
                              std::span<const std::uint8_t> packageIdentifier,
                              std::span<const std::uint8_t> libraryDomainIdentifier,
                              std::span<const std::uint8_t> bpmk);

// Opens a section against the section reference its manifest root lists, as the openers above
// (the ordinal of the associated data is the reference's), then requires the section to match
// the expectation: identifier, manifest identifier, library domain, ordinal, kind, compression,
// record count, first and last sort key, decoded size and digest; else verificationFailed.
VorlakenBackupManifestSectionV1 openManifestSection(
    std::span<const std::uint8_t> frame, const VorlakenBackupManifestSectionReferenceV1& expected,
    std::span<const std::uint8_t> manifestIdentifier,
    std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier, std::span<const std::uint8_t> bpmk);

// Open a commit or head file found by listing its directory, before anything names it:
// invalidIdentifier when the identifier from the file name is not 16 bytes (before anything
// else); verificationFailed for a frame that is empty or larger than
// maximumGraphDescriptorFrameByteCount, a key that is not 32 bytes, a frame that does not open
// under the associated data of this identifier, and a record whose identifier or library domain
// differs. The decoder's errors pass through. The reference is built from the authenticated
// frame and plaintext.
VorlakenAuthenticatedBackupCommitV1 openDiscoveredCommit(
    std::span<const std::uint8_t> frame, std::span<const std::uint8_t> identifier,
    std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier, std::span<const std::uint8_t> bpmk);
VorlakenAuthenticatedBackupHeadV1 openDiscoveredHead(
    std::span<const std::uint8_t> frame, std::span<const std::uint8_t> identifier,
    std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier, std::span<const std::uint8_t> bpmk);

}  // namespace VorlakenBackupGraphV1

}  // namespace vorlaken
