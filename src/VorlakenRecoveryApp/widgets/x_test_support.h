// What the desktop program's tests on an X server share: commands run beside the test (xdotool
// presses keys and buttons through the server's test extension, as a person's keyboard and mouse
// do) and X servers of their own, with a screen of a given size.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QSize>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

extern char** environ;  // NOLINT: the platform's own declaration

namespace vorlaken {

// This process's environment with `overrides` ("NAME=value") in place of the variables they name.
inline std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
  std::vector<std::string> environment = overrides;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string entry(*variable);
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool overridden = false;
    for (const std::string& override : overrides) {
      overridden = overridden || override.starts_with(name);
    }
    if (!overridden) {
      environment.push_back(entry);
    }
  }
  return environment;
}

// The null-terminated list of pointers that exec and posix_spawn take, into `strings`, which must
// outlive it.
inline std::vector<char*> nullTerminated(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& each : strings) {
    pointers.push_back(each.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// The environment override that names the X server `display`, or none for DISPLAY's own.
inline std::vector<std::string> onDisplay(const std::string& display) {
  return display.empty() ? std::vector<std::string>{}
                         : std::vector<std::string>{"DISPLAY=" + display};
}

// Runs a command found on PATH, in this process's environment with `overrides` put over it; its
// standard output, or nothing when it could not run or did not end with status 0.
inline std::optional<std::string> commandOutput(const std::vector<std::string>& arguments,
                                                const std::vector<std::string>& overrides = {}) {
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  std::vector<std::string> storage = arguments;
  const std::vector<char*> argv = nullTerminated(storage);
  std::vector<std::string> environment = environmentWith(overrides);
  const std::vector<char*> envp = nullTerminated(environment);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  std::string text;
  char block[4096];
  while (spawned == 0) {
    const ssize_t count = ::read(output[0], block, sizeof block);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      break;
    }
    text.append(block, static_cast<std::size_t>(count));
  }
  ::close(output[0]);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return text;
}

// xdotool on the X server of DISPLAY, or on `display` (":<number>") when one is named.
inline bool xdotool(const std::vector<std::string>& arguments, const std::string& display = "") {
  std::vector<std::string> command = {"xdotool"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return commandOutput(command, onDisplay(display)).has_value();
}

// Runs `meanwhile` while another client holds the keyboard of the X server of DISPLAY, or of
// `display`, as a screen locker or a global shortcut does: `grabTool` (vorlaken-test-keyboard-grab)
// grabs it, and lets it go once `meanwhile` is over. Whether `meanwhile` held and the grab ended
// well.
inline bool whileAnotherClientHoldsTheKeyboard(const std::string& grabTool,
                                               const std::function<bool()>& meanwhile,
                                               const std::string& display = "") {
  int input[2];
  if (::pipe2(input, O_CLOEXEC) != 0) {
    return false;
  }
  // The grab holds until its command reads the end of its input.
  std::vector<std::string> command = {grabTool, "sh", "-c", "cat >/dev/null"};
  std::vector<std::string> environment = environmentWith(onDisplay(display));
  const std::vector<char*> argv = nullTerminated(command);
  const std::vector<char*> envp = nullTerminated(environment);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  pid_t grab = -1;
  const bool started =
      ::posix_spawn(&grab, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  const bool held = started && meanwhile();
  ::close(input[1]);
  int status = 0;
  return held && ::waitpid(grab, &status, 0) == grab && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Sets the keyboard of the X server of DISPLAY, or of `display`, to follow the pointer, as the
// server has it before any client sets its focus: the focus at PointerRoot, where no focus event
// comes as the pointer moves from one window to another. True once the server has done it.
inline bool keyboardFollowsThePointer(const std::string& display = "") {
  xcb_connection_t* const connection =
      xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
  bool done = false;
  if (xcb_connection_has_error(connection) == 0) {
    xcb_set_input_focus(connection, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_INPUT_FOCUS_POINTER_ROOT,
                        XCB_CURRENT_TIME);
    xcb_get_input_focus_reply_t* const focus =
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
    done = focus != nullptr && focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT;
    std::free(focus);
  }
  xcb_disconnect(connection);
  return done;
}

// An Xvfb of its own, with one screen of `size` at 24 bits, on a free display it picks itself;
// stopped when the object goes.
class PrivateXServer {
 public:
  explicit PrivateXServer(QSize size) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      return;
    }
    // -noreset: an X server starts over whenever its last client leaves, and closes a connection
    // that arrives meanwhile. The tests' own short-lived clients (xdotool, looking for a window)
    // come and go while the program under test connects, which would then be turned away.
    // -r: no automatic repeat. On a busy machine xdotool may be held up between a key's press and
    // its release for longer than the repeat delay, and the server would then type that key again.
    std::vector<std::string> arguments = {
        "Xvfb",      "-displayfd",
        "3",         "-screen",
        "0",         std::to_string(size.width()) + "x" + std::to_string(size.height()) + "x24",
        "-nolisten", "tcp",
        "-noreset",  "-r"};
    const std::vector<char*> argv = nullTerminated(arguments);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    // -displayfd: the server writes its display's number there once it accepts clients. The
    // pipe's end is moved to descriptor 3 (a dup2 onto itself would keep its close-on-exec).
    const int writeEnd = ready[1] == 3 ? ::fcntl(ready[1], F_DUPFD_CLOEXEC, 10) : ready[1];
    ::posix_spawn_file_actions_adddup2(&actions, writeEnd, 3);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    ::posix_spawn_file_actions_destroy(&actions);
    if (writeEnd != ready[1]) {
      ::close(writeEnd);
    }
    ::close(ready[1]);
    // Generous: an X server starts in well under a second, but a busy machine may be slow.
    constexpr auto startDeadline = std::chrono::seconds(120);
    const auto end = std::chrono::steady_clock::now() + startDeadline;
    std::string number;
    while (pid_ > 0 && number.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd readable = {ready[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
        break;
      }
      char block[32];
      const ssize_t count = ::read(ready[0], block, sizeof block);
      if (count < 0 && errno == EINTR) {
        continue;
      }
      if (count <= 0) {
        break;
      }
      number.append(block, static_cast<std::size_t>(count));
    }
    ::close(ready[0]);
    if (number.find('\n') == std::string::npos) {
      return;
    }
    // Named only once a client of its own has been let in: a display that is named but turns
    // clients away is no server to open a window on.
    const std::string display = ":" + number.substr(0, number.find('\n'));
    while (std::chrono::steady_clock::now() < end) {
      if (commandOutput({"xdotool", "getdisplaygeometry"}, {"DISPLAY=" + display})) {
        display_ = display;
        return;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;
  ~PrivateXServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // ":<number>", or empty when the server did not start.
  const std::string& display() const noexcept { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace vorlaken
