#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>
#include <vector>

#include "VorlakenCore/system_calls.h"
#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

// Which root key the slot's envelope wraps; written into every record of the store.
enum class VorlakenKeyEnvelopeRotationTargetV1 : std::uint8_t {
  localLibraryMasterKey,           // "local-library-master-key"
  portableBackupPackageMasterKey,  // "portable-backup-package-master-key"
};

// What the caller did before retiring an old envelope. Recorded as named, never interpreted.
enum class VorlakenKeyEnvelopeRetirementEvidenceV1 : std::uint8_t {
  localCredentialReopenedAndCheckpointed,
  portableRestoreTestedAtDestination,
};

// The test hooks of a rotation, in the order a rotation passes them.
enum class VorlakenKeyEnvelopeRotationFaultPointV1 : std::uint8_t {
  afterCandidatePublished,
  afterCandidateReadBack,
  afterEnvelopeVerified,
  afterActivationPublished,
  afterPointerSwitched,
};

// The raw values as stored in records (targets, evidence) or named in tests (fault points; their
// raw value is the case name). The parsers take exactly a raw value, case-sensitive, or nothing.
std::string_view rawValue(VorlakenKeyEnvelopeRotationTargetV1 target) noexcept;
std::string_view rawValue(VorlakenKeyEnvelopeRetirementEvidenceV1 evidence) noexcept;
std::string_view rawValue(VorlakenKeyEnvelopeRotationFaultPointV1 point) noexcept;
std::optional<VorlakenKeyEnvelopeRotationTargetV1> keyEnvelopeRotationTargetV1FromRawValue(
    std::string_view text) noexcept;
std::optional<VorlakenKeyEnvelopeRetirementEvidenceV1> keyEnvelopeRetirementEvidenceV1FromRawValue(
    std::string_view text) noexcept;
std::optional<VorlakenKeyEnvelopeRotationFaultPointV1> keyEnvelopeRotationFaultPointV1FromRawValue(
    std::string_view text) noexcept;

enum class VorlakenKeyEnvelopeRotationStoreV1ErrorCode : std::uint8_t {
  invalidIdentifierByteCount,  // expected (always 16) and actual byte count
  invalidRecordFieldType,      // value: the record's field key
  atomicReplaceFailed,         // value: errno of renaming the pointer's temporary file
  directorySyncFailed,         // value: errno of opening or flushing a directory
  randomGenerationFailed,      // value: the status of the system generator
  injectedFault,               // value: the VorlakenKeyEnvelopeRotationFaultPointV1 reached
  invalidEnvelope,             // an envelope to publish is empty or over 4,096 bytes
  invalidRoot,                 // root or marker not the store's, or a subdirectory not a directory
  symbolicLinkNotAllowed,      // root, subdirectory, marker or record file is a symbolic link
  unexpectedEntry,             // stray root entry, unacceptable record file, or a failed listing
  malformedRecord,             // does not decode, too long, wrong digest, bad name
  unsupportedRecord,           // wrong schema or version, unknown target
  invalidRecordFieldSet,       // the record's keys are not the expected ones
  recordContextMismatch,       // a record of another target or slot
  duplicateRecord,             // the record to publish exists, or two activation files clash
  missingRecord,  // not a regular file, or an activation's candidate and retirement gone
  corruptGraph,   // a graph rule broken, a read-back differs, a retirement conflicts
  forkDetected,   // no single tip where one is required, or it changed underneath
  activeExpectationMismatch,     // the caller's expected activation is not the tip
  generationOverflow,            // the tip's generation is the largest 64-bit value
  verificationFailed,            // the caller's verification closure threw
  retirementOfActiveEnvelope,    // retiring the active candidate was asked for
  retirementAuthorizationStale,  // a retirement token no longer matches the store
  storeFull,  // value: the most activations the store lists; refused before anything is written
};

// The rotation store's own refusals. Errors of the file system (VorlakenFileSystemError), of CBOR
// encoding and of an injected identifier generator pass through unchanged.
class VorlakenKeyEnvelopeRotationStoreV1Error final : public VorlakenError {
 public:
  using Code = VorlakenKeyEnvelopeRotationStoreV1ErrorCode;
  using FaultPoint = VorlakenKeyEnvelopeRotationFaultPointV1;

  static VorlakenKeyEnvelopeRotationStoreV1Error invalidIdentifierByteCount(
      std::int64_t expected, std::int64_t actual) noexcept {
    return {Code::invalidIdentifierByteCount, expected, static_cast<std::uint64_t>(actual)};
  }
  static VorlakenKeyEnvelopeRotationStoreV1Error invalidRecordFieldType(
      std::uint64_t key) noexcept {
    return {Code::invalidRecordFieldType, 0, key};
  }
  static VorlakenKeyEnvelopeRotationStoreV1Error atomicReplaceFailed(std::int32_t errnoValue) {
    return withSigned(Code::atomicReplaceFailed, errnoValue);
  }
  static VorlakenKeyEnvelopeRotationStoreV1Error directorySyncFailed(std::int32_t errnoValue) {
    return withSigned(Code::directorySyncFailed, errnoValue);
  }
  static VorlakenKeyEnvelopeRotationStoreV1Error randomGenerationFailed(std::int32_t status) {
    return withSigned(Code::randomGenerationFailed, status);
  }
  static VorlakenKeyEnvelopeRotationStoreV1Error injectedFault(FaultPoint point) noexcept {
    return {Code::injectedFault, 0, static_cast<std::uint64_t>(point)};
  }
  // Every case that carries nothing.
  static VorlakenKeyEnvelopeRotationStoreV1Error invalidEnvelope() noexcept {
    return {Code::invalidEnvelope, 0, 0};
  }
  static VorlakenKeyEnvelopeRotationStoreV1Error invalidRoot() noexcept {
    return {Code::invalidRoot, 0, 0};
  }
  static VorlakenKeyEnvelopeRotationStoreV1Error symbolicLinkNotAllowed() noexcept {
    return {Code::symbolicLinkNotAllowed, 0, 0};
  }
  static VorlakenKeyEnvelopeRotationStoreV1Error unexpectedEntry() noexcept {
    return {Code::unexpectedEntry, 0, 0};
  }
  static VorlakenKeyEnvelopeRotationStoreV1Error malformedRecord() noexcept {
    return {Code::malformedRecord, 0, 0};
  }
  static VorlakenKeyEnvelopeRotationStoreV1Error unsupportedRecord() noexcept {
    return {Code::unsupportedRecord, 0, 0};
  }
  static VorlakenKeyEnvelopeRotationStoreV1Error invalidRecordFieldSet() noexcept {
    return {Code::invalidRecordFieldSet, 0, 0};
  }
  static VorlakenKeyEnvelopeRotationStoreV1Error recordContextMismatch() noexcept {
    return {Code::recordContextMismatch, 0, 0};
  }
  static VorlakenKeyEnvelopeRotationStoreV1Error duplicateRecord() noexcept {
    return {Code::duplicateRecord, 0, 0};
  }
  static VorlakenKeyEnvelopeRotationStoreV1Error missingRecord() noexcept {
    return {Code::missingRecord, 0, 0};
  }
  static VorlakenKeyEnvelopeRotationStoreV1Error corruptGraph() noexcept {
    return {Code::corruptGraph, 0, 0};
  }
  static VorlakenKeyEnvelopeRotationStoreV1Error forkDetected() noexcept {
    return {Code::forkDetected, 0, 0};
  }
  static VorlakenKeyEnvelopeRotationStoreV1Error activeExpectationMismatch() noexcept {
    return {Code::activeExpectationMismatch, 0, 0};
  }
  static VorlakenKeyEnvelopeRotationStoreV1Error generationOverflow() noexcept {
    return {Code::generationOverflow, 0, 0};
  }
  static VorlakenKeyEnvelopeRotationStoreV1Error verificationFailed() noexcept {
    return {Code::verificationFailed, 0, 0};
  }
  static VorlakenKeyEnvelopeRotationStoreV1Error retirementOfActiveEnvelope() noexcept {
    return {Code::retirementOfActiveEnvelope, 0, 0};
  }
  static VorlakenKeyEnvelopeRotationStoreV1Error retirementAuthorizationStale() noexcept {
    return {Code::retirementAuthorizationStale, 0, 0};
  }
  // A rotation would add an activation beyond the most that reconstruction lists. Not damage:
  // the store stays readable, with its active envelope, and only cannot rotate any further.
  static VorlakenKeyEnvelopeRotationStoreV1Error storeFull(std::uint64_t limit) noexcept {
    return {Code::storeFull, 0, limit};
  }

  Code code() const noexcept { return code_; }
  // invalidIdentifierByteCount: the expected and the actual byte count.
  std::int64_t expected() const noexcept { return expected_; }
  std::int64_t actual() const noexcept { return static_cast<std::int64_t>(value_); }
  // invalidRecordFieldType: the field key.
  std::uint64_t fieldKey() const noexcept { return value_; }
  // atomicReplaceFailed, directorySyncFailed: the errno; randomGenerationFailed: the status.
  std::int32_t errnoValue() const noexcept {
    return static_cast<std::int32_t>(static_cast<std::int64_t>(value_));
  }
  std::int32_t status() const noexcept { return errnoValue(); }
  // injectedFault: the fault point.
  FaultPoint faultPoint() const noexcept { return static_cast<FaultPoint>(value_); }
  // storeFull: the number of activations the store holds and lists at most.
  std::uint64_t limit() const noexcept { return value_; }
  const char* what() const noexcept override;

  friend bool operator==(const VorlakenKeyEnvelopeRotationStoreV1Error& a,
                         const VorlakenKeyEnvelopeRotationStoreV1Error& b) noexcept {
    return a.code_ == b.code_ && a.expected_ == b.expected_ && a.value_ == b.value_;
  }
  friend std::ostream& operator<<(std::ostream& out,
                                  const VorlakenKeyEnvelopeRotationStoreV1Error& error);

 private:
  VorlakenKeyEnvelopeRotationStoreV1Error(Code code, std::int64_t expected,
                                          std::uint64_t value) noexcept
      : code_(code), expected_(expected), value_(value) {}
  static VorlakenKeyEnvelopeRotationStoreV1Error withSigned(Code code,
                                                            std::int32_t value) noexcept {
    return {code, 0, static_cast<std::uint64_t>(static_cast<std::int64_t>(value))};
  }

  Code code_;
  std::int64_t expected_;
  std::uint64_t value_;
};

// The public view of one activation.
struct VorlakenKeyEnvelopeRotationActiveV1 {
  std::vector<std::uint8_t> activationIdentifier;  // 16 bytes
  std::vector<std::uint8_t> candidateIdentifier;   // 16 bytes
  std::uint64_t generation = 0;

  friend bool operator==(const VorlakenKeyEnvelopeRotationActiveV1&,
                         const VorlakenKeyEnvelopeRotationActiveV1&) = default;
};

// The store's state: one active tip, two or more tips (forked), or no activation at all.
class VorlakenKeyEnvelopeRotationStatusV1 {
 public:
  enum class Kind : std::uint8_t { active, forked, empty };

  static VorlakenKeyEnvelopeRotationStatusV1 active(VorlakenKeyEnvelopeRotationActiveV1 tip) {
    return {Kind::active, {std::move(tip)}};
  }
  // The tips in ascending unsigned byte order of their activation identifiers.
  static VorlakenKeyEnvelopeRotationStatusV1 forked(
      std::vector<VorlakenKeyEnvelopeRotationActiveV1> tips) {
    return {Kind::forked, std::move(tips)};
  }
  static VorlakenKeyEnvelopeRotationStatusV1 empty() { return {Kind::empty, {}}; }

  Kind kind() const noexcept { return kind_; }
  // The one active tip, the forked tips in order, or nothing for an empty store.
  const std::vector<VorlakenKeyEnvelopeRotationActiveV1>& activations() const noexcept {
    return activations_;
  }

  friend bool operator==(const VorlakenKeyEnvelopeRotationStatusV1&,
                         const VorlakenKeyEnvelopeRotationStatusV1&) = default;

 private:
  VorlakenKeyEnvelopeRotationStatusV1(Kind kind,
                                      std::vector<VorlakenKeyEnvelopeRotationActiveV1> activations)
      : kind_(kind), activations_(std::move(activations)) {}

  Kind kind_;
  std::vector<VorlakenKeyEnvelopeRotationActiveV1> activations_;
};

// What a completed rotation made active, and what it replaced (nothing for the first one).
struct VorlakenKeyEnvelopeRotationReceiptV1 {
  std::optional<VorlakenKeyEnvelopeRotationActiveV1> previous;
  VorlakenKeyEnvelopeRotationActiveV1 active;

  friend bool operator==(const VorlakenKeyEnvelopeRotationReceiptV1&,
                         const VorlakenKeyEnvelopeRotationReceiptV1&) = default;
};

class VorlakenKeyEnvelopeRotationStoreV1;

// A permission to retire one candidate, issued by authorizeRetirement and consumed by retire. Its
// fields are the store's business: nothing outside the store can read or set them.
class VorlakenKeyEnvelopeRetirementAuthorizationV1 {
 public:
  friend bool operator==(const VorlakenKeyEnvelopeRetirementAuthorizationV1&,
                         const VorlakenKeyEnvelopeRetirementAuthorizationV1&) = default;

 private:
  friend class VorlakenKeyEnvelopeRotationStoreV1;

  VorlakenKeyEnvelopeRetirementAuthorizationV1(std::vector<std::uint8_t> priorCandidateIdentifier,
                                               std::vector<std::uint8_t> priorCandidateDigest,
                                               std::vector<std::uint8_t> activeActivationIdentifier,
                                               VorlakenKeyEnvelopeRetirementEvidenceV1 evidence)
      : priorCandidateIdentifier_(std::move(priorCandidateIdentifier)),
        priorCandidateDigest_(std::move(priorCandidateDigest)),
        activeActivationIdentifier_(std::move(activeActivationIdentifier)),
        evidence_(evidence) {}

  std::vector<std::uint8_t> priorCandidateIdentifier_;
  std::vector<std::uint8_t> priorCandidateDigest_;  // SHA-256 of the candidate record's encoding
  std::vector<std::uint8_t> activeActivationIdentifier_;  // the tip when the token was issued
  VorlakenKeyEnvelopeRetirementEvidenceV1 evidence_;
};

// Keeps the key envelope of one key slot in a directory it owns and replaces it crash-safely.
// Nothing is changed in place: every change is a new immutable record file (a candidate holding
// an envelope, an activation making a candidate active, a retirement allowing a superseded
// candidate's file to go), and the state is rebuilt from the chain of activations on every call.
//
// Root layout: "owner-v1" (the owner marker), the directories "envelopes", "activations",
// "retirements" and "temporary", and optionally "active-pointer.cbor" (a byte copy of the tip's
// activation record); nothing else, hidden entries included. Record files are named by their
// identifier's 32 lowercase hexadecimal digits and ".cbor", are at most 8,192 bytes and are
// published by writing a file in "temporary", flushing it, reading it back, moving it into place
// without replacing anything and flushing the directory.
//
// A store holds no mutable state and no open file between calls, so one store may be shared by
// threads. Every operation takes a flock on the root directory, on a descriptor of its own, so
// that threads of one process exclude each other as processes do: writers (rotate,
// reconcilePointer, retire, and the creation of a missing root) take it exclusive, readers
// (status, activeEnvelope, authorizeRetirement) shared, so a reader sees the records of one
// moment, never half of a writer's changes. On the way to it everyone passes, one at a time,
// through an exclusive flock on "temporary", which a waiting writer keeps: readers that come
// after it wait, so overlapping readers cannot keep writers out. No lock is held while a
// caller's verification closure runs, which is why rotate and authorizeRetirement read the
// state again once the closure has returned. A writer that holds the lock empties "temporary",
// where only a writer that died can have left files (any directory there is left alone); more
// than 4,096 names there, or a name that is not UTF-8, make it throw unexpectedEntry, and a file
// it cannot remove the file system's error. The lock lives as long as the open file it was
// taken on, not the thread or process that took it: a child forked without exec while a call is
// in progress inherits that descriptor and holds the store's lock until it closes it or ends
// (exec closes it), so a process that forks while another thread uses the store should exec or
// end its child promptly.
//
// Durability: a writer flushes each file, moves it into place and flushes its directory before
// it goes on, but one that dies between the move and that flush leaves an entry that everyone
// sees and a power cut may still take. So before a writer makes anything depend on an entry that
// it did not make durable itself in the same call, it flushes that entry's directory: a rotation
// flushes "activations" before it publishes a child of the tip, reconcilePointer before it
// points at the tip, and retire before it publishes or relies on a record that names an
// activation; retire flushes "retirements" before it deletes an envelope file (or confirms a
// deletion already done) on the strength of a record it found published. A rotation activates
// only the candidate it published and flushed itself. After a power cut the disk thus never
// holds a pointer or an activation without the activation it names, a retirement record without
// the activation that authorised it, or a deleted envelope without its retirement record.
//
// Retirement and rotation: a candidate that a retirement record names is never activated. While
// a rotation's closure runs, its candidate is an orphan that authorizeRetirement and retire may
// take like any other; the rotation checks under its exclusive lock, just before it writes its
// activation, that its candidate file is still the one it published and that no retirement
// record names it, and otherwise refuses, activating nothing. So no interleaving of rotate,
// authorizeRetirement and retire, in one process or several, leaves a store that does not read.
class VorlakenKeyEnvelopeRotationStoreV1 {
 public:
  static constexpr std::size_t identifierByteCount = 16;
  static constexpr std::size_t maximumEnvelopeByteCount = 4'096;
  static constexpr std::size_t maximumRecordByteCount = 8'192;
  // The most activation files reconstruction lists; activations are never removed, so this is
  // also the most rotations a store takes.
  static constexpr std::size_t maximumActivationCount = 4'096;

  // A fresh 16-byte identifier for each activation; it may throw. Threads sharing a store may
  // call it at the same time.
  using RandomIdentifierFunction = std::function<std::vector<std::uint8_t>()>;
  // Checks an envelope (the bytes as read back from the store); throwing refuses it. The store
  // calls it once, during the call it was given to, and keeps no reference to it.
  using EnvelopeVerifier = std::function<void(std::span<const std::uint8_t> envelope)>;

  // Creates the store on `rootURL` with the system's file operations and random generator.
  // Throws invalidIdentifierByteCount(16, n) for a slot identifier of another length before the
  // file system is touched; symbolicLinkNotAllowed for a linked root; invalidRoot for a root that
  // is not a directory or holds anything but the store's own entries (more than six, or no valid
  // owner marker); directorySyncFailed; the file system's errors (a missing parent directory).
  // A missing root is created (mode 0700) with its four directories and its marker (0600), each
  // made durable; so is an existing empty directory, and one that an interrupted creation left
  // holding nothing but some of the four directories, still empty, and possibly a marker cut
  // short. Processes creating one root at once all succeed: the root's creation is completed
  // under its lock, and a root that another process makes meanwhile is taken over the same way.
  VorlakenKeyEnvelopeRotationStoreV1(const std::filesystem::path& rootURL,
                                     VorlakenKeyEnvelopeRotationTargetV1 target,
                                     std::span<const std::uint8_t> slotIdentifier);

  // The state rebuilt from the activation records. Throws every error of the reconstruction:
  // the root's (unexpectedEntry, invalidRoot, symbolicLinkNotAllowed), the records'
  // (malformedRecord, unsupportedRecord, invalidRecordFieldSet, invalidRecordFieldType,
  // invalidIdentifierByteCount, recordContextMismatch), duplicateRecord, missingRecord and
  // corruptGraph, and the file system's.
  VorlakenKeyEnvelopeRotationStatusV1 status() const;

  // The active envelope, or nothing for an empty store. forkDetected for a forked store; the
  // reconstruction's errors.
  std::optional<std::vector<std::uint8_t>> activeEnvelope() const;

  // Publishes `envelope` as the candidate `candidateIdentifier`, has `verifyEnvelope` check it as
  // read back, and makes it active as the child of the expected tip (no expectation for an empty
  // store). Throws, before anything is written: invalidIdentifierByteCount, invalidEnvelope (not
  // 1 to 4,096 bytes), forkDetected, activeExpectationMismatch, generationOverflow,
  // storeFull(4,096) when the store already holds maximumActivationCount activations, and
  // duplicateRecord for an identifier that a candidate file or a retirement record already
  // uses. After the candidate is published (it stays, as an orphan, whatever fails before the
  // activation is in place): corruptGraph (read-back), verificationFailed (the closure threw;
  // its error is dropped), the generator's errors, activeExpectationMismatch or forkDetected when
  // the tip changed meanwhile, duplicateRecord when a retirement took the candidate meanwhile (it
  // stays retired) and corruptGraph when its file was changed or removed by another hand. Once
  // the activation file is in place the rotation has happened,
  // even if a later step (the pointer, a final check: forkDetected) throws.
  VorlakenKeyEnvelopeRotationReceiptV1 rotate(
      std::optional<std::span<const std::uint8_t>> expectedActiveActivationIdentifier,
      std::span<const std::uint8_t> candidateIdentifier, std::span<const std::uint8_t> envelope,
      const EnvelopeVerifier& verifyEnvelope) const;

  // Rewrites the active pointer from the tip of an active store, once "activations" is flushed;
  // writes nothing for a forked or empty one. Returns the status. Throws the reconstruction's
  // errors, directorySyncFailed and the pointer write's errors.
  VorlakenKeyEnvelopeRotationStatusV1 reconcilePointer() const;

  // Checks that `priorCandidateIdentifier` names a candidate file other than the active one and
  // that `verifyActiveEnvelope` accepts the active envelope, and issues the token for retire.
  // Writes nothing. Throws invalidIdentifierByteCount, forkDetected (not exactly one tip, an
  // empty store included), retirementOfActiveEnvelope, the file system's error for a missing
  // candidate file, the record errors and recordContextMismatch for a bad one, verificationFailed,
  // retirementAuthorizationStale (the tip changed while the closure ran).
  VorlakenKeyEnvelopeRetirementAuthorizationV1 authorizeRetirement(
      std::span<const std::uint8_t> priorCandidateIdentifier,
      VorlakenKeyEnvelopeRetirementEvidenceV1 evidence,
      const EnvelopeVerifier& verifyActiveEnvelope) const;

  // Publishes the retirement record durably, then deletes the candidate's envelope file and
  // flushes "envelopes". A retirement stopped between its record and the deletion (the process
  // ended, the removal failed) is finished by a later retire of the same candidate, even after
  // further rotations: a record already published for the same candidate record, with the same
  // evidence, whose authorising activation is on the chain (and later than the activation that
  // names the candidate, if one does) stands for the new one, and the file is deleted once that
  // record is durable. Repeating a retire with the same token while the tip is unchanged
  // succeeds without change, whether the first call succeeded or failed after the deletion, and
  // whichever record it stood on; it makes the record and the deletion durable. Throws
  // retirementAuthorizationStale (the token no longer matches: another tip, the active
  // candidate, another candidate file, or, once the file is gone, no record that can stand for
  // this one), corruptGraph (a retirement record already published that cannot stand for this
  // one: another candidate record, other evidence, an authorising activation off the chain or
  // not later than the candidate's), forkDetected (the tip changed after the record was
  // written), and the errors of writing, removing, flushing and of the reconstruction. A failure
  // before the deletion leaves the envelope file in place.
  void retire(const VorlakenKeyEnvelopeRetirementAuthorizationV1& authorization) const;

  // invalidIdentifierByteCount(16, n) unless `identifier` has 16 bytes.
  static void validateIdentifier(std::span<const std::uint8_t> identifier);

  const std::filesystem::path& rootURL() const noexcept { return rootURL_; }
  const std::filesystem::path& envelopeDirectoryURL() const noexcept {
    return envelopeDirectoryURL_;
  }
  const std::filesystem::path& activationDirectoryURL() const noexcept {
    return activationDirectoryURL_;
  }
  const std::filesystem::path& retirementDirectoryURL() const noexcept {
    return retirementDirectoryURL_;
  }
  const std::filesystem::path& temporaryDirectoryURL() const noexcept {
    return temporaryDirectoryURL_;
  }
  const std::filesystem::path& activePointerURL() const noexcept { return activePointerURL_; }
  VorlakenKeyEnvelopeRotationTargetV1 target() const noexcept { return target_; }
  const std::vector<std::uint8_t>& slotIdentifier() const noexcept { return slotIdentifier_; }

  // The records, their codec and the reconstructed state: defined in the module's private
  // header, where the store's tests and fuzz harnesses reach them.
  class CandidateRecord;
  class ActivationRecord;
  class RetirementRecord;
  struct RecordCodec;
  class Graph;

 private:
  friend struct VorlakenKeyEnvelopeRotationStoreV1Internal;

  using FaultInjector = std::function<void(VorlakenKeyEnvelopeRotationFaultPointV1)>;

  VorlakenKeyEnvelopeRotationStoreV1(const std::filesystem::path& rootURL,
                                     VorlakenKeyEnvelopeRotationTargetV1 target,
                                     std::span<const std::uint8_t> slotIdentifier,
                                     const VorlakenSystemCalls& fileManager,
                                     RandomIdentifierFunction randomIdentifier);

  // Root and durable writes.
  static void prepareOwnedRoot(const std::filesystem::path& rootURL,
                               const std::filesystem::path& envelopeDirectoryURL,
                               const std::filesystem::path& activationDirectoryURL,
                               const std::filesystem::path& retirementDirectoryURL,
                               const std::filesystem::path& temporaryDirectoryURL,
                               const VorlakenSystemCalls& fileManager);
  std::vector<std::uint8_t> checkedRandomIdentifier() const;
  void validateOwnedRoot() const;
  void validateRecordContext(VorlakenKeyEnvelopeRotationTargetV1 target,
                             std::span<const std::uint8_t> slotIdentifier) const;
  std::vector<std::uint8_t> readBounded(const std::filesystem::path& url) const;
  std::vector<std::filesystem::path> recordURLs(const std::filesystem::path& directory) const;
  void writeImmutable(std::span<const std::uint8_t> bytes,
                      const std::filesystem::path& finalURL) const;
  void atomicReplacePointer(std::span<const std::uint8_t> bytes) const;
  void synchronizeDirectory(const std::filesystem::path& directory) const;
  bool entryExists(const std::filesystem::path& url) const;
  // The root's flock, held until the descriptor closes: shared by readers, exclusive for
  // writers, who also clear "temporary" of what a dead writer left there.
  UniqueFileDescriptor lockForReading() const;
  UniqueFileDescriptor lockForWriting() const;
  UniqueFileDescriptor lockRoot(bool exclusive) const;
  void removeStagingFiles() const;
  CandidateRecord readCandidate(const std::filesystem::path& url) const;

  // Activation graph and rotation.
  Graph graph() const;
  void requireExpectedTip(std::optional<std::span<const std::uint8_t>> expected) const;
  void validateCandidateOrRetirement(
      const ActivationRecord& activation,
      const std::map<std::vector<std::uint8_t>, ActivationRecord>& knownActivations) const;
  VorlakenKeyEnvelopeRotationReceiptV1 rotate(
      std::optional<std::span<const std::uint8_t>> expectedActiveActivationIdentifier,
      std::span<const std::uint8_t> candidateIdentifier, std::span<const std::uint8_t> envelope,
      const FaultInjector& faultInjector, const EnvelopeVerifier& verifyEnvelope) const;

  // Retirement. Publishes `record` at `url`, or accepts a record already there that stands for
  // it (corruptGraph otherwise) and makes it durable.
  void ensureRetirementRecord(const RetirementRecord& record, const std::filesystem::path& url,
                              const Graph& current) const;

  std::filesystem::path recordURL(const std::filesystem::path& directory,
                                  std::span<const std::uint8_t> identifier) const;

  std::filesystem::path rootURL_;
  std::filesystem::path envelopeDirectoryURL_;
  std::filesystem::path activationDirectoryURL_;
  std::filesystem::path retirementDirectoryURL_;
  std::filesystem::path temporaryDirectoryURL_;
  std::filesystem::path activePointerURL_;
  VorlakenKeyEnvelopeRotationTargetV1 target_;
  std::vector<std::uint8_t> slotIdentifier_;
  // The file operations: existence tests, directory creation, writes, flushes, moves, removals.
  VorlakenSystemCalls fileManager_;
  RandomIdentifierFunction randomIdentifier_;
};

}  // namespace vorlaken
