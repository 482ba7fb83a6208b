#pragma once

// The steps of the package inspector behind its public operations, for the inspector's own files
// and its tests only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "VorlakenCore/backup_package_v1.h"
#include "VorlakenCryptoPrimitives/backup_commit_graph_v1.h"
#include "VorlakenCryptoPrimitives/backup_graph_records_v1.h"
#include "VorlakenCryptoPrimitives/backup_manifest_record_v1.h"
#include "VorlakenRecoveryCore/recovery_authenticated_snapshot_v1.h"
#include "VorlakenRecoveryCore/recovery_package_inspection_v1.h"

#include "payload_file_check.h"

namespace vorlaken::VorlakenRecoveryPackageInspectorV1 {

using Bytes = std::vector<std::uint8_t>;
using Error = VorlakenRecoveryPackageInspectorV1Error;
using ErrorCode = VorlakenRecoveryPackageInspectorV1ErrorCode;

[[noreturn]] inline void fail(ErrorCode code) { throw Error(code); }

// Graph files: discovery and bounded reading.

// The most entries the commits and the heads directory may hold.
inline constexpr std::int64_t maximumListedArtifactCount = 20'000;
// The largest commit or head file (and snapshot file) read: 65,536 bytes of plaintext and the
// sealed frame's overhead allowance.
inline constexpr std::int64_t maximumGraphDescriptorFileByteCount = 66'560;

// The bytes of the regular file at `file`, opened without following a symbolic link and without
// blocking, and read up to one byte past its size. integrityFailure for a maximum below 1, a
// missing file or a symbolic link (ENOENT, ELOOP), a file that is not regular, empty, larger
// than the maximum, or that yields another number of bytes than its size (short, or grown while
// read); packageUnavailable when it cannot be opened for another reason, examined or read.
Bytes readRegularFile(const std::filesystem::path& file, std::int64_t maximumByteCount);

// The 16 bytes that exactly 32 lowercase hexadecimal digits spell; else integrityFailure.
Bytes identifierFromLowercaseHex(std::string_view text);

// The identifiers of the files in `directory`, ascending, when every entry is the canonical name
// of a commit or head file with `fileExtension`. resourceLimitExceeded for more than
// `maximumCount` entries; packageUnavailable when the directory cannot be listed (or holds a
// name that is not 1 to 1,024 bytes of UTF-8); integrityFailure for any other name.
std::vector<Bytes> artifactIdentifiers(const std::filesystem::path& directory,
                                       std::string_view fileExtension, std::int64_t maximumCount);

// Every commit (head) file of the package, read and authenticated, ascending by identifier. The
// first failure ends the discovery: this Error, or the graph opener's error.
std::vector<VorlakenAuthenticatedBackupCommitV1> discoveredCommits(
    const VorlakenBackupPackageV1& package, std::span<const std::uint8_t> libraryDomainIdentifier,
    std::span<const std::uint8_t> bpmk);
std::vector<VorlakenAuthenticatedBackupHeadV1> discoveredHeads(
    const VorlakenBackupPackageV1& package, std::span<const std::uint8_t> libraryDomainIdentifier,
    std::span<const std::uint8_t> bpmk);

// Payload file evidence.

// What one payload file must be: its size and the SHA-256 of its bytes. The container decides
// only where the file lives.
struct PayloadExpectation {
  VorlakenBackupPayloadContainerKindV1 container;
  std::uint64_t byteCount;
  Bytes sha256;

  friend bool operator==(const PayloadExpectation&, const PayloadExpectation&) = default;
};

// Keyed by artifact identifier.
using PayloadExpectations = std::map<Bytes, PayloadExpectation>;

enum class PayloadObservation : std::uint8_t { matching, missing, mismatched, unreadable };

using PayloadObservations = std::map<Bytes, PayloadObservation>;

// The largest pack segment and chunk file an expectation may name.
inline constexpr std::uint64_t maximumPackFileByteCount = 0x4030000;
inline constexpr std::uint64_t maximumChunkFileByteCount = 0x1020000;
// Payload files are hashed this many bytes at a time.
inline constexpr std::size_t payloadReadByteCount = payloadFileReadByteCount;

// The payload files the resource records of one manifest name. integrityFailure for a file size
// out of its container's range, a digest that is not 32 bytes, or two parts describing one
// artifact differently.
PayloadExpectations collectPayloadExpectations(
    std::span<const VorlakenBackupManifestRecordV1> records);

// Adds a snapshot's expectations to the inspection's; an artifact already known must be
// expected alike (integrityFailure).
void mergePayloadExpectations(PayloadExpectations& combined, const PayloadExpectations& additions);

// Examines every expected file once, on the pool's workers. Only naming a directory or file can
// fail, and every file is named before any is examined.
PayloadObservations observePayloadFiles(const PayloadExpectations& expectations,
                                        const VorlakenBackupPackageV1& package,
                                        const VorlakenWorkerPool& pool);

// Examines one file: missing when nothing is at the path; unreadable when it cannot be opened
// without following a link, read, or changed while it was hashed; mismatched when it is not a
// regular file or has another size or digest. Never throws.
PayloadObservation observePayloadFile(const std::filesystem::path& file,
                                      const PayloadExpectation& expectation);
// The same, reading into `buffer` (at most its size at a time) and calling `afterEachRead`, when
// given, after every read of the file's bytes.
PayloadObservation observePayloadFile(const std::filesystem::path& file,
                                      const PayloadExpectation& expectation,
                                      std::span<std::uint8_t> buffer,
                                      const std::function<void()>& afterEachRead);

// The evidence of one snapshot: its own expectations counted by their observations (an
// identifier without observation counts as unreadable).
VorlakenRecoveryPayloadFileEvidenceV1 payloadFileEvidence(
    const PayloadExpectations& snapshotExpectations, const PayloadObservations& observations);

// Snapshot content authentication.

// The manifest plaintext and records one inspection may still authenticate. Every artifact is
// charged once, however many snapshots share it.
class AuthenticationBudget {
 public:
  explicit AuthenticationBudget(VorlakenRecoveryInspectionLimitsV1 limits) noexcept
      : limits_(limits) {}

  // Charges the artifact's plaintext bytes and `recordCount` unless the identifier is already
  // charged, when the references must be equal (integrityFailure). resourceLimitExceeded, with
  // nothing charged, when a sum would overflow or exceed its limit; a sum equal to its limit fits.
  void reserve(const VorlakenBackupArtifactReferenceV1& reference, std::uint64_t recordCount);

  std::uint64_t chargedPlaintextByteCount() const noexcept { return chargedPlaintextByteCount_; }
  std::uint64_t chargedRecordCount() const noexcept { return chargedRecordCount_; }

 private:
  VorlakenRecoveryInspectionLimitsV1 limits_;
  std::uint64_t chargedPlaintextByteCount_ = 0;
  std::uint64_t chargedRecordCount_ = 0;
  std::map<Bytes, VorlakenBackupArtifactReferenceV1> reservations_;
};

// Bounds of the graph files below a commit, checked against their references before reading.
inline constexpr std::uint64_t maximumSnapshotPlaintextByteCount = 0x10000;
inline constexpr std::uint64_t maximumSnapshotFrameByteCount = 0x10400;
inline constexpr std::uint64_t maximumManifestRootPlaintextByteCount = 0x200000;
inline constexpr std::uint64_t maximumManifestRootFrameByteCount = 0x200400;
inline constexpr std::uint64_t maximumManifestSectionPlaintextByteCount = 0x800000;
inline constexpr std::uint64_t maximumManifestSectionFrameByteCount = 0x800400;

using ManifestRecords = std::vector<VorlakenBackupManifestRecordV1>;

// One authenticated snapshot, as cached under its identifier. The expectations and records are
// shared, not copied, with every commit that names the snapshot; records are present only when
// the entry was made for a caller that retains them.
struct AuthenticatedSnapshotContent {
  VorlakenBackupArtifactReferenceV1 reference;
  VorlakenBackupSnapshotV1 snapshot;
  std::shared_ptr<const PayloadExpectations> payloadExpectations;
  std::shared_ptr<ManifestRecords> retainedRecords;
};

using SnapshotCache = std::map<Bytes, AuthenticatedSnapshotContent>;

// One commit with its authenticated content; records present exactly when asked for.
struct AuthenticatedContent {
  VorlakenAuthenticatedBackupCommitV1 authenticatedCommit;
  VorlakenBackupSnapshotV1 snapshot;
  std::shared_ptr<const PayloadExpectations> payloadExpectations;
  std::shared_ptr<ManifestRecords> retainedRecords;
};

// Proves the chain below `commit`: snapshot, manifest root, sections, records and their semantic
// summary, each linked to the level above, within `budget`; a snapshot already in `cache` is
// only compared with the commit. Errors of this inspector pass as they are; the graph openers',
// the record codec's and the semantic validation's errors pass unchanged for the caller to
// report as integrityFailure.
AuthenticatedContent authenticateContent(const VorlakenAuthenticatedBackupCommitV1& commit,
                                         const VorlakenBackupPackageV1& package,
                                         std::span<const std::uint8_t> libraryDomainIdentifier,
                                         std::span<const std::uint8_t> bpmk, bool retainRecords,
                                         SnapshotCache& cache, AuthenticationBudget& budget);

// Branches.

// The preflights from the root commit of `tipIdentifier`'s parent chain to the tip.
// integrityFailure when the chain meets a commit twice or one without content or preflight.
std::vector<VorlakenRecoverySnapshotPreflightV1> lineage(
    const Bytes& tipIdentifier, const std::map<Bytes, AuthenticatedContent>& contents,
    const std::map<Bytes, VorlakenRecoverySnapshotPreflightV1>& preflightsByCommit);

// The inspection and the re-authentication of one snapshot over an opened package and the parts
// of its key-envelope set they need; the public operations take these from a reader. The
// inspection examines the payload files on the pool's workers.
VorlakenRecoveryPackageInspectionV1 inspectPackage(
    const VorlakenBackupPackageV1& package, std::span<const std::uint8_t> libraryDomainIdentifier,
    std::span<const std::uint8_t> envelopeSetSHA256, std::span<const std::uint8_t, 32> bpmk,
    VorlakenRecoveryPortableFactorV1 factor, const VorlakenRecoveryInspectionLimitsV1& limits,
    const VorlakenWorkerPool& pool);

VorlakenRecoveryAuthenticatedSnapshotV1 authenticateSnapshot(
    std::span<const std::uint8_t> commitIdentifier, const VorlakenBackupPackageV1& package,
    std::span<const std::uint8_t> libraryDomainIdentifier, std::span<const std::uint8_t, 32> bpmk);

}  // namespace vorlaken::VorlakenRecoveryPackageInspectorV1
