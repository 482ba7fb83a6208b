// The exporter's entry points and its restore session: open, unlock, inspect, select and
// authenticate one snapshot again, and build what an export restores from.

#include "VorlakenRecoveryCore/recovery_exporter_v1.h"

#include <algorithm>
#include <new>
#include <optional>

#include "VorlakenPortableKeyEnvelope/backup_key_envelope_file_v1.h"
#include "VorlakenRecoveryCore/recovery_package_inspector_v1.h"

#include "recovery_exporter_v1_internal.h"
#include "recovery_package_inspector_v1_internal.h"
#include <sys/stat.h>

namespace vorlaken {

// The strings are stored text: exportStatusV1FromRawValue() searches for them and writeReport()
// writes them, so changing one changes what older documents mean.
std::string_view rawValue(VorlakenRecoveryExportStatusV1 status) noexcept {
  switch (status) {
    case VorlakenRecoveryExportStatusV1::completed:
      return "completed";
    case VorlakenRecoveryExportStatusV1::completedWithIssues:
      return "completed-with-issues";
  }
  // Reached only by a value outside both enumerators, which then reads as a run with issues rather
  // than as a clean one.
  return "completed-with-issues";
}

// Goes through rawValue() instead of keeping a second table, so the two directions cannot drift
// apart. A new status must also join the list in the loop, or its text would come back as nullopt.
// The match is exact, case included.
std::optional<VorlakenRecoveryExportStatusV1> exportStatusV1FromRawValue(
    std::string_view text) noexcept {
  for (const auto status : {VorlakenRecoveryExportStatusV1::completed,
                            VorlakenRecoveryExportStatusV1::completedWithIssues}) {
    if (rawValue(status) == text) {
      return status;
    }
  }
  return std::nullopt;
}

bool VorlakenRecoveryExportInterruption::request(int signalNumber) noexcept {
  // exchange() returns the earlier value, so only the first request records its signal. With
  // signal 2 followed by signal 15, signalNumber_ stays 2.
  if (!requested_.exchange(true)) {
    signalNumber_.store(signalNumber);
  }
  // Read after the request is set, and also for repeated requests, so each caller learns whether
  // staging is held or the result is already published at that moment.
  return holdingStaging_.load() || published_.load();
}

// The names are string literals, so the returned pointer stays valid for the whole run and nobody
// frees it. A code outside the enumerators gets the bare type name.
const char* VorlakenRecoveryRestoreMaterializationErrorV1::nameOf(Code code) noexcept {
  switch (code) {
    case Code::resourceNotFound:
      return "VorlakenRecoveryRestoreMaterializationErrorV1.resourceNotFound";
    case Code::payloadUnavailable:
      return "VorlakenRecoveryRestoreMaterializationErrorV1.payloadUnavailable";
    case Code::integrityFailure:
      return "VorlakenRecoveryRestoreMaterializationErrorV1.integrityFailure";
    case Code::outputWriteFailed:
      return "VorlakenRecoveryRestoreMaterializationErrorV1.outputWriteFailed";
  }
  return "VorlakenRecoveryRestoreMaterializationErrorV1";
}

namespace VorlakenRecoveryExporterV1 {

namespace {

namespace Inspector = VorlakenRecoveryPackageInspectorV1;
using Reader = VorlakenBackupKeyEnvelopeSetReaderV1;
using MaterializationError = VorlakenRecoveryRestoreMaterializationErrorV1;
using MaterializationCode = VorlakenRecoveryRestoreMaterializationErrorV1Code;

// restoreSession() refuses a selection of any other length as snapshotNotFound before it touches
// the package.
constexpr std::size_t commitIdentifierByteCount = 16;

// restoreSession() takes this apart: the reader, which took over the package, moves into the
// session state, and the root identity is copied beside it.
struct OpenedPackage {
  Reader reader;
  VorlakenFileIdentity root;
};

// The package and its envelope set, bound to each other, and the identity of the package's root.
// Why it failed is not reported.
OpenedPackage openPackage(const std::filesystem::path& packageURL) {
  try {
    auto package = VorlakenBackupPackageV1::openForReadOnlyRecovery(packageURL);
    // Taken right after the open, while the package is where it was found: the export recognises
    // the package by it later, under whatever name the package has by then.
    struct stat root {};
    // lstat() does not follow a final symbolic link, so a link standing where the package should
    // be is seen as a link and fails the directory test.
    if (::lstat(package.packageURL().c_str(), &root) != 0 || !S_ISDIR(root.st_mode)) {
      fail(ErrorCode::invalidPackage);
    }
    const auto read = VorlakenBackupKeyEnvelopeFileV1::readForRecovery(package);
    // Ties the two reads together: an envelope set that names another package is refused before
    // any credential is tried on it.
    if (read.envelopeSet().packageIdentifier() != package.header().packageIdentifier()) {
      fail(ErrorCode::invalidPackage);
    }
    // The package is moved only here, after its header and path have been used for the last time.
    return OpenedPackage{Reader(std::move(package), read.envelopeSet(), read.encodedSHA256()),
                         VorlakenFileIdentity::of(root)};
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the package, so it leaves unchanged instead of
    // becoming invalidPackage.
    throw;
  } catch (...) {
    // The fail() calls inside the try block land here too and come out with the same code.
    fail(ErrorCode::invalidPackage);
  }
}

// Returns the key that the chosen envelope yields. Apart from a lack of memory, every failure ends
// as unlockFailed, so a caller cannot tell a wrong credential from an envelope that would not
// open.
SecretKey32 unlock(const Reader& reader, const Credential& credential) {
  try {
    switch (credential.kind) {
      case Credential::Kind::backupPassphrase:
        return reader.openWithBackupPassphrase(credential.bytes);
      case Credential::Kind::recoveryKey:
        return reader.openWithRecoveryKey(credential.bytes);
    }
  } catch (const std::bad_alloc&) {
    // Argon2id could not have its memory: that says nothing about the credential.
    throw;
  } catch (...) {
  }
  // Reached when an exception was swallowed above, and also for a credential kind that matches
  // neither case.
  fail(ErrorCode::unlockFailed);
}

// Tells the inspector which factor opened the package. The switch has to stay in step with the one
// in unlock(); the last return serves only values outside the enumerators.
VorlakenRecoveryPortableFactorV1 factorOf(const Credential& credential) noexcept {
  switch (credential.kind) {
    case Credential::Kind::backupPassphrase:
      return VorlakenRecoveryPortableFactorV1::backupPassphrase;
    case Credential::Kind::recoveryKey:
      return VorlakenRecoveryPortableFactorV1::recoveryKey;
  }
  return VorlakenRecoveryPortableFactorV1::backupPassphrase;
}

// Runs one inspector call and hands back its result by value, turning what it throws into the
// exporter's own error. bad_alloc needs its own handler because mappedInspectionError() would
// otherwise report it as integrityFailure.
template <typename Step>
auto inspectorStep(const Step& step) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    throw mappedInspectionError(std::current_exception());
  }
}

VorlakenRecoveryExportResultV1 exportSnapshot(
    const std::filesystem::path& packageURL, const Credential& credential,
    std::span<const std::uint8_t> selectedCommitIdentifier,
    const std::filesystem::path& destinationURL,
    std::optional<VorlakenRecoveryExportFaultPointV1> faultPoint,
    VorlakenRecoveryExportInterruption* interruption, const VorlakenWorkerPool& pool) {
  // Checked before the package is opened, so an unusable destination fails without the cost of
  // deriving a key or inspecting the package.
  const auto destination = standardizedDestination(destinationURL);
  if (!destination) {
    fail(ErrorCode::destinationUnavailable);
  }
  // The session zeroes its key when it goes out of scope, whether writing returns or throws.
  const RestoreSession session =
      restoreSession(packageURL, credential, selectedCommitIdentifier, pool);
  // State and key are borrowed from the session, which therefore has to live until writeExport()
  // has returned.
  const auto& state = RestoreSessionAccess::state(session);
  return writeExport(*destination, state.reader, state.packageRoot,
                     RestoreSessionAccess::bpmk(session), state.selected, state.model, state.plan,
                     faultPoint, interruption, pool);
}

[[noreturn]] void failMaterialization(MaterializationCode code) {
  throw MaterializationError(code);
}

// An absolute path naming an entry by a last component of its own.
bool isPlainFileTarget(const std::filesystem::path& target) {
  // "/out/a.jpg" passes. "out/a.jpg" fails for being relative, and "/out/" fails because its last
  // component is empty.
  if (!target.is_absolute() || !target.has_filename()) {
    return false;
  }
  const auto name = target.filename();
  // has_filename() counts "." and ".." as names, yet they stand for directories, so "/out/.." has
  // to be refused here.
  return name != "." && name != "..";
}

}  // namespace

// Rethrows the stored exception to get its type back, so the pointer must not be null. Several
// inspector codes can share one exporter code, and anything that is not an inspector error counts
// as integrityFailure.
Error mappedInspectionError(const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const VorlakenRecoveryPackageInspectorV1Error& inspectorError) {
    using InspectorCode = VorlakenRecoveryPackageInspectorV1ErrorCode;
    switch (inspectorError.code()) {
      case InspectorCode::invalidPackage:
      case InspectorCode::packageUnavailable:
        return Error(ErrorCode::invalidPackage);
      case InspectorCode::unlockFailed:
        return Error(ErrorCode::unlockFailed);
      case InspectorCode::resourceLimitExceeded:
        return Error(ErrorCode::resourceLimitExceeded);
      case InspectorCode::integrityFailure:
        return Error(ErrorCode::integrityFailure);
    }
    return Error(ErrorCode::integrityFailure);
  } catch (...) {
    return Error(ErrorCode::integrityFailure);
  }
}

// Compares two results obtained separately for one commit: the preflight from the inspection of
// the whole package and the snapshot authenticated again for the export. A difference in any of
// the six values stops the session, so what was listed is also what gets restored.
void requireAgreement(const VorlakenRecoveryAuthenticatedSnapshotV1& selected,
                      const VorlakenRecoverySnapshotPreflightV1& preflight) {
  const auto& snapshot = selected.snapshot();
  if (selected.authenticatedCommit().commit().identifier() != preflight.commitIdentifier() ||
      snapshot.identifier() != preflight.snapshotIdentifier() ||
      snapshot.createdAtUTCMilliseconds() != preflight.createdAtUTCMilliseconds() ||
      !(snapshot.counts() == preflight.counts()) ||
      snapshot.logicalPlaintextByteCount() != preflight.logicalPlaintextByteCount() ||
      snapshot.encryptedPayloadByteCount() != preflight.encryptedPayloadByteCount()) {
    fail(ErrorCode::integrityFailure);
  }
}

// Works on the text of the path alone and never asks the file system. A path that normalising
// would change is refused instead of being quietly redirected.
std::optional<std::filesystem::path> standardizedDestination(
    const std::filesystem::path& destinationURL) {
  if (!destinationURL.is_absolute()) {
    return std::nullopt;
  }
  auto destination = destinationURL;
  // A trailing separator leaves an empty last component: "/exports/new/" becomes "/exports/new".
  // The root itself is left alone, since it has no name to fall back to.
  if (!destination.has_filename() && destination != destination.root_path()) {
    destination = destination.parent_path();
  }
  // Compared element by element: "." and ".." components make a difference, repeated
  // separators do not.
  const auto normal = destination.lexically_normal();
  // "/exports/./new" normalises to "/exports/new", which has one element fewer, so it is refused.
  // "/exports//new" has the same elements and passes.
  if (normal != destination) {
    return std::nullopt;
  }
  return normal;
}

// Opens, unlocks, inspects, selects and authenticates in that order, each step needing the one
// before it. A session is returned only when all of them and the availability check have
// succeeded.
RestoreSession restoreSession(const std::filesystem::path& packageURL, const Credential& credential,
                              std::span<const std::uint8_t> selectedCommitIdentifier,
                              const VorlakenWorkerPool& pool) {
  if (selectedCommitIdentifier.size() != commitIdentifierByteCount) {
    fail(ErrorCode::snapshotNotFound);
  }
  OpenedPackage opened = openPackage(packageURL);
  Reader& reader = opened.reader;
  // From here on the key zeroes itself on every path: on failure when this scope unwinds, on
  // success when the session that takes it over is released.
  SecretKey32 bpmk = unlock(reader, credential);

  // Inspects the package with the key just obtained; the selection is then looked up only among
  // the snapshots this reports as authenticated.
  const auto inspection = inspectorStep([&] {
    return Inspector::inspectPackage(reader.package(),
                                     reader.envelopeSet().libraryDomainIdentifier(),
                                     reader.envelopeSetSHA256(), bpmk.bytes(), factorOf(credential),
                                     VorlakenRecoveryInspectionLimitsV1::production, pool);
  });
  const auto& snapshots = inspection.authenticatedSnapshots();
  const auto preflight = std::find_if(snapshots.begin(), snapshots.end(), [&](const auto& s) {
    return std::ranges::equal(s.commitIdentifier(), selectedCommitIdentifier);
  });
  if (preflight == snapshots.end()) {
    fail(ErrorCode::snapshotNotFound);
  }
  auto selected = inspectorStep([&] {
    return Inspector::authenticatedSnapshot(selectedCommitIdentifier, reader, bpmk.bytes());
  });
  requireAgreement(selected, *preflight);

  // Copied out before the reader is moved into the state below; after that move the local reader
  // must not be asked for them.
  auto packageIdentifier = reader.package().header().packageIdentifier();
  auto libraryDomainIdentifier = reader.envelopeSet().libraryDomainIdentifier();
  // The state lives on the heap, so moving a session passes on a pointer and leaves the records,
  // the model and the plan where they are.
  auto state = std::make_unique<RestoreSession::State>(RestoreSession::State{
      .preflight = *preflight,
      .packageIdentifier = std::move(packageIdentifier),
      .libraryDomainIdentifier = std::move(libraryDomainIdentifier),
      .reader = std::move(reader),
      .packageRoot = opened.root,
      .selected = std::move(selected),
      .model = {},
      .plan = {},
      .availability = {},
  });
  // Built over the records where the session keeps them, which never move from here on.
  state->model = exportModel(state->selected.records());
  // The plan needs the finished model and the availability needs the plan. The package is reached
  // through the state because the local reader has been moved from.
  state->plan = resourcePlan(state->model);
  state->availability =
      payloadAvailability(state->plan, state->reader.package(), /*interruption=*/nullptr, pool);
  return RestoreSessionAccess::make(std::move(bpmk), std::move(state));
}

VorlakenRecoveryExportResultV1 exportWithBackupPassphrase(
    const std::filesystem::path& packageURL, std::span<const std::uint8_t> passphrase,
    std::span<const std::uint8_t> selectedCommitIdentifier,
    const std::filesystem::path& destinationURL, VorlakenRecoveryExportInterruption* interruption) {
  return exportSnapshot(packageURL, Credential{Credential::Kind::backupPassphrase, passphrase},
                        selectedCommitIdentifier, destinationURL, std::nullopt, interruption,
                        payloadFilePool());
}

VorlakenRecoveryExportResultV1 exportWithRecoveryKey(
    const std::filesystem::path& packageURL, std::span<const std::uint8_t> recoveryKey,
    std::span<const std::uint8_t> selectedCommitIdentifier,
    const std::filesystem::path& destinationURL, VorlakenRecoveryExportInterruption* interruption) {
  return exportSnapshot(packageURL, Credential{Credential::Kind::recoveryKey, recoveryKey},
                        selectedCommitIdentifier, destinationURL, std::nullopt, interruption,
                        payloadFilePool());
}

// The type of the last argument picks this overload: a fault point comes here, a pointer goes to
// the one above. No interruption is passed on this way.
VorlakenRecoveryExportResultV1 exportWithRecoveryKey(
    const std::filesystem::path& packageURL, std::span<const std::uint8_t> recoveryKey,
    std::span<const std::uint8_t> selectedCommitIdentifier,
    const std::filesystem::path& destinationURL, VorlakenRecoveryExportFaultPointV1 faultPoint) {
  return exportSnapshot(packageURL, Credential{Credential::Kind::recoveryKey, recoveryKey},
                        selectedCommitIdentifier, destinationURL, faultPoint, nullptr,
                        payloadFilePool());
}

// Writes no file. The session returned holds the key and the plan, and the caller then fetches
// resources one at a time with materializeResource().
RestoreSession restoreSessionWithBackupPassphrase(
    const std::filesystem::path& packageURL, std::span<const std::uint8_t> passphrase,
    std::span<const std::uint8_t> selectedCommitIdentifier) {
  return restoreSession(packageURL, Credential{Credential::Kind::backupPassphrase, passphrase},
                        selectedCommitIdentifier, payloadFilePool());
}

RestoreSession restoreSessionWithRecoveryKey(
    const std::filesystem::path& packageURL, std::span<const std::uint8_t> recoveryKey,
    std::span<const std::uint8_t> selectedCommitIdentifier) {
  return restoreSession(packageURL, Credential{Credential::Kind::recoveryKey, recoveryKey},
                        selectedCommitIdentifier, payloadFilePool());
}

// The state must not be null, because the accessors dereference it without a check.
RestoreSession::RestoreSession(SecretKey32 bpmk, std::unique_ptr<State> state) noexcept
    : bpmk_(std::move(bpmk)), state_(std::move(state)) {}

// Moving leaves the other session with a null state_. It may then be destroyed or assigned to, but
// its accessors and materializeResource() must not be called.
RestoreSession::RestoreSession(RestoreSession&& other) noexcept = default;
RestoreSession& RestoreSession::operator=(RestoreSession&& other) noexcept = default;

// A destructor's body runs before the members are destroyed, so this order holds however they are
// declared.
RestoreSession::~RestoreSession() {
  // The key first, before anything else of the session goes.
  bpmk_.wipe();
}

// The reference points into the heap state, so it survives a move of the session and ends with the
// state.
const VorlakenRecoverySnapshotPreflightV1& RestoreSession::preflight() const noexcept {
  return state_->preflight;
}
const std::vector<std::uint8_t>& RestoreSession::packageIdentifier() const noexcept {
  return state_->packageIdentifier;
}
const std::vector<std::uint8_t>& RestoreSession::libraryDomainIdentifier() const noexcept {
  return state_->libraryDomainIdentifier;
}
const std::vector<VorlakenBackupManifestRecordV1>& RestoreSession::records() const noexcept {
  return state_->selected.records();
}
// Holds the same bytes the caller selected: the preflight was found by them and requireAgreement()
// matched the commit to the preflight.
const std::vector<std::uint8_t>& RestoreSession::selectedCommitIdentifier() const noexcept {
  return state_->selected.authenticatedCommit().commit().identifier();
}
const std::vector<std::uint8_t>& RestoreSession::selectedSnapshotIdentifier() const noexcept {
  return state_->selected.snapshot().identifier();
}
const std::vector<std::uint8_t>& RestoreSession::requiredPayloadSetSHA256() const noexcept {
  return state_->selected.snapshot().requiredPayloadSetSHA256();
}

// Restores one planned resource to a path the caller chooses and checks its digest against the
// record. An unusable target, an empty plan and an unknown identifier are all reported as
// resourceNotFound.
VorlakenRecoveryRestoreMaterializedResourceV1 RestoreSession::materializeResource(
    std::span<const std::uint8_t> identifier, const std::filesystem::path& target) const {
  const auto& plan = state_->plan;
  if (!isPlainFileTarget(target) || plan.empty()) {
    failMaterialization(MaterializationCode::resourceNotFound);
  }
  const auto planned = std::find_if(plan.begin(), plan.end(), [&](const PlannedResource& p) {
    return std::ranges::equal(p.resource->identifier(), identifier);
  });
  if (planned == plan.end()) {
    failMaterialization(MaterializationCode::resourceNotFound);
  }
  // A copy, because the session's plan must keep the path meant for a full export. For
  // "/out/a.jpg" the directory passed to recover() is "/out" and the relative path is "a.jpg".
  PlannedResource toTarget = *planned;
  toTarget.relativePath = target.filename().string();

  ResourceOutcome outcome;
  try {
    outcome = recover(toTarget, target.parent_path(), state_->reader.package(),
                      state_->libraryDomainIdentifier, bpmk_.bytes(), state_->model.payloadKeys,
                      state_->availability);
  } catch (const Error& error) {
    // Only a failed write keeps its meaning, since the caller can act on it; other exporter errors
    // are folded into integrityFailure.
    failMaterialization(error.code() == ErrorCode::outputWriteFailed
                            ? MaterializationCode::outputWriteFailed
                            : MaterializationCode::integrityFailure);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    failMaterialization(MaterializationCode::integrityFailure);
  }
  const auto& resource = *planned->resource;
  // The digest is dereferenced only after isRecovered() has held, so the order of the two tests
  // matters. A file whose digest differs from the recorded one counts as unavailable.
  if (!outcome.isRecovered() ||
      !std::ranges::equal(*outcome.recoveredSHA256, resource.plaintextSHA256())) {
    failMaterialization(MaterializationCode::payloadUnavailable);
  }
  // The byte count is the recorded one, not a measurement; the digest was just found equal to the
  // record.
  return VorlakenRecoveryRestoreMaterializedResourceV1{resource.plaintextByteCount(),
                                                       *outcome.recoveredSHA256};
}

}  // namespace VorlakenRecoveryExporterV1

}  // namespace vorlaken
