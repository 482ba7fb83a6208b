#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VorlakenRecoveryApp/recovery_view_model.h"

namespace vorlaken {

// Everything the window shows, decided from the view model: which step is shown, every text in
// the interface language, which control is enabled, which row is selected. The views draw it
// and decide nothing. Icons are named by their symbol names.
struct RecoveryPresentation {
  struct RailStep {
    std::string number;
    std::string title;
    bool active = false;
    bool completed = false;
    // What a screen reader calls the step: its number and title. Whether it is done (checked),
    // the current one (selected) or yet to come (neither) it learns from the step's states.
    std::string accessibleName;
  };

  struct Label {
    std::string icon;
    std::string text;
  };

  struct Button {
    std::string title;
    // Empty for a button without a symbol.
    std::string icon;
    bool enabled = true;
  };

  struct ProgressRow {
    std::string title;
    // Nothing: an indeterminate spinner.
    std::optional<double> progress;
    // The percentage of `progress`; empty without one.
    std::string percent;
    // The accessible name of the icon-only cancel button.
    std::string cancelName;
    // Off once the cancel was asked for, while the child ends.
    bool cancelEnabled = true;
  };

  struct Notice {
    std::string icon;
    std::string title;
    std::string body;
  };

  struct CredentialCard {
    std::string title;
    std::string body;
    std::string caption;
    // In the order of VorlakenRecoveryAppFactor::allCases.
    std::array<std::string, 2> factorTitles;
    VorlakenRecoveryAppFactor factor = VorlakenRecoveryAppFactor::backupPassphrase;
    // The prompt above the field and the field's placeholder.
    std::string prompt;
    // The outline: the accent while nothing is typed, a hairline once something is.
    bool credentialEmpty = true;
  };

  struct ChooseStep {
    // The package's whole last path component; nothing before a package is chosen. Both lines
    // are set apart from right-to-left text (see `isolatedFileName`).
    std::optional<std::string> packageName;
    std::string packageKind = ".vorlaken";
    Button choose;
    std::optional<CredentialCard> credentialCard;
    std::string footnote;
    // At most one of the three below.
    std::optional<ProgressRow> progressRow;
    // The explanation under the preparation row.
    std::optional<std::string> progressNote;
    std::optional<Button> inspect;
  };

  struct SnapshotRow {
    std::string selectionCode;
    std::string date;
    std::string itemsFact;
    std::string resourcesFact;
    std::string size;
    bool selected = false;
    bool enabled = true;
    bool payloadComplete = false;
    std::string payloadIcon;
    // The payload mark is an icon; this is its accessible name.
    std::string payloadText;
    // What a screen reader calls the row: date, facts, size and payload text, joined as a list
    // is in the interface language.
    std::string accessibleName;
  };

  struct SnapshotStep {
    std::optional<Notice> forkNotice;
    std::string title;
    // Newest first; equal times keep the document's order.
    std::vector<SnapshotRow> rows;
    // The export runs: its progress row stands in for the export button.
    std::optional<ProgressRow> progressRow;
    std::optional<Button> exportButton;
    // Under the main action: back to the first step, for another backup. Off while the export
    // runs; its progress row cancels it.
    Button chooseAnother;
  };

  struct CompletionStep {
    // Not every item or resource came back: the card says so instead of showing a success.
    bool withIssues = false;
    std::string badgeIcon;
    std::string title;
    // Nothing when no export result is held.
    std::optional<std::string> detail;
    // Where the files went: the caption and the restored folder's whole path, for the person to
    // read, select and copy. Nothing when no destination is held.
    std::string destinationCaption;
    std::optional<std::string> destinationPath;
    Button reveal;
    Button startAgain;
  };

  struct Alert {
    std::string id;
    std::string title;
    std::string body;
    std::string dismiss;
  };

  enum class Content { chooseBackup, snapshots, completion };

  // The control that holds the keyboard focus when its step appears, when the control that held it
  // goes away, and when an alert over the step closes: the credential field while a package is
  // chosen, else the step's main action, or what must be done before the main action can be.
  enum class Focus {
    // Wherever the person put it.
    none,
    chooseButton,
    credentialField,
    firstSnapshot,
    exportButton,
    chooseAnother,
    revealButton,
    // The cancel button of the work that runs: a restore takes the focus from the button that
    // started it straight there.
    progressCancel,
    // The status of the work that stops, while it stops: its cancel button can no longer be
    // pressed, and the focus stays on something that says what happens.
    progressStatus,
  };

  // The interface language is written right to left.
  bool rightToLeft = false;

  std::string brandMark = "photo.stack.fill";
  std::string brandName = "Vorlaken";
  std::string brandSubtitle = "Recovery";
  std::array<RailStep, 3> rail;
  std::array<Label, 2> badges;

  std::string eyebrow = "VORLAKEN RECOVERY";
  std::string headline = "Vorlaken Recovery";
  std::string introduction;

  Content content = Content::chooseBackup;
  // Exactly the one of `content` is set.
  std::optional<ChooseStep> chooseStep;
  std::optional<SnapshotStep> snapshotStep;
  std::optional<CompletionStep> completionStep;
  Focus focus = Focus::none;
  // Grows whenever `focus` must take the keyboard focus again though the step and the control
  // stay the same: another package chosen, the credential asked for again. The views compare it
  // with the one they drew last.
  std::uint64_t focusRequest = 0;

  std::optional<Alert> alert;

  // What a screen reader is told each time this changes: the status of the work that runs, that
  // it stopped once the person cancelled it, or how a restore ended, with what it restored. Empty
  // when there is nothing to tell. Where the change moves the keyboard focus, the control that
  // takes it says this with it, so that a screen reader too busy to read anything but the focus
  // still hears it; elsewhere it is announced with the focus left where it is.
  std::string announcement;
};

// A file name as it is on disk inside the interface's text. In a right-to-left interface it is
// wrapped in a first-strong isolate (U+2068 ... U+2069), so that its dots, digits and left-to-right
// letters keep their order and places ("vorlaken." would otherwise show for ".vorlaken"); in a
// left-to-right one it is returned as it is.
std::string isolatedFileName(std::string name, bool rightToLeft);

// What `model` shows now, with every text looked up in the interface language now.
RecoveryPresentation presentRecovery(const RecoveryViewModel& model);

// Whether an export's document reports anything short of a whole restore.
bool exportHadIssues(const VorlakenRecoveryExportDocument& document);

}  // namespace vorlaken
