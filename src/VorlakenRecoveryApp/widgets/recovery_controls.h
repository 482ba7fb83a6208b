#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QLineEdit>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>

#include "VorlakenRecoveryApp/recovery_presentation.h"

#include "recovery_accessibility.h"

// The building blocks every view is made of. Each draws what it is told and reports presses
// through a plain callback; none of them decides anything.
namespace vorlaken {

QString qText(const std::string& text);

// Whether `control` is enabled as its step presents it. While an alert stands, the controls it
// covers are disabled, so that no key, click or screen reader reaches what lies under the alert;
// the alert's dimming already shows that, and the controls under it keep their own look.
bool presentedEnabled(const QWidget& control);
void markCoveredByAlert(QWidget& control, bool covered);

// Text in one font and colour, wrapped to the width it gets (never cut off) or kept on one line,
// with extra space between lines.
class RecoveryText final : public QWidget, public RecoveryAccessibleNature {
 public:
  RecoveryText(const QFont& font, const QColor& color, bool wraps, int lineSpacing = 0,
               QWidget* parent = nullptr);

  void setText(const QString& text);
  const QString& text() const noexcept { return text_; }
  void setColor(const QColor& color);
  void setTextFont(const QFont& font);
  // Added to the letters' own spacing, in pixels.
  void setTracking(qreal tracking);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return wraps_; }
  int heightForWidth(int width) const override;

  QAccessible::Role accessibleRole() const override { return QAccessible::StaticText; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // The laid-out lines' height at `width`, and the widest line.
  QSizeF layoutSize(qreal width) const;

  QString text_;
  QFont font_;
  QColor color_;
  bool wraps_;
  int lineSpacing_;
};

// Text the person can select and copy, with the mouse or the keyboard, for a path: read-only,
// without frame or background, written left to right and aligned to the leading edge, and wrapped
// wherever it must be, so that a long name is never cut off.
class RecoverySelectableText final : public QTextEdit {
 public:
  RecoverySelectableText(const QFont& font, const QColor& color, QWidget* parent = nullptr);

  void setText(const QString& text);
  QString text() const { return toPlainText(); }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void alignToLeadingEdge();
};

// One bundled icon, drawn in a colour at a size.
class RecoveryIconView final : public QWidget {
 public:
  RecoveryIconView(const std::string& symbol, const QColor& color, int size,
                   QWidget* parent = nullptr);

  void setSymbol(const std::string& symbol, const QColor& color);
  const std::string& symbol() const noexcept { return symbol_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string symbol_;
  QColor color_;
  int size_;
};

// The two button looks of the design, and the plain icon-only button.
class RecoveryButton final : public QAbstractButton {
 public:
  enum class Kind { primary, secondary, iconOnly };

  RecoveryButton(Kind kind, QWidget* parent = nullptr);

  // Title, symbol and whether it can be pressed.
  void present(const RecoveryPresentation::Button& button);
  void setSymbol(const std::string& symbol);
  const std::string& symbol() const noexcept { return symbol_; }
  // A button of the given height instead of the design's, for an alert.
  void setCompactHeight(int height);
  void onPress(std::function<void()> action);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  // Return and Enter press a focused button, as Space does.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  Kind kind_;
  std::string symbol_;
  std::optional<int> compactHeight_;
};

// A rounded, bordered container; `radius`, `inset`, fill and border are the caller's.
class RecoveryPanel : public QWidget {
 public:
  RecoveryPanel(int radius, int inset, QColor fill, std::optional<QColor> border,
                double borderWidth = 1, QWidget* parent = nullptr);

  void setBorder(std::optional<QColor> border, double width);
  // An opaque colour under the fill, for a panel that floats over other content.
  void setBacking(const QColor& backing);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int radius_;
  std::optional<QColor> backing_;
  QColor fill_;
  std::optional<QColor> border_;
  double borderWidth_;
};

// The design's card: inset 21, full width, card fill, hairline border.
RecoveryPanel* makeRecoveryCard(QWidget* parent);

// A warning box: symbol, title and wrapping body on a faint warning tint.
class RecoveryNoticeView final : public RecoveryPanel {
 public:
  explicit RecoveryNoticeView(QWidget* parent = nullptr);

  void present(const RecoveryPresentation::Notice& notice);

 private:
  RecoveryIconView* icon_;
  RecoveryText* title_;
  RecoveryText* body_;
};

// An indeterminate activity indicator; to assistive technology, a busy progress indicator named
// by the status of the work.
class RecoverySpinner final : public QWidget, public RecoveryAccessibleNature {
 public:
  explicit RecoverySpinner(QWidget* parent = nullptr);

  QSize sizeHint() const override;

  QAccessible::Role accessibleRole() const override { return QAccessible::ProgressBar; }
  void addAccessibleStates(QAccessible::State& state) const override { state.busy = true; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QTimer timer_;
  int step_ = 0;
};

// A determinate bar from 0 to 1; to assistive technology, a progress indicator with its value,
// named by the status of the work.
class RecoveryProgressBar final : public QWidget, public RecoveryAccessibleNature {
 public:
  explicit RecoveryProgressBar(QWidget* parent = nullptr);

  void setValue(double value);
  double value() const noexcept { return value_; }
  QSize sizeHint() const override;

  QAccessible::Role accessibleRole() const override { return QAccessible::ProgressBar; }
  std::optional<double> accessibleProgress() const override { return value_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double value_ = 0;
};

// Stands in for a step's main button while work runs: spinner or bar with its percentage, the
// title, and a cancel button.
class RecoveryProgressRowView final : public RecoveryPanel {
 public:
  // `name` names the row; its parts are named after it ("<name>Title", "<name>Cancel", ...).
  RecoveryProgressRowView(const QString& name, QWidget* parent);

  void present(const RecoveryPresentation::ProgressRow& row);
  void onCancel(std::function<void()> action);
  // The spinner, named by the status. While the cancel can not be pressed (the work stops, and
  // says only that), it can hold the focus in the cancel's place, where a screen reader reads the
  // status.
  QWidget* status() const noexcept { return spinner_; }
  QWidget* cancel() const noexcept { return cancel_; }

 private:
  RecoverySpinner* spinner_;
  RecoveryProgressBar* bar_;
  RecoveryText* percent_;
  RecoveryText* title_;
  RecoveryButton* cancel_;
};

// Two or more mutually exclusive segments, drawn as one control. Each segment is a button of its
// own that the keyboard focus and assistive technology reach as an option (a radio button) that
// is checked or not; Tab stops only at the selected one, and the arrow keys move the choice, as in
// any group of options. To assistive technology the control is a group, named by its caption.
class RecoverySegmentedControl final : public QWidget, public RecoveryAccessibleNature {
 public:
  RecoverySegmentedControl(int count, QWidget* parent);

  // `titles` holds one title for each segment.
  void setSegments(const QStringList& titles, int selected);
  int selected() const noexcept { return selected_; }
  QString segmentTitle(int index) const { return titles_.value(index); }
  // The button of segment `index`.
  QAbstractButton* segment(int index) const;
  // Called with the segment the person picked.
  void onSelect(std::function<void(int)> action);
  // The middle of segment `index`, for clicks.
  QPoint segmentCenter(int index) const;

  QSize sizeHint() const override;

  QAccessible::Role accessibleRole() const override { return QAccessible::Grouping; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  int segmentWidth() const;
  QRect segmentRect(int index) const;
  void placeSegments();
  void pick(int index);

  QStringList titles_;
  std::vector<QAbstractButton*> segments_;
  int selected_ = 0;
  std::function<void(int)> onSelect_;
};

// A masked single-line field for a passphrase or a recovery key. It keeps no undo history, can
// not be copied, cut or dragged from, has no context menu, and wipe() zeroes the characters it
// held before it lets them go.
class RecoveryCredentialField final : public QLineEdit {
 public:
  explicit RecoveryCredentialField(QWidget* parent = nullptr);

  // Called on every edit with the UTF-8 bytes of the whole text; the bytes are zeroed after the
  // call returns.
  void onEdit(std::function<void(std::span<const std::uint8_t>)> action);
  // Called when Return or Enter is pressed in the field.
  void onSubmit(std::function<void()> action);
  // Called after the field gained or lost the keyboard focus.
  void onFocusChange(std::function<void()> action);
  // Empties the field and zeroes the buffer that held its text.
  void wipe();
  // The mask character the field shows in place of its text: all that assistive technology
  // learns of that text is as many of them as it holds characters.
  QChar maskCharacter() const;

  // The modifiers that make a key a command rather than typing.
  static constexpr Qt::KeyboardModifiers commandModifiers =
      Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
  // Whether the field types the text of the key `event`: the key is held with neither Control,
  // Alt nor Meta, and its text starts with a character, taken whole (a code point, which may take
  // two UTF-16 units), that is no control character: a letter, a digit, a space, a symbol, an
  // emoji, a format character such as the zero-width non-joiner, or one that Unicode assigned
  // after Qt's tables were made. A key with any other text (Alt with a letter) types nothing.
  static bool typesText(const QKeyEvent& event);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void edited();
  void dropHistory();

  std::function<void(std::span<const std::uint8_t>)> onEdit_;
  std::function<void()> onSubmit_;
  std::function<void()> onFocusChange_;
};

// One snapshot of the list: selection mark, date, facts and payload mark; pressing it selects it.
// To assistive technology it is an option, checked when it is the chosen snapshot.
class RecoverySnapshotRowView final : public QAbstractButton, public RecoveryAccessibleNature {
 public:
  explicit RecoverySnapshotRowView(QWidget* parent = nullptr);

  void present(const RecoveryPresentation::SnapshotRow& row);
  const RecoveryPresentation::SnapshotRow& row() const noexcept { return row_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  // Where the payload mark stands: it carries the mark's meaning as its tool tip and accessible
  // name, while the row draws the mark.
  QWidget* payloadMark() const noexcept { return payloadMark_; }

  QAccessible::Role accessibleRole() const override { return QAccessible::RadioButton; }
  void addAccessibleStates(QAccessible::State& state) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  // Return and Enter select a focused row, as Space does.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // The payload mark's icon, in the row's coordinates.
  QRect payloadIconRect() const;
  void placePayloadMark();

  RecoveryPresentation::SnapshotRow row_;
  QWidget* payloadMark_;
};

}  // namespace vorlaken
