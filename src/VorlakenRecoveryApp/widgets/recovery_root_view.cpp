#include "recovery_root_view.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include <QAccessible>
#include <QApplication>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QRadialGradient>
#include <QScopedValueRollback>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "VorlakenRecoveryApp/recovery_presentation.h"

#include "recovery_accessibility.h"
#include "recovery_controls.h"
#include "recovery_style.h"

namespace vorlaken {

using namespace RecoveryMetrics;
using Presentation = RecoveryPresentation;

namespace {

QColor withOpacity(QColor color, double opacity) {
  color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
  return color;
}

QVBoxLayout* column(QWidget* parent, int spacing) {
  auto* layout = new QVBoxLayout(parent);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

QString cssColor(const QColor& color) {
  return QStringLiteral("rgba(%1, %2, %3, %4)")
      .arg(color.red())
      .arg(color.green())
      .arg(color.blue())
      .arg(color.alpha());
}

// A track that shows where the bar runs and a handle bright enough to see at a glance, so a
// column taller than the window says so.
QString scrollStyleSheet() {
  // The width is the bar's whole width; the margin insets the track inside it.
  const int barWidth = scrollBarWidth - 2 * scrollBarMargin;
  return QStringLiteral(
             "QScrollArea { background: transparent; }"
             "QScrollBar:vertical { background: %1; width: %2px; border-radius: %3px;"
             " margin: %4px; }"
             "QScrollBar::handle:vertical { background: %5; border-radius: %3px;"
             " min-height: %6px; }"
             "QScrollBar::handle:vertical:hover, QScrollBar::handle:vertical:pressed"
             " { background: %7; }"
             "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
             "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
      .arg(cssColor(RecoveryPlatformColors::scrollTrack()))
      .arg(scrollBarWidth)
      .arg(barWidth / 2)
      .arg(scrollBarMargin)
      .arg(cssColor(RecoveryPlatformColors::scrollHandle()))
      .arg(scrollHandleMinimum)
      .arg(cssColor(RecoveryPlatformColors::scrollHandleHover()));
}

template <typename Widget>
Widget* named(Widget* widget, const char* name) {
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

// The round badge of a rail step: its number, or a check mark once the step is done.
class RailBadge final : public QWidget {
 public:
  explicit RailBadge(QWidget* parent) : QWidget(parent) {
    setFixedSize(railStepBadge, railStepBadge);
    setAttribute(Qt::WA_TranslucentBackground);
  }

  void present(const Presentation::RailStep& step) {
    step_ = step;
    update();
  }

 protected:
  void paintEvent(QPaintEvent* /*event*/) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool marked = step_.active || step_.completed;
    painter.setPen(Qt::NoPen);
    painter.setBrush(marked ? withOpacity(RecoveryPalette::copper(), 0.18)
                            : RecoveryPalette::card());
    painter.drawEllipse(rect());
    const QColor ink = marked ? RecoveryPalette::copper() : RecoveryPalette::muted();
    if (step_.completed) {
      const int size = 12;
      painter.drawPixmap((width() - size) / 2, (height() - size) / 2,
                         recoveryIcon("checkmark", ink, size, devicePixelRatioF()));
    } else {
      painter.setPen(ink);
      painter.setFont(recoveryFont(10, QFont::Bold));
      painter.drawText(rect(), Qt::AlignCenter, qText(step_.number));
    }
  }

 private:
  Presentation::RailStep step_;
};

// One step of the rail; to assistive technology, an item of the list of steps that is checked once
// done and selected while current.
class RailStepView final : public QWidget, public RecoveryAccessibleNature {
 public:
  explicit RailStepView(QWidget* parent)
      : QWidget(parent),
        badge_(new RailBadge(this)),
        title_(
            new RecoveryText(recoveryFont(13), RecoveryPalette::muted(), /*wraps=*/true, 0, this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, railStepBottomPadding);
    row->setSpacing(railStepSpacing);
    row->addWidget(badge_, 0, Qt::AlignTop);
    auto* titleColumn = new QVBoxLayout();
    titleColumn->setContentsMargins(0, railStepTitleTopPadding, 0, 0);
    titleColumn->addWidget(title_);
    row->addLayout(titleColumn, 1);
  }

  void present(const Presentation::RailStep& step) {
    setProperty("active", step.active);
    setProperty("completed", step.completed);
    QAccessible::State changed;
    changed.checked = step.completed != step_.completed;
    changed.selected = step.active != step_.active;
    step_ = step;
    setAccessibleNameIfChanged(*this, qText(step.accessibleName));
    if (changed.checked || changed.selected) {
      announceStateChange(*this, changed);
    }
    badge_->present(step);
    title_->setText(qText(step.title));
    title_->setTextFont(recoveryFont(13, step.active ? QFont::DemiBold : QFont::Normal));
    title_->setColor(step.active ? RecoveryPalette::primary() : RecoveryPalette::muted());
  }

  QAccessible::Role accessibleRole() const override { return QAccessible::ListItem; }
  void addAccessibleStates(QAccessible::State& state) const override {
    state.checkable = true;
    state.checked = step_.completed;
    state.selectable = true;
    state.selected = step_.active;
  }

 private:
  RailBadge* badge_;
  RecoveryText* title_;
  Presentation::RailStep step_;
};

// An icon before a text, as the rail's badges show them.
class IconLabel final : public QWidget {
 public:
  IconLabel(int iconSize, const QFont& font, const QColor& color, QWidget* parent)
      : QWidget(parent),
        color_(color),
        icon_(new RecoveryIconView("", color, iconSize, this)),
        text_(new RecoveryText(font, color, /*wraps=*/true, 0, this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(7);
    row->addWidget(icon_, 0, Qt::AlignVCenter);
    row->addWidget(text_, 1, Qt::AlignVCenter);
  }

  void present(const Presentation::Label& label) {
    icon_->setSymbol(label.icon, color_);
    text_->setText(qText(label.text));
  }

 private:
  QColor color_;
  RecoveryIconView* icon_;
  RecoveryText* text_;
};

// The translucent panels blend with what lies below: the window's backdrop.
class Divider final : public QWidget {
 public:
  explicit Divider(QWidget* parent) : QWidget(parent) {
    setFixedWidth(1);
    setAttribute(Qt::WA_TranslucentBackground);
  }

 protected:
  void paintEvent(QPaintEvent* /*event*/) override {
    QPainter(this).fillRect(rect(), RecoveryPalette::line());
  }
};

}  // namespace

class RecoveryJourneyRail final : public QWidget {
 public:
  explicit RecoveryJourneyRail(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("journeyRail"));
    setFixedWidth(railWidth);
    auto* layout = column(this, 0);
    layout->setContentsMargins(railPadding, railPadding, railPadding, railPadding);

    auto* brand = new QHBoxLayout();
    brand->setSpacing(brandSpacing);
    brand->setContentsMargins(0, 0, 0, brandBottomPadding);
    auto* mark =
        named(new RecoveryPanel(brandMarkRadius, 0, withOpacity(RecoveryPalette::copper(), 0.16),
                                std::nullopt, 0, this),
              "brandMark");
    mark->setFixedSize(brandMarkSize, brandMarkSize);
    auto* markLayout = column(mark, 0);
    markLayout->addWidget(new RecoveryIconView("photo.stack.fill", RecoveryPalette::copper(),
                                               brandMarkSymbol + 3, mark),
                          0, Qt::AlignCenter);
    brand->addWidget(mark, 0, Qt::AlignVCenter);
    auto* names = new QVBoxLayout();
    names->setSpacing(2);
    brandName_ = new RecoveryText(recoveryFont(19, QFont::DemiBold),
                                  RecoveryPlatformColors::label(), /*wraps=*/false, 0, this);
    brandSubtitle_ = new RecoveryText(recoveryFont(12, QFont::Medium), RecoveryPalette::muted(),
                                      /*wraps=*/false, 0, this);
    names->addWidget(brandName_);
    names->addWidget(brandSubtitle_);
    brand->addLayout(names, 1);
    layout->addLayout(brand);

    // The steps are one list, so that a screen reader counts them.
    auto* stepList = named(new QWidget(this), "railSteps");
    setAccessibleRole(*stepList, QAccessible::List);
    auto* stepLayout = column(stepList, 0);
    for (std::size_t index = 0; index < steps_.size(); ++index) {
      steps_[index] = new RailStepView(stepList);
      steps_[index]->setObjectName(QStringLiteral("railStep%1").arg(index + 1));
      stepLayout->addWidget(steps_[index]);
    }
    layout->addWidget(stepList);
    layout->addStretch(1);
    auto* badges = new QVBoxLayout();
    badges->setSpacing(badgeSpacing);
    for (std::size_t index = 0; index < badges_.size(); ++index) {
      badges_[index] =
          new IconLabel(13, recoveryFont(12, QFont::Medium), RecoveryPalette::muted(), this);
      badges_[index]->setObjectName(QStringLiteral("railBadge%1").arg(index + 1));
      badges->addWidget(badges_[index]);
    }
    layout->addLayout(badges);
  }

  void present(const Presentation& presentation) {
    brandName_->setText(qText(presentation.brandName));
    brandSubtitle_->setText(qText(presentation.brandSubtitle));
    for (std::size_t index = 0; index < steps_.size(); ++index) {
      steps_[index]->present(presentation.rail[index]);
    }
    for (std::size_t index = 0; index < badges_.size(); ++index) {
      badges_[index]->present(presentation.badges[index]);
    }
  }

 protected:
  void paintEvent(QPaintEvent* /*event*/) override {
    QPainter(this).fillRect(rect(), RecoveryPalette::rail());
  }

 private:
  RecoveryText* brandName_;
  RecoveryText* brandSubtitle_;
  std::array<RailStepView*, 3> steps_{};
  std::array<IconLabel*, 2> badges_{};
};

class RecoveryHeaderView final : public QWidget {
 public:
  explicit RecoveryHeaderView(QWidget* parent)
      : QWidget(parent),
        eyebrow_(named(new RecoveryText(recoveryFont(11, QFont::Bold), RecoveryPalette::copper(),
                                        /*wraps=*/false, 0, this),
                       "headerEyebrow")),
        headline_(named(new RecoveryText(recoveryFont(42, QFont::Light),
                                         RecoveryPlatformColors::label(), /*wraps=*/true, 0, this),
                        "headerHeadline")),
        introduction_(named(new RecoveryText(recoveryFont(16), RecoveryPalette::secondary(),
                                             /*wraps=*/true, 4, this),
                            "headerIntroduction")) {
    setObjectName(QStringLiteral("header"));
    eyebrow_->setTracking(2.1);
    headline_->setTracking(-1.5);
    auto* layout = column(this, headerSpacing);
    layout->addWidget(eyebrow_);
    layout->addWidget(headline_);
    layout->addWidget(introduction_);
  }

  void present(const Presentation& presentation) {
    eyebrow_->setText(qText(presentation.eyebrow));
    headline_->setText(qText(presentation.headline));
    introduction_->setText(qText(presentation.introduction));
  }

 private:
  RecoveryText* eyebrow_;
  RecoveryText* headline_;
  RecoveryText* introduction_;
};

class RecoveryChooseStepView final : public QWidget {
 public:
  RecoveryChooseStepView(RecoveryViewModel& model, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("chooseStep"));
    auto* layout = column(this, stepSpacing);

    // The package card.
    auto* packageCard = named(makeRecoveryCard(this), "packageCard");
    auto* packageLayout = static_cast<QVBoxLayout*>(packageCard->layout());
    package_ = new QWidget(packageCard);
    auto* packageRow = new QHBoxLayout(package_);
    packageRow->setContentsMargins(0, 0, 0, 0);
    packageRow->setSpacing(12);
    packageRow->addWidget(
        new RecoveryIconView("shippingbox.fill", RecoveryPalette::copper(), 24, package_), 0,
        Qt::AlignVCenter);
    auto* packageNames = new QVBoxLayout();
    packageNames->setSpacing(4);
    packageName_ =
        named(new RecoveryText(recoveryFont(16, QFont::DemiBold), RecoveryPlatformColors::label(),
                               /*wraps=*/true, 0, package_),
              "packageName");
    packageKind_ = named(new RecoveryText(recoveryFont(12), RecoveryPalette::muted(),
                                          /*wraps=*/false, 0, package_),
                         "packageKind");
    packageNames->addWidget(packageName_);
    packageNames->addWidget(packageKind_);
    packageRow->addLayout(packageNames, 1);
    packageLayout->addWidget(package_);
    choose_ =
        named(new RecoveryButton(RecoveryButton::Kind::secondary, packageCard), "chooseButton");
    choose_->onPress([&model] { model.chooseBackup(); });
    packageLayout->addWidget(choose_);
    layout->addWidget(packageCard);

    // The credential card.
    credentialCard_ = named(makeRecoveryCard(this), "credentialCard");
    auto* credentialLayout = static_cast<QVBoxLayout*>(credentialCard_->layout());
    credentialTitle_ =
        named(new RecoveryText(recoveryFont(20, QFont::DemiBold), RecoveryPlatformColors::label(),
                               /*wraps=*/true, 0, credentialCard_),
              "credentialTitle");
    credentialBody_ = named(new RecoveryText(recoveryFont(13), RecoveryPalette::secondary(),
                                             /*wraps=*/true, 3, credentialCard_),
                            "credentialBody");
    caption_ = named(new RecoveryText(recoveryFont(12, QFont::DemiBold), RecoveryPalette::muted(),
                                      /*wraps=*/true, 0, credentialCard_),
                     "factorCaption");
    factor_ =
        named(new RecoverySegmentedControl(
                  static_cast<int>(VorlakenRecoveryAppFactor::allCases.size()), credentialCard_),
              "factorPicker");
    factor_->onSelect([&model](int index) {
      model.setFactor(VorlakenRecoveryAppFactor::allCases[static_cast<std::size_t>(index)]);
    });
    credentialLayout->addWidget(credentialTitle_);
    credentialLayout->addWidget(credentialBody_);
    auto* factorChoice = new QVBoxLayout();
    factorChoice->setSpacing(labelSpacing);
    factorChoice->addWidget(caption_);
    factorChoice->addWidget(factor_);
    credentialLayout->addLayout(factorChoice);
    auto* entry = new QVBoxLayout();
    entry->setSpacing(labelSpacing);
    prompt_ =
        named(new RecoveryText(recoveryFont(13, QFont::DemiBold), RecoveryPlatformColors::label(),
                               /*wraps=*/true, 0, credentialCard_),
              "credentialPrompt");
    fieldFrame_ = named(new RecoveryPanel(fieldRadius, 0, RecoveryPalette::input(),
                                          RecoveryPalette::line(), 1, credentialCard_),
                        "credentialFrame");
    fieldFrame_->setFixedHeight(fieldHeight);
    field_ = named(new RecoveryCredentialField(fieldFrame_), "credentialField");
    field_->onEdit([&model](std::span<const std::uint8_t> bytes) { model.setCredential(bytes); });
    // Return in the field is the step's main action; the model starts nothing it does not allow.
    field_->onSubmit([&model] { model.inspectBackup(); });
    field_->onFocusChange([this] { drawFieldOutline(); });
    auto* fieldLayout = new QHBoxLayout(fieldFrame_);
    fieldLayout->setContentsMargins(fieldPadding, 0, fieldPadding, 0);
    fieldLayout->addWidget(field_);
    entry->addWidget(prompt_);
    entry->addWidget(fieldFrame_);
    credentialLayout->addLayout(entry);
    layout->addWidget(credentialCard_);

    // The main action: the inspect button, or a progress row while work runs, with the note that
    // explains a preparation 12 under it. The footnote follows it, so the action comes first.
    auto* progressBlock = new QWidget(this);
    auto* progressLayout = column(progressBlock, 12);
    progress_ = new RecoveryProgressRowView(QStringLiteral("chooseProgressRow"), progressBlock);
    progress_->onCancel([&model] { model.cancelOperation(); });
    progressLayout->addWidget(progress_);
    progressNote_ = named(new RecoveryText(recoveryFont(12), RecoveryPalette::muted(),
                                           /*wraps=*/true, 3, progressBlock),
                          "progressNote");
    progressLayout->addWidget(progressNote_);
    layout->addWidget(progressBlock);
    progressBlock_ = progressBlock;
    inspect_ = named(new RecoveryButton(RecoveryButton::Kind::primary, this), "inspectButton");
    inspect_->onPress([&model] { model.inspectBackup(); });
    layout->addWidget(inspect_);

    footnote_ =
        named(new RecoveryText(recoveryFont(12), RecoveryPalette::muted(), /*wraps=*/true, 3, this),
              "footnote");
    layout->addWidget(footnote_);
  }

  void present(const Presentation::ChooseStep& step) {
    package_->setVisible(step.packageName.has_value());
    packageName_->setText(qText(step.packageName.value_or("")));
    packageKind_->setText(qText(step.packageKind));
    choose_->present(step.choose);
    credentialCard_->setVisible(step.credentialCard.has_value());
    if (step.credentialCard) {
      const Presentation::CredentialCard& card = *step.credentialCard;
      credentialTitle_->setText(qText(card.title));
      credentialBody_->setText(qText(card.body));
      caption_->setText(qText(card.caption));
      factor_->setSegments({qText(card.factorTitles[0]), qText(card.factorTitles[1])},
                           card.factor == VorlakenRecoveryAppFactor::backupPassphrase ? 0 : 1);
      // The caption names the group of the two ways to unlock.
      setAccessibleNameIfChanged(*factor_, caption_->text());
      prompt_->setText(qText(card.prompt));
      field_->setPlaceholderText(prompt_->text());
      setAccessibleNameIfChanged(*field_, prompt_->text());
      if (card.credentialEmpty && !field_->text().isEmpty()) {
        field_->wipe();
      }
      credentialEmpty_ = card.credentialEmpty;
      drawFieldOutline();
      // Bullets a little apart, and the placeholder in plain type.
      QFont fieldFont = field_->font();
      fieldFont.setLetterSpacing(QFont::AbsoluteSpacing, card.credentialEmpty ? 0 : 1.5);
      if (fieldFont != field_->font()) {
        field_->setFont(fieldFont);
      }
    } else if (!field_->text().isEmpty()) {
      field_->wipe();
    }
    footnote_->setText(qText(step.footnote));
    progressBlock_->setVisible(step.progressRow.has_value());
    progress_->setVisible(step.progressRow.has_value());
    if (step.progressRow) {
      progress_->present(*step.progressRow);
    }
    progressNote_->setVisible(step.progressNote.has_value());
    progressNote_->setText(qText(step.progressNote.value_or("")));
    inspect_->setVisible(step.inspect.has_value());
    if (step.inspect) {
      inspect_->present(*step.inspect);
    }
  }

  QWidget* chooseButton() const noexcept { return choose_; }
  QWidget* progressStatus() const noexcept { return progress_->status(); }
  RecoveryCredentialField* credentialField() const noexcept { return field_; }
  // The prompt and the outlined frame the field sits in: what a person sees of the field.
  std::array<QWidget*, 2> credentialEntry() const noexcept { return {prompt_, fieldFrame_}; }
  // The step's main action under the field: "Check backup", or the progress row in its place.
  QWidget* mainAction() const noexcept {
    return inspect_->isVisibleTo(this) ? static_cast<QWidget*>(inspect_) : progress_;
  }

 private:
  // The accent outline asks for the credential where it will go: only an empty field that has the
  // keyboard focus shows it, so it never looks like a focus ring where the focus is not.
  void drawFieldOutline() {
    if (credentialEmpty_ && field_->hasFocus()) {
      fieldFrame_->setBorder(withOpacity(RecoveryPalette::copper(), emptyFieldBorderOpacity),
                             emptyFieldBorder);
    } else {
      fieldFrame_->setBorder(RecoveryPalette::line(), 1);
    }
  }

  QWidget* package_;
  RecoveryText* packageName_;
  RecoveryText* packageKind_;
  RecoveryButton* choose_;
  RecoveryPanel* credentialCard_;
  RecoveryText* credentialTitle_;
  RecoveryText* credentialBody_;
  RecoveryText* caption_;
  RecoverySegmentedControl* factor_;
  RecoveryText* prompt_;
  RecoveryPanel* fieldFrame_;
  RecoveryCredentialField* field_;
  RecoveryText* footnote_;
  QWidget* progressBlock_;
  RecoveryProgressRowView* progress_;
  RecoveryText* progressNote_;
  RecoveryButton* inspect_;
  bool credentialEmpty_ = true;
};

class RecoverySnapshotStepView final : public QWidget {
 public:
  RecoverySnapshotStepView(RecoveryViewModel& model, QWidget* parent)
      : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("snapshotStep"));
    // A group named by its title: a screen reader says it, with the notice in it, when the focus
    // comes into the step, as it does when a check ends.
    setAccessibleRole(*this, QAccessible::Grouping);
    auto* layout = column(this, stepSpacing);
    notice_ = named(new RecoveryNoticeView(this), "forkNotice");
    layout->addWidget(notice_);
    title_ = named(new RecoveryText(recoveryFont(21, QFont::DemiBold),
                                    RecoveryPlatformColors::label(), /*wraps=*/true, 0, this),
                   "snapshotsTitle");
    layout->addWidget(title_);
    rows_ = named(new QWidget(this), "snapshotList");
    rowsLayout_ = column(rows_, rowListSpacing);
    layout->addWidget(rows_);
    progress_ = new RecoveryProgressRowView(QStringLiteral("exportProgressRow"), this);
    progress_->onCancel([&model] { model.cancelOperation(); });
    layout->addWidget(progress_);
    export_ = named(new RecoveryButton(RecoveryButton::Kind::primary, this), "exportButton");
    export_->onPress([&model] { model.chooseDestinationAndExport(); });
    layout->addWidget(export_);
    chooseAnother_ =
        named(new RecoveryButton(RecoveryButton::Kind::secondary, this), "chooseAnotherButton");
    chooseAnother_->onPress([&model] { model.startAgain(); });
    layout->addWidget(chooseAnother_);
  }

  void present(const Presentation::SnapshotStep& step) {
    notice_->setVisible(step.forkNotice.has_value());
    if (step.forkNotice) {
      notice_->present(*step.forkNotice);
    }
    title_->setText(qText(step.title));
    setAccessibleNameIfChanged(*this, title_->text());
    // One row per snapshot, kept across changes so focus and presses survive a redraw.
    while (rowViews_.size() > step.rows.size()) {
      delete rowViews_.back();
      rowViews_.pop_back();
    }
    const bool rowsAdded = rowViews_.size() < step.rows.size();
    while (rowViews_.size() < step.rows.size()) {
      auto* row = new RecoverySnapshotRowView(rows_);
      row->setObjectName(QStringLiteral("snapshotRow%1").arg(rowViews_.size() + 1));
      connect(row, &QAbstractButton::clicked, this,
              [this, row] { model_.selectSnapshot(row->row().selectionCode); });
      rowsLayout_->addWidget(row);
      // At once, not when the layout gets round to it: the row may take the focus in this change.
      row->show();
      rowViews_.push_back(row);
    }
    if (rowsAdded) {
      // Rows made now come last in the window's tab order; Tab goes down the list first and then
      // to the buttons under it, as they are shown.
      QWidget::setTabOrder(rowViews_.back(), export_);
      QWidget::setTabOrder(export_, chooseAnother_);
    }
    for (std::size_t index = 0; index < step.rows.size(); ++index) {
      rowViews_[index]->present(step.rows[index]);
    }
    rows_->setVisible(!step.rows.empty());
    progress_->setVisible(step.progressRow.has_value());
    if (step.progressRow) {
      progress_->present(*step.progressRow);
    }
    export_->setVisible(step.exportButton.has_value());
    if (step.exportButton) {
      export_->present(*step.exportButton);
    }
    chooseAnother_->present(step.chooseAnother);
  }

  QWidget* firstSnapshot() const noexcept {
    return rowViews_.empty() ? nullptr : rowViews_.front();
  }
  QWidget* exportButton() const noexcept { return export_; }
  QWidget* chooseAnotherButton() const noexcept { return chooseAnother_; }
  QWidget* progressStatus() const noexcept { return progress_->status(); }
  QWidget* progressCancel() const noexcept { return progress_->cancel(); }

 private:
  RecoveryViewModel& model_;
  RecoveryNoticeView* notice_;
  RecoveryText* title_;
  QWidget* rows_;
  QVBoxLayout* rowsLayout_;
  std::vector<RecoverySnapshotRowView*> rowViews_;
  RecoveryProgressRowView* progress_;
  RecoveryButton* export_;
  RecoveryButton* chooseAnother_;
};

namespace {

// The round badge of the completion card.
class CompletionBadge final : public QWidget {
 public:
  explicit CompletionBadge(QWidget* parent) : QWidget(parent) {
    setFixedSize(completionBadge, completionBadge);
    setAttribute(Qt::WA_TranslucentBackground);
  }

  void present(const std::string& symbol, const QColor& color) {
    symbol_ = symbol;
    color_ = color;
    setProperty("symbol", qText(symbol));
    update();
  }

 protected:
  void paintEvent(QPaintEvent* /*event*/) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(color_, 0.14));
    painter.drawEllipse(rect());
    const int size = completionSymbol + 4;
    painter.drawPixmap((width() - size) / 2, (height() - size) / 2,
                       recoveryIcon(symbol_, color_, size, devicePixelRatioF()));
  }

 private:
  std::string symbol_;
  QColor color_;
};

}  // namespace

class RecoveryCompletionStepView final : public QWidget {
 public:
  RecoveryCompletionStepView(RecoveryViewModel& model, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("completionStep"));
    // A group named by the outcome, which a screen reader says (and shows in braille) as the step
    // the focus comes into as the restore ends; the control that takes the focus says the outcome
    // with its counts itself, for a screen reader too busy to read the step.
    setAccessibleRole(*this, QAccessible::Grouping);
    auto* layout = column(this, completionSpacing);
    auto* card = named(makeRecoveryCard(this), "completionCard");
    auto* row = new QHBoxLayout();
    row->setSpacing(completionCardSpacing);
    badge_ = named(new CompletionBadge(card), "completionBadge");
    row->addWidget(badge_, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(8);
    title_ = named(new RecoveryText(recoveryFont(24, QFont::DemiBold),
                                    RecoveryPlatformColors::label(), /*wraps=*/true, 0, card),
                   "completionTitle");
    detail_ = named(new RecoveryText(recoveryFont(15), RecoveryPalette::secondary(),
                                     /*wraps=*/true, 3, card),
                    "completionDetail");
    // Read with the focus that comes to "Show in File Manager" as the restore ends (it says the
    // outcome with these counts), and in the step's text by anyone who reads on; not once more as
    // a loose text of the step the focus comes into.
    setAccessibleRole(*detail_, QAccessible::Paragraph);
    texts->addWidget(title_);
    texts->addWidget(detail_);
    // Where the files went, to be read, selected and copied.
    destination_ = named(new QWidget(card), "completionDestination");
    auto* destinationLines = column(destination_, 4);
    destinationLines->setContentsMargins(0, 6, 0, 0);
    destinationCaption_ =
        named(new RecoveryText(recoveryFont(12, QFont::DemiBold), RecoveryPalette::muted(),
                               /*wraps=*/true, 0, destination_),
              "destinationCaption");
    destinationPath_ = named(
        new RecoverySelectableText(recoveryFont(14), RecoveryPlatformColors::label(), destination_),
        "destinationPath");
    destinationLines->addWidget(destinationCaption_);
    destinationLines->addWidget(destinationPath_);
    texts->addWidget(destination_);
    row->addLayout(texts, 1);
    static_cast<QVBoxLayout*>(card->layout())->addLayout(row);
    layout->addWidget(card);
    reveal_ = named(new RecoveryButton(RecoveryButton::Kind::primary, this), "revealButton");
    reveal_->onPress([&model] { model.openRecoveredFolder(); });
    layout->addWidget(reveal_);
    startAgain_ =
        named(new RecoveryButton(RecoveryButton::Kind::secondary, this), "startAgainButton");
    startAgain_->onPress([&model] { model.startAgain(); });
    layout->addWidget(startAgain_);
  }

  void present(const Presentation::CompletionStep& step) {
    badge_->present(step.badgeIcon,
                    step.withIssues ? RecoveryPalette::warning() : RecoveryPalette::success());
    title_->setText(qText(step.title));
    setAccessibleNameIfChanged(*this, title_->text());
    detail_->setVisible(step.detail.has_value());
    detail_->setText(qText(step.detail.value_or("")));
    destination_->setVisible(step.destinationPath.has_value());
    destinationCaption_->setText(qText(step.destinationCaption));
    destinationPath_->setText(qText(step.destinationPath.value_or("")));
    setAccessibleNameIfChanged(*destinationPath_, qText(step.destinationCaption));
    reveal_->present(step.reveal);
    startAgain_->present(step.startAgain);
  }

  QWidget* revealButton() const noexcept { return reveal_; }

 private:
  CompletionBadge* badge_;
  RecoveryText* title_;
  RecoveryText* detail_;
  QWidget* destination_;
  RecoveryText* destinationCaption_;
  RecoverySelectableText* destinationPath_;
  RecoveryButton* reveal_;
  RecoveryButton* startAgain_;
};

// The alert: a dimmed window and one panel with a title, a message and one button. It covers the
// whole window and keeps the keyboard focus on its button, so nothing under it can be reached
// until it is dismissed.
class RecoveryAlertSheet final : public QWidget {
 public:
  RecoveryAlertSheet(RecoveryViewModel& model, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("alertSheet"));
    setAttribute(Qt::WA_TranslucentBackground);
    panel_ = named(new RecoveryPanel(alertRadius, alertInset, RecoveryPalette::card(),
                                     RecoveryPalette::line(), 1, this),
                   "alertPanel");
    // An alert named by its title: a screen reader says the title and the message as the focus
    // comes to its button.
    setAccessibleRole(*panel_, QAccessible::AlertMessage);
    panel_->setBacking(RecoveryPalette::rail());
    panel_->setFixedWidth(alertWidth);
    auto* shadow = new QGraphicsDropShadowEffect(panel_);
    shadow->setBlurRadius(48);
    shadow->setOffset(0, 14);
    shadow->setColor(RecoveryPlatformColors::shadow());
    panel_->setGraphicsEffect(shadow);
    auto* layout = column(panel_, 10);
    title_ = named(new RecoveryText(recoveryFont(16, QFont::DemiBold),
                                    RecoveryPlatformColors::label(), /*wraps=*/true, 0, panel_),
                   "alertTitle");
    body_ = named(
        new RecoveryText(recoveryFont(13), RecoveryPalette::secondary(), /*wraps=*/true, 3, panel_),
        "alertBody");
    button_ = named(new RecoveryButton(RecoveryButton::Kind::primary, panel_), "alertButton");
    button_->setCompactHeight(alertButtonHeight);
    button_->setMinimumWidth(alertButtonWidth);
    button_->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    button_->onPress([&model] { model.dismissError(); });
    layout->addWidget(title_);
    layout->addWidget(body_);
    layout->addSpacing(8);
    layout->addWidget(button_, 0, Qt::AlignRight);
    auto* outer = new QVBoxLayout(this);
    outer->addWidget(panel_, 0, Qt::AlignCenter);
    hide();
  }

  void present(const std::optional<Presentation::Alert>& alert) {
    if (!alert) {
      shownId_.reset();
      hide();
      return;
    }
    title_->setText(qText(alert->title));
    setAccessibleNameIfChanged(*panel_, title_->text());
    // The message's own line breaks stay breaks: a folder it names stands on lines of its own.
    body_->setText(qText(alert->body).replace(QLatin1Char('\n'), QChar::LineSeparator));
    button_->present({alert->dismiss, "", true});
    if (shownId_ != alert->id) {
      shownId_ = alert->id;
      setGeometry(parentWidget()->rect());
      show();
      raise();
      button_->setFocus(Qt::OtherFocusReason);
    }
  }

 protected:
  void paintEvent(QPaintEvent* /*event*/) override {
    QPainter(this).fillRect(rect(), RecoveryPlatformColors::scrim());
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
        event->key() == Qt::Key_Escape) {
      button_->click();
      return;
    }
    QWidget::keyPressEvent(event);
  }
  // Focus stays on the alert's one button.
  bool focusNextPrevChild(bool /*next*/) override { return true; }

 private:
  RecoveryPanel* panel_;
  RecoveryText* title_;
  RecoveryText* body_;
  RecoveryButton* button_;
  std::optional<std::string> shownId_;
};

RecoveryRootView::RecoveryRootView(std::shared_ptr<RecoveryViewModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
  installRecoveryAccessibility();
  setObjectName(QStringLiteral("recoveryRoot"));
  setMinimumSize(minimumWindowWidth, minimumWindowHeight);
  auto* content = named(new QWidget(this), "content");
  content_ = content;
  auto* row = new QHBoxLayout(content);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  rail_ = new RecoveryJourneyRail(content);
  row->addWidget(rail_);
  row->addWidget(new Divider(content));

  auto* scroll = named(new QScrollArea(content), "mainScroll");
  scroll_ = scroll;
  scroll->setFrameShape(QFrame::NoFrame);
  // No stop of its own, neither for Tab, where it would show nothing to say it holds the focus,
  // nor for a click, which would take the focus from the field the person was typing in: the keys
  // that scroll (Page Up, Page Down and the arrows that a control leaves) reach it from whichever
  // control of the column has the focus.
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setStyleSheet(scrollStyleSheet());
  scroll->viewport()->setAutoFillBackground(false);
  auto* page = new QWidget();
  auto* pageRow = new QHBoxLayout(page);
  pageRow->setContentsMargins(contentHorizontalPadding, contentVerticalPadding,
                              contentHorizontalPadding, contentVerticalPadding);
  auto* main = named(new QWidget(page), "mainColumn");
  main->setMaximumWidth(contentMaximumWidth);
  auto* mainLayout = column(main, contentSpacing);
  header_ = new RecoveryHeaderView(main);
  chooseStep_ = new RecoveryChooseStepView(*model_, main);
  snapshotStep_ = new RecoverySnapshotStepView(*model_, main);
  completionStep_ = new RecoveryCompletionStepView(*model_, main);
  mainLayout->addWidget(header_);
  mainLayout->addWidget(chooseStep_);
  mainLayout->addWidget(snapshotStep_);
  mainLayout->addWidget(completionStep_);
  mainLayout->addStretch(1);
  pageRow->addWidget(main, 1);
  pageRow->addStretch(0);
  scroll->setWidget(page);
  // setWidget() makes the page opaque; the glow must show through it.
  page->setAutoFillBackground(false);
  row->addWidget(scroll, 1);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(content);
  alert_ = new RecoveryAlertSheet(*model_, this);
  announcer_ = new RecoveryAnnouncer(this);

  // The focus moved by Tab, a click or the program: the control that has it comes into sight.
  connect(qApp, &QApplication::focusChanged, this,
          [this](QWidget* /*old*/, QWidget* now) { keepInSight(now); });
  // Keys typed into the field show where they go, also after the person scrolled it away.
  connect(chooseStep_->credentialField(), &QLineEdit::textEdited, this,
          [this] { keepInSight(chooseStep_->credentialField()); });
  // The person scrolled the column: it stays where they put it.
  connect(scroll->verticalScrollBar(), &QAbstractSlider::actionTriggered, this,
          [this](int /*action*/) { inSight_.clear(); });
  page->installEventFilter(this);
  scroll->viewport()->installEventFilter(this);

  model_->setChangeHandler([this] { render(); });
  render();
}

RecoveryRootView::~RecoveryRootView() {
  model_->setChangeHandler({});
  // The focus moves while the views go; there is nothing left to keep in sight.
  disconnect(qApp, &QApplication::focusChanged, this, nullptr);
  // The views act on the model by reference, so they go before it.
  qDeleteAll(findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
}

void RecoveryRootView::render() {
  const Presentation presentation = presentRecovery(*model_);
  // The control of ours that holds the focus now, watched while this change hides, disables or
  // deletes controls.
  QWidget* const focused = QApplication::focusWidget();
  const bool focusIsOurs = focused != nullptr && isAncestorOf(focused);
  const QPointer<QWidget> watched = focusIsOurs ? focused : nullptr;
  {
    const QScopedValueRollback<bool> drawing(drawing_, true);
    setLayoutDirection(presentation.rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
    // The steps set each control as they show it; an alert covers them again afterwards.
    uncoverControls();
    rail_->present(presentation);
    header_->present(presentation);
    chooseStep_->setVisible(presentation.chooseStep.has_value());
    if (presentation.chooseStep) {
      chooseStep_->present(*presentation.chooseStep);
    }
    snapshotStep_->setVisible(presentation.snapshotStep.has_value());
    if (presentation.snapshotStep) {
      snapshotStep_->present(*presentation.snapshotStep);
    }
    completionStep_->setVisible(presentation.completionStep.has_value());
    if (presentation.completionStep) {
      completionStep_->present(*presentation.completionStep);
    }
    if (presentation.alert) {
      coverControls();
    }
    alert_->present(presentation.alert);
  }
  const bool focusedControlGone =
      focusIsOurs && (watched.isNull() || !watched->isVisibleTo(this) || !watched->isEnabled());
  QWidget* const target = focusMove(presentation, focusedControlGone);
  if (presentation.announcement != announced_) {
    announced_ = presentation.announcement;
    tellStatus(qText(announced_), target);
  }
  if (target != nullptr) {
    target->setFocus(Qt::OtherFocusReason);
    // Also when the target had the focus already, or its window is not active yet and no focus
    // change is announced.
    keepInSight(target);
  } else if (QWidget* const left = QApplication::focusWidget();
             left != nullptr && isAncestorOf(left) &&
             (!left->isVisibleTo(this) || !left->isEnabled())) {
    // Nothing asks for the focus: it goes on from the control that has gone, as Qt moves it.
    QWidget::focusNextPrevChild(true);
  }
}

bool RecoveryRootView::focusNextPrevChild(bool next) {
  if (drawing_) {
    return true;
  }
  return QWidget::focusNextPrevChild(next);
}

void RecoveryRootView::tellStatus(const QString& status, QWidget* movedTo) {
  if (statusTeller_) {
    statusTeller_->setAccessibleDescription(QString());
    statusTeller_.clear();
  }
  if (status.isEmpty() || !isVisible()) {
    announcer_->announce(QString());
    return;
  }
  if (movedTo == nullptr || movedTo->hasFocus()) {
    announcer_->announce(status);
    return;
  }
  // Told with the focus: a status still waiting to be announced is not said as well.
  announcer_->announce(QString());
  QAccessibleInterface* const accessible = QAccessible::queryAccessibleInterface(movedTo);
  // The status of work that stops, on its own status, says it by its name already.
  if (accessible == nullptr || accessible->text(QAccessible::Name) != status) {
    movedTo->setAccessibleDescription(status);
    statusTeller_ = movedTo;
  }
}

void RecoveryRootView::coverControls() {
  for (QWidget* control : content_->findChildren<QWidget*>()) {
    if (control->focusPolicy() != Qt::NoFocus && control->isEnabled() &&
        control->isVisibleTo(content_)) {
      markCoveredByAlert(*control, true);
      control->setEnabled(false);
      covered_.emplace_back(control);
    }
  }
}

void RecoveryRootView::uncoverControls() {
  for (const QPointer<QWidget>& control : covered_) {
    if (control) {
      markCoveredByAlert(*control, false);
      control->setEnabled(true);
    }
  }
  covered_.clear();
}

QWidget* RecoveryRootView::focusMove(const Presentation& presentation, bool focusedControlGone) {
  const bool stepChanged = shownContent_ != presentation.content;
  const bool alertClosed = alertShown_ && !presentation.alert;
  const bool askedElsewhere = shownFocus_ != presentation.focus;
  // Another package, or the credential asked for again, on the step already shown: the field
  // takes the focus from whatever control chose the package, or keys meant for it would press
  // that control.
  const bool askedAgain = shownFocusRequest_ != presentation.focusRequest;
  shownContent_ = presentation.content;
  shownFocus_ = presentation.focus;
  shownFocusRequest_ = presentation.focusRequest;
  alertShown_ = presentation.alert.has_value();
  if (stepChanged) {
    scroll_->verticalScrollBar()->setValue(0);
  }
  // The alert keeps the focus on its button until it closes.
  if (presentation.alert) {
    return nullptr;
  }
  if (!stepChanged && !alertClosed && !askedElsewhere && !askedAgain && !focusedControlGone) {
    return nullptr;
  }
  QWidget* const target = focusTarget(presentation.focus);
  if (target == nullptr || !target->isVisibleTo(this) || !target->isEnabled()) {
    return nullptr;
  }
  return target;
}

void RecoveryRootView::keepInSight(QWidget* control) {
  if (control == nullptr || !scroll_->widget()->isAncestorOf(control)) {
    return;
  }
  inSight_ = control;
  sightBase_ = scroll_->verticalScrollBar()->value();
  lookAgain();
}

void RecoveryRootView::lookAgain() {
  // The layouts place a control that has just appeared on their coming events; the look waits
  // for them.
  if (!sightQueued_) {
    sightQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
          sightQueued_ = false;
          scrollToSight();
        },
        Qt::QueuedConnection);
  }
}

bool RecoveryRootView::eventFilter(QObject* /*watched*/, QEvent* event) {
  // The column's content was laid out anew, or the column has another size: what was in sight
  // may no longer be.
  if (inSight_ && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest)) {
    lookAgain();
  }
  return false;
}

void RecoveryRootView::scrollToSight() {
  QWidget* const control = inSight_;
  // Before the window is active no widget has the focus, but the window knows where it will go.
  if (control == nullptr || control->window()->focusWidget() != control ||
      !control->isVisibleTo(this)) {
    inSight_.clear();
    return;
  }
  const int room = scroll_->viewport()->height();
  const QRect whole = sightOf(control, /*withAction=*/false);
  const QRect withAction = sightOf(control, /*withAction=*/true);
  // The control with the action beneath it where both fit, else the control, else its top.
  QRect sight = withAction.height() <= room ? withAction
                : whole.height() <= room    ? whole
                                            : QRect(whole.topLeft(), QSize(whole.width(), room));
  QScrollBar* const bar = scroll_->verticalScrollBar();
  // Measured from where the column stood when the control took the focus, every look gives the
  // same answer once the layouts have settled, however they moved the control on the way.
  int value = sightBase_;
  // Already in sight: the column stays where the person sees it.
  if (sight.top() >= value && sight.bottom() < value + room) {
    bar->setValue(value);
    return;
  }
  // Not against the edge of the column, where there is room for a margin.
  const int margin = std::clamp((room - sight.height()) / 2, 0, contentVerticalPadding);
  sight.adjust(0, -margin, 0, margin);
  if (sight.bottom() >= value + room) {
    value = sight.bottom() + 1 - room;
  }
  if (sight.top() < value) {
    value = sight.top();
  }
  bar->setValue(value);
}

QRect RecoveryRootView::sightOf(QWidget* control, bool withAction) const {
  QWidget* const page = scroll_->widget();
  const auto inPage = [page](const QWidget* widget) {
    return QRect(widget->mapTo(page, QPoint(0, 0)), widget->size());
  };
  if (control != chooseStep_->credentialField()) {
    return inPage(control);
  }
  QRect sight;
  for (const QWidget* part : chooseStep_->credentialEntry()) {
    sight |= inPage(part);
  }
  const QWidget* action = chooseStep_->mainAction();
  if (withAction && action->isVisibleTo(this)) {
    sight |= inPage(action);
  }
  return sight;
}

QWidget* RecoveryRootView::focusTarget(Presentation::Focus focus) const {
  switch (focus) {
    case Presentation::Focus::none:
      return nullptr;
    case Presentation::Focus::chooseButton:
      return chooseStep_->chooseButton();
    case Presentation::Focus::credentialField:
      return chooseStep_->credentialField();
    case Presentation::Focus::firstSnapshot:
      return snapshotStep_->firstSnapshot();
    case Presentation::Focus::exportButton:
      return snapshotStep_->exportButton();
    case Presentation::Focus::chooseAnother:
      return snapshotStep_->chooseAnotherButton();
    case Presentation::Focus::revealButton:
      return completionStep_->revealButton();
    case Presentation::Focus::progressCancel:
      return snapshotStep_->progressCancel();
    case Presentation::Focus::progressStatus:
      return chooseStep_->isVisibleTo(this) ? chooseStep_->progressStatus()
                                            : snapshotStep_->progressStatus();
  }
  return nullptr;
}

void RecoveryRootView::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.fillRect(rect(), RecoveryPalette::background());
  // The glow: a copper disc, blurred, up and to the trailing side of the window's middle.
  const double direction = isRightToLeft() ? -1 : 1;
  const QPointF centre(width() / 2.0 + direction * glowOffsetX, height() / 2.0 + glowOffsetY);
  const double discRadius = glowDiameter / 2.0;
  const double reach = discRadius + glowBlurRadius;
  QRadialGradient glow(centre, reach);
  for (int stop = 0; stop <= 12; ++stop) {
    const double distance = reach * stop / 12.0;
    // A disc blurred by a Gaussian: full inside, fading smoothly across its edge.
    const double fade = 0.5 * std::erfc((distance - discRadius) / (glowBlurRadius * 0.6));
    glow.setColorAt(stop / 12.0, withOpacity(RecoveryPalette::copper(), glowOpacity * fade));
  }
  glow.setColorAt(1, Qt::transparent);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(glow);
  painter.drawEllipse(centre, reach, reach);
}

void RecoveryRootView::resizeEvent(QResizeEvent* event) {
  alert_->setGeometry(rect());
  QWidget::resizeEvent(event);
}

}  // namespace vorlaken
