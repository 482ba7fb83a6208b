/*
 * Checks presentRecovery by driving a Harness to a point of the recovery journey and comparing the
 * presentation with literal texts, flags and focus targets. Table tests build a new Harness for
 * each case, so cases cannot influence each other; the others walk one Harness through several
 * states, and there the order of the blocks matters. Background and interface work runs when a
 * test asks the scheduler for it, which lets a test look at the states in between. The fixture
 * fixes language and time zone, on which the expected texts depend.
 */
#include "VorlakenRecoveryApp/recovery_presentation.h"

#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recovery_test_support.h"

namespace vorlaken {
namespace {

using namespace recovery_test;
using Content = RecoveryPresentation::Content;
using testing::ElementsAre;

// Every test starts in English and in UTC. The expected literals hold only under these two
// settings, so a test for another language adds its own ScopedInterfaceLanguage inside its body.
class Presentation : public testing::Test {
 protected:
  // The last argument lets the value replace a TZ that the environment already sets.
  void SetUp() override { ::setenv("TZ", "UTC", 1); }
  void TearDown() override { ::unsetenv("TZ"); }

  // Lives as long as the fixture, so a language that a test body sets on top of it ends first.
  ScopedInterfaceLanguage english_;
};

// The expected marks of one rail step, written in the tables as {active, completed}.
struct StepMarks {
  bool active;
  bool completed;
};

// Goes through the journey and checks that the step structure present fits the content and that
// the rail marks the right step.
TEST_F(Presentation, TheRailFollowsThePhaseAndTheInspection) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> drive;
    Content content;
    std::array<StepMarks, 3> steps;
  };
  const std::vector<Case> cases = {
      {"first start",
       [](Harness&) {},
       Content::chooseBackup,
       {{{true, false}, {false, false}, {false, false}}}},
      {"inspecting",
       [](Harness& h) { h.toInspecting(); },
       Content::chooseBackup,
       {{{true, false}, {false, false}, {false, false}}}},
      {"snapshots",
       [](Harness& h) { h.toSnapshots(); },
       Content::snapshots,
       {{{false, true}, {true, false}, {false, false}}}},
      {"exporting",
       [](Harness& h) { h.toExporting(); },
       Content::snapshots,
       {{{false, true}, {true, false}, {false, false}}}},
      {"complete",
       [](Harness& h) { h.toComplete(); },
       Content::completion,
       {{{false, true}, {false, true}, {true, false}}}},
      // A shown inspection while a new one is prepared: step 1 is active and completed at once.
      {"inspecting again",
       [](Harness& h) {
         // The scheduler is not run after inspectBackup(), so the new check is still under way
         // while the earlier inspection is held. That is the one state here in which a step
         // carries both marks.
         h.toSnapshots();
         h.type("again");
         h.model->inspectBackup();
       },
       Content::chooseBackup,
       {{{true, true}, {false, false}, {false, false}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.drive(h);
    const RecoveryPresentation p = presentRecovery(*h.model);
    EXPECT_EQ(p.content, c.content);
    // All three optionals are compared with the content, so a leftover step of another phase fails
    // as well as a missing one.
    EXPECT_EQ(p.chooseStep.has_value(), c.content == Content::chooseBackup);
    EXPECT_EQ(p.snapshotStep.has_value(), c.content == Content::snapshots);
    EXPECT_EQ(p.completionStep.has_value(), c.content == Content::completion);
    for (std::size_t index = 0; index < 3; ++index) {
      // Adds the step's index to a failure message, next to the case name from above.
      SCOPED_TRACE(index);
      EXPECT_EQ(p.rail[index].active, c.steps[index].active);
      EXPECT_EQ(p.rail[index].completed, c.steps[index].completed);
    }
  }
}

TEST_F(Presentation, TheFixedAndCatalogueTextsInEnglishAndGerman) {
  // One model serves all three languages: nothing in it changes, so the new texts can only come
  // from building the presentation again.
  Harness h;
  {
    const RecoveryPresentation p = presentRecovery(*h.model);
    EXPECT_EQ(p.rail[0].number, "01");
    EXPECT_EQ(p.rail[0].title, "Choose backup");
    EXPECT_EQ(p.rail[1].title, "Choose a snapshot");
    EXPECT_EQ(p.rail[2].title, "Restore complete");
    EXPECT_EQ(p.badges[0].text, "No account");
    EXPECT_EQ(p.badges[1].text, "Read-only");
    // presentRecovery does not set the eyebrow or the headline; both are defaults of the struct,
    // which is why the headline reads the same in German below.
    EXPECT_EQ(p.eyebrow, "VORLAKEN RECOVERY");
    EXPECT_EQ(p.headline, "Vorlaken Recovery");
    EXPECT_FALSE(p.rightToLeft);
  }
  const ScopedInterfaceLanguage german("de");
  const RecoveryPresentation p = presentRecovery(*h.model);
  EXPECT_EQ(p.badges[0].text, "Kein Konto");
  EXPECT_EQ(p.rail[2].title, "Wiederherstellung abgeschlossen");
  EXPECT_EQ(p.headline, "Vorlaken Recovery");
  // Nested over the German scope, so this language applies to the last check only.
  const ScopedInterfaceLanguage arabic("ar");
  EXPECT_TRUE(presentRecovery(*h.model).rightToLeft);
}

// Walks one Harness from the first start through choosing, typing, preparing and inspecting. Each
// block looks at the state that the calls before it have produced, so the blocks cannot be
// reordered.
TEST_F(Presentation, ThePackageStepShowsWhatTheModelAllows) {
  Harness h;
  {
    // `step` is a value of its own. A reference into the optional would dangle, because the
    // presentation returned by the call is gone at the end of the statement.
    const auto step = *presentRecovery(*h.model).chooseStep;
    EXPECT_EQ(step.packageName, std::nullopt);
    EXPECT_TRUE(step.choose.enabled);
    EXPECT_FALSE(step.credentialCard);
    EXPECT_FALSE(step.inspect);
    EXPECT_FALSE(step.progressRow);
    EXPECT_EQ(step.footnote,
              "No account is needed. The backup is unlocked on this computer and is never "
              "changed.");
  }
  h.choosePackage();
  // Typed text of blanks only separates two conditions: the field is not empty, yet canInspect()
  // does not allow the check.
  h.type(" \n ");
  {
    const auto step = *presentRecovery(*h.model).chooseStep;
    EXPECT_EQ(step.packageName, "Family Photos.vorlaken");
    EXPECT_EQ(step.packageKind, ".vorlaken");
    ASSERT_TRUE(step.credentialCard);
    // Blanks are text: the outline changes, the button stays off.
    EXPECT_FALSE(step.credentialCard->credentialEmpty);
    EXPECT_EQ(step.credentialCard->prompt, "Enter the backup passphrase");
    ASSERT_TRUE(step.inspect);
    EXPECT_EQ(step.inspect->title, "Check backup");
    EXPECT_FALSE(step.inspect->enabled);
  }
  h.model->setFactor(Factor::recoveryKey);
  h.type("abandon");
  {
    const auto step = *presentRecovery(*h.model).chooseStep;
    EXPECT_EQ(step.credentialCard->prompt, "Enter the 24 words of the recovery key");
    EXPECT_EQ(step.credentialCard->factor, Factor::recoveryKey);
    EXPECT_THAT(step.credentialCard->factorTitles,
                ElementsAre("Backup passphrase", "Recovery key"));
    // A single word is enough to turn the button on; it does not wait for the 24 words that the
    // prompt names.
    EXPECT_TRUE(step.inspect->enabled);
  }
  h.model->inspectBackup();
  {
    const auto step = *presentRecovery(*h.model).chooseStep;
    EXPECT_FALSE(step.choose.enabled);
    // Starting the check empties the credential, while the card itself stays because the package
    // is still chosen.
    EXPECT_TRUE(step.credentialCard->credentialEmpty);
    EXPECT_FALSE(step.inspect);
    ASSERT_TRUE(step.progressRow);
    EXPECT_EQ(step.progressRow->title, "Preparing the backup");
    // Nothing has been reported yet, so the row starts without a fraction.
    EXPECT_EQ(step.progressRow->progress, std::nullopt);
    EXPECT_EQ(step.progressRow->cancelName, "Cancel");
    EXPECT_TRUE(step.progressNote);
  }
  // The behaviour has to be in place before the background work runs. The reported 0.42 reaches
  // the model with the first runInterface(), and the second one brings the change to the
  // inspection, so both states can be checked in turn.
  h.preparer->behaviour = [](const auto& onProgress, const auto&) { onProgress(0.42); };
  h.scheduler->runBackground();
  h.scheduler->runInterface();
  {
    const auto step = *presentRecovery(*h.model).chooseStep;
    EXPECT_EQ(step.progressRow->progress, 0.42);
    EXPECT_EQ(step.progressRow->percent, "42%");
  }
  h.scheduler->runInterface();
  {
    // The inspection's row never shows a fraction, whatever the preparation reported.
    const auto step = *presentRecovery(*h.model).chooseStep;
    EXPECT_EQ(step.progressRow->title, "Checking the backup…");
    EXPECT_EQ(step.progressRow->progress, std::nullopt);
    EXPECT_EQ(step.progressRow->percent, "");
    // The note belongs to the preparation and goes away with it.
    EXPECT_FALSE(step.progressNote);
  }
}

// Between a cancel and the end of the child, the running work's row says that it stops, with no
// fraction, and its cancel button is off.
TEST_F(Presentation, ACancelledRunShowsThatItStops) {
  // Covers the three phases with a running operation. The preparation goes through the preparer
  // and the other two through the runner, so the cancel has to be placed in a different hook.
  struct Case {
    const char* name;
    Phase phase;
  };
  for (const Case& c : {Case{"preparation", Phase::preparingPackage},
                        Case{"inspection", Phase::inspecting}, Case{"export", Phase::exporting}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.to(c.phase);
    std::optional<RecoveryPresentation::ProgressRow> row;
    // Cancels and takes the presentation at once, from inside the running work, because the
    // stopping state lasts only until that work ends. The row is copied out so that it can be
    // checked after the run.
    const auto cancel = [&] {
      h.model->cancelOperation();
      const auto shown = presentRecovery(*h.model);
      row = c.phase == Phase::exporting ? shown.snapshotStep->progressRow
                                        : shown.chooseStep->progressRow;
    };
    // The fraction is delivered before the cancel, so the model already holds 0.42 when the row is
    // built. The checks below thus show that stopping hides a known fraction and not merely that
    // there was none.
    if (c.phase == Phase::preparingPackage) {
      h.preparer->behaviour = [&](const auto& onProgress, const auto&) {
        onProgress(0.42);
        h.scheduler->runInterface();
        cancel();
      };
    } else {
      // The hook and the response are both set before the background work starts: the cancel
      // happens during the run, and the failure then ends it.
      h.runner->duringRun = cancel;
      h.runner->responses.push_back(failWith(15, ""));
    }
    h.scheduler->runBackground();
    // Also proves that the hook was called; without the cancel the row would still be unset.
    ASSERT_TRUE(row);
    EXPECT_EQ(row->title, "Stopping…");
    EXPECT_EQ(row->progress, std::nullopt);
    EXPECT_EQ(row->percent, "");
    EXPECT_FALSE(row->cancelEnabled);
    EXPECT_EQ(row->cancelName, "Cancel");
  }
}

// Checks order, number formats, payload texts and selection on five snapshots whose document order
// differs from the order shown.
TEST_F(Presentation, SnapshotRowsAreNewestFirstWithTheirFacts) {
  // Shared by snapshots 2 and 4, so that their order depends on the sort being stable.
  const std::int64_t same = 1'717'300'000'000;
  std::vector<SnapshotSpec> snapshots = {
      {selectionCode('1'), -5'000},
      {selectionCode('2'), same, false, 0, 0, 0, true},
      {selectionCode('3'), 1'717'400'000'000, false, 1234, 98765, 1'500'000, false},
      {selectionCode('4'), same, false, 1, 1, std::numeric_limits<std::uint64_t>::max(), true},
      {selectionCode('5'), 0},
  };
  Harness h;
  h.toSnapshots(inspectionJSON(snapshots, "unresolved-fork"));
  const auto step = *presentRecovery(*h.model).snapshotStep;
  // Each code is cut to its first character, which is the one given to selectionCode, so a wrong
  // order is easy to read in a failure.
  std::vector<std::string> order;
  for (const auto& row : step.rows) {
    order.push_back(row.selectionCode.substr(0, 1));
  }
  // Equal times keep the document's order; negative times sort last.
  EXPECT_THAT(order, ElementsAre("3", "2", "4", "5", "1"));
  EXPECT_EQ(step.rows[0].itemsFact, "Items: 1,234");
  EXPECT_EQ(step.rows[0].resourcesFact, "Files: 98,765");
  // Sizes are decimal: 1,500,000 bytes are 1.5 MB.
  EXPECT_EQ(step.rows[0].size, "1.5 MB");
  // 1,717,400,000 seconds fall on June 3, 2024 at 07:33:20 UTC. The character before AM is a
  // narrow no-break space, so an ordinary space in the literal would not match.
  EXPECT_EQ(step.rows[0].date, "Jun 3, 2024, 7:33\u202FAM");
  EXPECT_FALSE(step.rows[0].payloadComplete);
  EXPECT_EQ(step.rows[0].payloadIcon, "exclamationmark.triangle.fill");
  EXPECT_EQ(step.rows[0].payloadText, "Some files missing");
  EXPECT_EQ(step.rows[1].itemsFact, "Items: 0");
  EXPECT_EQ(step.rows[1].size, "Zero bytes");
  EXPECT_EQ(step.rows[1].payloadText, "All files present");
  // Row 2 is snapshot 4 with the largest uint64 as its size. It is capped to
  // 9,223,372,036,854,775,807 bytes before formatting, where a plain cast would have given -1.
  EXPECT_EQ(step.rows[2].size, "9,223.37 PB");
  // With the fork no snapshot is selected in advance, though every row can be chosen. That is why
  // the export button below is shown but off.
  for (const auto& row : step.rows) {
    EXPECT_FALSE(row.selected);
    EXPECT_TRUE(row.enabled);
  }
  ASSERT_TRUE(step.forkNotice);
  EXPECT_EQ(step.forkNotice->icon, "arrow.triangle.branch");
  EXPECT_EQ(step.forkNotice->title, "The backup’s history has split");
  ASSERT_TRUE(step.exportButton);
  EXPECT_EQ(step.exportButton->title, "Restore");
  EXPECT_FALSE(step.exportButton->enabled);

  // Snapshot 4 is third in the sorted list, hence index 2. Selecting it marks its row and turns
  // the export button on.
  h.model->selectSnapshot(selectionCode('4'));
  const auto selected = *presentRecovery(*h.model).snapshotStep;
  EXPECT_TRUE(selected.rows[2].selected);
  EXPECT_TRUE(selected.exportButton->enabled);
}

// The values include near misses, one in other capitals and one with a trailing space, to fix that
// the comparison is exact.
TEST_F(Presentation, OnlyAnUnresolvedForkShowsTheNotice) {
  for (const char* disposition :
       {"Unresolved-Fork", "no-published-head", "canonical-tip", "unresolved-fork "}) {
    SCOPED_TRACE(disposition);
    Harness h;
    h.toSnapshots(inspectionJSON(twoSnapshots(), disposition));
    EXPECT_FALSE(presentRecovery(*h.model).snapshotStep->forkNotice);
  }
}

// The counterpart of the snapshot list at rest: the export button gives way to a progress row
// without a fraction, and no row can be chosen until the run ends.
TEST_F(Presentation, WhileTheExportRunsTheRowsAreFixedAndAProgressRowShows) {
  Harness h;
  h.toExporting();
  const auto step = *presentRecovery(*h.model).snapshotStep;
  EXPECT_FALSE(step.exportButton);
  ASSERT_TRUE(step.progressRow);
  EXPECT_EQ(step.progressRow->title, "Restoring photos and videos…");
  EXPECT_EQ(step.progressRow->progress, std::nullopt);
  for (const auto& row : step.rows) {
    EXPECT_FALSE(row.enabled);
  }
}

// The snapshot step always has a way back to another backup, and the focus lands on what can be
// done next.
TEST_F(Presentation, TheSnapshotStepNeverEndsTheJourney) {
  using Focus = RecoveryPresentation::Focus;
  // The two flags say whether export and the way back can be used. Only during the export are both
  // off, and there the focus goes to the cancel button.
  struct Case {
    const char* name;
    std::function<void(Harness&)> drive;
    bool exportEnabled;
    bool chooseAnotherEnabled;
    Focus focus;
  };
  const std::vector<Case> cases = {
      {"the recommended snapshot", [](Harness& h) { h.toSnapshots(); }, true, true,
       Focus::exportButton},
      {"no snapshots at all", [](Harness& h) { h.toSnapshots(inspectionJSON({})); }, false, true,
       Focus::chooseAnother},
      {"a fork, nothing selected",
       [](Harness& h) { h.toSnapshots(inspectionJSON(twoSnapshots(), "unresolved-fork")); }, false,
       true, Focus::firstSnapshot},
      {"the export runs", [](Harness& h) { h.toExporting(); }, false, false, Focus::progressCancel},
      {"the export failed", [](Harness& h) { h.toFailedExport(); }, true, true,
       Focus::exportButton},
      {"the export failed to start",
       [](Harness& h) {
         // The queued response throws instead of returning a result, which stands for a process
         // that could not be launched. Once settled, the model is back at the snapshots with
         // export possible again.
         h.toExporting();
         h.runner->responses.push_back(throwing(
             VorlakenRecoveryProcessError(VorlakenRecoveryProcessErrorCode::launchFailed)));
         h.scheduler->settle();
       },
       true, true, Focus::exportButton},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.drive(h);
    const RecoveryPresentation p = presentRecovery(*h.model);
    ASSERT_TRUE(p.snapshotStep);
    const auto& step = *p.snapshotStep;
    // False covers two situations: no button at all, as during the export, and a button that is
    // present but disabled, as with a fork.
    EXPECT_EQ(step.exportButton && step.exportButton->enabled, c.exportEnabled);
    EXPECT_EQ(step.chooseAnother.title, "Choose another backup");
    EXPECT_EQ(step.chooseAnother.icon, "");
    EXPECT_EQ(step.chooseAnother.enabled, c.chooseAnotherEnabled);
    EXPECT_EQ(p.focus, c.focus);
  }
}

// Until the snapshots are reached, the focus depends on whether the credential card exists and not
// on the phase. So it stays on the credential field during the inspection and after a refusal.
TEST_F(Presentation, TheFocusGoesToTheCredentialOnceAPackageIsChosen) {
  using Focus = RecoveryPresentation::Focus;
  struct Case {
    const char* name;
    std::function<void(Harness&)> drive;
    Focus focus;
  };
  const std::vector<Case> cases = {
      {"first start", [](Harness&) {}, Focus::chooseButton},
      {"a package chosen", [](Harness& h) { h.choosePackage(); }, Focus::credentialField},
      {"inspecting", [](Harness& h) { h.toInspecting(); }, Focus::credentialField},
      {"the passphrase refused", [](Harness& h) { h.toRefusedPassphrase(); },
       Focus::credentialField},
      {"complete", [](Harness& h) { h.toComplete(); }, Focus::revealButton},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.drive(h);
    EXPECT_EQ(presentRecovery(*h.model).focus, c.focus);
  }
}

// The credential field takes the focus again each time the journey asks afresh for the credential,
// though the step on screen stays the same; the person's own work moves nothing.
TEST_F(Presentation, EveryFreshRequestForTheCredentialAsksForTheFocusAgain) {
  // `before` brings the model to the starting point and `change` is the one action under test, so
  // requests made on the way there do not count.
  struct Case {
    const char* name;
    std::function<void(Harness&)> before;
    std::function<void(Harness&)> change;
    bool asksAgain;
  };
  // Captured by reference in one of the cases below, so it has to outlive the table.
  const Path another = "/backups/Another Library.vorlaken";
  const auto inspecting = [](Harness& h) { h.toInspecting(); };
  const std::vector<Case> cases = {
      {"a package chosen", [](Harness&) {}, [](Harness& h) { h.choosePackage(); }, true},
      {"another package chosen", [](Harness& h) { h.choosePackage(); },
       [&another](Harness& h) {
         // The path is made known to the probe as a directory before it is chosen.
         h.probe->directories.insert(another);
         h.choosePackage(another);
       },
       true},
      {"the same package chosen again", [](Harness& h) { h.toChooseBackup(); },
       [](Harness& h) { h.choosePackage(); }, true},
      {"a package named at start", [](Harness&) {},
       [](Harness& h) { h.model->openPackage(Harness::packageURL); }, true},
      {"the panel dismissed", [](Harness& h) { h.choosePackage(); },
       [](Harness& h) { h.model->chooseBackup(); }, false},
      {"typing", [](Harness& h) { h.choosePackage(); }, [](Harness& h) { h.type("harbour"); },
       false},
      {"switching the factor", [](Harness& h) { h.toChooseBackup(); },
       [](Harness& h) { h.model->setFactor(Factor::recoveryKey); }, false},
      {"the passphrase refused", inspecting,
       [](Harness& h) {
         // Queued before settle(), which lets the pending inspection run and meet this refusal.
         h.runner->responses.push_back(
             failWith(3, "The portable credential did not unlock the backup.\n"));
         h.scheduler->settle();
       },
       true},
      {"the inspection cancelled", inspecting,
       [](Harness& h) {
         h.model->cancelOperation();
         h.scheduler->settle();
       },
       true},
      {"the preparation cancelled", [](Harness& h) { h.toPreparingPackage(); },
       [](Harness& h) {
         h.model->cancelOperation();
         h.scheduler->settle();
       },
       true},
      {"the inspection accepted", inspecting,
       [](Harness& h) {
         // An accepted inspection leads on to the snapshots, where no credential is wanted, so the
         // count stays the same. The cancelled restore below likewise asks for nothing.
         h.runner->responses.push_back(succeedWith(inspectionJSON(twoSnapshots())));
         h.scheduler->settle();
       },
       false},
      {"the restore cancelled", [](Harness& h) { h.toExporting(); },
       [](Harness& h) {
         h.model->cancelOperation();
         h.scheduler->settle();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.before(h);
    // Only a difference is checked, not by how much the number grows, so the model may raise it
    // more than once for one action.
    const std::uint64_t before = presentRecovery(*h.model).focusRequest;
    c.change(h);
    EXPECT_EQ(presentRecovery(*h.model).focusRequest != before, c.asksAgain);
  }
}

// File names stand apart from right-to-left text, so they read as they are on disk; elsewhere
// they are shown as they are.
TEST_F(Presentation, FileNamesAreIsolatedInRightToLeftLanguages) {
  // The same package is shown first in English and then in Arabic, so the added marks can only
  // come from the text direction.
  Harness h;
  h.choosePackage();
  {
    const auto step = *presentRecovery(*h.model).chooseStep;
    EXPECT_EQ(step.packageName, "Family Photos.vorlaken");
    EXPECT_EQ(step.packageKind, ".vorlaken");
  }
  const ScopedInterfaceLanguage arabic("ar");
  const auto step = *presentRecovery(*h.model).chooseStep;
  EXPECT_EQ(step.packageName, "\u2068Family Photos.vorlaken\u2069");
  EXPECT_EQ(step.packageKind, "\u2068.vorlaken\u2069");
  // The restored folder's path is shown as it is, for the person to copy: its view writes it
  // left to right.
  h.toComplete();
  EXPECT_EQ(presentRecovery(*h.model).completionStep->destinationPath,
            "/restores/Vorlaken Recovered");
}

// Compares title, icon and detail for complete and incomplete exports, then repeats an incomplete
// one in German.
TEST_F(Presentation, TheCompletionSaysWhetherEverythingCameBack) {
  // `result` is the export document that the Harness delivers. Its counts are given as items
  // recovered, items in total, files recovered and files in total.
  struct Case {
    const char* name;
    JSON result;
    bool withIssues;
    std::string title;
    std::string detail;
  };
  // The edge cases are the second and the last: 0 of 0 is complete because nothing is missing, and
  // 6 of 7 files is an issue although the status says "completed".
  const std::vector<Case> cases = {
      {"complete", exportJSON("completed", 1234, 1234, 1300, 1300), false, "Restore complete",
       "Items restored: 1,234"},
      {"nothing to restore", exportJSON("completed", 0, 0, 0, 0), false, "Restore complete",
       "Items restored: 0"},
      {"with issues", exportJSON("completed-with-issues", 4, 6, 5, 7), true, "Restored with issues",
       "Items restored: 4 of 6. Files restored: 5 of 7. The recovery report in the new folder "
       "lists what could not be restored."},
      {"a failed resource under a plain status", exportJSON("completed", 6, 6, 6, 7), true,
       "Restored with issues",
       "Items restored: 6 of 6. Files restored: 6 of 7. The recovery report in the new folder "
       "lists what could not be restored."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.toComplete(c.result);
    const auto step = *presentRecovery(*h.model).completionStep;
    EXPECT_EQ(step.withIssues, c.withIssues);
    EXPECT_EQ(step.badgeIcon, c.withIssues ? "exclamationmark.triangle.fill" : "checkmark");
    EXPECT_EQ(step.title, c.title);
    EXPECT_EQ(step.detail, c.detail);
    EXPECT_EQ(step.destinationCaption, "Folder");
    EXPECT_EQ(step.destinationPath, "/restores/Vorlaken Recovered");
    EXPECT_EQ(step.reveal.title, "Show in File Manager");
    EXPECT_EQ(step.startAgain.title, "Choose another backup");
    EXPECT_TRUE(step.reveal.enabled && step.startAgain.enabled);
  }
  // Declared after the loop, so the English cases above are not affected. The folder's path stays
  // the same in German, while the title, the caption and the button are translated.
  const ScopedInterfaceLanguage german("de");
  Harness h;
  h.toComplete(exportJSON("completed-with-issues", 4, 6, 5, 7));
  const auto step = *presentRecovery(*h.model).completionStep;
  EXPECT_EQ(step.title, "Mit Problemen wiederhergestellt");
  EXPECT_EQ(step.destinationCaption, "Ordner");
  EXPECT_EQ(step.destinationPath, "/restores/Vorlaken Recovered");
  EXPECT_EQ(step.reveal.title, "Im Dateimanager anzeigen");
}

TEST_F(Presentation, TheAlertCarriesTheModelsTextsAndTheDismissButton) {
  Harness h;
  h.toRefusedPassphrase();
  // A copy, so the later dismissError() does not change it.
  const auto alert = presentRecovery(*h.model).alert;
  ASSERT_TRUE(alert);
  // The id is the model's own, passed on unchanged, so an alert can be matched to the error behind
  // it.
  EXPECT_EQ(alert->id, h.model->presentedError()->id);
  EXPECT_EQ(alert->title, "Passphrase not accepted");
  EXPECT_EQ(alert->dismiss, "OK");
  // The alert follows the model's error: once that is dismissed, the next presentation has none,
  // with no other step needed.
  h.model->dismissError();
  EXPECT_FALSE(presentRecovery(*h.model).alert);
}

}  // namespace
}  // namespace vorlaken
