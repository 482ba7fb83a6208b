// The main of the desktop program's view tests: GoogleTest inside a QApplication, with the
// program's appearance, on the platform the test program is built for (VORLAKEN_QT_TEST_PLATFORM:
// offscreen for the views, xcb for the real window on the X server the test command starts,
// wayland for the file panels in the compositor the test command starts), and
// apart from everything of the host's desktop session, so that they pass or fail alike on every
// machine: whether or not it runs a session bus, an accessibility bus or a window manager, what
// its user's home, language and Qt settings hold, and which other fonts it has.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <QApplication>

#include <gmock/gmock.h>

#include "VorlakenTestKit/loaded_libraries.h"

#include "qt_test_support.h"
#include "recovery_application.h"
#include "recovery_desktop.h"
#include "recovery_test_support.h"
#include <unistd.h>

namespace {

void setVariable(const char* name, const std::string& value) {
  ::setenv(name, value.c_str(), /*overwrite=*/1);  // NOLINT(concurrency-mt-unsafe)
}

// Runs before Qt or any thread starts. Children (the command line, the program itself) inherit it.
void leaveTheHostSession(const std::filesystem::path& directory) {
  // Qt reads dozens of QT_* variables (scale factors, platform theme, style, font DPI), and the
  // LC_* ones choose its locale: none of the host's may reach the tests.
  std::vector<std::string> hostVariables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable(*entry);
    if (variable.starts_with("QT_") || variable.starts_with("LC_")) {
      hostVariables.push_back(variable.substr(0, variable.find('=')));
    }
  }
  // The desktop names choose Qt's platform theme, which then reads that desktop's settings.
  for (const char* name :
       {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
        "GNOME_DESKTOP_SESSION_ID", "AT_SPI_BUS_ADDRESS", "LANGUAGE"}) {
    hostVariables.emplace_back(name);
  }
  // On Wayland the compositor is the private one the test command started, named by the full
  // path of its socket; every other run keeps away from the host's.
  if (std::string_view(VORLAKEN_QT_TEST_PLATFORM) != "wayland") {
    hostVariables.emplace_back("WAYLAND_DISPLAY");
  }
  for (const std::string& name : hostVariables) {
    ::unsetenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
  }
  setVariable("QT_QPA_PLATFORM", VORLAKEN_QT_TEST_PLATFORM);
  // A run of this program that one of its own tests starts for a scaled screen says so here; no
  // host sets this name.
  if (const char* scale = std::getenv("VORLAKEN_TEST_QT_SCALE_FACTOR")) {  // NOLINT
    setVariable("QT_SCALE_FACTOR", scale);
  }
  setVariable("LANG", "C.UTF-8");
  // The buses are out of reach: an address where nothing listens fails at once. Without any
  // address libdbus would connect to the host's bus, or try to start one with dbus-launch.
  setVariable("DBUS_SESSION_BUS_ADDRESS",
              "unix:path=" + vorlaken::dbusAddressValue(directory / "no-session-bus"));
  setVariable("DBUS_SYSTEM_BUS_ADDRESS",
              "unix:path=" + vorlaken::dbusAddressValue(directory / "no-system-bus"));
  const std::filesystem::path runtime = directory / "runtime";
  const std::filesystem::path home = directory / "home";
  std::filesystem::create_directory(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  std::filesystem::create_directory(home);
  setVariable("XDG_RUNTIME_DIR", runtime.string());
  setVariable("HOME", home.string());
  setVariable("XDG_CONFIG_HOME", (home / ".config").string());
  setVariable("XDG_CACHE_HOME", (home / ".cache").string());
  setVariable("XDG_DATA_HOME", (home / ".local/share").string());
  setVariable("XDG_STATE_HOME", (home / ".local/state").string());
  // Only the fonts the install script installs, with the system's usual rules.
  setVariable("FONTCONFIG_FILE", VORLAKEN_QT_TEST_FONTCONFIG);
}

}  // namespace

int main(int argc, char** argv) {
  // A fresh 0700 directory for the whole run, removed at its end.
  const vorlaken::recovery_test::TemporaryDirectory session;
  leaveTheHostSession(session.path());
  int status = 0;
  {
    vorlaken::RecoveryApplication application(argc, argv);
    vorlaken::applyRecoveryAppearance(application);
    testing::InitGoogleMock(&argc, argv);
    status = RUN_ALL_TESTS();
    // The application unloads EGL's driver as it goes (Qt's Wayland platform loads it), and the
    // memory that driver keeps would then read as an unnamed leak to the check at the end.
    vorlaken::testkit::keepLoadedLibrariesMapped();
  }
  return status;
}
