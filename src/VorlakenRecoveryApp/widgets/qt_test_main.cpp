// The main of the desktop program's view tests: GoogleTest inside a QApplication, with the
// program's appearance, on the platform QT_QPA_PLATFORM names (offscreen when it names none).

#include <QApplication>

#include <gmock/gmock.h>

#include "recovery_desktop.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication application(argc, argv);
  vorlaken::applyRecoveryAppearance(application);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
