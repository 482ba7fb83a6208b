// What the desktop program's Qt tests share: D-Bus addresses of their own and settled layouts.
#pragma once

#include <filesystem>
#include <string>

#include <QCoreApplication>
#include <QEvent>
#include <QLayout>
#include <QList>
#include <QWidget>

#include <gtest/gtest.h>

namespace vorlaken {

// `path` as the value in a D-Bus address ("unix:path=<value>"): every byte but the few the
// address syntax lets stand as they are is written %XX, so that a temporary directory with a
// space or a comma in its name still names that directory.
inline std::string dbusAddressValue(const std::filesystem::path& path) {
  static constexpr char hexDigits[] = "0123456789abcdef";
  std::string value;
  for (const char c : path.string()) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
        (byte >= 'A' && byte <= 'Z') || byte == '-' || byte == '_' || byte == '/' || byte == '.' ||
        byte == '*') {
      value += c;
    } else {
      value += '%';
      value += hexDigits[byte >> 4];
      value += hexDigits[byte & 0x0f];
    }
  }
  return value;
}

// Lays `window` out as its coming events would, until nothing moves. One pass of posted events is
// not always enough: a child's layout done in it can change what its parent's layout gives, and
// that waits for a later pass. A control measured or drawn before then is not where the program
// shows it. The posted events delivered on the way are all of them, or only those of type
// `delivered`: QEvent::LayoutRequest lays out a passing state, such as a running check, without
// also handing the program the work its threads posted since (the check's result), which would
// move it on.
inline void settleLayouts(QWidget& window, QEvent::Type delivered = QEvent::None) {
  constexpr int passLimit = 100;
  bool redone = true;
  for (int pass = 0; redone && pass < passLimit; ++pass) {
    QCoreApplication::sendPostedEvents(nullptr, delivered);
    redone = false;
    QList<QWidget*> widgets = window.findChildren<QWidget*>();
    widgets.prepend(&window);
    for (QWidget* widget : widgets) {
      if (widget->isVisible() && widget->layout() != nullptr) {
        redone = widget->layout()->activate() || redone;
      }
    }
  }
  EXPECT_FALSE(redone) << "the layouts still change after " << passLimit << " passes";
}

}  // namespace vorlaken
