/*
 * Turns the current state of a RecoveryViewModel into one RecoveryPresentation value with the
 * texts, icons, enabled flags, focus and announcement to show. presentRecovery picks the content
 * by phase and lets one helper build the matching step; focus, alert and announcement are then
 * set, partly by reading that step back, so the step has to be built first. The helpers only read
 * the model and keep nothing between calls, so a changed model or language shows up when
 * presentRecovery is called again. The formatting locale is read once per call and handed down to
 * the helpers that need it.
 */
#include "VorlakenRecoveryApp/recovery_presentation.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>

#include <unicode/listformatter.h>
#include <unicode/unistr.h>

#include "VorlakenLocalization/strings.h"
#include "VorlakenRecoveryApp/recovery_app_copy.h"

namespace vorlaken {

namespace {

using Phase = RecoveryViewModel::Phase;
using Presentation = RecoveryPresentation;
using Snapshot = VorlakenRecoveryInspectionDocument::Snapshot;

std::string text(const LocalizedStringResource& resource) {
  return VorlakenStrings::localized(resource);
}

// `parts` joined as a list is in `locale`'s language ("a, b and c", "a، وb"), or with `type`
// another kind of list (`ULISTFMT_TYPE_UNITS`: "a, b", as a measure of several units is written);
// with commas where the language has no list of its own.
std::string spokenList(const std::vector<std::string>& parts, const icu::Locale& locale,
                       UListFormatterType type = ULISTFMT_TYPE_AND) {
  // ICU calls do nothing once `status` holds a failure, so the one check after formatting covers
  // both creating the formatter and using it.
  UErrorCode status = U_ZERO_ERROR;
  // The caller owns the formatter that ICU creates, hence the unique_ptr. "And" lists use the wide
  // form and other kinds the short one.
  const std::unique_ptr<icu::ListFormatter> formatter(icu::ListFormatter::createInstance(
      locale, type, type == ULISTFMT_TYPE_AND ? ULISTFMT_WIDTH_WIDE : ULISTFMT_WIDTH_SHORT,
      status));
  // ICU takes a contiguous array of UTF-16 strings with an int32_t count, so the UTF-8 parts are
  // converted first.
  std::vector<icu::UnicodeString> items;
  items.reserve(parts.size());
  for (const std::string& part : parts) {
    items.push_back(icu::UnicodeString::fromUTF8(part));
  }
  icu::UnicodeString joined;
  if (formatter) {
    formatter->format(items.data(), static_cast<int32_t>(items.size()), joined, status);
  }
  std::string result;
  // The fallback puts a comma in only once `result` has text: {"a", "b"} gives "a, b" with no
  // comma in front.
  if (U_FAILURE(status) || !formatter) {
    for (const std::string& part : parts) {
      result += result.empty() ? part : ", " + part;
    }
    return result;
  }
  // toUTF8String appends to its target, which is still empty on this path.
  joined.toUTF8String(result);
  return result;
}

// The row of the work that runs; once it was cancelled, the row says that it stops until the
// child has ended.
Presentation::ProgressRow progressRow(const RecoveryViewModel& model, std::string title,
                                      std::optional<double> progress) {
  Presentation::ProgressRow row;
  row.cancelName = text(VorlakenStrings::recoveryActionCancelRestore());
  // Returning early drops the caller's title and fraction: a run cancelled at 42% shows neither a
  // number nor its old title. This is also the only place that turns the cancel button off.
  if (model.stopping()) {
    row.title = text(VorlakenStrings::recoveryStopping());
    row.cancelEnabled = false;
    return row;
  }
  row.title = std::move(title);
  row.progress = progress;
  // Without a fraction `percent` keeps its default, so callers pass nullopt for work whose extent
  // is unknown.
  if (progress) {
    row.percent = RecoveryViewModel::formattedPercent(*progress);
  }
  return row;
}

// "Active" follows the phase, while "completed" of step 1 follows the presence of an inspection.
// The two are independent: when a new check starts over an inspection that is still held, step 1
// is both active and completed. Step 3 is active at the end and is never marked completed.
std::array<Presentation::RailStep, 3> railSteps(const RecoveryViewModel& model) {
  const Phase phase = model.phase();
  const bool choosing = phase == Phase::chooseBackup || phase == Phase::preparingPackage ||
                        phase == Phase::inspecting;
  const bool choosingSnapshot = phase == Phase::snapshots || phase == Phase::exporting;
  std::array<Presentation::RailStep, 3> steps{{
      {"01",
       text(VorlakenStrings::recoveryChoosePackageAction()),
       choosing,
       model.inspection().has_value(),
       {}},
      {"02",
       text(VorlakenStrings::recoverySnapshotsTitle()),
       choosingSnapshot,
       phase == Phase::complete,
       {}},
      {"03",
       text(VorlakenStrings::filesExportCompletedTitle()),
       phase == Phase::complete,
       false,
       {}},
  }};
  // Filled in afterwards because it is made from two fields of the finished step, such as "01
  // Choose backup".
  for (Presentation::RailStep& step : steps) {
    step.accessibleName = step.number + " " + step.title;
  }
  return steps;
}

Presentation::ChooseStep chooseStep(const RecoveryViewModel& model, const icu::Locale& locale) {
  const Phase phase = model.phase();
  Presentation::ChooseStep step;
  // Until a package is chosen the name stays unset, which differs from an empty name.
  if (model.packageURL()) {
    step.packageName =
        isolatedFileName(model.packageURL()->filename().string(), locale.isRightToLeft());
  }
  // The text itself is the default from the step's declaration; only the isolation marks for
  // right-to-left languages are added here.
  step.packageKind = isolatedFileName(step.packageKind, locale.isRightToLeft());
  step.choose = {text(VorlakenStrings::recoveryChoosePackageAction()), "folder",
                 !RecoveryViewModel::isBusy(phase)};
  // The card depends on the package and not on the phase, so it stays on screen while the backup
  // is prepared and inspected. presentRecovery takes its presence as the sign to focus the
  // credential field.
  if (model.packageURL()) {
    Presentation::CredentialCard card;
    card.title = text(VorlakenStrings::recoveryCredentialTitle());
    card.body = text(VorlakenStrings::recoveryCredentialBody());
    card.caption = text(VorlakenStrings::recoveryCredentialKind());
    card.factorTitles = {text(VorlakenStrings::backupFactorPassphrase()),
                         text(VorlakenStrings::backupFactorRecoveryKey())};
    card.factor = model.factor();
    // Any factor other than the passphrase gets the recovery key prompt, so a third factor would
    // need its own case here.
    card.prompt = model.factor() == VorlakenRecoveryAppFactor::backupPassphrase
                      ? text(VorlakenStrings::recoveryPromptBackupPassphrase())
                      : text(VorlakenStrings::recoveryPromptRecoveryKey());
    // Only whether the credential is empty is copied, so its text does not enter the presentation.
    // Blanks count as text here; whether they suffice to go on is decided by canInspect().
    card.credentialEmpty = model.credential().empty();
    step.credentialCard = std::move(card);
  }
  step.footnote = text(VorlakenStrings::recoveryFirstLaunchFootnote());
  // The three branches exclude each other: the inspect button is not offered while a progress row
  // with its cancel button shows, and before a package is chosen there is neither.
  if (phase == Phase::preparingPackage) {
    step.progressRow =
        progressRow(model, std::string(RecoveryAppCopy::providerPreparationTitle(locale)),
                    model.packagePreparationProgress());
    step.progressNote = std::string(RecoveryAppCopy::providerPreparation(locale));
  } else if (phase == Phase::inspecting) {
    // Passes no fraction, so a value left over from the preparation cannot appear as the
    // inspection's progress.
    step.progressRow =
        progressRow(model, text(VorlakenStrings::recoveryInspecting()), std::nullopt);
  } else if (model.packageURL()) {
    step.inspect = Presentation::Button{text(VorlakenStrings::recoveryInspectAction()),
                                        "checkmark.shield", model.canInspect()};
  }
  return step;
}

Presentation::SnapshotRow snapshotRow(const RecoveryViewModel& model, const Snapshot& snapshot,
                                      const icu::Locale& locale) {
  Presentation::SnapshotRow row;
  row.selectionCode = snapshot.selectionCode;
  row.date = RecoveryViewModel::formattedDate(snapshot.createdAtUTCMilliseconds);
  row.itemsFact = text(VorlakenStrings::recoveryFactItems()) + ": " +
                  VorlakenStrings::formattedNumber(snapshot.counts.items, locale);
  row.resourcesFact = text(VorlakenStrings::recoveryFactResources()) + ": " +
                      VorlakenStrings::formattedNumber(snapshot.counts.resources, locale);
  // The byte count is unsigned and the formatter takes a signed value, so larger counts are capped
  // before the cast; otherwise the maximum of uint64 would turn into -1. Capped, it reads as
  // 9,223.37 PB. The limit is held as uint64 because std::min needs both arguments in one type.
  constexpr auto largestSize = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  row.size = VorlakenStrings::formattedFileSize(
      static_cast<std::int64_t>(std::min(snapshot.logicalPlaintextByteCount, largestSize)), locale);
  row.selected = model.selectedSnapshotCode() == snapshot.selectionCode;
  // The snapshot being exported stays the one marked while the export runs.
  row.enabled = !RecoveryViewModel::isBusy(model.phase());
  row.payloadComplete = snapshot.payloadFileEvidence.complete;
  row.payloadIcon = row.payloadComplete ? "checkmark.shield.fill" : "exclamationmark.triangle.fill";
  row.payloadText = row.payloadComplete ? text(VorlakenStrings::recoveryPayloadComplete())
                                        : text(VorlakenStrings::recoveryPayloadIncomplete());
  // Built last, from the row's finished texts. Selection and enabled state are not part of the
  // name, so they have to be conveyed through their own fields.
  row.accessibleName =
      spokenList({row.date, row.itemsFact, row.resourcesFact, row.size, row.payloadText}, locale);
  return row;
}

Presentation::SnapshotStep snapshotStep(const RecoveryViewModel& model, const icu::Locale& locale) {
  Presentation::SnapshotStep step;
  const auto& inspection = model.inspection();
  // The comparison is exact, including case and spaces; with any other disposition no notice
  // appears.
  if (inspection && inspection->branchDisposition() == "unresolved-fork") {
    step.forkNotice = Presentation::Notice{"arrow.triangle.branch",
                                           text(VorlakenStrings::recoveryBranchForkTitle()),
                                           text(VorlakenStrings::recoveryBranchForkBody())};
  }
  step.title = text(VorlakenStrings::recoverySnapshotsTitle());
  if (inspection) {
    // Sorting works on a copy, so the order inside the model's inspection stays as it was.
    std::vector<Snapshot> sorted = inspection->snapshots();
    // Newest first. The comparison has to be strict, as the sort requires, and the stable sort
    // keeps snapshots of the same time in the document's order, so rows do not swap places between
    // calls.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Snapshot& a, const Snapshot& b) {
      return a.createdAtUTCMilliseconds > b.createdAtUTCMilliseconds;
    });
    for (const Snapshot& snapshot : sorted) {
      step.rows.push_back(snapshotRow(model, snapshot, locale));
    }
  }
  // While the export runs, the progress row takes the export button's place, so at most one of the
  // two is set. snapshotFocus relies on this to tell the states apart.
  const bool exporting = model.phase() == Phase::exporting;
  if (exporting) {
    step.progressRow =
        progressRow(model, text(VorlakenStrings::filesExportRunning()), std::nullopt);
  } else {
    step.exportButton = Presentation::Button{text(VorlakenStrings::filesExportStart()),
                                             "square.and.arrow.down", model.canExport()};
  }
  step.chooseAnother = {text(VorlakenStrings::recoveryChooseAnotherPackageAction()), "",
                        !exporting};
  return step;
}

// Picks the first thing that can be acted on. A present but disabled export button is passed over,
// so a list with nothing selected leads to its first row, and that target is returned only when
// there is a row.
Presentation::Focus snapshotFocus(const Presentation::SnapshotStep& step) {
  if (step.exportButton && step.exportButton->enabled) {
    return Presentation::Focus::exportButton;
  }
  if (step.progressRow) {
    return Presentation::Focus::progressCancel;
  }
  // Nothing selected yet: the choice comes first. Nothing to choose: another backup.
  return step.rows.empty() ? Presentation::Focus::chooseAnother
                           : Presentation::Focus::firstSnapshot;
}

Presentation::CompletionStep completionStep(const RecoveryViewModel& model,
                                            const icu::Locale& locale) {
  Presentation::CompletionStep step;
  const auto& result = model.exportResult();
  // The test for a result comes first because it guards the dereference. Without a result the step
  // counts as having no issues, and its detail stays unset.
  step.withIssues = result && exportHadIssues(*result);
  if (step.withIssues) {
    step.badgeIcon = "exclamationmark.triangle.fill";
    step.title = text(VorlakenStrings::filesExportIssuesTitle());
    step.detail = VorlakenStrings::recoveryCompletedWithIssues(
        result->recoveredItemCount(), result->totalItemCount(), result->recoveredResourceCount(),
        result->totalResourceCount());
  } else {
    step.badgeIcon = "checkmark";
    step.title = text(VorlakenStrings::filesExportCompletedTitle());
    if (result) {
      step.detail = text(VorlakenStrings::filesExportExported()) + ": " +
                    VorlakenStrings::formattedNumber(result->recoveredItemCount(), locale);
    }
  }
  step.destinationCaption = text(VorlakenStrings::filesExportFolder());
  // The path is handed over without isolation marks, which would otherwise be copied along with
  // it.
  if (model.destinationURL()) {
    step.destinationPath = model.destinationURL()->string();
  }
  step.reveal = {std::string(RecoveryAppCopy::showInFileManager(locale)), "folder", true};
  step.startAgain = {text(VorlakenStrings::recoveryChooseAnotherPackageAction()), "", true};
  return step;
}

}  // namespace

// Encloses the name in invisible Unicode isolates so that right-to-left text around it cannot move
// its neutral characters, such as the leading dot of ".vorlaken". Both marks are needed, since an
// isolate left open would affect the text that follows. The marks become part of the string, so
// the result is for display and not for opening a file. `name` is a copy, so the caller's string
// is untouched.
std::string isolatedFileName(std::string name, bool rightToLeft) {
  if (!rightToLeft) {
    return name;
  }
  constexpr std::string_view firstStrongIsolate = "\u2068";
  constexpr std::string_view popDirectionalIsolate = "\u2069";
  name.insert(0, firstStrongIsolate);
  name.append(popDirectionalIsolate);
  return name;
}

// One sign is enough, because the status alone does not settle it: "completed" with 6 of 7
// resources recovered still counts as an issue. The count comparisons are strict, so an export
// with 0 of 0 has none.
bool exportHadIssues(const VorlakenRecoveryExportDocument& document) {
  return document.status() != "completed" || document.failedResourceCount() > 0 ||
         document.recoveredItemCount() < document.totalItemCount() ||
         document.recoveredResourceCount() < document.totalResourceCount();
}

RecoveryPresentation presentRecovery(const RecoveryViewModel& model) {
  const icu::Locale locale = VorlakenStrings::currentFormattingLocale();
  Presentation presentation;
  presentation.rightToLeft = locale.isRightToLeft();
  presentation.rail = railSteps(model);
  presentation.badges = {{
      {"person.crop.circle.badge.xmark", std::string(RecoveryAppCopy::noAccount(locale))},
      {"checkmark.shield", std::string(RecoveryAppCopy::readOnly(locale))},
  }};
  presentation.introduction = text(VorlakenStrings::recoveryChoosePackageBody());
  // Passed through for comparison with an earlier presentation: a different value means that the
  // credential is asked for afresh, even if `focus` names the same field as before.
  presentation.focusRequest = model.credentialRequests();
  // Each case sets the content together with its step and focus, and views may rely on the step
  // that matches the content being present. A new phase needs a case here, or all three keep their
  // defaults.
  switch (model.phase()) {
    case Phase::chooseBackup:
    case Phase::preparingPackage:
    case Phase::inspecting:
      presentation.content = Presentation::Content::chooseBackup;
      presentation.chooseStep = chooseStep(model, locale);
      presentation.focus = presentation.chooseStep->credentialCard
                               ? Presentation::Focus::credentialField
                               : Presentation::Focus::chooseButton;
      break;
    case Phase::snapshots:
    case Phase::exporting:
      presentation.content = Presentation::Content::snapshots;
      presentation.snapshotStep = snapshotStep(model, locale);
      presentation.focus = snapshotFocus(*presentation.snapshotStep);
      break;
    case Phase::complete:
      presentation.content = Presentation::Content::completion;
      presentation.completionStep = completionStep(model, locale);
      presentation.focus = Presentation::Focus::revealButton;
      break;
  }
  // The alert does not depend on the phase, so it can lie over any of the steps.
  if (const auto& error = model.presentedError()) {
    presentation.alert = Presentation::Alert{error->id, error->title, error->body,
                                             std::string(RecoveryAppCopy::okay(locale))};
  }
  // Because of the nullopt branch the whole expression is a temporary copy of the row, which the
  // const reference keeps alive until the function returns. The completion step has no row.
  const std::optional<Presentation::ProgressRow>& running =
      presentation.chooseStep     ? presentation.chooseStep->progressRow
      : presentation.snapshotStep ? presentation.snapshotStep->progressRow
                                  : std::nullopt;
  // The order sets the priority: running work is announced before an earlier cancellation, and
  // that before a completion.
  if (running) {
    presentation.announcement = running->title;
    // Replaces the focus chosen above: progressRow has turned the cancel button off, so the focus
    // moves to the status text.
    if (model.stopping()) {
      presentation.focus = Presentation::Focus::progressStatus;
    }
  } else if (model.stopped()) {
    presentation.announcement = text(VorlakenStrings::recoveryFailureCancelledTitle());
  } else if (presentation.completionStep) {
    const Presentation::CompletionStep& completion = *presentation.completionStep;
    // The units list joins without "and": "Restore complete, Items restored: 1,234".
    presentation.announcement =
        completion.detail
            ? spokenList({completion.title, *completion.detail}, locale, ULISTFMT_TYPE_UNITS)
            : completion.title;
  }
  return presentation;
}

}  // namespace vorlaken
