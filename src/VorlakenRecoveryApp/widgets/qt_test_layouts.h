// What the desktop program's view tests share about Qt's layouts.
#pragma once

#include <QCoreApplication>
#include <QLayout>
#include <QList>
#include <QWidget>

#include <gtest/gtest.h>

namespace vorlaken {

// Lays `window` out as its coming events would, until nothing moves. One pass of posted events is
// not always enough: a child's layout done in it can change what its parent's layout gives, and
// that waits for a later pass. A control measured or drawn before then is not where the program
// shows it.
inline void settleLayouts(QWidget& window) {
  constexpr int passLimit = 100;
  bool redone = true;
  for (int pass = 0; redone && pass < passLimit; ++pass) {
    QCoreApplication::sendPostedEvents();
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
