#include "recovery_termination_signals.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

namespace vorlaken {

namespace {

// The pipe from the handler to the event loop. It is made once and never closed: a handler
// running on another thread at the very moment the actions are restored may still write into
// it, and must never reach a descriptor that has since been given to a file. Non-blocking, so
// a full pipe drops a signal instead of stopping the thread it arrived on; close-on-exec, so no
// child inherits it.
struct SignalPipe {
  int readEnd = -1;
  int writeEnd = -1;
};

const SignalPipe& signalPipe() {
  static const SignalPipe pipe = [] {
    int descriptors[2];
    if (::pipe2(descriptors, O_CLOEXEC | O_NONBLOCK) != 0) {
      return SignalPipe{};
    }
    return SignalPipe{descriptors[0], descriptors[1]};
  }();
  return pipe;
}

// What the handler may touch: this lock-free descriptor, and write().
std::atomic<int> handlerWriteEnd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void noteSignal(int signalNumber) {
  const int savedErrno = errno;
  const int descriptor = handlerWriteEnd.load();
  if (descriptor >= 0) {
    const auto number = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(descriptor, &number, 1);
  }
  errno = savedErrno;
}

}  // namespace

RecoveryTerminationSignals::RecoveryTerminationSignals(std::function<void(int)> onSignal)
    : onSignal_(std::move(onSignal)) {
  const SignalPipe& pipe = signalPipe();
  if (pipe.readEnd < 0) {
    // Without the pipe the signals keep their default action: the program ends at once, and the
    // runner's child follows it.
    return;
  }
  notifier_ = std::make_unique<QSocketNotifier>(pipe.readEnd, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readSignals(); });
  handlerWriteEnd.store(pipe.writeEnd);

  struct sigaction action {};
  action.sa_handler = noteSignal;
  sigemptyset(&action.sa_mask);
  for (const int signalNumber : handledSignals) {
    sigaddset(&action.sa_mask, signalNumber);
  }
  // Interrupted system calls resume: the interface thread and its helpers need not know.
  action.sa_flags = SA_RESTART;
  for (std::size_t index = 0; index < handledSignals.size(); ++index) {
    if (::sigaction(handledSignals[index], nullptr, &previousActions_[index]) == 0 &&
        previousActions_[index].sa_handler != SIG_IGN) {
      installed_[index] = ::sigaction(handledSignals[index], &action, nullptr) == 0;
    }
  }
}

RecoveryTerminationSignals::~RecoveryTerminationSignals() {
  for (std::size_t index = 0; index < handledSignals.size(); ++index) {
    if (installed_[index]) {
      ::sigaction(handledSignals[index], &previousActions_[index], nullptr);
    }
  }
  handlerWriteEnd.store(-1);
}

void RecoveryTerminationSignals::readSignals() {
  unsigned char numbers[16];
  for (;;) {
    const ssize_t count = ::read(signalPipe().readEnd, numbers, sizeof numbers);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return;
    }
    for (ssize_t index = 0; index < count; ++index) {
      const int signalNumber = numbers[index];
      if (receivedSignal_ == 0) {
        receivedSignal_ = signalNumber;
      }
      onSignal_(signalNumber);
    }
  }
}

void endBySignal(int signalNumber) {
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  ::sigaction(signalNumber, &defaultAction, nullptr);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  sigaddset(&unblocked, signalNumber);
  ::pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr);
  ::raise(signalNumber);
  // Only reached if the signal could not end the process.
  std::_Exit(128 + signalNumber);
}

}  // namespace vorlaken
