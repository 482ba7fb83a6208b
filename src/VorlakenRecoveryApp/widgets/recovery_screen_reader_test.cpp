// What a person who cannot see the screen learns of the window through assistive technology: the
// accessible tree of every step, the states of its choices, and what the window hands on to the
// accessibility bus. The bus itself, with a real listener, is in recovery_program_test.cpp.

#include <array>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QInputMethodQueryEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <qpa/qplatforminputcontext.h>
#include <qpa/qwindowsysteminterface.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recovery_accessibility.h"
#include "recovery_application.h"
#include "recovery_controls.h"
#include "recovery_test_support.h"
#include "recovery_views_test_support.h"
#include <private/qinputmethod_p.h>
#include <xkbcommon/xkbcommon-keysyms.h>

namespace vorlaken {
namespace {

using namespace recovery_test;

class ScreenReader : public testing::Test {
 protected:
  ScopedInterfaceLanguage english_;
};

QAccessibleInterface* accessibleOf(QWidget* widget) {
  return widget == nullptr ? nullptr : QAccessible::queryAccessibleInterface(widget);
}

QString accessibleNameOf(QWidget* widget) {
  QAccessibleInterface* accessible = accessibleOf(widget);
  return accessible == nullptr ? QString() : accessible->text(QAccessible::Name);
}

// The names of the controls of `role` under `root` in the accessible tree, in its order.
void collect(QAccessibleInterface* node, QAccessible::Role role, QStringList& names) {
  for (int index = 0; node != nullptr && index < node->childCount(); ++index) {
    QAccessibleInterface* child = node->child(index);
    if (child == nullptr) {
      continue;
    }
    if (child->role() == role && !child->state().invisible) {
      names << child->text(QAccessible::Name);
    }
    collect(child, role, names);
  }
}

QStringList namesOf(QWidget& root, QAccessible::Role role) {
  QStringList names;
  collect(QAccessible::queryAccessibleInterface(&root), role, names);
  return names;
}

// Presses `control` by its accessible action, as a screen reader does: "Press" for a button,
// "Toggle" for an option. False when it has neither.
bool pressThroughAssistiveTechnology(QWidget* control) {
  QAccessibleInterface* accessible = accessibleOf(control);
  QAccessibleActionInterface* actions =
      accessible == nullptr ? nullptr : accessible->actionInterface();
  if (actions == nullptr) {
    return false;
  }
  const QStringList names = actions->actionNames();
  if (names.contains(QAccessibleActionInterface::pressAction())) {
    actions->doAction(QAccessibleActionInterface::pressAction());
  } else if (names.contains(QAccessibleActionInterface::toggleAction())) {
    actions->doAction(QAccessibleActionInterface::toggleAction());
  } else {
    return false;
  }
  // Qt's own buttons take the press as a click shown for a moment: it comes once the button is
  // up again. One that can not be pressed never goes down.
  if (auto* button = dynamic_cast<QAbstractButton*>(control); button != nullptr) {
    EXPECT_TRUE(QTest::qWaitFor([button] { return !button->isDown(); }, 10000));
  }
  Screen::settle();
  return true;
}

// The field is a password field to assistive technology: its text is as many mask characters as
// were typed, and nothing set through the accessible interface reaches it or the program.
TEST_F(ScreenReader, TheCredentialFieldShowsOnlyMasksAndTakesNoTextFromOutside) {
  Harness h;
  h.choosePackage();
  Screen screen(h);
  auto* field = screen.find<RecoveryCredentialField>("credentialField");
  ASSERT_TRUE(field);
  field->setFocus();
  QTest::keyClicks(field, "harbour lantern");
  Screen::settle();
  ASSERT_EQ(textOf(h.model->credential()), "harbour lantern");

  QAccessibleInterface* accessible = accessibleOf(field);
  ASSERT_TRUE(accessible);
  EXPECT_EQ(accessible->role(), QAccessible::EditableText);
  EXPECT_TRUE(accessible->state().passwordEdit);
  EXPECT_EQ(accessible->text(QAccessible::Name), "Enter the backup passphrase");
  const QString masks(15, field->maskCharacter());
  EXPECT_NE(field->maskCharacter(), QChar(u'h'));
  EXPECT_EQ(accessible->text(QAccessible::Value), masks);
  EXPECT_EQ(accessible->text(QAccessible::Description), "");
  ASSERT_TRUE(accessible->textInterface());
  EXPECT_EQ(accessible->textInterface()->characterCount(), 15);
  EXPECT_EQ(accessible->textInterface()->text(0, 15), masks);
  // A screen reader that reads by word, line or character hears masks, and an answer.
  for (const auto boundary :
       {QAccessible::CharBoundary, QAccessible::WordBoundary, QAccessible::SentenceBoundary,
        QAccessible::LineBoundary, QAccessible::ParagraphBoundary, QAccessible::NoBoundary}) {
    SCOPED_TRACE(static_cast<int>(boundary));
    int start = 0;
    int end = 0;
    const QString at = accessible->textInterface()->textAtOffset(3, boundary, &start, &end);
    EXPECT_EQ(at, masks.mid(start, end - start));
    EXPECT_FALSE(at.isEmpty());
    accessible->textInterface()->textBeforeOffset(3, boundary, &start, &end);
    accessible->textInterface()->textAfterOffset(3, boundary, &start, &end);
  }

  // A text set from outside would show in the field while the program held nothing: refused.
  EXPECT_EQ(accessible->editableTextInterface(), nullptr);
  accessible->setText(QAccessible::Value, "orbit velvet");
  Screen::settle();
  EXPECT_EQ(field->text(), "harbour lantern");
  EXPECT_EQ(textOf(h.model->credential()), "harbour lantern");
}

// Every event the field raises carries mask characters in place of what was typed, deleted or
// replaced; the field's setting its own text again, to drop its undo history, raises none.
TEST_F(ScreenReader, TheCredentialFieldsEventsCarryOnlyMasks) {
  Harness h;
  h.choosePackage();
  Screen screen(h);
  auto* field = screen.find<RecoveryCredentialField>("credentialField");
  ASSERT_TRUE(field);
  const QChar mask = field->maskCharacter();
  const QString typed = "harbour lantern";
  const QString masks = QString(15, mask);
  // Qt tells of an insertion or a removal before it makes it: the field holds `held` then.
  const QString emoji = QStringLiteral("ab\U0001F600c");

  struct Case {
    const char* name;
    QString held;
    std::function<std::unique_ptr<QAccessibleEvent>()> event;
    bool dropped;
    QString inserted;
    QString removed;
    // Where the replacement says the text changed and the cursor stands, in characters.
    int position;
    int cursor;
  };
  const std::vector<Case> cases = {
      {"typed", typed.left(7),
       [&] { return std::make_unique<QAccessibleTextInsertEvent>(field, 7, typed.mid(7, 1)); },
       false, QString(1, mask), "", 7, 8},
      {"pasted", "", [&] { return std::make_unique<QAccessibleTextInsertEvent>(field, 0, typed); },
       false, masks, "", 0, 15},
      {"deleted", typed,
       [&] { return std::make_unique<QAccessibleTextRemoveEvent>(field, 3, typed.mid(3, 4)); },
       false, "", QString(4, mask), 3, 3},
      {"wiped, told once it is empty", "",
       [&] { return std::make_unique<QAccessibleTextRemoveEvent>(field, 0, typed); }, false, "",
       masks, 0, 0},
      {"set into an empty field, told once it holds it", typed,
       [&] { return std::make_unique<QAccessibleTextInsertEvent>(field, 0, typed); }, false, masks,
       "", 0, 15},
      {"replaced", typed,
       [&] { return std::make_unique<QAccessibleTextUpdateEvent>(field, 0, typed, "orbit"); },
       false, QString(5, mask), masks, 0, 5},
      {"set again unchanged", typed,
       [&] { return std::make_unique<QAccessibleTextUpdateEvent>(field, 0, typed, typed); }, true,
       "", "", 0, 0},
      // A character of two UTF-16 units is one character, and one mask.
      {"emoji typed", "abc",
       [&] { return std::make_unique<QAccessibleTextInsertEvent>(field, 2, emoji.mid(2, 2)); },
       false, QString(1, mask), "", 2, 3},
      {"emoji deleted, its second half first", emoji,
       [&] { return std::make_unique<QAccessibleTextRemoveEvent>(field, 3, emoji.mid(3, 1)); },
       true, "", "", 0, 0},
      {"emoji deleted, its first half then",
       QStringLiteral("ab\xD83D"
                      "c"),
       [&] { return std::make_unique<QAccessibleTextRemoveEvent>(field, 2, emoji.mid(2, 1)); },
       false, "", QString(1, mask), 2, 2},
      {"the cursor after an emoji", emoji,
       [&] { return std::make_unique<QAccessibleTextCursorEvent>(field, 4); }, false, "", "", 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    field->setText(c.held);
    const std::unique_ptr<QAccessibleEvent> event = c.event();
    const RecoveryMaskedEvent masked = maskedCredentialEvent(*event);
    EXPECT_EQ(masked.dropped, c.dropped);
    if (c.dropped) {
      continue;
    }
    ASSERT_TRUE(masked.replacement);
    EXPECT_EQ(masked.replacement->type(), event->type());
    EXPECT_EQ(masked.replacement->object(), field);
    const auto* replacement =
        static_cast<const QAccessibleTextCursorEvent*>(masked.replacement.get());
    EXPECT_EQ(replacement->cursorPosition(), c.cursor);
    switch (replacement->type()) {
      case QAccessible::TextInserted: {
        const auto* insert = static_cast<const QAccessibleTextInsertEvent*>(replacement);
        EXPECT_EQ(insert->textInserted(), c.inserted);
        EXPECT_EQ(insert->changePosition(), c.position);
        break;
      }
      case QAccessible::TextRemoved: {
        const auto* remove = static_cast<const QAccessibleTextRemoveEvent*>(replacement);
        EXPECT_EQ(remove->textRemoved(), c.removed);
        EXPECT_EQ(remove->changePosition(), c.position);
        break;
      }
      case QAccessible::TextUpdated: {
        const auto* update = static_cast<const QAccessibleTextUpdateEvent*>(replacement);
        EXPECT_EQ(update->textInserted(), c.inserted);
        EXPECT_EQ(update->textRemoved(), c.removed);
        break;
      }
      default:
        break;
    }
  }

  // Events without text of their own, and every event of another control, pass as they are.
  QAccessibleEvent focused(field, QAccessible::Focus);
  EXPECT_FALSE(maskedCredentialEvent(focused).replacement);
  EXPECT_FALSE(maskedCredentialEvent(focused).dropped);
  QAccessibleTextInsertEvent elsewhere(screen.find("chooseButton"), 0, "Choose backup");
  EXPECT_FALSE(maskedCredentialEvent(elsewhere).replacement);
  EXPECT_FALSE(maskedCredentialEvent(elsewhere).dropped);
}

// An alert is an alert named by its title, with its message as a text in it; while it stands
// nothing it covers can be reached or pressed, not even through assistive technology, and the
// controls under it keep their look.
TEST_F(ScreenReader, AnAlertIsReadAsOneAndCoversEverythingUnderIt) {
  Harness h;
  h.toRefusedPassphrase();
  Screen screen(h);
  ASSERT_TRUE(h.model->presentedError());

  QAccessibleInterface* panel = accessibleOf(screen.find("alertPanel"));
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->role(), QAccessible::AlertMessage);
  EXPECT_EQ(panel->text(QAccessible::Name), "Passphrase not accepted");
  QAccessibleInterface* body = accessibleOf(screen.find("alertBody"));
  ASSERT_TRUE(body);
  EXPECT_EQ(body->role(), QAccessible::StaticText);
  EXPECT_THAT(body->text(QAccessible::Name).toStdString(),
              testing::StartsWith("This passphrase does not unlock the backup."));
  EXPECT_TRUE(screen.find("alertButton")->hasFocus());

  for (const char* name : {"chooseButton", "credentialField", "inspectButton",
                           "factorPickerSegment1", "factorPickerSegment2"}) {
    SCOPED_TRACE(name);
    QWidget* control = screen.find(name);
    ASSERT_TRUE(control);
    EXPECT_FALSE(control->isEnabled());
    EXPECT_TRUE(accessibleOf(control)->state().disabled);
  }
  const std::size_t asked = h.chooser->openRequests.size();
  pressThroughAssistiveTechnology(screen.find("chooseButton"));
  EXPECT_EQ(h.chooser->openRequests.size(), asked);
  EXPECT_TRUE(h.model->presentedError());

  QTest::keyClick(screen.find("alertButton"), Qt::Key_Return);
  Screen::settle();
  EXPECT_TRUE(screen.find("chooseButton")->isEnabled());
  EXPECT_TRUE(screen.find("credentialField")->hasFocus());
  pressThroughAssistiveTechnology(screen.find("chooseButton"));
  EXPECT_EQ(h.chooser->openRequests.size(), asked + 1);
}

// The controls under an alert look as their step shows them: the alert's dimming says they can
// not be used, not a fading of their own.
TEST_F(ScreenReader, ControlsUnderAnAlertKeepTheirLook) {
  Harness plain;
  plain.toChooseBackup();
  Screen uncovered(plain);
  Harness alerted;
  alerted.toChooseBackup();
  alerted.model->openPackage("/backups/not-a-package");
  Screen covered(alerted);
  ASSERT_TRUE(alerted.model->presentedError());
  for (const char* name :
       {"chooseButton", "inspectButton", "credentialFrame", "factorPicker", "packageCard"}) {
    SCOPED_TRACE(name);
    QWidget* one = uncovered.find(name);
    QWidget* other = covered.find(name);
    ASSERT_TRUE(one && other);
    EXPECT_EQ(one->grab().toImage(), other->grab().toImage());
  }
}

// Both ways to unlock are options of one group named by its caption, the chosen one checked; the
// arrow keys move the choice and the focus together, as in any group of options.
TEST_F(ScreenReader, TheWaysToUnlockAreOptions) {
  Harness h;
  h.choosePackage();
  Screen screen(h);
  auto* picker = screen.find<RecoverySegmentedControl>("factorPicker");
  ASSERT_TRUE(picker);
  EXPECT_EQ(accessibleOf(picker)->role(), QAccessible::Grouping);
  EXPECT_EQ(accessibleNameOf(picker), "Unlock with");
  EXPECT_EQ(namesOf(*picker, QAccessible::RadioButton),
            QStringList({"Backup passphrase", "Recovery key"}));
  QAbstractButton* passphrase = picker->segment(0);
  QAbstractButton* key = picker->segment(1);
  EXPECT_TRUE(accessibleOf(passphrase)->state().checked);
  EXPECT_FALSE(accessibleOf(key)->state().checked);

  passphrase->setFocus();
  QTest::keyClick(passphrase, Qt::Key_Right);
  Screen::settle();
  EXPECT_EQ(h.model->factor(), Factor::recoveryKey);
  EXPECT_TRUE(key->hasFocus());
  EXPECT_TRUE(accessibleOf(key)->state().checked);
  EXPECT_FALSE(accessibleOf(passphrase)->state().checked);
  EXPECT_EQ(accessibleNameOf(screen.find("credentialField")),
            "Enter the 24 words of the recovery key");

  // Past the last option the choice stays; back it goes with the other arrow.
  QTest::keyClick(key, Qt::Key_Right);
  Screen::settle();
  EXPECT_EQ(h.model->factor(), Factor::recoveryKey);
  QTest::keyClick(key, Qt::Key_Left);
  Screen::settle();
  EXPECT_EQ(h.model->factor(), Factor::backupPassphrase);
  EXPECT_TRUE(passphrase->hasFocus());

  // Pressed through assistive technology as by a click.
  pressThroughAssistiveTechnology(key);
  EXPECT_EQ(h.model->factor(), Factor::recoveryKey);
}

// Snapshots are options too: the chosen one checked, each named in the interface language with
// no word of English in another, and the choice moves when another is pressed.
TEST_F(ScreenReader, SnapshotsAreOptionsNamedInTheInterfaceLanguage) {
  struct Case {
    const char* language;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"en", {"selected"}},
      {"de", {"selected", "Items", "Files"}},
      {"ar", {"selected", ", "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    const ScopedInterfaceLanguage language(c.language);
    Harness h;
    h.toSnapshots();
    Screen screen(h);
    const std::vector<RecoverySnapshotRowView*> rows = screen.rows();
    ASSERT_EQ(rows.size(), 2U);
    for (RecoverySnapshotRowView* row : rows) {
      QAccessibleInterface* accessible = accessibleOf(row);
      ASSERT_TRUE(accessible);
      EXPECT_EQ(accessible->role(), QAccessible::RadioButton);
      EXPECT_TRUE(accessible->state().checkable);
      EXPECT_EQ(accessible->state().checked, row->row().selected);
      const std::string name = accessible->text(QAccessible::Name).toStdString();
      EXPECT_THAT(name, testing::HasSubstr(row->row().date));
      EXPECT_THAT(name, testing::HasSubstr(row->row().payloadText));
      for (const std::string& word : c.absent) {
        EXPECT_THAT(name, testing::Not(testing::HasSubstr(word)));
        EXPECT_THAT(accessible->text(QAccessible::Description).toStdString(),
                    testing::Not(testing::HasSubstr(word)));
      }
    }
    RecoverySnapshotRowView* other = rows[0]->row().selected ? rows[1] : rows[0];
    ASSERT_TRUE(pressThroughAssistiveTechnology(other));
    EXPECT_TRUE(accessibleOf(other)->state().checked);
    EXPECT_EQ(h.model->selectedSnapshotCode(), other->row().selectionCode);
  }
}

// Each step of the rail is an item of one list, named by its number and title: checked once done,
// selected while current, neither while it is yet to come.
TEST_F(ScreenReader, TheStepsSayWhichIsDoneCurrentAndToCome) {
  struct Step {
    bool checked;
    bool selected;
  };
  struct Case {
    Phase phase;
    std::array<Step, 3> steps;
  };
  const Case cases[] = {
      {Phase::chooseBackup, {{{false, true}, {false, false}, {false, false}}}},
      {Phase::inspecting, {{{false, true}, {false, false}, {false, false}}}},
      {Phase::snapshots, {{{true, false}, {false, true}, {false, false}}}},
      {Phase::exporting, {{{true, false}, {false, true}, {false, false}}}},
      {Phase::complete, {{{true, false}, {true, false}, {false, true}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(nameOf(c.phase));
    Harness h;
    h.to(c.phase);
    Screen screen(h);
    QAccessibleInterface* list = accessibleOf(screen.find("railSteps"));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->role(), QAccessible::List);
    EXPECT_EQ(namesOf(*screen.find("railSteps"), QAccessible::ListItem),
              QStringList({"01 Choose backup", "02 Choose a snapshot", "03 Restore complete"}));
    for (int number = 1; number <= 3; ++number) {
      SCOPED_TRACE(number);
      QAccessibleInterface* step =
          accessibleOf(screen.find(("railStep" + std::to_string(number)).c_str()));
      ASSERT_TRUE(step);
      EXPECT_TRUE(step->state().checkable);
      EXPECT_TRUE(step->state().selectable);
      EXPECT_EQ(step->state().checked, c.steps[static_cast<std::size_t>(number - 1)].checked);
      EXPECT_EQ(step->state().selected, c.steps[static_cast<std::size_t>(number - 1)].selected);
    }
  }
}

// The scrolling column's children are its viewport and, while it shows, its scroll bar. A screen
// reader that counted them while the bar showed asks for the bar after it went (the window grew,
// the next step is shorter): it is told that there is no such child, and the window stays.
TEST_F(ScreenReader, TheScrollingColumnAnswersForAChildItNoLongerHas) {
  Harness h;
  h.choosePackage();
  Screen screen(h);
  auto* scroll = screen.find<QScrollArea>("mainScroll");
  ASSERT_TRUE(scroll);
  QAccessibleInterface* column = accessibleOf(scroll);
  ASSERT_TRUE(column);
  EXPECT_EQ(column->role(), QAccessible::Client);

  screen.view().resize(RecoveryMetrics::minimumWindowWidth, RecoveryMetrics::minimumWindowHeight);
  Screen::settle();
  ASSERT_TRUE(scroll->verticalScrollBar()->isVisible());
  ASSERT_EQ(column->childCount(), 2);
  const std::array<QWidget*, 2> children = {scroll->viewport(),
                                            scroll->verticalScrollBar()->parentWidget()};
  for (int index = 0; index < 2; ++index) {
    QAccessibleInterface* child = column->child(index);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->object(), children.at(static_cast<std::size_t>(index)));
    EXPECT_EQ(column->indexOfChild(child), index);
    EXPECT_EQ(child->parent()->object(), scroll);
  }
  QAccessibleInterface* bar = column->child(1);

  screen.view().resize(RecoveryMetrics::windowWidth, 2 * RecoveryMetrics::windowHeight);
  Screen::settle();
  ASSERT_FALSE(scroll->verticalScrollBar()->isVisible());
  EXPECT_EQ(column->childCount(), 1);
  EXPECT_EQ(column->indexOfChild(bar), -1);
  for (const int gone : {1, 2, 64, -1}) {
    EXPECT_EQ(column->child(gone), nullptr) << gone;
  }
  EXPECT_EQ(column->child(0)->object(), scroll->viewport());
}

// While work runs, its indicator is a progress indicator named by the status: busy while it has
// no value, its value while it has one.
TEST_F(ScreenReader, RunningWorkIsAProgressIndicator) {
  Harness h;
  h.toPreparingPackageAt(0.42);
  Screen screen(h);
  QAccessibleInterface* bar = accessibleOf(screen.find("chooseProgressRowBar"));
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->role(), QAccessible::ProgressBar);
  EXPECT_EQ(bar->text(QAccessible::Name), "Preparing the backup");
  ASSERT_TRUE(bar->valueInterface());
  EXPECT_EQ(bar->valueInterface()->currentValue().toDouble(), 42);
  EXPECT_EQ(bar->valueInterface()->maximumValue().toDouble(), 100);
  // The status beside it is its label, not a loose text a screen reader reads once more.
  QAccessibleInterface* title = accessibleOf(screen.find("chooseProgressRowTitle"));
  ASSERT_EQ(bar->relations(QAccessible::Label).size(), 1);
  EXPECT_EQ(bar->relations(QAccessible::Label).front().first, title);
  ASSERT_EQ(title->relations(QAccessible::Labelled).size(), 2);

  h.scheduler->runInterface();
  Screen::settle();
  QAccessibleInterface* spinner = accessibleOf(screen.find("chooseProgressRowSpinner"));
  ASSERT_TRUE(spinner);
  EXPECT_EQ(spinner->role(), QAccessible::ProgressBar);
  EXPECT_EQ(spinner->text(QAccessible::Name), "Checking the backup…");
  EXPECT_TRUE(spinner->state().busy);
  EXPECT_EQ(spinner->valueInterface(), nullptr);
}

// What a screen reader reads of the control that has the focus: its name and its description.
QString focusSays() {
  QAccessibleInterface* focused = accessibleOf(QApplication::focusWidget());
  return focused == nullptr
             ? QString()
             : focused->text(QAccessible::Name) + " | " + focused->text(QAccessible::Description);
}

// Every status is said once. One that comes as the focus moves is said by the control that takes
// the focus, in its name or description, which a screen reader reads of a focus whatever else it
// lets go; one that comes while the focus stays is said by the window's announcer, a notification
// of its own. Neither stays once the status no longer holds.
TEST_F(ScreenReader, EveryStatusIsSaidOnceAsItComes) {
  Harness h;
  h.toChooseBackup();
  Screen screen(h);
  screen.view().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&screen.view()));
  auto* announcer = screen.view().findChild<RecoveryAnnouncer*>("announcer");
  ASSERT_TRUE(announcer);
  const auto announced = [&] {
    QWidget* shown = announcer->shown();
    return shown == nullptr || !shown->isVisible() ? QString() : accessibleNameOf(shown);
  };

  struct Step {
    const char* name;
    std::function<void()> act;
    // What the announcer says, and what the focus says once the step is done.
    QString announced;
    QString focus;
    // Every control the focus went to on the way.
    QStringList focused;
  };
  const std::vector<Step> steps = {
      {"the check starts from the field",
       [&] {
         h.model->inspectBackup();
         h.scheduler->runBackground();
         while (h.scheduler->runInterface()) {
         }
       },
       "Checking the backup…",
       "Enter the backup passphrase | ",
       {}},
      {"cancelled",
       [&] { screen.click("chooseProgressRowCancel"); },
       "",
       "Stopping… | ",
       {"chooseProgressRowSpinner"}},
      {"stopped",
       [&] { h.scheduler->settle(); },
       "",
       "Enter the backup passphrase | Stopped",
       {"credentialField"}},
      {"checked again, the snapshots come",
       [&] {
         h.type(Harness::passphrase);
         h.model->inspectBackup();
         h.scheduler->runBackground();
         while (h.scheduler->runInterface()) {
         }
         h.runner->responses.push_back(succeedWith(inspectionJSON(twoSnapshots())));
         h.scheduler->settle();
       },
       "",
       "Restore | ",
       {"exportButton"}},
      // Straight to the cancel, past nothing that the restore disables or hides.
      {"the restore starts",
       [&] { screen.click("exportButton"); },
       "",
       "Cancel | Restoring photos and videos…",
       {"exportProgressRowCancel"}},
      {"the restore ends with issues",
       [&] {
         h.runner->responses.push_back(
             succeedWith(exportJSON("completed-with-issues", 5, 6, 5, 7)));
         h.scheduler->settle();
       },
       "",
       "Show in File Manager | Restored with issues, Items restored: 5 of 6. Files restored: 5 "
       "of 7. The recovery report in the new folder lists what could not be restored.",
       {"revealButton"}},
  };
  QStringList focused;
  const QMetaObject::Connection following =
      QObject::connect(qApp, &QApplication::focusChanged, [&](QWidget* /*old*/, QWidget* now) {
        focused << (now == nullptr ? QStringLiteral("nothing") : now->objectName());
      });
  h.chooser->locationAnswers.push_back(Harness::destinationURL);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    focused.clear();
    step.act();
    Screen::settle();
    EXPECT_EQ(focused, step.focused) << focused.join(' ').toStdString();
    if (!step.announced.isEmpty()) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return announced() == step.announced; }))
          << announced().toStdString();
    } else {
      EXPECT_EQ(announced(), "");
    }
    EXPECT_EQ(focusSays(), step.focus);
  }
  QObject::disconnect(following);
  // A restore that ended, as a check does, says nothing in the tree of the work it told of.
  EXPECT_EQ(screen.find("exportProgressRowCancel")->accessibleDescription(), "");
  EXPECT_EQ(accessibleOf(screen.find("completionStep"))->role(), QAccessible::Grouping);
  EXPECT_EQ(accessibleNameOf(screen.find("completionStep")), "Restored with issues");
  // Nor is it read once more as a loose text of the step the focus comes into.
  EXPECT_EQ(accessibleOf(screen.find("completionDetail"))->role(), QAccessible::Paragraph);
}

// A status said is a notification of its own that keeps its name: a screen reader that reads it
// late, after the next status came or the work ended, reads what it was about and never nothing.
TEST_F(ScreenReader, AnAnnouncementKeepsItsNameOnceItGoes) {
  installRecoveryAccessibility();
  QWidget window;
  RecoveryAnnouncer announcer(&window);
  window.show();
  announcer.announce("Preparing the backup");
  ASSERT_TRUE(QTest::qWaitFor([&] { return announcer.shown() != nullptr; }));
  const QPointer<QWidget> first = announcer.shown();
  EXPECT_EQ(accessibleOf(first)->role(), QAccessible::Notification);
  announcer.announce("Checking the backup…");
  ASSERT_TRUE(QTest::qWaitFor([&] { return announcer.shown() != first; }));
  announcer.announce(QString());
  for (QWidget* said : {first.data(), announcer.shown()}) {
    ASSERT_TRUE(said);
    EXPECT_FALSE(said->isVisible());
  }
  EXPECT_EQ(accessibleNameOf(first), "Preparing the backup");
  EXPECT_EQ(accessibleNameOf(announcer.shown()), "Checking the backup…");
}

// While work stops, its cancel button can not be pressed: the focus stays on the status in its
// place, which a screen reader reads, and Tab goes on from there. Once stopped, the focus goes to
// the step's main action.
TEST_F(ScreenReader, WhileWorkStopsTheFocusRestsOnItsStatus) {
  Harness h;
  h.toExporting();
  Screen screen(h);
  screen.view().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&screen.view()));
  QWidget* cancel = screen.find("exportProgressRowCancel");
  ASSERT_TRUE(cancel);
  cancel->setFocus();
  QTest::keyClick(cancel, Qt::Key_Space);
  Screen::settle();
  ASSERT_TRUE(h.model->stopping());

  QWidget* status = screen.find("exportProgressRowSpinner");
  EXPECT_TRUE(status->hasFocus());
  EXPECT_EQ(accessibleNameOf(status), "Stopping…");
  EXPECT_TRUE(accessibleOf(status)->state().focused);
  QTest::keyClick(status, Qt::Key_Tab);
  Screen::settle();
  EXPECT_NE(QApplication::focusWidget(), nullptr);

  h.scheduler->settle();
  Screen::settle();
  EXPECT_TRUE(screen.find("exportButton")->hasFocus());
}

// Stands in for Qt's bridge to the accessibility bus while a screen reader listens: it takes each
// key the desktop delivers before the program sees it, tells the bus's key listeners (here: notes
// what they heard), and gives it back once they answer, unless one of them keeps it. Installed
// last, it comes first among the application's filters, as the bridge does.
class StandInBridge final : public QObject {
 public:
  StandInBridge() { qApp->installEventFilter(this); }
  StandInBridge(const StandInBridge&) = delete;
  StandInBridge& operator=(const StandInBridge&) = delete;
  ~StandInBridge() override { qApp->removeEventFilter(this); }

  // The listeners answer for the oldest key they hold: they let it go, or keep it.
  void answer(bool keep = false) {
    ASSERT_FALSE(held_.empty());
    Held oldest = std::move(held_.front());
    held_.pop_front();
    if (!keep && oldest.target) {
      // As the bridge does: a copy, posted, and so the program's own.
      QCoreApplication::postEvent(
          oldest.target,
          new QKeyEvent(oldest.event->type(), oldest.event->key(), oldest.event->modifiers(),
                        oldest.event->nativeScanCode(), oldest.event->nativeVirtualKey(),
                        oldest.event->nativeModifiers(), oldest.event->text()));
    }
    QCoreApplication::processEvents();
  }
  void answerEach() {
    while (!held_.empty()) {
      answer();
    }
  }
  bool holds() const { return !held_.empty(); }
  void resetHeard() {
    heard_.clear();
    heardReleased_.clear();
  }
  // The presses the listeners heard: the text of a key that types, the name of any other.
  const QStringList& heard() const { return heard_; }
  // The same of the releases.
  const QStringList& heardReleased() const { return heardReleased_; }

 protected:
  bool eventFilter(QObject* target, QEvent* event) override {
    if (!event->spontaneous() ||
        (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)) {
      return false;
    }
    auto* key = static_cast<QKeyEvent*>(event);
    (event->type() == QEvent::KeyPress ? heard_ : heardReleased_)
        << (RecoveryCredentialField::typesText(*key)
                ? key->text()
                : QKeySequence(key->keyCombination()).toString());
    held_.push_back({target, std::unique_ptr<QKeyEvent>(key->clone())});
    return true;
  }

 private:
  struct Held {
    QPointer<QObject> target;
    std::unique_ptr<QKeyEvent> event;
  };
  std::deque<Held> held_;
  QStringList heard_;
  QStringList heardReleased_;
};

// Stands in for the desktop's keyboard: its Caps Lock and Shift Lock do something of their own
// (lock capitals) or nothing, and the test tells the keys as they come to the windows, before an
// input method can take them (unless it stands in for a keyboard that tells of none, as a
// Wayland compositor's), and when the windows lose the keyboard. The application uses it while it
// lives.
class StandInKeyboard final : public RecoveryKeyboard {
 public:
  explicit StandInKeyboard(bool lockActs, bool tellsKeys = true)
      : lockActs_(lockActs), tellsKeys_(tellsKeys) {
    application().useKeyboard(this);
  }
  StandInKeyboard(const StandInKeyboard&) = delete;
  StandInKeyboard& operator=(const StandInKeyboard&) = delete;
  ~StandInKeyboard() override { application().useKeyboard(nullptr); }

  bool lockActs(quint32 /*keycode*/, quint32 /*state*/) const override { return lockActs_; }
  bool tellsKeys() const override { return tellsKeys_; }
  void onKey(KeyHandler handler) override { keyHandler_ = std::move(handler); }
  void onLoss(LossHandler handler) override { lossHandler_ = std::move(handler); }
  void comes(const KeyCame& key) const { keyHandler_(key); }
  // With `stillDown`, a window of the program has the keyboard back, and those keys were down
  // then.
  void lose(std::optional<quint64> lastKeyTimestamp = std::nullopt,
            const std::optional<Keycodes>& stillDown = std::nullopt) const {
    lossHandler_({lastKeyTimestamp, stillDown});
  }

 private:
  static RecoveryApplication& application() { return *static_cast<RecoveryApplication*>(qApp); }

  bool lockActs_;
  bool tellsKeys_;
  KeyHandler keyHandler_;
  LossHandler lossHandler_;
};

// Longer than the listeners are given to answer, with room for a busy machine.
constexpr int answerDeadline = 10000;

// Commits `text` into `field`, as an input method commits what it made of the keys it took.
void commitInto(QWidget& field, const QString& text) {
  QInputMethodEvent committed;
  committed.setCommitString(text);
  QApplication::sendEvent(&field, &committed);
}

// The window with its credential field focused, in an active window, and keys for it as the
// desktop delivers them.
class CredentialKeys : public ScreenReader {
 protected:
  void SetUp() override {
    h_.choosePackage();
    screen_.emplace(h_);
    QWidget& window = screen_->view();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    field_ = screen_->find<RecoveryCredentialField>("credentialField");
    ASSERT_TRUE(field_);
    field_->setFocus();
    Screen::settle();
    ASSERT_TRUE(field_->hasFocus());
  }

  void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyPress(screen_->view().windowHandle(), key, modifiers);
  }
  void release(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyRelease(screen_->view().windowHandle(), key, modifiers);
  }
  void click(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(screen_->view().windowHandle(), key, modifiers);
  }
  void type(const std::string& text) {
    for (const char c : text) {
      QTest::keyClick(screen_->view().windowHandle(), c);
    }
  }
  // A key as an X server names it, and what Qt makes of it.
  struct KeyAs {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    quint32 keysym;
    QString text;
  };
  // The key of keycode `scanCode` as the desktop delivers it: with its code on the keyboard, which
  // the test's own keys do not carry.
  void send(QEvent::Type type, quint32 scanCode, const KeyAs& as) {
    queue(type, scanCode, as);
    QWindowSystemInterface::flushWindowSystemEvents();
  }
  // The same, left in Qt's queue, as the keys the desktop delivers wait there until the program
  // next looks.
  void queue(QEvent::Type type, quint32 scanCode, const KeyAs& as) {
    QWindowSystemInterface::handleExtendedKeyEvent(screen_->view().windowHandle(), ++clock_, type,
                                                   as.key, as.modifiers, scanCode, as.keysym, 0,
                                                   as.text);
  }
  // Whether an input method takes a press as it comes.
  enum class Taken : std::uint8_t { no, byTheInputMethod };
  // The key of keycode `scanCode` as it comes to the windows: `keyboard` tells of it, if it tells
  // of keys, and then, unless an input method takes it, Qt delivers it.
  void arrive(const StandInKeyboard& keyboard, QEvent::Type type, quint32 scanCode, const KeyAs& as,
              Taken taken = Taken::no) {
    if (keyboard.tellsKeys()) {
      keyboard.comes({type, scanCode, as.keysym, 0, clock_ + 1});
    }
    if (taken == Taken::byTheInputMethod) {
      ++clock_;
      return;
    }
    send(type, scanCode, as);
  }
  // What an input method types into the field, once it has taken the presses that make it.
  void compose(const QString& text) { commitInto(*field_, text); }
  std::string typed() const { return textOf(h_.model->credential()); }

  // A key a screen reader may take as its modifier, with its code on the keyboard.
  struct ModifierKey {
    const char* name;
    quint32 scanCode;
    KeyAs as;
  };
  // Insert and keypad Insert; and the keys of Caps Lock and Shift Lock, which a screen reader
  // takes where pressing them does nothing of their own. Qt names Shift Lock's key Shift.
  static inline const ModifierKey insert{
      "Insert", 118, {Qt::Key_Insert, Qt::NoModifier, XKB_KEY_Insert, {}}};
  static inline const ModifierKey keypadInsert{
      "keypad Insert", 90, {Qt::Key_Insert, Qt::KeypadModifier, XKB_KEY_KP_Insert, {}}};
  static inline const ModifierKey capsLock{
      "Caps Lock", 66, {Qt::Key_CapsLock, Qt::NoModifier, XKB_KEY_Caps_Lock, {}}};
  static inline const ModifierKey shiftLock{
      "Shift Lock", 66, {Qt::Key_Shift, Qt::NoModifier, XKB_KEY_Shift_Lock, {}}};
  static inline const std::vector<ModifierKey> modifierKeys = {insert, keypadInsert, capsLock,
                                                               shiftLock};
  void press(const ModifierKey& modifier) {
    send(QEvent::KeyPress, modifier.scanCode, modifier.as);
  }
  void release(const ModifierKey& modifier) {
    send(QEvent::KeyRelease, modifier.scanCode, modifier.as);
  }

  Harness h_;
  std::optional<Screen> screen_;
  RecoveryCredentialField* field_ = nullptr;
  // The desktop's clock, which stamps the keys it delivers.
  quint64 clock_ = 0;
};

// Keys that type into the field go to it alone; every other key reaches the listeners, and the
// field ends up as typed, in the order the keys came, whether the listeners answer at once or
// after more keys have come.
TEST_F(CredentialKeys, OnlyKeysThatTypeNoCharacterReachTheBus) {
  const StandInBridge bridge;
  type("harbour xy");
  click(Qt::Key_Backspace);
  type("z");
  // The listeners take their time: the keys typed meanwhile wait behind the ones they hold.
  click(Qt::Key_Left);
  click(Qt::Key_Left);
  type("q");
  click(Qt::Key_End);
  EXPECT_EQ(typed(), "harbour xy") << "a key overtook one the listeners held";
  const_cast<StandInBridge&>(bridge).answerEach();
  EXPECT_THAT(bridge.heard(), testing::ElementsAre("Backspace", "Left", "Left", "End"));
  EXPECT_EQ(typed(), "harbour qxz");
  EXPECT_EQ(field_->cursorPosition(), 11);

  // Control and Alt make commands, not text: they pass, and type nothing.
  click(Qt::Key_A, Qt::ControlModifier);
  const_cast<StandInBridge&>(bridge).answerEach();
  EXPECT_THAT(bridge.heard(), testing::Contains("Ctrl+A"));
  EXPECT_EQ(typed(), "harbour qxz");
}

// A key a listener keeps for itself (a screen reader's command) never comes back; the keys
// typed after it still come, in order, once the listeners must have answered.
TEST_F(CredentialKeys, KeysAfterOneAListenerKeptStillCome) {
  StandInBridge bridge;
  type("ab");
  click(Qt::Key_Home);
  type("c");
  bridge.answer(/*keep=*/true);
  EXPECT_EQ(typed(), "ab");
  // The Home key's release comes back: the press before it was kept.
  bridge.answerEach();
  EXPECT_EQ(typed(), "abc");

  click(Qt::Key_Home);
  type("d");
  bridge.answer(/*keep=*/true);
  bridge.answer(/*keep=*/true);
  // Nothing comes back: the listeners must have answered once their time is up.
  EXPECT_TRUE(QTest::qWaitFor([&] { return typed() == "abcd"; }, answerDeadline)) << typed();
}

// With the screen reader's modifier held, a key is its command: it reaches the listeners, and
// is never typed into the credential, also when they let it go. Caps Lock and Shift Lock are that
// modifier where the keymap left them to the screen reader, and pressing them locks nothing.
TEST_F(CredentialKeys, AScreenReadersCommandIsNotTyped) {
  const StandInKeyboard keyboard(/*lockActs=*/false);
  StandInBridge bridge;
  type("ab");
  for (const ModifierKey& modifier : modifierKeys) {
    SCOPED_TRACE(modifier.name);
    press(modifier);
    bridge.answer(/*keep=*/true);
    type("h");
    release(modifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge.holds(); }, answerDeadline));
    bridge.answerEach();
    EXPECT_EQ(bridge.heard().count("h"), 1);
    EXPECT_EQ(typed(), "ab");
    bridge.resetHeard();
  }
  type("c");
  EXPECT_EQ(typed(), "abc");
  EXPECT_FALSE(bridge.heard().contains("c"));
}

// A Caps Lock or Shift Lock that locks is a key of typing: a letter or a space pressed while it is
// still down (a quick typist's roll-over) is typed, and reaches no listener; the lock reaches
// them.
TEST_F(CredentialKeys, UnderALockThatLocksKeysAreTyped) {
  const StandInKeyboard keyboard(/*lockActs=*/true);
  QWindow* const window = screen_->view().windowHandle();
  std::string expected = "ab";
  type(expected);
  for (const ModifierKey& lock : {capsLock, shiftLock}) {
    SCOPED_TRACE(lock.name);
    StandInBridge bridge;
    for (const auto& [key, text] : {std::pair{Qt::Key_L, QStringLiteral("L")},
                                    std::pair{Qt::Key_Space, QStringLiteral(" ")}}) {
      press(lock);
      QTest::sendKeyEvent(QTest::Press, window, key, text, Qt::NoModifier);
      release(lock);
      QTest::sendKeyEvent(QTest::Release, window, key, text, Qt::NoModifier);
      bridge.answerEach();
    }
    expected += "L ";
    EXPECT_EQ(typed(), expected);
    EXPECT_EQ(bridge.heard().size(), 2);
    EXPECT_FALSE(bridge.heard().contains("L"));
    EXPECT_EQ(bridge.heardReleased(), bridge.heard());
  }
}

// The screen reader's modifier held when the windows lost the keyboard is released where the
// program does not hear it: the keys typed once the windows have the keyboard again are typed.
// Keys that were still on their way from before the loss were pressed under it.
TEST_F(CredentialKeys, TheScreenReadersModifierEndsWhenTheWindowsLoseTheKeyboard) {
  const StandInKeyboard keyboard(/*lockActs=*/false);
  StandInBridge bridge;
  std::string expected = "ab";
  type(expected);
  for (const ModifierKey& modifier : modifierKeys) {
    SCOPED_TRACE(modifier.name);
    press(modifier);
    bridge.answer(/*keep=*/true);
    // A loss told after a key event the desktop stamped later than any delivered yet.
    keyboard.lose(std::numeric_limits<quint32>::max() / 4);
    type("h");
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge.holds(); }, answerDeadline));
    bridge.answerEach();
    EXPECT_EQ(typed(), expected);
    keyboard.lose();
    type("c");
    expected += "c";
    EXPECT_EQ(typed(), expected);
  }
  EXPECT_EQ(bridge.heard().count("h"), static_cast<qsizetype>(modifierKeys.size()));
  EXPECT_FALSE(bridge.heard().contains("c"));
}

// Where a window of the program has the keyboard back, a key that came up meanwhile is up, and one
// still down then is down, whether the program heard that the windows had lost it or not (another
// client's grab, a moment in another window while the program was busy), and also where it had
// already counted the key as up. Under the screen reader's modifier still down the keys are its
// commands until it comes up; with it up they are typed. A letter still down comes up where it
// went down, whatever has the focus by then.
TEST_F(CredentialKeys, OnlyTheKeysStillDownAsTheKeyboardCameBackStayDown) {
  const StandInKeyboard keyboard(/*lockActs=*/false);
  const KeyAs letterH{Qt::Key_H, Qt::NoModifier, XKB_KEY_h, QStringLiteral("h")};
  const KeyAs letterN{Qt::Key_N, Qt::NoModifier, XKB_KEY_n, QStringLiteral("n")};
  const KeyAs tab{Qt::Key_Tab, Qt::NoModifier, XKB_KEY_Tab, QStringLiteral("\t")};
  constexpr quint32 keyH = 43;
  constexpr quint32 keyN = 57;
  constexpr quint32 keyTab = 23;
  // The keyboard came back after the last key delivered, with `key` still down or not.
  const auto cameBack = [&](quint32 key, bool stillDown) {
    RecoveryKeyboard::Keycodes down;
    down.set(key, stillDown);
    keyboard.lose(clock_, down);
  };
  // What the program heard before the return.
  struct Before {
    const char* name;
    std::function<void()> heard;
  };
  const std::vector<Before> befores = {
      {"nothing", [] {}},
      {"the loss, after the last key delivered", [&] { keyboard.lose(clock_); }},
      {"the loss, already followed", [&] { keyboard.lose(); }},
      {"the loss twice, the second already followed",
       [&] {
         keyboard.lose(clock_);
         keyboard.lose();
       }},
  };
  std::string expected = "ab";
  type(expected);
  for (const Before& before : befores) {
    for (const bool stillDown : {false, true}) {
      SCOPED_TRACE(std::string(before.name) + (stillDown ? ", Insert still down" : ", Insert up"));
      StandInBridge bridge;
      arrive(keyboard, QEvent::KeyPress, insert.scanCode, insert.as);
      bridge.answer();
      before.heard();
      cameBack(insert.scanCode, stillDown);
      arrive(keyboard, QEvent::KeyPress, keyH, letterH);
      arrive(keyboard, QEvent::KeyRelease, keyH, letterH);
      if (stillDown) {
        arrive(keyboard, QEvent::KeyRelease, insert.scanCode, insert.as);
      } else {
        expected += "h";
      }
      bridge.answerEach();
      EXPECT_EQ(typed(), expected);
      EXPECT_EQ(bridge.heard().contains("h"), stillDown);
      EXPECT_EQ(bridge.heardReleased().contains("Ins"), stillDown);
    }
  }

  StandInBridge bridge;
  arrive(keyboard, QEvent::KeyPress, keyN, letterN);
  cameBack(keyN, /*stillDown=*/true);
  arrive(keyboard, QEvent::KeyPress, keyTab, tab);
  arrive(keyboard, QEvent::KeyRelease, keyTab, tab);
  bridge.answerEach();
  ASSERT_FALSE(field_->hasFocus());
  arrive(keyboard, QEvent::KeyRelease, keyN, letterN);
  bridge.answerEach();
  EXPECT_EQ(typed(), expected + "n");
  EXPECT_THAT(bridge.heardReleased(), testing::ElementsAre("Tab"));
}

// The screen reader's modifier is a key on the keyboard, held until that same key comes up, under
// whatever name the keymap gives it by then: keypad 0, pressed as Insert under Shift and Num Lock,
// comes up as 0 once Shift is up; a Caps Lock that does nothing under Shift, where alone it
// switches layouts, comes up as the switch. Its release reaches the listeners, which heard its
// press; the keys typed after it are typed, and reach no listener.
TEST_F(CredentialKeys, TheScreenReadersModifierIsOneKeyFromItsPressToItsRelease) {
  struct Case {
    const char* name;
    quint32 scanCode;
    KeyAs press;
    KeyAs release;
  };
  const std::vector<Case> cases = {
      {"keypad 0 under Shift and Num Lock",
       90,
       {Qt::Key_Insert, Qt::ShiftModifier | Qt::KeypadModifier, 0xff9e, {}},
       {Qt::Key_0, Qt::KeypadModifier, 0xffb0, QStringLiteral("0")}},
      {"Caps Lock under Shift, where alone it switches layouts",
       66,
       {Qt::Key_CapsLock, Qt::ShiftModifier, 0xffe5, {}},
       {Qt::Key_unknown, Qt::NoModifier, 0xfe08, {}}},
  };
  const StandInKeyboard keyboard(/*lockActs=*/false);
  // Shift with Insert pastes, in the credential field as anywhere, once the listeners let it go:
  // nothing, here.
  QGuiApplication::clipboard()->clear();
  std::string expected = "harbour";
  type(expected);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInBridge bridge;
    send(QEvent::KeyPress, c.scanCode, c.press);
    click(Qt::Key_T);
    send(QEvent::KeyRelease, c.scanCode, c.release);
    bridge.answerEach();
    EXPECT_EQ(bridge.heardReleased().size(), 2);
    bridge.resetHeard();
    type("ab");
    expected += "ab";
    bridge.answerEach();
    EXPECT_EQ(typed(), expected);
    EXPECT_THAT(bridge.heard(), testing::IsEmpty());
    EXPECT_THAT(bridge.heardReleased(), testing::IsEmpty());
  }
}

// A dead key is part of typing: it reaches no listener, pressed or released, also where an input
// method took its press and typed the accented character itself; nor does the release of the
// letter that completed it. With Control it makes a command, and passes.
TEST_F(CredentialKeys, ADeadKeyReachesNoListener) {
  StandInBridge bridge;
  QWindow* const window = screen_->view().windowHandle();
  type("caf");
  // As Qt's compose input method does: it takes the presses of the dead key and of the letter, and
  // types the character they make; their releases come as they are.
  QTest::sendKeyEvent(QTest::Release, window, Qt::Key_Dead_Acute, QString(), Qt::NoModifier);
  compose(QStringLiteral("\u00E9"));
  QTest::sendKeyEvent(QTest::Release, window, Qt::Key_E, QStringLiteral("e"), Qt::NoModifier);
  // Where no input method takes it, its press comes too, and types nothing.
  QTest::sendKeyEvent(QTest::Press, window, Qt::Key_Dead_Grave, QString(), Qt::NoModifier);
  QTest::sendKeyEvent(QTest::Release, window, Qt::Key_Dead_Grave, QString(), Qt::NoModifier);
  bridge.answerEach();
  EXPECT_EQ(QString::fromStdString(typed()), QStringLiteral("caf\u00E9"));
  EXPECT_THAT(bridge.heard(), testing::IsEmpty());
  EXPECT_THAT(bridge.heardReleased(), testing::IsEmpty());

  QTest::sendKeyEvent(QTest::Press, window, Qt::Key_Dead_Acute, QString(), Qt::ControlModifier);
  QTest::sendKeyEvent(QTest::Release, window, Qt::Key_Dead_Acute, QString(), Qt::ControlModifier);
  bridge.answerEach();
  const QString command = QKeySequence(Qt::ControlModifier | Qt::Key_Dead_Acute).toString();
  EXPECT_THAT(bridge.heard(), testing::Contains(command));
  EXPECT_THAT(bridge.heardReleased(), testing::Contains(command));
  EXPECT_EQ(QString::fromStdString(typed()), QStringLiteral("caf\u00E9"));
}

// A listener hears a key come up only where it heard it go down: a key whose press an input method
// took for the credential (an accent's letter, a dead key, the Compose key, a Shift inside a
// Compose sequence) comes up unheard, whatever modifier is held by then and wherever a Tab took
// the focus meanwhile. The keys that type nothing and went down heard come up heard.
TEST_F(CredentialKeys, AKeyAnInputMethodTookComesUpUnheard) {
  const StandInKeyboard keyboard(/*lockActs=*/true);
  const KeyAs letterE{Qt::Key_E, Qt::NoModifier, XKB_KEY_e, QStringLiteral("e")};
  const KeyAs deadAcute{Qt::Key_Dead_Acute, Qt::NoModifier, XKB_KEY_dead_acute, {}};
  const KeyAs control{Qt::Key_Control, Qt::NoModifier, XKB_KEY_Control_L, {}};
  const KeyAs tab{Qt::Key_Tab, Qt::NoModifier, XKB_KEY_Tab, QStringLiteral("\t")};
  constexpr quint32 keyE = 26;
  constexpr quint32 keyApostrophe = 48;
  constexpr quint32 keyTab = 23;
  const auto pressTaken = [&](quint32 scanCode, const KeyAs& as) {
    arrive(keyboard, QEvent::KeyPress, scanCode, as, Taken::byTheInputMethod);
  };
  const auto press = [&](quint32 scanCode, const KeyAs& as) {
    arrive(keyboard, QEvent::KeyPress, scanCode, as);
  };
  const auto release = [&](quint32 scanCode, const KeyAs& as) {
    arrive(keyboard, QEvent::KeyRelease, scanCode, as);
  };
  const auto pressModifier = [&](const ModifierKey& modifier) {
    press(modifier.scanCode, modifier.as);
  };
  const auto releaseModifier = [&](const ModifierKey& modifier) {
    release(modifier.scanCode, modifier.as);
  };
  struct Case {
    const char* name;
    // The keys as they come, the input method taking the presses it makes a character of.
    std::function<void()> keys;
    QString composed;
  };
  const std::vector<Case> cases = {
      {"an accent's letter, still down as Insert goes down",
       [&] {
         pressTaken(keyApostrophe, deadAcute);
         release(keyApostrophe, deadAcute);
         pressTaken(keyE, letterE);
         compose(QStringLiteral("\u00E9"));
         pressModifier(insert);
         release(keyE, letterE);
         releaseModifier(insert);
       },
       QStringLiteral("\u00E9")},
      {"a dead key, still down as keypad Insert goes down",
       [&] {
         pressTaken(keyApostrophe, deadAcute);
         pressModifier(keypadInsert);
         release(keyApostrophe, deadAcute);
         releaseModifier(keypadInsert);
       },
       {}},
      {"an accent's letter, still down as Control goes down",
       [&] {
         pressTaken(keyApostrophe, deadAcute);
         release(keyApostrophe, deadAcute);
         pressTaken(keyE, letterE);
         compose(QStringLiteral("\u00E9"));
         press(37, control);
         release(keyE, {Qt::Key_E, Qt::ControlModifier, XKB_KEY_e, QStringLiteral("\x05")});
         release(37, {Qt::Key_Control, Qt::ControlModifier, XKB_KEY_Control_L, {}});
       },
       QStringLiteral("\u00E9")},
      {"an accent's letter, still down as Tab goes down",
       [&] {
         pressTaken(keyApostrophe, deadAcute);
         release(keyApostrophe, deadAcute);
         pressTaken(keyE, letterE);
         compose(QStringLiteral("\u00E9"));
         press(keyTab, tab);
         release(keyE, letterE);
         release(keyTab, tab);
       },
       QStringLiteral("\u00E9")},
      {"a dead key, still down as Tab goes down",
       [&] {
         pressTaken(keyApostrophe, deadAcute);
         press(keyTab, tab);
         release(keyTab, tab);
         release(keyApostrophe, deadAcute);
       },
       {}},
      {"the Compose key, and the keys of its sequence",
       [&] {
         pressTaken(108, {Qt::Key_Multi_key, Qt::NoModifier, XKB_KEY_Multi_key, {}});
         release(108, {Qt::Key_Multi_key, Qt::NoModifier, XKB_KEY_Multi_key, {}});
         const KeyAs apostrophe{Qt::Key_Apostrophe, Qt::NoModifier, XKB_KEY_apostrophe,
                                QStringLiteral("'")};
         pressTaken(keyApostrophe, apostrophe);
         release(keyApostrophe, apostrophe);
         pressTaken(keyE, letterE);
         compose(QStringLiteral("\u00E9"));
         release(keyE, letterE);
       },
       QStringLiteral("\u00E9")},
      {"Shift, pressed in the middle of a Compose sequence",
       [&] {
         pressTaken(108, {Qt::Key_Multi_key, Qt::NoModifier, XKB_KEY_Multi_key, {}});
         release(108, {Qt::Key_Multi_key, Qt::NoModifier, XKB_KEY_Multi_key, {}});
         pressTaken(50, {Qt::Key_Shift, Qt::NoModifier, XKB_KEY_Shift_L, {}});
         const KeyAs circumflex{Qt::Key_AsciiCircum, Qt::ShiftModifier, XKB_KEY_asciicircum,
                                QStringLiteral("^")};
         pressTaken(15, circumflex);
         release(15, circumflex);
         release(50, {Qt::Key_Shift, Qt::ShiftModifier, XKB_KEY_Shift_L, {}});
         pressTaken(keyE, letterE);
         compose(QStringLiteral("\u00EA"));
         release(keyE, letterE);
       },
       QStringLiteral("\u00EA")},
  };
  QString expected = QStringLiteral("caf");
  type(expected.toStdString());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInBridge bridge;
    c.keys();
    bridge.answerEach();
    // Back into the field, where a Tab took the focus, and past the text it selects there.
    if (!field_->hasFocus()) {
      click(Qt::Key_Backtab, Qt::ShiftModifier);
      click(Qt::Key_End);
      bridge.answerEach();
      ASSERT_TRUE(field_->hasFocus());
    }
    expected += c.composed;
    EXPECT_EQ(QString::fromStdString(typed()), expected);
    // Qt names a modifier's press and release apart (Ctrl+Control, Control): they are counted.
    EXPECT_EQ(bridge.heardReleased().size(), bridge.heard().size())
        << "pressed: " << bridge.heard().join(' ').toStdString()
        << "; released: " << bridge.heardReleased().join(' ').toStdString();
  }
}

// Stands in for the desktop's input method where the program tells it to begin anew or to ask the
// focused control again what it takes. The application tells it while it lives.
class StandInInputMethod final : public QPlatformInputContext {
 public:
  StandInInputMethod() {
    QInputMethodPrivate::get(QGuiApplication::inputMethod())->testContext = this;
  }
  StandInInputMethod(const StandInInputMethod&) = delete;
  StandInInputMethod& operator=(const StandInInputMethod&) = delete;
  ~StandInInputMethod() override {
    QInputMethodPrivate::get(QGuiApplication::inputMethod())->testContext = nullptr;
  }

  bool isValid() const override { return true; }
  void reset() override { ++resets_; }
  void update(Qt::InputMethodQueries queries) override {
    if ((queries & Qt::ImEnabled) != 0) {
      ++asked_;
    }
  }
  // How often an accent or sequence begun was to be dropped.
  int resets() const { return resets_; }
  // How often it was to ask again whether the focused control takes what it types.
  int asked() const { return asked_; }
  // Whether the focused control takes what an input method types, as it answers every input
  // method (through an event), before the input method takes a key.
  static bool focusTakesInput() {
    QInputMethodQueryEvent query(Qt::ImEnabled);
    QCoreApplication::sendEvent(QGuiApplication::focusObject(), &query);
    return query.value(Qt::ImEnabled).toBool();
  }

 private:
  int resets_ = 0;
  int asked_ = 0;
};

// Under the screen reader's modifier every key is its command, a dead key and the letter after it
// too: from the modifier's press, which ends an accent begun before it, to its release (or the
// windows' loss of the keyboard), the credential takes nothing from an input method, so each key
// comes to the listeners as a key, and none is typed, whether they keep it or let it go. Then the
// field takes what an input method types again, until the keyboard's return finds the modifier
// still down after a loss. So it is where the keyboard tells of each key as it
// comes, and where the modifier's key event is the first the program hears of it.
TEST_F(CredentialKeys, UnderTheScreenReadersModifierNoInputMethodTakesAKey) {
  const StandInInputMethod inputMethod;
  const KeyAs deadAcute{Qt::Key_Dead_Acute, Qt::NoModifier, XKB_KEY_dead_acute, {}};
  const KeyAs letterE{Qt::Key_E, Qt::NoModifier, XKB_KEY_e, QStringLiteral("e")};
  std::string expected = "harbour";
  type(expected);
  ASSERT_TRUE(StandInInputMethod::focusTakesInput());
  for (const bool tellsKeys : {true, false}) {
    SCOPED_TRACE(tellsKeys ? "a keyboard that tells of each key" : "a keyboard that tells of none");
    const StandInKeyboard keyboard(/*lockActs=*/false, tellsKeys);
    for (const ModifierKey& modifier : modifierKeys) {
      SCOPED_TRACE(modifier.name);
      StandInBridge bridge;
      const int resets = inputMethod.resets();
      const int asked = inputMethod.asked();
      arrive(keyboard, QEvent::KeyPress, modifier.scanCode, modifier.as);
      EXPECT_EQ(inputMethod.resets(), resets + 1);
      EXPECT_EQ(inputMethod.asked(), asked + 1);
      EXPECT_FALSE(StandInInputMethod::focusTakesInput());
      for (const auto& [scanCode, key] : {std::pair{48U, deadAcute}, std::pair{26U, letterE}}) {
        arrive(keyboard, QEvent::KeyPress, scanCode, key);
        arrive(keyboard, QEvent::KeyRelease, scanCode, key);
      }
      arrive(keyboard, QEvent::KeyRelease, modifier.scanCode, modifier.as);
      EXPECT_EQ(inputMethod.asked(), asked + 2);
      EXPECT_TRUE(StandInInputMethod::focusTakesInput());
      bridge.answerEach();
      EXPECT_TRUE(bridge.heard().contains(QKeySequence(Qt::Key_Dead_Acute).toString()))
          << bridge.heard().join(' ').toStdString();
      EXPECT_TRUE(bridge.heard().contains("e"));
      EXPECT_EQ(bridge.heardReleased().size(), bridge.heard().size());
      EXPECT_EQ(typed(), expected);
    }
    arrive(keyboard, QEvent::KeyPress, insert.scanCode, insert.as);
    EXPECT_FALSE(StandInInputMethod::focusTakesInput());
    keyboard.lose();
    EXPECT_TRUE(StandInInputMethod::focusTakesInput());
    // Until the keyboard's return finds it still down, to its release.
    RecoveryKeyboard::Keycodes insertDown;
    insertDown.set(insert.scanCode);
    keyboard.lose(clock_, insertDown);
    EXPECT_FALSE(StandInInputMethod::focusTakesInput());
    arrive(keyboard, QEvent::KeyRelease, insert.scanCode, insert.as);
    EXPECT_TRUE(StandInInputMethod::focusTakesInput());
    type(" lagoon");
    expected += " lagoon";
    EXPECT_EQ(typed(), expected);
  }
}

// What an input method types into the credential keeps its place among the keys: it comes after
// the keys the desktop delivered before it that still wait in Qt's queue, and it waits behind
// every key the listeners still hold, as a typed character does, also behind a screen reader's
// command that they keep and never give back.
TEST_F(CredentialKeys, WhatAnInputMethodTypesKeepsItsPlace) {
  const std::vector<std::pair<quint32, KeyAs>> letters = {
      {54, {Qt::Key_C, Qt::NoModifier, XKB_KEY_c, QStringLiteral("c")}},
      {38, {Qt::Key_A, Qt::NoModifier, XKB_KEY_a, QStringLiteral("a")}},
      {41, {Qt::Key_F, Qt::NoModifier, XKB_KEY_f, QStringLiteral("f")}}};
  for (const auto& [scanCode, key] : letters) {
    queue(QEvent::KeyPress, scanCode, key);
    queue(QEvent::KeyRelease, scanCode, key);
  }
  compose(QStringLiteral("\u00E9"));
  EXPECT_EQ(QString::fromStdString(typed()), QStringLiteral("caf\u00E9"));

  StandInBridge bridge;
  type(" harbour ");
  press(insert);
  click(Qt::Key_T);
  release(insert);
  type("caf");
  compose(QStringLiteral("\u00E9"));
  type(" lagoon");
  // The modifier and the command, pressed and released, each handed over once the one before it
  // is taken for kept.
  for (int key = 0; key < 4; ++key) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge.holds(); }, answerDeadline));
    bridge.answer(/*keep=*/true);
  }
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return QString::fromStdString(typed()) ==
               QStringLiteral("caf\u00E9 harbour caf\u00E9 lagoon");
      },
      answerDeadline))
      << typed();
}

// A key's release goes where its press went, whatever the keys between did to the focus: a Tab
// pressed before the last letter comes up takes no text of the credential to the listeners.
TEST_F(CredentialKeys, AReleaseGoesWhereItsPressWent) {
  StandInBridge bridge;
  QWindow* const window = screen_->view().windowHandle();
  type("harbou");
  QTest::sendKeyEvent(QTest::Press, window, Qt::Key_R, QStringLiteral("r"), Qt::NoModifier);
  press(Qt::Key_Tab);
  QTest::sendKeyEvent(QTest::Release, window, Qt::Key_R, QStringLiteral("r"), Qt::NoModifier);
  release(Qt::Key_Tab);
  bridge.answerEach();
  ASSERT_FALSE(field_->hasFocus());
  EXPECT_EQ(typed(), "harbour");
  EXPECT_THAT(bridge.heard(), testing::ElementsAre("Tab"));
  EXPECT_THAT(bridge.heardReleased(), testing::ElementsAre("Tab"));
}

// A key reaches no listener exactly when the field types it, judged by whole characters: one of
// two UTF-16 units and a format character are typed; Alt and Control with a letter type nothing,
// and pass. Assistive technology learns one mask for each character.
TEST_F(CredentialKeys, TheFieldTypesExactlyWhatNoListenerHears) {
  struct Case {
    const char* name;
    Qt::Key key;
    QString text;
    Qt::KeyboardModifiers modifiers;
    // What the field holds afterwards, or nothing when the key reaches the listeners.
    QString typed;
  };
  const std::vector<Case> cases = {
      {"a letter", Qt::Key_A, "a", Qt::NoModifier, "a"},
      {"a keypad digit", Qt::Key_5, "5", Qt::KeypadModifier, "5"},
      {"an emoji", Qt::Key_unknown, QStringLiteral("\U0001F600"), Qt::NoModifier,
       QStringLiteral("\U0001F600")},
      {"a zero-width non-joiner (Shift+Space, Persian)", Qt::Key_Space, QStringLiteral("\u200C"),
       Qt::ShiftModifier, QStringLiteral("\u200C")},
      {"a character Unicode has not assigned yet", Qt::Key_unknown, QStringLiteral("\u0378"),
       Qt::NoModifier, QStringLiteral("\u0378")},
      {"Alt with a letter", Qt::Key_A, "a", Qt::AltModifier, ""},
      {"Control with a letter", Qt::Key_B, "\x02", Qt::ControlModifier, ""},
  };
  QWindow* const window = screen_->view().windowHandle();
  QString expected;
  int characters = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInBridge bridge;
    QTest::sendKeyEvent(QTest::Press, window, c.key, c.text, c.modifiers);
    QTest::sendKeyEvent(QTest::Release, window, c.key, c.text, c.modifiers);
    bridge.answerEach();
    Screen::settle();
    expected += c.typed;
    characters += c.typed.isEmpty() ? 0 : 1;
    EXPECT_EQ(QString::fromStdString(typed()), expected);
    if (c.typed.isEmpty()) {
      const QString combination = QKeySequence(c.key | c.modifiers).toString();
      EXPECT_TRUE(bridge.heard().contains(combination)) << bridge.heard().join(' ').toStdString();
      EXPECT_TRUE(bridge.heardReleased().contains(combination));
    } else {
      EXPECT_FALSE(bridge.heard().contains(c.text));
      EXPECT_FALSE(bridge.heardReleased().contains(c.text));
    }
    QAccessibleInterface* accessible = accessibleOf(field_);
    EXPECT_EQ(accessible->textInterface()->characterCount(), characters);
    EXPECT_EQ(accessible->text(QAccessible::Value), QString(characters, field_->maskCharacter()));
  }
}

// Commits, as an input method commits the text it was still composing, what `text` holds into
// the field it watches as the field loses the focus.
class CommitOnFocusOut final : public QObject {
 public:
  CommitOnFocusOut(QWidget& field, QString text) : field_(field), text_(std::move(text)) {
    field_.installEventFilter(this);
  }
  CommitOnFocusOut(const CommitOnFocusOut&) = delete;
  CommitOnFocusOut& operator=(const CommitOnFocusOut&) = delete;
  ~CommitOnFocusOut() override { field_.removeEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == &field_ && event->type() == QEvent::FocusOut && !text_.isEmpty()) {
      commitInto(field_, std::exchange(text_, QString()));
    }
    return false;
  }

 private:
  QWidget& field_;
  QString text_;
};

// A key is judged when its turn comes: one typed while the listeners still held a Tab goes where
// that Tab took the focus, into the field or out of it; and so does what an input method typed
// meanwhile. What it commits as the field loses the focus is the field's.
TEST_F(CredentialKeys, AKeyGoesWhereTheKeysBeforeItTookTheFocus) {
  StandInBridge bridge;
  click(Qt::Key_Backtab, Qt::ShiftModifier);
  type("x");
  bridge.answerEach();
  ASSERT_FALSE(field_->hasFocus());
  EXPECT_TRUE(bridge.heard().contains("x"));

  click(Qt::Key_Tab);
  type("y");
  EXPECT_TRUE(bridge.holds());
  bridge.answerEach();
  ASSERT_TRUE(field_->hasFocus());
  EXPECT_FALSE(bridge.heard().contains("y"));
  EXPECT_EQ(typed(), "y");

  const CommitOnFocusOut unfinished(*field_, QStringLiteral("z"));
  click(Qt::Key_Tab);
  type("w");
  compose(QStringLiteral("\u00E9"));
  bridge.answerEach();
  ASSERT_FALSE(field_->hasFocus());
  EXPECT_EQ(typed(), "yz");
}

// Keys the desktop delivers to the window before the program has made it its active one again (a
// panel has just gone) go to the control that holds the window's focus, and so are judged by it.
TEST_F(CredentialKeys, KeysForTheFieldOfAWindowNotYetActiveStayOffTheBus) {
  StandInBridge bridge;
  QWidget elsewhere;
  elsewhere.show();
  elsewhere.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere));
  ASSERT_EQ(QApplication::focusWidget(), nullptr);
  type("ab");
  bridge.answerEach();
  EXPECT_THAT(bridge.heard(), testing::IsEmpty());
  EXPECT_EQ(typed(), "ab");
}

// What is typed anywhere but into a credential reaches the listeners as it is typed, without
// waiting for them to answer for each key.
TEST(KeyRoute, CharactersTypedElsewhereReachTheListenersAtOnce) {
  StandInBridge bridge;
  QLineEdit name;
  name.show();
  name.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&name));
  for (const char c : std::string("photos")) {
    QTest::keyClick(name.windowHandle(), c);
  }
  EXPECT_THAT(bridge.heard(), testing::ElementsAre("p", "h", "o", "t", "o", "s"));
  bridge.answerEach();
  EXPECT_EQ(name.text(), "photos");
}

// Takes the focus and calls `open` when Return is pressed on it.
class PanelOpener final : public QWidget {
 public:
  explicit PanelOpener(std::function<void()> open) : open_(std::move(open)) {
    setFocusPolicy(Qt::StrongFocus);
  }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Return) {
      open_();
    }
  }

 private:
  std::function<void()> open_;
};

// A key whose delivery opens a window with an event loop of its own (a file panel) does not hold
// up the keys typed into that window, also when its own release still waited behind it.
TEST(KeyRoute, KeysReachAPanelThatAKeyBeforeThemOpened) {
  StandInBridge bridge;
  QString typedIntoThePanel;
  PanelOpener window([&] {
    QDialog panel;
    auto* name = new QLineEdit(&panel);
    panel.show();
    QTimer::singleShot(0, &panel, [&] {
      panel.activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(&panel));
      name->setFocus();
      for (const char c : std::string("abc")) {
        QTest::keyClick(panel.windowHandle(), c);
      }
      bridge.answerEach();
      typedIntoThePanel = name->text();
      panel.accept();
    });
    panel.exec();
  });
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  window.setFocus();
  // The release comes while the listeners still hold the press.
  QTest::keyPress(window.windowHandle(), Qt::Key_Return);
  QTest::keyRelease(window.windowHandle(), Qt::Key_Return);
  bridge.answer();
  EXPECT_EQ(typedIntoThePanel, "abc");
}

}  // namespace
}  // namespace vorlaken
