/*
 * Builds the custom-drawn widgets of the desktop program: texts, buttons, panels, a notice,
 * progress indicators, a segmented choice, a field for a secret and a selectable snapshot row.
 * Content comes in through present() or a setter, is kept in the widget, and is read back by
 * paintEvent(), which draws with the shared helpers at the top. Geometry is worked out left to
 * right and mirrored by visual() for a right-to-left window. Presses and edits go out through
 * callbacks, and the caller answers by presenting new content. The measuring methods and the
 * painting ones use the same fonts and spacings, so a change to one needs the same change in the
 * other.
 */
#include "recovery_controls.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include <QAccessible>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTextDocument>
#include <QTextLayout>
#include <QVBoxLayout>

#include "recovery_style.h"

namespace vorlaken {

namespace {

using namespace RecoveryMetrics;

// Room added to a measured text: hinting may draw it a pixel or two wider than it measures.
constexpr int textSlack = 2;

// A pen paints half its width on either side of its path, so the path moves in by half and the
// stroke stays inside `rect`. A rect of 100 by 40 at the origin with a stroke of 2 gives a path
// from (1, 1) to (99, 39).
QRectF strokeRect(const QRect& rect, double width) {
  const double half = width / 2;
  return QRectF(rect).adjusted(half, half, -half, -half);
}

// The fill and the outline follow one shape, so no gap shows between them; without a border the
// shape is not inset and the fill reaches the edge. The painter's opacity applies to both, and its
// pen and brush are left changed for the caller.
void drawRoundedPanel(QPainter& painter, const QRect& rect, int radius, const QColor& fill,
                      const std::optional<QColor>& border, double borderWidth) {
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF shape = strokeRect(rect, border ? borderWidth : 0);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(shape, radius, radius);
  if (border) {
    QPen pen(*border, borderWidth);
    pen.setJoinStyle(Qt::MiterJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(shape, radius, radius);
  }
}

// The ring is 2 wide and lies within `rect`, as a widget cannot paint beyond its own bounds. It
// covers what is under it, so it has to be drawn after the widget's content.
void drawFocusRing(QPainter& painter, const QRect& rect, int radius) {
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(RecoveryPlatformColors::focusRing(), 2));
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(strokeRect(rect, 2), radius, radius);
}

// `rect` mirrored inside `bounds` for a right-to-left widget.
QRect visual(const QWidget* widget, const QRect& bounds, const QRect& rect) {
  if (!widget->isRightToLeft()) {
    return rect;
  }
  // QRect::right() is the last column inside, so the sum needs no correction by one. In bounds
  // from 0 to 99, a rect at 10 that is 20 wide ends at 29 and moves to 0 + 99 - 29 = 70, which
  // leaves the same 10 columns free on the right.
  return QRect(bounds.left() + bounds.right() - rect.right(), rect.top(), rect.width(),
               rect.height());
}

// `size` counts logical pixels, while the pixmap is made for the screen's pixel ratio and may hold
// more. Centring therefore goes by `size` and not by the pixmap's own width. A null pixmap draws
// nothing.
void drawIcon(QPainter& painter, const QWidget* widget, const std::string& symbol,
              const QColor& color, int size, const QRect& rect) {
  const QPixmap pixmap = recoveryIcon(symbol, color, size, widget->devicePixelRatioF());
  if (pixmap.isNull()) {
    return;
  }
  painter.drawPixmap(rect.x() + (rect.width() - size) / 2, rect.y() + (rect.height() - size) / 2,
                     pixmap);
}

// Return and Enter click a focused button of ours. Qt's own push buttons take them only as a
// dialog's default button; a person who tabbed to a button expects either key to press it.
bool pressedByKey(QAbstractButton& button, QKeyEvent* event) {
  if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) {
    return false;
  }
  // Accepted also for a repeat or a disabled button, so that the key does not climb to the parent
  // and press something there. Holding the key down clicks once, since repeats are taken without a
  // click.
  event->accept();
  if (!event->isAutoRepeat() && button.isEnabled()) {
    button.click();
  }
  return true;
}

// `text` whole when it fits `width` by its advance, else cut short with an ellipsis.
QString fitted(const QFontMetrics& metrics, const QString& text, int width) {
  // The same advance decides here and in the size hints, so a text given the width it asked for is
  // not cut.
  return metrics.horizontalAdvance(text) <= width ? text
                                                  : metrics.elidedText(text, Qt::ElideRight, width);
}

}  // namespace

// Passes the length along, so a zero byte inside the text does not end it early. Bytes that are
// not valid UTF-8 come out as replacement characters.
QString qText(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

namespace {

// The dynamic property that markCoveredByAlert() writes and presentedEnabled() reads. On a control
// that was not marked the property is missing and reads as false.
constexpr const char* coveredProperty = "vorlakenCoveredByAlert";

}  // namespace

// Tells painting whether to show a control as usable, which can differ from whether it takes
// input: one that is disabled while marked as covered keeps its full look. Use isEnabled() to
// decide on input.
bool presentedEnabled(const QWidget& control) {
  return control.isEnabled() || control.property(coveredProperty).toBool();
}

// Stores the mark and leaves the enabled state alone; it asks for no repaint of its own.
void markCoveredByAlert(QWidget& control, bool covered) {
  control.setProperty(coveredProperty, covered);
}

RecoveryText::RecoveryText(const QFont& font, const QColor& color, bool wraps, int lineSpacing,
                           QWidget* parent)
    : QWidget(parent), font_(font), color_(color), wraps_(wraps), lineSpacing_(lineSpacing) {
  // A single line has one right height, so it is fixed. A wrapping text gets taller as it gets
  // narrower, which the layout learns through heightForWidth() once the policy says so.
  QSizePolicy policy(QSizePolicy::Preferred, wraps ? QSizePolicy::Preferred : QSizePolicy::Fixed);
  policy.setHeightForWidth(wraps);
  setSizePolicy(policy);
  setAttribute(Qt::WA_TranslucentBackground);
}

void RecoveryText::setText(const QString& text) {
  // An unchanged text stops here, so a caller may present the same content again without a new
  // layout or a change of the accessible name.
  if (text == text_) {
    return;
  }
  text_ = text;
  setAccessibleName(text);
  updateGeometry();
  update();
}

void RecoveryText::setColor(const QColor& color) {
  color_ = color;
  update();
}

// Replaces the whole font, including letter spacing set by setTracking(), so tracking has to be
// set after the font.
void RecoveryText::setTextFont(const QFont& font) {
  if (font == font_) {
    return;
  }
  font_ = font;
  updateGeometry();
  update();
}

// Letter spacing changes the advance of the text, so the size hint is asked for again and not just
// the painting.
void RecoveryText::setTracking(qreal tracking) {
  font_.setLetterSpacing(QFont::AbsoluteSpacing, tracking);
  updateGeometry();
  update();
}

// Lays the text out without painting and returns the widest line and the total height. It must use
// the wrap mode and line spacing of paintEvent(), or the text would not fit the height it asked
// for. An empty text is measured as one space and keeps the height of a line, so the layout does
// not jump when text arrives.
QSizeF RecoveryText::layoutSize(qreal width) const {
  QTextLayout layout(text_.isEmpty() ? QStringLiteral(" ") : text_, font_);
  QTextOption option;
  option.setWrapMode(wraps_ ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  qreal height = 0;
  qreal widest = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(wraps_ ? width : 1e6);
    // Spacing goes between lines and not after the last: three lines of 18 with a spacing of 4
    // make 3 * 18 + 2 * 4 = 62.
    if (height > 0) {
      height += lineSpacing_;
    }
    height += line.height();
    widest = std::max(widest, line.naturalTextWidth());
  }
  layout.endLayout();
  return {widest, height};
}

QSize RecoveryText::sizeHint() const {
  const QSizeF natural = layoutSize(1e6);
  if (!wraps_) {
    return {static_cast<int>(std::ceil(natural.width())) + 1,
            static_cast<int>(std::ceil(natural.height()))};
  }
  // A wrapping text asks for its natural width up to 480 and then for the height it needs there. A
  // natural width of 200.3 becomes 202, rounded up plus one pixel of slack; 900.2 becomes 902 and
  // is held to 480.
  const int width = std::min(static_cast<int>(std::ceil(natural.width())) + 1, 480);
  return {width, heightForWidth(width)};
}

QSize RecoveryText::minimumSizeHint() const {
  if (!wraps_) {
    return sizeHint();
  }
  // Laid out at a width no text reaches, so this is the height of an unwrapped line. The true
  // height at a narrow width comes from heightForWidth().
  return {60, static_cast<int>(std::ceil(layoutSize(1e6).height()))};
}

int RecoveryText::heightForWidth(int width) const {
  // A layout may ask with a width of zero or less; at least one pixel keeps the line width valid.
  return static_cast<int>(std::ceil(layoutSize(std::max(width, 1)).height()));
}

void RecoveryText::paintEvent(QPaintEvent* /*event*/) {
  if (text_.isEmpty()) {
    return;
  }
  QPainter painter(this);
  painter.setPen(color_);
  QTextLayout layout(text_, font_);
  QTextOption option;
  option.setWrapMode(wraps_ ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
  option.setTextDirection(layoutDirection());
  // QTextLayout takes the alignment as given, so the leading edge is turned into left or right
  // here by the direction of the widget.
  option.setAlignment(QStyle::visualAlignment(layoutDirection(), Qt::AlignLeft));
  layout.setTextOption(option);
  layout.beginLayout();
  qreal y = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // Takes the widget's real width even for a single line, where layoutSize() uses a huge one,
    // because alignment to the right needs the actual edge.
    line.setLineWidth(width());
    line.setPosition(QPointF(0, y));
    y += line.height() + lineSpacing_;
  }
  layout.endLayout();
  layout.draw(&painter, QPointF(0, 0));
}

void RecoveryText::changeEvent(QEvent* event) {
  // The direction is read while painting, so a repaint is enough and nothing stored has to change.
  if (event->type() == QEvent::LayoutDirectionChange) {
    update();
  }
  QWidget::changeEvent(event);
}

RecoverySelectableText::RecoverySelectableText(const QFont& font, const QColor& color,
                                               QWidget* parent)
    : QTextEdit(parent) {
  setReadOnly(true);
  setAcceptRichText(false);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // Without this, Tab would not leave the field for the next control.
  setTabChangesFocus(true);
  setFrameShape(QFrame::NoFrame);
  // The field asks for its full height through heightForWidth(), so it is meant to show its text
  // without scrolling.
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setLineWrapMode(QTextEdit::WidgetWidth);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  // Qt's default margin would set the text in from the edge and out of line with the texts around
  // it.
  document()->setDocumentMargin(0);
  setFont(font);
  QPalette colors = palette();
  colors.setColor(QPalette::Base, Qt::transparent);
  colors.setColor(QPalette::Text, color);
  setPalette(colors);
  viewport()->setAutoFillBackground(false);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  alignToLeadingEdge();
}

void RecoverySelectableText::setText(const QString& text) {
  // Setting the text again would drop the person's selection and cursor, so the same text leaves
  // the field untouched.
  if (text == toPlainText()) {
    return;
  }
  setPlainText(text);
  setAccessibleDescription(text);
  alignToLeadingEdge();
  updateGeometry();
}

QSize RecoverySelectableText::sizeHint() const {
  const int width = 320;
  return {width, heightForWidth(width)};
}

QSize RecoverySelectableText::minimumSizeHint() const {
  return {60, QFontMetrics(font()).height() + 2 * frameWidth()};
}

// Measures in a document of its own, because giving the field's document another width would
// disturb what is on the screen. The frame is taken off both sides first, down to one pixel at
// least, and added back to the height. An empty text counts as one space and so as one line.
int RecoverySelectableText::heightForWidth(int width) const {
  // The document laid out again at that width, as the field will lay it out.
  QTextDocument probe;
  probe.setDefaultFont(font());
  probe.setDocumentMargin(document()->documentMargin());
  probe.setDefaultTextOption(document()->defaultTextOption());
  probe.setPlainText(toPlainText().isEmpty() ? QStringLiteral(" ") : toPlainText());
  probe.setTextWidth(std::max(width - 2 * frameWidth(), 1));
  return static_cast<int>(std::ceil(probe.size().height())) + 2 * frameWidth();
}

void RecoverySelectableText::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LayoutDirectionChange) {
    // The alignment is stored in the document and not worked out while painting, so it has to be
    // set again for the new direction.
    alignToLeadingEdge();
  }
  QTextEdit::changeEvent(event);
}

void RecoverySelectableText::alignToLeadingEdge() {
  // A path reads left to right in every language; in a right-to-left window it still starts at
  // the leading edge, like the texts around it.
  QTextOption option = document()->defaultTextOption();
  // Only the direction and the alignment are replaced in the copied option, so the wrap mode set
  // in the constructor stays. AlignAbsolute keeps Qt from mirroring the chosen side by the text
  // direction.
  option.setTextDirection(Qt::LeftToRight);
  option.setAlignment(isRightToLeft() ? Qt::AlignRight | Qt::AlignAbsolute
                                      : Qt::AlignLeft | Qt::AlignAbsolute);
  document()->setDefaultTextOption(option);
}

RecoveryIconView::RecoveryIconView(const std::string& symbol, const QColor& color, int size,
                                   QWidget* parent)
    : QWidget(parent), symbol_(symbol), color_(color), size_(size) {
  setFixedSize(size, size);
  setAttribute(Qt::WA_TranslucentBackground);
}

// Replaces symbol and colour together. The widget's size is fixed, so a repaint does and no layout
// is needed.
void RecoveryIconView::setSymbol(const std::string& symbol, const QColor& color) {
  symbol_ = symbol;
  color_ = color;
  update();
}

void RecoveryIconView::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  drawIcon(painter, this, symbol_, color_, size_, rect());
}

RecoveryButton::RecoveryButton(Kind kind, QWidget* parent) : QAbstractButton(parent), kind_(kind) {
  // The button takes the focus from the keyboard but not from a click, so clicking it leaves the
  // focus where it was.
  setFocusPolicy(Qt::TabFocus);
  // An icon button keeps the size of its hint, while the others stretch to the width they are
  // given.
  setSizePolicy(kind == Kind::iconOnly ? QSizePolicy::Fixed : QSizePolicy::Expanding,
                QSizePolicy::Fixed);
  setFont(kind == Kind::primary     ? recoveryFont(15, QFont::DemiBold)
          : kind == Kind::secondary ? recoveryFont(15, QFont::Medium)
                                    : recoveryFont(13));
}

void RecoveryButton::present(const RecoveryPresentation::Button& button) {
  const QString title = qText(button.title);
  // Layout and accessible name are touched only when the title or the icon changed. The enabled
  // state is set outside this check, as it may change on its own.
  if (title != text() || button.icon != symbol_) {
    setText(title);
    setAccessibleName(title);
    symbol_ = button.icon;
    updateGeometry();
    update();
  }
  setEnabled(button.enabled);
}

void RecoveryButton::setSymbol(const std::string& symbol) {
  symbol_ = symbol;
  updateGeometry();
  update();
}

// Takes the place of the kind's own minimum height in sizeHint(). A tall font may still make the
// button higher.
void RecoveryButton::setCompactHeight(int height) {
  compactHeight_ = height;
  updateGeometry();
}

// Adds a connection and does not replace an earlier one: two calls make a click run both actions.
// `action` must not be empty, as it is called without a check. The connection ends with the
// button.
void RecoveryButton::onPress(std::function<void()> action) {
  connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
}

QSize RecoveryButton::sizeHint() const {
  if (kind_ == Kind::iconOnly) {
    return {22, 22};
  }
  const QFontMetrics metrics(font());
  int width = 2 * buttonPadding + metrics.horizontalAdvance(text()) + textSlack;
  if (!symbol_.empty()) {
    width += buttonIconSize + buttonIconSpacing;
  }
  const int minimum =
      compactHeight_.value_or(kind_ == Kind::primary ? primaryButtonHeight : secondaryButtonHeight);
  // The kind's height is a minimum that a large font overrides: at a minimum of 44, a font 40 high
  // needs 40 + 12 = 52 and the button grows to that.
  return {width, std::max(minimum, metrics.height() + 12)};
}

QSize RecoveryButton::minimumSizeHint() const {
  const QSize hint = sizeHint();
  // Under pressure a long title gives way until about 40 pixels of content are left, and
  // paintEvent() cuts it with an ellipsis. A button that needs less than that keeps its hint, and
  // the height does not shrink.
  return {std::min(hint.width(), 2 * buttonPadding + 40), hint.height()};
}

void RecoveryButton::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const bool pressed = isDown();
  // The opacity holds for everything painted from here until it is set again. The disabled look
  // wins over the pressed one, and a button marked as covered by an alert is not dimmed.
  if (!presentedEnabled(*this)) {
    painter.setOpacity(disabledOpacity);
  } else if (pressed) {
    painter.setOpacity(kind_ == Kind::primary     ? pressedPrimary
                       : kind_ == Kind::secondary ? pressedSecondary
                                                  : 0.6);
  }
  if (kind_ == Kind::iconOnly) {
    drawIcon(painter, this, symbol_, RecoveryPlatformColors::label(), 14, rect());
    if (hasFocus()) {
      drawFocusRing(painter, rect(), height() / 2);
    }
    return;
  }
  QColor textColor = RecoveryPalette::primary();
  if (kind_ == Kind::primary) {
    QColor fill = RecoveryPalette::copper();
    // The thinner fill comes on top of the opacity set above, so the background of a pressed
    // primary button fades more than its title.
    if (pressed) {
      fill.setAlphaF(static_cast<float>(pressedPrimaryFill));
    }
    drawRoundedPanel(painter, rect(), buttonRadius, fill, std::nullopt, 0);
    textColor = Qt::white;
  } else {
    drawRoundedPanel(painter, rect(), buttonRadius, RecoveryPalette::card(),
                     RecoveryPalette::line(), 1);
  }
  // Symbol and title side by side, centred as one.
  const QFontMetrics metrics(font());
  // A pixel or two beyond the advance: hinting may draw a little wider than it measures.
  const int textWidth = metrics.horizontalAdvance(text()) + textSlack;
  const int iconWidth = symbol_.empty() ? 0 : buttonIconSize + buttonIconSpacing;
  const int available = width() - 2 * buttonPadding;
  // Content that is too wide is held to the space between the paddings and the title alone gives
  // way. With a width of 200, a padding of 20, an icon part of 22 and a title of 200, the content
  // is 160 wide, starts at 20, and leaves 138 for the title.
  const int contentWidth = std::min(available, iconWidth + textWidth);
  const int left = (width() - contentWidth) / 2;
  const QRect bounds = rect();
  if (!symbol_.empty()) {
    const QRect iconRect = visual(this, bounds, QRect(left, 0, buttonIconSize, height()));
    drawIcon(painter, this, symbol_, textColor, buttonIconSize, iconRect);
  }
  const QRect textRect =
      visual(this, bounds, QRect(left + iconWidth, 0, contentWidth - iconWidth, height()));
  painter.setPen(textColor);
  painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                   fitted(metrics, text(), textRect.width()));
  if (hasFocus()) {
    // The ring has to stay clear on a dimmed or pressed button, so the opacity goes back to full
    // first.
    painter.setOpacity(1);
    drawFocusRing(painter, rect(), buttonRadius);
  }
}

void RecoveryButton::keyPressEvent(QKeyEvent* event) {
  // Keys other than Return and Enter go on to Qt, which presses the button on Space itself.
  if (!pressedByKey(*this, event)) {
    QAbstractButton::keyPressEvent(event);
  }
}

RecoveryPanel::RecoveryPanel(int radius, int inset, QColor fill, std::optional<QColor> border,
                             double borderWidth, QWidget* parent)
    : QWidget(parent),
      radius_(radius),
      fill_(std::move(fill)),
      border_(std::move(border)),
      borderWidth_(borderWidth) {
  setAttribute(Qt::WA_TranslucentBackground);
  // The inset is the widget's own margin, and a layout on the panel adds its margins to it. The
  // layouts built here therefore set theirs to zero.
  setContentsMargins(inset, inset, inset, inset);
}

// The border is drawn inside the panel's bounds and the inset does not depend on its width, so a
// new border moves no child and needs just a repaint.
void RecoveryPanel::setBorder(std::optional<QColor> border, double width) {
  if (border == border_ && width == borderWidth_) {
    return;
  }
  border_ = std::move(border);
  borderWidth_ = width;
  update();
}

void RecoveryPanel::setBacking(const QColor& backing) {
  backing_ = backing;
  update();
}

void RecoveryPanel::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  // Painted first, so that a translucent fill such as the notice's tint lies on this colour and
  // not on whatever is behind the panel.
  if (backing_) {
    drawRoundedPanel(painter, rect(), radius_, *backing_, std::nullopt, 0);
  }
  drawRoundedPanel(painter, rect(), radius_, fill_, border_, borderWidth_);
}

// The card belongs to `parent`; with none, the caller owns it. It comes with an empty vertical
// layout, which the caller fills.
RecoveryPanel* makeRecoveryCard(QWidget* parent) {
  auto* card = new RecoveryPanel(cardRadius, cardInset, RecoveryPalette::card(),
                                 RecoveryPalette::line(), 1, parent);
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(cardSpacing);
  card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  return card;
}

// The tint and the border are the warning colour at two strengths, built in place because the base
// panel is constructed before the members. The view has no symbol or text until present() is
// called.
RecoveryNoticeView::RecoveryNoticeView(QWidget* parent)
    : RecoveryPanel(
          noticeRadius, noticeInset,
          [] {
            QColor tint = RecoveryPalette::warning();
            tint.setAlphaF(0.08F);
            return tint;
          }(),
          [] {
            QColor border = RecoveryPalette::warning();
            border.setAlphaF(0.3F);
            return border;
          }(),
          1, parent),
      icon_(new RecoveryIconView("", RecoveryPalette::warning(), 20, this)),
      title_(new RecoveryText(recoveryFont(15, QFont::DemiBold), RecoveryPlatformColors::label(),
                              /*wraps=*/true, 0, this)),
      body_(new RecoveryText(recoveryFont(13), RecoveryPalette::secondary(), /*wraps=*/true, 0,
                             this)) {
  setObjectName(QStringLiteral("notice"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(noticeSpacing);
  // Kept at the top, so that the icon stays beside the start of the title when the texts wrap.
  row->addWidget(icon_, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout();
  column->setSpacing(5);
  column->addWidget(title_);
  column->addWidget(body_);
  row->addLayout(column, 1);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void RecoveryNoticeView::present(const RecoveryPresentation::Notice& notice) {
  icon_->setSymbol(notice.icon, RecoveryPalette::warning());
  title_->setText(qText(notice.title));
  body_->setText(qText(notice.body));
}

RecoverySpinner::RecoverySpinner(QWidget* parent) : QWidget(parent) {
  setFixedSize(spinnerSize, spinnerSize);
  setAttribute(Qt::WA_TranslucentBackground);
  // Eight steps of 90 ms make one turn in 720 ms.
  timer_.setInterval(90);
  connect(&timer_, &QTimer::timeout, this, [this] {
    step_ = (step_ + 1) % 8;
    update();
  });
}

QSize RecoverySpinner::sizeHint() const { return {spinnerSize, spinnerSize}; }

void RecoverySpinner::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Puts the origin in the centre, so that each spoke is the same upright line turned by a
  // multiple of 45 degrees.
  painter.translate(width() / 2.0, height() / 2.0);
  // Holding the focus (while the work stops), the spokes draw in from the ring around them.
  const double outer = spinnerSize / 2.0 - (hasFocus() ? 4 : 1);
  for (int spoke = 0; spoke < 8; ++spoke) {
    QColor color = RecoveryPlatformColors::label();
    // The spoke at the current step is brightest; the ones behind it fade.
    const int age = (step_ - spoke + 8) % 8;
    // At step 3, spoke 3 has age 0 and an alpha of 0.9, spoke 2 behind it 0.8, and spoke 4, just
    // ahead, (3 - 4 + 8) % 8 = 7 and so 0.2. The added 8 keeps the remainder from going negative.
    color.setAlphaF(static_cast<float>(0.9 - age * 0.1));
    painter.setPen(QPen(color, 1.8, Qt::SolidLine, Qt::RoundCap));
    painter.save();
    painter.rotate(spoke * 45.0);
    painter.drawLine(QPointF(0, -outer * 0.5), QPointF(0, -outer));
    painter.restore();
  }
  if (hasFocus()) {
    // The ring is given in the widget's own coordinates, so the move to the centre has to be
    // undone first.
    painter.resetTransform();
    drawFocusRing(painter, rect(), width() / 2);
  }
}

// Both the ring and the length of the spokes depend on the focus, so gaining it asks for a repaint
// here, as losing it does below.
void RecoverySpinner::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  update();
}

void RecoverySpinner::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  update();
}

// The timer runs only while the spinner is shown, so a hidden one does not keep waking the
// program. The step is kept, and the turning resumes where it stopped.
void RecoverySpinner::showEvent(QShowEvent* event) {
  timer_.start();
  QWidget::showEvent(event);
}

void RecoverySpinner::hideEvent(QHideEvent* event) {
  timer_.stop();
  QWidget::hideEvent(event);
}

RecoveryProgressBar::RecoveryProgressBar(QWidget* parent) : QWidget(parent) {
  setFixedSize(progressBarWidth, progressBarHeight);
  setAttribute(Qt::WA_TranslucentBackground);
}

void RecoveryProgressBar::setValue(double value) {
  // Clamped before it is compared, so 1.2 followed by 1.5 counts as one change to 1 and is
  // announced once.
  value = std::clamp(value, 0.0, 1.0);
  if (value == value_) {
    return;
  }
  value_ = value;
  update();
  // Assistive technology hears whole percents: 0.426 is announced as 43.
  QAccessibleValueChangeEvent event(this, std::round(value_ * 100));
  QAccessible::updateAccessibility(&event);
}

QSize RecoveryProgressBar::sizeHint() const { return {progressBarWidth, progressBarHeight}; }

void RecoveryProgressBar::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  const double radius = height() / 2.0;
  painter.setBrush(RecoveryPlatformColors::progressTrack());
  painter.drawRoundedRect(rect(), radius, radius);
  if (value_ > 0) {
    // At least as wide as the bar is high, so that the rounded ends keep their shape. In a bar 100
    // wide and 6 high, 0.02 would give 2 and is drawn as 6; at exactly 0 nothing is filled.
    const int filled = std::max(height(), static_cast<int>(std::lround(width() * value_)));
    painter.setBrush(RecoveryPalette::copper());
    painter.drawRoundedRect(visual(this, rect(), QRect(0, 0, filled, height())), radius, radius);
  }
}

RecoveryProgressRowView::RecoveryProgressRowView(const QString& name, QWidget* parent)
    : RecoveryPanel(progressRowRadius, progressRowInset, RecoveryPalette::card(), std::nullopt, 0,
                    parent),
      spinner_(new RecoverySpinner(this)),
      bar_(new RecoveryProgressBar(this)),
      percent_(new RecoveryText(recoveryFont(12, QFont::DemiBold), RecoveryPalette::copper(),
                                /*wraps=*/false, 0, this)),
      title_(new RecoveryText(recoveryFont(14, QFont::Medium), RecoveryPlatformColors::label(),
                              /*wraps=*/true, 0, this)),
      cancel_(new RecoveryButton(RecoveryButton::Kind::iconOnly, this)) {
  setObjectName(name);
  // The parts take their names from the row's: a row named "copy" has "copySpinner", "copyBar" and
  // so on. Renaming the row later does not rename them.
  spinner_->setObjectName(name + QStringLiteral("Spinner"));
  bar_->setObjectName(name + QStringLiteral("Bar"));
  percent_->setObjectName(name + QStringLiteral("Percent"));
  title_->setObjectName(name + QStringLiteral("Title"));
  cancel_->setObjectName(name + QStringLiteral("Cancel"));
  cancel_->setSymbol("xmark");
  // The status the indicator is named by shows beside it.
  setAccessibleLabel(*title_, {spinner_, bar_});
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(progressRowSpacing);
  // The spinner and the bar both have a place here, but present() hides one of them, and a hidden
  // widget takes no room in the layout.
  row->addWidget(spinner_, 0, Qt::AlignVCenter);
  row->addWidget(bar_, 0, Qt::AlignVCenter);
  row->addWidget(percent_, 0, Qt::AlignVCenter);
  row->addWidget(title_, 1, Qt::AlignVCenter);
  row->addWidget(cancel_, 0, Qt::AlignVCenter);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void RecoveryProgressRowView::present(const RecoveryPresentation::ProgressRow& row) {
  // A row without a progress value shows the spinner, and one with a value shows the bar and the
  // percentage; the two indicators are not shown together.
  spinner_->setVisible(!row.progress);
  bar_->setVisible(row.progress.has_value());
  percent_->setVisible(row.progress.has_value());
  if (row.progress) {
    bar_->setValue(*row.progress);
  }
  percent_->setText(qText(row.percent));
  title_->setText(qText(row.title));
  // The indicator is named by the status of the work, as a screen reader reads it.
  setAccessibleNameIfChanged(*spinner_, title_->text());
  setAccessibleNameIfChanged(*bar_, title_->text());
  setAccessibleNameIfChanged(*cancel_, qText(row.cancelName));
  cancel_->setToolTip(qText(row.cancelName));
  // While the work cannot be cancelled, the spinner takes the button's place as a stop for Tab.
  // This comes before the button is disabled, because Qt moves the focus off a control as it
  // disables it, and the spinner can receive it only if its policy already allows that.
  spinner_->setFocusPolicy(row.cancelEnabled ? Qt::NoFocus : Qt::TabFocus);
  cancel_->setEnabled(row.cancelEnabled);
}

// Adds to the button's actions as RecoveryButton::onPress() does, so it is meant to be called once
// for a row.
void RecoveryProgressRowView::onCancel(std::function<void()> action) {
  cancel_->onPress(std::move(action));
}

namespace {

// One segment of a segmented control: an option that the keyboard focus and assistive technology
// reach on its own. The control draws it; the segment only takes the focus, presses and keys.
class RecoverySegment final : public QAbstractButton {
 public:
  explicit RecoverySegment(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    // The arrow keys move the choice to the next segment and the focus with it.
    setAutoExclusive(true);
    setAttribute(Qt::WA_TranslucentBackground);
  }

 protected:
  // Left empty on purpose: the segment lies over the control, and painting here would cover what
  // the control drew.
  void paintEvent(QPaintEvent* /*event*/) override {}
  // The control draws the focus ring of the segment that holds the focus.
  void focusInEvent(QFocusEvent* event) override {
    QAbstractButton::focusInEvent(event);
    parentWidget()->update();
  }
  void focusOutEvent(QFocusEvent* event) override {
    QAbstractButton::focusOutEvent(event);
    parentWidget()->update();
  }
};

}  // namespace

// The number of segments is fixed here, and setSegments() has to bring as many titles. The control
// has no titles, and so no useful width, until then.
RecoverySegmentedControl::RecoverySegmentedControl(int count, QWidget* parent) : QWidget(parent) {
  setFont(recoveryFont(13, QFont::Medium));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAttribute(Qt::WA_TranslucentBackground);
  // Made with the control, so that they stand where it does in the focus chain.
  for (int index = 0; index < count; ++index) {
    auto* segment = new RecoverySegment(this);
    // Checked by a click, a key or assistive technology, which toggles an option without a click.
    connect(segment, &QAbstractButton::toggled, this, [this, index](bool checked) {
      // setSegments() also checks segments, which comes back through this signal. It stores the
      // new choice first, so its own change finds `index` equal to `selected_` and does not count
      // as a pick.
      if (checked && index != selected_) {
        pick(index);
      }
    });
    segments_.push_back(segment);
  }
}

void RecoverySegmentedControl::setSegments(const QStringList& titles, int selected) {
  // Titles and segments are matched by index further on, so a different number would read past the
  // end of one of them.
  assert(titles.size() == static_cast<qsizetype>(segments_.size()));
  if (titles != titles_) {
    titles_ = titles;
    for (std::size_t index = 0; index < segments_.size(); ++index) {
      QAbstractButton* const segment = segments_[index];
      // Numbered from 1, as in "Segment1", after the control's own name. The names are given only
      // when the titles change, so the control's name has to be set before its first titles.
      segment->setObjectName(objectName() + QStringLiteral("Segment%1").arg(index + 1));
      const QString& title = titles_[static_cast<qsizetype>(index)];
      segment->setText(title);
      segment->setAccessibleName(title);
    }
    updateGeometry();
    // Placed at once, as new titles may change the segment width while the control keeps its size,
    // and then no resize event would do it.
    placeSegments();
  }
  // Stored before a segment is checked below, since the toggled handler compares against it.
  selected_ = selected;
  for (std::size_t index = 0; index < segments_.size(); ++index) {
    const bool chosen = static_cast<int>(index) == selected_;
    // In an exclusive group Qt refuses to uncheck the checked button. Going from 0 to 2,
    // unchecking 0 has no effect at first, and checking 2 then unchecks it, so the loop ends right
    // in either direction.
    segments_[index]->setChecked(chosen);
    // One stop for Tab, at the choice; a click focuses any segment, and the arrows move on.
    segments_[index]->setFocusPolicy(chosen ? Qt::StrongFocus : Qt::ClickFocus);
  }
  update();
}

// Null for an index outside the segments, negative ones included.
QAbstractButton* RecoverySegmentedControl::segment(int index) const {
  return index >= 0 && static_cast<std::size_t>(index) < segments_.size()
             ? segments_[static_cast<std::size_t>(index)]
             : nullptr;
}

// Replaces the action set before, unlike RecoveryButton::onPress(), which adds one.
void RecoverySegmentedControl::onSelect(std::function<void(int)> action) {
  onSelect_ = std::move(action);
}

// The segments share one width, that of the widest title plus padding on both sides: advances of
// 40, 55 and 48 with a padding of 12 give 55 + 24 = 79 each.
int RecoverySegmentedControl::segmentWidth() const {
  const QFontMetrics metrics(font());
  int widest = 0;
  for (const QString& title : titles_) {
    widest = std::max(widest, metrics.horizontalAdvance(title));
  }
  return widest + 2 * segmentPadding;
}

// Painting, hit testing and the geometry of the segments all go through here, so they agree. With
// three segments of 80 in a control of 240, segment 0 starts at 0, or at 239 - 79 = 160 in a
// right-to-left window.
QRect RecoverySegmentedControl::segmentRect(int index) const {
  return visual(this, rect(), QRect(index * segmentWidth(), 0, segmentWidth(), height()));
}

void RecoverySegmentedControl::placeSegments() {
  for (std::size_t index = 0; index < segments_.size(); ++index) {
    segments_[index]->setGeometry(segmentRect(static_cast<int>(index)));
  }
}

QPoint RecoverySegmentedControl::segmentCenter(int index) const {
  return segmentRect(index).center();
}

QSize RecoverySegmentedControl::sizeHint() const {
  // Before any title is set, room for one segment is asked for, so the control does not collapse
  // to nothing.
  return {segmentWidth() * static_cast<int>(std::max<qsizetype>(titles_.size(), 1)), segmentHeight};
}

void RecoverySegmentedControl::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  drawRoundedPanel(painter, rect(), 8, RecoveryPalette::card(), RecoveryPalette::line(), 1);
  bool focused = false;
  for (int index = 0; index < titles_.size(); ++index) {
    const QRect segment = segmentRect(index);
    const bool selected = index == selected_;
    if (selected) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(RecoveryPlatformColors::selectedSegment());
      // Set in by more than the border's width, so that the mark of the choice stands free of the
      // outline.
      painter.drawRoundedRect(QRectF(segment).adjusted(2.5, 2.5, -2.5, -2.5), 6, 6);
    }
    painter.setPen(selected ? RecoveryPalette::primary() : RecoveryPalette::secondary());
    painter.drawText(segment, Qt::AlignCenter, titles_[index]);
    // Whichever segment holds the focus, the ring goes around the whole control; the choice itself
    // shows which segment it is.
    focused = focused || segments_[static_cast<std::size_t>(index)]->hasFocus();
  }
  if (focused) {
    drawFocusRing(painter, rect(), 8);
  }
}

void RecoverySegmentedControl::resizeEvent(QResizeEvent* event) {
  placeSegments();
  QWidget::resizeEvent(event);
}

void RecoverySegmentedControl::changeEvent(QEvent* event) {
  // Segment widths come from the font and their order from the direction, so either change moves
  // the segments even when the control keeps its size.
  if (event->type() == QEvent::LayoutDirectionChange || event->type() == QEvent::FontChange) {
    placeSegments();
  }
  QWidget::changeEvent(event);
}

// Handles a press that comes to the control itself and not to a segment lying over it, and picks
// by position in the same way.
void RecoverySegmentedControl::mousePressEvent(QMouseEvent* event) {
  for (int index = 0; index < titles_.size(); ++index) {
    if (segmentRect(index).contains(event->position().toPoint())) {
      pick(index);
      return;
    }
  }
}

void RecoverySegmentedControl::keyPressEvent(QKeyEvent* event) {
  // Keys a segment left: past either end the choice stays.
  if (event->key() == Qt::Key_Left || event->key() == Qt::Key_Right) {
    // Right moves forward in a left-to-right window and back in a right-to-left one, and Left the
    // other way around, so the choice moves the way the arrow points.
    const bool forward = (event->key() == Qt::Key_Right) != isRightToLeft();
    // With three segments and the last chosen, forward gives 3, which is held to 2. pick() then
    // finds no change and reports nothing.
    pick(std::clamp(selected_ + (forward ? 1 : -1), 0, static_cast<int>(titles_.size()) - 1));
    return;
  }
  QWidget::keyPressEvent(event);
}

// Reports the wish and leaves the decision to the caller, who may call setSegments() from inside
// the action. If segment 2 is clicked while 0 is chosen and the caller changes nothing,
// `selected_` is still 0, and the call at the end checks 0 again, although the click had already
// checked 2.
void RecoverySegmentedControl::pick(int index) {
  if (onSelect_ && index != selected_) {
    onSelect_(index);
  }
  // The segment shows what the model chose, which a click on a segment may have changed first.
  setSegments(titles_, selected_);
}

RecoveryCredentialField::RecoveryCredentialField(QWidget* parent) : QLineEdit(parent) {
  setEchoMode(QLineEdit::Password);
  setFrame(false);
  setDragEnabled(false);
  setContextMenuPolicy(Qt::NoContextMenu);
  // Asks the input method to treat the text as hidden and sensitive, to offer no predictions and
  // not to capitalise by itself, which would change the secret.
  setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                      Qt::ImhNoAutoUppercase);
  setFont(recoveryFont(15));
  setAttribute(Qt::WA_TranslucentBackground);
  QPalette colors = palette();
  colors.setColor(QPalette::Base, Qt::transparent);
  colors.setColor(QPalette::Text, RecoveryPlatformColors::label());
  colors.setColor(QPalette::PlaceholderText, RecoveryPalette::muted());
  colors.setColor(QPalette::Highlight, RecoveryPalette::copper());
  setPalette(colors);
  // textEdited and not textChanged: Qt does not send it for setText(), so dropHistory() and wipe()
  // do not come back here as edits. A caller of wipe() therefore gets no onEdit call and has to
  // forget its own copy itself.
  connect(this, &QLineEdit::textEdited, this, [this] { edited(); });
  connect(this, &QLineEdit::returnPressed, this, [this] {
    if (onSubmit_) {
      onSubmit_();
    }
  });
}

// The action gets the whole text as UTF-8 after an edit, not just the change. The bytes are valid
// only during the call and are zeroed afterwards, so it must copy what it needs.
void RecoveryCredentialField::onEdit(std::function<void(std::span<const std::uint8_t>)> action) {
  onEdit_ = std::move(action);
}

void RecoveryCredentialField::onSubmit(std::function<void()> action) {
  onSubmit_ = std::move(action);
}

void RecoveryCredentialField::onFocusChange(std::function<void()> action) {
  onFocusChange_ = std::move(action);
}

// The base class goes first, so that the action finds the field's own focus handling done. The
// same action serves gaining and losing the focus and has to ask the field which it was.
void RecoveryCredentialField::focusInEvent(QFocusEvent* event) {
  QLineEdit::focusInEvent(event);
  if (onFocusChange_) {
    onFocusChange_();
  }
}

void RecoveryCredentialField::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  if (onFocusChange_) {
    onFocusChange_();
  }
}

void RecoveryCredentialField::edited() {
  QByteArray utf8 = text().toUtf8();
  if (onEdit_) {
    onEdit_(std::span(reinterpret_cast<const std::uint8_t*>(utf8.constData()),
                      static_cast<std::size_t>(utf8.size())));
  }
  // Overwrites the UTF-8 copy made above before its memory is released. The field's own text is
  // not touched here; that is the work of wipe().
  utf8.fill(0);
  // Not from inside the field's own signal: the field is still finishing the edit.
  QMetaObject::invokeMethod(
      this, [this] { dropHistory(); }, Qt::QueuedConnection);
}

void RecoveryCredentialField::dropHistory() {
  // Several edits may have queued several calls. The first one clears the history, and the rest
  // then leave the field, its cursor and its selection alone.
  if (!isUndoAvailable() && !isRedoAvailable()) {
    return;
  }
  // setText() drops the undo history, which would otherwise keep every typed and deleted
  // character; the cursor stays where the person left it.
  const int cursor = cursorPosition();
  setText(text());
  // setText() puts the cursor at the end, so without this an edit in the middle would continue at
  // the end.
  setCursorPosition(cursor);
}

// The order matters. `held` first shares the field's buffer, then setText() makes the field let go
// of it, and `held` is left as the owner whose memory can be overwritten.
void RecoveryCredentialField::wipe() {
  QString held = text();
  // setText(), unlike clear(), leaves nothing to undo.
  setText(QString());
  // The field no longer shares the buffer, so zeroing it here zeroes what the field held.
  if (held.isDetached()) {
    // data() on a buffer that is still shared would make a copy and zero just that, which is why
    // this runs only when `held` is detached.
    std::fill(held.data(), held.data() + held.size(), QChar(0));
  }
}

QChar RecoveryCredentialField::maskCharacter() const {
  QStyleOptionFrame option;
  initStyleOption(&option);
  return QChar(static_cast<char16_t>(
      style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, &option, this)));
}

// The one rule for what counts as typing: some text, no command modifier, and a first character
// that is not a control character. Return, Tab and Backspace carry control characters as text and
// so do not count, while a space does.
bool RecoveryCredentialField::typesText(const QKeyEvent& event) {
  const QString text = event.text();
  if ((event.modifiers() & commandModifiers) != 0 || text.isEmpty()) {
    return false;
  }
  char32_t first = text.front().unicode();
  // A character beyond the first 65536 comes as two units and is judged as one: D83D with DE00 is
  // U+1F600. Half a pair on its own is no character and is refused below.
  if (QChar::isHighSurrogate(first) && text.size() > 1 && text.at(1).isLowSurrogate()) {
    first = QChar::surrogateToUcs4(text.at(0), text.at(1));
  } else if (QChar::isSurrogate(first)) {
    return false;
  }
  return QChar::category(first) != QChar::Other_Control;
}

void RecoveryCredentialField::keyPressEvent(QKeyEvent* event) {
  // Undo and redo could bring back deleted characters, and copy and cut would put the secret on
  // the clipboard. The keys are accepted, so that no parent acts on them either.
  if (event == QKeySequence::Undo || event == QKeySequence::Redo || event == QKeySequence::Copy ||
      event == QKeySequence::Cut) {
    event->accept();
    return;
  }
  if (typesText(*event)) {
    QLineEdit::keyPressEvent(event);
    // Qt drops a character its tables do not know yet; the person typed it all the same.
    if (!event->isAccepted()) {
      insert(event->text());
      event->accept();
    }
    return;
  }
  if (!event->text().isEmpty()) {
    // Its key alone, which types nothing (Alt with a letter), whatever Qt would make of its text:
    // the credential holds only what a key that reaches no listener typed.
    QKeyEvent bare(event->type(), event->key(), event->modifiers(), event->nativeScanCode(),
                   event->nativeVirtualKey(), event->nativeModifiers(), QString(),
                   event->isAutoRepeat(), static_cast<quint16>(event->count()), event->device());
    // Key and modifiers are unchanged, so shortcuts that Qt recognises by them, such as paste,
    // still work without the text.
    QLineEdit::keyPressEvent(&bare);
    // Qt looks at the original event to decide whether the key goes on to the parent, so the
    // answer given for the copy is carried over.
    event->setAccepted(bare.isAccepted());
    return;
  }
  QLineEdit::keyPressEvent(event);
}

RecoverySnapshotRowView::RecoverySnapshotRowView(QWidget* parent)
    : QAbstractButton(parent), payloadMark_(new QWidget(this)) {
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // A plain widget: it draws nothing, and the presses it leaves go on to the row.
}

void RecoverySnapshotRowView::present(const RecoveryPresentation::SnapshotRow& row) {
  // Compared before `row_` is overwritten on the next line, after which the old choice is gone.
  const bool selectionMoved = row.selected != row_.selected;
  row_ = row;
  setEnabled(row.enabled);
  setAccessibleNameIfChanged(*this, qText(row.accessibleName));
  // Built from the row's own name, so that has to be set before present().
  payloadMark_->setObjectName(objectName() + QStringLiteral("PayloadMark"));
  payloadMark_->setToolTip(qText(row.payloadText));
  setAccessibleNameIfChanged(*payloadMark_, qText(row.payloadText));
  if (selectionMoved) {
    QAccessible::State checked;
    // Marks which state changed and not its new value, so it is set for a deselection too. The new
    // value is in `row_`, stored above, from which addAccessibleStates() answers.
    checked.checked = true;
    announceStateChange(*this, checked);
  }
  placePayloadMark();
  updateGeometry();
  update();
}

// The row is not a checkable button to Qt; its choice lives in `row_`, so the states are filled in
// from there.
void RecoverySnapshotRowView::addAccessibleStates(QAccessible::State& state) const {
  state.checkable = true;
  state.checked = row_.selected;
}

// The icon sits at the trailing end, centred in height. The 1 is added because right() is the last
// column inside: with a right edge of 283 and a size of 20, the icon runs from 264 to 283.
QRect RecoverySnapshotRowView::payloadIconRect() const {
  const QRect content = rect().adjusted(rowInset, rowInset, -rowInset, -rowInset);
  const int top = content.top() + (content.height() - rowPayloadSize) / 2;
  return visual(this, rect(),
                QRect(content.right() - rowPayloadSize + 1, top, rowPayloadSize, rowPayloadSize));
}

void RecoverySnapshotRowView::placePayloadMark() {
  // A little larger than the icon, so that a pointer finds it.
  const int margin = 6;
  // Follows the rectangle the icon is painted in, grown by 6 on each side, so an icon of 20 gets a
  // target of 32. It has to be called whenever that rectangle moves: on new content, a resize or a
  // change of direction.
  payloadMark_->setGeometry(payloadIconRect().adjusted(-margin, -margin, margin, margin));
}

void RecoverySnapshotRowView::resizeEvent(QResizeEvent* event) {
  placePayloadMark();
  QAbstractButton::resizeEvent(event);
}

void RecoverySnapshotRowView::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LayoutDirectionChange) {
    placePayloadMark();
  }
  QAbstractButton::changeEvent(event);
}

void RecoverySnapshotRowView::keyPressEvent(QKeyEvent* event) {
  if (!pressedByKey(*this, event)) {
    QAbstractButton::keyPressEvent(event);
  }
}

QSize RecoverySnapshotRowView::sizeHint() const {
  const QFontMetrics date(recoveryFont(15, QFont::DemiBold));
  const QFontMetrics facts(recoveryFont(12));
  // The two text lines or the selection mark, whichever is taller: lines of 20 and 16 with 4
  // between them need 40 and outdo a mark of 22. The fonts are those of paintEvent() and have to
  // change with them.
  const int content = std::max(rowMarkSize, date.height() + rowLineSpacing + facts.height());
  return {520, content + 2 * rowInset};
}

QSize RecoverySnapshotRowView::minimumSizeHint() const { return {300, sizeHint().height()}; }

void RecoverySnapshotRowView::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // A selected row keeps its full strength even while it is disabled, so the choice stays readable
  // when it cannot be changed.
  if (!presentedEnabled(*this) && !row_.selected) {
    painter.setOpacity(0.55);
  }
  if (row_.selected) {
    drawRoundedPanel(painter, rect(), rowRadius, RecoveryPalette::card(), RecoveryPalette::copper(),
                     selectedRowBorder);
  } else {
    drawRoundedPanel(painter, rect(), rowRadius, RecoveryPalette::card(), RecoveryPalette::line(),
                     1);
  }
  const QRect content = rect().adjusted(rowInset, rowInset, -rowInset, -rowInset);
  drawIcon(
      painter, this, row_.selected ? "checkmark.circle.fill" : "circle", RecoveryPalette::copper(),
      rowMarkSize,
      visual(this, rect(), QRect(content.left(), content.top(), rowMarkSize, content.height())));
  drawIcon(painter, this, row_.payloadIcon,
           row_.payloadComplete ? RecoveryPalette::success() : RecoveryPalette::warning(),
           rowPayloadSize, payloadIconRect());

  const QFont dateFont = recoveryFont(15, QFont::DemiBold);
  const QFont factFont = recoveryFont(12);
  const QFontMetrics dateMetrics(dateFont);
  const QFontMetrics factMetrics(factFont);
  const int textLeft = content.left() + rowMarkSize + rowSpacing;
  // What is left between the selection mark and the payload icon, with a gap at both. With a
  // content edge at 583, an icon of 20, gaps of 12 and text from 50, that is 583 - 20 - 12 - 50 =
  // 501.
  const int textWidth = content.right() - rowPayloadSize - rowSpacing - textLeft;
  const int textHeight = dateMetrics.height() + rowLineSpacing + factMetrics.height();
  const int top = content.top() + (content.height() - textHeight) / 2;
  // visual() mirrors the rectangle but not the text in it, so the alignment is turned around as
  // well.
  const int leading = static_cast<int>(QStyle::visualAlignment(layoutDirection(), Qt::AlignLeft) |
                                       Qt::AlignVCenter);

  painter.setFont(dateFont);
  painter.setPen(RecoveryPlatformColors::label());
  painter.drawText(visual(this, rect(), QRect(textLeft, top, textWidth, dateMetrics.height())),
                   leading, fitted(dateMetrics, qText(row_.date), textWidth));
  painter.setFont(factFont);
  painter.setPen(RecoveryPalette::muted());
  int x = textLeft;
  const int factTop = top + dateMetrics.height() + rowLineSpacing;
  for (const std::string* fact : {&row_.itemsFact, &row_.resourcesFact, &row_.size}) {
    const QString text = qText(*fact);
    // The facts share one line, and each takes what the ones before it left. In 300 pixels with
    // gaps of 10, facts of 120 and 150 put the third at 290, where it gets 10 and is cut short;
    // with no room left the loop ends.
    const int room = textLeft + textWidth - x;
    if (room <= 0) {
      break;
    }
    const int width = std::min(factMetrics.horizontalAdvance(text) + textSlack, room);
    painter.drawText(visual(this, rect(), QRect(x, factTop, width, factMetrics.height())), leading,
                     fitted(factMetrics, text, width));
    x += width + rowFactSpacing;
  }
  if (hasFocus()) {
    // Undoes the dimming of a disabled row, so that the ring is drawn at full strength.
    painter.setOpacity(1);
    drawFocusRing(painter, rect(), rowRadius);
  }
}

}  // namespace vorlaken
