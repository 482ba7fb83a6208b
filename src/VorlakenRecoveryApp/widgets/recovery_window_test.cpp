// The real window on an X server (scripts/run-under-xvfb.sh starts one): as the program opens
// it, and whole journeys through the real command line. The file chooser is the one thing
// replaced: these tests answer the open and save panels themselves.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QCompleter>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenRecoveryAppSupport/recovery_export_staging.h"
#include "VorlakenTestKit/test_bytes.h"
#include "VorlakenTestKit/test_package.h"

#include "large_library_package.h"
#include "qt_test_support.h"
#include "recovery_controls.h"
#include "recovery_desktop.h"
#include "recovery_keyboard.h"
#include "recovery_root_view.h"
#include "recovery_test_support.h"
#include "x_test_support.h"
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon-keysyms.h>

namespace vorlaken {
namespace {

using namespace recovery_test;
using testing::Contains;
using testing::SizeIs;

const std::string testPassphrase = "harbour lantern orbit velvet canyon maple";

// Inspections and exports of the small test package take seconds, also under the sanitizers.
constexpr int journeyTimeoutMilliseconds = 180'000;
// The layouts place a control and the column scrolls to it in milliseconds; a minute allows for a
// machine whose every core is busy.
constexpr int sightTimeoutMilliseconds = 60'000;

class AnsweringChooser final : public RecoveryFileChooser {
 public:
  std::optional<Path> chooseItem(const RecoveryOpenPanelRequest& /*request*/) override {
    return next();
  }
  std::optional<Path> chooseNewLocation(const RecoverySavePanelRequest& /*request*/) override {
    return next();
  }

  std::deque<std::optional<Path>> answers;

 private:
  std::optional<Path> next() {
    if (answers.empty()) {
      return std::nullopt;
    }
    std::optional<Path> answer = answers.front();
    answers.pop_front();
    return answer;
  }
};

class RecordingRevealer final : public RecoveryFileRevealer {
 public:
  void reveal(const Path& item, Completion completion) override {
    revealed.push_back(item);
    completion(true);
  }

  std::vector<Path> revealed;
};

class RealWindow : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    packages_ = new testkit::TemporaryDirectory();
    package_ = new testkit::TestPackage(
        testkit::writeTestPackage(nlohmann::json::parse(R"({
      "seed": "desktop-window",
      "passphrase": "harbour lantern orbit velvet canyon maple",
      "recoveryKey": true,
      "items": [
        {"id": "beach", "originalFilename": "IMG_0001.JPG",
         "resources": [{"id": "beach.jpg", "size": 4000}]},
        {"id": "waves", "kind": "video", "originalFilename": "IMG_0002.MOV",
         "resources": [{"id": "waves.mov", "size": 9000, "storage": "chunks",
                        "chunkSize": 4096}]}
      ],
      "snapshots": [{"id": "older", "items": ["beach"]}, {"id": "current"}]
    })"),
                                  packages_->path() / "Family Photos.vorlaken"));
  }
  static void TearDownTestSuite() {
    delete package_;
    delete packages_;
  }

  RealWindow()
      : chooser_(std::make_shared<AnsweringChooser>()),
        revealer_(std::make_shared<RecordingRevealer>()),
        window_(makeRecoveryWindow(testProgramBundle(), {chooser_, revealer_, {}, nullptr})),
        root_(dynamic_cast<RecoveryRootView*>(window_.get())) {
    window_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }

  RecoveryViewModel& model() { return root_->model(); }

  // By name and then by C++ type: the views have no meta-objects of their own.
  template <typename Widget = QWidget>
  Widget* find(const char* name) {
    auto* widget = dynamic_cast<Widget*>(window_->findChild<QWidget*>(QString::fromLatin1(name)));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }

  void click(const char* name) {
    QWidget* widget = find(name);
    ASSERT_TRUE(widget && widget->isVisible() && widget->isEnabled()) << name;
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
  }

  void type(const std::string& credential) {
    auto* field = find<RecoveryCredentialField>("credentialField");
    ASSERT_TRUE(field);
    QTest::mouseClick(field, Qt::LeftButton);
    QTest::keyClicks(field, QString::fromStdString(credential));
  }

  // Waits for the check under way to end: accepted once the snapshot step shows, else the
  // failure names the alert it ended with.
  testing::AssertionResult checkAccepted() {
    if (!QTest::qWaitFor(
            [&] { return model().phase() == Phase::snapshots || find("alertSheet")->isVisible(); },
            journeyTimeoutMilliseconds)) {
      return testing::AssertionFailure() << "the check did not end";
    }
    if (model().phase() == Phase::snapshots) {
      return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << (model().presentedError() ? model().presentedError()->title : "no alert");
  }

  static const testkit::TestPackage& package() { return *package_; }

  ScopedInterfaceLanguage english_;
  std::shared_ptr<AnsweringChooser> chooser_;
  std::shared_ptr<RecordingRevealer> revealer_;
  std::unique_ptr<QWidget> window_;
  RecoveryRootView* root_;

 private:
  static inline testkit::TemporaryDirectory* packages_ = nullptr;
  static inline testkit::TestPackage* package_ = nullptr;
};

// The desktop may give a window of the program its focus back while a popup of another window is
// still open, as when a file panel is closed with its list of completions showing and the desktop
// is quicker than the list. Once the popup has gone, that window is the active one and its control
// holds the focus, which is what a screen reader hears of.
TEST(WindowActivation, AWindowGivenTheFocusUnderAPopupIsActiveOnceThePopupHasGone) {
  QWidget window;
  auto* control = new QLineEdit(&window);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  control->setFocus();

  QWidget panel;
  auto* name = new QLineEdit(&panel);
  panel.show();
  panel.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&panel));
  name->setFocus();
  QWidget completions(name, Qt::Popup);
  completions.resize(200, 100);
  completions.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&completions));
  ASSERT_EQ(QApplication::activePopupWidget(), &completions);

  // With no window manager, the window's request sets the X server's focus at once.
  window.windowHandle()->requestActivate();
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == window.windowHandle(); },
                      journeyTimeoutMilliseconds));
  completions.close();
  panel.hide();
  EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &window; },
                              journeyTimeoutMilliseconds));
  EXPECT_TRUE(control->hasFocus());
}

// Whether the program has asked the X server's root window for keymap events: it would then hear
// which keys are down wherever the pointer crosses the bare desktop, far from its own windows.
bool theProgramAsksTheRootWindowForKeymapEvents() {
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* const connection = x11 != nullptr ? x11->connection() : nullptr;
  if (connection == nullptr) {
    return false;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  const std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
      xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, root),
                                      nullptr),
      &std::free);
  return attributes && (attributes->your_event_mask & XCB_EVENT_MASK_KEYMAP_STATE) != 0;
}

// What the desktop's keyboard tells as a window of the program has the keyboard back: a key
// released meanwhile where the program could not hear it is up, one still held is still down. So
// whether the keyboard was held by another client's grab, moved to another window of the program,
// one made after the keyboard began, or, where the keyboard follows the pointer, went where the
// pointer went; whether the program looked only once the keyboard was back (it was busy, as this
// test is while it runs the commands) or dealt with the loss first. Where Qt has since chosen the
// window's events anew, nothing tells which keys were down then, and each counts as up. Only the
// program's own windows tell: while the pointer crosses the bare desktop, nothing says that a key
// still held came up, and the program asks the root window for no keymap events.
TEST(DesktopKeyboard, TellsWhichKeysAreStillDownAsTheKeyboardComesBack) {
  QWidget window;
  window.resize(300, 200);
  window.show();
  QWidget panel;
  const std::unique_ptr<RecoveryKeyboard> keyboard = desktopKeyboard(*qApp);
  panel.resize(300, 200);
  panel.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  const std::string panelWindow = std::to_string(panel.winId());
  const std::string programWindow = std::to_string(window.winId());

  const auto grabbedWhile = [](const std::vector<std::string>& xdotool) {
    std::vector<std::string> command = {KEYBOARD_GRAB_PATH, "xdotool"};
    command.insert(command.end(), xdotool.begin(), xdotool.end());
    return commandOutput(command).has_value();
  };
  std::vector<RecoveryKeyboard::Loss> losses;
  const auto aLossWasTold = [&] {
    return std::any_of(losses.begin(), losses.end(),
                       [](const RecoveryKeyboard::Loss& loss) { return !loss.stillDown; });
  };
  // Another client grabs the keyboard until the program has dealt with the loss, reading its
  // events meanwhile. The pointer is off the program's windows: over one of them, a grab of the
  // root window's gives it the server's focus-in at once, with the keys down then.
  const auto grabbedUntilTheLossIsTold = [&] {
    if (!xdotool({"mousemove", "--sync", "--window", programWindow, "600", "10"})) {
      return false;
    }
    return whileAnotherClientHoldsTheKeyboard(KEYBOARD_GRAB_PATH, [&] {
      return QTest::qWaitFor(aLossWasTold, journeyTimeoutMilliseconds);
    });
  };
  // The keyboard follows the pointer, from the window to a bare part of the screen (its root
  // window, the keys going nowhere) and back, with Insert released there or not.
  const auto wentWithThePointer = [&](bool released) {
    return xdotool({"mousemove", "--sync", "--window", programWindow, "10", "10"}) &&
           keyboardFollowsThePointer() &&
           xdotool({"mousemove", "--sync", "--window", programWindow, "600", "10"}) &&
           (!released || xdotool({"keyup", "Insert"})) &&
           xdotool({"mousemove", "--sync", "--window", programWindow, "10", "10"});
  };
  struct Case {
    const char* name;
    // Done to the keyboard while the program does not look, Insert down.
    std::function<bool()> meanwhile;
    bool insertStillDown;
    // Qt chooses the window's events anew first (on a change of its flags), dropping the program's
    // own choice.
    bool eventsChosenAnew = false;
    // The loss is told before the keyboard comes back.
    bool toldFirst = false;
  };
  const std::vector<Case> cases = {
      {"released during another client's grab",
       [&] {
         return grabbedWhile({"keyup", "Insert"});
       },
       false},
      {"held through another client's grab",
       [&] {
         return grabbedWhile({"sleep", "0"});
       },
       true},
      {"held through another client's grab, the loss told first", grabbedUntilTheLossIsTold, true,
       false, true},
      {"held as another window of the program takes the keyboard",
       [&] {
         return xdotool({"windowfocus", "--sync", panelWindow});
       },
       true},
      {"released during a grab, once Qt chose the window's events anew",
       [&] {
         return grabbedWhile({"keyup", "Insert"});
       },
       false, true},
      {"held through a grab, once Qt chose the window's events anew",
       [&] {
         return grabbedWhile({"sleep", "0"});
       },
       false, true},
      {"held where the pointer took the keyboard",
       [&] { return wentWithThePointer(/*released=*/false); }, true},
      {"released where the pointer took the keyboard",
       [&] { return wentWithThePointer(/*released=*/true); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // By the X server's focus: the panel may have taken it later than the program's own clock.
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", programWindow}));
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    if (c.eventsChosenAnew) {
      window.windowHandle()->setFlags(window.windowHandle()->flags() ^
                                      Qt::WindowContextHelpButtonHint);
    }
    std::optional<RecoveryKeyboard::KeyCame> pressed;
    keyboard->onKey([&](const RecoveryKeyboard::KeyCame& key) {
      if (key.type == QEvent::KeyPress && key.keysym == XKB_KEY_Insert) {
        pressed = key;
      }
    });
    keyboard->onLoss([&](const RecoveryKeyboard::Loss& loss) { losses.push_back(loss); });
    ASSERT_TRUE(xdotool({"keydown", "Insert"}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pressed.has_value(); }, journeyTimeoutMilliseconds));
    // What came before Insert went down is no part of this case.
    losses.clear();

    ASSERT_TRUE(c.meanwhile());
    // Where no keymap event comes with the return, the next event of any kind tells it (a key
    // event comes no earlier): the pointer comes onto the window, and moves there.
    ASSERT_TRUE(xdotool({"mousemove", "--sync", "--window", programWindow, "20", "20"}) &&
                xdotool({"mousemove_relative", "--sync", "1", "1"}));
    // The return comes last, and tells which keys were down then. (The pointer's way takes the
    // keyboard back twice: as the focus goes to PointerRoot, Insert still down, and as the pointer
    // comes back.)
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          return !losses.empty() && losses.back().stillDown &&
                 losses.back().stillDown->test(pressed->keycode) == c.insertStillDown;
        },
        journeyTimeoutMilliseconds));
    ASSERT_TRUE(xdotool({"keyup", "Insert"}));
    ASSERT_THAT(losses, testing::Not(testing::IsEmpty()));
    if (c.toldFirst) {
      EXPECT_TRUE(aLossWasTold());
    }
    const RecoveryKeyboard::Loss& returned = losses.back();
    EXPECT_EQ(returned.lastKeyTimestamp, pressed->timestamp);
    ASSERT_TRUE(returned.stillDown);
    EXPECT_EQ(returned.stillDown->test(pressed->keycode), c.insertStillDown);
    EXPECT_EQ(returned.stillDown->count(), c.insertStillDown ? 1U : 0U);
    if (c.insertStillDown) {
      for (const RecoveryKeyboard::Loss& loss : losses) {
        EXPECT_TRUE(!loss.stillDown || loss.stillDown->test(pressed->keycode))
            << "a word on the keys down left out Insert, held all along";
      }
    }
    EXPECT_FALSE(theProgramAsksTheRootWindowForKeymapEvents());
    keyboard->onLoss({});
  }
}

TEST_F(RealWindow, OpensAt980By720AndCanNotBeMadeSmallerThan880By660) {
  ASSERT_TRUE(root_);
  EXPECT_EQ(window_->windowTitle(), "Vorlaken Recovery");
  EXPECT_EQ(window_->size(), QSize(980, 720));
  EXPECT_EQ(window_->windowHandle()->minimumSize(), QSize(880, 660));
  // The program found its command line: no alert.
  EXPECT_FALSE(find("alertSheet")->isVisible());
  for (const QSize& asked : {QSize(600, 400), QSize(879, 800), QSize(1000, 659)}) {
    window_->resize(asked);
    const QSize smallest = asked.expandedTo(QSize(880, 660));
    EXPECT_TRUE(QTest::qWaitFor([&] { return window_->size() == smallest; }))
        << window_->width() << "x" << window_->height();
  }
  window_->resize(1200, 800);
  EXPECT_TRUE(QTest::qWaitFor([&] { return window_->size() == QSize(1200, 800); }));
}

TEST_F(RealWindow, AJourneyFromThePackageToTheRestoredPhotos) {
  ASSERT_TRUE(root_);
  recovery_test::TemporaryDirectory restores;
  const Path destination = restores.path() / "Vorlaken Recovered";
  chooser_->answers = {package().packageURL, destination};

  click("chooseButton");
  EXPECT_EQ(model().packageURL(), package().packageURL);
  type(testPassphrase);
  click("inspectButton");
  ASSERT_TRUE(QTest::qWaitFor([&] { return model().phase() == Phase::snapshots; },
                              journeyTimeoutMilliseconds))
      << (model().presentedError() ? model().presentedError()->title : "no alert");
  EXPECT_EQ(find<RecoveryCredentialField>("credentialField")->text(), "");
  const QList<QWidget*> widgets = window_->findChildren<QWidget*>();
  EXPECT_EQ(std::count_if(widgets.begin(), widgets.end(),
                          [](QWidget* w) { return dynamic_cast<RecoverySnapshotRowView*>(w); }),
            2);
  ASSERT_TRUE(model().selectedSnapshotCode());

  click("exportButton");
  ASSERT_TRUE(QTest::qWaitFor([&] { return model().phase() == Phase::complete; },
                              journeyTimeoutMilliseconds))
      << (model().presentedError() ? model().presentedError()->title : "no alert");
  EXPECT_EQ(find<RecoveryText>("completionTitle")->text(), "Restore complete");
  EXPECT_EQ(find<RecoveryText>("completionDetail")->text(), "Items restored: 2");
  EXPECT_FALSE(model().holdsCredential());
  EXPECT_TRUE(std::filesystem::is_regular_file(destination / "recovery-report.json"));
  EXPECT_TRUE(std::filesystem::is_regular_file(destination / "library-mapping.json"));
  EXPECT_THAT(testkit::directoryNames(destination / "All Items"), SizeIs(2));

  click("revealButton");
  EXPECT_THAT(revealer_->revealed, testing::ElementsAre(destination));
}

TEST_F(RealWindow, AWrongPassphraseShowsItsAlert) {
  ASSERT_TRUE(root_);
  chooser_->answers = {package().packageURL};
  click("chooseButton");
  type("harbour lantern orbit velvet canyon");
  click("inspectButton");
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return find("alertSheet")->isVisible(); }, journeyTimeoutMilliseconds));
  EXPECT_EQ(find<RecoveryText>("alertTitle")->text(), "Passphrase not accepted");
  EXPECT_EQ(model().phase(), Phase::chooseBackup);
  EXPECT_FALSE(model().holdsCredential());
  click("alertButton");
  EXPECT_FALSE(find("alertSheet")->isVisible());
  EXPECT_TRUE(find("credentialCard")->isVisible());
}

// The running child of this process whose first argument is `command`, if there is one.
std::optional<pid_t> runningChild(const std::string& command) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "pid (name) state parent ...": the name may hold spaces and parentheses.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    std::ifstream file(entry.path() / "cmdline");
    std::string program;
    std::string first;
    std::getline(file, program, '\0');
    std::getline(file, first, '\0');
    if (parent == ::getpid() && state != 'Z' && first == command) {
      return std::stoi(name);
    }
  }
  return std::nullopt;
}

// A restore whose child is killed outright (SIGKILL, as the out-of-memory killer or a task
// manager does) while its hidden staging folder fills with decrypted photos and videos: the
// window removes that folder, and where it can not, its alert names it.
class KilledRestore : public RealWindow {};

TEST_F(KilledRestore, LeavesNoDecryptedPhotosBehind) {
  ASSERT_TRUE(root_);
  struct Case {
    const char* name;
    // Folders deeper than the tool makes, put into the staging folder: it can not go whole.
    bool removable;
  };
  for (const Case& c : {Case{"a staging folder as the tool makes it", true},
                        Case{"a staging folder that can not be removed", false}}) {
    SCOPED_TRACE(c.name);
    recovery_test::TemporaryDirectory restores;
    const Path destination = restores.path() / "Vorlaken Recovered";
    chooser_->answers = {largeLibraryPackage(), destination};
    click("chooseButton");
    type(largeLibraryPassphrase);
    click("inspectButton");
    ASSERT_TRUE(QTest::qWaitFor([&] { return model().phase() == Phase::snapshots; },
                                journeyTimeoutMilliseconds))
        << (model().presentedError() ? model().presentedError()->title : "no alert");
    click("exportButton");

    // Killed once a restored file has appeared in the staging folder.
    Path staging;
    std::optional<pid_t> child;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          const std::optional<std::string> filling = fillingStagingFolder(restores.path(), {});
          if (!filling) {
            return false;
          }
          staging = restores.path() / *filling;
          child = runningChild("export");
          return child.has_value();
        },
        journeyTimeoutMilliseconds));
    if (!c.removable) {
      Path deep = staging / "All Items";
      for (int level = 0; level < VorlakenRecoveryExportStaging::maximumRemovalDepth; ++level) {
        deep /= "nested";
      }
      std::filesystem::create_directories(deep);
    }
    ASSERT_EQ(::kill(*child, SIGKILL), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model().phase() == Phase::snapshots; },
                                journeyTimeoutMilliseconds));
    ASSERT_TRUE(find("alertSheet")->isVisible());
    EXPECT_FALSE(std::filesystem::exists(destination));
    if (c.removable) {
      EXPECT_THAT(stagingIn(restores.path()), testing::IsEmpty());
      EXPECT_EQ(find<RecoveryText>("alertTitle")->text(), "Something went wrong");
    } else {
      EXPECT_TRUE(std::filesystem::exists(staging));
      EXPECT_EQ(find<RecoveryText>("alertTitle")->text(), "Decrypted files were left behind");
      // On a line of its own, whole.
      EXPECT_TRUE(
          find<RecoveryText>("alertBody")
              ->text()
              .endsWith(QString(QChar::LineSeparator) + QString::fromStdString(staging.string())));
    }
    click("alertButton");
    // Another restore can start at once: the credential is still held.
    EXPECT_TRUE(model().canExport());
    click("chooseAnotherButton");
  }
}

// A mount namespace of the test's own where root may mount: made before the window and its worker
// thread, so that they, and the children they start, see what the test mounts, and nothing else
// on the machine does. Without root, mounts are not tried.
class PrivateMounts {
 public:
  PrivateMounts()
      : available_(::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                   ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {}

  bool available() const noexcept { return available_; }

 private:
  bool available_;
};

// A small file system of its own at the directory `at` while the object lives, where the
// namespace allows one.
class ScopedMount {
 public:
  ScopedMount(const PrivateMounts& mounts, const Path& at)
      : at_(at),
        mounted_(mounts.available() && ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") == 0) {}
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  ~ScopedMount() {
    if (mounted_) {
      ::umount2(at_.c_str(), MNT_DETACH);
    }
  }

  bool mounted() const noexcept { return mounted_; }

 private:
  Path at_;
  bool mounted_;
};

// Starts `vorlaken-recovery` in a process of its own, as a person does in a terminal, to export
// the only snapshot of the large package into `destination`; its output goes into `work`.
pid_t startCommandLineExport(const Path& work, const std::string& code, const Path& destination) {
  const Path credential = work / "credential";
  std::ofstream(credential) << largeLibraryPassphrase << "\n";
  const std::string program =
      (testProgramBundle().bundleURL() / "resources" / "bin" / "vorlaken-recovery").string();
  std::vector<std::string> arguments = {program,
                                        "export",
                                        largeLibraryPackage().string(),
                                        "--snapshot",
                                        code,
                                        "--destination",
                                        destination.string(),
                                        "--backup-passphrase",
                                        "--credential-stdin"};
  std::vector<char*> argv;
  for (std::string& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, credential.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (work / "stdout").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (work / "stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(error, 0);
  return pid;
}

// Two restores into one folder at once: one in the window, one by the command line beside it; and
// the person's own folder, with a file system mounted inside, renamed to a name of the staging
// form meanwhile (another member of a group that may write into the folder can do that). The
// window's restore is killed outright, or cancelled, while both fill their staging folders: the
// window's is removed, and nothing else is touched. The command line's restore completes whole,
// and the person's folder keeps every file.
struct WithPrivateMounts {
  PrivateMounts mounts_;
};

// The namespace first, so that the window and its worker thread are made inside it.
class RestoresBesideEachOther : protected WithPrivateMounts, public RealWindow {};

TEST_F(RestoresBesideEachOther, TheWindowRemovesOnlyWhatItsOwnRestoreMade) {
  ASSERT_TRUE(root_);
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "killed");
    recovery_test::TemporaryDirectory restores;
    recovery_test::TemporaryDirectory work;
    chooser_->answers = {largeLibraryPackage(), restores.path() / "From the window"};
    click("chooseButton");
    type(largeLibraryPassphrase);
    click("inspectButton");
    ASSERT_TRUE(checkAccepted());
    ASSERT_TRUE(model().selectedSnapshotCode());
    const std::string code = *model().selectedSnapshotCode();
    click("exportButton");

    // The window's restore, held once it has begun to fill its staging folder.
    std::optional<std::string> windowStaging;
    std::optional<pid_t> windowChild;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          windowStaging = fillingStagingFolder(restores.path(), {});
          windowChild = runningChild("export");
          return windowStaging && windowChild;
        },
        journeyTimeoutMilliseconds));
    ASSERT_EQ(::kill(*windowChild, SIGSTOP), 0);

    // The person's folder, renamed beside it, with a card's file system inside. (Unmounted before
    // the folders go, so that they can go whole.)
    const Path own = restores.path() / "Holiday";
    std::filesystem::create_directories(own / "card");
    std::ofstream(own / "IMG_0100.JPG") << "the person's own photo";
    const std::string renamed = ".vorlaken-recovery-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9.tmp";
    std::filesystem::rename(own, restores.path() / renamed);
    const ScopedMount mount(mounts_, restores.path() / renamed / "card");
    std::ofstream(restores.path() / renamed / "card" / "IMG_0101.JPG")
        << "on a file system of its own";

    // The command line's restore, held once it has begun to fill its own.
    const Path otherDestination = restores.path() / "From the command line";
    const pid_t other = startCommandLineExport(work.path(), code, otherDestination);
    std::optional<std::string> otherStaging;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          otherStaging = fillingStagingFolder(restores.path(), {*windowStaging, renamed});
          return otherStaging.has_value();
        },
        journeyTimeoutMilliseconds));
    ASSERT_EQ(::kill(other, SIGSTOP), 0);

    if (cancelled) {
      click("exportProgressRowCancel");
      ASSERT_EQ(::kill(*windowChild, SIGCONT), 0);
    } else {
      ASSERT_EQ(::kill(*windowChild, SIGKILL), 0);
    }
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return model().phase() == Phase::snapshots && !model().stopping(); },
                        journeyTimeoutMilliseconds));
    EXPECT_FALSE(std::filesystem::exists(restores.path() / *windowStaging));
    EXPECT_THAT(testkit::directoryNames(restores.path() / renamed),
                testing::ElementsAre("IMG_0100.JPG", "card"));
    EXPECT_THAT(testkit::directoryNames(restores.path() / renamed / "card"),
                testing::ElementsAre("IMG_0101.JPG"));
    if (!mount.mounted()) {
      std::cout << "[          ] no file system could be mounted: the folder inside was plain\n";
    }

    ASSERT_EQ(::kill(other, SIGCONT), 0);
    int status = 0;
    ASSERT_TRUE(QTest::qWaitFor([&] { return ::waitpid(other, &status, WNOHANG) == other; },
                                journeyTimeoutMilliseconds));
    std::ifstream errors(work.path() / "stderr");
    const std::string message((std::istreambuf_iterator<char>(errors)), {});
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << message;
    // Both videos, whole.
    const std::vector<std::string> restored =
        testkit::directoryNames(otherDestination / "All Items");
    EXPECT_THAT(restored, SizeIs(2));
    for (const std::string& name : restored) {
      EXPECT_EQ(std::filesystem::file_size(otherDestination / "All Items" / name),
                std::uintmax_t{64} << 20)
          << name;
    }
    EXPECT_THAT(stagingIn(restores.path()), testing::ElementsAre(renamed));
    if (find("alertSheet")->isVisible()) {
      click("alertButton");
    }
    click("chooseAnotherButton");
  }
}

// Keys go where a person's keys go: to the control that has the keyboard focus.
QWidget* focused() { return QApplication::focusWidget(); }

std::string focusedName() {
  return focused() != nullptr ? focused()->objectName().toStdString() : "(nothing)";
}

void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  ASSERT_TRUE(focused()) << "no control has the keyboard focus";
  QTest::keyClick(focused(), key, modifiers);
}

void typeText(const std::string& text) {
  ASSERT_TRUE(focused()) << "no control has the keyboard focus";
  QTest::keyClicks(focused(), QString::fromStdString(text));
}

// Whether the outline around the credential field is the accent that asks for the credential,
// as drawn on the screen: copper is far redder than it is blue; the hairline is grey.
bool fieldOutlineIsAccent(QWidget* window) {
  QWidget* frame = window->findChild<QWidget*>(QStringLiteral("credentialFrame"));
  const QImage image = frame->grab().toImage();
  const QColor edge = image.pixelColor(image.width() / 2, 0);
  return edge.red() > edge.blue() + 40;
}

// The whole journey without the mouse: Return on the focused button opens the panel, the field
// takes the focus and Return in it checks the backup, Escape closes the alert and gives the field
// the focus again, Tab reaches the buttons and the snapshot rows, Return presses them.
TEST_F(RealWindow, AJourneyByKeysAlone) {
  ASSERT_TRUE(root_);
  window_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  recovery_test::TemporaryDirectory restores;
  const Path destination = restores.path() / "Vorlaken Recovered";
  chooser_->answers = {package().packageURL, destination};
  const auto waitFor = [](const std::function<bool()>& condition) {
    return QTest::qWaitFor(condition, journeyTimeoutMilliseconds);
  };

  // The only thing to do at first is to choose a backup, and that button has the focus.
  EXPECT_EQ(focusedName(), "chooseButton");
  press(Qt::Key_Return);
  ASSERT_EQ(model().packageURL(), package().packageURL);
  ASSERT_TRUE(waitFor([] { return focusedName() == "credentialField"; })) << focusedName();
  EXPECT_TRUE(fieldOutlineIsAccent(window_.get()));

  // A wrong passphrase, sent with Return in the field.
  typeText("harbour lantern orbit velvet canyon");
  press(Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return find("alertSheet")->isVisible(); }));
  EXPECT_EQ(find<RecoveryText>("alertTitle")->text(), "Passphrase not accepted");
  EXPECT_EQ(focusedName(), "alertButton");
  press(Qt::Key_Escape);
  EXPECT_FALSE(find("alertSheet")->isVisible());
  EXPECT_EQ(model().presentedError(), std::nullopt);
  // Straight back into the emptied field.
  EXPECT_EQ(focusedName(), "credentialField");
  EXPECT_EQ(find<RecoveryCredentialField>("credentialField")->text(), "");

  // The right one, and Tab to "Check backup".
  typeText(testPassphrase);
  press(Qt::Key_Tab);
  EXPECT_EQ(focusedName(), "inspectButton");
  // The outline asks for the credential only where the focus is.
  EXPECT_FALSE(fieldOutlineIsAccent(window_.get()));
  press(Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return model().phase() == Phase::snapshots; }))
      << (model().presentedError() ? model().presentedError()->title : "no alert");

  // The recommended snapshot is selected and "Restore" has the focus; Shift+Tab goes up to the
  // older snapshot, Return selects it, Tab comes back to "Restore".
  EXPECT_EQ(focusedName(), "exportButton");
  press(Qt::Key_Backtab, Qt::ShiftModifier);
  ASSERT_EQ(focusedName(), "snapshotRow2");
  press(Qt::Key_Return);
  const auto* older = find<RecoverySnapshotRowView>("snapshotRow2");
  ASSERT_TRUE(older);
  EXPECT_EQ(model().selectedSnapshotCode(), older->row().selectionCode);
  press(Qt::Key_Tab);
  EXPECT_EQ(focusedName(), "exportButton");
  press(Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return model().phase() == Phase::complete; }))
      << (model().presentedError() ? model().presentedError()->title : "no alert");
  EXPECT_EQ(find<RecoveryText>("completionDetail")->text(), "Items restored: 1");
  EXPECT_THAT(testkit::directoryNames(destination / "All Items"), SizeIs(1));

  EXPECT_EQ(focusedName(), "revealButton");
  press(Qt::Key_Enter);
  EXPECT_THAT(revealer_->revealed, testing::ElementsAre(destination));
  press(Qt::Key_Tab);
  EXPECT_EQ(focusedName(), "startAgainButton");
  press(Qt::Key_Return);
  EXPECT_EQ(model().phase(), Phase::chooseBackup);
  EXPECT_EQ(model().packageURL(), std::nullopt);
  EXPECT_EQ(focusedName(), "chooseButton");
}

// What was typed for one way of unlocking is never sent as the other: part of the passphrase, the
// method switched by a click, the whole recovery key typed and sent; then part of the key, the
// method switched back by keys, the passphrase typed and sent. Both are accepted.
TEST_F(RealWindow, SwitchingTheMethodKeepsNothingOfTheOther) {
  ASSERT_TRUE(root_);
  window_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  ASSERT_TRUE(package().recoveryKeyPhrase);
  const std::string recoveryKey(package().recoveryKeyPhrase->begin(),
                                package().recoveryKeyPhrase->end());
  auto* picker = find<RecoverySegmentedControl>("factorPicker");
  auto* field = find<RecoveryCredentialField>("credentialField");
  ASSERT_TRUE(picker && field);

  chooser_->answers = {package().packageURL};
  click("chooseButton");
  type("harbour lantern");
  QTest::mouseClick(picker, Qt::LeftButton, {}, picker->segmentCenter(1));
  EXPECT_EQ(field->text(), "");
  type(recoveryKey);
  press(Qt::Key_Return);
  ASSERT_TRUE(checkAccepted());

  chooser_->answers = {package().packageURL};
  click("chooseAnotherButton");
  click("chooseButton");
  ASSERT_TRUE(QTest::qWaitFor([] { return focusedName() == "credentialField"; })) << focusedName();
  EXPECT_EQ(model().factor(), Factor::recoveryKey);
  typeText(recoveryKey.substr(0, 20));
  // Tab stops at the chosen way to unlock; the arrow moves the choice and the focus with it.
  press(Qt::Key_Backtab, Qt::ShiftModifier);
  ASSERT_EQ(focusedName(), "factorPickerSegment2");
  press(Qt::Key_Left);
  EXPECT_EQ(model().factor(), Factor::backupPassphrase);
  EXPECT_EQ(focusedName(), "factorPickerSegment1");
  press(Qt::Key_Tab);
  ASSERT_EQ(focusedName(), "credentialField");
  EXPECT_EQ(field->text(), "");
  typeText(testPassphrase);
  press(Qt::Key_Return);
  ASSERT_TRUE(checkAccepted());
}

// Keys typed while the backup is checked are no part of the next attempt: a wrong passphrase
// sent, more typed during its check, the refusal closed, the right passphrase typed and sent: it
// is accepted.
TEST_F(RealWindow, KeysTypedDuringTheCheckAreNotSentLater) {
  ASSERT_TRUE(root_);
  window_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  chooser_->answers = {package().packageURL};
  click("chooseButton");
  type("harbour lantern orbit velvet canyon");
  press(Qt::Key_Return);
  // Typed at once, while the check has only begun: its outcome comes through the event loop,
  // which the keys do not run.
  ASSERT_NE(model().phase(), Phase::chooseBackup);
  EXPECT_EQ(focusedName(), "credentialField");
  typeText(" maple");
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return find("alertSheet")->isVisible(); }, journeyTimeoutMilliseconds));
  EXPECT_EQ(find<RecoveryText>("alertTitle")->text(), "Passphrase not accepted");
  press(Qt::Key_Escape);
  ASSERT_EQ(focusedName(), "credentialField");
  EXPECT_EQ(find<RecoveryCredentialField>("credentialField")->text(), "");
  typeText(testPassphrase);
  press(Qt::Key_Return);
  EXPECT_TRUE(checkAccepted());
}

// A package named when the program starts: the field has the focus as soon as the window shows.
TEST_F(RealWindow, APackageNamedAtStartPutsTheFocusInTheField) {
  const std::unique_ptr<QWidget> window =
      makeRecoveryWindow(testProgramBundle(), {chooser_, revealer_, package().packageURL, nullptr});
  window_->hide();
  window->show();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  ASSERT_TRUE(QTest::qWaitFor([] { return focusedName() == "credentialField"; })) << focusedName();
  typeText(testPassphrase);
  auto* root = dynamic_cast<RecoveryRootView*>(window.get());
  ASSERT_TRUE(root);
  EXPECT_EQ(textOf(root->model().credential()), testPassphrase);
}

// Answers the program's own panels, the desktop's file dialogs, as a person does, through the X
// server: once a panel has the keyboard, it types the answer's path into the panel's name field
// and, once the field shows all of it, presses Return there, or presses Escape where the answer is
// none. It looks every few milliseconds, also from inside a panel's own event loop. A panel nobody
// expected is closed unanswered, and counted like every other.
class PanelAnswerer {
 public:
  PanelAnswerer() {
    QObject::connect(&timer_, &QTimer::timeout, [this] { answerShownPanel(); });
    timer_.start(20);
  }

  void answerNext(std::optional<Path> answer) { answers_.push_back(std::move(answer)); }
  int panelsShown() const noexcept { return panelsShown_; }

 private:
  void answerShownPanel() {
    auto* panel = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (panel == nullptr || panel == answered_ || !panel->isActiveWindow()) {
      return;
    }
    auto* field = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    if (field == nullptr || !panel->isAncestorOf(field)) {
      return;
    }
    answered_ = panel;
    ++panelsShown_;
    std::optional<Path> answer;
    if (!answers_.empty()) {
      answer = answers_.front();
      answers_.pop_front();
    }
    if (answer) {
      EXPECT_TRUE(xdotool({"type", "--delay", "5", answer->string()}));
      const QPointer<QLineEdit> name = field;
      const QString path = QString::fromStdString(answer->string());
      EXPECT_TRUE(QTest::qWaitFor([&] { return name && name->text() == path; },
                                  journeyTimeoutMilliseconds));
      if (name) {
        // A busy machine lists a folder late, and the list of completions it then opens for a
        // part of the path would take the Return.
        if (QCompleter* completer = name->completer(); completer && completer->popup()) {
          completer->popup()->hide();
        }
        QTest::keyClick(name, Qt::Key_Return);
      }
    } else {
      EXPECT_TRUE(xdotool({"key", "Escape"}));
    }
  }

  QTimer timer_;
  QPointer<QFileDialog> answered_;
  std::deque<std::optional<Path>> answers_;
  int panelsShown_ = 0;
};

struct ChoosingWay {
  const char* name;
  // Keys alone, or a click on each button.
  bool byKeys;

  friend void PrintTo(const ChoosingWay& way, std::ostream* out) { *out << way.name; }
};

// The window as the program opens it on a package named at start, with the desktop's own panels,
// and a person who chooses another backup, back and forth, by keys or by mouse: every key goes
// through the X server, so it reaches the control that has the keyboard focus, as it would for a
// person at the keyboard.
class ChoosingAnotherBackup : public testing::TestWithParam<ChoosingWay> {
 protected:
  // Two packages with two passphrases: an inspection that succeeds ran on the package whose
  // passphrase was typed.
  static void SetUpTestSuite() {
    packages_ = new testkit::TemporaryDirectory();
    const auto write = [](const char* seed, const std::string& passphrase, const char* name) {
      return testkit::writeTestPackage(
                 {{"seed", seed},
                  {"passphrase", passphrase},
                  {"items",
                   {{{"id", "beach"},
                     {"originalFilename", "IMG_0001.JPG"},
                     {"resources", {{{"id", "beach.jpg"}, {"size", std::uint64_t{4000}}}}}}}},
                  {"snapshots", {{{"id", "current"}}}}},
                 packages_->path() / name)
          .packageURL;
    };
    first_ = new Path(write("desktop-window-first", firstPassphrase, "Harbour Library.vorlaken"));
    second_ = new Path(write("desktop-window-second", testPassphrase, "Second Library.vorlaken"));
  }
  static void TearDownTestSuite() {
    delete std::exchange(first_, nullptr);
    delete std::exchange(second_, nullptr);
    delete std::exchange(packages_, nullptr);
  }

  ChoosingAnotherBackup()
      : window_(
            makeRecoveryWindow(testProgramBundle(),
                               {nullptr, std::make_shared<RecordingRevealer>(), first(), nullptr})),
        root_(dynamic_cast<RecoveryRootView*>(window_.get())) {}

  static bool waitFor(const std::function<bool()>& condition) {
    return QTest::qWaitFor(condition, journeyTimeoutMilliseconds);
  }

  RecoveryViewModel& model() { return root_->model(); }

  // Presses the control as the case's way does: Return on it, or a click in its middle.
  void press(const char* name) {
    if (GetParam().byKeys) {
      ASSERT_EQ(focusedName(), name);
      ASSERT_TRUE(xdotool({"key", "Return"}));
      return;
    }
    settleLayouts(*window_);
    auto* control = window_->findChild<QWidget*>(QString::fromLatin1(name));
    ASSERT_TRUE(control && control->isVisible()) << name;
    const QPoint middle = control->mapTo(window_.get(), control->rect().center());
    ASSERT_TRUE(xdotool({"mousemove", "--window", std::to_string(window_->winId()),
                         std::to_string(middle.x()), std::to_string(middle.y()), "click", "1"}));
  }

  // "Choose backup", from the credential field: two controls back by keys.
  void pressChooseFromTheField() {
    if (GetParam().byKeys) {
      ASSERT_TRUE(xdotool({"key", "shift+Tab", "shift+Tab"}));
      ASSERT_TRUE(waitFor([] { return focusedName() == "chooseButton"; })) << focusedName();
    }
    press("chooseButton");
  }

  // Waits for `package` to be chosen, with the credential field ready for the keys.
  ::testing::AssertionResult choseWithTheFieldFocused(const Path& package) {
    if (waitFor([&] {
          return model().packageURL() == package && focusedName() == "credentialField";
        })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "package " << (model().packageURL() ? model().packageURL()->string() : "none")
           << ", the focus on " << focusedName();
  }

  // Types `passphrase` and Return, and waits for the snapshots of `package`.
  ::testing::AssertionResult inspectedWith(const std::string& passphrase, const Path& package) {
    if (!xdotool({"type", "--delay", "5", passphrase}) || !xdotool({"key", "Return"})) {
      return ::testing::AssertionFailure() << "xdotool failed";
    }
    if (!waitFor([&] { return model().phase() == Phase::snapshots; })) {
      return ::testing::AssertionFailure()
             << "no snapshots; alert: "
             << (model().presentedError() ? model().presentedError()->title : "none");
    }
    if (model().packageURL() != package) {
      return ::testing::AssertionFailure() << "inspected another package";
    }
    return ::testing::AssertionSuccess();
  }

  static const Path& first() { return *first_; }
  static const Path& second() { return *second_; }

  static inline const std::string firstPassphrase = "quiet meadow copper lantern river stone";
  ScopedInterfaceLanguage english_;
  PanelAnswerer panels_;
  std::unique_ptr<QWidget> window_;
  RecoveryRootView* root_;

 private:
  static inline testkit::TemporaryDirectory* packages_ = nullptr;
  static inline Path* first_ = nullptr;
  static inline Path* second_ = nullptr;
};

TEST_P(ChoosingAnotherBackup, TheCredentialFieldTakesTheKeysAfterEveryChoice) {
  ASSERT_TRUE(root_);
  window_->show();
  window_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  ASSERT_TRUE(choseWithTheFieldFocused(first()));

  // Another backup, then the first again: each time the field takes the focus from the button.
  panels_.answerNext(second());
  pressChooseFromTheField();
  ASSERT_TRUE(choseWithTheFieldFocused(second()));
  panels_.answerNext(first());
  pressChooseFromTheField();
  ASSERT_TRUE(choseWithTheFieldFocused(first()));
  EXPECT_EQ(panels_.panelsShown(), 2);

  // A panel closed without a choice gives the focus back to where it was: the button pressed by
  // keys, the field that kept it when the button was clicked.
  panels_.answerNext(std::nullopt);
  pressChooseFromTheField();
  const std::string before = GetParam().byKeys ? "chooseButton" : "credentialField";
  ASSERT_TRUE(waitFor([&] { return panels_.panelsShown() == 3 && focusedName() == before; }))
      << "the focus on " << focusedName();
  EXPECT_EQ(model().packageURL(), first());

  // The second backup once more, and its passphrase typed at once: its spaces press nothing, no
  // panel opens, and Return checks the second backup.
  panels_.answerNext(second());
  if (GetParam().byKeys) {
    press("chooseButton");
  } else {
    pressChooseFromTheField();
  }
  ASSERT_TRUE(choseWithTheFieldFocused(second()));
  ASSERT_TRUE(inspectedWith(testPassphrase, second()));
  EXPECT_EQ(panels_.panelsShown(), 4);

  // From the snapshots, back to another backup: the button to choose one has the focus, and
  // once one is chosen, the field.
  if (GetParam().byKeys) {
    ASSERT_EQ(focusedName(), "exportButton");
    ASSERT_TRUE(xdotool({"key", "Tab"}));
    ASSERT_TRUE(waitFor([] { return focusedName() == "chooseAnotherButton"; })) << focusedName();
  }
  press("chooseAnotherButton");
  ASSERT_TRUE(waitFor([&] {
    return model().phase() == Phase::chooseBackup && !model().packageURL() &&
           focusedName() == "chooseButton";
  })) << "the focus on "
      << focusedName();
  panels_.answerNext(first());
  press("chooseButton");
  ASSERT_TRUE(choseWithTheFieldFocused(first()));
  ASSERT_TRUE(inspectedWith(firstPassphrase, first()));
  EXPECT_EQ(panels_.panelsShown(), 5);
}

INSTANTIATE_TEST_SUITE_P(Ways, ChoosingAnotherBackup,
                         testing::Values(ChoosingWay{"ByKeys", true},
                                         ChoosingWay{"ByMouse", false}),
                         [](const testing::TestParamInfo<ChoosingWay>& each) {
                           return std::string(each.param.name);
                         });

// Names the two packages, one per line, in a run of this program that FocusInSight starts on a
// screen of its own; unset everywhere else.
constexpr const char* sightPackagesVariable = "VORLAKEN_TEST_SIGHT_PACKAGES";

// Whether `name`, a widget of the main column, lies whole inside the column's visible part.
bool inSight(QWidget& window, const char* name) {
  auto* scroll = window.findChild<QWidget*>(QStringLiteral("mainScroll"));
  auto* widget = window.findChild<QWidget*>(QString::fromLatin1(name));
  if (scroll == nullptr || widget == nullptr || !widget->isVisible()) {
    return false;
  }
  QWidget* viewport = dynamic_cast<QAbstractScrollArea&>(*scroll).viewport();
  const QRect inViewport(widget->mapTo(viewport, QPoint(0, 0)), widget->size());
  return viewport->rect().contains(inViewport);
}

// The window as the program opens it on a package, on the screen FocusInSight gave this run: the
// credential field has the focus, and it and "Check backup" under it are in sight; what is typed
// shows in it. The same once another backup is chosen by keys in the program's own panel.
TEST(FocusInSightOnThisScreen, RunByFocusInSight) {
  const char* packages = std::getenv(sightPackagesVariable);
  if (packages == nullptr) {
    GTEST_SKIP() << "runs only in a process that FocusInSight starts";
  }
  const std::string both(packages);
  const Path first = both.substr(0, both.find('\n'));
  const Path second = both.substr(both.find('\n') + 1);
  const ScopedInterfaceLanguage english;
  PanelAnswerer panels;
  const std::unique_ptr<QWidget> window = makeRecoveryWindow(
      testProgramBundle(), {nullptr, std::make_shared<RecordingRevealer>(), first, nullptr});
  auto* root = dynamic_cast<RecoveryRootView*>(window.get());
  ASSERT_TRUE(root);
  window->show();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  auto* field = window->findChild<QLineEdit*>(QStringLiteral("credentialField"));
  ASSERT_TRUE(field);

  const auto typesInSight = [&](const std::string& typed) -> testing::AssertionResult {
    const auto ready = [&] {
      return focusedName() == "credentialField" && inSight(*window, "credentialFrame") &&
             inSight(*window, "inspectButton");
    };
    if (!QTest::qWaitFor(ready, sightTimeoutMilliseconds)) {
      return testing::AssertionFailure()
             << "the focus on " << focusedName() << "; the field "
             << (inSight(*window, "credentialFrame") ? "in" : "out of") << " sight, the button "
             << (inSight(*window, "inspectButton") ? "in" : "out of") << " sight in a window of "
             << window->width() << "x" << window->height();
    }
    if (!xdotool({"type", "--delay", "5", typed})) {
      return testing::AssertionFailure() << "xdotool failed";
    }
    if (!QTest::qWaitFor([&] { return field->text() == QString::fromStdString(typed); },
                         journeyTimeoutMilliseconds)) {
      return testing::AssertionFailure()
             << "the field holds " << field->text().size() << " characters";
    }
    settleLayouts(*window);
    if (!ready()) {
      return testing::AssertionFailure() << "out of sight once typed into";
    }
    return testing::AssertionSuccess();
  };

  EXPECT_TRUE(typesInSight("harbour"));
  panels.answerNext(second);
  ASSERT_TRUE(xdotool({"key", "shift+Tab", "shift+Tab"}));
  ASSERT_TRUE(QTest::qWaitFor([] { return focusedName() == "chooseButton"; })) << focusedName();
  EXPECT_TRUE(QTest::qWaitFor([&] { return inSight(*window, "chooseButton"); }));
  ASSERT_TRUE(xdotool({"key", "Return"}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return root->model().packageURL() == second; },
                              journeyTimeoutMilliseconds));
  EXPECT_TRUE(typesInSight("lantern"));
}

struct SmallScreen {
  const char* name;
  QSize size;
  const char* scaleFactor;

  friend void PrintTo(const SmallScreen& each, std::ostream* out) { *out << each.name; }
};

class FocusInSight : public testing::TestWithParam<SmallScreen> {};

// This test program again, running FocusInSightOnThisScreen on an X server of its own whose one
// screen has the case's size, at the case's scale. The column of the window scrolls there.
TEST_P(FocusInSight, TheFocusedFieldAndCheckBackupShow) {
  const SmallScreen& screen = GetParam();
  const PrivateXServer server(screen.size);
  ASSERT_FALSE(server.display().empty()) << "no X server";
  const testkit::TemporaryDirectory directory;
  const Path first = directory.path() / "Harbour Library.vorlaken";
  const Path second = directory.path() / "Second Library.vorlaken";
  // The window only looks at them: directories of that name are packages enough.
  std::filesystem::create_directory(first);
  std::filesystem::create_directory(second);
  const Path log = directory.path() / "run.log";

  std::vector<std::string> arguments = {std::filesystem::read_symlink("/proc/self/exe").string(),
                                        "--gtest_filter=FocusInSightOnThisScreen.*"};
  std::vector<std::string> environment = environmentWith(
      {"DISPLAY=" + server.display(),
       std::string("VORLAKEN_TEST_QT_SCALE_FACTOR=") + screen.scaleFactor,
       std::string(sightPackagesVariable) + "=" + first.string() + "\n" + second.string()});
  const std::vector<char*> argv = nullTerminated(arguments);
  const std::vector<char*> envp = nullTerminated(environment);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  // Its own waits have their own deadlines; it ends by itself.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::ifstream output(log);
  const std::string text((std::istreambuf_iterator<char>(output)), {});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_THAT(text, testing::HasSubstr("[  PASSED  ] 1 test.")) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Screens, FocusInSight,
    testing::Values(SmallScreen{"Small800x600", {800, 600}, "1"},
                    SmallScreen{"Laptop1366x768Scaled125", {1366, 768}, "1.25"},
                    SmallScreen{"Laptop1366x768Scaled150", {1366, 768}, "1.5"}),
    [](const testing::TestParamInfo<SmallScreen>& each) { return std::string(each.param.name); });

}  // namespace
}  // namespace vorlaken
