// vorlaken-test-keyboard-grab <command> [<argument>...]
//
// Holds the keyboard of the X server of DISPLAY as another client does for a moment (a screen
// locker, a global shortcut): grabs it, runs the command while it holds it (the keys that command
// presses or releases come to this client, not to the window that has the focus), then lets it go.
// Ends once the server has let it go, with the command's exit status; 2 when the keyboard could not
// be grabbed or the command not run.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

// Another client (a window manager's key binding, a test's xdotool) may hold the keyboard for a
// moment; a busy machine may take its time.
constexpr std::chrono::seconds grabDeadline{30};
constexpr int failed = 2;

template <typename Reply>
using ReplyOf = std::unique_ptr<Reply, decltype(&std::free)>;

bool grab(xcb_connection_t* connection, xcb_window_t root) {
  const auto end = std::chrono::steady_clock::now() + grabDeadline;
  while (std::chrono::steady_clock::now() < end) {
    const ReplyOf<xcb_grab_keyboard_reply_t> reply(
        xcb_grab_keyboard_reply(connection,
                                xcb_grab_keyboard(connection, 0, root, XCB_CURRENT_TIME,
                                                  XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                nullptr),
        &std::free);
    if (!reply) {
      return false;
    }
    if (reply->status == XCB_GRAB_STATUS_SUCCESS) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: vorlaken-test-keyboard-grab <command> [<argument>...]\n", stderr);
    return failed;
  }
  int screenNumber = 0;
  xcb_connection_t* const connection = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(connection) != 0) {
    std::fputs("vorlaken-test-keyboard-grab: no X server\n", stderr);
    xcb_disconnect(connection);
    return failed;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int each = 0; each < screenNumber && screens.rem > 0; ++each) {
    xcb_screen_next(&screens);
  }
  if (screens.rem == 0 || !grab(connection, screens.data->root)) {
    std::fputs("vorlaken-test-keyboard-grab: the keyboard could not be grabbed\n", stderr);
    xcb_disconnect(connection);
    return failed;
  }

  int status = failed;
  pid_t child = -1;
  if (::posix_spawnp(&child, argv[1], nullptr, nullptr, argv + 1, environ) == 0) {
    int waited = 0;
    pid_t ended = -1;
    do {
      ended = ::waitpid(child, &waited, 0);
    } while (ended < 0 && errno == EINTR);
    status = ended == child && WIFEXITED(waited) ? WEXITSTATUS(waited) : failed;
  } else {
    std::fputs("vorlaken-test-keyboard-grab: the command could not be run\n", stderr);
  }

  xcb_ungrab_keyboard(connection, XCB_CURRENT_TIME);
  // A round trip: the server has let the keyboard go before this program ends.
  const ReplyOf<xcb_get_input_focus_reply_t> focus(
      xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr), &std::free);
  xcb_disconnect(connection);
  return focus ? status : failed;
}
