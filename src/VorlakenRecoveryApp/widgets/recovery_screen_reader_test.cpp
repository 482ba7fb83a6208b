// What a person who cannot see the screen learns of the window through assistive technology: the
// accessible tree of every step, the states of its choices, and what the window hands on to the
// accessibility bus. The bus itself, with a real listener, is in recovery_program_test.cpp.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recovery_accessibility.h"
#include "recovery_application.h"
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

// Statuses that come while the focus stays where it is are said by the window's announcer, and so
// is how a restore ended, which is also the name of the step the focus moves into. A status goes
// from the accessible tree once the work it told of has ended.
TEST_F(ScreenReader, EveryOutcomeIsSaidWhenItComes) {
  Harness h;
  h.toChooseBackup();
  Screen screen(h);
  QWidget* announcer = screen.find("announcer");
  ASSERT_TRUE(announcer);
  EXPECT_EQ(accessibleOf(announcer)->role(), QAccessible::Notification);
  EXPECT_FALSE(announcer->isVisible());
  const auto says = [&](const QString& said) {
    return QTest::qWaitFor(
        [&] { return announcer->isVisible() && accessibleNameOf(announcer) == said; });
  };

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
    EXPECT_TRUE(says(step.said)) << accessibleNameOf(announcer).toStdString();
  }

  Harness checked;
  checked.toChooseBackup();
  Screen snapshots(checked);
  QWidget* checking = snapshots.find("announcer");
  checked.model->inspectBackup();
  checked.scheduler->runBackground();
  while (checked.scheduler->runInterface()) {
  }
  Screen::settle();
  EXPECT_TRUE(QTest::qWaitFor([&] { return checking->isVisible(); }));
  checked.runner->responses.push_back(succeedWith(inspectionJSON(twoSnapshots())));
  checked.scheduler->settle();
  Screen::settle();
  EXPECT_EQ(accessibleOf(snapshots.find("snapshotStep"))->role(), QAccessible::Grouping);
  EXPECT_EQ(accessibleNameOf(snapshots.find("snapshotStep")), "Choose a snapshot");
  // The check has ended: nothing in the tree still says that it runs.
  EXPECT_FALSE(checking->isVisible());
  EXPECT_EQ(accessibleNameOf(checking), "");

  Harness restored;
  restored.toExporting();
  Screen completion(restored);
  restored.runner->responses.push_back(
      succeedWith(exportJSON("completed-with-issues", 5, 6, 5, 7)));
  restored.scheduler->settle();
  Screen::settle();
  EXPECT_EQ(accessibleOf(completion.find("completionStep"))->role(), QAccessible::Grouping);
  EXPECT_EQ(accessibleNameOf(completion.find("completionStep")), "Restored with issues");
  EXPECT_EQ(accessibleOf(completion.find("completionDetail"))->role(), QAccessible::StaticText);
  EXPECT_THAT(accessibleNameOf(completion.find("completionDetail")).toStdString(),
              testing::StartsWith("Items restored: 5 of 6. Files restored: 5 of 7."));
  EXPECT_TRUE(completion.find("revealButton")->hasFocus());
  QWidget* outcome = completion.find("announcer");
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return outcome->isVisible() && accessibleNameOf(outcome) == "Restored with issues"; }));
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
  void resetHeard() { heard_.clear(); }
  // The presses the listeners heard: the text of a key that types, the name of any other.
  const QStringList& heard() const { return heard_; }

 protected:
  bool eventFilter(QObject* target, QEvent* event) override {
    if (!event->spontaneous() ||
        (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)) {
      return false;
    }
    auto* key = static_cast<QKeyEvent*>(event);
    if (event->type() == QEvent::KeyPress) {
      heard_ << (RecoveryCredentialKeyRoute::typesIntoCredential(*key)
                     ? key->text()
                     : QKeySequence(key->keyCombination()).toString());
    }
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
};

// Longer than the listeners are given to answer, with room for a busy machine.
constexpr int answerDeadline = 10000;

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
  std::string typed() const { return textOf(h_.model->credential()); }

  Harness h_;
  std::optional<Screen> screen_;
  RecoveryCredentialField* field_ = nullptr;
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
// is never typed into the credential, also when they let it go.
TEST_F(CredentialKeys, AScreenReadersCommandIsNotTyped) {
  StandInBridge bridge;
  type("ab");
  for (const Qt::Key modifier : {Qt::Key_Insert, Qt::Key_CapsLock}) {
    SCOPED_TRACE(QKeySequence(modifier).toString().toStdString());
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

// A key is judged when its turn comes: one typed while the listeners still held a Tab goes where
// that Tab took the focus, into the field or out of it.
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
