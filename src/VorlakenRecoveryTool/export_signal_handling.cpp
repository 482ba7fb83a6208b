#include "export_signal_handling.h"

#include <atomic>
#include <cstdlib>

namespace vorlaken {

namespace {

// The interruption of the export running now; what the handler may touch is this lock-free
// pointer and the lock-free atomics behind it.
std::atomic<VorlakenRecoveryExportInterruption*> activeInterruption{nullptr};
static_assert(std::atomic<VorlakenRecoveryExportInterruption*>::is_always_lock_free);

void restoreDefaultAction(int signalNumber) noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signalNumber, &action, nullptr);
}

// Async-signal-safe: atomics, sigaction and raise only.
void noteSignal(int signalNumber) {
  VorlakenRecoveryExportInterruption* interruption = activeInterruption.load();
  if (interruption != nullptr && interruption->request(signalNumber)) {
    return;
  }
  // Nothing to clean up: end now, as the default action would have. The signal is blocked while
  // its handler runs, so it arrives, with the default action, as soon as the handler returns.
  restoreDefaultAction(signalNumber);
  ::raise(signalNumber);
}

}  // namespace

ExportSignalHandling::ExportSignalHandling() {
  activeInterruption.store(&interruption_);
  struct sigaction action {};
  action.sa_handler = noteSignal;
  // One handler at a time, whichever of the three arrives; interrupted system calls resume.
  sigemptyset(&action.sa_mask);
  for (const int signalNumber : handledSignals) {
    sigaddset(&action.sa_mask, signalNumber);
  }
  action.sa_flags = SA_RESTART;
  for (std::size_t index = 0; index < handledSignals.size(); ++index) {
    // A signal the parent had ignored stays ignored (a shell starts background jobs with SIGINT
    // ignored, so Ctrl-C at the terminal is not meant for them).
    if (::sigaction(handledSignals[index], nullptr, &previousActions_[index]) == 0 &&
        previousActions_[index].sa_handler != SIG_IGN) {
      installed_[index] = ::sigaction(handledSignals[index], &action, nullptr) == 0;
    }
  }
}

ExportSignalHandling::~ExportSignalHandling() {
  // Reporting a finished export must not be cut short: the windowed program would tell the
  // person the export was cancelled while it stands complete at its destination.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  const bool published = interruption_.isPublished();
  for (std::size_t index = 0; index < handledSignals.size(); ++index) {
    if (installed_[index]) {
      ::sigaction(handledSignals[index], published ? &ignore : &previousActions_[index], nullptr);
    }
  }
  activeInterruption.store(nullptr);
}

void terminateBySignal(int signalNumber) {
  restoreDefaultAction(signalNumber);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  sigaddset(&unblocked, signalNumber);
  ::sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
  ::raise(signalNumber);
  // Only reached if the signal could not end the process.
  std::_Exit(128 + signalNumber);
}

}  // namespace vorlaken
