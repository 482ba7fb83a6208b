#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "VorlakenCore/created_entry.h"
#include "VorlakenCryptoPrimitives/backup_manifest_record_v1.h"
#include "VorlakenCryptoSupport/secure_memory.h"
#include "VorlakenCryptoSupport/vorlaken_error.h"
#include "VorlakenRecoveryCore/recovery_exporter_v1_error.h"
#include "VorlakenRecoveryCore/recovery_package_inspection_v1.h"

namespace vorlaken {

// How an export ended: every planned resource restored, or at least one not restored (the export
// was published all the same, and its report lists what is missing).
enum class VorlakenRecoveryExportStatusV1 : std::uint8_t { completed, completedWithIssues };

// "completed" or "completed-with-issues".
std::string_view rawValue(VorlakenRecoveryExportStatusV1 status) noexcept;
// The status whose raw value is exactly `text`; nothing for any other text.
std::optional<VorlakenRecoveryExportStatusV1> exportStatusV1FromRawValue(
    std::string_view text) noexcept;

// What a published export holds.
struct VorlakenRecoveryExportResultV1 {
  // The destination, where the export now is.
  std::filesystem::path outputURL;
  std::vector<std::uint8_t> selectedCommitIdentifier;
  std::vector<std::uint8_t> selectedSnapshotIdentifier;
  VorlakenRecoveryExportStatusV1 status = VorlakenRecoveryExportStatusV1::completed;
  std::int64_t totalItemCount = 0;
  // Items every one of whose resources was restored.
  std::int64_t recoveredItemCount = 0;
  std::int64_t totalResourceCount = 0;
  std::int64_t recoveredResourceCount = 0;
  // totalResourceCount - recoveredResourceCount.
  std::int64_t failedResourceCount = 0;

  friend bool operator==(const VorlakenRecoveryExportResultV1&,
                         const VorlakenRecoveryExportResultV1&) = default;
};

// Where an export can be made to fail, for tests of its cleanup. Each fails with
// outputWriteFailed once the work before it is done.
enum class VorlakenRecoveryExportFaultPointV1 : std::uint8_t {
  afterStagingCreated,        // the staging directory exists, still empty
  afterFirstResourceAttempt,  // the first planned resource was attempted (never for an empty plan)
  beforeMetadata,             // every resource attempted, before the two documents
  beforePublication,          // everything written and durable, before the rename
};

// Stops an export from a signal handler. An export holds decrypted photos and videos in a hidden
// staging directory beside its destination; a process that simply died would leave them there.
// The handler notes its signal here; the export sees it at its next check (before each resource,
// between the 1 MiB reads of a payload file and between the parts of a resource, before its
// documents and before the rename), removes its staging directory and fails with
// outputWriteFailed. Once the staging directory has been renamed onto the destination the export
// is complete and a signal no longer cancels it: the export finishes and is reported. Every
// member a signal handler uses is async-signal-safe; one object serves one export at a time.
class VorlakenRecoveryExportInterruption {
 public:
  // Told which directory the export stages in (its identity and its name in the destination's
  // parent) the moment it exists, before anything is written into it. A process that started the
  // export can then remove that directory, and nothing else, should the export be killed before
  // it could remove it itself. Called on the exporter's thread, never from a signal handler.
  using StagingWitness = std::function<void(VorlakenFileIdentity, std::string_view name)>;

  // Notes `signalNumber` (the first one noted is kept). True when the signal must not end the
  // process at once: an export holds a staging directory and will stop and remove it (the caller
  // lets the export return, then ends as the signal asks), or the export is already published.
  // False when no export holds one: nothing needs cleaning up.
  bool request(int signalNumber) noexcept;
  bool isRequested() const noexcept { return requested_.load(); }
  // The signal noted first, 0 before any.
  int requestedSignal() const noexcept { return signalNumber_.load(); }
  // Whether the export was renamed onto its destination; a signal noted since cancels nothing.
  bool isPublished() const noexcept { return published_.load(); }

  // The exporter's side: from just before its staging directory is created until it is removed
  // or renamed onto the destination, and the moment of that rename.
  void beginHoldingStaging() noexcept { holdingStaging_.store(true); }
  void endHoldingStaging() noexcept { holdingStaging_.store(false); }
  void markPublished() noexcept { published_.store(true); }

  // Set before the export starts; the exporter calls stagingCreated() once it has made its
  // staging directory. A witness that fails is the witness's loss, never the export's.
  void setStagingWitness(StagingWitness witness) { stagingWitness_ = std::move(witness); }
  void stagingCreated(VorlakenFileIdentity identity, std::string_view name) const noexcept {
    try {
      if (stagingWitness_) {
        stagingWitness_(identity, name);
      }
    } catch (...) {
    }
  }

 private:
  static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
                "a signal handler may only touch lock-free atomics");

  std::atomic<bool> requested_{false};
  std::atomic<int> signalNumber_{0};
  std::atomic<bool> holdingStaging_{false};
  std::atomic<bool> published_{false};
  StagingWitness stagingWitness_;
};

enum class VorlakenRecoveryRestoreMaterializationErrorV1Code : std::uint8_t {
  // No planned resource has the identifier, or the target is not a plain file path.
  resourceNotFound,
  // The resource could not be restored: a payload file is missing, unreadable or fails its
  // checks, its payload key does not open, or the restored bytes differ from the record.
  payloadUnavailable,
  // Restoring failed for another reason than writing.
  integrityFailure,
  // Creating, writing or making durable the target file failed (also when it already exists).
  outputWriteFailed,
};

class VorlakenRecoveryRestoreMaterializationErrorV1 final
    : public VorlakenCodedError<VorlakenRecoveryRestoreMaterializationErrorV1,
                                VorlakenRecoveryRestoreMaterializationErrorV1Code> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;
};

// One resource restored to a file of its own: its size and the SHA-256 of the written bytes,
// both equal to the resource record's.
struct VorlakenRecoveryRestoreMaterializedResourceV1 {
  std::uint64_t plaintextByteCount = 0;
  std::array<std::uint8_t, 32> plaintextSHA256{};

  friend bool operator==(const VorlakenRecoveryRestoreMaterializedResourceV1&,
                         const VorlakenRecoveryRestoreMaterializedResourceV1&) = default;
};

// Restores one authenticated snapshot of a backup package into a new directory:
//
//   <destination>/All Items/<one file per restored resource>   (directories 0700, files 0600)
//   <destination>/library-mapping.json
//   <destination>/recovery-report.json
//
// Everything is written into a hidden staging directory beside the destination
// (".vorlaken-recovery-<UUID>.tmp"), made durable, and published by one rename that never
// replaces an entry: the destination either does not exist or holds a complete export, and a
// failed export leaves nothing behind (except when only the final synchronisation of the parent
// fails, when the complete export is in place). A resource that cannot be restored does not fail
// the export: it is listed in the report and the status is completedWithIssues.
//
// Every export and opener throws VorlakenRecoveryExporterV1Error, checked in this order:
//   destinationUnavailable  the destination is not absolute or not in standard form (a "." or
//                           ".." component), before anything is read;
//   snapshotNotFound        the commit identifier is not 16 bytes, before the package is touched;
//   invalidPackage          the package or its key-envelope file cannot be opened for recovery,
//                           or belong to different packages, or the inspection found the package
//                           invalid or unavailable;
//   unlockFailed            the credential opens no envelope (no inspection is made then);
//   resourceLimitExceeded   the inspection's limits, more than 2,000,000 records, or no unique
//                           file name within the allowed attempts;
//   snapshotNotFound        no authenticated commit has the identifier;
//   integrityFailure        the snapshot authenticated again disagrees with the inspection, or
//                           its records do not form a consistent export;
//   then, writing: destinationExists (something is at the destination, before staging or at
//   the rename), destinationUnavailable (the parent is not a directory reached without untrusted
//   symbolic links, or a directory cannot be created), outputWriteFailed (writing, making
//   durable or renaming failed, a fault point fired, or the export was interrupted).
// The package master key is held by a restore session and zeroed when the session is released,
// on every path. Credentials are borrowed, never copied; the caller zeroes them.
namespace VorlakenRecoveryExporterV1 {

class RestoreSession;

VorlakenRecoveryExportResultV1 exportWithBackupPassphrase(
    const std::filesystem::path& packageURL, std::span<const std::uint8_t> passphrase,
    std::span<const std::uint8_t> selectedCommitIdentifier,
    const std::filesystem::path& destinationURL,
    VorlakenRecoveryExportInterruption* interruption = nullptr);

// The same with the 32 bytes of recovery-key entropy.
VorlakenRecoveryExportResultV1 exportWithRecoveryKey(
    const std::filesystem::path& packageURL, std::span<const std::uint8_t> recoveryKey,
    std::span<const std::uint8_t> selectedCommitIdentifier,
    const std::filesystem::path& destinationURL,
    VorlakenRecoveryExportInterruption* interruption = nullptr);

// The same, failing with outputWriteFailed at `faultPoint`.
VorlakenRecoveryExportResultV1 exportWithRecoveryKey(
    const std::filesystem::path& packageURL, std::span<const std::uint8_t> recoveryKey,
    std::span<const std::uint8_t> selectedCommitIdentifier,
    const std::filesystem::path& destinationURL, VorlakenRecoveryExportFaultPointV1 faultPoint);

// Opens, unlocks, inspects and authenticates the snapshot of one commit as an export does, and
// keeps it open so that single resources can be restored to chosen files. Writes nothing.
RestoreSession restoreSessionWithBackupPassphrase(
    const std::filesystem::path& packageURL, std::span<const std::uint8_t> passphrase,
    std::span<const std::uint8_t> selectedCommitIdentifier);
RestoreSession restoreSessionWithRecoveryKey(
    const std::filesystem::path& packageURL, std::span<const std::uint8_t> recoveryKey,
    std::span<const std::uint8_t> selectedCommitIdentifier);

// The internals' way to build and read a session.
struct RestoreSessionAccess;

// An unlocked, authenticated snapshot held open. It owns the package master key and zeroes it
// when it is destroyed or moved from. Not for use from two threads at once.
class RestoreSession {
 public:
  RestoreSession(RestoreSession&& other) noexcept;
  RestoreSession& operator=(RestoreSession&& other) noexcept;
  RestoreSession(const RestoreSession&) = delete;
  RestoreSession& operator=(const RestoreSession&) = delete;
  ~RestoreSession();

  // The selected commit's preflight from the session's inspection.
  const VorlakenRecoverySnapshotPreflightV1& preflight() const noexcept;
  const std::vector<std::uint8_t>& packageIdentifier() const noexcept;
  const std::vector<std::uint8_t>& libraryDomainIdentifier() const noexcept;
  // The snapshot's manifest records, in their authenticated order.
  const std::vector<VorlakenBackupManifestRecordV1>& records() const noexcept;
  const std::vector<std::uint8_t>& selectedCommitIdentifier() const noexcept;
  const std::vector<std::uint8_t>& selectedSnapshotIdentifier() const noexcept;
  const std::vector<std::uint8_t>& requiredPayloadSetSHA256() const noexcept;

  // Restores the planned resource `identifier` into a new file at `target` (created exclusively
  // with mode 0600 in a parent that must exist), verified against the resource record. Throws
  // VorlakenRecoveryRestoreMaterializationErrorV1. A failure leaves no file that the call
  // created; an entry already at `target` is never changed.
  VorlakenRecoveryRestoreMaterializedResourceV1 materializeResource(
      std::span<const std::uint8_t> identifier, const std::filesystem::path& target) const;

  // Everything but the key; defined, built and read only inside the exporter.
  struct State;

 private:
  friend struct RestoreSessionAccess;

  RestoreSession(SecretKey32 bpmk, std::unique_ptr<State> state) noexcept;

  // Held in the object itself rather than with the rest of the state, so that nothing but this
  // one zeroing key type ever holds the key for the session's life.
  SecretKey32 bpmk_;
  std::unique_ptr<State> state_;
};

}  // namespace VorlakenRecoveryExporterV1

}  // namespace vorlaken
