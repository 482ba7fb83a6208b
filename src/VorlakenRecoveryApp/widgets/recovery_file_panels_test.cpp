// The desktop's open and save panels as the program runs them, answered as a person does. The same
// cases run on the offscreen platform, with keys sent to the panel's name field, and under a
// Wayland compositor of their own (scripts/run-under-sway.sh), with keys typed through it by wtype.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "recovery_desktop.h"
#include "recovery_test_support.h"
#include "x_test_support.h"

namespace vorlaken {
namespace {

using namespace recovery_test;

// A folder is listed, and typed keys arrive, in well under a minute on a loaded machine.
constexpr int deadlineMilliseconds = 60'000;

bool onWayland() { return QGuiApplication::platformName() == QStringLiteral("wayland"); }

// Types `text` at the end of `field`, which has the keyboard focus, key by key: through the
// compositor on Wayland, straight to the field elsewhere.
testing::AssertionResult typeInto(QLineEdit& field, const QString& text) {
  const QString expected = field.text() + text;
  if (onWayland()) {
    // The compositor's seat has a keyboard already (run-under-sway.sh), so the panel holds it
    // before these keys come.
    if (!commandOutput({"wtype", text.toStdString()})) {
      return testing::AssertionFailure() << "wtype failed";
    }
  } else {
    QTest::keyClicks(&field, text);
  }
  if (!QTest::qWaitFor([&] { return field.text() == expected; }, deadlineMilliseconds)) {
    return testing::AssertionFailure() << "the field holds " << field.text().toStdString();
  }
  return testing::AssertionSuccess();
}

// The panel that `choose` opens, answered by `answer` once it shows; closed unanswered if it is
// still open after that.
template <typename Choose>
std::optional<Path> answeredPanel(Choose choose, const std::function<void(QFileDialog&)>& answer) {
  QTimer poll;
  bool answered = false;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* panel = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (answered || panel == nullptr || !panel->isVisible()) {
      return;
    }
    answered = true;
    poll.stop();
    answer(*panel);
    if (panel->isVisible()) {
      panel->reject();
    }
  });
  poll.start(10);
  RecoveryDialogFileChooser chooser;
  const std::optional<Path> chosen = choose(chooser);
  EXPECT_TRUE(answered) << "no panel showed";
  return chosen;
}

// The open panel gives back the package chosen in it, however it was chosen; the save panel the
// new folder typed into it. A whole path typed into the open panel in the folder that holds the
// package leaves Qt's list with that folder selected beside the package where the folder's name
// is one letter, first in its folder as its folder is in its own.
TEST(FilePanels, GiveBackWhatThePersonChose) {
  enum class Way { wholePathTyped, nameTyped, selectedInTheList, enteredInTheList };
  struct Case {
    const char* name;
    // The folder the panel shows, inside "ann" in a folder of its own.
    const char* folder;
    Way way;
    // The save panel, choosing a new folder's name; else the open panel, choosing the package.
    bool save;
    // Qt's own list of what is chosen names the folder first, then the package.
    bool folderStaysSelected;
  };
  const Case cases[] = {
      {"open: the whole path typed, in a folder with a one-letter name", "b", Way::wholePathTyped,
       false, true},
      {"open: the whole path typed, in a folder with a longer name", "backups", Way::wholePathTyped,
       false, false},
      {"open: the name alone typed", "b", Way::nameTyped, false, false},
      {"open: the package selected in the list", "b", Way::selectedInTheList, false, false},
      {"open: the package entered in the list", "b", Way::enteredInTheList, false, false},
      {"save: the whole path typed, in a folder with a one-letter name", "b", Way::wholePathTyped,
       true, false},
      {"save: the name alone typed", "b", Way::nameTyped, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every folder on the way holds one item, so each is the first row of its folder.
    const TemporaryDirectory directory;
    const Path folder = directory.path() / "ann" / c.folder;
    const Path package = folder / "photos.vorlaken";
    std::filesystem::create_directories(package);
    const Path expected = c.save ? folder / "Restored Photos" : package;
    const QString name = QString::fromStdString(expected.filename().string());

    const auto answer = [&](QFileDialog& panel) {
      // Active: it has the keyboard. Qt's Wayland platform tells, but Qt's own wait does not ask
      // it.
      ASSERT_TRUE(QTest::qWaitFor([&] { return panel.isActiveWindow(); }, deadlineMilliseconds));
      panel.setDirectory(QString::fromStdString(folder.string()));
      auto* field = panel.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      // The list as the panel shows it: names alone, or names with details.
      auto* list = panel.findChild<QAbstractItemView*>(panel.viewMode() == QFileDialog::List
                                                           ? QStringLiteral("listView")
                                                           : QStringLiteral("treeView"));
      ASSERT_TRUE(field && list && list->isVisible());
      const auto* files = qobject_cast<QFileSystemModel*>(list->model());
      ASSERT_TRUE(files);
      ASSERT_TRUE(QTest::qWaitFor([&] { return files->rowCount(list->rootIndex()) == 1; },
                                  deadlineMilliseconds));
      const QModelIndex item = files->index(QString::fromStdString(package.string()));
      ASSERT_TRUE(item.isValid());
      // The keys go to the name field, the clicks to the list, which then has the focus.
      const bool inTheList = c.way == Way::selectedInTheList || c.way == Way::enteredInTheList;
      QWidget* focused = inTheList ? static_cast<QWidget*>(list) : field;
      focused->setFocus();
      ASSERT_TRUE(QTest::qWaitFor([&] { return focused->hasFocus(); }, deadlineMilliseconds));
      field->clear();
      switch (c.way) {
        case Way::wholePathTyped:
          // The temporary folder's own path is pasted: where it lies among the other items of
          // its folder is no part of the test.
          field->insert(QString::fromStdString((directory.path() / "").string()));
          ASSERT_TRUE(typeInto(
              *field,
              QString::fromStdString(expected.lexically_relative(directory.path()).string())));
          break;
        case Way::nameTyped:
          ASSERT_TRUE(typeInto(*field, name));
          break;
        case Way::selectedInTheList:
        case Way::enteredInTheList:
          list->scrollTo(item);
          QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(item).center());
          ASSERT_EQ(field->text(), name);
          if (c.way == Way::enteredInTheList) {
            QTest::keyClick(list, Qt::Key_Return);
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return panel.directory() == QDir(QString::fromStdString(package.string())); },
                deadlineMilliseconds));
          }
          break;
      }
      // Nothing is taken from the list of completions a part of the path opened.
      if (QCompleter* completer = field->completer(); completer && completer->popup()) {
        completer->popup()->hide();
      }
      if (c.folderStaysSelected) {
        EXPECT_EQ(panel.selectedFiles(), QStringList({QString::fromStdString(folder.string()),
                                                      QString::fromStdString(package.string())}));
      }
      if (inTheList) {
        auto* buttons = panel.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        ASSERT_TRUE(buttons && buttons->button(QDialogButtonBox::Open));
        buttons->button(QDialogButtonBox::Open)->click();
      } else {
        QTest::keyClick(field, Qt::Key_Return);
      }
    };
    const std::optional<Path> chosen =
        c.save ? answeredPanel(
                     [](RecoveryDialogFileChooser& chooser) {
                       return chooser.chooseNewLocation({"Restore", "Restore", "Restored", true});
                     },
                     answer)
               : answeredPanel(
                     [](RecoveryDialogFileChooser& chooser) {
                       return chooser.chooseItem({"Choose backup", "Choose backup"});
                     },
                     answer);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(std::filesystem::weakly_canonical(*chosen),
              std::filesystem::weakly_canonical(expected));
  }
}

}  // namespace
}  // namespace vorlaken
