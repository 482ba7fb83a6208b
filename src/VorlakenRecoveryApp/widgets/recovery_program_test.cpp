// The desktop program itself, as a process of its own on the X server (scripts/run-under-xvfb.sh
// starts one), with its bundled `vorlaken-recovery`: a restore under way when the program is told
// to end, or is killed, must leave no child, no hidden staging directory and no destination. The
// test presses the program's controls through the X server's test extension (xdotool), at the
// places where the same window, opened here in the test, has them.

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QTest>
#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenTestKit/failing_drive.h"
#include "VorlakenTestKit/mounted_drive.h"
#include "VorlakenTestKit/process_memory.h"
#include "VorlakenTestKit/test_bytes.h"
#include "VorlakenTestKit/test_package.h"

#include "large_library_package.h"
#include "qt_test_support.h"
#include "recovery_controls.h"
#include "recovery_desktop.h"
#include "recovery_root_view.h"
#include "recovery_test_support.h"
#include "x_test_support.h"
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

namespace vorlaken {
namespace {

using namespace recovery_test;
using namespace std::chrono_literals;

const std::string& testPassphrase = largeLibraryPassphrase;
// Tall enough that every control of every step shows without scrolling; Qt's own option gives
// the program's window this size from its start.
const QSize programWindowSize(980, 1150);
// Generous for the sanitizer builds on a machine whose every core is busy: starting the program
// and taking it through an inspection into an export.
constexpr std::chrono::seconds journeyDeadline{300};
// A few seconds, with room for the sanitizer builds on a busy machine: the program's ending after
// the signal.
constexpr std::chrono::seconds endingDeadline{120};
// What a killed restore left on a drive that stopped answering goes within seconds once the drive
// answers again; the rest is room for a busy machine.
constexpr std::chrono::seconds leftoverDeadline{60};

// Polls `condition` until it holds; false when `deadline` passes first.
bool eventually(const std::function<bool()>& condition,
                std::chrono::seconds deadline = journeyDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The visible windows of process `pid`, as X window identifiers, on the X server of DISPLAY or on
// `display`.
std::vector<std::string> windowsOf(pid_t pid, const std::string& display = "") {
  std::vector<std::string> windows;
  std::istringstream lines(
      commandOutput({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)},
                    onDisplay(display))
          .value_or(""));
  for (std::string line; std::getline(lines, line);) {
    windows.push_back(line);
  }
  return windows;
}

// The window with the keyboard focus on the X server of DISPLAY or of `display`.
std::string focusedWindow(const std::string& display = "") {
  std::string focused =
      commandOutput({"xdotool", "getwindowfocus"}, onDisplay(display)).value_or("");
  focused.erase(std::remove(focused.begin(), focused.end(), '\n'), focused.end());
  return focused;
}

// Clicks `place` in `window`, on the X server of DISPLAY or of `display`.
bool click(const std::string& window, QPoint place, const std::string& display = "") {
  return xdotool({"mousemove", "--window", window, std::to_string(place.x()),
                  std::to_string(place.y()), "click", "1"},
                 display);
}

// The process's status line: its state and its parent.
struct ProcessStatus {
  char state = 0;
  pid_t parent = 0;
};

std::optional<ProcessStatus> statusOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return std::nullopt;
  }
  // "pid (name) state parent ...": the name may hold spaces and parentheses.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream rest(line.substr(close + 1));
  ProcessStatus status;
  rest >> status.state >> status.parent;
  return status;
}

// Gone, or ended and left for a parent that may never reap it.
bool hasEnded(pid_t pid) {
  const std::optional<ProcessStatus> status = statusOf(pid);
  return !status || status->state == 'Z';
}

// Reaps the ended process `pid` if its parent ended first and left it to this one, a subreaper.
void reapIfLeftHere(pid_t pid) {
  if (const std::optional<ProcessStatus> left = statusOf(pid); left && left->parent == ::getpid()) {
    ::waitpid(pid, nullptr, 0);
  }
}

// A running child of `parent` whose first argument is `command` ("" for any), if there is one.
std::optional<pid_t> childOf(pid_t parent, const std::string& command = "") {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const pid_t pid = std::stoi(name);
    const std::optional<ProcessStatus> status = statusOf(pid);
    if (!status || status->parent != parent || status->state == 'Z') {
      continue;
    }
    std::ifstream file(entry.path() / "cmdline");
    std::string program;
    std::string first;
    std::getline(file, program, '\0');
    std::getline(file, first, '\0');
    if (command.empty() || first == command) {
      return pid;
    }
  }
  return std::nullopt;
}

// The places of the controls the test presses, in the coordinates of the program's window.
struct ControlPlaces {
  QPoint credentialField;
  QPoint chooseButton;
  QPoint inspectButton;
  QPoint exportButton;
};

// The same window as the program opens, at the same size and on the same package, taken through
// the same steps here, tells where its controls are: those of the first step, and with
// `throughTheInspection` the export button too.
ControlPlaces placesInTheSameWindow(const Path& package, bool throughTheInspection = true) {
  const ScopedInterfaceLanguage english;
  RecoveryWindowOptions options;
  options.packageURL = package;
  const std::unique_ptr<QWidget> window =
      makeRecoveryWindow(testProgramBundle(), std::move(options));
  window->resize(programWindowSize);
  window->show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  settleLayouts(*window);
  const auto centre = [&window](const char* name) {
    QWidget* widget = window->findChild<QWidget*>(QString::fromLatin1(name));
    EXPECT_TRUE(widget && widget->isVisible()) << name;
    const QPoint place =
        widget != nullptr ? widget->mapTo(window.get(), widget->rect().center()) : QPoint(-1, -1);
    EXPECT_TRUE(window->rect().contains(place)) << name << " is out of sight";
    return place;
  };
  ControlPlaces places;
  places.credentialField = centre("credentialField");
  places.chooseButton = centre("chooseButton");
  places.inspectButton = centre("inspectButton");
  if (!throughTheInspection) {
    return places;
  }

  RecoveryViewModel& model = dynamic_cast<RecoveryRootView&>(*window).model();
  const auto inspect = [&](Phase until, QEvent::Type settledBy) {
    model.setCredential(bytesOf(testPassphrase));
    model.inspectBackup();
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return model.phase() == until; },
                        static_cast<int>(std::chrono::milliseconds(journeyDeadline).count())));
    // The views follow the state at once; their layouts on the coming events.
    settleLayouts(*window, settledBy);
  };
  inspect(Phase::snapshots, QEvent::None);
  places.exportButton = centre("exportButton");
  // A press on "Restore" that comes while the program still checks the backup lands on the
  // step of the check: nothing there may take it. The check's result, however soon it comes on a
  // busy machine, waits until that step has been looked at.
  model.openPackage(package);
  inspect(Phase::inspecting, QEvent::LayoutRequest);
  for (QWidget* widget = window->childAt(places.exportButton); widget != nullptr;
       widget = widget->parentWidget()) {
    EXPECT_FALSE(dynamic_cast<QAbstractButton*>(widget) || dynamic_cast<QLineEdit*>(widget) ||
                 dynamic_cast<RecoverySegmentedControl*>(widget))
        << widget->objectName().toStdString() << " lies under the place of \"Restore\"";
  }
  return places;
}

// The desktop program's arguments to open `package` in a window of the size that
// placesInTheSameWindow() measures.
std::vector<std::string> onPackage(const Path& package) {
  return {
      "-qwindowgeometry",
      std::to_string(programWindowSize.width()) + "x" + std::to_string(programWindowSize.height()),
      package.string()};
}

// The desktop program the build made, where it may be trusted with its command line.
Path builtDesktopProgram() {
  const Path built(VORLAKEN_RECOVERY_APP_PATH);
  return testkit::trustedBundleDirectory(built.parent_path(), {built.filename().string()}) /
         built.filename();
}

// `vorlaken-recovery-app` from the build's bundle (or `program`), started with `arguments` in a
// private home, with `overrides` ("NAME=value") put over its environment and the signal
// dispositions of a program started from a desktop session, in `workingDirectory` (the home when
// none is named). Killed and reaped when the test leaves early.
class DesktopProgram {
 public:
  DesktopProgram(const Path& home, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& overrides = {},
                 const Path& program = builtDesktopProgram(),
                 const std::optional<Path>& workingDirectory = std::nullopt) {
    for (const char* directory : {"config", "runtime", "tmp"}) {
      std::filesystem::create_directories(home / directory);
    }
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
    std::vector<std::string> settings = {
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
        // The capture files of a killed program stay behind; here they go with the home.
        "TMPDIR=" + (home / "tmp").string(),
        "LANGUAGE=en",
        "LC_ALL=C.UTF-8",
        "DBUS_SESSION_BUS_ADDRESS=disabled:",
    };
    for (const std::string& override : overrides) {
      const std::string name = override.substr(0, override.find('=') + 1);
      std::erase_if(settings,
                    [&name](const std::string& setting) { return setting.starts_with(name); });
      settings.push_back(override);
    }
    std::vector<std::string> environment = environmentWith(settings);
    std::vector<std::string> command = {program.string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    log_ = home / "program.log";

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const Path directory = workingDirectory.value_or(home);
    ::posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    // A test started in the background has SIGINT ignored, and the program would keep it so.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const std::vector<char*> argv = nullTerminated(command);
    const std::vector<char*> envp = nullTerminated(environment);
    if (::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
  }
  DesktopProgram(const DesktopProgram&) = delete;
  DesktopProgram& operator=(const DesktopProgram&) = delete;
  ~DesktopProgram() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      awaitEnd();
    }
  }

  pid_t pid() const noexcept { return pid_; }

  // Waits for the program to end and gives its wait status; nothing past the deadline.
  std::optional<int> awaitEnd() {
    eventually(
        [this] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
          }
          return status_.has_value();
        },
        endingDeadline);
    return status_;
  }

  std::string log() const {
    std::ifstream file(log_);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  Path log_;
};

// The program's window on the X server of DISPLAY or on `display`, once it shows; empty when it
// never does.
std::string windowOf(const DesktopProgram& program, const std::string& display = "") {
  std::string window;
  eventually([&] {
    const std::vector<std::string> windows = windowsOf(program.pid(), display);
    window = windows.empty() ? "" : windows.front();
    // A program that could not start ends at once; the wait ends with it.
    return !window.empty() || hasEnded(program.pid());
  });
  return window;
}

// Takes the program's window, opened on a package in a program started in `restores`, through a
// restore into that folder: types the passphrase, checks the backup, presses "Restore" and
// answers the panel that names the destination. That panel opens in the program's folder on the
// name the program proposes, so Return alone answers it, and no completion of a typed path can
// take that key. True once the export has started: its child runs with a staging directory in
// `restores` (then in `child`), or a restore already stands there (a small one can come and go
// between two looks).
bool startTheRestore(const DesktopProgram& program, const std::string& window,
                     const ControlPlaces& at, const Path& restores, std::optional<pid_t>& child) {
  if (!click(window, at.credentialField) || !xdotool({"type", "--delay", "5", testPassphrase}) ||
      !click(window, at.inspectButton)) {
    return false;
  }
  const auto checkPressed = std::chrono::steady_clock::now();
  // Until the export runs: "Restore" is pressed once the inspection's child has come and gone
  // (or, should it have come and gone unseen, a while after "Check backup"); a press that comes
  // before the snapshot step shows is lost (see placesInTheSameWindow) and made again a second
  // later. The panel it opens, a second window with the keyboard's focus, is answered by Return.
  // A program slow enough to lose that key leaves its panel open: Escape then closes it (on the
  // main window, where it goes if the Return was only late, it does nothing), and "Restore" opens
  // the next. Every step waits for what the program shows; the pauses only space the retries.
  bool inspectionSeen = false;
  std::optional<std::chrono::steady_clock::time_point> lastPress;
  std::string answeredPanel;
  std::chrono::steady_clock::time_point answeredAt;
  return eventually([&] {
    child = childOf(program.pid(), "export");
    if (child) {
      return !stagingIn(restores).empty();
    }
    if (!testkit::directoryNames(restores).empty()) {
      return true;
    }
    std::string panel;
    for (const std::string& shown : windowsOf(program.pid())) {
      if (shown != window) {
        panel = shown;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (!panel.empty()) {
      if (focusedWindow() != panel) {
        return false;
      }
      if (panel != answeredPanel) {
        xdotool({"key", "Return"});
        answeredPanel = panel;
        answeredAt = now;
      } else if (now - answeredAt > 5s) {
        xdotool({"key", "Escape"});
        answeredAt = now;
      }
      return false;
    }
    // A panel that has gone may be followed by one with the same window identifier.
    answeredPanel.clear();
    const bool running = childOf(program.pid()).has_value();
    inspectionSeen = inspectionSeen || running;
    const bool due = lastPress ? now - *lastPress > 1s : inspectionSeen || now - checkPressed > 5s;
    if (!running && due) {
      click(window, at.exportButton);
      lastPress = now;
    }
    return false;
  });
}

struct Ending {
  const char* name;
  int signalNumber;
  // The program can end its child itself; otherwise the child ends because its parent died.
  bool handled;

  friend void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }
};

// The desktop program, taken into a restore; a suite of its own for each kind of parameter.
class RealProgramTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A child the program leaves behind is handed to this test instead of to init, and stays
    // here, ended or not, until the test reaps it: a program that ended its child itself is
    // told apart for sure from one whose child merely followed it.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  static void TearDownTestSuite() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    // Null again, so that a repeated run of the suite starts afresh.
    delete std::exchange(places_, nullptr);
  }

  // Its export runs for seconds, so the signal finds it restoring into its staging directory.
  static const Path& package() { return largeLibraryPackage(); }
  static const ControlPlaces& places() {
    if (places_ == nullptr) {
      places_ = new ControlPlaces(placesInTheSameWindow(package()));
    }
    return *places_;
  }

  // Starts the program in a private home, on the package (or the same package at
  // `packageURL`), in the folder `restores_`, and takes it into a restore into that folder, whose
  // child, still running, it notes in `child_`.
  void startARestore(const Path& packageURL = package()) {
    const ControlPlaces& at = places();
    ASSERT_FALSE(HasFailure());
    std::filesystem::create_directory(restores_);
    program_.emplace(home_.path(), onPackage(packageURL), std::vector<std::string>{},
                     builtDesktopProgram(), restores_);
    ASSERT_GT(program_->pid(), 0);
    const std::string window = windowOf(*program_);
    ASSERT_FALSE(window.empty()) << program_->log();
    ASSERT_TRUE(startTheRestore(*program_, window, at, restores_, child_)) << program_->log();
    ASSERT_TRUE(child_) << "the export ended before the test could go on";
  }

  const testkit::TemporaryDirectory home_;
  const Path restores_ = home_.path() / "restores";
  // Killed and reaped, if still running, before the home goes.
  std::optional<DesktopProgram> program_;
  std::optional<pid_t> child_;

 private:
  static inline ControlPlaces* places_ = nullptr;
};

class RealProgram : public RealProgramTest, public testing::WithParamInterface<Ending> {};

TEST_P(RealProgram, ARestoreUnderWayEndsWithTheProgram) {
  const Ending ending = GetParam();
  ASSERT_NO_FATAL_FAILURE(startARestore());
  ASSERT_FALSE(std::filesystem::exists(restores_ / "Vorlaken Recovered"))
      << "the export ended before the signal";

  ASSERT_EQ(::kill(program_->pid(), ending.signalNumber), 0);
  const std::optional<int> status = program_->awaitEnd();
  ASSERT_TRUE(status) << program_->log();
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == ending.signalNumber)
      << "wait status " << *status;
  if (ending.handled) {
    // The program ended its child and waited for it: the child was never handed on, and
    // nothing is left by the time the program has gone.
    EXPECT_EQ(statusOf(*child_), std::nullopt) << "the program left its child behind";
    EXPECT_THAT(stagingIn(restores_), testing::IsEmpty());
  }
  // A child left behind ends too, and removes its staging directory first.
  EXPECT_TRUE(eventually([&] { return hasEnded(*child_) && stagingIn(restores_).empty(); },
                         endingDeadline));
  EXPECT_THAT(testkit::directoryNames(restores_), testing::IsEmpty());
  reapIfLeftHere(*child_);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, RealProgram,
    testing::Values(Ending{"SIGTERM", SIGTERM, true}, Ending{"SIGINT", SIGINT, true},
                    Ending{"SIGHUP", SIGHUP, true}, Ending{"SIGKILL", SIGKILL, false}),
    [](const testing::TestParamInfo<Ending>& each) { return std::string(each.param.name); });

// A file system mounted over `directory` whose server never answers, as a network share whose
// server went away: every call that reaches it waits until the mount goes, which its destructor
// brings about. Mounting takes the right to mount (root, or a user namespace's root); without it
// nothing is mounted.
class UnansweringMount {
 public:
  explicit UnansweringMount(Path directory) : directory_(std::move(directory)) {
    server_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (server_ < 0) {
      return;
    }
    // This process holds the connection's only descriptor and reads nothing from it.
    const std::string options = "fd=" + std::to_string(server_) +
                                ",rootmode=40000,user_id=" + std::to_string(::geteuid()) +
                                ",group_id=" + std::to_string(::getegid());
    mounted_ = ::mount("unanswering", directory_.c_str(), "fuse", MS_NOSUID | MS_NODEV,
                       options.c_str()) == 0;
  }
  UnansweringMount(const UnansweringMount&) = delete;
  UnansweringMount& operator=(const UnansweringMount&) = delete;
  ~UnansweringMount() {
    if (mounted_) {
      ::umount2(directory_.c_str(), MNT_DETACH);
    }
    if (server_ >= 0) {
      // The connection goes with its last descriptor: every call still waiting on it fails.
      ::close(server_);
    }
  }

  bool mounted() const noexcept { return mounted_; }

 private:
  Path directory_;
  int server_ = -1;
  bool mounted_ = false;
};

// The destination's folder stops answering while a restore runs (a network share or a USB disk
// gone): told to end, the program kills its child, which is stuck there, after the grace period,
// and its removal of the staging folder the child left is stuck there too. The program still
// ends, by the signal it was sent, and leaves no child running: a killed child that takes longer
// to end than the program waits for it (a busy machine) is left for its new parent to reap.
TEST_F(RealProgram, ADestinationThatStopsAnsweringDoesNotKeepTheProgram) {
  ASSERT_NO_FATAL_FAILURE(startARestore());

  // From here on this test must not touch `restores_` itself until the mount has gone.
  const UnansweringMount gone(restores_);
  if (!gone.mounted()) {
    GTEST_SKIP() << "no right to mount a file system here";
  }
  ASSERT_EQ(::kill(program_->pid(), SIGTERM), 0);
  const std::optional<int> status = program_->awaitEnd();
  ASSERT_TRUE(status) << "the program did not end; " << program_->log();
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "wait status " << *status;
  EXPECT_TRUE(eventually([&] { return hasEnded(*child_); }, endingDeadline))
      << "the program left its child behind";
  reapIfLeftHere(*child_);
}

// The backup drive starts to fail while a restore reads from it, and holds its reads in the
// kernel for minutes. Told to end (its window closed, a logout), the program kills its child once
// the grace period has passed, but a child held in a read can not end before the read returns. It
// never runs again, though: the program does not wait for it, removes the staging folder the
// child reported, full of decrypted photos, and ends, by the signal it was sent.
TEST_F(RealProgram, ABackupDriveThatHoldsItsReadsLeavesNoDecryptedPhotos) {
  const testkit::TemporaryDirectory work;
  const testkit::FailingDrive drive(FAILING_DRIVE_PATH, package().parent_path(), work.path());
  if (!drive.mounted()) {
    GTEST_SKIP() << "no failing drive: it takes root and /dev/fuse";
  }
  ASSERT_NO_FATAL_FAILURE(startARestore(drive.mountPoint() / package().filename()));
  drive.holdReads();
  ASSERT_TRUE(eventually([&] { return drive.aReadIsHeld(); }))
      << "the restore read nothing more; " << program_->log();
  ASSERT_FALSE(std::filesystem::exists(restores_ / "Vorlaken Recovered"))
      << "the export ended before the drive failed";
  ASSERT_THAT(stagingIn(restores_), testing::SizeIs(1));

  ASSERT_EQ(::kill(program_->pid(), SIGTERM), 0);
  const std::optional<int> status = program_->awaitEnd();
  ASSERT_TRUE(status) << "the program did not end; " << program_->log();
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "wait status " << *status;
  EXPECT_THAT(stagingIn(restores_), testing::IsEmpty()) << "decrypted files were left behind";
  EXPECT_FALSE(hasEnded(*child_)) << "the child was not held in its read after all";

  // Once the drive answers again, the killed child ends, where the program left it.
  drive.releaseReads();
  EXPECT_TRUE(eventually([&] { return hasEnded(*child_); }, endingDeadline));
  reapIfLeftHere(*child_);
  EXPECT_THAT(testkit::directoryNames(restores_), testing::IsEmpty());
}

// A restore onto a drive reached through FUSE (exFAT on a USB disk, an SFTP share) whose drive
// stops answering once decrypted photos lie in the staging folder, as the program is told to end
// (its window closed, a logout). The program kills its child once the grace period has passed, and
// its own removal of the staging folder waits on the drive until the program gives up on it and
// ends, by the signal it was sent, leaving the killed child to wait on the drive. Though no
// window is left then, once the drive answers again nothing of the restore stays there.
class RealProgramOnADrive : public RealProgramTest,
                            public testing::WithParamInterface<testkit::DriveKind> {};

TEST_P(RealProgramOnADrive, StoppingToAnswerAsTheProgramEndsLeavesNoDecryptedPhotos) {
  const testkit::TemporaryDirectory work;
  const testkit::MountedDrive drive(GetParam(), work.path(), restores_);
  if (!drive.mounted()) {
    GTEST_SKIP() << "mounting " << testkit::nameOf(GetParam())
                 << " takes root, a loop device and /dev/fuse";
  }
  ASSERT_NO_FATAL_FAILURE(startARestore());
  ASSERT_TRUE(eventually([&] {
    return stagingIn(restores_).size() == 1 && fillingStagingFolder(restores_, {});
  })) << program_->log();
  ASSERT_FALSE(std::filesystem::exists(restores_ / "Vorlaken Recovered"))
      << "the export ended before the drive stopped answering";

  // From here on this test must not touch `restores_` itself until the drive answers again.
  ASSERT_TRUE(drive.stopAnswering());
  ASSERT_EQ(::kill(program_->pid(), SIGTERM), 0);
  const std::optional<int> status = program_->awaitEnd();
  ASSERT_TRUE(status) << "the program did not end; " << program_->log();
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "wait status " << *status;
  drive.answerAgain();

  EXPECT_TRUE(eventually([&] { return stagingIn(restores_).empty(); }, leftoverDeadline))
      << "decrypted files were left behind";
  EXPECT_THAT(testkit::directoryNames(restores_), testing::IsEmpty());
  EXPECT_TRUE(eventually([&] { return hasEnded(*child_); }, endingDeadline));
  reapIfLeftHere(*child_);
}

INSTANTIATE_TEST_SUITE_P(Drives, RealProgramOnADrive,
                         testing::Values(testkit::DriveKind::exfat, testkit::DriveKind::sftp),
                         [](const testing::TestParamInfo<testkit::DriveKind>& each) {
                           return each.param == testkit::DriveKind::exfat ? std::string("exFAT")
                                                                          : std::string("SFTP");
                         });

// A package whose name is not valid UTF-8, as a file system may hold one from an older system,
// named as the program's argument: the program opens it with the bytes it was given, checks it
// and restores it.
TEST(ProgramArguments, APackageNamedInBytesThatAreNotUTF8IsOpened) {
  const testkit::TemporaryDirectory packages;
  // "Straße" in Latin-1: the 0xDF alone is no UTF-8.
  nlohmann::json description = nlohmann::json::parse(R"({
    "seed": "desktop-program-argument",
    "items": [{"id": "beach", "resources": [{"id": "beach.jpg", "size": 4000}]}],
    "snapshots": [{"id": "current"}]
  })");
  description["passphrase"] = testPassphrase;
  const Path package = testkit::writeTestPackage(
                           description, packages.path() / (std::string("Stra\xDF") + "e.vorlaken"))
                           .packageURL;
  const ControlPlaces at = placesInTheSameWindow(package);
  ASSERT_FALSE(HasFailure());
  const testkit::TemporaryDirectory home;
  const Path restores = home.path() / "restores";
  std::filesystem::create_directory(restores);
  DesktopProgram program(home.path(), onPackage(package), {}, builtDesktopProgram(), restores);
  ASSERT_GT(program.pid(), 0);
  const std::string window = windowOf(program);
  ASSERT_FALSE(window.empty()) << program.log();
  std::optional<pid_t> child;
  ASSERT_TRUE(startTheRestore(program, window, at, restores, child)) << program.log();
  const Path destination = restores / "Vorlaken Recovered";
  // The restore is published by one rename: the destination appears whole.
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(destination); })) << program.log();
  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  EXPECT_TRUE(program.awaitEnd()) << program.log();
}

// The typed credential lives in the program's memory: a crash must not write it into a core
// file, nor may another process of the user read it.
TEST(ProgramProcess, KeepsItsMemoryOutOfCoreDumps) {
  const testkit::TemporaryDirectory home;
  DesktopProgram program(home.path(), {});
  ASSERT_GT(program.pid(), 0);
  ASSERT_FALSE(windowOf(program).empty()) << program.log();
  EXPECT_FALSE(testkit::processMemoryIsOpenToItsUser(program.pid()));
  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  EXPECT_TRUE(program.awaitEnd()) << program.log();
}

// Some launchers and services start programs with SIGCHLD ignored, which exec keeps; the kernel
// then reaps children itself, and a run whose child can not be waited for fails. `env` sets the
// disposition between the test's default ones and the program's exec.
TEST(ProgramProcess, RunsItsCommandLineWhenStartedWithChildSignalsIgnored) {
  const testkit::TemporaryDirectory home;
  DesktopProgram program(home.path(),
                         {"--ignore-signal=CHLD", builtDesktopProgram().string(), "--self-test"},
                         {"QT_QPA_PLATFORM=offscreen"}, "/usr/bin/env");
  ASSERT_GT(program.pid(), 0);
  const std::optional<int> status = program.awaitEnd();
  ASSERT_TRUE(status) << "the program did not end; " << program.log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  EXPECT_EQ(program.log(), "Vorlaken recovery self-test passed for com.vorlaken.backup.v1.\n");
}

// Started with the signals it waits for blocked (a mask that exec keeps, as a launcher or a
// service may leave it), the program still ends on SIGTERM, as a logout sends it, by that signal.
TEST(ProgramProcess, EndsOnSIGTERMWhenStartedWithItBlocked) {
  const testkit::TemporaryDirectory home;
  DesktopProgram program(home.path(),
                         {"--block-signal=TERM", "--block-signal=INT", "--block-signal=HUP",
                          "--block-signal=CHLD", builtDesktopProgram().string()},
                         {}, "/usr/bin/env");
  ASSERT_GT(program.pid(), 0);
  ASSERT_FALSE(windowOf(program).empty()) << program.log();
  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  const std::optional<int> status = program.awaitEnd();
  ASSERT_TRUE(status) << "the program did not end; " << program.log();
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "wait status " << *status;
}

// `path` as one single-quoted word of a /bin/sh script.
std::string shellWord(const Path& path) {
  std::string quoted = "'";
  for (const char c : path.string()) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// A bundle of the desktop program in `directory` whose `vorlaken-recovery` does not end on
// SIGTERM, as one blocked on a dead network or USB mount: the program itself (a hard link, or a
// copy where the build is on another file system), its string tables, and in the place of the
// command line a script that notes the signal in `asked` and goes on. It notes in `ready` that it
// listens.
Path bundleWithAStuckChild(const Path& directory, const Path& ready, const Path& asked) {
  const Path built = Path(VORLAKEN_RECOVERY_APP_PATH).parent_path();
  const Path bundle = directory / "bundle";
  const Path bin = bundle / "resources" / "bin";
  std::filesystem::create_directories(bin);
  const Path program = bundle / "vorlaken-recovery-app";
  std::error_code linked;
  std::filesystem::create_hard_link(VORLAKEN_RECOVERY_APP_PATH, program, linked);
  if (linked) {
    std::filesystem::copy_file(VORLAKEN_RECOVERY_APP_PATH, program);
  }
  std::filesystem::copy(built / "resources" / "VorlakenCore_VorlakenLocalization.bundle",
                        bundle / "resources" / "VorlakenCore_VorlakenLocalization.bundle",
                        std::filesystem::copy_options::recursive);
  std::ofstream(bin / "vorlaken-recovery")
      << "#!/bin/sh\ntrap 'touch " << shellWord(asked) << "' TERM\ntouch " << shellWord(ready)
      << "\nwhile :; do sleep 0.05; done\n";
  // The bridge hands the credential only to a program, and reads string tables only from
  // folders, that no one else can replace, whatever the umask made of the copies.
  for (const Path& path :
       {directory, bundle, bundle / "resources", bin, bin / "vorlaken-recovery"}) {
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(bundle / "resources")) {
    std::filesystem::permissions(
        entry.path(), std::filesystem::perms::group_write | std::filesystem::perms::others_write,
        std::filesystem::perm_options::remove);
  }
  return program;
}

// A child that does not end on SIGTERM must not keep the program, or itself, alive: told to end,
// the program asks its child to terminate, kills it when the grace period has passed, waits for
// it, and ends by the signal it was sent.
TEST(StuckChild, TheProgramAndItsChildEndOnASignal) {
  const testkit::TemporaryDirectory home;
  const Path ready = home.path() / "ready";
  const Path asked = home.path() / "asked";
  const Path program = bundleWithAStuckChild(home.path() / "app", ready, asked);
  // The script reads nothing of it; a directory with the right name is a package to the window.
  const Path package = home.path() / "Large Library.vorlaken";
  std::filesystem::create_directory(package);
  const ControlPlaces at = placesInTheSameWindow(package, /*throughTheInspection=*/false);
  ASSERT_FALSE(HasFailure());
  // A child the program leaves behind is handed to this test, which kills it on every way out.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::optional<pid_t> child;
  struct Orphans {
    const std::optional<pid_t>& child;
    ~Orphans() {
      if (const std::optional<ProcessStatus> left = child ? statusOf(*child) : std::nullopt;
          left && left->parent == ::getpid()) {
        ::kill(*child, SIGKILL);
        ::waitpid(*child, nullptr, 0);
      }
      ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
  } orphans{child};

  DesktopProgram desktop(home.path(), onPackage(package), {}, program);
  ASSERT_GT(desktop.pid(), 0);
  std::string window;
  ASSERT_TRUE(eventually([&] {
    const std::vector<std::string> windows = windowsOf(desktop.pid());
    window = windows.empty() ? "" : windows.front();
    return !window.empty();
  })) << desktop.log();
  ASSERT_TRUE(click(window, at.credentialField));
  ASSERT_TRUE(xdotool({"type", "--delay", "5", testPassphrase}));
  ASSERT_TRUE(click(window, at.inspectButton));
  ASSERT_TRUE(eventually([&] {
    child = childOf(desktop.pid());
    return child && std::filesystem::exists(ready);
  })) << desktop.log();

  ASSERT_EQ(::kill(desktop.pid(), SIGTERM), 0);
  const std::optional<int> status = desktop.awaitEnd();
  ASSERT_TRUE(status) << "the program did not end; " << desktop.log();
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "wait status " << *status;
  EXPECT_TRUE(std::filesystem::exists(asked)) << "the child was not asked to terminate first";
  // Killed and reaped by the program itself: never handed on to this test.
  EXPECT_FALSE(statusOf(*child).has_value()) << "the program left its child behind";
}

// The number after "<name>" in `text`, a line of "<name>=<number>" as xdotool's --shell prints
// or "<name>: <number> by <number>" as xprop prints; -1 without one.
int numberAfter(const std::string& text, const std::string& name) {
  const std::size_t at = text.find(name);
  if (at == std::string::npos) {
    return -1;
  }
  const std::size_t digits = text.find_first_of("-0123456789", at + name.size());
  return digits == std::string::npos ? -1 : std::stoi(text.substr(digits));
}

struct FirstScreen {
  const char* name;
  // In the screen's pixels.
  QSize screen;
  const char* scaleFactor;
  // Where the window has room for its design's size, it has that size exactly.
  std::optional<QSize> exactSize;

  friend void PrintTo(const FirstScreen& each, std::ostream* out) { *out << each.name; }
};

class FirstWindow : public testing::TestWithParam<FirstScreen> {};

// The window as the program first opens it, on an X server with a screen of the case's size and
// the program at the case's scale, measured through the server in the screen's pixels. No window
// manager runs there, so the window has no frame of its own: its rectangle is all there is to
// measure (how a frame is counted in is placeRecoveryWindow()'s own test).
TEST_P(FirstWindow, OpensInsideTheScreen) {
  const FirstScreen& screen = GetParam();
  const PrivateXServer server(screen.screen);
  ASSERT_FALSE(server.display().empty()) << "no X server";
  const std::vector<std::string> onServer = onDisplay(server.display());
  const testkit::TemporaryDirectory home;
  DesktopProgram program(
      home.path(), {},
      {"DISPLAY=" + server.display(), std::string("QT_SCALE_FACTOR=") + screen.scaleFactor});
  ASSERT_GT(program.pid(), 0);
  std::string window;
  // A program that could not start ends at once; the wait ends with it.
  eventually([&] {
    const std::vector<std::string> windows = windowsOf(program.pid(), server.display());
    window = windows.empty() ? "" : windows.front();
    return !window.empty() || hasEnded(program.pid());
  });
  ASSERT_FALSE(window.empty()) << program.log();

  const std::string geometry =
      commandOutput({"xdotool", "getwindowgeometry", "--shell", window}, onServer).value_or("");
  const QRect placed(numberAfter(geometry, "X="), numberAfter(geometry, "Y="),
                     numberAfter(geometry, "WIDTH="), numberAfter(geometry, "HEIGHT="));
  EXPECT_TRUE(QRect(QPoint(), screen.screen).contains(placed))
      << placed.x() << "," << placed.y() << " " << placed.width() << "x" << placed.height();
  if (screen.exactSize) {
    EXPECT_EQ(placed.size(), *screen.exactSize);
  }
  // The smallest size the program lets a window manager make it fits on the screen too.
  const std::string hints =
      commandOutput({"xprop", "-id", window, "WM_NORMAL_HINTS"}, onServer).value_or("");
  const std::size_t minimum = hints.find("minimum size:");
  ASSERT_NE(minimum, std::string::npos) << hints;
  const int minimumWidth = numberAfter(hints, "minimum size:");
  const int minimumHeight = numberAfter(hints.substr(minimum), " by ");
  EXPECT_GT(minimumWidth, 0);
  EXPECT_GT(minimumHeight, 0);
  EXPECT_LE(minimumWidth, screen.screen.width());
  EXPECT_LE(minimumHeight, screen.screen.height());

  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  EXPECT_TRUE(program.awaitEnd()) << program.log();
}

INSTANTIATE_TEST_SUITE_P(
    Screens, FirstWindow,
    testing::Values(FirstScreen{"Laptop1280x720", {1280, 720}, "1", std::nullopt},
                    FirstScreen{"Laptop1366x768Scaled125", {1366, 768}, "1.25", std::nullopt},
                    FirstScreen{"Desktop1600x1200", {1600, 1200}, "1", QSize(980, 720)}),
    [](const testing::TestParamInfo<FirstScreen>& each) { return std::string(each.param.name); });

// A session bus of the test's own with the accessibility bus on it, as a desktop session starts
// one for its screen reader, and a listener there that records every event it receives, as a
// screen reader would hear them. Every process it started ends when it goes.
class AccessibilityBus {
 public:
  // With `keptUnder`, the listener keeps keys as a screen reader keeps its commands: from the
  // press of a key of one of these X keysyms to its release, and the program never gets them back.
  explicit AccessibilityBus(const Path& directory, const std::vector<std::uint32_t>& keptUnder = {})
      : directory_(directory) {
    std::filesystem::create_directories(directory_ / "runtime");
    std::filesystem::permissions(directory_ / "runtime", std::filesystem::perms::owner_all);
    address_ = "unix:path=" + dbusAddressValue(directory_ / "bus");
    environment_ = {"DBUS_SESSION_BUS_ADDRESS=" + address_,
                    "XDG_RUNTIME_DIR=" + (directory_ / "runtime").string(),
                    "HOME=" + directory_.string(), "GSETTINGS_BACKEND=memory"};
    start({"dbus-daemon", "--session", "--nofork", "--address=" + address_}, "session-bus");
    if (!answers({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                  "org.freedesktop.DBus.ListNames"})) {
      return;
    }
    // It starts the accessibility bus, and the registry of listeners on it, when first asked.
    start({"/usr/libexec/at-spi-bus-launcher"}, "launcher");
    if (!answers({"--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"})) {
      return;
    }
    std::vector<std::string> listener = {"/usr/bin/python3", VORLAKEN_ACCESSIBILITY_LISTENER};
    if (!keptUnder.empty()) {
      std::string keysyms;
      for (const std::uint32_t keysym : keptUnder) {
        keysyms += (keysyms.empty() ? "" : ",") + std::to_string(keysym);
      }
      listener.insert(listener.end(), {"--keep-under", keysyms});
    }
    listener.push_back(events().string());
    start(listener, "listener");
    ready_ = eventually([this] { return !received().empty(); }, journeyDeadline);
  }
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;
  ~AccessibilityBus() {
    // Newest first: the listener, then the buses with what they started in their groups.
    for (auto process = started_.rbegin(); process != started_.rend(); ++process) {
      ::kill(-*process, SIGTERM);
      ::waitpid(*process, nullptr, 0);
    }
  }

  bool ready() const noexcept { return ready_; }
  const std::string& address() const noexcept { return address_; }

  // Every event the listener has written so far; the first says that it is ready.
  std::vector<nlohmann::json> received() const {
    std::vector<nlohmann::json> events;
    std::ifstream file(this->events());
    for (std::string line; std::getline(file, line);) {
      // A line still being written is read again next time.
      if (nlohmann::json event = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
          !event.is_discarded()) {
        events.push_back(std::move(event));
      }
    }
    return events;
  }

  // The program's window as a screen reader finds it on the bus now: whether it is active, and
  // its focused objects as "<role>: <name>". Nothing while no such window is there.
  struct Window {
    bool active = false;
    std::vector<std::string> focused;
  };
  std::optional<Window> window(const std::string& title = "Vorlaken Recovery") const {
    const std::optional<std::string> output = commandOutput(
        {"/usr/bin/python3", VORLAKEN_ACCESSIBILITY_LISTENER, "--state"}, environment_);
    const nlohmann::json windows =
        nlohmann::json::parse(output.value_or(""), nullptr, /*allow_exceptions=*/false);
    if (!windows.is_array()) {
      return std::nullopt;
    }
    for (const nlohmann::json& each : windows) {
      if (each.value("window", "") != title) {
        continue;
      }
      Window found;
      found.active = each.value("active", false);
      for (const nlohmann::json& object : each.value("focused", nlohmann::json::array())) {
        found.focused.push_back(object.value("role", "") + ": " + object.value("name", ""));
      }
      return found;
    }
    return std::nullopt;
  }

  // Where on the screen `object` ("<role>: <name>") shows now, as the program tells the bus;
  // nothing while it is not there.
  std::optional<QRect> extentsOf(const std::string& object) const {
    const nlohmann::json box = nlohmann::json::parse(
        commandOutput({"/usr/bin/python3", VORLAKEN_ACCESSIBILITY_LISTENER, "--extents", object},
                      environment_)
            .value_or(""),
        nullptr, /*allow_exceptions=*/false);
    if (!box.is_array() || box.size() != 4 ||
        !std::all_of(box.begin(), box.end(),
                     [](const nlohmann::json& each) { return each.is_number_integer(); })) {
      return std::nullopt;
    }
    return QRect(box[0].get<int>(), box[1].get<int>(), box[2].get<int>(), box[3].get<int>());
  }

  // Whether the program's window is active on the bus with `object` ("<role>: <name>") focused.
  bool focusedOn(const std::string& object) const {
    const std::optional<Window> found = window();
    return found && found->active &&
           std::find(found->focused.begin(), found->focused.end(), object) != found->focused.end();
  }

  // Every key the listener heard, pressed or released, in order, as the listener wrote it.
  std::vector<nlohmann::json> keystrokes() const {
    std::vector<nlohmann::json> keys = received();
    std::erase_if(
        keys, [](const nlohmann::json& event) { return event.value("type", "") != "keystroke"; });
    return keys;
  }
  // The text of every key the listener heard pressed, in order.
  std::vector<std::string> keysPressed() const {
    std::vector<std::string> keys;
    for (const nlohmann::json& key : keystrokes()) {
      if (key.value("pressed", false)) {
        keys.push_back(key.value("text", ""));
      }
    }
    return keys;
  }

  std::string logs() const {
    std::string text;
    for (const char* name : {"session-bus", "launcher", "listener"}) {
      std::ifstream file(directory_ / (std::string(name) + ".log"));
      text += std::string(name) + ": " + std::string(std::istreambuf_iterator<char>(file), {});
    }
    return text;
  }

 private:
  Path events() const { return directory_ / "events.jsonl"; }

  // Starts `command` in a process group of its own, with its output in `<name>.log`.
  void start(std::vector<std::string> command, const std::string& name) {
    std::vector<std::string> environment = environmentWith(environment_);
    const Path log = directory_ / (name + ".log");
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    const std::vector<char*> argv = nullTerminated(command);
    const std::vector<char*> envp = nullTerminated(environment);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) == 0) {
      started_.push_back(pid);
    }
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
  }

  // Whether a method call on the session bus is answered, within the deadline.
  bool answers(const std::vector<std::string>& call) const {
    std::vector<std::string> command = {"dbus-send", "--bus=" + address_, "--print-reply",
                                        "--type=method_call"};
    command.insert(command.end(), call.begin(), call.end());
    return eventually([&] { return commandOutput(command).has_value(); }, journeyDeadline);
  }

  Path directory_;
  std::string address_;
  std::vector<std::string> environment_;
  std::vector<pid_t> started_;
  bool ready_ = false;
};

// What a screen reader receives while a person types the credential, deletes a character of it
// and sends it: for each key, a mask character, and at the send, the masks the emptied field
// held; no character of the credential itself, in any event, name or description.
TEST(ScreenReaderOnTheBus, ReceivesOnlyMasksOfTheCredential) {
  const testkit::TemporaryDirectory home;
  const AccessibilityBus bus(home.path() / "accessibility");
  ASSERT_TRUE(bus.ready()) << bus.logs();
  const Path& packageURL = largeLibraryPackage();
  const ControlPlaces at = placesInTheSameWindow(packageURL, /*throughTheInspection=*/false);
  ASSERT_FALSE(testing::Test::HasFailure());
  DesktopProgram program(home.path() / "program", onPackage(packageURL),
                         {"DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                          // As when a screen reader runs: Qt then offers its controls on the bus.
                          "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "GSETTINGS_BACKEND=memory"});
  ASSERT_GT(program.pid(), 0);
  const std::string window = windowOf(program);
  ASSERT_FALSE(window.empty()) << program.log();

  // Not the package's passphrase: its refusal comes quickly, after the field has been emptied.
  const std::string typed = "harbour lantern wrong";
  const std::string sent = typed.substr(0, typed.size() - 1);
  ASSERT_TRUE(click(window, at.credentialField));
  ASSERT_TRUE(xdotool({"type", "--delay", "20", typed}));
  ASSERT_TRUE(xdotool({"key", "BackSpace"}));
  ASSERT_TRUE(xdotool({"key", "Return"}));

  const auto fromTheField = [](const nlohmann::json& event) {
    return event.value("role", "") == "password text" &&
           event.value("type", "").starts_with("object:text-changed:");
  };
  const auto emptied = [&](const nlohmann::json& event) {
    return fromTheField(event) && event.value("type", "") == "object:text-changed:delete" &&
           event.value("detail2", 0) == static_cast<int>(sent.size());
  };
  std::vector<nlohmann::json> events;
  ASSERT_TRUE(eventually([&] {
    events = bus.received();
    return std::any_of(events.begin(), events.end(), emptied);
  })) << "the field's emptying never reached the bus:\n"
      << program.log() << bus.logs();

  const std::string mask = "\u25CF";
  std::size_t typedKeys = 0;
  for (const nlohmann::json& event : events) {
    SCOPED_TRACE(event.dump());
    for (const char* key : {"text", "name", "description"}) {
      const std::string value = event.value(key, "");
      for (const char* word : {"harbour", "lantern", "wrong"}) {
        EXPECT_THAT(value, testing::Not(testing::HasSubstr(word)));
      }
    }
    if (!fromTheField(event)) {
      continue;
    }
    const std::string text = event.value("text", "");
    std::string masks;
    for (int each = 0; each < event.value("detail2", 0); ++each) {
      masks += mask;
    }
    EXPECT_EQ(text, masks);
    if (event.value("type", "") == "object:text-changed:insert" && event.value("detail2", 0) == 1) {
      ++typedKeys;
    }
  }
  // Each key was heard, as a mask.
  EXPECT_EQ(typedKeys, typed.size());
}

// A small package with both ways to unlock it, and a second one like it, written once.
const testkit::TestPackage& smallPackage(int which = 0) {
  static testkit::TemporaryDirectory* const directory = new testkit::TemporaryDirectory();
  static const std::array<std::unique_ptr<testkit::TestPackage>, 2> packages = [] {
    std::array<std::unique_ptr<testkit::TestPackage>, 2> written;
    for (std::size_t index = 0; index < written.size(); ++index) {
      const std::string name = index == 0 ? "Family Photos" : "Holiday Photos";
      written[index] = std::make_unique<testkit::TestPackage>(testkit::writeTestPackage(
          {{"seed", "screen-reader-" + std::to_string(index)},
           {"passphrase", testPassphrase},
           {"recoveryKey", true},
           {"items",
            {{{"id", "beach"},
              {"originalFilename", "IMG_0001.JPG"},
              {"resources", {{{"id", "beach.jpg"}, {"size", std::uint64_t{4000}}}}}}}},
           {"snapshots", {{{"id", "current"}}}}},
          directory->path() / (name + ".vorlaken")));
    }
    return written;
  }();
  return *packages.at(static_cast<std::size_t>(which));
}

// The environment of a program that a screen reader follows on `bus`.
std::vector<std::string> followedOn(const AccessibilityBus& bus) {
  return {"DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1",
          "GSETTINGS_BACKEND=memory"};
}

// Whether `key`, as a key listener on the bus hears it, is a character: any that the program
// sends with the character it types (one code point, which may take two UTF-16 units) as its
// text, a space as "space".
bool isTypedCharacter(const std::string& key) {
  const QList<uint> characters = QString::fromStdString(key).toUcs4();
  return key == "space" ||
         (characters.size() == 1 && (QChar::isPrint(characters.front()) ||
                                     QChar::category(characters.front()) == QChar::Other_Format));
}

struct Credential {
  const char* name;
  bool recoveryKey;

  friend void PrintTo(const Credential& credential, std::ostream* out) { *out << credential.name; }
};

class CredentialOnTheBus : public testing::TestWithParam<Credential> {};

// A program that registers a key listener on the accessibility bus (a screen reader among them)
// hears none of the characters typed into the credential field, and the credential still unlocks
// the backup; the keys that type nothing reach it as before.
TEST_P(CredentialOnTheBus, NoTypedCharacterReachesAKeyListener) {
  const testkit::TemporaryDirectory home;
  const AccessibilityBus bus(home.path() / "accessibility");
  ASSERT_TRUE(bus.ready()) << bus.logs();
  const testkit::TestPackage& package = smallPackage();
  DesktopProgram program(home.path() / "program", onPackage(package.packageURL), followedOn(bus));
  ASSERT_GT(program.pid(), 0);
  ASSERT_FALSE(windowOf(program).empty()) << program.log();
  const std::string field = "password text: Enter the backup passphrase";
  ASSERT_TRUE(eventually([&] { return bus.focusedOn(field); })) << program.log() << bus.logs();

  std::string typed = testPassphrase;
  if (GetParam().recoveryKey) {
    // By keys: back to the way to unlock, the next one, and into the field again.
    ASSERT_TRUE(xdotool({"key", "shift+Tab", "Right", "Tab"}));
    ASSERT_TRUE(eventually([&] {
      const auto window = bus.window();
      return window && window->active && !window->focused.empty() &&
             window->focused.front().starts_with("password text: ") &&
             window->focused.front() != field;
    })) << program.log();
    const SecretBytes& words = *package.recoveryKeyPhrase;
    typed.assign(words.begin(), words.end());
  }
  ASSERT_TRUE(xdotool({"type", "--delay", "5", typed}));
  ASSERT_TRUE(xdotool({"key", "Return"}));
  EXPECT_TRUE(eventually([&] { return bus.focusedOn("push button: Restore"); }))
      << "the typed credential did not unlock the backup\n"
      << program.log();

  const std::vector<std::string> keys = bus.keysPressed();
  EXPECT_THAT(keys, testing::Contains("Return"));
  for (const std::string& key : keys) {
    EXPECT_FALSE(isTypedCharacter(key)) << key;
  }
}

INSTANTIATE_TEST_SUITE_P(Factors, CredentialOnTheBus,
                         testing::Values(Credential{"Passphrase", false},
                                         Credential{"RecoveryKey", true}),
                         [](const testing::TestParamInfo<Credential>& each) {
                           return std::string(each.param.name);
                         });

// openbox on the X server of `display`, as a desktop session's window manager; stopped when the
// object goes.
class WindowManager {
 public:
  WindowManager(const std::string& display, const Path& home) : display_(display) {
    std::filesystem::create_directories(home);
    std::vector<std::string> command = {"openbox"};
    std::vector<std::string> environment =
        environmentWith({"DISPLAY=" + display, "HOME=" + home.string(),
                         "XDG_CONFIG_HOME=" + (home / "config").string(),
                         "XDG_CACHE_HOME=" + (home / "cache").string()});
    const std::vector<char*> argv = nullTerminated(command);
    const std::vector<char*> envp = nullTerminated(environment);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    ::posix_spawn_file_actions_destroy(&actions);
    // Managing once it names itself on the root window.
    ready_ = pid_ > 0 && eventually([&] {
               return commandOutput({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"},
                                    {"DISPLAY=" + display})
                          .value_or("")
                          .find("window id") != std::string::npos;
             });
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  ~WindowManager() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool ready() const noexcept { return ready_; }

 private:
  std::string display_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Whether a file panel of the program of process `pid`, beside its `window`, has the keyboard focus
// on the X server of `display`.
bool aPanelHasTheFocus(pid_t pid, const std::string& window, const std::string& display) {
  const std::vector<std::string> windows = windowsOf(pid, display);
  const std::string focused = focusedWindow(display);
  return windows.size() == 2 && focused != window &&
         std::find(windows.begin(), windows.end(), focused) != windows.end();
}

// A way of typing the credential that takes more than one key at a time, or keys no keyboard has.
struct KeysAsTyped {
  std::string name;
  // The package's passphrase, which the keys type.
  const char* passphrase;
  // A shell command that changes the X server's keymap before the program starts, or none.
  std::string keymap;
  // Where the passphrase is typed: the X server of `display`, into `window` of the program of
  // process `program`, whose credential field has the focus, with its controls at `at`, and which
  // a screen reader follows on `bus`.
  struct Keyboard {
    std::string display;
    std::string window;
    pid_t program;
    ControlPlaces at;
    const AccessibilityBus& bus;
  };
  // Types the passphrase.
  std::function<bool(const Keyboard& keyboard)> type;
  // What a key listener hears as a character: a screen reader's commands. (Every key pressed
  // under the screen reader's modifier below is one.)
  std::vector<std::string> commands;
  // The X keysyms of the keys that the listener takes as a screen reader's modifier, keeping them
  // and every key pressed under them, as Orca does; none: it keeps no key.
  std::vector<std::uint32_t> screenReaderModifiers = {};
  // The keys are typed under a window manager, which gives the program's window the keyboard back
  // once a panel has gone.
  bool underAWindowManager = false;
  // Keys, by the text the listener hears, whose release it may hear without their press: one whose
  // press the window manager took (the Tab of Alt+Tab) comes up in the window that has the
  // keyboard by then, and, as no key of typing, on the bus, so that no listener keeps it down.
  std::vector<std::string> releasedUnpressed = {};

  friend void PrintTo(const KeysAsTyped& keys, std::ostream* out) { *out << keys.name; }
};

class KeysOnTheBus : public testing::TestWithParam<KeysAsTyped> {};

// Whether the X keysym `keysym` is a dead key's.
bool isDeadKey(std::uint32_t keysym) {
  std::array<char, 64> name{};
  return xkb_keysym_get_name(keysym, name.data(), name.size()) > 0 &&
         std::string_view(name.data()).starts_with("dead_");
}

// Whatever the way the keys come (a roll-over under Caps Lock, the screen reader's modifier let go
// in another window, during another client's grab or under another name, a character an
// auto-typing tool puts on a spare key, a Tab pressed before the last letter came up, a dead key),
// every character reaches the field and the credential unlocks the backup. A key listener hears
// no part of the typing: no character pressed and no dead key, and no release of a key whose press
// it did not hear, as that of a key that typed. A screen reader's command, an accent among its
// keys, is never typed: the listener hears its keys.
TEST_P(KeysOnTheBus, TypeTheCredentialAndNothingElse) {
  const testkit::TemporaryDirectory home;
  const PrivateXServer server(QSize(1280, 1024));
  ASSERT_FALSE(server.display().empty());
  const std::string display = server.display();
  if (!GetParam().keymap.empty()) {
    ASSERT_TRUE(commandOutput({"sh", "-c", GetParam().keymap}, onDisplay(display)));
  }
  std::optional<WindowManager> manager;
  if (GetParam().underAWindowManager) {
    manager.emplace(display, home.path() / "openbox");
    ASSERT_TRUE(manager->ready());
  }
  const AccessibilityBus bus(home.path() / "accessibility", GetParam().screenReaderModifiers);
  ASSERT_TRUE(bus.ready()) << bus.logs();
  const testkit::TestPackage package = testkit::writeTestPackage(
      {{"seed", "keys-on-the-bus"},
       {"passphrase", GetParam().passphrase},
       {"items",
        {{{"id", "beach"},
          {"originalFilename", "IMG_0001.JPG"},
          {"resources", {{{"id", "beach.jpg"}, {"size", std::uint64_t{4000}}}}}}}},
       {"snapshots", {{{"id", "current"}}}}},
      home.path() / "Family Photos.vorlaken");
  std::vector<std::string> environment = followedOn(bus);
  environment.push_back("DISPLAY=" + display);
  // Dead keys composed by Qt's own input method, whatever the machine's desktop uses.
  environment.push_back("QT_IM_MODULE=compose");
  DesktopProgram program(home.path() / "program", onPackage(package.packageURL), environment);
  ASSERT_GT(program.pid(), 0);
  const std::string window = windowOf(program, display);
  ASSERT_FALSE(window.empty()) << program.log();
  ASSERT_TRUE(eventually([&] {
    return bus.focusedOn("password text: Enter the backup passphrase");
  })) << program.log()
      << bus.logs();

  ASSERT_TRUE(GetParam().type(
      {display, window, program.pid(),
       placesInTheSameWindow(package.packageURL, /*throughTheInspection=*/false), bus}));
  ASSERT_TRUE(xdotool({"key", "Return"}, display));
  EXPECT_TRUE(eventually([&] { return bus.focusedOn("push button: Restore"); }))
      << "the typed credential did not unlock the backup\n"
      << program.log();

  const std::vector<std::string>& commands = GetParam().commands;
  const std::vector<std::uint32_t>& modifiers = GetParam().screenReaderModifiers;
  // One reading of what the listener heard, for every check below.
  std::vector<std::string> heard;
  std::multiset<int> down;
  // The codes of the screen reader's modifiers held: every key under them is its command.
  std::set<int> commanding;
  for (const nlohmann::json& key : bus.keystrokes()) {
    SCOPED_TRACE(key.dump());
    const std::string text = key.value("text", "");
    heard.push_back(text);
    const auto id = key.value("id", std::uint32_t{0});
    const int code = key.value("code", 0);
    const bool isPress = key.value("pressed", false);
    if (isPress && std::find(modifiers.begin(), modifiers.end(), id) != modifiers.end()) {
      commanding.insert(code);
    }
    if (commanding.empty()) {
      EXPECT_FALSE(isDeadKey(id));
    }
    if (!isPress) {
      commanding.erase(code);
    }
    if (isPress) {
      if (std::find(commands.begin(), commands.end(), text) == commands.end() &&
          commanding.empty()) {
        EXPECT_FALSE(isTypedCharacter(text));
      }
      down.insert(code);
    } else {
      // Keypad 0 pressed as Insert under Shift may come up as 0: its press typed nothing.
      const auto pressed = down.find(code);
      const bool heardPressed = pressed != down.end();
      const std::vector<std::string>& unpressed = GetParam().releasedUnpressed;
      EXPECT_TRUE(heardPressed ||
                  std::find(unpressed.begin(), unpressed.end(), text) != unpressed.end())
          << "released, not heard pressed";
      if (heardPressed) {
        down.erase(pressed);
      }
    }
  }
  EXPECT_THAT(heard, testing::Contains("Return"));
  for (const std::string& command : commands) {
    EXPECT_THAT(heard, testing::Contains(command));
  }
}

bool typeOn(const std::string& display, const std::string& text) {
  return xdotool({"type", "--delay", "5", text}, display);
}

// The codes of keys on an X server's keyboard (evdev), as a keyboard sends them whatever the
// keymap makes of them.
namespace keycode {
inline constexpr const char* shift = "50";
inline constexpr const char* capsLock = "66";
inline constexpr const char* numLock = "77";
inline constexpr const char* keypad0 = "90";
inline constexpr const char* keypad1 = "87";
inline constexpr const char* keypad2 = "88";
inline constexpr const char* insert = "118";
inline constexpr const char* letterE = "26";
inline constexpr const char* letterT = "28";
inline constexpr const char* letterN = "57";
inline constexpr const char* tab = "23";
inline constexpr const char* digit6 = "15";
// The apostrophe's key, a dead acute in the US international layout.
inline constexpr const char* apostrophe = "48";
// The right Alt key, the Compose key where the keymap makes it so.
inline constexpr const char* rightAlt = "108";
}  // namespace keycode

// The X server's keymap as it is now, read, edited by the sed script `edit`, and set again, as
// Orca's laptop layout rewrites it.
std::string keymapEditedBy(const char* edit) {
  return std::string("xkbcomp -w0 \"$DISPLAY\" - | sed '") + edit +
         "' | xkbcomp -w0 - \"$DISPLAY\"";
}

// The keymap with Caps Lock left to the screen reader: its action becomes none, and pressing it
// turns no capitals on.
const std::string orcaLaptopKeymap = keymapEditedBy(
    "/interpret Caps_Lock+AnyOfOrNone(all)/,/}/s/LockMods(modifiers=Lock)/NoAction()/");

// The keymap `setxkbmap` sets, whose Caps Lock is Shift Lock, then with Shift Lock left to the
// screen reader: its action becomes none.
std::string withShiftLockLeftToTheScreenReader(const char* setxkbmap) {
  return std::string(setxkbmap) + " && " +
         keymapEditedBy(
             "/interpret Shift_Lock+AnyOf(Shift+Lock)/,/}/s/LockMods(modifiers=Shift)/NoAction()/");
}

// The keys Orca takes as its modifier: Insert and keypad Insert in its desktop layout, Caps Lock
// and Shift Lock in its laptop layout.
const std::vector<std::uint32_t> orcaDesktopModifiers = {XKB_KEY_Insert, XKB_KEY_KP_Insert};
const std::vector<std::uint32_t> orcaLaptopModifiers = {XKB_KEY_Caps_Lock, XKB_KEY_Shift_Lock};

// Presses and releases, one after the other, the keys that type `text` (lower-case letters and
// spaces) on a US keyboard, by their codes.
bool typeByKeycodes(const std::string& display, const std::string& text) {
  // The keys of the letters a to z, in their order.
  constexpr std::array<int, 26> letters = {38, 56, 54, 40, 26, 41, 42, 43, 31, 44, 45, 46, 58,
                                           57, 32, 33, 24, 27, 39, 28, 30, 55, 25, 53, 29, 52};
  constexpr int space = 65;
  std::vector<std::string> command = {"key", "--delay", "5"};
  for (const char c : text) {
    if (c != ' ' && (c < 'a' || c > 'z')) {
      return false;
    }
    command.push_back(
        std::to_string(c == ' ' ? space : letters.at(static_cast<std::size_t>(c - 'a'))));
  }
  return xdotool(command, display);
}

// Types "harbour", then the keys of `keycodes` with the key of `modifier` held over them (the
// screen reader's command), then " lagoon", one key at a time as a person types.
bool typeUnder(const std::string& display, const char* modifier,
               const std::vector<const char*>& keycodes) {
  std::vector<std::string> command = {"keydown", modifier};
  for (const char* each : keycodes) {
    command.insert(command.end(), {"key", each});
  }
  command.insert(command.end(), {"keyup", modifier});
  return typeByKeycodes(display, "harbour") && xdotool(command, display) &&
         typeByKeycodes(display, " lagoon");
}

// Opens the open panel by a click on "Choose backup", and waits until the panel has the keyboard.
bool openThePanelByAClick(const KeysAsTyped::Keyboard& keyboard) {
  return click(keyboard.window, keyboard.at.chooseButton, keyboard.display) && eventually([&] {
           return aPanelHasTheFocus(keyboard.program, keyboard.window, keyboard.display);
         });
}

// Opens the open panel from the credential field by keys, as a person does: back to "Choose
// backup", then Return; and waits until the panel has the keyboard.
bool openThePanelByKeys(const KeysAsTyped::Keyboard& keyboard) {
  return xdotool({"key", "--delay", "60", "shift+Tab", "shift+Tab", "Return"}, keyboard.display) &&
         eventually([&] {
           return aPanelHasTheFocus(keyboard.program, keyboard.window, keyboard.display);
         });
}

// Cancels the open panel by Escape, and waits until it has gone and the window has the keyboard
// again: the keys typed next would otherwise race the window manager's giving it back.
bool cancelThePanel(const KeysAsTyped::Keyboard& keyboard) {
  return xdotool({"key", "Escape"}, keyboard.display) && eventually([&] {
           return windowsOf(keyboard.program, keyboard.display).size() == 1 &&
                  focusedWindow(keyboard.display) == keyboard.window;
         });
}

// Puts the cursor at the end of the credential field by a click there, inside its end as the
// program shows it now: a window manager may have given the window another size than the one
// measured beside it, and the field a width of its own (with or without the scroll bar beside it).
bool clickTheFieldsEnd(const KeysAsTyped::Keyboard& keyboard) {
  const std::optional<QRect> field =
      keyboard.bus.extentsOf("password text: Enter the backup passphrase");
  constexpr int insideTheEnd = 8;
  return field && xdotool({"mousemove", std::to_string(field->right() - insideTheEnd),
                           std::to_string(field->center().y()), "click", "1"},
                          keyboard.display);
}

using PanelOpening = bool (*)(const KeysAsTyped::Keyboard& keyboard);

// Types `typed`, then holds the key of `held` down as `open` opens the open panel, under a window
// manager; the key comes up in the panel, or else once the panel has been cancelled and is gone,
// and a click puts the cursor back at the end of the field. The passphrase is "harbour lagoon".
KeysAsTyped heldAsThePanelOpens(const char* name, std::string keymap, const char* typed,
                                const char* held, PanelOpening open,
                                bool releasedInThePanel = true) {
  return {name,
          "harbour lagoon",
          std::move(keymap),
          [=](const KeysAsTyped::Keyboard& keyboard) {
            const auto release = [&] { return xdotool({"keyup", held}, keyboard.display); };
            return typeByKeycodes(keyboard.display, typed) &&
                   xdotool({"keydown", held}, keyboard.display) && open(keyboard) &&
                   (!releasedInThePanel || release()) && cancelThePanel(keyboard) &&
                   (releasedInThePanel || release()) && clickTheFieldsEnd(keyboard);
          },
          {},
          {},
          /*underAWindowManager=*/true};
}

// Types "harbour caf", opens the open panel by `open` under a window manager, cancels it, clicks
// back at the end of the credential field and types the keys of `accent` (which put an acute on the
// next letter) and "e lagoon": "harbour café lagoon".
KeysAsTyped accentAfterThePanel(const char* name, std::string keymap, PanelOpening open,
                                std::vector<const char*> accent) {
  return {name,
          "harbour caf\u00E9 lagoon",
          std::move(keymap),
          [=](const KeysAsTyped::Keyboard& keyboard) {
            std::vector<std::string> keys;
            for (const char* each : accent) {
              keys.insert(keys.end(), {"key", each});
            }
            return typeByKeycodes(keyboard.display, "harbour caf") && open(keyboard) &&
                   cancelThePanel(keyboard) && clickTheFieldsEnd(keyboard) &&
                   xdotool(keys, keyboard.display) && typeByKeycodes(keyboard.display, "e lagoon");
          },
          {},
          {},
          /*underAWindowManager=*/true};
}

// Types `text` on the US international layout, by the keys' codes: lower-case letters, spaces and
// the apostrophe's key, a dead acute there.
bool typeWithAccents(const std::string& display, const std::string& text) {
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t accent = std::min(text.find('\'', from), text.size());
    if ((accent > from && !typeByKeycodes(display, text.substr(from, accent - from))) ||
        (accent < text.size() && !xdotool({"key", keycode::apostrophe}, display))) {
      return false;
    }
    from = accent + 1;
  }
  return true;
}

// Runs `meanwhile` while the program of process `pid` reads nothing, as when it is busy: stopped,
// and going on once `meanwhile` is over. The X server's events wait for it in the meantime.
bool whileTheProgramIsBusy(pid_t pid, const std::function<bool()>& meanwhile) {
  if (::kill(pid, SIGSTOP) != 0) {
    return false;
  }
  const bool stopped = eventually([&] {
    const std::optional<ProcessStatus> status = statusOf(pid);
    return status && status->state == 'T';
  });
  const bool done = stopped && meanwhile();
  return ::kill(pid, SIGCONT) == 0 && done;
}

// Where a key held down comes up unseen by the program: the keyboard is somewhere else meanwhile.
using Elsewhere = bool (*)(const KeysAsTyped::Keyboard& keyboard, const char* held);

// Another client grabs the keyboard for a moment, as a screen locker or a global shortcut does, and
// the key comes up while it holds it.
bool releasedDuringAGrab(const KeysAsTyped::Keyboard& keyboard, const char* held) {
  return commandOutput({KEYBOARD_GRAB_PATH, "xdotool", "keyup", held}, onDisplay(keyboard.display))
      .has_value();
}

// Another program's window, xmessage's, started on the X server of `keyboard` (gone with the server
// at the latest); its identifier, once it shows, or nothing.
std::string anotherProgramsWindow(const KeysAsTyped::Keyboard& keyboard) {
  if (!commandOutput({"sh", "-c", "xmessage -timeout 600 'another window' >/dev/null 2>&1 &"},
                     onDisplay(keyboard.display))) {
    return {};
  }
  const std::string found =
      commandOutput({"xdotool", "search", "--sync", "--onlyvisible", "--classname", "xmessage"},
                    onDisplay(keyboard.display))
          .value_or("");
  return found.substr(0, found.find('\n'));
}

// The keyboard goes to another program's window, by the X server's focus alone (no window
// manager), the key comes up there, and the focus comes back.
bool releasedInAnotherWindow(const KeysAsTyped::Keyboard& keyboard, const char* held) {
  const std::string other = anotherProgramsWindow(keyboard);
  return !other.empty() && xdotool({"windowfocus", "--sync", other}, keyboard.display) &&
         xdotool({"keyup", held}, keyboard.display) &&
         xdotool({"windowfocus", "--sync", keyboard.window}, keyboard.display);
}

// Whether the program's window is inactive to a screen reader: the program has dealt with its
// loss of the keyboard (it does so before Qt tells the bus).
bool theWindowIsInactive(const KeysAsTyped::Keyboard& keyboard) {
  const std::optional<AccessibilityBus::Window> window = keyboard.bus.window();
  return window && !window->active;
}

// Another client grabs the keyboard, as a screen locker or a global shortcut does, while the
// program reads its events, and lets it go once the program has dealt with the loss.
bool heldByAGrab(const KeysAsTyped::Keyboard& keyboard) {
  return whileAnotherClientHoldsTheKeyboard(
      KEYBOARD_GRAB_PATH, [&] { return eventually([&] { return theWindowIsInactive(keyboard); }); },
      keyboard.display);
}

// Alt+Tab to another program's window under the window manager, once the program has dealt with
// its loss of the keyboard Alt+Tab back, until the window has the keyboard again.
bool awayAndBackByAltTab(const KeysAsTyped::Keyboard& keyboard) {
  return xdotool({"key", "alt+Tab"}, keyboard.display) &&
         eventually([&] { return theWindowIsInactive(keyboard); }) &&
         xdotool({"key", "alt+Tab"}, keyboard.display) && eventually([&] {
           return focusedWindow(keyboard.display) == keyboard.window &&
                  keyboard.bus.focusedOn("password text: Enter the backup passphrase");
         });
}

using Away = bool (*)(const KeysAsTyped::Keyboard& keyboard);

// "harbour lagoon caf\u00E9" typed on the US international layout under a window manager, with
// Insert held `away` and back from "harbour lagoon" on, and a screen reader's command, Insert+T,
// as the keyboard is back: T is heard, and never typed. Another program's window is there to go
// to. The pointer rests in a corner of the screen, off the program's window: over it, a grab of
// the root window's (a screen locker's, the window manager's as Alt+Tab cycles) would give the
// window the server's focus-in at once, and the program no loss to deal with meanwhile.
KeysAsTyped insertHeldThroughALoss(std::string name, Away away,
                                   std::vector<std::string> releasedUnpressed = {}) {
  return {std::move(name),
          "harbour lagoon caf\u00E9",
          "setxkbmap -layout us -variant intl",
          [=](const KeysAsTyped::Keyboard& keyboard) {
            return xdotool({"mousemove", "--sync", "1279", "1023"}, keyboard.display) &&
                   !anotherProgramsWindow(keyboard).empty() &&
                   xdotool({"windowactivate", "--sync", keyboard.window}, keyboard.display) &&
                   eventually([&] {
                     return keyboard.bus.focusedOn("password text: Enter the backup passphrase");
                   }) &&
                   typeWithAccents(keyboard.display, "harbour lagoon") &&
                   xdotool({"keydown", keycode::insert}, keyboard.display) && away(keyboard) &&
                   xdotool({"key", keycode::letterT, "keyup", keycode::insert}, keyboard.display) &&
                   typeWithAccents(keyboard.display, " caf'e");
          },
          {"t"},
          {},
          /*underAWindowManager=*/true,
          std::move(releasedUnpressed)};
}

// Where the pointer takes the keyboard, away from the program's window: xdotool's arguments that
// move the pointer there after "mousemove", or none where there is no such place.
using PointerPlace = std::vector<std::string> (*)(const KeysAsTyped::Keyboard& keyboard);

std::vector<std::string> overAnotherProgramsWindow(const KeysAsTyped::Keyboard& keyboard) {
  const std::string other = anotherProgramsWindow(keyboard);
  return other.empty() ? std::vector<std::string>{}
                       : std::vector<std::string>{"--window", other, "5", "5"};
}

// A corner of the screen off the program's window, where no window is: the root window alone, as a
// mouse passes over the desktop on its way from one window to another.
std::vector<std::string> overTheBareDesktop(const KeysAsTyped::Keyboard& /*keyboard*/) {
  return {"1279", "1023"};
}

// "harbour lagoon cafe" typed on the US international layout with no window manager and the
// keyboard following the pointer (the X server's focus at PointerRoot), the pointer on the
// credential field: up to `before`, then the key of `held` pressed, the pointer moved to `place`,
// the key released there, the pointer moved back, and the rest typed. With `commandOnReturn`, the
// key is still down as the pointer comes back, and Insert+T, a screen reader's command, comes
// before the key goes up: T is heard, and never typed. Qt takes no window for active where the
// keyboard follows the pointer, and no input method composes for it: a dead key is a key of typing
// that types nothing there, whose accent the letter after it does not take. The keys wait until Qt
// has made the window inactive, so that the dead key does so whatever the machine's speed; once
// they are typed, the window has the focus again, as the journey after the credential is followed
// on the bus in the active window.
KeysAsTyped whereThePointerWent(std::string name, PointerPlace place, const char* before,
                                const char* held, const char* after, bool commandOnReturn = false) {
  return {std::move(name),
          "harbour lagoon cafe",
          "setxkbmap -layout us -variant intl",
          [=](const KeysAsTyped::Keyboard& keyboard) {
            std::vector<std::string> away = place(keyboard);
            const std::optional<QRect> field =
                keyboard.bus.extentsOf("password text: Enter the backup passphrase");
            if (away.empty() || !field) {
              return false;
            }
            away.insert(away.begin(), {"mousemove", "--sync"});
            const auto toTheField = [&] {
              return xdotool({"mousemove", "--sync", std::to_string(field->center().x()),
                              std::to_string(field->center().y())},
                             keyboard.display);
            };
            const auto release = [&] { return xdotool({"keyup", held}, keyboard.display); };
            return toTheField() && keyboardFollowsThePointer(keyboard.display) &&
                   eventually([&] { return theWindowIsInactive(keyboard); }) &&
                   typeWithAccents(keyboard.display, before) &&
                   xdotool({"keydown", held}, keyboard.display) &&
                   xdotool(away, keyboard.display) && (commandOnReturn || release()) &&
                   toTheField() &&
                   (!commandOnReturn ||
                    (xdotool({"key", keycode::letterT}, keyboard.display) && release())) &&
                   typeWithAccents(keyboard.display, after) &&
                   xdotool({"windowfocus", "--sync", keyboard.window}, keyboard.display);
          },
          commandOnReturn ? std::vector<std::string>{"t"} : std::vector<std::string>{},
          {},
          /*underAWindowManager=*/false};
}

// "harbour lagoon caf\u00E9" typed on the US international layout up to `before`, then the key of
// `held` pressed, released `elsewhere` (with `busy`, while the program reads nothing, from just
// after the press until the keyboard is back), and the rest of the passphrase after it typed.
KeysAsTyped releasedUnseen(std::string name, const char* before, const char* held,
                           const char* after, Elsewhere elsewhere, bool busy,
                           bool underAWindowManager) {
  return {std::move(name),
          "harbour lagoon caf\u00E9",
          "setxkbmap -layout us -variant intl",
          [=](const KeysAsTyped::Keyboard& keyboard) {
            const auto release = [&] { return elsewhere(keyboard, held); };
            return typeWithAccents(keyboard.display, before) &&
                   xdotool({"keydown", held}, keyboard.display) &&
                   (busy ? whileTheProgramIsBusy(keyboard.program, release) : release()) &&
                   typeWithAccents(keyboard.display, after);
          },
          {},
          {},
          underAWindowManager};
}

// Insert, a letter of the credential and a dead key, each released where the program cannot see
// it: during another client's grab of the keyboard, under a window manager, with the program busy
// from the key's press to the grab's end, and not; and in another program's window or over the
// bare desktop the pointer went to, with no window manager and the keyboard following the pointer.
// Insert also in another program's window, with no window manager, the program busy meanwhile;
// and Insert held through a grab, Alt+Tab away and back, or the pointer's way across the bare
// desktop, a command under it after.
std::vector<KeysAsTyped> keysReleasedUnseen() {
  struct Held {
    const char* name;
    const char* before;
    const char* key;
    const char* after;
  };
  const std::vector<Held> keys = {
      {"Insert", "harbour lagoon", keycode::insert, " caf'e"},
      {"ALetter", "harbour lagoo", keycode::letterN, " caf'e"},
      {"ADeadKey", "harbour lagoon caf", keycode::apostrophe, "e"},
  };
  std::vector<KeysAsTyped> rows;
  for (const Held& held : keys) {
    for (const bool busy : {false, true}) {
      rows.push_back(releasedUnseen(
          std::string(held.name) + "ReleasedDuringAGrab" + (busy ? "WhileTheProgramIsBusy" : ""),
          held.before, held.key, held.after, releasedDuringAGrab, busy,
          /*underAWindowManager=*/true));
    }
  }
  rows.push_back(releasedUnseen("InsertReleasedInAnotherWindowWhileTheProgramIsBusy",
                                "harbour lagoon", keycode::insert, " caf'e",
                                releasedInAnotherWindow, /*busy=*/true,
                                /*underAWindowManager=*/false));
  for (const Held& held : keys) {
    rows.push_back(
        whereThePointerWent(std::string(held.name) + "ReleasedWhereThePointerTookTheKeyboard",
                            overAnotherProgramsWindow, held.before, held.key, held.after));
    rows.push_back(whereThePointerWent(std::string(held.name) + "ReleasedOverTheBareDesktop",
                                       overTheBareDesktop, held.before, held.key, held.after));
  }
  rows.push_back(whereThePointerWent("InsertHeldAcrossTheBareDesktopUnderACommand",
                                     overTheBareDesktop, "harbour lagoon", keycode::insert, " cafe",
                                     /*commandOnReturn=*/true));
  rows.push_back(insertHeldThroughALoss("InsertHeldThroughAGrabUnderACommand", heldByAGrab));
  rows.push_back(
      insertHeldThroughALoss("InsertHeldThroughAltTabUnderACommand", awayAndBackByAltTab, {"Tab"}));
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Unseen, KeysOnTheBus, testing::ValuesIn(keysReleasedUnseen()),
                         [](const testing::TestParamInfo<KeysAsTyped>& each) {
                           return each.param.name;
                         });

INSTANTIATE_TEST_SUITE_P(
    Ways, KeysOnTheBus,
    testing::Values(
        KeysAsTyped{"CapsLockStillDownAsTheNextKeyGoesDown",
                    "Harbour LANTERN orbit Velvet",
                    {},
                    [](const KeysAsTyped::Keyboard& keyboard) {
                      // The capitals between the two roll-overs come from the lock itself.
                      return typeOn(keyboard.display, "Harbour ") &&
                             xdotool({"keydown", "Caps_Lock", "keydown", "l", "keyup", "Caps_Lock",
                                      "keyup", "l"},
                                     keyboard.display) &&
                             typeOn(keyboard.display, "antern") &&
                             xdotool({"keydown", "Caps_Lock", "keydown", "space", "keyup",
                                      "Caps_Lock", "keyup", "space"},
                                     keyboard.display) &&
                             typeOn(keyboard.display, "orbit Velvet");
                    },
                    {}},
        KeysAsTyped{"InsertReleasedInAnotherWindow",
                    "harbour lantern orbit velvet",
                    {},
                    [](const KeysAsTyped::Keyboard& keyboard) {
                      return typeOn(keyboard.display, "harbour lantern") &&
                             xdotool({"keydown", "Insert"}, keyboard.display) &&
                             releasedInAnotherWindow(keyboard, "Insert") &&
                             typeOn(keyboard.display, " orbit velvet");
                    },
                    {}},
        KeysAsTyped{
            "AnEmojiFromAnAutoTypingTool",
            "harbour \U0001F600 lantern",
            // The spare key the tool types the emoji on, mapped before the program reads the
            // keymap: Qt 6.4 translates a key pressed the moment after its mapping changed by the
            // old one, and the emoji would be lost before it reached the program.
            "xmodmap -e \"keycode $(xmodmap -pke | awk 'NF == 3 {print $2; exit}') = U1F600\"",
            [](const KeysAsTyped::Keyboard& keyboard) {
              return typeOn(keyboard.display, "harbour \U0001F600 lantern");
            },
            {}},
        KeysAsTyped{"TabDownBeforeTheLastLetterIsUp",
                    "harbour lantern",
                    {},
                    [](const KeysAsTyped::Keyboard& keyboard) {
                      return typeOn(keyboard.display, "harbour lanter") &&
                             xdotool(
                                 {"keydown", "n", "keydown", "Tab", "keyup", "n", "keyup", "Tab"},
                                 keyboard.display) &&
                             xdotool({"key", "shift+Tab"}, keyboard.display);
                    },
                    {}},
        KeysAsTyped{"ACommandUnderTheScreenReadersCapsLock",
                    "harbour lantern",
                    orcaLaptopKeymap,
                    [](const KeysAsTyped::Keyboard& keyboard) {
                      return typeOn(keyboard.display, "harbour") &&
                             xdotool({"keydown", "Caps_Lock", "key", "t", "keyup", "Caps_Lock"},
                                     keyboard.display) &&
                             typeOn(keyboard.display, " lantern");
                    },
                    {"t"}},
        KeysAsTyped{"ACapsLockThatSwitchesLayoutsUnderShift",
                    "harbour LANTERN orbit velvet canyon maple",
                    // Caps Lock alone switches layouts; under Shift it turns capitals on and off,
                    // and comes up as the switch once Shift is up.
                    "setxkbmap -layout us,ru -option grp:caps_toggle",
                    [](const KeysAsTyped::Keyboard& keyboard) {
                      const std::vector<std::string> capitals = {
                          "keydown", keycode::shift, "keydown", keycode::capsLock,
                          "keyup",   keycode::shift, "keyup",   keycode::capsLock};
                      return typeByKeycodes(keyboard.display, "harbour ") &&
                             xdotool(capitals, keyboard.display) &&
                             typeByKeycodes(keyboard.display, "lantern") &&
                             xdotool(capitals, keyboard.display) &&
                             typeByKeycodes(keyboard.display, " orbit velvet canyon maple");
                    },
                    {}},
        KeysAsTyped{"ShiftWithKeypadZeroUnderNumLock",
                    "harbour 12 lantern orbit",
                    {},
                    [](const KeysAsTyped::Keyboard& keyboard) {
                      // Under Shift keypad 0 is Insert; released once Shift is up, it is 0.
                      return typeByKeycodes(keyboard.display, "harbour ") &&
                             xdotool({"key", keycode::numLock, "key", keycode::keypad1, "key",
                                      keycode::keypad2, "keydown", keycode::shift, "keydown",
                                      keycode::keypad0, "keyup", keycode::shift, "keyup",
                                      keycode::keypad0},
                                     keyboard.display) &&
                             typeByKeycodes(keyboard.display, " lantern orbit");
                    },
                    {}},
        KeysAsTyped{"ADeadKeyOfTheUSInternationalLayout",
                    "harbour caf\u00E9 orbit",
                    "setxkbmap -layout us -variant intl",
                    [](const KeysAsTyped::Keyboard& keyboard) {
                      // Qt's input method types the accented letter the moment it has it, while
                      // the letters before it may still wait in Qt's queue.
                      return typeByKeycodes(keyboard.display, "harbour caf") &&
                             xdotool({"key", keycode::apostrophe}, keyboard.display) &&
                             typeByKeycodes(keyboard.display, "e orbit");
                    },
                    {}},
        KeysAsTyped{"AnAccentsLetterOrADeadKeyStillDownAsInsertGoesDown",
                    "harbour caf\u00E9 orbit",
                    "setxkbmap -layout us -variant intl",
                    [](const KeysAsTyped::Keyboard& keyboard) {
                      // The input method takes the presses of the dead key and of the letter;
                      // Insert, pressed while the dead key waits for its letter, ends the accent.
                      return typeByKeycodes(keyboard.display, "harbour caf") &&
                             xdotool({"key", keycode::apostrophe, "keydown", keycode::letterE,
                                      "keydown", keycode::insert, "keyup", keycode::letterE,
                                      "keyup", keycode::insert},
                                     keyboard.display) &&
                             xdotool({"keydown", keycode::apostrophe, "keydown", keycode::insert,
                                      "keyup", keycode::apostrophe, "keyup", keycode::insert},
                                     keyboard.display) &&
                             typeByKeycodes(keyboard.display, " orbit");
                    },
                    {},
                    orcaDesktopModifiers},
        KeysAsTyped{"TheComposeKey",
                    "harbour caf\u00E9 cr\u00EApe",
                    "setxkbmap -layout us -option compose:ralt",
                    [](const KeysAsTyped::Keyboard& keyboard) {
                      // The input method takes every press of a sequence, the Shift of its
                      // circumflex among them.
                      return typeByKeycodes(keyboard.display, "harbour caf") &&
                             xdotool({"key", keycode::rightAlt, "key", keycode::apostrophe},
                                     keyboard.display) &&
                             typeByKeycodes(keyboard.display, "e cr") &&
                             xdotool({"key", keycode::rightAlt, "keydown", keycode::shift, "key",
                                      keycode::digit6, "keyup", keycode::shift},
                                     keyboard.display) &&
                             typeByKeycodes(keyboard.display, "epe");
                    },
                    {}},
        KeysAsTyped{"AnAccentTypedRightAfterAScreenReadersCommand",
                    "harbour caf\u00E9 lagoon",
                    "setxkbmap -layout us -variant intl",
                    [](const KeysAsTyped::Keyboard& keyboard) {
                      // The screen reader keeps the command, so the keys after it wait until it
                      // must have answered; the accented letter comes in the meantime.
                      return typeByKeycodes(keyboard.display, "harbour ") &&
                             xdotool({"keydown", keycode::insert, "key", keycode::letterT, "keyup",
                                      keycode::insert},
                                     keyboard.display) &&
                             typeByKeycodes(keyboard.display, "caf") &&
                             xdotool({"key", keycode::apostrophe}, keyboard.display) &&
                             typeByKeycodes(keyboard.display, "e lagoon");
                    },
                    {"t"},
                    orcaDesktopModifiers},
        KeysAsTyped{
            "ACommandUnderTheScreenReadersShiftLock",
            "harbour lantern",
            // Caps Lock is Shift Lock, whose action Orca's laptop layout makes none.
            withShiftLockLeftToTheScreenReader("setxkbmap -layout us -option caps:shiftlock"),
            [](const KeysAsTyped::Keyboard& keyboard) {
              return typeByKeycodes(keyboard.display, "harbour") &&
                     xdotool({"keydown", keycode::capsLock, "key", keycode::letterT, "keyup",
                              keycode::capsLock},
                             keyboard.display) &&
                     typeByKeycodes(keyboard.display, " lantern");
            },
            {"t"},
            orcaLaptopModifiers},
        KeysAsTyped{"AnAccentsLetterStillDownAsTabGoesDown",
                    "harbour caf\u00E9",
                    "setxkbmap -layout us -variant intl",
                    [](const KeysAsTyped::Keyboard& keyboard) {
                      // A quick typist's roll-over from the last letter to Tab: the input method
                      // took the letter's press, and it comes up with the focus on a button.
                      return typeByKeycodes(keyboard.display, "harbour caf") &&
                             xdotool({"key", keycode::apostrophe, "keydown", keycode::letterE,
                                      "keydown", keycode::tab, "keyup", keycode::letterE, "keyup",
                                      keycode::tab},
                                     keyboard.display) &&
                             xdotool({"key", "shift+Tab"}, keyboard.display);
                    },
                    {}},
        KeysAsTyped{"ADeadKeyStillDownAsTabGoesDown",
                    "harbour lagoon",
                    "setxkbmap -layout us -variant intl",
                    [](const KeysAsTyped::Keyboard& keyboard) {
                      return typeByKeycodes(keyboard.display, "harbour lagoon") &&
                             xdotool({"keydown", keycode::apostrophe, "key", keycode::tab, "keyup",
                                      keycode::apostrophe},
                                     keyboard.display) &&
                             xdotool({"key", "shift+Tab"}, keyboard.display);
                    },
                    {}},
        KeysAsTyped{"AnAccentUnderTheScreenReadersInsert",
                    "harbour lagoon",
                    "setxkbmap -layout us -variant intl",
                    [](const KeysAsTyped::Keyboard& keyboard) {
                      return typeUnder(keyboard.display, keycode::insert,
                                       {keycode::apostrophe, keycode::letterE});
                    },
                    {"e"},
                    orcaDesktopModifiers},
        KeysAsTyped{"AnAccentUnderTheScreenReadersKeypadInsert",
                    "harbour lagoon",
                    "setxkbmap -layout us -variant intl",
                    [](const KeysAsTyped::Keyboard& keyboard) {
                      return typeUnder(keyboard.display, keycode::keypad0,
                                       {keycode::apostrophe, keycode::letterE});
                    },
                    {"e"},
                    orcaDesktopModifiers},
        KeysAsTyped{"AComposeSequenceUnderTheScreenReadersInsert",
                    "harbour lagoon",
                    "setxkbmap -layout us -option compose:ralt",
                    [](const KeysAsTyped::Keyboard& keyboard) {
                      return typeUnder(keyboard.display, keycode::insert,
                                       {keycode::rightAlt, keycode::apostrophe, keycode::letterE});
                    },
                    {"e"},
                    orcaDesktopModifiers},
        KeysAsTyped{"AnAccentUnderTheScreenReadersShiftLock",
                    "harbour lagoon",
                    withShiftLockLeftToTheScreenReader(
                        "setxkbmap -layout us -variant intl -option caps:shiftlock"),
                    [](const KeysAsTyped::Keyboard& keyboard) {
                      return typeUnder(keyboard.display, keycode::capsLock,
                                       {keycode::apostrophe, keycode::letterE});
                    },
                    {"e"},
                    orcaLaptopModifiers},
        KeysAsTyped{"ACommandUnderACapsLockTheScreenReaderTookOverLater",
                    "harbour lantern",
                    {},
                    [](const KeysAsTyped::Keyboard& keyboard) {
                      // The screen reader starts once keys have been typed, and rewrites the
                      // keymap the program read for them.
                      return typeByKeycodes(keyboard.display, "harbour") &&
                             commandOutput({"sh", "-c", orcaLaptopKeymap},
                                           onDisplay(keyboard.display))
                                 .has_value() &&
                             xdotool({"keydown", keycode::capsLock, "key", keycode::letterT,
                                      "keyup", keycode::capsLock},
                                     keyboard.display) &&
                             typeByKeycodes(keyboard.display, " lantern");
                    },
                    {"t"},
                    orcaLaptopModifiers},
        heldAsThePanelOpens("AKeyStillDownAsAClickOpensThePanel", {}, "harbour lagoo",
                            keycode::letterN, openThePanelByAClick),
        heldAsThePanelOpens("ADeadKeyStillDownAsAClickOpensThePanel",
                            "setxkbmap -layout us -variant intl", "harbour lagoon",
                            keycode::apostrophe, openThePanelByAClick),
        heldAsThePanelOpens("AKeyStillDownAsKeysOpenThePanel", {}, "harbour lagoo",
                            keycode::letterN, openThePanelByKeys),
        heldAsThePanelOpens("AKeyHeldAcrossThePanel", {}, "harbour lagoo", keycode::letterN,
                            openThePanelByAClick, /*releasedInThePanel=*/false),
        accentAfterThePanel("AnAccentAfterAClickOpenedThePanel",
                            "setxkbmap -layout us -variant intl", openThePanelByAClick,
                            {keycode::apostrophe}),
        accentAfterThePanel("AnAccentAfterKeysOpenedThePanel", "setxkbmap -layout us -variant intl",
                            openThePanelByKeys, {keycode::apostrophe}),
        accentAfterThePanel("AComposeSequenceAfterAClickOpenedThePanel",
                            "setxkbmap -layout us -option compose:ralt", openThePanelByAClick,
                            {keycode::rightAlt, keycode::apostrophe})),
    [](const testing::TestParamInfo<KeysAsTyped>& each) { return each.param.name; });

// Rounds of the whole journey through both panels: the window's return after a panel races the
// panel's own going, and one round could pass by luck.
constexpr int panelRounds = 3;

// Once a file panel closes, the window is active again to a screen reader, with the control that
// holds the focus exposed as focused, as after an alert: after a backup chosen by keys through the
// open panel, typing its whole path (so the panel's list of completions is open as it closes), and
// after a destination chosen through the save panel. Under a window manager, as on a desktop.
TEST(PanelsOnTheBus, GiveTheWindowAndItsFocusBack) {
  const testkit::TemporaryDirectory home;
  const PrivateXServer server(QSize(1280, 1024));
  ASSERT_FALSE(server.display().empty());
  const std::string display = server.display();
  const WindowManager manager(display, home.path() / "openbox");
  ASSERT_TRUE(manager.ready());
  const AccessibilityBus bus(home.path() / "accessibility");
  ASSERT_TRUE(bus.ready()) << bus.logs();
  const auto keys = [&](std::vector<std::string> arguments) { return xdotool(arguments, display); };
  const auto panelHasTheFocus = [&](const DesktopProgram& program, const std::string& window) {
    return aPanelHasTheFocus(program.pid(), window, display);
  };

  for (int round = 0; round < panelRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    const Path restores = home.path() / ("restores-" + std::to_string(round));
    std::filesystem::create_directory(restores);
    std::vector<std::string> environment = followedOn(bus);
    environment.push_back("DISPLAY=" + display);
    DesktopProgram program(home.path() / ("program-" + std::to_string(round)),
                           onPackage(smallPackage(0).packageURL), environment,
                           builtDesktopProgram(), restores);
    ASSERT_GT(program.pid(), 0);
    const std::string window = windowOf(program, display);
    ASSERT_FALSE(window.empty()) << program.log();
    ASSERT_TRUE(eventually([&] {
      return bus.focusedOn("password text: Enter the backup passphrase");
    })) << program.log();

    ASSERT_TRUE(keys({"key", "shift+Tab", "shift+Tab"}));
    ASSERT_TRUE(eventually([&] { return bus.focusedOn("push button: Choose backup"); }));
    ASSERT_TRUE(keys({"key", "Return"}));
    ASSERT_TRUE(eventually([&] { return panelHasTheFocus(program, window); })) << program.log();
    ASSERT_TRUE(keys({"type", "--delay", "5", smallPackage(1).packageURL.string()}));
    ASSERT_TRUE(keys({"key", "Return"}));
    ASSERT_TRUE(eventually([&] { return windowsOf(program.pid(), display).size() == 1; }));
    EXPECT_TRUE(eventually([&] {
      return bus.focusedOn("password text: Enter the backup passphrase");
    })) << "after the open panel: "
        << testing::PrintToString(bus.window().value_or(AccessibilityBus::Window{}).focused);

    ASSERT_TRUE(keys({"type", "--delay", "5", testPassphrase}));
    ASSERT_TRUE(keys({"key", "Return"}));
    ASSERT_TRUE(eventually([&] { return bus.focusedOn("push button: Restore"); }))
        << "after the passphrase: "
        << testing::PrintToString(bus.window().value_or(AccessibilityBus::Window{}).focused)
        << program.log();
    ASSERT_TRUE(keys({"key", "Return"}));
    ASSERT_TRUE(eventually([&] { return panelHasTheFocus(program, window); })) << program.log();
    // The panel proposes a new name in the program's folder.
    ASSERT_TRUE(keys({"key", "Return"}));
    EXPECT_TRUE(eventually([&] { return bus.focusedOn("push button: Show in File Manager"); }))
        << "after the save panel: "
        << testing::PrintToString(bus.window().value_or(AccessibilityBus::Window{}).focused)
        << program.log();
  }
}

// A package of two photos, the one stored in chunks and the other in a pack, and the same with
// the beach photo's first chunk damaged: its restore ends with issues.
const testkit::TestPackage& twoPhotosPackage(bool damaged) {
  static testkit::TemporaryDirectory* const directory = new testkit::TemporaryDirectory();
  static const std::array<std::unique_ptr<testkit::TestPackage>, 2> packages = [] {
    std::array<std::unique_ptr<testkit::TestPackage>, 2> written;
    for (std::size_t index = 0; index < written.size(); ++index) {
      written[index] = std::make_unique<testkit::TestPackage>(testkit::writeTestPackage(
          {{"seed", "two-photos"},
           {"passphrase", testPassphrase},
           {"items",
            {{{"id", "beach"},
              {"originalFilename", "IMG_0001.JPG"},
              {"resources",
               {{{"id", "beach.jpg"},
                 {"size", std::uint64_t{4000}},
                 {"storage", "chunks"},
                 {"chunkSize", std::uint64_t{1024}}}}}},
             {{"id", "dunes"},
              {"originalFilename", "IMG_0002.JPG"},
              {"resources", {{{"id", "dunes.jpg"}, {"size", std::uint64_t{3000}}}}}}}},
           {"snapshots", {{{"id", "current"}}}}},
          directory->path() / (index == 0 ? "Two Photos.vorlaken" : "Damaged Photos.vorlaken")));
    }
    testkit::damageTestPackage(written[1]->packageURL,
                               written[1]->resource("beach.jpg").files.at(0),
                               testkit::TestPackageDamage::flipByte, 40);
    return written;
  }();
  return *packages.at(damaged ? 1 : 0);
}

struct RestoreOutcome {
  const char* name;
  enum class Package : std::uint8_t { intact, damaged, large } package;
  // The restore is cancelled once it runs.
  bool cancelled;
  // What the control focused first once it has ended says, in its name or description.
  std::vector<std::string> said;

  friend void PrintTo(const RestoreOutcome& outcome, std::ostream* out) { *out << outcome.name; }
};

class OutcomesOnTheBus : public testing::TestWithParam<RestoreOutcome> {};

// However soon a restore ends once the save panel has closed, the first control that takes the
// focus after its end says how it ended, in its name or description: a screen reader too flooded
// to read anything but the focus (Orca keeps only focus events then) still hears the outcome. On
// the way, the focus goes from Restore straight to Cancel. Under a window manager, the destination
// typed into the desktop's save panel by keys, as a person does.
TEST_P(OutcomesOnTheBus, TheFirstControlFocusedAfterTheEndSaysIt) {
  const testkit::TemporaryDirectory home;
  const PrivateXServer server(QSize(1280, 1024));
  ASSERT_FALSE(server.display().empty());
  const std::string display = server.display();
  const WindowManager manager(display, home.path() / "openbox");
  ASSERT_TRUE(manager.ready());
  const AccessibilityBus bus(home.path() / "accessibility");
  ASSERT_TRUE(bus.ready()) << bus.logs();
  const auto keys = [&](std::vector<std::string> arguments) { return xdotool(arguments, display); };
  const RestoreOutcome& outcome = GetParam();
  const Path& packageURL =
      outcome.package == RestoreOutcome::Package::large
          ? largeLibraryPackage()
          : twoPhotosPackage(outcome.package == RestoreOutcome::Package::damaged).packageURL;

  const Path restores = home.path() / "restores";
  std::filesystem::create_directory(restores);
  std::vector<std::string> environment = followedOn(bus);
  environment.push_back("DISPLAY=" + display);
  DesktopProgram program(home.path() / "program", onPackage(packageURL), environment,
                         builtDesktopProgram(), restores);
  ASSERT_GT(program.pid(), 0);
  const std::string window = windowOf(program, display);
  ASSERT_FALSE(window.empty()) << program.log();
  ASSERT_TRUE(eventually([&] {
    return bus.focusedOn("password text: Enter the backup passphrase");
  })) << program.log();
  ASSERT_TRUE(keys({"type", "--delay", "5", testPassphrase}));
  ASSERT_TRUE(keys({"key", "Return"}));
  ASSERT_TRUE(eventually([&] { return bus.focusedOn("push button: Restore"); })) << program.log();
  ASSERT_TRUE(keys({"key", "Return"}));
  ASSERT_TRUE(eventually([&] { return aPanelHasTheFocus(program.pid(), window, display); }))
      << program.log();
  ASSERT_TRUE(keys({"type", "--delay", "5", (restores / "Restored Photos").string()}));
  const std::size_t beforeTheEnd = bus.received().size();
  ASSERT_TRUE(keys({"key", "Return"}));
  if (outcome.cancelled) {
    ASSERT_TRUE(eventually([&] { return bus.focusedOn("push button: Cancel"); })) << program.log();
    ASSERT_TRUE(keys({"key", "space"}));
  }

  // The focus events since the panel closed, as "<name> | <description>".
  const auto focusedSince = [&] {
    std::vector<std::string> focused;
    const std::vector<nlohmann::json> events = bus.received();
    for (std::size_t index = beforeTheEnd; index < events.size(); ++index) {
      const nlohmann::json& event = events[index];
      if (event.value("type", "") == "object:state-changed:focused" &&
          event.value("detail1", 0) == 1) {
        focused.push_back(event.value("name", "") + " | " + event.value("description", ""));
      }
    }
    return focused;
  };
  const auto says = [&](const std::string& focus) {
    return std::all_of(outcome.said.begin(), outcome.said.end(), [&](const std::string& part) {
      return focus.find(part) != std::string::npos;
    });
  };
  std::vector<std::string> focused;
  EXPECT_TRUE(eventually([&] {
    focused = focusedSince();
    return std::any_of(focused.begin(), focused.end(), says);
  })) << testing::PrintToString(focused)
      << program.log();
  // What was focused while the restore ran, from its start on: the focus that came after is the
  // first once it ended.
  const auto running = std::find_if(focused.rbegin(), focused.rend(), [](const std::string& each) {
    return each.starts_with("Cancel | ") || each.starts_with("Stopping… | ");
  });
  const auto afterTheEnd = running.base();
  ASSERT_NE(afterTheEnd, focused.end()) << testing::PrintToString(focused);
  EXPECT_TRUE(says(*afterTheEnd)) << testing::PrintToString(focused);
  for (const std::string& each : focused) {
    EXPECT_FALSE(each.starts_with("Choose another backup | ")) << testing::PrintToString(focused);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, OutcomesOnTheBus,
    testing::Values(
        RestoreOutcome{"Complete",
                       RestoreOutcome::Package::intact,
                       false,
                       {"Show in File Manager | ", "Restore complete"}},
        RestoreOutcome{"WithIssues",
                       RestoreOutcome::Package::damaged,
                       false,
                       {"Show in File Manager | ", "Restored with issues",
                        "Items restored: 1 of 2. Files restored: 1 of 2."}},
        RestoreOutcome{"Stopped", RestoreOutcome::Package::large, true, {"Restore | ", "Stopped"}}),
    [](const testing::TestParamInfo<RestoreOutcome>& each) {
      return std::string(each.param.name);
    });

}  // namespace
}  // namespace vorlaken
