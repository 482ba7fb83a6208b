/*
 * Drives the recovery window as a person would and checks what its widgets then show, saving
 * screenshots on the way. A test typically brings a harness's model to some phase, builds a screen
 * on it, queues the answers that choosers and the child process will give, clicks or types,
 * settles the pending work, and reads widgets by object name. Answers have to be queued before the
 * action or settling that uses them up, and the language scope is opened before the harness and
 * screen, so that it outlives both. The later tests check window placement, glyph order in
 * right-to-left text, showing a folder over a private D-Bus server, Qt's own translations and the
 * stored language setting.
 */
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDBusMessage>
#include <QDBusServer>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGlyphRun>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QToolTip>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenRecoveryAppSupport/recovery_export_staging.h"

#include "qt_test_support.h"
#include "recovery_controls.h"
#include "recovery_desktop.h"
#include "recovery_root_view.h"
#include "recovery_style.h"
#include "recovery_test_support.h"
#include "recovery_views_test_support.h"

namespace vorlaken {
namespace {

using namespace recovery_test;

// Gives each view test English texts and a fixed time zone, so that neither depends on the
// machine's settings. A test that needs another language opens a scope of its own on top of this
// one.
class Views : public testing::Test {
 protected:
  // The environment belongs to the whole process, so TearDown has to take the variable out again.
  // It removes it and does not bring back a value that TZ had before.
  void SetUp() override { ::setenv("TZ", "UTC", 1); }
  void TearDown() override { ::unsetenv("TZ"); }

  // As a member it is in force before SetUp runs and lasts until after TearDown, so it encloses
  // the harnesses, screens and further language scopes that are local to a test body.
  ScopedInterfaceLanguage english_;
};

// The codes are listed a, b, c, while the snapshot step is expected to show them in the opposite
// order, c first. The middle row is b either way. Changing the numbers can change the row order
// that the tests index into.
std::vector<SnapshotSpec> forkedSnapshots() {
  return {{selectionCode('a'), 1'717'239'600'000, false, 4, 4, 1'412'096, true},
          {selectionCode('b'), 1'717'326'000'000, true, 6, 6, 4'954'112, true},
          {selectionCode('c'), 1'717'329'600'000, true, 5, 5, 3'112'960, false}};
}

// Checks each name against the bundle and lays the icons out on one sheet, where a wrong or
// clipped drawing is seen at a glance.
TEST_F(Views, EverySymbolTheViewsNameIsBundled) {
  // The list is kept by hand: a symbol that a view starts to use is covered once its name is added
  // here, and the sheet widens with the list.
  const std::vector<std::string> symbols = {"arrow.triangle.branch",
                                            "checkmark",
                                            "checkmark.circle.fill",
                                            "checkmark.shield",
                                            "checkmark.shield.fill",
                                            "circle",
                                            "exclamationmark.triangle.fill",
                                            "folder",
                                            "person.crop.circle.badge.xmark",
                                            "photo.stack.fill",
                                            "shippingbox.fill",
                                            "square.and.arrow.down",
                                            "xmark"};
  constexpr int size = 96;
  // Each icon takes 96 + 16 pixels, with one more gap at the left. Thirteen symbols give 13 × 112
  // + 16 = 1472 pixels in width, and the height is 96 + 32 = 128.
  QImage sheet(static_cast<int>(symbols.size()) * (size + 16) + 16, size + 32,
               QImage::Format_ARGB32);
  // A new QImage holds undefined pixels, so the sheet is filled before the transparent icons are
  // drawn over it.
  sheet.fill(RecoveryPalette::background());
  QPainter painter(&sheet);
  for (std::size_t index = 0; index < symbols.size(); ++index) {
    SCOPED_TRACE(symbols[index]);
    const QPixmap icon = recoveryIcon(symbols[index], RecoveryPalette::primary(), size);
    // A missing icon ends the test here, and the trace above tells which name it was.
    ASSERT_FALSE(icon.isNull());
    // The first icon starts at x 16 and the thirteenth at 16 + 12 × 112 = 1360. That one ends at
    // 1456, which leaves the same 16 pixel gap at the right edge.
    painter.drawPixmap(16 + static_cast<int>(index) * (size + 16), 16, icon);
  }
  // The counterpart of the loop: if an unknown name gave some fallback picture, the checks above
  // would pass for a misspelled symbol too.
  EXPECT_TRUE(recoveryIcon("no.such.symbol", RecoveryPalette::primary(), size).isNull());
  // Painting is ended explicitly so that the sheet is finished and no longer in use by the painter
  // when it is written to disk.
  painter.end();
  const std::filesystem::path directory = screenshotDirectory();
  // Does nothing when the directory is already there, so the tests that save pictures can run in
  // any order.
  std::filesystem::create_directories(directory);
  EXPECT_TRUE(sheet.save(QString::fromStdString((directory / "00-icons.png").string())));
}

// Follows the first step from the empty window to a chosen package. The parts that concern the
// credential must stay hidden until there is a package to unlock.
TEST_F(Views, ChooseTheBackup) {
  Harness h;
  Screen screen(h);
  // The picture is both saved under this name and returned, so the pixel checks below look at the
  // same image a person can open afterwards.
  const QImage image = screen.shot("01-choose");
  EXPECT_EQ(screen.view().minimumSize(), QSize(880, 660));
  // Backdrop and rail in the design's colours, the window always dark.
  EXPECT_TRUE(near(image.pixelColor(500, 700), RecoveryPalette::background()))
      << image.pixelColor(500, 700).name().toStdString();
  EXPECT_TRUE(near(image.pixelColor(5, 700), RecoveryPalette::rail()));
  // The pair reads as current step, then finished step. A step at hand gives true and false, one
  // already passed false and true, and one still to come false and false.
  EXPECT_EQ(screen.railStep(1), std::make_pair(true, false));
  EXPECT_EQ(screen.railStep(2), std::make_pair(false, false));
  EXPECT_EQ(screen.railStep(3), std::make_pair(false, false));
  EXPECT_EQ(screen.text("headerEyebrow"), "VORLAKEN RECOVERY");
  EXPECT_EQ(screen.text("headerHeadline"), "Vorlaken Recovery");
  EXPECT_EQ(screen.text("chooseButton"), "Choose backup");
  EXPECT_TRUE(screen.find("chooseButton")->isEnabled());
  EXPECT_FALSE(screen.shows("credentialCard"));
  EXPECT_FALSE(screen.shows("inspectButton"));
  EXPECT_FALSE(screen.shows("chooseProgressRow"));
  EXPECT_TRUE(screen.shows("footnote"));

  // The click below asks the chooser for a package straight away, so the answer has to be waiting
  // before it.
  h.chooser->itemAnswers.push_back(Harness::packageURL);
  screen.click("chooseButton");
  EXPECT_EQ(h.model->packageURL(), Harness::packageURL);
  EXPECT_EQ(screen.text("packageName"), "Family Photos.vorlaken");
  EXPECT_TRUE(screen.shows("credentialCard"));
  EXPECT_TRUE(screen.shows("inspectButton"));
  // The button appears together with the package but stays disabled, because no credential has
  // been typed yet.
  EXPECT_FALSE(screen.find("inspectButton")->isEnabled());
}

// Follows a secret from the keyboard into the model and checks that the field gives it up on no
// other path: the clipboard, undo, dragging, a change of factor and the start of the check are
// tried in turn.
TEST_F(Views, TypeTheCredential) {
  Harness h;
  h.choosePackage();
  Screen screen(h);
  // The typed lookup gives access to the line edit's own functions. The assertion after it keeps a
  // missing field or one of another type from being dereferenced.
  auto* field = screen.find<RecoveryCredentialField>("credentialField");
  ASSERT_TRUE(field);
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);
  EXPECT_EQ(field->placeholderText(), "Enter the backup passphrase");
  field->setFocus();
  QTest::keyClicks(field, "harbour lantern");
  Screen::settle();
  // The model receives the text as it is typed, without Return or a loss of focus, and this is
  // what enables the button checked next.
  EXPECT_EQ(textOf(h.model->credential()), "harbour lantern");
  EXPECT_TRUE(screen.find("inspectButton")->isEnabled());
  screen.reveal("inspectButton");
  screen.shot("02-credential-typed");

  // Nothing of it can be undone, copied, cut or dragged out.
  EXPECT_FALSE(field->isUndoAvailable());
  // A known text is put on the clipboard first, so that a copy or cut that did get through would
  // be noticed as a change.
  QApplication::clipboard()->setText("before");
  // Copy and Cut do nothing without a selection, so without this line the check below would hold
  // even for an ordinary text field.
  field->selectAll();
  QTest::keySequence(field, QKeySequence::Copy);
  QTest::keySequence(field, QKeySequence::Cut);
  EXPECT_EQ(QApplication::clipboard()->text(), "before");
  // Moving the cursor to the end drops the selection. The comparison after Undo then covers two
  // things: Cut removed nothing, and Undo took nothing back.
  field->setCursorPosition(static_cast<int>(field->text().size()));
  QTest::keySequence(field, QKeySequence::Undo);
  EXPECT_EQ(field->text(), "harbour lantern");
  EXPECT_FALSE(field->dragEnabled());
  EXPECT_EQ(field->contextMenuPolicy(), Qt::NoContextMenu);

  // The prompt follows the factor, and what was typed for the passphrase is gone.
  auto* picker = screen.find<RecoverySegmentedControl>("factorPicker");
  // Segments count from 0, so segment 1 is the second one, which stands for the recovery key.
  QTest::mouseClick(picker, Qt::LeftButton, {}, picker->segmentCenter(1));
  Screen::settle();
  EXPECT_EQ(h.model->factor(), Factor::recoveryKey);
  EXPECT_EQ(screen.text("credentialPrompt"), "Enter the 24 words of the recovery key");
  // A passphrase left in the field would otherwise be taken for words of the recovery key.
  EXPECT_EQ(field->text(), "");
  EXPECT_FALSE(field->isUndoAvailable());
  EXPECT_FALSE(screen.find("inspectButton")->isEnabled());
  // Two words out of the twenty-four are enough for the check to start below, so the window does
  // not count the words before it hands them on.
  QTest::keyClicks(field, "abandon ability");
  Screen::settle();
  EXPECT_EQ(textOf(h.model->credential()), "abandon ability");

  // Inspecting takes the bytes and empties the field at once.
  screen.click("inspectButton");
  EXPECT_EQ(field->text(), "");
  EXPECT_FALSE(field->isUndoAvailable());
  // The editable copy is empty while the model still holds the credential for the running check.
  // Both lines are needed: the first alone would also hold if the credential had simply been lost.
  EXPECT_TRUE(h.model->credential().empty());
  EXPECT_TRUE(h.model->holdsCredential());
}

// Walks through the two phases behind one progress row, with a bar while the fraction is known and
// a spinner while it is not, and then through a cancellation that takes time to finish.
TEST_F(Views, PrepareAndInspect) {
  Harness h;
  // The fraction 0.42 is what the percentage label shows below as 42%.
  h.toPreparingPackageAt(0.42);
  Screen screen(h);
  // The note can lie below the visible part of the column, so it is scrolled into sight before the
  // picture is taken.
  screen.reveal("progressNote");
  screen.shot("03-preparing");
  EXPECT_FALSE(screen.find("chooseButton")->isEnabled());
  EXPECT_TRUE(screen.shows("chooseProgressRow"));
  EXPECT_TRUE(screen.shows("chooseProgressRowBar"));
  EXPECT_FALSE(screen.shows("chooseProgressRowSpinner"));
  EXPECT_EQ(screen.text("chooseProgressRowPercent"), "42%");
  EXPECT_EQ(screen.text("chooseProgressRowTitle"), "Preparing the backup");
  EXPECT_TRUE(screen.shows("progressNote"));
  EXPECT_EQ(screen.text("progressNote"),
            "If the backup is in a cloud or network folder, it may take a while to download. "
            "Stay online; cancelling does not change the backup.");
  EXPECT_FALSE(screen.shows("inspectButton"));

  // Runs the work queued for the interface, which is enough to move the model from preparing to
  // inspecting. The check itself stays unfinished, so its row can be looked at and cancelled.
  h.scheduler->runInterface();
  Screen::settle();
  screen.reveal("chooseProgressRow");
  screen.shot("04-inspecting");
  EXPECT_TRUE(screen.shows("chooseProgressRowSpinner"));
  EXPECT_FALSE(screen.shows("chooseProgressRowBar"));
  EXPECT_EQ(screen.text("chooseProgressRowTitle"), "Checking the backup…");
  EXPECT_FALSE(screen.shows("progressNote"));
  // The cancel control has an icon and no text to read, so its accessible name is what says what
  // it does.
  EXPECT_EQ(screen.find("chooseProgressRowCancel")->accessibleName(), "Cancel");

  // Until the child has ended the row says the check stops, and can not be cancelled again.
  screen.click("chooseProgressRowCancel");
  screen.shot("04-stopping");
  // Cancelling is a request: the phase does not change until the pending work has been settled
  // below. Leaving it earlier would offer the inspect button while the child still runs.
  EXPECT_EQ(h.model->phase(), Phase::inspecting);
  EXPECT_EQ(screen.text("chooseProgressRowTitle"), "Stopping…");
  EXPECT_TRUE(screen.shows("chooseProgressRowSpinner"));
  EXPECT_FALSE(screen.find("chooseProgressRowCancel")->isEnabled());
  EXPECT_FALSE(screen.shows("inspectButton"));
  // Lets the stopped check come to its end, which returns the model to the first step with the
  // package still chosen, so the inspect button shows again.
  h.scheduler->settle();
  Screen::settle();
  EXPECT_EQ(h.model->phase(), Phase::chooseBackup);
  EXPECT_TRUE(screen.shows("inspectButton"));
}

// On a fork nothing is selected for the person: the export stays disabled until a row is clicked.
TEST_F(Views, ChooseASnapshotOfAForkedBackup) {
  Harness h;
  // The model reaches the snapshot step before the window exists, so this also checks that a new
  // window shows a state it did not see come about.
  h.toSnapshots(inspectionJSON(forkedSnapshots(), "unresolved-fork"));
  Screen screen(h);
  screen.shot("05-snapshots-fork");
  EXPECT_EQ(screen.railStep(1), std::make_pair(false, true));
  EXPECT_EQ(screen.railStep(2), std::make_pair(true, false));
  EXPECT_TRUE(screen.shows("forkNotice"));
  EXPECT_EQ(screen.text("snapshotsTitle"), "Choose a snapshot");
  const auto rows = screen.rows();
  ASSERT_EQ(rows.size(), 3U);
  // The last snapshot in the test data stands first, so the row at index 1 is b, which the click
  // below relies on.
  EXPECT_EQ(rows[0]->row().selectionCode, selectionCode('c'));
  EXPECT_FALSE(screen.find("exportButton")->isEnabled());

  // The click goes through the row widget and not to the model, so it covers the path from the
  // mouse to the selection and back to the row's look.
  QTest::mouseClick(rows[1], Qt::LeftButton, {}, rows[1]->rect().center());
  Screen::settle();
  EXPECT_EQ(h.model->selectedSnapshotCode(), selectionCode('b'));
  EXPECT_TRUE(rows[1]->row().selected);
  EXPECT_TRUE(screen.find("exportButton")->isEnabled());
  const QImage selected = screen.shot("06-snapshot-selected");
  // The selected row's border is the accent.
  const QPoint border = rows[1]->mapTo(&screen.view(), QPoint(rows[1]->width() / 2, 0));
  // The border is 1.4 pixels wide, so its edge blends with what lies around it and an exact colour
  // can not be expected. Red exceeding blue by more than 40 tells the copper accent from a neutral
  // grey line.
  EXPECT_GT(selected.pixelColor(border).red(), selected.pixelColor(border).blue() + 40);
}

// However the snapshot step was reached, "Choose another backup" under its main action leads back
// to the first step.
TEST_F(Views, TheSnapshotStepLeadsBackToAnotherBackup) {
  // One way of arriving at the snapshot step, with whether the main action can be used there. The
  // function leaves the harness in that state before a window is built on it.
  struct Case {
    const char* name;
    std::function<void(Harness&)> drive;
    bool exportEnabled;
  };
  const std::vector<Case> cases = {
      {"no snapshots", [](Harness& h) { h.toSnapshots(inspectionJSON({})); }, false},
      {"a failed export",
       [](Harness& h) {
         h.toFailedExport();
         // The failure is still presented as an alert at this point. It is dismissed so that the
         // step itself is shown, with the selection kept and the export ready to be tried again.
         h.model->dismissError();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.drive(h);
    Screen screen(h);
    // The two cases need file names of their own, or the second picture would replace the first.
    screen.shot(std::string("15-snapshots-way-back-") + (c.exportEnabled ? "failed" : "empty"));
    EXPECT_EQ(screen.find("exportButton")->isEnabled(), c.exportEnabled);
    EXPECT_EQ(screen.text("chooseAnotherButton"), "Choose another backup");
    // Asserted and not merely expected, because the checks after the click say nothing if the
    // button could not be pressed.
    ASSERT_TRUE(screen.find("chooseAnotherButton")->isEnabled());
    // Under the main action.
    EXPECT_GT(screen.find("chooseAnotherButton")->y(), screen.find("exportButton")->y());
    screen.click("chooseAnotherButton");
    EXPECT_EQ(h.model->phase(), Phase::chooseBackup);
    // Going back forgets the package and the credential along with the phase, so the next backup
    // starts from nothing.
    EXPECT_EQ(h.model->packageURL(), std::nullopt);
    EXPECT_FALSE(h.model->holdsCredential());
    EXPECT_TRUE(screen.shows("chooseButton"));
  }
  // While the export runs, its progress row's cancel is the way out.
  Harness h;
  // The control stays in its place during an export but is disabled, so the backup can not be
  // exchanged under a running restore.
  h.toExporting();
  Screen screen(h);
  EXPECT_TRUE(screen.shows("chooseAnotherButton"));
  EXPECT_FALSE(screen.find("chooseAnotherButton")->isEnabled());
}

// Takes one restore from the snapshot list to the finished step and back to the start, and checks
// the window while the export is still running as well as after it.
TEST_F(Views, ExportAndComplete) {
  Harness h;
  h.toSnapshots();
  Screen screen(h);
  // The export button asks for a destination first. With the answer queued, a single click goes
  // straight on to exporting.
  h.chooser->locationAnswers.push_back(Harness::destinationURL);
  screen.click("exportButton");
  // The work is queued but not yet run, so the phase holds still while the progress row is
  // checked. The child's result is supplied further down.
  EXPECT_EQ(h.model->phase(), Phase::exporting);
  screen.shot("07-exporting");
  EXPECT_TRUE(screen.shows("exportProgressRow"));
  EXPECT_TRUE(screen.shows("exportProgressRowSpinner"));
  EXPECT_EQ(screen.text("exportProgressRowTitle"), "Restoring photos and videos…");
  EXPECT_FALSE(screen.shows("exportButton"));
  EXPECT_EQ(screen.railStep(2), std::make_pair(true, false));
  // The snapshot being restored stays the selected one.
  const auto rows = screen.rows();
  // The default data has two snapshots, of which b is already selected, so the row at index 1 is
  // the other one.
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_FALSE(rows[1]->isEnabled());
  // The click is made although the row is disabled. If it got through, the selection checked next
  // would no longer be b and the window would mark a snapshot that is not the one being restored.
  QTest::mouseClick(rows[1], Qt::LeftButton, {}, rows[1]->rect().center());
  EXPECT_EQ(h.model->selectedSnapshotCode(), selectionCode('b'));

  // The numbers are items restored, items in total, files restored and files in total. Settling
  // then hands this result to the model.
  h.runner->responses.push_back(succeedWith(exportJSON("completed", 1234, 1234, 1300, 1300)));
  h.scheduler->settle();
  Screen::settle();
  screen.shot("08-complete");
  EXPECT_EQ(screen.railStep(1), std::make_pair(false, true));
  EXPECT_EQ(screen.railStep(2), std::make_pair(false, true));
  EXPECT_EQ(screen.railStep(3), std::make_pair(true, false));
  EXPECT_EQ(screen.text("completionTitle"), "Restore complete");
  // With nothing missing only the item count is shown, grouped as 1,234. The file count of 1,300
  // does not appear.
  EXPECT_EQ(screen.text("completionDetail"), "Items restored: 1,234");
  EXPECT_EQ(screen.find("completionBadge")->property("symbol").toString(), "checkmark");
  EXPECT_EQ(screen.text("revealButton"), "Show in File Manager");
  screen.click("revealButton");
  // The revealer gets the chosen destination itself, exactly once.
  EXPECT_THAT(h.revealer->revealed, testing::ElementsAre(Harness::destinationURL));
  screen.click("startAgainButton");
  EXPECT_EQ(h.model->phase(), Phase::chooseBackup);
  // The credential card belongs to a chosen package, so its absence shows that starting again has
  // dropped the old one.
  EXPECT_FALSE(screen.shows("credentialCard"));
}

// A cancelled restore is no failure: the person returns to the list, can export again at once, and
// sees no alert.
TEST_F(Views, CancellingTheRestoreReturnsToTheSnapshots) {
  Harness h;
  h.toExporting();
  Screen screen(h);
  EXPECT_EQ(screen.find("exportProgressRowCancel")->accessibleName(), "Cancel");
  screen.click("exportProgressRowCancel");
  // The request reaches the runner with the click, once. The window goes on showing the export
  // until the work is settled, and offers no second cancel meanwhile.
  EXPECT_EQ(h.runner->cancellations, 1);
  screen.shot("07-stopping-the-restore");
  EXPECT_EQ(screen.text("exportProgressRowTitle"), "Stopping…");
  EXPECT_FALSE(screen.find("exportProgressRowCancel")->isEnabled());
  EXPECT_FALSE(screen.find("chooseAnotherButton")->isEnabled());
  h.scheduler->settle();
  Screen::settle();
  EXPECT_EQ(h.model->phase(), Phase::snapshots);
  EXPECT_TRUE(screen.shows("exportButton"));
  // An enabled export button means that the selected snapshot has survived the cancellation.
  EXPECT_TRUE(screen.find("exportButton")->isEnabled());
  EXPECT_FALSE(screen.shows("alertSheet"));
}

TEST_F(Views, ACompletionWithIssuesIsNoPlainSuccess) {
  Harness h;
  // Items 5 of 6 and files 5 of 7, in the order of the arguments. The totals differ so that a
  // mix-up of the two counts would show in the sentence below.
  h.toComplete(exportJSON("completed-with-issues", 5, 6, 5, 7));
  Screen screen(h);
  screen.shot("09-complete-with-issues");
  EXPECT_EQ(screen.text("completionTitle"), "Restored with issues");
  EXPECT_EQ(screen.text("completionDetail"),
            "Items restored: 5 of 6. Files restored: 5 of 7. The recovery report in the new "
            "folder lists what could not be restored.");
  // The title alone is easily overlooked, so the large symbol has to change from the check mark as
  // well.
  EXPECT_EQ(screen.find("completionBadge")->property("symbol").toString(),
            "exclamationmark.triangle.fill");
}

// Covers the alert's hold on the window: it dims what is behind, takes the keyboard focus, keeps
// it, and clears the model's error when it goes.
TEST_F(Views, AnAlertCoversTheWindowUntilDismissed) {
  Harness h;
  // The error exists before the window does, so the alert has to appear and take the focus without
  // any change being signalled afterwards.
  h.toRefusedPassphrase();
  Screen screen(h);
  const QImage image = screen.shot("10-alert-wrong-passphrase");
  EXPECT_TRUE(screen.shows("alertSheet"));
  EXPECT_EQ(screen.text("alertTitle"), "Passphrase not accepted");
  EXPECT_EQ(screen.text("alertButton"), "OK");
  EXPECT_TRUE(screen.find("alertButton")->hasFocus());
  // The window behind is dimmed.
  EXPECT_LT(image.pixelColor(5, 700).lightness(), RecoveryPalette::rail().lightness());
  // Tab stays on the alert; Return dismisses it.
  QTest::keyClick(screen.find("alertButton"), Qt::Key_Tab);
  // The button is the one place the focus can go. Had Tab moved on, keys would operate controls
  // that the alert is covering.
  EXPECT_TRUE(screen.find("alertButton")->hasFocus());
  QTest::keyClick(screen.find("alertButton"), Qt::Key_Return);
  Screen::settle();
  EXPECT_FALSE(screen.shows("alertSheet"));
  // The sheet follows the model: dismissing has to clear the error there too, not just hide the
  // widget.
  EXPECT_EQ(h.model->presentedError(), std::nullopt);
}

// Each block keeps its language object, harness and screen to itself. They are destroyed in
// reverse order, so the window is gone before the language changes back and the next block starts
// afresh.
TEST_F(Views, OtherLanguages) {
  {
    const ScopedInterfaceLanguage german("de");
    Harness h;
    h.toChooseBackup();
    Screen screen(h);
    screen.reveal("inspectButton");
    screen.shot("11-choose-de");
    EXPECT_EQ(screen.text("chooseButton"), "Backup auswählen");
    EXPECT_EQ(screen.text("inspectButton"), "Backup prüfen");
    // The name of the program is the same in German, unlike the button texts around it.
    EXPECT_EQ(screen.text("headerHeadline"), "Vorlaken Recovery");
  }
  {
    const ScopedInterfaceLanguage german("de");
    Harness h;
    h.toPreparingPackage();
    Screen screen(h);
    screen.reveal("progressNote");
    screen.shot("11-preparing-de");
    EXPECT_EQ(screen.text("chooseProgressRowTitle"), "Backup wird vorbereitet");
    EXPECT_EQ(screen.text("progressNote"),
              "Liegt das Backup in einem Cloud- oder Netzwerkordner, kann das Herunterladen etwas "
              "dauern. Bleib online; ein Abbruch verändert das Backup nicht.");
  }
  {
    const ScopedInterfaceLanguage german("de");
    Harness h;
    h.toComplete(exportJSON("completed-with-issues", 5, 6, 5, 7));
    Screen screen(h);
    screen.shot("12-complete-with-issues-de");
    EXPECT_EQ(screen.text("completionTitle"), "Mit Problemen wiederhergestellt");
    EXPECT_EQ(screen.text("revealButton"), "Im Dateimanager anzeigen");
  }
  {
    const ScopedInterfaceLanguage japanese("ja");
    Harness h;
    h.toSnapshots(inspectionJSON(forkedSnapshots(), "unresolved-fork"));
    Screen screen(h);
    // Japanese is taken here as a picture to look at. The test checks no text of it.
    screen.shot("13-snapshots-ja");
  }
  {
    const ScopedInterfaceLanguage arabic("ar");
    Harness h;
    h.toSnapshots();
    Screen screen(h);
    const QImage image = screen.shot("14-snapshots-ar");
    // Right to left: the rail stands at the right edge.
    EXPECT_TRUE(screen.view().isRightToLeft());
    // The window is 980 wide and the rail 230, so a mirrored rail covers x from 750 to 979. The
    // point at 975 would show the backdrop if the layout had not been turned round.
    EXPECT_TRUE(near(image.pixelColor(975, 700), RecoveryPalette::rail()));
  }
}

// The symbols carry meaning without words, so each must give it by tooltip and by accessible name,
// in languages of both directions.
TEST_F(Views, IconsSayWhatTheyMean) {
  // The expected words for one language. They are written out and not looked up in the string
  // tables, so a wrong entry in a table is found.
  struct Case {
    const char* language;
    const char* complete;
    const char* incomplete;
    const char* cancel;
  };
  const Case cases[] = {
      {"en", "All files present", "Some files missing", "Cancel"},
      {"de", "Alle Dateien vorhanden", "Einige Dateien fehlen", "Abbrechen"},
      {"ar", "جميع الملفات موجودة", "بعض الملفات مفقودة", "إلغاء"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    const ScopedInterfaceLanguage language(c.language);
    Harness h;
    h.toSnapshots(inspectionJSON(forkedSnapshots(), "unresolved-fork"));
    Screen screen(h);
    const auto rows = screen.rows();
    ASSERT_EQ(rows.size(), 3U);
    for (RecoverySnapshotRowView* row : rows) {
      SCOPED_TRACE(row->row().selectionCode);
      // The expected text is chosen by the row's own data, so the check works whatever order the
      // rows stand in.
      const QString meaning = row->row().payloadComplete ? c.complete : c.incomplete;
      QWidget* mark = row->payloadMark();
      EXPECT_EQ(mark->toolTip(), meaning);
      EXPECT_EQ(mark->accessibleName(), meaning);
      QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(mark);
      ASSERT_TRUE(accessible);
      // Asks through Qt's accessibility interface, which is where a screen reader gets the name.
      // The property checked above could be set without ever arriving there.
      EXPECT_EQ(accessible->text(QAccessible::Name), meaning);
      // The mark's place is where its symbol is drawn, in either direction of the window.
      const QRect symbol = mark->geometry().adjusted(6, 6, -6, -6);
      // The mark is larger than its symbol by 6 pixels on each side, which makes it easier to
      // point at: 18 + 2 × 6 = 30 pixels square. Taking the margins off has to give 18 by 18
      // again.
      EXPECT_EQ(symbol.size(),
                QSize(RecoveryMetrics::rowPayloadSize, RecoveryMetrics::rowPayloadSize));
      // No other child of the row may lie over the mark, or the pointer would reach that child and
      // the tooltip would never show.
      EXPECT_EQ(row->childAt(symbol.center()), mark);
      // In a left-to-right window the symbol lies in the right half of the row and both sides are
      // true. In Arabic it lies in the left half and both are false.
      EXPECT_EQ(symbol.center().x() > row->width() / 2, !screen.view().isRightToLeft());
      // A pointer resting on it shows the meaning.
      QHelpEvent hover(QEvent::ToolTip, QPoint(10, 10), mark->mapToGlobal(QPoint(10, 10)));
      // The help event is sent directly, which spares the test the delay Qt waits before it shows
      // a tooltip.
      QApplication::sendEvent(mark, &hover);
      EXPECT_EQ(QToolTip::text(), meaning);
      // Takes the tip away, so that the text read for the next row comes from that row's own
      // event.
      QToolTip::hideText();
    }
    // A press on the mark selects its row.
    QTest::mouseClick(rows[2]->payloadMark(), Qt::LeftButton, {},
                      rows[2]->payloadMark()->rect().center());
    Screen::settle();
    // The mark lies over the row and could swallow the press. The selection shows that the click
    // on it still counts as a click on the row.
    EXPECT_EQ(h.model->selectedSnapshotCode(), rows[2]->row().selectionCode);

    h.chooser->locationAnswers.push_back(Harness::destinationURL);
    // The export is started on the model and left unsettled, so the progress row with its cancel
    // control stays in the window.
    h.model->chooseDestinationAndExport();
    Screen::settle();
    QWidget* cancel = screen.find("exportProgressRowCancel");
    EXPECT_EQ(cancel->toolTip(), c.cancel);
    EXPECT_EQ(cancel->accessibleName(), c.cancel);
  }
}

// Uses a destination too long for one line, because it is the long paths that a layout is tempted
// to shorten.
TEST_F(Views, TheCompletionShowsWhereTheFilesWent) {
  struct Case {
    const char* language;
    const char* caption;
  };
  const Case cases[] = {{"en", "Folder"}, {"de", "Ordner"}, {"ja", "フォルダ"}, {"ar", "المجلد"}};
  const Path destination =
      "/media/anna/Backup Disk/Restores from the old laptop/2024/"
      "Vorlaken Recovered — photos and videos of the whole family";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    const ScopedInterfaceLanguage language(c.language);
    Harness h;
    h.toSnapshots();
    h.chooser->locationAnswers.push_back(destination);
    h.model->chooseDestinationAndExport();
    h.runner->responses.push_back(succeedWith(exportJSON("completed", 1234, 1234, 1300, 1300)));
    // The restore is finished before the window is built, so the window opens directly on the
    // completed step.
    h.scheduler->settle();
    Screen screen(h);
    screen.shot(std::string("15-complete-path-") + c.language);
    EXPECT_TRUE(screen.shows("completionDestination"));
    EXPECT_EQ(screen.text("destinationCaption"), c.caption);
    auto* path = screen.find<RecoverySelectableText>("destinationPath");
    ASSERT_TRUE(path);
    // Compared in full, which rules out a path shortened in the middle or carrying direction marks
    // when read back.
    EXPECT_EQ(path->text(), QString::fromStdString(destination.string()));
    EXPECT_EQ(path->accessibleName(), c.caption);
    // Whole: wrapped onto as many lines as it needs, never cut off or scrolled.
    EXPECT_GT(path->height(), QFontMetrics(path->font()).height() * 3 / 2);
    // The widget being taller than one and a half lines means the text has wrapped. The document
    // being no taller than the viewport means that nothing is left to scroll to.
    EXPECT_LE(path->document()->size().height(), path->viewport()->height());
    // Read-only, and a person can select it and copy it.
    EXPECT_TRUE(path->isReadOnly());
    EXPECT_TRUE(path->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
    EXPECT_TRUE(path->textInteractionFlags().testFlag(Qt::TextSelectableByKeyboard));
    // Replaced by a known text first, so the path found on the clipboard afterwards must come from
    // this copy and not from the previous language's turn.
    QApplication::clipboard()->setText("before");
    path->setFocus();
    QTest::keySequence(path, QKeySequence::SelectAll);
    QTest::keySequence(path, QKeySequence::Copy);
    EXPECT_EQ(QApplication::clipboard()->text(), QString::fromStdString(destination.string()));
    // The whole path is still selected here, so a field that accepted typing would replace all of
    // it with the letter.
    QTest::keyClicks(path, "x");
    EXPECT_EQ(path->text(), QString::fromStdString(destination.string()));
    // The step's main action is still in the window.
    QWidget* reveal = screen.find("revealButton");
    const QRect inWindow(reveal->mapTo(&screen.view(), QPoint()), reveal->size());
    // The long path pushes the button down. The position is taken in window coordinates and
    // compared with the default height of 720.
    EXPECT_LE(inWindow.bottom(), RecoveryMetrics::windowHeight);
  }
}

// A restore killed outright whose unfinished folder could not be removed: the alert says so and
// names the folder, whole, over the snapshot step.
TEST_F(Views, DecryptedFilesLeftBehindAreNamed) {
  // The second language is a right-to-left one, where a path inside a sentence is most likely to
  // be broken up.
  for (const char* language : {"en", "ar"}) {
    SCOPED_TRACE(language);
    const ScopedInterfaceLanguage interface(language);
    // A real directory is used because the removal of the unfinished folder is really attempted on
    // disk.
    const recovery_test::TemporaryDirectory restores;
    const Path parent = restores.path() / "Restores from the old laptop" / "Family photos";
    std::filesystem::create_directories(parent);
    // The unfinished folder lies next to the destination, under the same parent.
    const Path staging = parent / ".vorlaken-recovery-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9.tmp";
    Harness h;
    h.toSnapshots();
    h.chooser->locationAnswers.push_back(parent / "Vorlaken Recovered");
    h.model->chooseDestinationAndExport();
    // Runs while the export is being settled below, and captures the local variables by reference,
    // which is possible because they last until the end of this turn of the loop.
    h.runner->duringRun = [&] {
      // Deeper than the tool ever writes: the folder can not be removed whole.
      Path deep = staging / "All Items";
      // Adds as many levels as the removal will go down, below a folder that already lies inside
      // the unfinished one. The chain is therefore one folder deeper than the limit.
      for (int level = 0; level < VorlakenRecoveryExportStaging::maximumRemovalDepth; ++level) {
        deep /= "nested";
      }
      std::filesystem::create_directories(deep);
      // Reports the child's end by SIGKILL with the unfinished folder still full, so the cleaning
      // up falls to the program and meets the chain built above.
      h.runner->childEnded(staging, SIGKILL);
    };
    // Matches the callback above: status 9 is the number of SIGKILL, and the reason marks it as a
    // signal and not as an exit status.
    h.runner->responses.push_back([] {
      return VorlakenRecoveryProcessResult{
          9, {}, {}, VorlakenRecoveryTerminationReason::uncaughtSignal};
    });
    h.scheduler->settle();
    Screen screen(h);
    screen.shot(std::string("16-decrypted-files-left-") + language);
    EXPECT_TRUE(screen.shows("alertSheet"));
    if (std::string_view(language) == "en") {
      // The wording is compared in English alone. The path, which matters most, is looked for in
      // both languages.
      EXPECT_EQ(screen.text("alertTitle"), "Decrypted files were left behind");
    }
    // The path has to appear as one unbroken piece, so that a person can find the folder by it.
    EXPECT_TRUE(screen.text("alertBody").contains(QString::fromStdString(staging.string())));
    EXPECT_EQ(h.model->phase(), Phase::snapshots);
    // Every line of the message, the path's too, lies inside the panel.
    QWidget* body = screen.find("alertBody");
    QWidget* panel = screen.find("alertPanel");
    // The body's rectangle is mapped into the panel's coordinates. A long path that made the label
    // wider or taller than the panel would stick out here.
    EXPECT_TRUE(panel->rect().contains(QRect(body->mapTo(panel, QPoint()), body->size())));
  }
}

TEST_F(Views, WhenNothingCanShowTheFolderTheWindowSaysSo) {
  Harness h;
  h.toComplete();
  // The revealer still records the request but reports that nothing was shown, which is what has
  // to bring up the alert.
  h.revealer->shown = false;
  Screen screen(h);
  screen.click("revealButton");
  screen.shot("16-cannot-show-folder");
  EXPECT_THAT(h.revealer->revealed, testing::ElementsAre(Harness::destinationURL));
  EXPECT_TRUE(screen.shows("alertSheet"));
  EXPECT_EQ(screen.text("alertTitle"), "Can’t show the folder");
  // Behind the alert, the step with the folder's path stays.
  EXPECT_EQ(h.model->phase(), Phase::complete);
  QTest::keyClick(screen.find("alertButton"), Qt::Key_Return);
  Screen::settle();
  EXPECT_FALSE(screen.shows("alertSheet"));
  // The written path is the person's remaining way to the files, so it must still be there once
  // the alert is gone.
  EXPECT_TRUE(screen.shows("completionDestination"));
}

// One window per language lives through the change from snapshots to completion, which also checks
// that the path shown on the last step is not altered by the language.
TEST_F(Views, SnapshotsAndCompletionInFourLanguages) {
  for (const char* language : {"en", "de", "ja", "ar"}) {
    SCOPED_TRACE(language);
    const ScopedInterfaceLanguage scoped(language);
    Harness h;
    h.toSnapshots(inspectionJSON(forkedSnapshots(), "unresolved-fork"));
    Screen screen(h);
    screen.shot(std::string("17-snapshots-") + language);
    // A forked backup starts with nothing selected, so a snapshot has to be named before the
    // export can begin.
    h.model->selectSnapshot(selectionCode('a'));
    h.chooser->locationAnswers.push_back(Harness::destinationURL);
    h.model->chooseDestinationAndExport();
    h.runner->responses.push_back(succeedWith(exportJSON("completed", 6, 6, 6, 6)));
    h.scheduler->settle();
    Screen::settle();
    screen.shot(std::string("18-complete-") + language);
    EXPECT_EQ(screen.find<RecoverySelectableText>("destinationPath")->text(),
              QString::fromStdString(Harness::destinationURL.string()));
  }
}

// Every step in four languages at the window's default size, each with its main action (or the
// progress row that stands in for it) in sight before anything is scrolled.
TEST_F(Views, EveryStepShowsItsMainActionWithoutScrolling) {
  // One state of the window with the control that must be in sight there. During work that is the
  // progress row, because the button it replaces is hidden.
  struct Step {
    const char* name;
    std::function<void(Harness&)> drive;
    // Typed into the field, as a person would, once the window shows.
    bool typeCredential;
    const char* mainAction;
  };
  // Kept apart from the table because it takes two calls: the alert must be dismissed, or the
  // picture would show it in front of the step.
  const auto failedExport = [](Harness& h) {
    h.toFailedExport();
    h.model->dismissError();
  };
  const std::vector<Step> steps = {
      {"choose", [](Harness&) {}, false, "chooseButton"},
      {"credential", [](Harness& h) { h.choosePackage(); }, true, "inspectButton"},
      {"preparing", [](Harness& h) { h.toPreparingPackageAt(0.42); }, false, "chooseProgressRow"},
      {"inspecting", [](Harness& h) { h.toInspecting(); }, false, "chooseProgressRow"},
      {"snapshots", [](Harness& h) { h.toSnapshots(); }, false, "exportButton"},
      {"snapshots-fork",
       [](Harness& h) { h.toSnapshots(inspectionJSON(forkedSnapshots(), "unresolved-fork")); },
       false, "exportButton"},
      {"snapshots-none", [](Harness& h) { h.toSnapshots(inspectionJSON({})); }, false,
       "exportButton"},
      {"export-failed", failedExport, false, "exportButton"},
      {"exporting", [](Harness& h) { h.toExporting(); }, false, "exportProgressRow"},
      {"complete", [](Harness& h) { h.toComplete(); }, false, "revealButton"},
      {"complete-with-issues",
       [](Harness& h) { h.toComplete(exportJSON("completed-with-issues", 4, 6, 5, 7)); }, false,
       "revealButton"},
  };
  // Four languages with eleven steps each make 44 windows, since a longer translation can wrap
  // onto another line and push the action down in one of them only.
  for (const char* language : {"en", "de", "ja", "ar"}) {
    const ScopedInterfaceLanguage interfaceLanguage(language);
    for (const Step& step : steps) {
      const std::string name = std::string("step-") + language + "-" + step.name;
      SCOPED_TRACE(name);
      Harness h;
      step.drive(h);
      Screen screen(h);
      // The window has to exist before anything can be typed into it, so this can not be part of
      // the drive function.
      if (step.typeCredential) {
        auto* field = screen.find<RecoveryCredentialField>("credentialField");
        ASSERT_TRUE(field);
        QTest::keyClicks(field, QString::fromStdString(Harness::passphrase));
      }
      screen.shot(name);
      auto* scroll = screen.find<QScrollArea>("mainScroll");
      QWidget* action = screen.find(step.mainAction);
      ASSERT_TRUE(scroll && action);
      // A column that had scrolled by itself to reach the action would pass the check below. The
      // position 0 shows that it has not moved.
      EXPECT_EQ(scroll->verticalScrollBar()->value(), 0);
      EXPECT_TRUE(action->isVisibleTo(&screen.view()));
      const QRect inViewport(action->mapTo(scroll->viewport(), QPoint(0, 0)), action->size());
      // The whole rectangle has to lie inside the viewport. A button cut by its lower edge counts
      // as out of sight.
      EXPECT_TRUE(scroll->viewport()->rect().contains(inViewport))
          << "the main action at y " << inViewport.top() << " to " << inViewport.bottom()
          << " of a viewport " << scroll->viewport()->height() << " high";
    }
  }
}

// At the smallest window, and at the size it opens with on a 1366 by 768 screen at a scale of
// 1.25 (1093 by 614 in the window's units), the column scrolls: the focused credential field and
// "Check backup" under it are in sight, where the person scrolls the column stays, Tab brings the
// control it reaches into sight again, and the scroll bar is plain to see on the backdrop.
TEST_F(Views, AtSmallSizesTheFocusIsInSightAndTheScrollBarShows) {
  // The widths and the first height come from the metrics. The height of 614 is lower than the 660
  // of the smallest window, so it is the harder case.
  struct Size {
    const char* name;
    QSize size;
  };
  const Size sizes[] = {
      {"smallest",
       QSize(RecoveryMetrics::minimumWindowWidth, RecoveryMetrics::minimumWindowHeight)},
      {"scaled-laptop", QSize(RecoveryMetrics::windowWidth, 614)},
  };
  for (const Size& size : sizes) {
    for (const char* language : {"en", "de", "ja", "ar"}) {
      const ScopedInterfaceLanguage interfaceLanguage(language);
      const std::string name = std::string(size.name) + "-" + language + "-credential";
      SCOPED_TRACE(name);
      Harness h;
      h.choosePackage();
      Screen screen(h);
      // Resized after the window has been built with the focus already in the field, so the column
      // must follow the focus when the room shrinks.
      screen.view().resize(size.size);
      screen.shot(name);
      auto* scroll = screen.find<QScrollArea>("mainScroll");
      ASSERT_TRUE(scroll);
      // True when the control lies wholly inside the visible part of the column. The name must
      // exist under the scroll area, as the result of the search is used without a check.
      const auto inSight = [scroll](const char* control) {
        QWidget* widget = scroll->findChild<QWidget*>(QString::fromLatin1(control));
        const QRect inViewport(widget->mapTo(scroll->viewport(), QPoint(0, 0)), widget->size());
        return scroll->viewport()->rect().contains(inViewport);
      };
      // Nothing has been clicked yet: with a package chosen, the window puts the focus into the
      // credential field by itself.
      EXPECT_TRUE(screen.find("credentialField")->hasFocus());
      EXPECT_TRUE(inSight("credentialFrame"));
      EXPECT_TRUE(inSight("inspectButton"));

      // Scrolled to the top by the person, the column stays there.
      QScrollBar* bar = scroll->verticalScrollBar();
      // The steps below need something to scroll. If the content fitted at this size they would
      // prove nothing.
      ASSERT_TRUE(bar->isVisible());
      EXPECT_GT(bar->maximum(), 0);
      EXPECT_GE(bar->width(), RecoveryMetrics::scrollBarWidth);
      // triggerAction goes the way a user's scrolling does and emits actionTriggered, which
      // setting the value would not. The column can tell by it that the person moved it.
      bar->triggerAction(QAbstractSlider::SliderToMinimum);
      // One more pixel of height forces a new layout. A column that chased the focus on each
      // layout would jump back down here.
      screen.view().resize(size.size + QSize(0, 1));
      const QImage image = screen.shot(name + "-top");
      EXPECT_EQ(bar->value(), 0);
      // Makes sure that the button really is out of sight at the top, so its return further down
      // is caused by the typing.
      EXPECT_FALSE(inSight("inspectButton"));
      // The handle, at the top of the bar, against the backdrop just beside the bar.
      const QPoint handle = bar->mapTo(&screen.view(), QPoint(bar->width() / 2, 20));
      // The bar stands at the right edge, or at the left one in Arabic. The comparison point lies
      // 8 pixels outside it, on the side of the column.
      const QPoint beside = bar->mapTo(
          &screen.view(), QPoint(screen.view().isRightToLeft() ? bar->width() + 8 : -8, 20));
      // Lightness runs from 0 to 255. A handle of 90 on a backdrop of 25 differs by 65 and passes,
      // while one of 70 differs by 45 and fails.
      EXPECT_GE(image.pixelColor(handle).lightness() - image.pixelColor(beside).lightness(), 60)
          << image.pixelColor(handle).name().toStdString() << " on "
          << image.pixelColor(beside).name().toStdString();

      // Typing into the field brings it back, with "Check backup".
      QTest::keyClicks(QApplication::focusWidget(), QString::fromStdString(Harness::passphrase));
      Screen::settle();
      EXPECT_TRUE(inSight("credentialFrame"));
      EXPECT_TRUE(inSight("inspectButton"));

      // Scrolled away again, Tab from the field reaches "Check backup", and it comes into sight.
      bar->triggerAction(QAbstractSlider::SliderToMinimum);
      Screen::settle();
      EXPECT_FALSE(inSight("inspectButton"));
      // The button is off the screen when the focus reaches it, so it is the change of focus that
      // must scroll it into sight.
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      Screen::settle();
      EXPECT_TRUE(screen.find("inspectButton")->hasFocus());
      EXPECT_TRUE(inSight("inspectButton"));
    }
  }
}

// Tab goes round the controls of each step, each a control the person sees and can use; nothing
// else, such as the scrolling column itself, holds the focus unseen.
TEST_F(Views, TabStopsOnlyAtControlsThatShow) {
  // The stops are listed in the order Tab reaches them, beginning with the control that has the
  // focus when the window opens.
  struct Step {
    const char* name;
    std::function<void(Harness&)> drive;
    std::vector<std::string> stops;
  };
  const std::vector<Step> steps = {
      {"choose", [](Harness&) {}, {"chooseButton"}},
      {"credential",
       [](Harness& h) { h.toChooseBackup(); },
       {"credentialField", "inspectButton", "chooseButton", "factorPickerSegment1"}},
      {"inspecting",
       [](Harness& h) { h.toInspecting(); },
       {"credentialField", "chooseProgressRowCancel", "factorPickerSegment1"}},
      {"snapshots",
       [](Harness& h) { h.toSnapshots(); },
       {"exportButton", "chooseAnotherButton", "snapshotRow1", "snapshotRow2"}},
      {"complete",
       [](Harness& h) { h.toComplete(); },
       {"revealButton", "startAgainButton", "destinationPath"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Harness h;
    step.drive(h);
    Screen screen(h);
    std::vector<std::string> stops;
    // The walk ends when it comes back to its first stop or the focus is lost. The limit of 12 is
    // well above the longest list, which has four stops, and ends a walk that never returns to its
    // start.
    for (int press = 0; press < 12 && QApplication::focusWidget() != nullptr; ++press) {
      QWidget* focused = QApplication::focusWidget();
      const std::string name = focused->objectName().toStdString();
      // Comparing with the first stop alone is deliberate: a cycle that leaves the first control
      // out runs on to the limit, and the long list then fails the comparison.
      if (!stops.empty() && name == stops.front()) {
        break;
      }
      // A widget without an object name adds an empty string, so an unexpected holder of the focus
      // shows up in the comparison too.
      stops.push_back(name);
      EXPECT_TRUE(focused->isVisible() && focused->isEnabled()) << name;
      QTest::keyClick(focused, Qt::Key_Tab);
      Screen::settle();
    }
    // The whole list is compared, so a missing stop, an extra one and a changed order are each
    // found.
    EXPECT_EQ(stops, step.stops);
  }
}

// Builds the window the way the program does, without a harness, from a bundle directory that
// holds nothing.
TEST_F(Views, WithoutItsCommandLineTheWindowOpensWithTheGenericAlert) {
  const TemporaryDirectory emptyBundle;
  const std::unique_ptr<QWidget> window =
      makeRecoveryWindow(VorlakenRecoveryBundle::atDirectory(emptyBundle.path()), {});
  window->show();
  Screen::settle();
  EXPECT_EQ(window->windowTitle(), "Vorlaken Recovery");
  // The offscreen platform has one screen of 800 by 800 and frames each window with 2 pixels on
  // every side: once framed, the window is as wide as the screen leaves room for, frame and all,
  // and can be made as narrow as its content allows; its height is the design's.
  EXPECT_EQ(window->screen()->availableGeometry(), QRect(0, 0, 800, 800));
  // The frame's width becomes known after the window is shown, so the final size is waited for. It
  // is 800 − 2 × 2 = 796 wide, and the height of 720 fits as it is.
  EXPECT_TRUE(QTest::qWaitFor([&] { return window->size() == QSize(796, 720); }))
      << window->width() << "x" << window->height();
  // The usual minimum width of 880 does not fit on this screen and gives way to what the layout
  // needs. The height of 660 fits and is kept.
  EXPECT_EQ(window->minimumSize(), QSize(window->layout()->minimumSize().width(), 660));
  EXPECT_LT(window->minimumSize().width(), 796);
  // The frame's rectangle is checked, not just the content's: a border beyond the edge would put
  // part of the window out of reach.
  EXPECT_TRUE(window->screen()->availableGeometry().contains(window->frameGeometry()));
  QWidget* sheet = window->findChild<QWidget*>(QStringLiteral("alertSheet"));
  ASSERT_TRUE(sheet);
  EXPECT_TRUE(sheet->isVisible());
  auto* title =
      dynamic_cast<RecoveryText*>(window->findChild<QWidget*>(QStringLiteral("alertTitle")));
  ASSERT_TRUE(title);
  EXPECT_EQ(title->text(), "Something went wrong");
}

// The program kept in a folder that every user may change, its string tables with it, as the
// window finds it at start, with and without a package named. The alert names the folder in the
// program's own English, and every text of the window is English, never a catalogue key.
TEST_F(Views, AProgramOthersCouldChangeIsExplainedAndTheWindowStillSpeaks) {
  // Holds a whole program folder that is built here, so its permissions can be changed freely and
  // it goes with the test.
  const TemporaryDirectory holder;
  const Path build = holder.path() / "proj" / "build";
  const Path bundle = build / "app";
  const Path resources = bundle / "resources";
  std::filesystem::create_directories(resources / "bin");
  // The real string tables are copied in. They could be read, so English texts in the window mean
  // that they were refused and not that they were absent.
  std::filesystem::copy(VorlakenStrings::resourceBundleDirectory(programDirectory()),
                        VorlakenStrings::resourceBundleDirectory(bundle),
                        std::filesystem::copy_options::recursive);
  {
    std::ofstream program(resources / "bin" / "vorlaken-recovery");
    program << "#!/bin/sh\nexit 0\n";
  }
  // Permissions are set outright and do not depend on the umask the test runs with. None of these
  // folders can be changed by others, which leaves the one below as the cause.
  for (const Path& directory : {holder.path() / "proj", bundle, resources, resources / "bin"}) {
    std::filesystem::permissions(directory, std::filesystem::perms(0755));
  }
  // The script is made executable so that it would be acceptable as a program if its folder were.
  std::filesystem::permissions(resources / "bin" / "vorlaken-recovery",
                               std::filesystem::perms(0755));
  // The last digit, 7, lets any user write here, while the folders above and below are 0755. The
  // fault thus lies between two folders in good order, and the alert has to name this very one.
  std::filesystem::permissions(build, std::filesystem::perms(0757));
  const Path package = holder.path() / "Family Photos.vorlaken";
  std::filesystem::create_directory(package);
  // The tables as the program reads them: from its own bundle, here refused with the program.
  const ScopedInterfaceLanguage german("de", {"de-DE"},
                                       VorlakenStrings::resourceBundleDirectory(bundle));
  // Written in English although German is chosen, because the German texts lie in the same folder
  // that is refused.
  const QString explanation = QString::fromStdString(
      "The folder " + build.string() +
      " can be changed by any user of this computer, so Vorlaken Recovery will not use the "
      "program and texts inside it.");

  for (const bool withPackage : {false, true}) {
    SCOPED_TRACE(withPackage ? "opened on a package" : "opened alone");
    RecoveryWindowOptions options;
    if (withPackage) {
      options.packageURL = package;
    }
    const std::unique_ptr<QWidget> window =
        makeRecoveryWindow(VorlakenRecoveryBundle::atDirectory(bundle), std::move(options));
    // The test screen is narrower than the design, so the window would open smaller. It is given
    // the default size for a picture and a layout that can be compared.
    window->resize(RecoveryMetrics::windowWidth, RecoveryMetrics::windowHeight);
    window->show();
    Screen::settle();
    // A missing text is reported with its name and then read as empty, so the remaining checks
    // still run instead of stopping on a null pointer.
    const auto textOf = [&](const char* name) {
      auto* text =
          dynamic_cast<RecoveryText*>(window->findChild<QWidget*>(QString::fromLatin1(name)));
      EXPECT_NE(text, nullptr) << name;
      return text != nullptr ? text->text() : QString();
    };
    const std::filesystem::path directory = screenshotDirectory();
    std::filesystem::create_directories(directory);
    EXPECT_TRUE(window->grab().toImage().save(QString::fromStdString(
        (directory / (withPackage ? "17-unsafe-folder-package.png" : "17-unsafe-folder.png"))
            .string())));
    QWidget* sheet = window->findChild<QWidget*>(QStringLiteral("alertSheet"));
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(textOf("alertTitle"), "Vorlaken Recovery can’t work safely here");
    EXPECT_EQ(textOf("alertBody"), explanation);
    // Every line of the explanation, the folder's path too, lies inside the panel.
    QWidget* body = window->findChild<QWidget*>(QStringLiteral("alertBody"));
    QWidget* panel = window->findChild<QWidget*>(QStringLiteral("alertPanel"));
    ASSERT_TRUE(body && panel);
    EXPECT_TRUE(panel->rect().contains(QRect(body->mapTo(panel, QPoint()), body->size())));
    // A text of the window behind the alert. With the tables refused it might have come out as a
    // bare key or in German.
    EXPECT_EQ(textOf("headerIntroduction"),
              "Restore the photos and videos of an encrypted backup into a new folder. The backup "
              "is only read, never changed.");
    // The card for unlocking is looked for only when a package was named at the start.
    if (withPackage) {
      EXPECT_EQ(textOf("credentialTitle"), "Unlock the backup");
    }
  }
}

// Where the window opens on screens of many sizes, with and without a window manager's frame.
TEST(WindowPlacement, TheWindowAndItsFrameOpenInsideTheAvailableArea) {
  // The available area and the frame go in with the content's smallest size. The position expected
  // is that of the frame's corner, while both sizes are those of the window without its frame.
  struct Case {
    const char* name;
    QRect available;
    QMargins frame;
    QPoint framePosition;
    QSize size;
    QSize minimumSize;
  };
  // The margins are left, top, right and bottom, so this frame adds 2 pixels to the width and 38
  // to the height.
  const QMargins titleBar(1, 37, 1, 1);
  // The smallest size the window's content can be laid out in.
  const QSize content(560, 420);
  // The framed large screen shows the arithmetic: the window with its frame is 982 by 758, so it
  // is centred at (1600 − 982) / 2 = 309 and (1200 − 758) / 2 = 221. Under the panel the height
  // left is 688 − 38 = 650, below the usual 660, so the minimum height falls to the content's 420.
  const Case cases[] = {
      {"a large screen", QRect(0, 0, 1600, 1200), QMargins(), QPoint(310, 240), QSize(980, 720),
       QSize(880, 660)},
      {"a large screen, framed", QRect(0, 0, 1600, 1200), titleBar, QPoint(309, 221),
       QSize(980, 720), QSize(880, 660)},
      {"1280 by 720", QRect(0, 0, 1280, 720), QMargins(), QPoint(150, 0), QSize(980, 720),
       QSize(880, 660)},
      // The title bar would push the bottom off the screen: the window is lower instead.
      {"1280 by 720, framed", QRect(0, 0, 1280, 720), titleBar, QPoint(149, 0), QSize(980, 682),
       QSize(880, 660)},
      // A panel at the top; the room left is lower than the smallest window.
      {"1280 by 720 under a panel, framed", QRect(0, 32, 1280, 688), titleBar, QPoint(149, 32),
       QSize(980, 650), QSize(880, 420)},
      // 1366 by 768 at a scale of 1.25, in the window's units.
      {"1366 by 768 at 1.25", QRect(0, 0, 1093, 614), QMargins(), QPoint(57, 0), QSize(980, 614),
       QSize(880, 420)},
      {"800 by 600", QRect(0, 0, 800, 600), QMargins(), QPoint(0, 0), QSize(800, 600),
       QSize(560, 420)},
      // A screen smaller than the content: no larger than the room there is.
      {"400 by 300", QRect(0, 0, 400, 300), QMargins(), QPoint(0, 0), QSize(400, 300),
       QSize(400, 300)},
      {"a second screen to the right", QRect(1920, 0, 1280, 1024), titleBar, QPoint(2069, 133),
       QSize(980, 720), QSize(880, 660)},
      {"no screen", QRect(), QMargins(), QPoint(0, 0), QSize(980, 720), QSize(880, 660)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RecoveryWindowPlacement placement = placeRecoveryWindow(c.available, c.frame, content);
    EXPECT_EQ(placement.framePosition, c.framePosition);
    EXPECT_EQ(placement.size, c.size);
    EXPECT_EQ(placement.minimumSize, c.minimumSize);
    // An empty area stands for no screen at all. The window then gets its design sizes, and there
    // is nothing it could lie inside.
    if (!c.available.isEmpty()) {
      EXPECT_TRUE(
          c.available.contains(QRect(placement.framePosition, placement.size.grownBy(c.frame))));
    }
  }
}

// A window whose frame reaches beyond its screen's available area is placed again; one inside it
// stays where it is.
TEST(WindowPlacement, AWindowOffItsScreenIsFittedToIt) {
  QWidget window;
  window.resize(600, 400);
  window.move(100, 150);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const QRect available = window.screen()->availableGeometry();
  // Read after the window is exposed and before the call, so that any movement at all shows as a
  // difference.
  const QRect inside = window.geometry();
  fitRecoveryWindowToItsScreen(window);
  EXPECT_EQ(window.geometry(), inside);

  // The minimum width of 880 is more than the 800 pixels of the test screen. Moving the window is
  // then not enough: its minimum has to be lowered before it can shrink.
  window.setMinimumSize(RecoveryMetrics::minimumWindowWidth, RecoveryMetrics::minimumWindowHeight);
  window.setGeometry(QRect(available.topLeft() - QPoint(40, 60), QSize(980, 900)));
  // Makes sure that the window really reaches beyond the screen, or the fitting below would have
  // nothing to do.
  ASSERT_FALSE(available.contains(window.frameGeometry()));
  fitRecoveryWindowToItsScreen(window);
  Screen::settle();
  EXPECT_TRUE(available.contains(window.frameGeometry()))
      << window.frameGeometry().x() << "," << window.frameGeometry().y() << " "
      << window.frameGeometry().width() << "x" << window.frameGeometry().height();
  // If the minimum stayed larger than the screen, Qt would hold the window at that size and part
  // of it would remain outside.
  EXPECT_LE(window.minimumWidth(), available.width());
  EXPECT_LE(window.minimumHeight(), available.height());
}

// Whether the characters from `first` up to `end` stand in the order they are written, left to
// right and line by line, where `layout` has placed their glyphs.
bool readsLeftToRight(const QTextLayout& layout, int first, int end) {
  // The place of the character before, as y and then x. Pairs compare by the first value and then
  // the second, so a lower line comes later even when its x is smaller.
  std::optional<std::pair<qreal, qreal>> previous;
  for (int index = first; index < end; ++index) {
    const QList<QGlyphRun> runs = layout.glyphRuns(index, 1);
    // A character without a glyph can not be placed, so it counts as a failure and is not passed
    // over.
    if (runs.isEmpty() || runs.front().positions().isEmpty()) {
      return false;
    }
    const QPointF glyph = runs.front().positions().front();
    const std::pair<qreal, qreal> place(glyph.y(), glyph.x());
    // Each place must lie strictly after the last: from (12, 80) to (30, 0) is a new line and
    // passes, while from (12, 80) to (12, 74) runs to the left and fails.
    if (previous && !(*previous < place)) {
      return false;
    }
    previous = place;
  }
  return true;
}

// `label`'s text laid out on one line, in the direction the label writes it.
std::unique_ptr<QTextLayout> laidOut(const RecoveryText& label) {
  // The application's font serves here because the order of the glyphs is what is examined, not
  // their exact distance.
  auto layout = std::make_unique<QTextLayout>(label.text(), QApplication::font());
  QTextOption option;
  // Without the label's own direction the layout would choose one by itself, and the test could
  // pass for a text that the label shows the other way round.
  option.setTextDirection(label.layoutDirection());
  layout->setTextOption(option);
  layout->beginLayout();
  layout->createLine();
  layout->endLayout();
  return layout;
}

// In a right-to-left interface a file name, the package's kind and the restored folder's path read
// as they are on disk: a leading dot, digits or slash stay where they are written.
TEST_F(Views, InRightToLeftFileNamesAndPathsReadAsOnDisk) {
  const ScopedInterfaceLanguage arabic("ar");
  const Path package = "/backups/2024-06-01 Family Photos.vorlaken";
  const Path destination = "/media/anna/2024 Backup Disk/Vorlaken Recovered";
  Harness h;
  // The package is not on disk, so the probe is told beforehand that this path is a directory.
  h.probe->directories.insert(package);
  h.choosePackage(package);
  Screen screen(h);
  screen.shot("19-credential-ar-file-name");
  for (const char* name : {"packageName", "packageKind"}) {
    SCOPED_TRACE(name);
    auto* label = screen.find<RecoveryText>(name);
    ASSERT_TRUE(label);
    EXPECT_TRUE(label->isRightToLeft());
    // Both values begin with a character that has no strong direction, a digit or a dot. In
    // right-to-left text such a character is moved to the other end unless the value is kept
    // apart.
    const QString value = QString::fromStdString(
        name == std::string("packageName") ? package.filename().string() : ".vorlaken");
    // The label may hold more than the value, so the value's place is searched for and just its
    // own characters are checked.
    const auto first = static_cast<int>(label->text().indexOf(value));
    ASSERT_GE(first, 0) << label->text().toStdString();
    EXPECT_TRUE(readsLeftToRight(*laidOut(*label), first, first + static_cast<int>(value.size())))
        << label->text().toStdString();
  }

  // The same window goes on to the last step through the model, so the path is shown in a view
  // that has been in Arabic from the start.
  h.type(Harness::passphrase);
  h.runner->responses.push_back(succeedWith(inspectionJSON(twoSnapshots())));
  h.model->inspectBackup();
  h.scheduler->settle();
  h.chooser->locationAnswers.push_back(destination);
  h.model->chooseDestinationAndExport();
  h.runner->responses.push_back(succeedWith(exportJSON("completed", 6, 6, 6, 6)));
  h.scheduler->settle();
  ASSERT_EQ(h.model->phase(), Phase::complete);
  Screen::settle();
  screen.shot("19-complete-ar-path");
  auto* path = screen.find<RecoverySelectableText>("destinationPath");
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->isRightToLeft());
  // The field's own layout, as it draws the path: copied, the path is the bare path.
  EXPECT_EQ(path->text(), QString::fromStdString(destination.string()));
  const QTextBlock block = path->document()->firstBlock();
  ASSERT_TRUE(block.layout());
  // Runs over the whole block, across its line breaks, in the layout that the widget itself draws
  // from.
  EXPECT_TRUE(readsLeftToRight(*block.layout(), 0, static_cast<int>(block.text().size())));
  // It starts at the leading edge, the right, like the texts around it.
  QWidget* caption = screen.find("destinationCaption");
  const int pathRight = path->mapTo(&screen.view(), QPoint(path->width(), 0)).x();
  const int captionRight = caption->mapTo(&screen.view(), QPoint(caption->width(), 0)).x();
  // The right edges of both widgets, in window coordinates. They agree when the path is set out
  // from the same leading edge as its caption.
  EXPECT_EQ(pathRight, captionRight);
}

// Waits, as long as a loaded machine may need, for `done`.
bool waitFor(const std::function<bool()>& done) {
  QDeadlineTimer deadline(std::chrono::seconds(60));
  while (!done() && !deadline.hasExpired()) {
    // qWait handles events while it waits. A plain sleep would hold up the event loop, and the
    // result waited for could never arrive.
    QTest::qWait(10);
  }
  // Asked once more after the loop, so a condition that comes true just as the time runs out still
  // counts.
  return done();
}

// The file manager's D-Bus interface, on a private connection: records what it is asked to show
// and answers as told.
class FakeFileManager final : public QDBusVirtualObject {
 public:
  QString introspect(const QString& /*path*/) const override { return {}; }
  // Returning false leaves the message to Qt, which answers that there is no such method. For the
  // one expected call the reply is sent here and true is returned.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != QStringLiteral("org.freedesktop.FileManager1") ||
        message.member() != QStringLiteral("ShowItems")) {
      return false;
    }
    // The first argument of the call is the list of addresses to show. It is noted before the
    // answer is chosen, so a refused request is recorded as well.
    asked.push_back(message.arguments().value(0).toStringList());
    connection.send(refuses ? message.createErrorReply(QDBusError::Failed, QStringLiteral("no"))
                            : message.createReply());
    return true;
  }

  bool refuses = false;
  std::vector<QStringList> asked;
};

TEST(FileManagerRevealer, ShowsTheFolderSelectedOrOpensItAndSaysWhenNothingCould) {
  // Whether a file manager can be reached, and if so how it answers. Together with the opener
  // below this decides which of the two ways is taken.
  enum class Bus { none, answers, refuses };
  enum class Opener { none, opens, fails, missing };
  struct Case {
    const char* name;
    Bus bus;
    Opener opener;
    bool shown;
  };
  // The first case has a working opener too, which lets the test see that it is left alone when
  // the file manager has done the job.
  const Case cases[] = {
      {"the file manager shows it selected in its folder", Bus::answers, Opener::opens, true},
      {"the file manager refuses and the opener opens it", Bus::refuses, Opener::opens, true},
      {"no file manager on the bus and the opener opens it", Bus::none, Opener::opens, true},
      {"no file manager on the bus and the opener fails", Bus::none, Opener::fails, false},
      {"the file manager refuses and the opener fails", Bus::refuses, Opener::fails, false},
      {"the opener is not there", Bus::none, Opener::missing, false},
      {"no way at all", Bus::none, Opener::none, false},
  };
  const TemporaryDirectory directory;
  // The spaces and the letter outside ASCII have to survive two ways: percent-encoded in the
  // address for the file manager, and as plain bytes for the opener.
  const Path destination = directory.path() / "Vorlaken Recovered ö";
  std::filesystem::create_directory(destination);
  const Path record = directory.path() / "opened";
  // An opener that notes what it is asked to open and ends with the given status.
  const auto opener = [&](const char* name, int status) {
    const Path script = directory.path() / name;
    // The stream is a temporary and is closed at the end of this statement, before the script can
    // be run; a file still open for writing can not be executed. The script writes each argument
    // on a line of its own, so an extra argument would be noticed.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << record.string()
                          << "'\nexit " << status << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return QString::fromStdString(script.string());
  };
  const QString opens = opener("opens", 0);
  // xdg-open's status when no program could open the item.
  const QString fails = opener("fails", 3);

  FakeFileManager manager;
  QDBusServer server(QStringLiteral("unix:dir=") +
                     QString::fromStdString(dbusAddressValue(directory.path())));
  ASSERT_TRUE(server.isConnected()) << server.lastError().message().toStdString();
  // The server's side of each connection is kept here for the length of the test, so that it stays
  // open while the revealer talks to it.
  std::vector<QDBusConnection> peers;
  QObject::connect(&server, &QDBusServer::newConnection, [&](const QDBusConnection& peer) {
    peers.push_back(peer);
    // The object is registered on each new connection as it arrives, because a private connection
    // has no shared bus on which one registration would do.
    peers.back().registerVirtualObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager);
  });

  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager.asked.clear();
    manager.refuses = c.bus == Bus::refuses;
    // Removed before each case, so an opener run earlier can not be taken for one in this case. A
    // record that does not exist is no error.
    std::filesystem::remove(record);
    const QString connectionName = QStringLiteral("file-manager-test-%1").arg(++number);
    // A connection object made from an unused name is simply not connected, which is how a missing
    // bus looks. Names are shared by the whole process, hence the running number.
    QDBusConnection bus = c.bus == Bus::none
                              ? QDBusConnection(connectionName)
                              : QDBusConnection::connectToPeer(server.address(), connectionName);
    ASSERT_EQ(bus.isConnected(), c.bus != Bus::none);
    const QString program = c.opener == Opener::opens   ? opens
                            : c.opener == Opener::fails ? fails
                            : c.opener == Opener::missing
                                ? QString::fromStdString((directory.path() / "absent").string())
                                : QString();
    RecoveryFileManagerRevealer revealer({bus, program});
    std::vector<bool> answers;
    // The answer comes later, through the event loop. Collecting the answers in a list shows how
    // many times the callback was called, which must be once.
    revealer.reveal(destination, [&answers](bool shown) { answers.push_back(shown); });
    ASSERT_TRUE(waitFor([&] { return !answers.empty(); }));
    EXPECT_THAT(answers, testing::ElementsAre(c.shown));

    // The file manager is asked for the folder itself, to show it selected in its parent.
    const QString url = QUrl::fromLocalFile(QString::fromStdString(destination.string()))
                            .toString(QUrl::FullyEncoded);
    if (c.bus == Bus::none) {
      EXPECT_TRUE(manager.asked.empty());
    } else {
      // The file manager is asked in the refusing case as well, since it comes before the opener.
      EXPECT_THAT(manager.asked, testing::ElementsAre(QStringList{url}));
    }
    // The opener is asked only when the file manager did not show it, and for the folder itself,
    // not the one that holds it.
    const bool asked =
        c.bus != Bus::answers && (c.opener == Opener::opens || c.opener == Opener::fails);
    if (asked) {
      std::ifstream file(record);
      const std::string opened((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
      // One line with the plain path: one argument, one run, and no address in place of the path.
      EXPECT_EQ(opened, destination.string() + "\n");
    } else {
      // The script would have created the record, so its absence means that no opener ran.
      EXPECT_FALSE(std::filesystem::exists(record));
    }
    if (c.bus != Bus::none) {
      // Closes the connection under this case's name, so the next case starts with one of its own.
      QDBusConnection::disconnectFromPeer(connectionName);
    }
  }
}

TEST(QtTranslations, QtsOwnPanelsSpeakTheInterfaceLanguage) {
  // Four texts of Qt's file dialog, with the mark for the shortcut key where Qt's translation has
  // one.
  struct Texts {
    QString lookIn;
    QString fileName;
    QString fileType;
    QString cancel;
  };
  const Texts english{"Look in:", "File &name:", "Files of type:", "Cancel"};
  const Texts german{"Suchen in:", "Datei&name:", "Dateien des Typs:", "Abbrechen"};
  const Texts japanese{"アドレス:", "ファイル名(&N):", "ファイルの種類:", "キャンセル"};
  // What the person has stored, what the system prefers, and whether Qt's translations can be
  // found. The flag for installed is false whenever the outcome is Qt's built-in English, which
  // needs no translation.
  struct Case {
    const char* name;
    const char* stored;
    std::vector<std::string> preferred;
    bool fromQtsDirectory;
    bool installed;
    Texts texts;
  };
  const Case cases[] = {
      {"German chosen on an English system", "de", {"en-US"}, true, true, german},
      {"Japanese chosen on a German system", "ja", {"de-DE"}, true, true, japanese},
      {"the system's German", "system", {"de-CH", "en-US"}, true, true, german},
      {"the system's Swedish, which the program shows in English",
       "system",
       {"sv-SE"},
       true,
       false,
       english},
      {"English chosen on a German system", "en", {"de-DE"}, true, false, english},
      {"German chosen, Qt's translations missing", "de", {"en-US"}, false, false, english},
  };
  const TemporaryDirectory empty;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedInterfaceLanguage language(c.stored, c.preferred);
    // With no argument the function looks where Qt keeps its translations. The empty directory
    // makes them missing without touching the machine's own.
    EXPECT_EQ(c.fromQtsDirectory ? installQtTranslations()
                                 : installQtTranslations(QString::fromStdString(empty.path())),
              c.installed);
    // The dialog is created after the translations are in place, because it takes its texts when
    // it is built.
    QFileDialog dialog;
    // A native dialog would have no labels of Qt's to look at.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    const auto label = [&dialog](const char* name) {
      const auto* found = dialog.findChild<QLabel*>(QString::fromLatin1(name));
      // A label that is not found gives an empty text, which none of the expected texts equals, so
      // the comparison fails and nothing is dereferenced.
      return found != nullptr ? found->text() : QString();
    };
    EXPECT_EQ(label("lookInLabel"), c.texts.lookIn);
    EXPECT_EQ(label("fileNameLabel"), c.texts.fileName);
    EXPECT_EQ(label("fileTypeLabel"), c.texts.fileType);
    const auto* buttons = dialog.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    ASSERT_TRUE(buttons);
    ASSERT_TRUE(buttons->button(QDialogButtonBox::Cancel));
    EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), c.texts.cancel);
  }

  // Qt has its own texts for every language of the program.
  for (const std::string_view identifier : VorlakenStrings::launchLocaleIdentifiers) {
    // The source language is English, which Qt speaks without a translation, so the comparisons
    // below would fail for it.
    if (identifier == VorlakenStrings::sourceLocaleIdentifier) {
      continue;
    }
    SCOPED_TRACE(identifier);
    const ScopedInterfaceLanguage language(identifier);
    EXPECT_TRUE(installQtTranslations());
    // No particular wording is expected here: it is enough that Qt has something other than its
    // English for both texts.
    EXPECT_NE(QCoreApplication::translate("QFileDialog", "Look in:"), english.lookIn);
    EXPECT_NE(QCoreApplication::translate("QPlatformTheme", "Cancel"), english.cancel);
  }

  // Back to Qt's English, and its direction, for the tests after this one.
  const ScopedInterfaceLanguage back("en");
  // False is the success here: no translation is in force any longer, which the next line confirms
  // by the text itself.
  EXPECT_FALSE(installQtTranslations());
  EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:"), english.lookIn);
  Screen::settle();
  // One of the languages gone through above may have turned the application's direction round, and
  // it would stay so for later tests. It is read after the events have been handled.
  EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::LeftToRight);
}

TEST(DesktopSettings, KeepTheInterfaceLanguageInTheSettingsFile) {
  const TemporaryDirectory directory;
  // The path applies to settings objects created afterwards, so it has to be set before the first
  // one below.
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                     QString::fromStdString(directory.path().string()));
  // Qt writes its own settings (the file panels' history) when the test program ends: into the
  // test program's private configuration folder again, never into this one once it is gone.
  struct RestoredPath {
    RestoredPath() = default;
    // A copy would put the path back when it is destroyed, possibly in the middle of the test.
    RestoredPath(const RestoredPath&) = delete;
    RestoredPath& operator=(const RestoredPath&) = delete;
    // The object is declared after the temporary directory and so is destroyed before it: the path
    // points elsewhere by the time the directory is removed, on an early return too.
    ~RestoredPath() {
      QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                         QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
    }
  } restored;
  const std::string key = "vorlaken.interface-language.v1";
  {
    // The block ends this object's life before the next one is made, so the value read further
    // down has been through the file.
    RecoverySettingsUserDefaults defaults;
    // A key that was never written gives no value, which is different from an empty string.
    EXPECT_EQ(defaults.stringForKey(key), std::nullopt);
    defaults.setString("de", key);
    EXPECT_EQ(defaults.stringForKey(key), "de");
  }
  const RecoverySettingsUserDefaults reopened;
  // Read through a new object, which stands for the next start of the program.
  EXPECT_EQ(reopened.stringForKey(key), "de");
  EXPECT_EQ(reopened.stringForKey("vorlaken.other"), std::nullopt);
}

}  // namespace
}  // namespace vorlaken
