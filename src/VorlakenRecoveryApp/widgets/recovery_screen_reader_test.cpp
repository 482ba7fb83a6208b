// What a person who cannot see the screen learns of the window through assistive technology: the
// accessible tree of every step, the states of its choices, and what the window hands on to the
// accessibility bus. The bus itself, with a real listener, is in recovery_program_test.cpp.

#include <memory>
#include <string>
#include <vector>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recovery_accessibility.h"
#include "recovery_controls.h"
#include "recovery_test_support.h"
#include "recovery_views_test_support.h"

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

  struct Case {
    const char* name;
    std::function<std::unique_ptr<QAccessibleEvent>()> event;
    bool dropped;
    QString inserted;
    QString removed;
  };
  const std::vector<Case> cases = {
      {"typed",
       [&] { return std::make_unique<QAccessibleTextInsertEvent>(field, 7, typed.mid(7, 1)); },
       false, QString(1, mask), ""},
      {"pasted or set",
       [&] { return std::make_unique<QAccessibleTextInsertEvent>(field, 0, typed); }, false,
       QString(15, mask), ""},
      {"deleted",
       [&] { return std::make_unique<QAccessibleTextRemoveEvent>(field, 3, typed.mid(3, 4)); },
       false, "", QString(4, mask)},
      {"replaced",
       [&] { return std::make_unique<QAccessibleTextUpdateEvent>(field, 0, typed, "orbit"); },
       false, QString(5, mask), QString(15, mask)},
      {"set again unchanged",
       [&] { return std::make_unique<QAccessibleTextUpdateEvent>(field, 0, typed, typed); }, true,
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<QAccessibleEvent> event = c.event();
    const RecoveryMaskedEvent masked = maskedCredentialEvent(*event);
    EXPECT_EQ(masked.dropped, c.dropped);
    if (c.dropped) {
      continue;
    }
    ASSERT_TRUE(masked.replacement);
    EXPECT_EQ(masked.replacement->type(), event->type());
    EXPECT_EQ(masked.replacement->object(), field);
    const auto* replacement = masked.replacement.get();
    switch (replacement->type()) {
      case QAccessible::TextInserted:
        EXPECT_EQ(static_cast<const QAccessibleTextInsertEvent*>(replacement)->textInserted(),
                  c.inserted);
        break;
      case QAccessible::TextRemoved:
        EXPECT_EQ(static_cast<const QAccessibleTextRemoveEvent*>(replacement)->textRemoved(),
                  c.removed);
        break;
      default: {
        const auto* update = static_cast<const QAccessibleTextUpdateEvent*>(replacement);
        EXPECT_EQ(update->textInserted(), c.inserted);
        EXPECT_EQ(update->textRemoved(), c.removed);
      }
    }
  }

  // Events without text, and every event of another control, pass as they are.
  QAccessibleTextCursorEvent caret(field, 4);
  EXPECT_FALSE(maskedCredentialEvent(caret).replacement);
  EXPECT_FALSE(maskedCredentialEvent(caret).dropped);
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

  h.scheduler->runInterface();
  Screen::settle();
  QAccessibleInterface* spinner = accessibleOf(screen.find("chooseProgressRowSpinner"));
  ASSERT_TRUE(spinner);
  EXPECT_EQ(spinner->role(), QAccessible::ProgressBar);
  EXPECT_EQ(spinner->text(QAccessible::Name), "Checking the backup…");
  EXPECT_TRUE(spinner->state().busy);
  EXPECT_EQ(spinner->valueInterface(), nullptr);
}

// Statuses that come while the focus stays where it is are said by the window's announcer; the
// outcome of a check or a restore is the name of the step the focus moves into.
TEST_F(ScreenReader, EveryOutcomeIsSaidWhenItComes) {
  Harness h;
  h.toChooseBackup();
  Screen screen(h);
  QWidget* announcer = screen.find("announcer");
  ASSERT_TRUE(announcer);
  EXPECT_EQ(accessibleOf(announcer)->role(), QAccessible::Notification);
  EXPECT_FALSE(announcer->isVisible());

  struct Step {
    const char* name;
    std::function<void()> act;
    QString said;
  };
  const std::vector<Step> steps = {
      {"check starts",
       [&] {
         h.model->inspectBackup();
         h.scheduler->runBackground();
         while (h.scheduler->runInterface()) {
         }
       },
       "Checking the backup…"},
      {"cancelled", [&] { screen.click("chooseProgressRowCancel"); }, "Stopping…"},
      {"stopped", [&] { h.scheduler->settle(); }, "Stopped"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    Screen::settle();
    EXPECT_TRUE(QTest::qWaitFor([&] {
      return announcer->isVisible() && accessibleNameOf(announcer) == step.said;
    })) << accessibleNameOf(announcer).toStdString();
  }

  Harness checked;
  checked.toSnapshots();
  Screen snapshots(checked);
  EXPECT_EQ(accessibleOf(snapshots.find("snapshotStep"))->role(), QAccessible::Grouping);
  EXPECT_EQ(accessibleNameOf(snapshots.find("snapshotStep")), "Choose a snapshot");

  Harness restored;
  restored.toComplete(exportJSON("completed-with-issues", 5, 6, 5, 7));
  Screen completion(restored);
  EXPECT_EQ(accessibleOf(completion.find("completionStep"))->role(), QAccessible::Grouping);
  EXPECT_EQ(accessibleNameOf(completion.find("completionStep")), "Restored with issues");
  EXPECT_EQ(accessibleOf(completion.find("completionDetail"))->role(), QAccessible::StaticText);
  EXPECT_THAT(accessibleNameOf(completion.find("completionDetail")).toStdString(),
              testing::StartsWith("Items restored: 5 of 6. Files restored: 5 of 7."));
  EXPECT_TRUE(completion.find("revealButton")->hasFocus());
}

}  // namespace
}  // namespace vorlaken
