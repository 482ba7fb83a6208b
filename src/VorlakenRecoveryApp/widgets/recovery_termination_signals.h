#pragma once

#include <array>
#include <csignal>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace vorlaken {

// SIGTERM (what a logout sends), SIGINT and SIGHUP, turned into a call on the interface thread,
// so that the desktop program ends as it does when its window is closed: the view model ends a
// running child through the runner, which waits until the child has removed its staging
// directory. The handler only writes the signal's number into a pipe; a socket notifier on the
// event loop reads it there. A signal the program was started with ignored stays ignored (a shell
// starts background jobs with SIGINT ignored, nohup ignores SIGHUP). One object at a time; the
// previous actions come back when it goes.
class RecoveryTerminationSignals {
 public:
  static constexpr std::array<int, 3> handledSignals{SIGTERM, SIGINT, SIGHUP};

  // Needs the application object. `onSignal` is called on the interface thread, from the event
  // loop, once for every signal received.
  explicit RecoveryTerminationSignals(std::function<void(int signalNumber)> onSignal);
  RecoveryTerminationSignals(const RecoveryTerminationSignals&) = delete;
  RecoveryTerminationSignals& operator=(const RecoveryTerminationSignals&) = delete;
  ~RecoveryTerminationSignals();

  // The first signal the event loop has seen, 0 before any.
  int receivedSignal() const noexcept { return receivedSignal_; }

 private:
  void readSignals();

  std::function<void(int)> onSignal_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::array<struct sigaction, handledSignals.size()> previousActions_{};
  std::array<bool, handledSignals.size()> installed_{};
  int receivedSignal_ = 0;
};

// Ends the process by `signalNumber` with the signal's default action, so that whoever started
// it sees it ended by that signal (status 128 + n in a shell).
[[noreturn]] void endBySignal(int signalNumber);

}  // namespace vorlaken
