#include "recovery_accessibility.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QFontMetrics>
#include <QScrollArea>
#include <QScrollBar>
#include <QStringView>
#include <QVariant>

#include "recovery_controls.h"

namespace vorlaken {

namespace {

// The property that holds the role setAccessibleRole() gave a plain container.
constexpr const char* roleProperty = "vorlakenAccessibleRole";
// The properties that hold what setAccessibleLabel() related: the controls a text labels, and the
// text that labels a control.
constexpr const char* labelForProperty = "vorlakenAccessibleLabelFor";
constexpr const char* labelledByProperty = "vorlakenAccessibleLabelledBy";

// The role `widget` has: the one setAccessibleRole() gave it, else `own`.
QAccessible::Role roleOf(const QWidget& widget, QAccessible::Role own) {
  const QVariant role = widget.property(roleProperty);
  return role.isValid() ? static_cast<QAccessible::Role>(role.toInt()) : own;
}

// How many characters `pieces`, read one after the other, hold, as assistive technology counts
// them: in code points, where Qt counts UTF-16 units. A surrogate without its other half counts
// as one, as it does while a character is deleted half by half.
int charactersIn(std::initializer_list<QStringView> pieces) {
  int count = 0;
  bool afterHighSurrogate = false;
  for (const QStringView piece : pieces) {
    for (const QChar unit : piece) {
      const bool completesPair = afterHighSurrogate && unit.isLowSurrogate();
      afterHighSurrogate = !completesPair && unit.isHighSurrogate();
      if (!completesPair) {
        ++count;
      }
    }
  }
  return count;
}

// How many characters `text` holds before its UTF-16 offset `unit` (clamped to the text).
int charactersBefore(QStringView text, int unit) {
  return charactersIn({text.first(std::clamp(unit, 0, static_cast<int>(text.size())))});
}

// The UTF-16 offset in `text` where its character `character` starts; its end for any past the
// last.
int unitOfCharacter(QStringView text, int character) {
  int unit = 0;
  for (int each = 0; each < character && unit < text.size(); ++each) {
    const bool pair = text.at(unit).isHighSurrogate() && unit + 1 < text.size() &&
                      text.at(unit + 1).isLowSurrogate();
    unit += pair ? 2 : 1;
  }
  return unit;
}

// A control of ours, with the role and states it says it has; a button among them can be pressed
// through assistive technology, and a progress indicator with a value offers it, from 0 to 100.
class NatureAccessible final : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  NatureAccessible(QWidget* widget, const RecoveryAccessibleNature& nature)
      : QAccessibleWidget(widget, roleOf(*widget, nature.accessibleRole())) {}

  QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(
      QAccessible::Relation match) const override {
    QList<QPair<QAccessibleInterface*, QAccessible::Relation>> found =
        QAccessibleWidget::relations(match);
    for (const auto& [property, relation] : {std::pair{labelledByProperty, QAccessible::Label},
                                             std::pair{labelForProperty, QAccessible::Labelled}}) {
      if ((match & relation) == 0) {
        continue;
      }
      for (QObject* other : widget()->property(property).value<QObjectList>()) {
        if (QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(other)) {
          found.append({accessible, relation});
        }
      }
    }
    return found;
  }

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    if (const RecoveryAccessibleNature* control = nature()) {
      control->addAccessibleStates(state);
    }
    return state;
  }

  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ValueInterface && progress()) {
      return static_cast<QAccessibleValueInterface*>(this);
    }
    return QAccessibleWidget::interface_cast(type);
  }

  QStringList actionNames() const override {
    QStringList names = QAccessibleWidget::actionNames();
    if (button() != nullptr) {
      names.prepend(pressAction());
    }
    return names;
  }

  void doAction(const QString& action) override {
    QAbstractButton* const pressed = button();
    if (action == pressAction() && pressed != nullptr) {
      // A disabled button, or one under an alert, does nothing, as it does for the mouse.
      if (pressed->isEnabled()) {
        pressed->click();
      }
      return;
    }
    QAccessibleWidget::doAction(action);
  }

  QVariant currentValue() const override { return std::round(progress().value_or(0) * 100); }
  // Only the work moves it.
  void setCurrentValue(const QVariant& /*value*/) override {}
  QVariant maximumValue() const override { return 100; }
  QVariant minimumValue() const override { return 0; }
  QVariant minimumStepSize() const override { return 1; }

 private:
  QAbstractButton* button() const { return qobject_cast<QAbstractButton*>(widget()); }
  // Looked up each time: a widget that is being destroyed is no control of ours any more, and has
  // nothing left to say.
  const RecoveryAccessibleNature* nature() const {
    return dynamic_cast<const RecoveryAccessibleNature*>(widget());
  }
  std::optional<double> progress() const {
    const RecoveryAccessibleNature* control = nature();
    return control != nullptr ? control->accessibleProgress() : std::nullopt;
  }
};

// The credential field as assistive technology sees it: a password field whose text is as many
// mask characters as the field shows. It offers no way to read the characters themselves, and
// none to set them: text set from outside would reach neither the person's eyes nor the program,
// which takes only what is typed.
class CredentialFieldAccessible final : public QAccessibleWidget, public QAccessibleTextInterface {
 public:
  explicit CredentialFieldAccessible(RecoveryCredentialField* field)
      : QAccessibleWidget(field, QAccessible::EditableText) {}

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.editable = true;
    state.passwordEdit = true;
    state.selectableText = true;
    return state;
  }

  QString text(QAccessible::Text kind) const override {
    switch (kind) {
      case QAccessible::Value:
        return masked();
      // The prompt names the field; the placeholder, the same text again, is not repeated. What
      // the field describes is the status of the work it was left in (that a check stopped).
      case QAccessible::Description:
        return field()->accessibleDescription();
      default:
        return QAccessibleWidget::text(kind);
    }
  }
  // Neither the name nor the text is set from outside.
  void setText(QAccessible::Text /*kind*/, const QString& /*text*/) override {}

  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::TextInterface) {
      return static_cast<QAccessibleTextInterface*>(this);
    }
    return QAccessibleWidget::interface_cast(type);
  }

  void selection(int selectionIndex, int* startOffset, int* endOffset) const override {
    *startOffset = 0;
    *endOffset = 0;
    if (selectionIndex == 0 && field()->hasSelectedText()) {
      *startOffset = characterAt(field()->selectionStart());
      *endOffset = characterAt(field()->selectionEnd());
    }
  }
  int selectionCount() const override { return field()->hasSelectedText() ? 1 : 0; }
  void addSelection(int startOffset, int endOffset) override {
    setSelection(0, startOffset, endOffset);
  }
  void removeSelection(int /*selectionIndex*/) override { field()->deselect(); }
  void setSelection(int /*selectionIndex*/, int startOffset, int endOffset) override {
    const int start = unitAt(startOffset);
    field()->setSelection(start, unitAt(endOffset) - start);
  }
  int cursorPosition() const override { return characterAt(field()->cursorPosition()); }
  void setCursorPosition(int position) override { field()->setCursorPosition(unitAt(position)); }
  QString text(int startOffset, int endOffset) const override {
    const QString shown = masked();
    startOffset = std::clamp(startOffset, 0, static_cast<int>(shown.size()));
    endOffset = std::clamp(endOffset, startOffset, static_cast<int>(shown.size()));
    return shown.mid(startOffset, endOffset - startOffset);
  }
  // Mask characters make no words, sentences or lines: past one character, the whole text is one
  // piece. (Qt's own search for a word boundary in a text without one never ends.)
  QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundary, int* startOffset,
                           int* endOffset) const override {
    if (boundary == QAccessible::CharBoundary) {
      return piece(offset - 1, offset, startOffset, endOffset);
    }
    return piece(0, 0, startOffset, endOffset);
  }
  QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundary, int* startOffset,
                          int* endOffset) const override {
    if (boundary == QAccessible::CharBoundary) {
      return piece(offset + 1, offset + 2, startOffset, endOffset);
    }
    return piece(characterCount(), characterCount(), startOffset, endOffset);
  }
  QString textAtOffset(int offset, QAccessible::TextBoundaryType boundary, int* startOffset,
                       int* endOffset) const override {
    if (boundary == QAccessible::CharBoundary) {
      return piece(offset, offset + 1, startOffset, endOffset);
    }
    return piece(0, characterCount(), startOffset, endOffset);
  }
  int characterCount() const override {
    const QString held = field()->text();
    return charactersIn({held});
  }
  QRect characterRect(int offset) const override {
    // Every mask character is as wide as the next, and the field shows one for each UTF-16 unit:
    // its text starts at the left of its contents (it shows no more than fits).
    const QFontMetrics metrics(field()->font());
    const int advance = metrics.horizontalAdvance(field()->maskCharacter());
    const QRect contents = field()->contentsRect();
    const int start = unitAt(offset);
    const QRect local(contents.left() + start * advance, contents.top(),
                      (unitAt(offset + 1) - start) * advance, contents.height());
    return QRect(field()->mapToGlobal(local.topLeft()), local.size());
  }
  int offsetAtPoint(const QPoint& point) const override {
    return characterAt(field()->cursorPositionAt(field()->mapFromGlobal(point)));
  }
  void scrollToSubstring(int /*startIndex*/, int /*endIndex*/) override {}
  QString attributes(int /*offset*/, int* startOffset, int* endOffset) const override {
    *startOffset = 0;
    *endOffset = characterCount();
    return QString();
  }

 private:
  RecoveryCredentialField* field() const { return static_cast<RecoveryCredentialField*>(widget()); }
  QString masked() const { return QString(characterCount(), field()->maskCharacter()); }
  // The field counts its text in UTF-16 units; assistive technology in characters.
  int characterAt(int unit) const {
    const QString held = field()->text();
    return charactersBefore(held, unit);
  }
  int unitAt(int character) const {
    const QString held = field()->text();
    return unitOfCharacter(held, character);
  }
  // The masks from `start` to `end`, which must lie within the text; nothing outside it.
  QString piece(int start, int end, int* startOffset, int* endOffset) const {
    if (start < 0 || end > characterCount() || start > end) {
      *startOffset = -1;
      *endOffset = -1;
      return QString();
    }
    *startOffset = start;
    *endOffset = end;
    return text(start, end);
  }
};

// A scrolling area as assistive technology sees it: its viewport, then those of its scroll bars and
// its corner that show, as Qt's own presents it. Which show changes as the window or its content
// does, while a screen reader may ask for a child by a count it read before: Qt's own reads past
// the end of its list for a child the area no longer has, and the program crashes on the pointer
// it finds there. This one answers that there is no such child.
class ScrollAreaAccessible final : public QAccessibleWidget {
 public:
  explicit ScrollAreaAccessible(QScrollArea* area) : QAccessibleWidget(area, QAccessible::Client) {}

  int childCount() const override { return static_cast<int>(children().size()); }

  // No widget, and so no interface, for an index past either end.
  QAccessibleInterface* child(int index) const override {
    return QAccessible::queryAccessibleInterface(children().value(index));
  }

  int indexOfChild(const QAccessibleInterface* child) const override {
    auto* const widget = child == nullptr ? nullptr : qobject_cast<QWidget*>(child->object());
    return widget == nullptr ? -1 : static_cast<int>(children().indexOf(widget));
  }

 private:
  QWidgetList children() const {
    QWidgetList all;
    auto* const area = qobject_cast<QScrollArea*>(widget());
    if (area == nullptr) {
      return all;
    }
    all.append(area->viewport());
    for (QScrollBar* bar : {area->horizontalScrollBar(), area->verticalScrollBar()}) {
      if (bar->isVisible()) {
        all.append(bar->parentWidget());
      }
    }
    if (QWidget* corner = area->cornerWidget(); corner != nullptr && corner->isVisible()) {
      all.append(corner);
    }
    return all;
  }
};

// One status said: nothing to see or to press, it exists only for the screen reader.
class RecoveryAnnouncement final : public QWidget, public RecoveryAccessibleNature {
 public:
  explicit RecoveryAnnouncement(QWidget* parent) : QWidget(parent) {
    setFixedSize(1, 1);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
  }

  QAccessible::Role accessibleRole() const override { return QAccessible::Notification; }
};

QAccessibleInterface* recoveryAccessibleFactory(const QString& /*className*/, QObject* object) {
  auto* const widget = qobject_cast<QWidget*>(object);
  if (widget == nullptr) {
    return nullptr;
  }
  if (auto* field = dynamic_cast<RecoveryCredentialField*>(widget)) {
    return new CredentialFieldAccessible(field);
  }
  if (const auto* nature = dynamic_cast<const RecoveryAccessibleNature*>(widget)) {
    return new NatureAccessible(widget, *nature);
  }
  const QVariant role = widget->property(roleProperty);
  if (role.isValid()) {
    return new QAccessibleWidget(widget, static_cast<QAccessible::Role>(role.toInt()));
  }
  if (auto* area = qobject_cast<QScrollArea*>(widget)) {
    return new ScrollAreaAccessible(area);
  }
  return nullptr;
}

// What was installed before the filter, or nothing for the platform's bridge to the
// accessibility bus.
QAccessible::UpdateHandler previousHandler = nullptr;

void forward(QAccessibleEvent* event);

void filterEvent(QAccessibleEvent* event) {
  RecoveryMaskedEvent masked = maskedCredentialEvent(*event);
  if (masked.dropped) {
    return;
  }
  forward(masked.replacement ? masked.replacement.get() : event);
}

void forward(QAccessibleEvent* event) {
  if (previousHandler != nullptr) {
    previousHandler(event);
    return;
  }
  // Qt hands an event to the platform's bridge only while no handler is installed. Events come
  // on the interface thread alone, one after the other.
  QAccessible::installUpdateHandler(nullptr);
  QAccessible::updateAccessibility(event);
  QAccessible::installUpdateHandler(&filterEvent);
}

}  // namespace

void installRecoveryAccessibility() {
  static const bool installed = [] {
    QAccessible::installFactory(&recoveryAccessibleFactory);
    previousHandler = QAccessible::installUpdateHandler(&filterEvent);
    return true;
  }();
  (void)installed;
}

void setAccessibleRole(QWidget& widget, QAccessible::Role role) {
  widget.setProperty(roleProperty, static_cast<int>(role));
}

void setAccessibleLabel(QWidget& label, const QList<QWidget*>& labelled) {
  QObjectList targets;
  for (QWidget* each : labelled) {
    targets.append(each);
    each->setProperty(labelledByProperty, QVariant::fromValue(QObjectList{&label}));
  }
  label.setProperty(labelForProperty, QVariant::fromValue(targets));
}

void setAccessibleNameIfChanged(QWidget& widget, const QString& name) {
  if (widget.accessibleName() != name) {
    widget.setAccessibleName(name);
  }
}

void announceStateChange(QWidget& widget, QAccessible::State changed) {
  QAccessibleStateChangeEvent event(&widget, changed);
  QAccessible::updateAccessibility(&event);
}

RecoveryAnnouncer::RecoveryAnnouncer(QWidget* parent) : QObject(parent), parent_(parent) {
  setObjectName(QStringLiteral("announcer"));
  settle_.setSingleShot(true);
  settle_.setInterval(settleMilliseconds);
  connect(&settle_, &QTimer::timeout, this, [this] { say(pending_); });
}

void RecoveryAnnouncer::announce(const QString& text) {
  pending_ = text;
  if (text.isEmpty()) {
    settle_.stop();
    if (shown_) {
      withdraw(*shown_);
    }
    return;
  }
  settle_.start();
}

void RecoveryAnnouncer::say(const QString& text) {
  if (shown_) {
    withdraw(*shown_);
  }
  auto* notification = new RecoveryAnnouncement(parent_);
  notification->setObjectName(QStringLiteral("announcement"));
  // A screen reader speaks a notification when it appears, with the name it has then.
  notification->setAccessibleName(text);
  notification->show();
  notification->raise();
  shown_ = notification;
  QTimer::singleShot(standMilliseconds, notification, [notification] { withdraw(*notification); });
}

void RecoveryAnnouncer::withdraw(QWidget& notification) {
  if (notification.isHidden()) {
    return;
  }
  notification.hide();
  QTimer::singleShot(standMilliseconds, &notification, &QObject::deleteLater);
}

RecoveryMaskedEvent maskedCredentialEvent(QAccessibleEvent& event) {
  RecoveryMaskedEvent masked;
  const auto* field = dynamic_cast<const RecoveryCredentialField*>(event.object());
  if (field == nullptr) {
    return masked;
  }
  // The field's own buffer, shared and not copied. Qt tells of an insertion or a removal before
  // it makes it, but of a whole text set anew after: an insertion into a field that was empty,
  // a removal of all it held, and every other change.
  const QString held = field->text();
  const QStringView text(held);
  const auto masks = [mask = field->maskCharacter()](int count) { return QString(count, mask); };
  const auto at = [text](int unit) { return charactersBefore(text, unit); };
  switch (event.type()) {
    case QAccessible::TextInserted: {
      const auto& inserted = static_cast<const QAccessibleTextInsertEvent&>(event);
      const int position = std::clamp(inserted.changePosition(), 0, static_cast<int>(text.size()));
      const int count =
          charactersIn({text.first(position), inserted.textInserted(), text.sliced(position)}) -
          charactersIn({text});
      if (count <= 0) {
        masked.dropped = true;
        break;
      }
      auto replacement =
          std::make_unique<QAccessibleTextInsertEvent>(event.object(), at(position), masks(count));
      replacement->setCursorPosition(at(position) + count);
      masked.replacement = std::move(replacement);
      break;
    }
    case QAccessible::TextRemoved: {
      const auto& removed = static_cast<const QAccessibleTextRemoveEvent&>(event);
      const int position = std::clamp(removed.changePosition(), 0, static_cast<int>(text.size()));
      const int end = std::clamp(position + static_cast<int>(removed.textRemoved().size()),
                                 position, static_cast<int>(text.size()));
      // One half of a pair going first leaves as many characters as there were: nothing to tell
      // until the other half goes.
      const int count = text.isEmpty() ? charactersIn({removed.textRemoved()})
                                       : charactersIn({text}) -
                                             charactersIn({text.first(position), text.sliced(end)});
      if (count <= 0) {
        masked.dropped = true;
        break;
      }
      auto replacement =
          std::make_unique<QAccessibleTextRemoveEvent>(event.object(), at(position), masks(count));
      replacement->setCursorPosition(at(position));
      masked.replacement = std::move(replacement);
      break;
    }
    case QAccessible::TextUpdated: {
      const auto& updated = static_cast<const QAccessibleTextUpdateEvent&>(event);
      if (updated.textRemoved() == updated.textInserted()) {
        masked.dropped = true;
        break;
      }
      auto replacement = std::make_unique<QAccessibleTextUpdateEvent>(
          event.object(), at(updated.changePosition()),
          masks(charactersIn({updated.textRemoved()})),
          masks(charactersIn({updated.textInserted()})));
      replacement->setCursorPosition(at(updated.cursorPosition()));
      masked.replacement = std::move(replacement);
      break;
    }
    case QAccessible::TextCaretMoved: {
      const auto& moved = static_cast<const QAccessibleTextCursorEvent&>(event);
      masked.replacement =
          std::make_unique<QAccessibleTextCursorEvent>(event.object(), at(moved.cursorPosition()));
      break;
    }
    case QAccessible::TextSelectionChanged: {
      const auto& selected = static_cast<const QAccessibleTextSelectionEvent&>(event);
      auto replacement = std::make_unique<QAccessibleTextSelectionEvent>(
          event.object(), at(selected.selectionStart()), at(selected.selectionEnd()));
      replacement->setCursorPosition(at(selected.cursorPosition()));
      masked.replacement = std::move(replacement);
      break;
    }
    default:
      break;
  }
  return masked;
}

}  // namespace vorlaken
