// What the tests of the views share: the window's content over a model driven by fakes, and the
// pictures of it they write.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QColor>
#include <QImage>
#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

#include "qt_test_support.h"
#include "recovery_controls.h"
#include "recovery_root_view.h"
#include "recovery_style.h"
#include "recovery_test_support.h"

namespace vorlaken::recovery_test {

// Where the pictures of the views go: VORLAKEN_SCREENSHOT_DIR, or the build's own directory.
inline std::filesystem::path screenshotDirectory() {
  const char* directory = std::getenv("VORLAKEN_SCREENSHOT_DIR");
  return directory != nullptr && *directory != '\0'
             ? std::filesystem::path(directory)
             : std::filesystem::path(VORLAKEN_DEFAULT_SCREENSHOT_DIR);
}

inline bool near(QColor actual, const QColor& expected) {
  return std::abs(actual.red() - expected.red()) <= 2 &&
         std::abs(actual.green() - expected.green()) <= 2 &&
         std::abs(actual.blue() - expected.blue()) <= 2;
}

// The window's content over a model driven by fakes, at the window's size.
class Screen {
 public:
  explicit Screen(Harness& harness) : view_(harness.model) {
    view_.resize(RecoveryMetrics::windowWidth, RecoveryMetrics::windowHeight);
    view_.show();
    settle();
  }

  static void settle() {
    // Repaints and the views' own queued calls are posted events; the layouts settle after them.
    for (int round = 0; round < 3; ++round) {
      QApplication::processEvents();
    }
    for (QWidget* window : QApplication::topLevelWidgets()) {
      if (window->isVisible()) {
        settleLayouts(*window);
      }
    }
  }

  // The view as a person sees it, also written to "<name>.png".
  QImage shot(const std::string& name) {
    settle();
    QImage image = view_.grab().toImage();
    const std::filesystem::path directory = screenshotDirectory();
    std::filesystem::create_directories(directory);
    EXPECT_TRUE(image.save(QString::fromStdString((directory / (name + ".png")).string())));
    return image;
  }

  // By name and then by C++ type: the views have no meta-objects of their own, so Qt's typed
  // lookup would take any widget for them.
  // Scrolls the main column as a person would, until the widget is in sight.
  void reveal(const char* name) {
    auto* scroll = dynamic_cast<QScrollArea*>(find("mainScroll"));
    ASSERT_TRUE(scroll);
    scroll->ensureWidgetVisible(find(name), 0, RecoveryMetrics::contentVerticalPadding);
    settle();
  }

  template <typename Widget = QWidget>
  Widget* find(const char* name) {
    auto* widget = dynamic_cast<Widget*>(view_.findChild<QWidget*>(QString::fromLatin1(name)));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }

  bool shows(const char* name) {
    QWidget* widget = find(name);
    return widget != nullptr && widget->isVisibleTo(&view_);
  }

  QString text(const char* name) {
    QWidget* widget = view_.findChild<QWidget*>(QString::fromLatin1(name));
    if (auto* text = dynamic_cast<RecoveryText*>(widget)) {
      return text->text();
    }
    if (auto* button = dynamic_cast<QAbstractButton*>(widget)) {
      return button->text();
    }
    ADD_FAILURE() << "no text " << name;
    return {};
  }

  void click(const char* name) {
    QWidget* widget = find(name);
    ASSERT_TRUE(widget);
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
    settle();
  }

  // Active and completed, as step `number` of the rail shows them.
  std::pair<bool, bool> railStep(int number) {
    QWidget* step = find(("railStep" + std::to_string(number)).c_str());
    return {step->property("active").toBool(), step->property("completed").toBool()};
  }

  std::vector<RecoverySnapshotRowView*> rows() {
    std::vector<RecoverySnapshotRowView*> rows;
    for (QWidget* widget : view_.findChildren<QWidget*>()) {
      if (auto* row = dynamic_cast<RecoverySnapshotRowView*>(widget)) {
        rows.push_back(row);
      }
    }
    std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->y() < b->y(); });
    return rows;
  }

  RecoveryRootView& view() { return view_; }

 private:
  RecoveryRootView view_;
};

}  // namespace vorlaken::recovery_test
