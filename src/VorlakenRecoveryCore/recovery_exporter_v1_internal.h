#pragma once

// The steps of the exporter behind its public operations, for the exporter's own files and its
// tests only.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "VorlakenCore/backup_package_v1.h"
#include "VorlakenCore/created_entry.h"
#include "VorlakenCore/system_calls.h"
#include "VorlakenCryptoPrimitives/backup_manifest_record_v1.h"
#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenCryptoSupport/posix_file.h"
#include "VorlakenCryptoSupport/secure_memory.h"
#include "VorlakenRecoveryCore/backup_key_envelope_set_reader_v1.h"
#include "VorlakenRecoveryCore/recovery_authenticated_snapshot_v1.h"
#include "VorlakenRecoveryCore/recovery_exporter_v1.h"
#include "VorlakenRecoveryCore/recovery_exporter_v1_error.h"

#include "payload_file_check.h"
#include "recovery_exporter_v1_model.h"
#include <fcntl.h>
#include <sys/types.h>

namespace vorlaken::VorlakenRecoveryExporterV1 {

using Error = VorlakenRecoveryExporterV1Error;
using ErrorCode = VorlakenRecoveryExporterV1ErrorCode;
using Digest = std::array<std::uint8_t, 32>;

[[noreturn]] inline void fail(ErrorCode code) { throw Error(code); }

// The verdict on one payload file, made before anything is decrypted: usable, or the reason it
// is not.
struct PayloadAvailability {
  std::optional<ResourceFailureReason> failure;

  static PayloadAvailability matching() noexcept { return {}; }
  static PayloadAvailability failed(ResourceFailureReason reason) noexcept { return {reason}; }
  bool isMatching() const noexcept { return !failure.has_value(); }
  friend bool operator==(const PayloadAvailability&, const PayloadAvailability&) = default;
};

// Keyed by payload artifact identifier (a pack segment or a chunk).
using PayloadAvailabilityMap = std::map<Identifier, PayloadAvailability>;

// Session and entry points.

// The portable credential a restore is unlocked with, borrowed from the caller.
struct Credential {
  enum class Kind : std::uint8_t { backupPassphrase, recoveryKey };
  Kind kind;
  std::span<const std::uint8_t> bytes;
};

// What a session holds besides its key.
struct RestoreSession::State {
  VorlakenRecoverySnapshotPreflightV1 preflight;
  std::vector<std::uint8_t> packageIdentifier;
  std::vector<std::uint8_t> libraryDomainIdentifier;
  VorlakenBackupKeyEnvelopeSetReaderV1 reader;
  // The package's root directory as it was opened. An export keeps its destination out of this
  // directory, which it finds again under any name, and which cannot hold anything once removed.
  VorlakenFileIdentity packageRoot;
  VorlakenRecoveryAuthenticatedSnapshotV1 selected;
  // Both point into selected's records, the one copy of them the session holds.
  ExportModel model;
  std::vector<PlannedResource> plan;
  PayloadAvailabilityMap availability;
};

struct RestoreSessionAccess {
  static RestoreSession make(SecretKey32 bpmk, std::unique_ptr<RestoreSession::State> state) {
    return RestoreSession(std::move(bpmk), std::move(state));
  }
  static const RestoreSession::State& state(const RestoreSession& session) noexcept {
    return *session.state_;
  }
  static std::span<const std::uint8_t, 32> bpmk(const RestoreSession& session) noexcept {
    return session.bpmk_.bytes();
  }
};

// Opens the package (invalidPackage also when its root cannot be examined right after), unlocks it,
// inspects it, selects and authenticates the snapshot of the commit again, cross-checks it with its
// preflight, and builds the model, the plan and the availability of the plan's payload files;
// payload files are examined on the pool's workers. The key is zeroed on every failure.
RestoreSession restoreSession(const std::filesystem::path& packageURL, const Credential& credential,
                              std::span<const std::uint8_t> selectedCommitIdentifier,
                              const VorlakenWorkerPool& pool);

// The snapshot read for the export must be the one the inspection judged: integrityFailure at
// the first of commit identifier, snapshot identifier, creation time, counts, logical plaintext
// and encrypted payload byte counts that differs.
void requireAgreement(const VorlakenRecoveryAuthenticatedSnapshotV1& selected,
                      const VorlakenRecoverySnapshotPreflightV1& preflight);

// The exporter's error for an error of the inspection (any other type: integrityFailure).
Error mappedInspectionError(const std::exception_ptr& error) noexcept;

// The destination in standard form: absolute, without "." or ".." components, without a trailing
// separator. Nothing when `destinationURL` is not already in that form.
std::optional<std::filesystem::path> standardizedDestination(
    const std::filesystem::path& destinationURL);

// Staging, writing and publication.

// Writes the export into a staging directory beside `destinationURL` (standard form) and renames
// it onto the destination. `faultPoint` makes it fail there; `interruption` is checked between
// steps. Payload files are examined and resources restored on the pool's workers; the outcomes,
// and the first error, are those of restoring the plan in order. The staging directory is removed
// on every failure before the rename, once every worker has stopped.
VorlakenRecoveryExportResultV1 writeExport(
    const std::filesystem::path& destinationURL, const VorlakenBackupKeyEnvelopeSetReaderV1& reader,
    VorlakenFileIdentity packageRoot, std::span<const std::uint8_t, 32> bpmk,
    const VorlakenRecoveryAuthenticatedSnapshotV1& selected, const ExportModel& model,
    const std::vector<PlannedResource>& plan,
    std::optional<VorlakenRecoveryExportFaultPointV1> faultPoint,
    VorlakenRecoveryExportInterruption* interruption, const VorlakenWorkerPool& pool);

// The export's staging directory ".vorlaken-recovery-<UUID>.tmp" beside the destination, mode
// 0700, held open from the moment it is made, with the destination's parent. The export knows it
// by the directory itself, never by a later look at its name: in a folder that others may write,
// another member can exchange any entry into its name (renameat2 with RENAME_EXCHANGE), and the
// export must then still write only into, publish only and remove only what it made. Unless
// published, destroying it removes what it holds, wherever the directory is now, and its name
// while the name still holds it; it needs no memory for that.
class StagingDirectory {
 public:
  StagingDirectory(UniqueFileDescriptor parent, VorlakenMadeDirectory made) noexcept
      : parent_(std::move(parent)), made_(std::move(made)) {}

  int descriptor() const noexcept { return made_.descriptor(); }
  int parentDescriptor() const noexcept { return parent_.get(); }
  const std::string& name() const noexcept { return made_.name(); }
  VorlakenFileIdentity identity() const noexcept { return made_.identity(); }
  const VorlakenSystemCalls& calls() const noexcept { return made_.calls(); }
  // Whether `name` in the parent holds this very directory.
  bool isAt(const std::string& name) const { return made_.isAt(name); }
  // Renamed onto the destination: it is the export now, and is never removed.
  void markPublished() noexcept { made_.keep(); }

 private:
  // Declared first, so that it is still open while the directory's removal uses it.
  UniqueFileDescriptor parent_;
  VorlakenMadeDirectory made_;
};

// Makes the staging directory beside the destination (standard form). destinationUnavailable when
// the parent is not a directory reached without untrusted symbolic links, or when the destination
// is the directory `packageRoot` or lies inside it (wherever that directory is now; it is never
// looked up by name); destinationExists when anything else is at the destination;
// outputWriteFailed when what stands at the new name right after it was made is not the empty
// private directory just made (someone else's entry, left exactly as it is).
StagingDirectory makeStagingDirectory(
    const std::filesystem::path& destinationURL, VorlakenFileIdentity packageRoot,
    const VorlakenSystemCalls& calls = VorlakenSystemCalls::posix());
// mkdirat with mode 0700 of `name` beneath the opened `parent`: destinationExists for an existing
// name, else destinationUnavailable.
void createPrivateDirectory(int parent, const std::string& name);
// Renames the staging directory onto the destination without ever replacing an entry there
// (destinationExists), then makes the new name durable. The parent is checked again as before
// staging, the package included, and must still be the directory the staging directory was made
// in; the staging directory's name must still hold it (destinationUnavailable), and so must the
// destination after the rename (outputWriteFailed: another entry was exchanged into its name in
// between and moved instead; it is left there). The interruption learns of the publication right
// after the rename: from then on the export is in place, and a signal no longer cancels it.
void publish(StagingDirectory& staging, const std::filesystem::path& destinationURL,
             VorlakenFileIdentity packageRoot,
             VorlakenRecoveryExportInterruption* interruption = nullptr);

// Resource recovery.

// Payload files are hashed this many bytes at a time.
inline constexpr std::size_t payloadReadByteCount = payloadFileReadByteCount;

// "packs/<id>.pack" or "objects/<id>.chunk" in the package. Throws the file-name function's
// error for an identifier that is not 16 bytes.
std::filesystem::path payloadURL(const VorlakenBackupPayloadPartRecordV1& part,
                                 const VorlakenBackupPackageV1& package);

// Examines the payload file of `part`: missingPayload when nothing is there; unreadablePayload
// when it cannot be located, opened without following a link or without blocking, is not a
// regular file, cannot be read, or changed while read; payloadIntegrityFailure for a wrong size
// or digest. Nothing when it matches. On a pool's `worker` it reads through the worker's buffer.
// Only an interruption, or a worker whose task was abandoned, makes it throw (outputWriteFailed).
std::optional<ResourceFailureReason> payloadFileFailure(
    const VorlakenBackupPayloadPartRecordV1& part, const VorlakenBackupPackageV1& package,
    const VorlakenRecoveryExportInterruption* interruption = nullptr,
    VorlakenWorkerPool::Worker* worker = nullptr);

// Examines every distinct payload file of the plan once, on the pool's workers, the first part
// naming it in plan order deciding.
PayloadAvailabilityMap payloadAvailability(
    const std::vector<PlannedResource>& plan, const VorlakenBackupPackageV1& package,
    const VorlakenRecoveryExportInterruption* interruption = nullptr,
    const VorlakenWorkerPool& pool = payloadFilePool());

// Restores one planned resource into relativePath beneath the opened directory `rootDirectory`
// (AT_FDCWD: the working directory), or returns why it could not. Throws integrityFailure for a
// payload key or availability entry that is missing, outputWriteFailed when the file cannot be
// created, written or made durable (the file is then removed), and outputWriteFailed when
// interrupted or when its task on a pool's `worker` was abandoned. On a worker, each part is
// opened within the pool's memory budget.
ResourceOutcome recover(const PlannedResource& planned, int rootDirectory,
                        const VorlakenBackupPackageV1& package,
                        std::span<const std::uint8_t> libraryDomainIdentifier,
                        std::span<const std::uint8_t, 32> bpmk,
                        const std::vector<const VorlakenBackupPayloadKeyRecordV1*>& payloadKeys,
                        const PayloadAvailabilityMap& payloadAvailability,
                        const VorlakenRecoveryExportInterruption* interruption = nullptr,
                        VorlakenWorkerPool::Worker* worker = nullptr);
// The same into rootDirectory/relativePath, by path.
inline ResourceOutcome recover(
    const PlannedResource& planned, const std::filesystem::path& rootDirectory,
    const VorlakenBackupPackageV1& package, std::span<const std::uint8_t> libraryDomainIdentifier,
    std::span<const std::uint8_t, 32> bpmk,
    const std::vector<const VorlakenBackupPayloadKeyRecordV1*>& payloadKeys,
    const PayloadAvailabilityMap& payloadAvailability,
    const VorlakenRecoveryExportInterruption* interruption = nullptr,
    VorlakenWorkerPool::Worker* worker = nullptr) {
  PlannedResource byPath = planned;
  byPath.relativePath = (rootDirectory / planned.relativePath).native();
  return recover(byPath, AT_FDCWD, package, libraryDomainIdentifier, bpmk, payloadKeys,
                 payloadAvailability, interruption, worker);
}

// The plaintext of one part from its chunk or pack, with the checks that bind the container to
// the records. Throws any error.
SecretBytes openPayloadPart(const VorlakenBackupPayloadPartRecordV1& part,
                            const VorlakenBackupMediaResourceRecordV1& resource,
                            const VorlakenBackupPackageV1& package,
                            std::span<const std::uint8_t> libraryDomainIdentifier,
                            std::span<const std::uint8_t, 32> payloadKey);

// outputWriteFailed once an interruption was requested.
void stopIfInterrupted(const VorlakenRecoveryExportInterruption* interruption);
// The same, and outputWriteFailed when the task on `worker` (if any) was abandoned by its pool.
void stopIfInterruptedOrAbandoned(const VorlakenRecoveryExportInterruption* interruption,
                                  const VorlakenWorkerPool::Worker* worker);

// Output files.

// The exporter's only way to write a file: created exclusively without following a link
// (O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, mode 0600), every byte counted and hashed, and
// kept only when finish() finds the expected count and digest after making it durable. A file
// that is not accepted is removed by abort() or on destruction; one that existed before is never
// touched, as the exclusive create fails first. Every failure is outputWriteFailed.
class RecoveryOutputFile {
 public:
  // `name` beneath the opened directory `directory`, which the caller keeps open for the life of
  // this object: the file is created in, and removed from, that very directory whatever name it
  // has by then. AT_FDCWD takes `name` as a path.
  RecoveryOutputFile(int directory, std::string name);
  explicit RecoveryOutputFile(const std::filesystem::path& url)
      : RecoveryOutputFile(AT_FDCWD, url.native()) {}
  RecoveryOutputFile(const RecoveryOutputFile&) = delete;
  RecoveryOutputFile& operator=(const RecoveryOutputFile&) = delete;
  ~RecoveryOutputFile();

  // Writes the bytes at the end, retrying interrupted and short writes.
  void append(std::span<const std::uint8_t> bytes);
  // Compares count and SHA-256 with the expected ones: a difference removes the file and returns
  // nothing. Otherwise fsyncs, checks the descriptor's status (a regular file of the written
  // size), closes and accepts the file, returning its digest. A failure of those steps throws and
  // leaves the file provisional.
  std::optional<Digest> finish(std::uint64_t expectedByteCount,
                               std::span<const std::uint8_t> expectedSHA256);
  // Closes, and removes the file unless it was accepted. Never fails.
  void abort() noexcept;

  std::uint64_t byteCount() const noexcept { return byteCount_; }

 private:
  int directory_;
  std::string name_;
  UniqueFileDescriptor descriptor_;
  // Device and inode of the created file, while it may still be removed.
  std::optional<VorlakenCreatedEntry> identity_;
  std::uint64_t byteCount_ = 0;
  VorlakenSHA256::Hasher hasher_;
  // Set once finish() has taken the digest; the hasher is spent then.
  std::optional<Digest> digest_;
  bool completed_ = false;
};

// Writes one document through a RecoveryOutputFile as `write` produces it, piece by piece, and
// accepts the file only when its byte count and SHA-256 equal those of the text produced, counted
// and hashed apart from the file's own running hash. integrityFailure when a text cannot be
// encoded, outputWriteFailed when the file cannot be created, written or made durable; an error
// of `write` that is an exporter error keeps its case. No document is left on failure.
// The document is `name` beneath the opened directory `directory`, as for RecoveryOutputFile.
void writeDocument(int directory, const std::string& name,
                   const std::function<void(VorlakenJSONTextWriter&)>& write);
inline void writeDocument(const std::filesystem::path& url,
                          const std::function<void(VorlakenJSONTextWriter&)>& write) {
  writeDocument(AT_FDCWD, url.native(), write);
}

}  // namespace vorlaken::VorlakenRecoveryExporterV1
