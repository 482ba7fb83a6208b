// Vorlaken Recovery, the desktop program. Started with "--self-test" it runs the self-test of the
// bundled `vorlaken-recovery` without a window; otherwise it opens its one window, on a package
// named as its first argument if there is one.

#include <QApplication>

#include "VorlakenRecoveryApp/recovery_self_test_mode.h"
#include "VorlakenRecoveryAppSupport/recovery_executable_locator.h"

#include "recovery_desktop.h"
#include "recovery_termination_signals.h"
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  using namespace vorlaken;
  // The typed credential lives in this process's memory (the field, the session, the copy handed
  // to a run): a crash must not write it into a core file, and other processes of the same user
  // may not read that memory either. The command line it starts gets the default back at its
  // exec and marks itself the same way.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (RecoverySelfTestMode::isRequested(
          std::span<const char* const>(argv, static_cast<std::size_t>(argc)))) {
    return RecoverySelfTestMode::run(VorlakenRecoveryBundle::main(), STDOUT_FILENO, STDERR_FILENO);
  }
  QApplication application(argc, argv);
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

  RecoveryWindowOptions options;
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
  // The window's view model goes with it: it ends a running child through the runner and waits
  // until the child has removed its staging directory. Signals that arrive meanwhile are only
  // noted, so nothing cuts that short.
  window.reset();
  if (termination.receivedSignal() != 0) {
    endBySignal(termination.receivedSignal());
  }
  return 0;
}
