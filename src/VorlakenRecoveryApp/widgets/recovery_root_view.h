#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QRect>
#include <QWidget>

#include "VorlakenRecoveryApp/recovery_presentation.h"
#include "VorlakenRecoveryApp/recovery_view_model.h"

class QScrollArea;

namespace vorlaken {

class RecoveryJourneyRail;
class RecoveryHeaderView;
class RecoveryChooseStepView;
class RecoverySnapshotStepView;
class RecoveryCompletionStepView;
class RecoveryAlertSheet;
class RecoveryAnnouncer;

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
  bool eventFilter(QObject* watched, QEvent* event) override;
  // While the steps are drawn, the focus stays where it is when the control that holds it is
  // hidden or disabled: render() places it once they are drawn. Qt would otherwise move it on at
  // once, through every control that comes next while the rest change, each one more focus for a
  // screen reader to read.
  bool focusNextPrevChild(bool next) override;

 private:
  void render();
  // Disables every control of the content that shows and could be used, so that nothing an
  // alert covers can be reached or pressed while it stands, by the keyboard, the pointer or
  // assistive technology; or gives back what it disabled. Only the controls: a whole disabled
  // content would tell a screen reader of every text and frame in it at once, so many changes
  // that it would let the alert's own announcement go.
  void coverControls();
  void uncoverControls();
  // The control that takes the keyboard focus from this change: the presentation's, when the step
  // changed, an alert closed, the step asks for another control or for the same one again, or
  // the change took away the control of ours that held the focus (`focusedControlGone`).
  // Elsewhere (and under an alert, which keeps it on its button) nothing: the focus stays where
  // the person put it.
  QWidget* focusMove(const RecoveryPresentation& presentation, bool focusedControlGone);
  // Tells a screen reader `status`, the presentation's new announcement: through the description
  // of `movedTo`, the control about to take the focus, whose focus a screen reader reads
  // whatever else it lets go; else, when the focus does not move, through the announcer. The
  // control that told the status before stops telling it.
  void tellStatus(const QString& status, QWidget* movedTo);
  QWidget* focusTarget(RecoveryPresentation::Focus focus) const;
  // Keeps `control`, a control of the main column that has just been given the keyboard focus,
  // whole in sight: now, once the layouts have placed it, and whenever the column or its content
  // changes size, until the focus moves on or the person scrolls the column themselves. Anything
  // outside the column is left alone.
  void keepInSight(QWidget* control);
  void lookAgain();
  void scrollToSight();
  // What must show for `control`, in the coordinates of the column's content: the control whole,
  // and for the credential field its prompt and the step's main action beneath it as well.
  QRect sightOf(QWidget* control, bool withAction) const;

  std::shared_ptr<RecoveryViewModel> model_;
  // Everything but the alert.
  QWidget* content_;
  QScrollArea* scroll_;
  RecoveryJourneyRail* rail_;
  RecoveryHeaderView* header_;
  RecoveryChooseStepView* chooseStep_;
  RecoverySnapshotStepView* snapshotStep_;
  RecoveryCompletionStepView* completionStep_;
  RecoveryAlertSheet* alert_;
  RecoveryAnnouncer* announcer_;
  // The controls coverControls() disabled.
  std::vector<QPointer<QWidget>> covered_;
  // The last announcement told, so that each is told once, and the control that tells it.
  std::string announced_;
  QPointer<QWidget> statusTeller_;
  // The steps are being drawn.
  bool drawing_ = false;
  // What the last change showed: nothing before the first.
  std::optional<RecoveryPresentation::Content> shownContent_;
  RecoveryPresentation::Focus shownFocus_ = RecoveryPresentation::Focus::none;
  std::uint64_t shownFocusRequest_ = 0;
  bool alertShown_ = false;
  // The focused control the column keeps in sight, where the column stood when it took the focus,
  // and whether a look at it is queued.
  QPointer<QWidget> inSight_;
  int sightBase_ = 0;
  bool sightQueued_ = false;
};

}  // namespace vorlaken
