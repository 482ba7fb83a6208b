#include "VorlakenRecoveryApp/recovery_view_model.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>
#include <variant>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "VorlakenLocalization/strings.h"
#include "VorlakenRecoveryApp/recovery_presentation.h"
#include "VorlakenRecoveryAppSupport/recovery_export_staging.h"
#include "VorlakenRecoveryAppSupport/recovery_uuid.h"

namespace vorlaken {

namespace {

using Factor = VorlakenRecoveryAppFactor;
using Kind = VorlakenRecoveryFailureKind;

constexpr std::string_view inspectionSchemaIdentifier = "com.vorlaken.recovery.cli-inspection.v1";
constexpr std::string_view backupFormatIdentifier = "com.vorlaken.backup.v1";
constexpr std::string_view exportSchemaIdentifier = "com.vorlaken.recovery.cli-export.v1";
constexpr std::string_view packageExtension = ".vorlaken";
constexpr std::string_view proposedDestinationName = "Vorlaken Recovered";
// The title over the explanation of a program or folder that others could change. Like the
// explanation it is built in: the string tables are in the same folders, refused with them.
constexpr std::string_view untrustedToolTitle = "Vorlaken Recovery can’t work safely here";

// Inspections and exports run as long as they need: a large healthy library takes longer than
// any fixed limit would allow, and the person can cancel at any moment.
const std::chrono::duration<double> noTimeLimit{std::numeric_limits<double>::infinity()};

// The path as the journey keeps it: absolute, without "." and ".." steps or a trailing
// separator. Absolute also keeps a name that starts with "-" from reading as an option of
// `vorlaken-recovery`.
std::filesystem::path standardized(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::path absolute =
      path.is_absolute() ? path : std::filesystem::absolute(path, ignored);
  if (absolute.empty()) {
    absolute = path;
  }
  std::filesystem::path normal = absolute.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) {
    normal = normal.parent_path();
  }
  return normal;
}

bool hasPackageExtension(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return extension == packageExtension;
}

// Whether nothing is left of the UTF-8 `bytes` once white space and line breaks are trimmed from
// both ends: every character has Unicode's White_Space property (the no-break and ideographic
// spaces and the line and paragraph separators as well as the ASCII ones). A byte that is not
// UTF-8 is not white space.
bool isBlank(std::span<const std::uint8_t> bytes) {
  // ICU counts in 32 bits; nothing that long is typed, and the tool refuses it anyway.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return false;
  }
  const std::uint8_t* const utf8 = bytes.data();
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t offset = 0;
  while (offset < length) {
    UChar32 character = 0;
    U8_NEXT(utf8, offset, length, character);
    if (character < 0 || !u_isUWhiteSpace(character)) {
      return false;
    }
  }
  return true;
}

struct TitleAndBody {
  LocalizedStringResource title;
  LocalizedStringResource body;
};

TitleAndBody textsOf(Kind kind) {
  switch (kind) {
    case Kind::cancelled:
      return {VorlakenStrings::recoveryFailureCancelledTitle(),
              VorlakenStrings::recoveryFailureCancelledBody()};
    case Kind::wrongPassphrase:
      return {VorlakenStrings::recoveryFailureWrongPassphraseTitle(),
              VorlakenStrings::recoveryFailureWrongPassphraseBody()};
    case Kind::wrongRecoveryKey:
      return {VorlakenStrings::recoveryFailureWrongKeyTitle(),
              VorlakenStrings::recoveryFailureWrongKeyBody()};
    case Kind::invalidPackage:
      return {VorlakenStrings::recoveryFailureInvalidPackageTitle(),
              VorlakenStrings::recoveryFailureInvalidPackageBody()};
    case Kind::packageUnavailable:
      return {VorlakenStrings::recoveryFailureUnavailableTitle(),
              VorlakenStrings::recoveryFailureUnavailableBody()};
    case Kind::integrityFailure:
      return {VorlakenStrings::recoveryFailureIntegrityTitle(),
              VorlakenStrings::recoveryFailureIntegrityBody()};
    case Kind::destinationExists:
    case Kind::destinationUnavailable:
      return {VorlakenStrings::filesExportDestinationUnavailableTitle(),
              VorlakenStrings::filesExportDestinationUnavailableBody()};
    case Kind::generic:
      break;
  }
  return {VorlakenStrings::recoveryFailureGenericTitle(),
          VorlakenStrings::recoveryFailureGenericBody()};
}

}  // namespace

// The handle of one inspection or export. The interface thread cancels it; its work looks at it
// on the worker thread and again on the interface thread before applying anything.
struct RecoveryViewModel::OperationTask {
  std::stop_source stop;

  bool cancelled() const noexcept { return stop.stop_requested(); }

  // Whether work of the task may be running on the worker thread, a child among it: from when
  // the interface thread hands a piece of work over until that piece has ended on the worker.
  void beginWork() {
    const std::lock_guard lock(mutex_);
    working_ = true;
  }
  void endWork() {
    const std::lock_guard lock(mutex_);
    working_ = false;
  }
  bool working() const {
    const std::lock_guard lock(mutex_);
    return working_;
  }

 private:
  // Lock over working_, which the worker thread ends and the interface thread reads.
  mutable std::mutex mutex_;
  bool working_ = false;
};

// What one run of the tool gave: its result, or what it threw; and for an export whose child was
// killed before it could remove its staging directory, that directory when it could not be
// removed either.
struct RecoveryViewModel::RunOutcome {
  std::variant<VorlakenRecoveryProcessResult, std::exception_ptr> value;
  std::vector<std::filesystem::path> leftovers;
};

bool RecoveryViewModel::isBusy(Phase phase) noexcept {
  return phase == Phase::preparingPackage || phase == Phase::inspecting ||
         phase == Phase::exporting;
}

std::shared_ptr<RecoveryViewModel> RecoveryViewModel::create(
    std::shared_ptr<RecoveryToolRunner> runner, Services services,
    std::optional<VorlakenRecoveryTrustRefusal> toolRefusal) {
  return std::shared_ptr<RecoveryViewModel>(
      new RecoveryViewModel(std::move(runner), std::move(services), std::move(toolRefusal)));
}

RecoveryViewModel::RecoveryViewModel(std::shared_ptr<RecoveryToolRunner> runner, Services services,
                                     std::optional<VorlakenRecoveryTrustRefusal> toolRefusal)
    : runner_(std::move(runner)),
      services_([&services] {
        if (!services.fileProbe) {
          services.fileProbe = std::make_shared<RecoveryLocalFileProbe>();
        }
        if (!services.packagePreparer) {
          services.packagePreparer = std::make_shared<RecoveryLocalPackagePreparer>();
        }
        return std::move(services);
      }()),
      toolRefusal_(std::move(toolRefusal)) {
  if (!runner_) {
    showToolUnavailable();
  }
}

RecoveryViewModel::~RecoveryViewModel() {
  cancelTask();
  // The model goes with the program. A child that a failing drive holds in the kernel even after
  // its kill is not waited for: its staging directory is removed while it hangs, and the program
  // ends.
  if (runner_) {
    runner_->abandonCurrentOperation();
  }
  dropCredential();
}

void RecoveryViewModel::setChangeHandler(std::function<void()> handler) {
  onChange_ = std::move(handler);
}

void RecoveryViewModel::changed() {
  if (onChange_) {
    onChange_();
  }
}

bool RecoveryViewModel::holdsCredential() const {
  return credentialSession_ && credentialSession_->containsCredential(credentialSession_->factor());
}

bool RecoveryViewModel::canInspect() const {
  return packageURL_.has_value() && !isBlank(credential_.bytes()) && !isBusy(phase_);
}

bool RecoveryViewModel::canExport() const {
  // The held credential unlocked the shown inspection, whatever the picker says now: a change of
  // the picker applies to the next inspection, never to this export.
  return inspection_.has_value() && selectedSnapshotCode_.has_value() && holdsCredential() &&
         !isBusy(phase_);
}

void RecoveryViewModel::setFactor(Factor factor) {
  // What was typed for one factor is never sent as the other.
  if (factor != factor_) {
    credential_ = VorlakenRecoverySecretBuffer(0);
  }
  factor_ = factor;
  changed();
}

void RecoveryViewModel::setCredential(std::span<const std::uint8_t> utf8) {
  credential_ = VorlakenRecoverySecretBuffer::copyOf(utf8);
  changed();
}

void RecoveryViewModel::selectSnapshot(const std::string& selectionCode) {
  if (isBusy(phase_)) {
    return;
  }
  selectedSnapshotCode_ = selectionCode;
  changed();
}

void RecoveryViewModel::dismissError() {
  presentedError_.reset();
  changed();
}

void RecoveryViewModel::chooseBackup() {
  if (isBusy(phase_)) {
    return;
  }
  const std::string action =
      VorlakenStrings::localized(VorlakenStrings::recoveryChoosePackageAction());
  RecoveryOpenPanelRequest request;
  request.title = action;
  request.prompt = action;
  const std::optional<std::filesystem::path> chosen = services_.fileChooser->chooseItem(request);
  if (!chosen) {
    return;
  }
  acceptPackage(*chosen);
}

void RecoveryViewModel::openPackage(const std::filesystem::path& packageURL) {
  if (isBusy(phase_)) {
    return;
  }
  acceptPackage(packageURL);
}

void RecoveryViewModel::acceptPackage(const std::filesystem::path& packageURL) {
  const std::filesystem::path package = standardized(packageURL);
  // The extension is tested before anything is asked of the file system.
  if (!hasPackageExtension(package) || !services_.fileProbe->isDirectory(package)) {
    showAlert(Kind::invalidPackage);
    changed();
    return;
  }
  packageURL_ = package;
  inspection_.reset();
  selectedSnapshotCode_.reset();
  destinationURL_.reset();
  exportResult_.reset();
  progress_.reset();
  credential_ = VorlakenRecoverySecretBuffer(0);
  dropCredential();
  stopped_ = false;
  phase_ = Phase::chooseBackup;
  // Without the program the package can not be checked: saying so now spares the person a
  // credential typed for nothing.
  if (runner_) {
    presentedError_.reset();
  } else {
    showToolUnavailable();
  }
  ++credentialRequests_;
  changed();
}

void RecoveryViewModel::inspectBackup() {
  if (!packageURL_ || !canInspect()) {
    return;
  }
  if (!runner_) {
    showToolUnavailable();
    changed();
    return;
  }
  const Factor factor = factor_;
  // The field's bytes move out of the model at once, so the field empties with the next change.
  VorlakenRecoverySecretBuffer typed = std::move(credential_);
  credential_ = VorlakenRecoverySecretBuffer(0);
  dropCredential();
  credentialSession_ = std::make_shared<VorlakenRecoveryCredentialSession>(factor, typed.bytes());
  typed.wipe();
  presentedError_.reset();
  progress_.reset();
  stopped_ = false;
  phase_ = Phase::preparingPackage;
  cancelTask();
  startInspectionTask(*packageURL_, factor, credentialSession_);
  changed();
}

void RecoveryViewModel::chooseDestinationAndExport() {
  if (!packageURL_ || !selectedSnapshotCode_ || !runner_ || !canExport()) {
    return;
  }
  RecoverySavePanelRequest request;
  request.title = VorlakenStrings::localized(VorlakenStrings::filesExportChooseDestination());
  request.prompt = VorlakenStrings::localized(VorlakenStrings::filesExportStart());
  request.nameFieldStringValue = std::string(proposedDestinationName);
  request.canCreateDirectories = true;
  const std::optional<std::filesystem::path> chosen =
      services_.fileChooser->chooseNewLocation(request);
  if (!chosen) {
    return;
  }
  const std::filesystem::path destination = standardized(*chosen);
  if (services_.fileProbe->exists(destination)) {
    showAlert(VorlakenStrings::filesExportDestinationUnavailableTitle(),
              VorlakenStrings::filesExportDestinationUnavailableBody());
    changed();
    return;
  }
  const std::shared_ptr<VorlakenRecoveryCredentialSession> session = credentialSession_;
  if (!session) {
    return;
  }
  destinationURL_ = destination;
  presentedError_.reset();
  stopped_ = false;
  phase_ = Phase::exporting;
  cancelTask();
  startExportTask(*packageURL_, *selectedSnapshotCode_, destination, session->factor(), session);
  changed();
}

void RecoveryViewModel::openRecoveredFolder() {
  if (!destinationURL_) {
    return;
  }
  const std::weak_ptr<RecoveryViewModel> weak = weak_from_this();
  const std::uint64_t completion = completedExports_;
  services_.fileRevealer->reveal(*destinationURL_, [weak, completion](bool shown) {
    const std::shared_ptr<RecoveryViewModel> model = weak.lock();
    // An answer that comes after the journey moved on belongs to a screen no longer shown.
    if (shown || !model || model->phase_ != Phase::complete ||
        model->completedExports_ != completion) {
      return;
    }
    model->showAlert(VorlakenStrings::recoveryShowFolderFailedTitle(),
                     VorlakenStrings::recoveryShowFolderFailedBody());
    model->changed();
  });
}

void RecoveryViewModel::startAgain() {
  cancelTask();
  if (runner_) {
    runner_->cancelCurrentOperation();
  }
  packageURL_.reset();
  inspection_.reset();
  selectedSnapshotCode_.reset();
  destinationURL_.reset();
  exportResult_.reset();
  progress_.reset();
  credential_ = VorlakenRecoverySecretBuffer(0);
  dropCredential();
  presentedError_.reset();
  phase_ = Phase::chooseBackup;
  cancelPending_ = false;
  stopped_ = false;
  changed();
}

void RecoveryViewModel::cancelOperation() {
  cancelTask();
  if (runner_) {
    runner_->cancelCurrentOperation();
  }
  if (!inspection_) {
    dropCredential();
  }
  // A child asked to end may take the runner's grace period to go. Until it has, the window
  // stays busy and starts nothing new: another inspection would only wait behind it unseen.
  if (isBusy(phase_) && operationTask_ && operationTask_->working()) {
    cancelPending_ = true;
    changed();
    return;
  }
  finishCancel();
}

void RecoveryViewModel::finishCancel() {
  cancelPending_ = false;
  stopped_ = isBusy(phase_);
  progress_.reset();
  // A preparation or inspection cancelled before any inspection was accepted: the credential must
  // be typed again.
  if (!inspection_ && (phase_ == Phase::preparingPackage || phase_ == Phase::inspecting)) {
    askForCredentialAgain();
  }
  phase_ = inspection_ ? Phase::snapshots : Phase::chooseBackup;
  changed();
}

void RecoveryViewModel::cancelledTaskEnded(const std::shared_ptr<OperationTask>& task) {
  if (cancelPending_ && task == operationTask_) {
    finishCancel();
  }
}

void RecoveryViewModel::showLeftovers(const std::vector<std::filesystem::path>& leftovers) {
  // The paths go on lines of their own after the text, set apart from right-to-left text.
  const bool rightToLeft = VorlakenStrings::currentFormattingLocale().isRightToLeft();
  std::string body = VorlakenStrings::localized(VorlakenStrings::recoveryStagingLeftBehindBody());
  for (const std::filesystem::path& leftover : leftovers) {
    body += "\n\n" + isolatedFileName(leftover.string(), rightToLeft);
  }
  presentedError_ = PresentedError{
      VorlakenRecoveryUUID::random(),
      VorlakenStrings::localized(VorlakenStrings::recoveryStagingLeftBehindTitle()), body};
  changed();
}

std::string RecoveryViewModel::formattedPercent(double fraction) {
  return VorlakenStrings::formattedPercent(fraction, VorlakenStrings::currentFormattingLocale());
}

std::string RecoveryViewModel::formattedDate(std::int64_t milliseconds) {
  const std::chrono::system_clock::time_point date{std::chrono::milliseconds(milliseconds)};
  return VorlakenStrings::formattedDateTime(date, VorlakenStrings::currentFormattingLocale());
}

void RecoveryViewModel::dropCredential() noexcept {
  if (credentialSession_) {
    credentialSession_->invalidate();
    credentialSession_.reset();
  }
}

void RecoveryViewModel::askForCredentialAgain() {
  // The field stays editable while the credential is checked, but what is typed meanwhile was
  // never sent: kept, it would be taken for the start of the next attempt.
  credential_ = VorlakenRecoverySecretBuffer(0);
  ++credentialRequests_;
}

void RecoveryViewModel::cancelTask() noexcept {
  if (operationTask_) {
    operationTask_->stop.request_stop();
  }
}

void RecoveryViewModel::showAlert(Kind kind) {
  const TitleAndBody texts = textsOf(kind);
  showAlert(texts.title, texts.body);
}

void RecoveryViewModel::showToolUnavailable() {
  if (toolRefusal_ && toolRefusal_->concernsTrust()) {
    presentedError_ = PresentedError{VorlakenRecoveryUUID::random(),
                                     std::string(untrustedToolTitle), toolRefusal_->explanation()};
    return;
  }
  showAlert(Kind::generic);
}

void RecoveryViewModel::showAlert(const LocalizedStringResource& title,
                                  const LocalizedStringResource& body) {
  presentedError_ =
      PresentedError{VorlakenRecoveryUUID::random(), VorlakenStrings::localized(title),
                     VorlakenStrings::localized(body)};
}

void RecoveryViewModel::startInspectionTask(
    const std::filesystem::path& packageURL, Factor factor,
    std::shared_ptr<VorlakenRecoveryCredentialSession> session) {
  auto task = std::make_shared<OperationTask>();
  operationTask_ = task;
  const std::weak_ptr<RecoveryViewModel> weak = weak_from_this();
  // The scheduler outlives every piece of its own work, so the work may keep a plain pointer.
  RecoveryTaskScheduler* const scheduler = services_.scheduler.get();
  const std::shared_ptr<RecoveryPackagePreparer> preparer = services_.packagePreparer;
  task->beginWork();
  scheduler->runInBackground(
      [weak, task, scheduler, preparer, packageURL, factor, session = std::move(session)] {
        const auto onProgress = [weak, task, scheduler](std::optional<double> value) {
          scheduler->postToInterface([weak, task, value] {
            const std::shared_ptr<RecoveryViewModel> model = weak.lock();
            // A cancelled task's late report would otherwise land on the next task's progress row.
            if (model && !task->cancelled()) {
              model->progress_ = value;
              model->changed();
            }
          });
        };
        std::exception_ptr failure;
        try {
          preparer->prepareForRead(packageURL, onProgress, task->stop.get_token());
        } catch (...) {
          failure = std::current_exception();
        }
        task->endWork();
        scheduler->postToInterface([weak, task, packageURL, factor, session, failure] {
          const std::shared_ptr<RecoveryViewModel> model = weak.lock();
          if (!model) {
            return;
          }
          if (task->cancelled()) {
            model->cancelledTaskEnded(task);
            return;
          }
          if (failure) {
            model->failInspection(failure);
            return;
          }
          model->runInspection(task, packageURL, factor, session);
        });
      });
}

void RecoveryViewModel::runInspection(
    const std::shared_ptr<OperationTask>& task, const std::filesystem::path& packageURL,
    Factor factor, const std::shared_ptr<VorlakenRecoveryCredentialSession>& session) {
  progress_ = 1.0;
  phase_ = Phase::inspecting;
  changed();
  runOffInterface(
      task,
      {"inspect", packageURL.string(), std::string(factor.commandFlag()), "--credential-stdin"},
      session, factor, [factor](RecoveryViewModel& model, const RunOutcome& outcome) {
        if (const auto* error = std::get_if<std::exception_ptr>(&outcome.value)) {
          model.failInspection(*error);
        } else {
          model.applyInspectionResult(std::get<VorlakenRecoveryProcessResult>(outcome.value),
                                      factor);
        }
      });
}

void RecoveryViewModel::startExportTask(
    const std::filesystem::path& packageURL, const std::string& snapshotCode,
    const std::filesystem::path& destinationURL, Factor factor,
    std::shared_ptr<VorlakenRecoveryCredentialSession> session) {
  auto task = std::make_shared<OperationTask>();
  operationTask_ = task;
  runOffInterface(
      task,
      {"export", packageURL.string(), "--snapshot", snapshotCode, "--destination",
       destinationURL.string(), std::string(factor.commandFlag()), "--credential-stdin"},
      std::move(session), factor,
      [factor](RecoveryViewModel& model, const RunOutcome& outcome) {
        if (const auto* error = std::get_if<std::exception_ptr>(&outcome.value)) {
          // The credential stays held, so the export can be tried again at once.
          model.phase_ = Phase::snapshots;
          model.showAlert(failureKind(*error));
          model.changed();
        } else {
          model.applyExportResult(std::get<VorlakenRecoveryProcessResult>(outcome.value), factor);
        }
      },
      destinationURL);
}

void RecoveryViewModel::runOffInterface(
    const std::shared_ptr<OperationTask>& task, std::vector<std::string> arguments,
    std::shared_ptr<VorlakenRecoveryCredentialSession> session, Factor factor,
    std::function<void(RecoveryViewModel&, const RunOutcome&)> finish,
    std::optional<std::filesystem::path> exportDestination) {
  const std::weak_ptr<RecoveryViewModel> weak = weak_from_this();
  RecoveryTaskScheduler* const scheduler = services_.scheduler.get();
  const std::shared_ptr<RecoveryProgressCount> progress = services_.cleanupProgress;
  task->beginWork();
  scheduler->runInBackground([weak, task, scheduler, runner = runner_,
                              arguments = std::move(arguments), session = std::move(session),
                              factor, finish = std::move(finish),
                              exportDestination = std::move(exportDestination), progress] {
    const auto advance = [&progress] {
      if (progress) {
        progress->advance();
      }
    };
    auto outcome = std::make_shared<RunOutcome>();
    // For an export: told by the run which staging directory the child made and how it ended.
    std::optional<VorlakenRecoveryExportStaging> staging;
    if (exportDestination) {
      staging.emplace(*exportDestination);
    }
    try {
      // A task cancelled before its turn does not even read the credential.
      if (task->cancelled()) {
        throw VorlakenRecoveryCancellationError();
      }
      std::optional<VorlakenRecoverySecretBuffer> credential = session->credential(factor);
      if (!credential) {
        throw VorlakenRecoveryProcessError(VorlakenRecoveryProcessErrorCode::launchFailed);
      }
      try {
        // A cancel between the test above and the start of the child is not lost: the runner
        // tests the task's token again, under the lock it registers its child with, and a stop
        // requested after that ends the child.
        outcome->value = runner->run(arguments, credential->bytes(), noTimeLimit,
                                     task->stop.get_token(), staging ? &*staging : nullptr);
      } catch (...) {
        credential->wipe();
        throw;
      }
      credential->wipe();
    } catch (...) {
      outcome->value = std::current_exception();
    }
    advance();
    // Here, on the worker, so that it happens also when the program is closing and nothing will
    // come back to the interface: decrypted files must not stay behind. A child that was killed
    // before it could remove its staging directory leaves one, and so does one whose own removal
    // failed on a drive that was pulled or turned read-only.
    if (staging) {
      outcome->leftovers = staging->removeLeftover(advance);
    }
    task->endWork();
    scheduler->postToInterface([weak, task, finish, outcome] {
      const std::shared_ptr<RecoveryViewModel> model = weak.lock();
      if (!model) {
        return;
      }
      if (task->cancelled()) {
        model->cancelledTaskEnded(task);
      } else {
        finish(*model, *outcome);
      }
      // Whatever else the run ended with, and also after a cancel: decrypted photos left beside
      // the destination are what the person must hear about.
      if (!outcome->leftovers.empty()) {
        model->showLeftovers(outcome->leftovers);
      }
    });
  });
}

void RecoveryViewModel::failInspection(const std::exception_ptr& error) {
  progress_.reset();
  phase_ = Phase::chooseBackup;
  dropCredential();
  askForCredentialAgain();
  showAlert(failureKind(error));
  changed();
}

void RecoveryViewModel::applyInspectionResult(const VorlakenRecoveryProcessResult& result,
                                              Factor factor) {
  std::optional<VorlakenRecoveryInspectionDocument> document;
  if (result.exitCode == 0) {
    try {
      VorlakenRecoveryInspectionDocument decoded =
          VorlakenRecoveryInspectionDocument::decode(result.standardOutput);
      if (decoded.schemaIdentifier() == inspectionSchemaIdentifier &&
          decoded.formatIdentifier() == backupFormatIdentifier) {
        document = std::move(decoded);
      }
    } catch (const std::exception&) {
      // Not the document the program promises: refused below like any failed run.
    }
  }
  if (document) {
    selectedSnapshotCode_ = document->recommendedSnapshotCode();
    inspection_ = std::move(document);
    // Nothing typed while the check ran outlives it, whatever its end.
    credential_ = VorlakenRecoverySecretBuffer(0);
    phase_ = Phase::snapshots;
  } else {
    phase_ = Phase::chooseBackup;
    dropCredential();
    askForCredentialAgain();
    showAlert(Kind::classify(result, factor));
  }
  changed();
}

void RecoveryViewModel::applyExportResult(const VorlakenRecoveryProcessResult& result,
                                          Factor factor) {
  std::optional<VorlakenRecoveryExportDocument> document;
  if (result.exitCode == 0) {
    try {
      VorlakenRecoveryExportDocument decoded =
          VorlakenRecoveryExportDocument::decode(result.standardOutput);
      if (decoded.schemaIdentifier() == exportSchemaIdentifier) {
        document = std::move(decoded);
      }
    } catch (const std::exception&) {
      // Refused below.
    }
  }
  if (document) {
    exportResult_ = std::move(document);
    dropCredential();
    ++completedExports_;
    phase_ = Phase::complete;
  } else {
    phase_ = Phase::snapshots;
    showAlert(Kind::classify(result, factor));
  }
  changed();
}

Kind RecoveryViewModel::failureKind(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const VorlakenRecoveryCancellationError&) {
    return Kind::cancelled;
  } catch (const VorlakenRecoveryPackagePreparationError&) {
    return Kind::packageUnavailable;
  } catch (const VorlakenRecoveryProcessError& processError) {
    // A run that hit its time limit reads as a backup that could not be read in time.
    return processError.code() == VorlakenRecoveryProcessErrorCode::timedOut
               ? Kind::packageUnavailable
               : Kind::generic;
  } catch (...) {
    return Kind::generic;
  }
}

}  // namespace vorlaken
