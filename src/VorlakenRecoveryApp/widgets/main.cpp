// Vorlaken Recovery, the desktop program. Started with "--self-test" it runs the self-test of the
// bundled `vorlaken-recovery` without a window; otherwise it opens its one window, on a package
// named as its first argument if there is one.

#include <chrono>
#include <csignal>
#include <cstdlib>

#include <QApplication>

#include "VorlakenRecoveryApp/recovery_self_test_mode.h"
#include "VorlakenRecoveryAppSupport/recovery_executable_locator.h"

#include "recovery_application.h"
#include "recovery_desktop.h"
#include "recovery_termination_signals.h"
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// Well beyond the runner's grace period, in which a child told to end may still be removing its
// staging directory, and beyond any one step of a removal on a slow but working disk.
constexpr std::chrono::seconds cleanupStallLimit{20};

// What a launcher or a service may leave to a program, and exec keeps, that would stop this one:
// SIGCHLD ignored, whereupon the kernel reaps every child itself and no run of the command line
// could be waited for; and blocked, the signals it waits for, its children's end and the three that
// end it as closing its window does (a logout's SIGTERM would then wait for good). An inherited
// ignored SIGINT or SIGHUP (a program started in the background, or by nohup) is kept: it was
// asked for. The runner's child gets every default back anyway before it becomes the command line.
void undoInheritedSignalState() {
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  ::sigaction(SIGCHLD, &defaultAction, nullptr);
  sigset_t awaited;
  sigemptyset(&awaited);
  sigaddset(&awaited, SIGCHLD);
  for (const int signalNumber : vorlaken::RecoveryTerminationSignals::handledSignals) {
    sigaddset(&awaited, signalNumber);
  }
  ::pthread_sigmask(SIG_UNBLOCK, &awaited, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vorlaken;
  // The typed credential lives in this process's memory (the field, the session, the copy handed
  // to a run): a crash must not write it into a core file, and other processes of the same user
  // may not read that memory either. The command line it starts gets the default back at its
  // exec and marks itself the same way.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Before any thread or child starts, whether for the self-test or for the window.
  undoInheritedSignalState();
  if (RecoverySelfTestMode::isRequested(
          std::span<const char* const>(argv, static_cast<std::size_t>(argc)))) {
    return RecoverySelfTestMode::run(VorlakenRecoveryBundle::main(), STDOUT_FILENO, STDERR_FILENO);
  }
  RecoveryApplication application(argc, argv);
  // SIGTERM (a logout), SIGINT and SIGHUP end the program as closing its window does.
  const RecoveryTerminationSignals termination([](int /*signalNumber*/) {
    QApplication::closeAllWindows();
    QCoreApplication::quit();
  });
  applyRecoveryAppearance(application);
  const VorlakenRecoveryBundle bundle = VorlakenRecoveryBundle::main();
  configureRecoveryStrings(bundle);
  // Qt's file panels in the program's language; where Qt has none, they stay in English.
  installQtTranslations();

  const auto cleanupProgress = std::make_shared<RecoveryProgressCount>();
  RecoveryWindowOptions options;
  options.cleanupProgress = cleanupProgress;
  // Qt has taken its own options out of argv; the first argument left that is not an option
  // names a package. It is taken from argv as given: a name that is not valid UTF-8 would not
  // survive a round trip through Qt's strings.
  for (int index = 1; index < argc; ++index) {
    if (argv[index][0] != '-') {
      options.packageURL = std::filesystem::path(argv[index]);
      break;
    }
  }
  std::unique_ptr<QWidget> window = makeRecoveryWindow(bundle, std::move(options));
  window->show();
  window->raise();
  window->activateWindow();
  QApplication::exec();
  {
    // A file system that stops answering (a network share gone, a disk pulled) holds up any call
    // into it for good: the child's writing, which the runner's kill ends, and then the removal
    // of what the killed child left, which nothing ends. The program goes once that work has not
    // moved for a while; a removal that goes on, however long, is waited for. What it leaves, the
    // process that looks after the staging directory removes once the drive answers again.
    // Read here, on the thread that notes signals, for the watch's thread.
    const int signalNumber = termination.receivedSignal();
    const RecoveryStallWatch watch(*cleanupProgress, cleanupStallLimit, [signalNumber] {
      if (signalNumber != 0) {
        endBySignal(signalNumber);
      }
      std::_Exit(EXIT_FAILURE);
    });
    // The window's view model goes with it: it ends a running child through the runner, waits
    // until the child has removed its staging directory or has been killed, and then removes
    // what a killed child left. Signals that arrive meanwhile are only noted, so nothing cuts
    // that short.
    window.reset();
  }
  if (termination.receivedSignal() != 0) {
    endBySignal(termination.receivedSignal());
  }
  return 0;
}
