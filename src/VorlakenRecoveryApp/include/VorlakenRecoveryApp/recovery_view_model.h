#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "VorlakenLocalization/localized_string_resource.h"
#include "VorlakenRecoveryApp/recovery_services.h"
#include "VorlakenRecoveryAppSupport/recovery_credential_session.h"
#include "VorlakenRecoveryAppSupport/recovery_failure_kind.h"
#include "VorlakenRecoveryAppSupport/recovery_secret_buffer.h"
#include "VorlakenRecoveryAppSupport/recovery_tool_documents.h"
#include "VorlakenRecoveryAppSupport/recovery_trust_refusal.h"

namespace vorlaken {

// The one state of the desktop program: the journey from choosing a backup package through its
// inspection and the choice of a snapshot to an export, and the alert on screen. It never reads a
// package itself; every inspection and export is a run of `vorlaken-recovery`.
//
// It lives on the interface thread: every member is called there, and the change handler is
// called there after every change. Inspections and exports are tasks that do their slow work
// through the scheduler and come back to the interface thread to apply their outcome; they hold
// the model weakly, so a released model applies nothing, and a cancelled task applies nothing.
//
// The typed credential is held in a zeroing buffer until an inspection starts; it then moves into
// a VorlakenRecoveryCredentialSession that lives until the export completes, the journey starts
// again, or an inspection fails. Every session the model drops is invalidated first. The field
// holds only what the next inspection will send: it is emptied when the factor changes, and when
// an inspection ends, so that nothing typed while it ran is taken for part of the next attempt.
class RecoveryViewModel : public std::enable_shared_from_this<RecoveryViewModel> {
 public:
  enum class Phase : std::uint8_t {
    chooseBackup,
    preparingPackage,
    inspecting,
    snapshots,
    exporting,
    complete,
  };

  // preparingPackage, inspecting and exporting.
  static bool isBusy(Phase phase) noexcept;

  // One alert. Every alert gets a fresh random identifier, so two alerts with the same texts are
  // still two alerts.
  struct PresentedError {
    std::string id;
    std::string title;
    std::string body;

    friend bool operator==(const PresentedError&, const PresentedError&) = default;
  };

  struct Services {
    std::shared_ptr<RecoveryFileChooser> fileChooser;
    std::shared_ptr<RecoveryFileRevealer> fileRevealer;
    std::shared_ptr<RecoveryTaskScheduler> scheduler;
    // Null for the local file system.
    std::shared_ptr<RecoveryFileProbe> fileProbe;
    // Null for the bridge's preparation of a local or cloud-stored package.
    std::shared_ptr<RecoveryPackagePreparer> packagePreparer;
    // Advanced, on the worker, once a run's child has ended and at each step of removing what a
    // killed export left; null: not counted.
    std::shared_ptr<RecoveryProgressCount> cleanupProgress;
  };

  // `runner` runs `vorlaken-recovery`; null when the program can not be used, and then an alert
  // says so from the start, again whenever a package is accepted or an inspection is asked for,
  // and inspection and export do nothing. `toolRefusal` says why there is no runner: when someone
  // else could change the program or a folder above it, the alert names that folder and what is
  // wrong, in English the program carries itself (the string tables sit in the same folders);
  // otherwise it is the generic failure alert.
  static std::shared_ptr<RecoveryViewModel> create(
      std::shared_ptr<RecoveryToolRunner> runner, Services services,
      std::optional<VorlakenRecoveryTrustRefusal> toolRefusal = std::nullopt);
  RecoveryViewModel(const RecoveryViewModel&) = delete;
  RecoveryViewModel& operator=(const RecoveryViewModel&) = delete;
  // Cancels the current task, terminates the running child and invalidates the credential.
  ~RecoveryViewModel();

  // Called after every change of the state below, on the interface thread.
  void setChangeHandler(std::function<void()> handler);

  Phase phase() const noexcept { return phase_; }
  const std::optional<std::filesystem::path>& packageURL() const noexcept { return packageURL_; }
  VorlakenRecoveryAppFactor factor() const noexcept { return factor_; }
  // The UTF-8 bytes of the credential field, exactly as typed.
  std::span<const std::uint8_t> credential() const noexcept { return credential_.bytes(); }
  const std::optional<VorlakenRecoveryInspectionDocument>& inspection() const noexcept {
    return inspection_;
  }
  const std::optional<std::string>& selectedSnapshotCode() const noexcept {
    return selectedSnapshotCode_;
  }
  const std::optional<std::filesystem::path>& destinationURL() const noexcept {
    return destinationURL_;
  }
  const std::optional<VorlakenRecoveryExportDocument>& exportResult() const noexcept {
    return exportResult_;
  }
  // From 0 to 1 while a cloud-stored package downloads; nothing when the amount is unknown.
  std::optional<double> packagePreparationProgress() const noexcept { return progress_; }
  const std::optional<PresentedError>& presentedError() const noexcept { return presentedError_; }
  // How often the journey has asked afresh for the credential, each time with the field empty: a
  // package was accepted (the same one again too), or an inspection failed, was refused or was
  // cancelled before it was accepted. The step on screen may stay the same meanwhile; the window
  // puts the keyboard focus into the credential field each time this grows.
  std::uint64_t credentialRequests() const noexcept { return credentialRequests_; }
  // Whether a credential session is held and still has bytes for the factor it was typed for.
  bool holdsCredential() const;
  // A cancelled inspection or export whose child has not ended yet (one that does not end on
  // request is killed after the runner's grace period): the phase stays busy and nothing new
  // starts until it has, and then the cancel takes effect.
  bool stopping() const noexcept { return cancelPending_; }
  // The last inspection or export stopped because the person cancelled it; until another one
  // starts, or the journey starts again with another package or none.
  bool stopped() const noexcept { return stopped_; }

  // A package is chosen, the credential is not blank (something is left once Unicode white space
  // and line breaks are trimmed from both ends) and nothing runs.
  bool canInspect() const;
  // An inspection is shown, a snapshot is selected, a credential is held and nothing runs. The
  // export runs with the factor of the held credential, the one that unlocked the inspection.
  bool canExport() const;

  // What the controls write. The factor applies to the next inspection; an inspection that runs
  // or is shown keeps the factor it was started with. Another factor empties the field, and the
  // bytes it held are zeroed.
  void setFactor(VorlakenRecoveryAppFactor factor);
  // Replaces the credential with a copy of `utf8`; the old bytes are zeroed.
  void setCredential(std::span<const std::uint8_t> utf8);
  // Ignored while anything runs: the snapshot being exported stays the one shown as selected.
  void selectSnapshot(const std::string& selectionCode);
  void dismissError();

  // Opens the panel that chooses a package; does nothing while anything runs.
  void chooseBackup();
  // Takes `packageURL` as if it had been chosen in the panel (a package named when the program
  // starts); does nothing while anything runs.
  void openPackage(const std::filesystem::path& packageURL);
  // Moves the typed credential into a new session, empties the field and starts the inspection.
  void inspectBackup();
  // Asks for a new destination and starts the export of the selected snapshot.
  void chooseDestinationAndExport();
  // Shows the export's destination in the file manager; when nothing can show it, an alert says
  // so (while the same completed export is still on screen).
  void openRecoveredFolder();
  // Cancels everything and returns to an empty first step; the factor stays.
  void startAgain();
  // Cancels the current task and the running child, without an alert. While the child is still
  // there, the model is stopping(); the phase changes once it has ended.
  void cancelOperation();

  // A fraction as a whole percentage in the interface's formatting locale.
  static std::string formattedPercent(double fraction);
  // A snapshot's creation time (UTC milliseconds) as a local date and time in the interface's
  // formatting locale.
  static std::string formattedDate(std::int64_t milliseconds);

 private:
  friend struct RecoveryViewModelTestPeer;
  struct OperationTask;
  struct RunOutcome;

  RecoveryViewModel(std::shared_ptr<RecoveryToolRunner> runner, Services services,
                    std::optional<VorlakenRecoveryTrustRefusal> toolRefusal);

  void changed();
  void acceptPackage(const std::filesystem::path& packageURL);
  void dropCredential() noexcept;
  // Empties the field, zeroing what it held, and counts a request for the credential.
  void askForCredentialAgain();
  void cancelTask() noexcept;
  void finishCancel();
  // The last step of a cancelled task has come back to the interface thread.
  void cancelledTaskEnded(const std::shared_ptr<OperationTask>& task);
  // The alert that names the staging directories a killed export left behind.
  void showLeftovers(const std::vector<std::filesystem::path>& leftovers);
  void showAlert(VorlakenRecoveryFailureKind kind);
  // The alert that says why `vorlaken-recovery` can not be used.
  void showToolUnavailable();
  void showAlert(const LocalizedStringResource& title, const LocalizedStringResource& body);

  void startInspectionTask(const std::filesystem::path& packageURL,
                           VorlakenRecoveryAppFactor factor,
                           std::shared_ptr<VorlakenRecoveryCredentialSession> session);
  void runInspection(const std::shared_ptr<OperationTask>& task,
                     const std::filesystem::path& packageURL, VorlakenRecoveryAppFactor factor,
                     const std::shared_ptr<VorlakenRecoveryCredentialSession>& session);
  void startExportTask(const std::filesystem::path& packageURL, const std::string& snapshotCode,
                       const std::filesystem::path& destinationURL,
                       VorlakenRecoveryAppFactor factor,
                       std::shared_ptr<VorlakenRecoveryCredentialSession> session);
  // Runs the tool off the interface thread with a copy of the session's credential, then calls
  // `finish` on the interface thread unless the model is gone or the task was cancelled. For an
  // export into `exportDestination`, a child that did not end by exiting has its staging
  // directory removed before that.
  void runOffInterface(const std::shared_ptr<OperationTask>& task,
                       std::vector<std::string> arguments,
                       std::shared_ptr<VorlakenRecoveryCredentialSession> session,
                       VorlakenRecoveryAppFactor factor,
                       std::function<void(RecoveryViewModel&, const RunOutcome&)> finish,
                       std::optional<std::filesystem::path> exportDestination = std::nullopt);
  void failInspection(const std::exception_ptr& error);
  void applyInspectionResult(const VorlakenRecoveryProcessResult& result,
                             VorlakenRecoveryAppFactor factor);
  void applyExportResult(const VorlakenRecoveryProcessResult& result,
                         VorlakenRecoveryAppFactor factor);
  static VorlakenRecoveryFailureKind failureKind(const std::exception_ptr& error);

  const std::shared_ptr<RecoveryToolRunner> runner_;
  const Services services_;
  const std::optional<VorlakenRecoveryTrustRefusal> toolRefusal_;
  std::function<void()> onChange_;

  Phase phase_ = Phase::chooseBackup;
  std::optional<std::filesystem::path> packageURL_;
  VorlakenRecoveryAppFactor factor_ = VorlakenRecoveryAppFactor::backupPassphrase;
  VorlakenRecoverySecretBuffer credential_{0};
  std::optional<VorlakenRecoveryInspectionDocument> inspection_;
  std::optional<std::string> selectedSnapshotCode_;
  std::optional<std::filesystem::path> destinationURL_;
  std::optional<VorlakenRecoveryExportDocument> exportResult_;
  std::optional<double> progress_;
  std::optional<PresentedError> presentedError_;
  // Counts the exports that completed, so that the file manager's late answer about one
  // completion step is not taken for the next.
  std::uint64_t completedExports_ = 0;
  std::uint64_t credentialRequests_ = 0;
  // cancelOperation() waits for the cancelled task's child to end before it takes effect.
  bool cancelPending_ = false;
  bool stopped_ = false;
  // The inspection or export task started last; replaced by the next, never cleared.
  std::shared_ptr<OperationTask> operationTask_;
  std::shared_ptr<VorlakenRecoveryCredentialSession> credentialSession_;
};

}  // namespace vorlaken
