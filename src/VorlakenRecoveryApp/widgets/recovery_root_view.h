#pragma once

#include <memory>

#include <QWidget>

#include "VorlakenRecoveryApp/recovery_view_model.h"

namespace vorlaken {

class RecoveryJourneyRail;
class RecoveryHeaderView;
class RecoveryChooseStepView;
class RecoverySnapshotStepView;
class RecoveryCompletionStepView;
class RecoveryAlertSheet;

// The whole content of the one window: the journey rail, a divider, the scrolling main column
// with the header and the current step, and the alert over all of it. It owns the view model,
// draws it after every change and hands every press to it.
class RecoveryRootView final : public QWidget {
 public:
  explicit RecoveryRootView(std::shared_ptr<RecoveryViewModel> model, QWidget* parent = nullptr);
  RecoveryRootView(const RecoveryRootView&) = delete;
  RecoveryRootView& operator=(const RecoveryRootView&) = delete;
  ~RecoveryRootView() override;

  RecoveryViewModel& model() noexcept { return *model_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void render();

  std::shared_ptr<RecoveryViewModel> model_;
  RecoveryJourneyRail* rail_;
  RecoveryHeaderView* header_;
  RecoveryChooseStepView* chooseStep_;
  RecoverySnapshotStepView* snapshotStep_;
  RecoveryCompletionStepView* completionStep_;
  RecoveryAlertSheet* alert_;
};

}  // namespace vorlaken
