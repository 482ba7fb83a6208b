/*
 * Drives a recovery view model from choosing a package to a finished export and checks what it
 * exposes after each event: phase, alert, held credential, selection and the commands handed to
 * the runner. A Harness wires the model to fakes for the panels, the file probe, the package
 * preparer, the runner, the folder revealer and the scheduler. Background and interface work
 * advances when a test drains the scheduler, with settle for everything or runBackground and
 * runInterface for single steps, so a runner response or preparer behaviour has to be set before
 * that. Tables of cases build a fresh Harness per row and name the row with SCOPED_TRACE.
 */
#include "VorlakenRecoveryApp/recovery_view_model.h"

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenRecoveryApp/recovery_presentation.h"
#include "VorlakenRecoveryAppSupport/recovery_export_staging.h"

#include "recovery_test_support.h"

namespace vorlaken {
namespace {

using namespace recovery_test;
using Kind = VorlakenRecoveryFailureKind;
using ProcessCode = VorlakenRecoveryProcessErrorCode;
using testing::ElementsAre;
using testing::IsEmpty;

// These titles are the English wording, so comparing against them depends on the interface
// language the fixture sets. One title can stand for several causes: a failed download and a
// timed-out run both end in `unavailable`, while a failed launch ends in `generic`.
const std::string stopped = "Stopped";
const std::string wrongPassphrase = "Passphrase not accepted";
const std::string wrongRecoveryKey = "Recovery key not accepted";
const std::string invalidPackage = "Not a readable backup";
const std::string unavailable = "Backup not available";
const std::string damaged = "The backup is damaged";
const std::string destination = "Can’t restore to this location";
const std::string generic = "Something went wrong";
// The full text is needed where the program itself is missing, because there the body is compared
// as well as the title. Other tests that expect the generic alert compare its title alone.
const std::string genericBody =
    "The recovery could not be completed. The backup was not changed. Try again; if the problem "
    "persists, reinstall Vorlaken Recovery.";

// The command line's messages for the failures the desktop program tells apart.
const std::string passphraseMessage = "The portable credential did not unlock the backup.\n";
// Paired with exit status 4 in the tests. It is used for inspections and for exports, since the
// same message must give the same title after either run.
const std::string integrityMessage = "Backup integrity verification failed.\n";

// Folds "no alert" into an empty optional, so one EXPECT_EQ covers both a row that expects a title
// and a row that expects none. The model must still exist: a test that has reset it can not call
// this.
std::optional<std::string> alertTitle(const RecoveryViewModel& model) {
  if (!model.presentedError()) {
    return std::nullopt;
  }
  return model.presentedError()->title;
}

// GoogleTest constructs a new fixture for each test, so the member's language scope begins before
// the body and ends after it, and no test inherits the language of the one before.
class ViewModel : public testing::Test {
 protected:
  // Tests that need German open a second scope inside their body; it ends before this one because
  // it is the inner object.
  ScopedInterfaceLanguage english_;
};

// Where the model stands after an event.
struct Outcome {
  // Compared after the event has run. When it equals the phase the row started from, together with
  // unchanged other fields, the row shows that the event was ignored.
  Phase phase;
  // The credential held for runs, not the text in the field. The two differ: right after an
  // inspection starts the field is empty while this is true, and after typing without inspecting
  // it is the other way round.
  bool holdsCredential;
  // Empty when no alert may be showing; the rows write that as {}.
  std::optional<std::string> alert;
  // Whether an accepted inspection is still kept. It outlives the snapshots phase: it stays true
  // while an export runs, after it completes, and while a new inspection is being prepared from
  // there.
  bool hasInspection;
};

// One row of the transition table. `happen` receives a harness already brought to `from`, so it
// holds just the event itself. `event` serves the trace alone and repeats between rows, which is
// why the trace adds the phase name.
struct Transition {
  const char* event;
  Phase from;
  std::function<void(Harness&)> happen;
  Outcome outcome;
};

// The directory has to be known to the probe before it is chosen. Otherwise the model would refuse
// the path with the invalid-package alert, and the rows for idle phases would fail for a reason
// unrelated to the phase.
void rechoose(Harness& h) {
  h.probe->directories.insert("/backups/Other.vorlaken");
  h.choosePackage("/backups/Other.vorlaken");
}

// Types first because starting an inspection empties the field. Without new text canInspect would
// be false in every phase, and the rows for busy phases would pass without showing that being busy
// is what blocks the call.
void inspectAgain(Harness& h) {
  h.type("another passphrase");
  h.model->inspectBackup();
}

// The answer is queued before the call because the model asks for the location during it. The path
// is not registered with the probe, so it counts as free; a registered one would be refused as an
// existing destination.
void chooseDestination(Harness& h) {
  h.chooser->locationAnswers.push_back("/restores/New");
  h.model->chooseDestinationAndExport();
}

// Queues the response first, since settle is what runs the child that consumes it. It works from
// preparingPackage too: settling carries the model through the preparation and into the inspection
// run, which then gets this response. The same call ends an export.
void finishRun(Harness& h, FakeRunner::Response response) {
  h.runner->responses.push_back(std::move(response));
  h.scheduler->settle();
}

// The package's preparation under way fails: its download did.
void failPreparation(Harness& h) {
  // Setting the behaviour this late works because the preparation has been scheduled but not yet
  // run; the preparer meets it when settle reaches the background work. It stays in place
  // afterwards, so a test that goes on to a second attempt has to clear it.
  h.preparer->behaviour = [](const auto&, const auto&) {
    throw VorlakenRecoveryPackagePreparationError(
        VorlakenRecoveryPackagePreparationErrorCode::downloadFailed);
  };
  h.scheduler->settle();
}

// Checks four observable values for each pair of event and starting phase in the table. Rows are
// independent of their order because each gets its own harness. The busy phases are where an event
// should change nothing: choosing a package while exporting, for instance, expects exporting with
// the credential and the inspection still held.
TEST_F(ViewModel, EveryTransitionFromEveryPhase) {
  const std::vector<Transition> transitions = {
      // A package is chosen: everything but the factor starts over, when nothing runs.
      {"choose a package", Phase::chooseBackup, rechoose, {Phase::chooseBackup, false, {}, false}},
      {"choose a package",
       Phase::preparingPackage,
       rechoose,
       {Phase::preparingPackage, true, {}, false}},
      {"choose a package", Phase::inspecting, rechoose, {Phase::inspecting, true, {}, false}},
      {"choose a package", Phase::snapshots, rechoose, {Phase::chooseBackup, false, {}, false}},
      {"choose a package", Phase::exporting, rechoose, {Phase::exporting, true, {}, true}},
      {"choose a package", Phase::complete, rechoose, {Phase::chooseBackup, false, {}, false}},
      // An inspection starts whenever a credential is typed and nothing runs; a shown inspection
      // stays until a new one is accepted.
      {"inspect", Phase::chooseBackup, inspectAgain, {Phase::preparingPackage, true, {}, false}},
      {"inspect",
       Phase::preparingPackage,
       inspectAgain,
       {Phase::preparingPackage, true, {}, false}},
      {"inspect", Phase::inspecting, inspectAgain, {Phase::inspecting, true, {}, false}},
      {"inspect", Phase::snapshots, inspectAgain, {Phase::preparingPackage, true, {}, true}},
      {"inspect", Phase::exporting, inspectAgain, {Phase::exporting, true, {}, true}},
      {"inspect", Phase::complete, inspectAgain, {Phase::preparingPackage, true, {}, true}},
      // The preparation ends.
      {"preparation finished",
       Phase::preparingPackage,
       [](Harness& h) {
         // Stops exactly at the inspecting phase. The background step does the preparation, the
         // first interface step delivers its progress and the second its end. Using settle here
         // would run on into the inspection itself, for which no response is queued.
         h.scheduler->runBackground();
         h.scheduler->runInterface();
         h.scheduler->runInterface();
       },
       {Phase::inspecting, true, {}, false}},
      {"preparation failed",
       Phase::preparingPackage,
       failPreparation,
       {Phase::chooseBackup, false, unavailable, false}},
      // The inspection run ends.
      {"inspection accepted",
       Phase::inspecting,
       [](Harness& h) { finishRun(h, succeedWith(inspectionJSON(twoSnapshots()))); },
       {Phase::snapshots, true, {}, true}},
      {"inspection refused",
       Phase::inspecting,
       [](Harness& h) { finishRun(h, failWith(3, passphraseMessage)); },
       {Phase::chooseBackup, false, wrongPassphrase, false}},
      {"inspection timed out",
       Phase::inspecting,
       [](Harness& h) {
         // A time-out is shown as an unavailable backup, unlike the failed launch in the next row,
         // which is generic. Both return to chooseBackup without a credential, because no
         // inspection was accepted that could be shown instead.
         finishRun(h, throwing(VorlakenRecoveryProcessError(ProcessCode::timedOut)));
       },
       {Phase::chooseBackup, false, unavailable, false}},
      {"inspection could not start",
       Phase::inspecting,
       [](Harness& h) {
         finishRun(h, throwing(VorlakenRecoveryProcessError(ProcessCode::launchFailed)));
       },
       {Phase::chooseBackup, false, generic, false}},
      // An export starts only from a shown inspection with the credential still held.
      {"choose a destination",
       Phase::chooseBackup,
       chooseDestination,
       {Phase::chooseBackup, false, {}, false}},
      {"choose a destination",
       Phase::snapshots,
       chooseDestination,
       {Phase::exporting, true, {}, true}},
      {"choose a destination",
       Phase::exporting,
       chooseDestination,
       {Phase::exporting, true, {}, true}},
      {"choose a destination",
       Phase::complete,
       chooseDestination,
       {Phase::complete, false, {}, true}},
      // The export run ends; only a completed export drops the credential.
      {"export accepted",
       Phase::exporting,
       [](Harness& h) { finishRun(h, succeedWith(exportJSON("completed", 6, 6, 6, 6))); },
       {Phase::complete, false, {}, true}},
      {"export refused",
       Phase::exporting,
       [](Harness& h) { finishRun(h, failWith(4, integrityMessage)); },
       {Phase::snapshots, true, damaged, true}},
      {"export could not start",
       Phase::exporting,
       [](Harness& h) {
         // A failed export goes back to snapshots with inspection and credential kept, so the
         // person can pick another destination without unlocking again. A failed inspection, by
         // contrast, loses the credential.
         finishRun(h,
                   throwing(VorlakenRecoveryProcessError(ProcessCode::temporaryOutputUnavailable)));
       },
       {Phase::snapshots, true, generic, true}},
  };
  for (const Transition& t : transitions) {
    SCOPED_TRACE(std::string(t.event) + " from " + nameOf(t.from));
    Harness h;
    // Brings the fresh harness to the starting phase by the ordinary journey, so the row begins
    // with the state a person would have there, including the held credential or inspection.
    h.to(t.from);
    // A precondition, not the subject of the test: judged from the wrong phase, the event's
    // outcome would mean nothing. ASSERT leaves the whole test function, so the rows after a
    // failed precondition are not run.
    ASSERT_EQ(h.model->phase(), t.from);
    t.happen(h);
    EXPECT_EQ(h.model->phase(), t.outcome.phase);
    EXPECT_EQ(h.model->holdsCredential(), t.outcome.holdsCredential);
    EXPECT_EQ(alertTitle(*h.model), t.outcome.alert);
    EXPECT_EQ(h.model->inspection().has_value(), t.outcome.hasInspection);
  }
}

// Two harnesses per phase, because cancelling already changes the state that starting again should
// be tried from. Cancelling goes back to the last accepted inspection if there is one; starting
// again clears the whole journey whatever was there.
TEST_F(ViewModel, CancelAndStartAgainFromEveryPhase) {
  for (const Phase from : allPhases) {
    SCOPED_TRACE(nameOf(from));
    {
      Harness h;
      h.to(from);
      // Read before the cancel, since the expected result is derived from it. From complete there
      // is an inspection but no credential, so the model ends in snapshots without one. From
      // exporting both exist and both stay. From inspecting there is a credential but no
      // inspection, so it ends in chooseBackup with neither.
      const bool inspected = h.model->inspection().has_value();
      const bool held = h.model->holdsCredential();
      h.model->cancelOperation();
      h.scheduler->settle();
      EXPECT_EQ(h.model->phase(), inspected ? Phase::snapshots : Phase::chooseBackup);
      // The credential goes only with no inspection to return to.
      EXPECT_EQ(h.model->holdsCredential(), inspected && held);
      EXPECT_EQ(h.model->packagePreparationProgress(), std::nullopt);
      EXPECT_EQ(h.model->presentedError(), std::nullopt);
      // At least one, not exactly one: the runner is told to cancel in idle phases as well, and
      // how often it is told is not part of the contract.
      EXPECT_GE(h.runner->cancellations, 1);
    }
    {
      Harness h;
      // Set before the journey so that the field is typed after the switch, which would otherwise
      // empty it. It differs from the initial passphrase factor, so the check further down can
      // tell a kept choice from one that was reset.
      h.model->setFactor(Factor::recoveryKey);
      h.to(from);
      h.model->startAgain();
      h.scheduler->settle();
      EXPECT_EQ(h.model->phase(), Phase::chooseBackup);
      EXPECT_EQ(h.model->packageURL(), std::nullopt);
      EXPECT_FALSE(h.model->inspection().has_value());
      EXPECT_EQ(h.model->selectedSnapshotCode(), std::nullopt);
      EXPECT_EQ(h.model->destinationURL(), std::nullopt);
      EXPECT_FALSE(h.model->exportResult().has_value());
      EXPECT_TRUE(h.model->credential().empty());
      EXPECT_FALSE(h.model->holdsCredential());
      EXPECT_EQ(h.model->presentedError(), std::nullopt);
      EXPECT_EQ(h.model->factor(), Factor::recoveryKey);
      EXPECT_GE(h.runner->cancellations, 1);
    }
  }
}

// Follows one inspection step by step to pin the order of what a person sees, then looks at the
// recorded call. The credential must reach the child apart from the argument list.
TEST_F(ViewModel, InspectionRunsTheToolWithTheCredentialOnStandardInputOnly) {
  Harness h;
  h.toChooseBackup();
  // Blanks and a line feed around the text make any trimming visible, since the recorded
  // credential is compared with exactly this string.
  h.type("  spaced passphrase \n");
  h.model->inspectBackup();
  // The field empties at once and a second inspection can not start meanwhile.
  EXPECT_TRUE(h.model->credential().empty());
  // False for two reasons at this point: the field is empty and a preparation is running. The
  // phase check that follows shows that the second one holds.
  EXPECT_FALSE(h.model->canInspect());
  EXPECT_EQ(h.model->phase(), Phase::preparingPackage);
  // From here the scheduler is stepped by hand. The report of finished progress and the change to
  // inspecting are two separate interface steps, so a full progress bar is visible before the
  // phase moves on, and the value is kept after it does.
  h.scheduler->runBackground();
  h.scheduler->runInterface();
  EXPECT_EQ(h.model->packagePreparationProgress(), 1.0);
  h.scheduler->runInterface();
  EXPECT_EQ(h.model->phase(), Phase::inspecting);
  EXPECT_EQ(h.model->packagePreparationProgress(), 1.0);
  finishRun(h, succeedWith(inspectionJSON(twoSnapshots())));

  ASSERT_EQ(h.runner->calls.size(), 1U);
  const FakeRunner::Call& call = h.runner->calls[0];
  // The list is compared whole and in order, so a credential that slipped into it would fail here.
  // The factor appears as an option at index 2, a position later tests read directly.
  EXPECT_THAT(call.arguments, ElementsAre("inspect", "/backups/Family Photos.vorlaken",
                                          "--backup-passphrase", "--credential-stdin"));
  // Exactly as typed, surrounding blanks included.
  EXPECT_EQ(call.credential, "  spaced passphrase \n");
  // No overall limit: a large library may take hours, and the person can cancel.
  EXPECT_TRUE(std::isinf(call.timeout.count()));
  EXPECT_THAT(h.preparer->prepared, ElementsAre(Harness::packageURL));
  // Nobody selected anything: the model took 'b' by itself when it accepted the inspection. Tests
  // that want to see a selection by hand therefore pick 'a'.
  EXPECT_EQ(h.model->selectedSnapshotCode(), selectionCode('b'));
}

// Checks that the export command is built from the person's choices: the factor, the snapshot and
// the destination all differ from what the model would have by default.
TEST_F(ViewModel, ExportRunsTheSelectedSnapshotIntoTheChosenDestination) {
  Harness h;
  h.model->setFactor(Factor::recoveryKey);
  h.toSnapshots();
  // Not the snapshot selected by itself. If the command used the automatic choice, it would name
  // 'b' and the comparison below would fail.
  h.model->selectSnapshot(selectionCode('a'));
  // Deliberately untidy. The "." step drops out, "June/.." cancels itself and the trailing
  // separator goes, which leaves "/restores/Restored". The normalised form is what the model
  // stores, passes to the child and later hands to the revealer.
  h.chooser->locationAnswers.push_back("/restores/./June/../Restored/");
  h.model->chooseDestinationAndExport();
  ASSERT_EQ(h.chooser->saveRequests.size(), 1U);
  EXPECT_EQ(h.chooser->saveRequests[0].title, "Choose where to restore");
  EXPECT_EQ(h.chooser->saveRequests[0].prompt, "Restore");
  EXPECT_EQ(h.chooser->saveRequests[0].nameFieldStringValue, "Vorlaken Recovered");
  EXPECT_TRUE(h.chooser->saveRequests[0].canCreateDirectories);
  EXPECT_EQ(h.model->destinationURL(), Path("/restores/Restored"));
  finishRun(h, succeedWith(exportJSON("completed", 6, 6, 6, 6)));

  ASSERT_EQ(h.runner->calls.size(), 2U);
  // Index 0 is the inspection that led to snapshots; the export is the second call. Its factor
  // option sits at index 6, after the command, the package, and the snapshot and destination
  // options with their values.
  const FakeRunner::Call& call = h.runner->calls[1];
  EXPECT_THAT(call.arguments, ElementsAre("export", "/backups/Family Photos.vorlaken", "--snapshot",
                                          selectionCode('a'), "--destination", "/restores/Restored",
                                          "--recovery-key", "--credential-stdin"));
  // The export child needs the credential again, which is why the model keeps it after the
  // inspection instead of dropping it at once.
  EXPECT_EQ(call.credential, Harness::passphrase);
  EXPECT_TRUE(std::isinf(call.timeout.count()));
  EXPECT_EQ(h.model->phase(), Phase::complete);

  h.model->openRecoveredFolder();
  EXPECT_THAT(h.revealer->revealed, ElementsAre(Path("/restores/Restored")));
  EXPECT_EQ(h.model->phase(), Phase::complete);
}

// The revealer may answer during the call or later through a callback. A late "no" may raise an
// alert only while the export it was asked about is still the one on screen.
TEST_F(ViewModel, WhenNothingCanShowTheFolderAnAlertSaysSo) {
  const std::string cannotShow = "Can’t show the folder";
  struct Case {
    const char* name;
    // The revealer's answer; nothing: it answers after `between`.
    std::optional<bool> shownAtOnce;
    // Read only when `shownAtOnce` is empty. In the first two rows the revealer answers at once
    // and this value has no effect.
    bool shownLater;
    // What happens between the request and the late answer. A nullptr makes an empty function,
    // which tests false below and is skipped.
    std::function<void(Harness&)> between;
    std::optional<std::string> alert;
    Phase phase;
  };
  const std::vector<Case> cases = {
      {"shown", true, false, nullptr, std::nullopt, Phase::complete},
      {"nothing could show it", false, false, nullptr, cannotShow, Phase::complete},
      {"shown after a while", std::nullopt, true, nullptr, std::nullopt, Phase::complete},
      {"nothing could show it, told after a while", std::nullopt, false, nullptr, cannotShow,
       Phase::complete},
      {"told after the journey started again", std::nullopt, false,
       [](Harness& h) { h.model->startAgain(); }, std::nullopt, Phase::chooseBackup},
      {"told after another export completed", std::nullopt, false,
       [](Harness& h) {
         // Ends in complete again, so the phase alone can not tell this journey from the one that
         // opened the folder. The model has to recognise that the pending answer belongs to the
         // earlier export, or the new screen would get an alert about the old folder.
         h.model->startAgain();
         h.toComplete();
       },
       std::nullopt, Phase::complete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.toComplete();
    // Has to be set before the folder is opened, since the fake decides during that call whether
    // to answer or to keep the callback as pending.
    h.revealer->shown = c.shownAtOnce;
    h.model->openRecoveredFolder();
    EXPECT_THAT(h.revealer->revealed, ElementsAre(Harness::destinationURL));
    if (c.between) {
      c.between(h);
    }
    if (!c.shownAtOnce) {
      // Exactly one even after a second completed export, because completing does not open the
      // folder. The ASSERT also guards the front() that follows, which is undefined on an empty
      // container.
      ASSERT_EQ(h.revealer->pending.size(), 1U);
      h.revealer->pending.front()(c.shownLater);
    }
    EXPECT_EQ(alertTitle(*h.model), c.alert);
    if (c.alert) {
      EXPECT_EQ(h.model->presentedError()->body,
                "No file manager on this computer could open the folder. The restore is "
                "complete: the photos and videos are in the folder named on this screen, and you "
                "can copy its path from there.");
    }
    EXPECT_EQ(h.model->phase(), c.phase);
  }

  // An answer for a model that is gone changes nothing.
  Harness h;
  h.toComplete();
  h.revealer->shown = std::nullopt;
  h.model->openRecoveredFolder();
  // Counted after the request, so changes caused by opening the folder are included and the final
  // comparison sees just the late answer.
  const int changes = h.changes;
  h.model.reset();
  // Calls back after the model was destroyed. The callback must notice that without reaching into
  // the model, so the change count, which lives in the harness, stays the same.
  h.revealer->pending.front()(false);
  EXPECT_EQ(h.changes, changes);
}

// A choice needs both a name with the package extension, in either case, and a directory at that
// place. A refusal must leave the earlier package and the typed text alone, as if the panel had
// been dismissed, except for the alert.
TEST_F(ViewModel, PackageChoiceAcceptsOnlyExistingPackageDirectories) {
  struct Case {
    const char* name;
    Path chosen;
    bool directory;
    bool accepted;
    // The path the model should keep, already normalised. Empty in rows that are refused, which
    // the set-up below uses to decide what to register.
    Path stored;
  };
  const std::vector<Case> cases = {
      {"upper-case extension", "/backups/Old.VORLAKEN", true, true, "/backups/Old.VORLAKEN"},
      {"trailing separator and dot steps", "/backups/./x/../New.vorlaken/", true, true,
       "/backups/New.vorlaken"},
      {"a regular file", "/backups/File.vorlaken", false, false, {}},
      {"another extension", "/backups/Photos", true, false, {}},
      {"the extension alone", "/backups/.vorlaken", true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.toChooseBackup();
    if (c.directory) {
      // Accepted rows register the normalised path, not the one chosen. The probe knows
      // "/backups/New.vorlaken", so "/backups/./x/../New.vorlaken/" is accepted only if the model
      // normalises before it asks. Refused rows register the chosen path, so the directory does
      // exist and its name is the reason for the refusal.
      h.probe->directories.insert(c.stored.empty() ? c.chosen : c.stored);
    } else {
      // The file exists and has the right extension, so being a file and not a directory is all
      // that is wrong with it.
      h.probe->files.insert(c.chosen);
    }
    h.choosePackage(c.chosen);
    // The first request came from toChooseBackup, which picked the usual package; the choice under
    // test is the second, at index 1.
    ASSERT_EQ(h.chooser->openRequests.size(), 2U);
    const RecoveryOpenPanelRequest& panel = h.chooser->openRequests[1];
    EXPECT_EQ(panel.title, "Choose backup");
    EXPECT_EQ(panel.prompt, "Choose backup");
    // The panel lets files be picked as well as directories, so the model must itself refuse a
    // regular file after the panel has closed.
    EXPECT_TRUE(panel.canChooseFiles && panel.canChooseDirectories);
    EXPECT_FALSE(panel.allowsMultipleSelection || panel.canCreateDirectories ||
                 panel.treatsFilePackagesAsDirectories);
    if (c.accepted) {
      EXPECT_EQ(h.model->packageURL(), c.stored);
      EXPECT_EQ(h.model->presentedError(), std::nullopt);
      EXPECT_TRUE(h.model->credential().empty());
    } else {
      // The previous package stays chosen, and what was typed stays typed.
      EXPECT_EQ(alertTitle(*h.model), invalidPackage);
      EXPECT_EQ(h.model->packageURL(), Harness::packageURL);
      EXPECT_EQ(textOf(h.model->credential()), Harness::passphrase);
    }
  }
}

// A dismissed panel answers with an empty optional and must leave no trace, not even a change
// notice. In a busy phase the panel must not open in the first place.
TEST_F(ViewModel, DismissedPanelsAndBusyPhasesChangeNothing) {
  Harness h;
  h.toChooseBackup();
  const int changes = h.changes;
  h.chooser->itemAnswers.push_back(std::nullopt);
  h.model->chooseBackup();
  EXPECT_EQ(h.changes, changes);
  EXPECT_EQ(h.model->packageURL(), Harness::packageURL);

  for (const Phase busy : {Phase::preparingPackage, Phase::inspecting, Phase::exporting}) {
    SCOPED_TRACE(nameOf(busy));
    Harness b;
    b.to(busy);
    // Taken after the phase is reached, because getting there may have opened a panel of its own.
    // The comparison is for growth, not for zero.
    const std::size_t panels = b.chooser->openRequests.size();
    b.model->chooseBackup();
    EXPECT_EQ(b.chooser->openRequests.size(), panels);
  }

  Harness s;
  s.toSnapshots();
  // The export panel is dismissed. The model must store no destination and schedule no run, or it
  // would leave the snapshots phase.
  s.chooser->locationAnswers.push_back(std::nullopt);
  s.model->chooseDestinationAndExport();
  EXPECT_EQ(s.model->phase(), Phase::snapshots);
  EXPECT_EQ(s.model->destinationURL(), std::nullopt);
}

// The credential counts as blank when it holds nothing but white space in the Unicode sense, line
// separators included. One other character is enough to allow the inspection, and judging whether
// it is the right credential is left to the tool.
TEST_F(ViewModel, CanInspectNeedsAPackageAndACredentialThatIsNotBlank) {
  {
    // The first half of the rule: a credential is typed but no package is chosen. The table below
    // covers the other half, with a package chosen in each row.
    Harness h;
    h.type("passphrase");
    EXPECT_FALSE(h.model->canInspect());
  }
  struct Case {
    const char* name;
    std::string typed;
    bool blank;
  };
  const std::vector<Case> cases = {
      {"nothing", "", true},
      {"ASCII spaces, tabs and line breaks", " \t\n\r\v\f ", true},
      {"no-break space", "\u00A0", true},
      {"ideographic spaces", "\u3000\u3000", true},
      {"line and paragraph separators", "\u2028\u2029", true},
      {"next line", "\u0085", true},
      {"the other spaces", "\u1680\u2000\u2007\u200A\u202F\u205F", true},
      {"every kind mixed", " \u00A0\n\u3000\t\u2028", true},
      {"a letter among no-break spaces", "\u00A0x\u00A0", false},
      {"an ideograph among ideographic spaces", "\u3000\u5BC6\u3000", false},
      {"a letter after line breaks", "\n\u2028x", false},
      // Invisible, but not white space: the tool decides whether it unlocks the backup.
      {"zero-width space", "\u200B", false},
      // The Latin-1 byte of a no-break space is no UTF-8 character at all.
      {"a lone byte that is not UTF-8", "\xA0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.choosePackage();
    h.type(c.typed);
    EXPECT_EQ(h.model->canInspect(), !c.blank);
    if (c.blank) {
      // Called although canInspect is false, to show that the model refuses by itself and does not
      // rely on a disabled button. Nothing may be taken from the field as a held credential
      // either.
      h.model->inspectBackup();
      EXPECT_EQ(h.model->phase(), Phase::chooseBackup);
      EXPECT_FALSE(h.model->holdsCredential());
    }
  }
}

// Whatever the picker is switched to, and whenever: a shown inspection with a selected snapshot and
// a held credential can be restored. The export uses the factor of the held credential (the one
// that unlocked the inspection); a switch of the picker applies to the next inspection.
TEST_F(ViewModel, SwitchingTheFactorInAnyPhaseNeverDisablesTheRestore) {
  const std::string passphrase = "--backup-passphrase";
  const std::string recoveryKey = "--recovery-key";
  struct Case {
    Phase phase;
    // Applied in order after the phase is reached. The last one is what the picker must still show
    // at the end of the journey.
    std::vector<Factor> switches;
    // The factor options of the inspection and of the export that follow.
    std::string inspectedWith;
    // Equal to the inspection's option in each row, because the export reuses the credential that
    // unlocked the backup. With a switch in snapshots the picker ends on the recovery key, yet the
    // export still runs with "--backup-passphrase".
    std::string exportedWith;
  };
  const std::vector<Case> cases = {
      {Phase::chooseBackup, {Factor::recoveryKey}, recoveryKey, recoveryKey},
      {Phase::chooseBackup,
       {Factor::recoveryKey, Factor::backupPassphrase},
       passphrase,
       passphrase},
      {Phase::preparingPackage, {Factor::recoveryKey}, passphrase, passphrase},
      {Phase::inspecting, {Factor::recoveryKey}, passphrase, passphrase},
      {Phase::inspecting, {Factor::recoveryKey, Factor::backupPassphrase}, passphrase, passphrase},
      {Phase::snapshots, {Factor::recoveryKey}, passphrase, passphrase},
      {Phase::exporting, {Factor::recoveryKey}, passphrase, passphrase},
      {Phase::complete, {Factor::recoveryKey}, passphrase, passphrase},
  };
  // Checks an implication, so it passes without testing anything outside snapshots or when nothing
  // is selected. That lets it be called after each switch and again after the inspection without
  // looking at the phase first.
  const auto expectNoTrap = [](const RecoveryViewModel& m) {
    if (m.phase() == Phase::snapshots && m.selectedSnapshotCode() && m.holdsCredential()) {
      EXPECT_TRUE(m.canExport()) << "a snapshot is selected and a credential held";
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(nameOf(c.phase)) + ", " + std::to_string(c.switches.size()) +
                 " switches");
    Harness h;
    // The journey up to the starting phase uses the initial passphrase factor. The switches follow
    // it, so from preparingPackage on they arrive when the credential has already been taken.
    h.to(c.phase);
    for (const Factor factor : c.switches) {
      h.model->setFactor(factor);
      expectNoTrap(*h.model);
    }
    // On through the journey from wherever the switches happened. A switch empties the field, so
    // the credential is typed again after it.
    if (c.phase == Phase::chooseBackup) {
      h.type(Harness::passphrase);
      h.model->inspectBackup();
    }
    // The phase is read anew at each step from here on, so a row joins the journey where it stands
    // and falls through to the end. A row that starts in preparingPackage passes all the remaining
    // steps; one that starts in complete skips them.
    if (h.model->phase() == Phase::preparingPackage || h.model->phase() == Phase::inspecting) {
      finishRun(h, succeedWith(inspectionJSON(twoSnapshots())));
    }
    expectNoTrap(*h.model);
    if (h.model->phase() == Phase::snapshots) {
      // The heart of the test: whatever the picker shows by now, the restore must be offered.
      // chooseDestination would otherwise do nothing and the row would stop short of complete.
      EXPECT_TRUE(h.model->canExport());
      chooseDestination(h);
    }
    if (h.model->phase() == Phase::exporting) {
      finishRun(h, succeedWith(exportJSON("completed", 6, 6, 6, 6)));
    }
    EXPECT_EQ(h.model->phase(), Phase::complete);
    // The picker keeps what was picked last, for the next inspection.
    EXPECT_EQ(h.model->factor(), c.switches.back());
    EXPECT_EQ(h.runner->calls.size(), 2U);
    // Guards the indexing below without ending the test, so the remaining rows still run when one
    // row made the wrong number of calls.
    if (h.runner->calls.size() == 2) {
      EXPECT_EQ(h.runner->calls[0].arguments[2], c.inspectedWith);
      EXPECT_EQ(h.runner->calls[1].arguments[6], c.exportedWith);
      EXPECT_EQ(h.runner->calls[1].credential, Harness::passphrase);
    }
  }
}

// What was typed for one factor is never sent as the other: a switch, by click or by keys and in
// any phase where the field shows, empties the field.
TEST_F(ViewModel, SwitchingTheFactorEmptiesTheField) {
  // These are the phases in which the field can be typed into before an inspection is shown. In
  // the two busy ones canInspect is false anyway, so the empty field is what these rows really
  // establish.
  for (const Phase phase : {Phase::chooseBackup, Phase::preparingPackage, Phase::inspecting}) {
    SCOPED_TRACE(nameOf(phase));
    Harness h;
    h.to(phase);
    h.type("harbour lan");
    // The factor already chosen, picked again, is no switch.
    h.model->setFactor(Factor::backupPassphrase);
    EXPECT_EQ(textOf(h.model->credential()), "harbour lan");
    const int changes = h.changes;
    h.model->setFactor(Factor::recoveryKey);
    EXPECT_TRUE(h.model->credential().empty());
    EXPECT_FALSE(h.model->canInspect());
    // The emptying has to be announced. Without a change notice the screen could go on showing
    // text the model no longer has.
    EXPECT_GT(h.changes, changes);
    h.type("abandon ability able");
    h.model->setFactor(Factor::backupPassphrase);
    EXPECT_TRUE(h.model->credential().empty());
  }

  // Part of the passphrase, then the whole recovery key: the key alone is sent, as a key.
  Harness h;
  h.choosePackage();
  h.type("harbour lan");
  // The switch comes between the two typings. Had the field kept its first text, "harbour lan"
  // would be at risk of going out as part of a recovery key; the recorded credential at the end
  // shows the key alone.
  h.model->setFactor(Factor::recoveryKey);
  h.type("abandon ability able");
  h.model->inspectBackup();
  finishRun(h, succeedWith(inspectionJSON(twoSnapshots())));
  EXPECT_EQ(h.model->phase(), Phase::snapshots);
  ASSERT_EQ(h.runner->calls.size(), 1U);
  EXPECT_EQ(h.runner->calls[0].arguments[2], "--recovery-key");
  EXPECT_EQ(h.runner->calls[0].credential, "abandon ability able");
}

// The field stays editable while a check runs, but nothing typed then outlives the check: when
// the credential is asked for again the field is empty, and the next attempt sends only what is
// typed for it.
TEST_F(ViewModel, WhatIsTypedWhileACheckRunsIsNotKept) {
  struct Case {
    const char* name;
    Phase during;
    // Ends the check in one of several ways, each starting from `during` with text already typed
    // into the field.
    std::function<void(Harness&)> end;
    // The credential is asked for again: the next attempt follows.
    bool askedAgain;
  };
  const std::vector<Case> cases = {
      {"refused", Phase::inspecting,
       [](Harness& h) { finishRun(h, failWith(3, passphraseMessage)); }, true},
      {"failed", Phase::inspecting,
       [](Harness& h) {
         finishRun(h, throwing(VorlakenRecoveryProcessError(ProcessCode::launchFailed)));
       },
       true},
      {"preparation failed", Phase::preparingPackage, failPreparation, true},
      {"cancelled while preparing", Phase::preparingPackage,
       [](Harness& h) {
         h.model->cancelOperation();
         h.scheduler->settle();
       },
       true},
      {"cancelled while inspecting", Phase::inspecting,
       [](Harness& h) {
         h.model->cancelOperation();
         h.scheduler->settle();
       },
       true},
      {"accepted", Phase::inspecting,
       [](Harness& h) { finishRun(h, succeedWith(inspectionJSON(twoSnapshots()))); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.to(c.during);
    h.type("typed meanwhile");
    // Read before the check ends, so the comparison below measures this ending alone, however
    // often the credential was asked for on the way here.
    const std::uint64_t requests = h.model->credentialRequests();
    c.end(h);
    EXPECT_TRUE(h.model->credential().empty());
    // Rises by exactly one when the credential is wanted again and stays as it was after an
    // accepted inspection. The field is emptied in both cases, so the counter is what tells them
    // apart.
    EXPECT_EQ(h.model->credentialRequests(), requests + (c.askedAgain ? 1 : 0));
    if (!c.askedAgain) {
      continue;
    }
    h.model->dismissError();
    // Clears the throwing behaviour that failPreparation leaves behind. Left in place, it would
    // fail the second attempt too and the row would not reach snapshots.
    h.preparer->behaviour = nullptr;
    h.type(Harness::passphrase);
    h.model->inspectBackup();
    finishRun(h, succeedWith(inspectionJSON(twoSnapshots())));
    EXPECT_EQ(h.model->phase(), Phase::snapshots);
    ASSERT_FALSE(h.runner->calls.empty());
    // Looks at the last call because the number of earlier ones varies: a refused inspection ran a
    // child, a failed preparation did not. "typed meanwhile" must not appear in what is sent.
    EXPECT_EQ(h.runner->calls.back().credential, Harness::passphrase);
  }
}

// The factor is fixed when a run starts. Reading the picker at the end of a run would blame the
// wrong credential or send the held one under the wrong option.
TEST_F(ViewModel, ARunIsJudgedByTheFactorItRanWith) {
  // Switched while the passphrase is checked: a refusal is the passphrase's.
  Harness refused;
  refused.toInspecting();
  // The picker shows the recovery key when the refusal arrives, yet the alert must name the
  // passphrase, because that is what was checked.
  refused.model->setFactor(Factor::recoveryKey);
  finishRun(refused, failWith(3, passphraseMessage));
  EXPECT_EQ(alertTitle(*refused.model), wrongPassphrase);

  // A failed export can be tried again at once, with the credential that unlocked the backup.
  Harness retried;
  retried.toInspecting();
  retried.model->setFactor(Factor::recoveryKey);
  finishRun(retried, succeedWith(inspectionJSON(twoSnapshots())));
  chooseDestination(retried);
  finishRun(retried, failWith(4, integrityMessage));
  EXPECT_EQ(alertTitle(*retried.model), damaged);
  EXPECT_EQ(retried.model->phase(), Phase::snapshots);
  EXPECT_TRUE(retried.model->canExport());
  retried.chooser->locationAnswers.push_back("/restores/Again");
  retried.model->chooseDestinationAndExport();
  finishRun(retried, succeedWith(exportJSON("completed", 6, 6, 6, 6)));
  EXPECT_EQ(retried.model->phase(), Phase::complete);
  // The inspection, the failed export and the repeated one. The last still carries the passphrase
  // option, so neither the picker nor the failure changed the factor that goes with the held
  // credential.
  ASSERT_EQ(retried.runner->calls.size(), 3U);
  EXPECT_EQ(retried.runner->calls[2].arguments[6], "--backup-passphrase");
}

// The model asks the probe about the destination before it starts anything. An occupied place
// raises an alert and leaves the snapshot step usable, with no destination stored.
TEST_F(ViewModel, AnExistingDestinationKeepsTheSnapshotStepAndTheCredential) {
  Harness h;
  h.toSnapshots();
  for (const bool directory : {true, false}) {
    SCOPED_TRACE(directory);
    (directory ? h.probe->directories : h.probe->files).insert("/restores/Taken");
    h.chooser->locationAnswers.push_back("/restores/Taken");
    h.model->chooseDestinationAndExport();
    EXPECT_EQ(alertTitle(*h.model), destination);
    EXPECT_EQ(h.model->phase(), Phase::snapshots);
    EXPECT_EQ(h.model->destinationURL(), std::nullopt);
    EXPECT_TRUE(h.model->canExport());
    // Clears the alert so that the second turn of the loop, which goes on with the same harness,
    // has to raise its own.
    h.model->dismissError();
    EXPECT_EQ(h.model->presentedError(), std::nullopt);
  }
  // The single call is the inspection from toSnapshots; neither attempt at the occupied
  // destination started a child.
  EXPECT_EQ(h.runner->calls.size(), 1U);
}

TEST_F(ViewModel, InspectionsAreAcceptedOnlyWithTheExpectedDocument) {
  // Each variant is a complete valid document spoiled in one place, so a refusal can be put down
  // to that place and not to some other missing part.
  JSON otherSchema = inspectionJSON(twoSnapshots());
  otherSchema["schemaIdentifier"] = "com.vorlaken.recovery.cli-inspection.v2";
  JSON otherFormat = inspectionJSON(twoSnapshots());
  otherFormat["formatIdentifier"] = "com.vorlaken.backup.V1";
  JSON missingKey = inspectionJSON(twoSnapshots());
  missingKey.erase("snapshots");
  struct Case {
    const char* name;
    FakeRunner::Response response;
    Factor factor;
    std::optional<std::string> alert;
  };
  // The exit status and the document both have to be right. The row with status 4 carries a
  // perfectly valid document and is still refused, while the rows with status 0 are refused for
  // what they printed.
  const std::vector<Case> cases = {
      {"the document", succeedWith(inspectionJSON(twoSnapshots())), Factor::backupPassphrase, {}},
      {"another schema", succeedWith(otherSchema), Factor::backupPassphrase, generic},
      {"another format", succeedWith(otherFormat), Factor::backupPassphrase, generic},
      {"a missing key", succeedWith(missingKey), Factor::backupPassphrase, generic},
      {"no output", [] { return processResult(0, ""); }, Factor::backupPassphrase, generic},
      {"not JSON", [] { return processResult(0, "inspected\n"); }, Factor::backupPassphrase,
       generic},
      {"a document with status 4",
       [] { return processResult(4, inspectionJSON(twoSnapshots()).dump()); },
       Factor::backupPassphrase, generic},
      // The classifier reads standard error even after exit status 0.
      {"a document refused, with a message",
       [] { return processResult(0, "{}", "integrity verification failed"); },
       Factor::backupPassphrase, damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.model->setFactor(c.factor);
    h.toInspecting();
    finishRun(h, c.response);
    EXPECT_EQ(alertTitle(*h.model), c.alert);
    // An alert and a return to chooseBackup go together: a document that was not accepted must not
    // leave a half-filled snapshots step.
    EXPECT_EQ(h.model->phase(), c.alert ? Phase::chooseBackup : Phase::snapshots);
  }
}

// Maps the ways a run can go wrong to one title each. The message decides more than the status
// does: status 4 gives an invalid, an unavailable or a damaged backup depending on its text.
// Status 15 and -15 give "Stopped" even with no message.
TEST_F(ViewModel, EveryFailureBecomesOneAlert) {
  struct Case {
    const char* name;
    FakeRunner::Response response;
    // Matters for the refused credentials, whose title depends on the factor the run used: a
    // status 3 is worded for the passphrase in one row and for the recovery key in the next.
    Factor factor;
    std::string title;
  };
  using PreparationError = VorlakenRecoveryPackagePreparationError;
  const std::vector<Case> cases = {
      // Thrown by the run.
      {"cancellation reached the task", throwing(VorlakenRecoveryCancellationError()),
       Factor::backupPassphrase, stopped},
      {"preparation error", throwing(PreparationError(PreparationError::Code::downloadFailed)),
       Factor::backupPassphrase, unavailable},
      {"timed out", throwing(VorlakenRecoveryProcessError(ProcessCode::timedOut)),
       Factor::backupPassphrase, unavailable},
      {"executable unavailable",
       throwing(VorlakenRecoveryProcessError(ProcessCode::executableUnavailable)),
       Factor::backupPassphrase, generic},
      {"already running",
       throwing(VorlakenRecoveryProcessError(ProcessCode::operationAlreadyRunning)),
       Factor::backupPassphrase, generic},
      {"no capture files",
       throwing(VorlakenRecoveryProcessError(ProcessCode::temporaryOutputUnavailable)),
       Factor::backupPassphrase, generic},
      {"launch failed", throwing(VorlakenRecoveryProcessError(ProcessCode::launchFailed)),
       Factor::backupPassphrase, generic},
      {"output beyond its maximum",
       throwing(VorlakenRecoveryProcessError(ProcessCode::outputLimitExceeded)),
       Factor::backupPassphrase, generic},
      {"anything else", throwing(std::runtime_error("disk on fire")), Factor::backupPassphrase,
       generic},
      // Refused runs, by the phrases of their message.
      {"terminated", failWith(15, ""), Factor::backupPassphrase, stopped},
      {"terminated, negative", failWith(-15, ""), Factor::backupPassphrase, stopped},
      {"wrong passphrase", failWith(3, passphraseMessage), Factor::backupPassphrase,
       wrongPassphrase},
      {"wrong recovery key", failWith(3, "The portable credential is invalid.\n"),
       Factor::recoveryKey, wrongRecoveryKey},
      {"invalid package", failWith(4, "The backup package is invalid or unsupported.\n"),
       Factor::backupPassphrase, invalidPackage},
      {"unavailable package", failWith(4, "The backup package is unavailable.\n"),
       Factor::backupPassphrase, unavailable},
      {"damaged package", failWith(4, integrityMessage), Factor::backupPassphrase, damaged},
      {"destination exists", failWith(5, "The recovery destination already exists.\n"),
       Factor::backupPassphrase, destination},
      {"destination unavailable", failWith(5, "The recovery destination is unavailable.\n"),
       Factor::backupPassphrase, destination},
      {"output not written", failWith(5, "Recovery output could not be written safely.\n"),
       Factor::backupPassphrase, destination},
      {"unknown message", failWith(1, "Something odd.\n"), Factor::backupPassphrase, generic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.model->setFactor(c.factor);
    h.toInspecting();
    finishRun(h, c.response);
    // ASSERT because the lines below dereference the alert. The body is checked for presence alone
    // here, since its wording may change with the kind of failure.
    ASSERT_TRUE(h.model->presentedError());
    EXPECT_EQ(h.model->presentedError()->title, c.title);
    EXPECT_FALSE(h.model->presentedError()->body.empty());
    EXPECT_EQ(h.model->phase(), Phase::chooseBackup);
  }
}

TEST_F(ViewModel, TwoFailuresOfOneKindAreTwoAlerts) {
  Harness h;
  h.toSnapshots();
  h.chooser->locationAnswers.push_back("/restores/A");
  h.model->chooseDestinationAndExport();
  finishRun(h, failWith(4, integrityMessage));
  // A copy, because auto drops any reference. It has to outlast the second export, which replaces
  // the model's alert.
  const auto first = h.model->presentedError();
  h.chooser->locationAnswers.push_back("/restores/B");
  h.model->chooseDestinationAndExport();
  finishRun(h, failWith(4, integrityMessage));
  const auto second = h.model->presentedError();
  ASSERT_TRUE(first && second);
  // The texts are the same, so the id is the only thing that separates the two. An observer that
  // compares alerts for equality would otherwise see no change and might not show the second one.
  EXPECT_NE(first->id, second->id);
  EXPECT_EQ(first->title, second->title);
  EXPECT_EQ(first->body, second->body);
  EXPECT_NE(*first, *second);
}

// A cancel the person asked for is no failure. This differs from a cancellation or a status 15
// that arrives without one, which does show "Stopped".
TEST_F(ViewModel, CancellingShowsNoAlert) {
  struct Case {
    const char* name;
    Phase phase;
    // Whether the cancel comes while the child runs; else before the work starts.
    bool whileRunning;
    Phase after;
  };
  const std::vector<Case> cases = {
      {"preparation", Phase::preparingPackage, false, Phase::chooseBackup},
      {"inspection before the child", Phase::inspecting, false, Phase::chooseBackup},
      {"inspection while the child runs", Phase::inspecting, true, Phase::chooseBackup},
      {"export before the child", Phase::exporting, false, Phase::snapshots},
      {"export while the child runs", Phase::exporting, true, Phase::snapshots},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.to(c.phase);
    // Already 1 when the phase is exporting, because the inspection ran before it. Counting from
    // here lets the same check serve all the rows.
    const std::size_t runs = h.runner->calls.size();
    if (c.whileRunning) {
      // The terminated child reports status 15 like any run; the task drops it.
      h.runner->duringRun = [&h] { h.model->cancelOperation(); };
      h.runner->responses.push_back(failWith(15, ""));
    } else {
      h.model->cancelOperation();
    }
    h.scheduler->settle();
    EXPECT_EQ(h.model->presentedError(), std::nullopt);
    EXPECT_EQ(h.model->phase(), c.after);
    // One more call if the child was already running, none if the cancel came first. For an export
    // cancelled early that means the count stays at 1.
    EXPECT_EQ(h.runner->calls.size(), runs + (c.whileRunning ? 1 : 0));
    if (c.after == Phase::snapshots) {
      EXPECT_TRUE(h.model->canExport());
    }
  }
}

// Progress is reported from background work and applied later on the interface side, so a report
// can still be waiting when its task is cancelled. It must not land in the preparation that has
// started since.
TEST_F(ViewModel, ACancelledPreparationAppliesNoLateProgress) {
  Harness h;
  h.toPreparingPackage();
  h.preparer->behaviour = [](const auto& onProgress, const auto&) { onProgress(0.25); };
  // Runs the preparer, which reports 0.25. The interface side has not been stepped yet, so the
  // report is still waiting when the cancel comes.
  h.scheduler->runBackground();
  h.model->cancelOperation();
  // A new inspection starts before the old task's report arrives.
  h.type(Harness::passphrase);
  h.model->inspectBackup();
  // Two steps, as many as a preparation needs for its progress and its end. If the old task were
  // still heard, the progress would be 0.25 or the phase would have moved on.
  h.scheduler->runInterface();
  h.scheduler->runInterface();
  EXPECT_EQ(h.model->phase(), Phase::preparingPackage);
  EXPECT_EQ(h.model->packagePreparationProgress(), std::nullopt);
  h.preparer->behaviour = [](const auto& onProgress, const auto&) { onProgress(0.5); };
  h.scheduler->runBackground();
  h.scheduler->runInterface();
  // The counterpart to the empty progress above: reports from the new preparation do get through,
  // so the old one was dropped for belonging to a cancelled task and not because progress is
  // ignored altogether.
  EXPECT_EQ(h.model->packagePreparationProgress(), 0.5);
}

TEST_F(ViewModel, PreparationSeesTheTasksCancellation) {
  Harness h;
  h.toPreparingPackage();
  // An optional, so that "the preparer was not called" differs from "it was called without a stop
  // request". Comparing with true fails for both.
  std::optional<bool> stopRequested;
  h.preparer->behaviour = [&](const auto&, const std::stop_token& stop) {
    stopRequested = stop.stop_requested();
  };
  // Comes before the background work has run. The preparer is still called, but with a token that
  // already asks it to stop, and no inspection child follows it.
  h.model->cancelOperation();
  h.scheduler->settle();
  EXPECT_EQ(stopRequested, true);
  EXPECT_TRUE(h.runner->calls.empty());
}

TEST_F(ViewModel, SnapshotSelectionIsFixedWhileTheExportRuns) {
  Harness h;
  h.toExporting();
  // Ignored because the running export was started for 'b'; a changed selection would make the
  // screen name a snapshot other than the one being restored. The same call works once the cancel
  // has settled.
  h.model->selectSnapshot(selectionCode('a'));
  EXPECT_EQ(h.model->selectedSnapshotCode(), selectionCode('b'));
  h.model->cancelOperation();
  h.scheduler->settle();
  h.model->selectSnapshot(selectionCode('a'));
  EXPECT_EQ(h.model->selectedSnapshotCode(), selectionCode('a'));
}

// A cancelled child may take the runner's grace period to end (one that ignores SIGTERM is
// killed then). Until it has, the model stays busy and starts nothing new: a second inspection
// would only wait behind it on the one worker, with no sign on screen.
TEST_F(ViewModel, ACancelTakesEffectOnceTheChildHasEnded) {
  struct Case {
    const char* name;
    Phase phase;
    Phase after;
  };
  const std::vector<Case> cases = {
      {"preparation", Phase::preparingPackage, Phase::chooseBackup},
      {"inspection", Phase::inspecting, Phase::chooseBackup},
      {"export", Phase::exporting, Phase::snapshots},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.to(c.phase);
    // Recorded during the run and checked after it, because these moments lie inside a callback
    // that the scheduler drives. The optional stays empty if the callback was not reached, which
    // fails the comparison below.
    std::optional<Phase> phaseWhileStopping;
    bool stoppingWhileRunning = false;
    bool startedAnything = false;
    bool cancelled = false;
    const auto cancelAndTryAgain = [&] {
      // Once: an inspection that did start would come back here.
      if (std::exchange(cancelled, true)) {
        return;
      }
      h.model->cancelOperation();
      phaseWhileStopping = h.model->phase();
      stoppingWhileRunning = h.model->stopping();
      // Counted after the cancel and before the new attempts, so any rise comes from those
      // attempts and not from work that was already queued.
      const std::size_t background = h.scheduler->backgroundCount();
      h.type(Harness::passphrase);
      h.model->inspectBackup();
      h.chooser->locationAnswers.push_back("/restores/Another");
      h.model->chooseDestinationAndExport();
      h.model->chooseBackup();
      startedAnything = h.scheduler->backgroundCount() != background ||
                        !h.chooser->openRequests.empty() || !h.chooser->saveRequests.empty();
    };
    // Getting to the phase may have opened panels. Emptying the lists here means that any request
    // found later was made by the attempts after the cancel.
    h.chooser->openRequests.clear();
    h.chooser->saveRequests.clear();
    if (c.phase == Phase::preparingPackage) {
      h.preparer->behaviour = [&](const auto&, const auto&) { cancelAndTryAgain(); };
    } else {
      // The child is killed after its grace period: the run ends with SIGKILL's number.
      h.runner->duringRun = cancelAndTryAgain;
      h.runner->responses.push_back([] {
        return VorlakenRecoveryProcessResult{
            9, {}, {}, VorlakenRecoveryTerminationReason::uncaughtSignal};
      });
    }
    // Runs the background work alone. The child has ended by the time this returns, but the
    // interface side has not heard of it, so the model must still report the old phase and that it
    // is stopping.
    h.scheduler->runBackground();
    EXPECT_EQ(phaseWhileStopping, c.phase);
    EXPECT_TRUE(stoppingWhileRunning);
    EXPECT_FALSE(startedAnything);
    EXPECT_TRUE(h.model->stopping());
    EXPECT_EQ(h.model->phase(), c.phase);
    // Delivers the end of the run. Only now may the phase change, and the SIGKILL result must not
    // become an alert because the person had cancelled.
    h.scheduler->settle();
    EXPECT_FALSE(h.model->stopping());
    EXPECT_EQ(h.model->phase(), c.after);
    EXPECT_EQ(h.model->presentedError(), std::nullopt);
  }
}

// An export whose child was killed outright (by the out-of-memory killer or a task manager, or by
// the runner after its grace period) had no chance to remove its hidden staging directory, full of
// decrypted photos; one that failed, or was asked to stop, may have tried and failed, on a drive
// that was pulled or turned read-only. Whatever the end but success, the model removes the one
// the child reported making, if it still stands, and nothing else; where it can not, the alert
// names it.
TEST_F(ViewModel, AnExportThatDidNotCompleteLeavesNoStagingDirectory) {
  const std::string leftBehind = "Decrypted files were left behind";
  // Raw wait statuses, as POSIX systems such as Linux encode them: a signal's number stands in the
  // low bits, an exit code in the next byte. Exit code 5 is therefore 5 << 8, or 1280, while
  // SIGKILL is its plain number.
  constexpr int killedStatus = SIGKILL;
  constexpr int terminatedStatus = SIGTERM;
  constexpr int failedStatus = 5 << 8;
  const auto killed = [] {
    return VorlakenRecoveryProcessResult{
        9, {}, {}, VorlakenRecoveryTerminationReason::uncaughtSignal};
  };
  const auto terminated = [] {
    return VorlakenRecoveryProcessResult{
        15, {}, {}, VorlakenRecoveryTerminationReason::uncaughtSignal};
  };
  const auto failed = failWith(5, "Recovery output could not be written safely.\n");
  // What became of the staging directory before the child ended.
  enum class Left {
    asItWas,
    // Holding more levels than the tool makes, so it can not go whole.
    unremovable,
    // The person's own folder was renamed to the reported name meanwhile: not what the child made.
    replaced,
    // The child's own clean-up removed it.
    removedByTheChild,
  };
  struct Case {
    const char* name;
    FakeRunner::Response response;
    // Goes to the runner's report of the ended child, separately from `response`, and has to
    // describe the same end. For the run ended for its output the response is an exception, so
    // this is the only place that tells of the kill.
    int waitStatus;
    // Whether the person cancelled the export while it ran.
    bool cancelled;
    Left left;
    // Whether something stands at the staging path afterwards. It is true both for a tree that
    // could not be removed and for another folder that took its name and had to be left alone.
    bool stagingRemains;
    std::optional<std::string> alert;
  };
  const std::vector<Case> cases = {
      {"killed", killed, killedStatus, false, Left::asItWas, false, generic},
      {"ended for its output",
       throwing(VorlakenRecoveryProcessError(ProcessCode::outputLimitExceeded)), killedStatus,
       false, Left::asItWas, false, generic},
      {"killed after a cancel", killed, killedStatus, true, Left::asItWas, false, std::nullopt},
      {"killed, not removable", killed, killedStatus, false, Left::unremovable, true, leftBehind},
      {"killed after a cancel, not removable", killed, killedStatus, true, Left::unremovable, true,
       leftBehind},
      {"killed, another folder at its name", killed, killedStatus, false, Left::replaced, true,
       generic},
      {"ended on SIGTERM after a cancel, removed by the child", terminated, terminatedStatus, true,
       Left::removedByTheChild, false, std::nullopt},
      // Its own removal failed: a drive that turned read-only, since come back.
      {"ended on SIGTERM after a cancel, left standing", terminated, terminatedStatus, true,
       Left::asItWas, false, std::nullopt},
      {"ended on SIGTERM after a cancel, not removable", terminated, terminatedStatus, true,
       Left::unremovable, true, leftBehind},
      {"exited with a failure, removed by the child", failed, failedStatus, false,
       Left::removedByTheChild, false, destination},
      {"exited with a failure, left standing", failed, failedStatus, false, Left::asItWas, false,
       destination},
      {"exited with a failure, not removable", failed, failedStatus, false, Left::unremovable, true,
       leftBehind},
      {"exited with a failure, another folder at its name", failed, failedStatus, false,
       Left::replaced, true, destination},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A real directory on disk, unlike the made-up paths elsewhere, because the removal under test
    // works on the file system and the fake child creates real files.
    const recovery_test::TemporaryDirectory restores;
    // Named like a staging directory but not reported by this child. It has to survive each row,
    // which shows that the model goes by the report and does not sweep the folder for matching
    // names.
    const Path earlier =
        restores.path() / ".vorlaken-recovery-11111111-1111-4111-8111-111111111111.tmp";
    std::filesystem::create_directory(earlier);
    Harness h;
    h.toSnapshots();
    h.chooser->locationAnswers.push_back(restores.path() / "Vorlaken Recovered");
    h.model->chooseDestinationAndExport();
    const Path staging =
        restores.path() / ".vorlaken-recovery-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9.tmp";
    // Plays the child's part while the run is in progress: make the staging directory, report it,
    // then let the row's fate befall it. It captures the loop's locals by reference, which holds
    // because finishRun completes within the same turn.
    h.runner->duringRun = [&] {
      Path items = staging / "All Items";
      std::filesystem::create_directories(items);
      std::ofstream(items / "IMG_0001.heic") << "decrypted";
      if (c.left == Left::unremovable) {
        // Adds as many levels as the removal goes down, below "All Items", which is a level
        // itself. The tree is thus deeper than the limit and can not be removed whole.
        for (int level = 0; level < VorlakenRecoveryExportStaging::maximumRemovalDepth; ++level) {
          items /= "nested";
        }
        std::filesystem::create_directories(items);
      }
      // The report has to come while the original directory still stands, before the replacement
      // or the clean-up below. It ties the path to that directory, so what is put there later can
      // be told apart from it.
      h.runner->childEnded(staging, c.waitStatus);
      if (c.left == Left::replaced) {
        // The child's directory moves away and a different one takes its path, with the same inner
        // names. A removal that trusted the path alone would delete the person's own file.
        std::filesystem::rename(staging, restores.path() / "moved away");
        std::filesystem::create_directories(staging / "All Items");
        std::ofstream(staging / "All Items" / "IMG_0001.heic") << "the person's own";
      } else if (c.left == Left::removedByTheChild) {
        std::filesystem::remove_all(staging);
      }
      if (c.cancelled) {
        h.model->cancelOperation();
      }
    };
    finishRun(h, c.response);
    EXPECT_EQ(std::filesystem::exists(staging), c.stagingRemains);
    EXPECT_TRUE(std::filesystem::exists(earlier));
    EXPECT_FALSE(std::filesystem::exists(restores.path() / "Vorlaken Recovered"));
    EXPECT_EQ(h.model->phase(), Phase::snapshots);
    EXPECT_EQ(alertTitle(*h.model), c.alert);
    // An empty alert compares unequal to the title, so rows without an alert skip this. Where it
    // applies, the body must end with the staging path after a blank line, so the person can find
    // the files.
    if (c.alert == leftBehind) {
      ASSERT_TRUE(h.model->presentedError());
      EXPECT_THAT(h.model->presentedError()->body, testing::EndsWith("\n\n" + staging.string()));
    }
    // The export can be tried again at once.
    EXPECT_TRUE(h.model->canExport());
  }
}

// The model selects a snapshot by itself only when the disposition names a canonical tip and there
// is one to select. With a fork or no head it must leave the choice to the person.
TEST_F(ViewModel, AForkOrNoHeadSelectsNothing) {
  struct Case {
    std::string disposition;
    std::vector<SnapshotSpec> snapshots;
    std::optional<std::string> selected;
  };
  const std::vector<Case> cases = {
      {"unresolved-fork", twoSnapshots(), std::nullopt},
      {"no-published-head", twoSnapshots(), std::nullopt},
      {"canonical-tip", twoSnapshots(), selectionCode('b')},
      {"canonical-tip", {{selectionCode('c')}}, selectionCode('c')},
      {"canonical-tip", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disposition + " with " + std::to_string(c.snapshots.size()));
    Harness h;
    h.toSnapshots(inspectionJSON(c.snapshots, c.disposition));
    EXPECT_EQ(h.model->selectedSnapshotCode(), c.selected);
    EXPECT_EQ(h.model->canExport(), c.selected.has_value());
    // Snapshots exist but none was chosen. Picking the first by hand must be enough to allow the
    // export, so an unclear history asks for a decision and does not block the restore.
    if (!c.snapshots.empty() && !c.selected) {
      h.model->selectSnapshot(c.snapshots[0].code);
      EXPECT_TRUE(h.model->canExport());
    }
  }
}

TEST_F(ViewModel, AnExportWithIssuesStillCompletes) {
  Harness h;
  h.toComplete(exportJSON("completed-with-issues", 4, 6, 5, 7));
  EXPECT_EQ(h.model->phase(), Phase::complete);
  ASSERT_TRUE(h.model->exportResult());
  // The counts passed are 4, 6, 5 and 7; the expected result of 2 is the gap within either pair, 6
  // - 4 and 7 - 5. An export with failed items reaches complete like any other and carries the
  // number along.
  EXPECT_EQ(h.model->exportResult()->failedResourceCount(), 2);
}

// Without a program to run nothing can be checked: the alert that says why is there from the
// start, and again when a package is chosen or named at start and whenever the check is asked
// for. A program that others could change is explained in the program's own English, naming the
// folder; the string tables sit in the same folders and may be refused with it.
TEST_F(ViewModel, WithoutTheProgramAnAlertSaysWhyFromTheStartAndOnEveryAttempt) {
  using Refusal = VorlakenRecoveryTrustRefusal;
  const std::string untrusted = "Vorlaken Recovery can’t work safely here";
  // A folder that the group may write to gets a sentence about the folder and what lies inside it.
  // The writable program below is a file, so its sentence speaks of the file alone and of any
  // user.
  const Refusal sharedFolder{"/home/ann/proj/build", Refusal::Reason::groupWritable,
                             Refusal::Entry::directory};
  const Refusal writableProgram{"/opt/vr/resources/bin/vorlaken-recovery",
                                Refusal::Reason::othersWritable, Refusal::Entry::file};
  // A refusal because something is missing is worded like no refusal at all: the generic alert,
  // whose advice to reinstall fits it. The path is not shown in that case.
  const Refusal missing{"/opt/vr/resources", Refusal::Reason::missingOrUnusable,
                        Refusal::Entry::directory};
  struct Case {
    const char* name;
    std::optional<Refusal> refusal;
    std::string title;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no reason given", std::nullopt, generic, genericBody},
      {"a missing program", missing, generic, genericBody},
      {"a folder its group may change", sharedFolder, untrusted,
       "The folder /home/ann/proj/build can be changed by other members of its group, so "
       "Vorlaken Recovery will not use the program and texts inside it."},
      {"a program anyone may change", writableProgram, untrusted,
       "The file /opt/vr/resources/bin/vorlaken-recovery can be changed by any user of this "
       "computer, so Vorlaken Recovery will not use it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(/*withRunner=*/false, c.refusal);
    std::vector<std::string> shown;
    // The ASSERT inside returns from this lambda and not from the test, so a missing alert at one
    // moment does not hide the checks at the later ones. The id is stored last and is therefore
    // kept only for an alert that was there.
    const auto expectAlert = [&](const char* when) {
      SCOPED_TRACE(when);
      ASSERT_TRUE(h.model->presentedError());
      EXPECT_EQ(h.model->presentedError()->title, c.title);
      EXPECT_EQ(h.model->presentedError()->body, c.body);
      shown.push_back(h.model->presentedError()->id);
    };
    expectAlert("at start");
    h.model->dismissError();
    h.model->openPackage(Harness::packageURL);
    EXPECT_EQ(h.model->packageURL(), Harness::packageURL);
    expectAlert("named at start");
    h.model->dismissError();
    h.toChooseBackup();
    expectAlert("chosen");
    h.model->dismissError();
    // The inspection stays on offer although no program can run it. Asking for it brings back the
    // alert with the reason, where a disabled button would explain nothing.
    EXPECT_TRUE(h.model->canInspect());
    h.model->inspectBackup();
    expectAlert("the check asked for");
    EXPECT_EQ(h.model->phase(), Phase::chooseBackup);
    // The attempt ended before anything was scheduled. The typed passphrase is therefore still in
    // the field, unlike after an inspection that did start.
    EXPECT_EQ(h.scheduler->backgroundCount(), 0U);
    EXPECT_EQ(textOf(h.model->credential()), Harness::passphrase);
    // Each time a new alert, not one left over.
    EXPECT_THAT(std::set<std::string>(shown.begin(), shown.end()), testing::SizeIs(shown.size()));
  }
}

// The program's folder is refused, and the string tables below it with it; the interface language
// is German. The window still speaks, in English, and says what is wrong.
TEST_F(ViewModel, RefusedOrMissingStringTablesGiveEnglishNeverAKey) {
  const RefusedStringTables refused;
  const TemporaryDirectory empty;
  // Two ways to have no usable tables: a path that is refused and one that does not exist. Both
  // have to end in the built-in English.
  for (const Path& tables : {refused.path(), empty.path() / "missing.bundle"}) {
    SCOPED_TRACE(tables.string());
    // Covers the fixture's English for this turn of the loop. German is requested, so English on
    // screen can come only from the fallback and not from the language setting.
    const ScopedInterfaceLanguage german("de", {"de-DE"}, tables);
    Harness h(/*withRunner=*/false,
              VorlakenRecoveryTrustRefusal{"/home/ann/proj/build",
                                           VorlakenRecoveryTrustRefusal::Reason::groupWritable,
                                           VorlakenRecoveryTrustRefusal::Entry::directory});
    h.toChooseBackup();
    const RecoveryPresentation shown = presentRecovery(*h.model);
    ASSERT_TRUE(shown.alert);
    EXPECT_EQ(shown.alert->title, "Vorlaken Recovery can’t work safely here");
    EXPECT_THAT(shown.alert->body, testing::HasSubstr("/home/ann/proj/build"));
    ASSERT_TRUE(shown.chooseStep);
    ASSERT_TRUE(shown.chooseStep->credentialCard);
    EXPECT_EQ(shown.chooseStep->credentialCard->title, "Unlock the backup");
    EXPECT_EQ(shown.chooseStep->choose.title, "Choose backup");
    ASSERT_TRUE(shown.chooseStep->inspect);
    EXPECT_EQ(shown.chooseStep->inspect->title, "Check backup");
    // Texts are looked up by keys that begin with "vorlaken.". A title that starts that way would
    // be the key itself, shown because the lookup found nothing.
    for (const auto& step : shown.rail) {
      EXPECT_THAT(step.title, testing::Not(testing::StartsWith("vorlaken.")));
    }
    EXPECT_THAT(shown.introduction, testing::Not(testing::StartsWith("vorlaken.")));

    // A failure the catalogue words is in English too.
    Harness withRunner;
    // Uses a second harness that has a runner, since the first can not get as far as a run. It
    // covers the wording of an ordinary failure, which does not come from the trust refusal.
    withRunner.toInspecting();
    finishRun(withRunner, throwing(VorlakenRecoveryProcessError(ProcessCode::launchFailed)));
    EXPECT_EQ(alertTitle(*withRunner.model), generic);
  }
}

// Destroys the model while work for it is still queued. Draining the scheduler afterwards must
// neither reach the model nor start a child on its behalf.
TEST_F(ViewModel, AReleasedModelAppliesNothing) {
  for (const Phase phase : {Phase::preparingPackage, Phase::inspecting, Phase::exporting}) {
    SCOPED_TRACE(nameOf(phase));
    Harness h;
    h.to(phase);
    // A shared pointer taken before the model goes, so the session can still be asked afterwards
    // whether it was emptied.
    const auto session = h.session();
    const int changes = h.changes;
    // Ready in case a child were started after all: the run would then succeed and show up in the
    // call count and not fail for want of a response.
    h.runner->responses.push_back(succeedWith(inspectionJSON(twoSnapshots())));
    h.model.reset();
    h.scheduler->settle();
    EXPECT_EQ(h.changes, changes);
    // As the program ends: a child that can not end after its kill is not waited for.
    EXPECT_EQ(h.runner->abandonments, 1);
    // A released model starts no child and leaves no credential behind.
    EXPECT_EQ(h.runner->calls.size(), phase == Phase::exporting ? 1U : 0U);
    EXPECT_FALSE(session->containsCredential(Factor::backupPassphrase));
  }
}

// The session object can be shared with queued work, so letting go of the pointer is not enough:
// the credential inside has to be wiped. Each row is one way of dropping it.
TEST_F(ViewModel, EveryPathThatDropsTheCredentialInvalidatesIt) {
  struct Case {
    const char* name;
    Phase from;
    std::function<void(Harness&)> drop;
  };
  const std::vector<Case> cases = {
      {"another package chosen", Phase::snapshots, rechoose},
      {"a new inspection", Phase::snapshots, inspectAgain},
      {"preparation failed", Phase::preparingPackage,
       [](Harness& h) {
         h.preparer->behaviour = [](const auto&, const auto&) {
           throw VorlakenRecoveryPackagePreparationError(
               VorlakenRecoveryPackagePreparationErrorCode::downloadFailed);
         };
         h.scheduler->settle();
       }},
      {"inspection failed", Phase::inspecting,
       [](Harness& h) {
         finishRun(h, throwing(VorlakenRecoveryProcessError(ProcessCode::timedOut)));
       }},
      {"inspection refused", Phase::inspecting,
       [](Harness& h) { finishRun(h, failWith(3, passphraseMessage)); }},
      {"export completed", Phase::exporting,
       [](Harness& h) { finishRun(h, succeedWith(exportJSON("completed", 6, 6, 6, 6))); }},
      {"cancelled before an inspection was shown", Phase::inspecting,
       [](Harness& h) { h.model->cancelOperation(); }},
      {"started again", Phase::snapshots, [](Harness& h) { h.model->startAgain(); }},
      {"model released", Phase::snapshots, [](Harness& h) { h.model.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.to(c.from);
    // This extra reference keeps the session alive through the drop. The test can then see that
    // the credential was removed from it, which destruction alone would not show.
    const std::shared_ptr<VorlakenRecoveryCredentialSession> session = h.session();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->containsCredential(Factor::backupPassphrase));
    c.drop(h);
    // Checked straight after the drop. The rows for cancelling, starting again and releasing do
    // not drain the scheduler, so there the credential must be gone as soon as the call returns.
    EXPECT_FALSE(session->containsCredential(Factor::backupPassphrase));
    if (h.model) {
      // The model must not go on with the emptied session: after a new inspection it holds a
      // different one. The row that released the model has nothing to ask and is skipped.
      EXPECT_NE(h.session(), session);
    }
  }
}

TEST_F(ViewModel, ARunWhoseSessionLostItsCredentialIsNotStarted) {
  Harness h;
  h.toInspecting();
  // Empties the session behind the model's back, between scheduling the inspection and running it.
  // The run has to notice at its start, make no call with an empty credential and end in the
  // generic alert.
  h.session()->invalidate();
  h.scheduler->settle();
  EXPECT_TRUE(h.runner->calls.empty());
  EXPECT_EQ(alertTitle(*h.model), generic);
}

TEST_F(ViewModel, APackageNamedAtStartIsCheckedLikeAChosenOne) {
  Harness h;
  h.model->openPackage("/backups/Family Photos.vorlaken");
  EXPECT_EQ(h.model->packageURL(), Harness::packageURL);
  // Not registered with the probe, so it is refused in spite of its proper name. The package named
  // before stays chosen, as with a refused choice in the panel.
  h.model->openPackage("/backups/missing.vorlaken");
  EXPECT_EQ(alertTitle(*h.model), invalidPackage);
  EXPECT_EQ(h.model->packageURL(), Harness::packageURL);
  EXPECT_TRUE(h.chooser->openRequests.empty());
}

TEST_F(ViewModel, ARelativePackageNameCanNotReadAsAnOption) {
  Harness h;
  // A file name that begins with dashes would read as an option if it were passed on as given.
  // Joined to the current directory it begins with that path instead, and this absolute form is
  // what the model stores.
  const Path absolute = std::filesystem::current_path() / "--recovery-key.vorlaken";
  h.probe->directories.insert(absolute);
  h.model->openPackage("--recovery-key.vorlaken");
  EXPECT_EQ(h.model->packageURL(), absolute);
  h.type(Harness::passphrase);
  h.model->inspectBackup();
  finishRun(h, succeedWith(inspectionJSON(twoSnapshots())));
  ASSERT_EQ(h.runner->calls.size(), 1U);
  // Index 1 is the package argument of the inspect command. It must be the absolute path, not the
  // relative name the package was opened with.
  EXPECT_EQ(h.runner->calls[0].arguments[1], absolute.string());
}

TEST_F(ViewModel, FormatsPercentagesAndDatesInTheInterfaceLanguage) {
  EXPECT_EQ(RecoveryViewModel::formattedPercent(0), "0%");
  EXPECT_EQ(RecoveryViewModel::formattedPercent(0.5), "50%");
  // Rounded to the nearest whole percent, not cut off: 99.9 becomes 100. The display can therefore
  // read 100% slightly before the work has ended.
  EXPECT_EQ(RecoveryViewModel::formattedPercent(0.999), "100%");
  EXPECT_EQ(RecoveryViewModel::formattedPercent(1), "100%");
  {
    const ScopedInterfaceLanguage german("de");
    // German puts a no-break space before the sign, so the number and the sign are not split
    // between lines. The expected text has to contain that character and not an ordinary space.
    EXPECT_EQ(RecoveryViewModel::formattedPercent(0.5), "50\u00A0%");
  }
  ::setenv("TZ", "UTC", 1);
  // The time zone is set to UTC just before, because the same instant reads differently elsewhere,
  // and removed again afterwards so that later tests do not inherit it. The space before AM is the
  // narrow no-break one.
  EXPECT_EQ(RecoveryViewModel::formattedDate(0), "Jan 1, 1970, 12:00\u202FAM");
  // The argument counts milliseconds from the start of 1970 and may be negative: -60,000 is one
  // minute earlier, which falls on the last evening of 1969.
  EXPECT_EQ(RecoveryViewModel::formattedDate(-60'000), "Dec 31, 1969, 11:59\u202FPM");
  ::unsetenv("TZ");
}

}  // namespace
}  // namespace vorlaken
