#pragma once

#include <memory>
#include <optional>

#include <QAccessible>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

class QAccessibleEvent;

// How the window's own controls reach assistive technology (a screen reader, through the
// accessibility bus). Qt knows its own widgets; ours draw themselves, and would otherwise all be
// unnamed fillers or plain push buttons: a screen reader could not tell a choice from a button,
// an alert from the window under it, or a running restore from a pause.
namespace vorlaken {

// Installs, once for the process, the accessible interfaces of the controls below and the filter
// that keeps the credential field's text off the accessibility bus. Every window calls it before
// it makes its controls.
void installRecoveryAccessibility();

// A control of ours that says what it is to assistive technology: a role, and the states it adds
// to those every widget has (enabled, focused, showing and so on).
class RecoveryAccessibleNature {
 public:
  virtual QAccessible::Role accessibleRole() const = 0;
  virtual void addAccessibleStates(QAccessible::State& /*state*/) const {}
  // For a progress indicator with a value: how far it is, from 0 to 1. Nothing for one that only
  // says it is busy, and for every other control.
  virtual std::optional<double> accessibleProgress() const { return std::nullopt; }

 protected:
  RecoveryAccessibleNature() = default;
  RecoveryAccessibleNature(const RecoveryAccessibleNature&) = default;
  RecoveryAccessibleNature& operator=(const RecoveryAccessibleNature&) = default;
  ~RecoveryAccessibleNature() = default;
};

// Gives a plain container (a card, a list of steps, the alert's panel) a role of its own, so
// that a screen reader names the group it enters, reads an alert as one, or counts the items of a
// list; or a control of ours another role than its own (a text that is a paragraph). Call before
// the widget is first shown.
void setAccessibleRole(QWidget& widget, QAccessible::Role role);

// Tells assistive technology that the text `label` is the visible label of each of `labelled`
// (and they are labelled by it), so that a screen reader reads it with them and not once more as
// a loose text of the group around them. All are controls of ours, and live as long as each other.
void setAccessibleLabel(QWidget& label, const QList<QWidget*>& labelled);

// Names `widget` for assistive technology, when it has another name. Qt tells the accessibility bus
// of every naming, the same name again too: each would be one more event for a screen reader to
// weigh, and a window that names its controls on every change would flood it.
void setAccessibleNameIfChanged(QWidget& widget, const QString& name);

// Tells assistive technology that the states of `widget` (checked, selected, busy) may have
// changed, so that a screen reader hears of a choice moved by a key or a click.
void announceStateChange(QWidget& widget, QAccessible::State changed);

// Says a status through the screen reader without moving the keyboard focus: a notification that
// appears with the status as its name, which a screen reader reads as it appears. For the status
// of work that starts or ends while the person's focus stays where it is.
//
// Each status is a notification of its own, whose name never changes: a screen reader that reads
// the appearance of one late, after the next has come or the status no longer holds, still finds
// the status it was about, and never an empty name.
class RecoveryAnnouncer final : public QObject {
 public:
  // A status that gives way to the next within this time is not said: a backup on the local
  // disk is prepared in an instant, and only its check is worth saying.
  static constexpr int settleMilliseconds = 250;
  // How long a status said shows in the accessible tree, for a screen reader that is slow to ask
  // for it, and how long it stays hidden there afterwards; then it goes, so that nothing finds a
  // status that no longer holds.
  static constexpr int standMilliseconds = 10'000;

  // The notifications are children of `parent`.
  explicit RecoveryAnnouncer(QWidget* parent);

  // Says `text` once it has stood for settleMilliseconds. An empty text says nothing: it drops
  // what was not said yet, and hides what was, which no longer holds.
  void announce(const QString& text);

  // The notification that shows now, or nothing.
  QWidget* shown() const { return shown_; }

 private:
  void say(const QString& text);
  // Hides `notification`, and takes it away once a screen reader behind has had time to read it.
  static void withdraw(QWidget& notification);

  QWidget* parent_;
  QTimer settle_;
  QString pending_;
  QPointer<QWidget> shown_;
};

// What the filter sends on to assistive technology in place of `event`, an event of the
// credential field: its text replaced by one mask character for each character (code point) it
// held, at offsets counted in characters, as assistive technology counts them; nothing at all
// for a text that did not change (the field drops its undo history by setting its text again), or
// for half a character of two UTF-16 units going ahead of its other half; the cursor and the
// selection moved to offsets in characters; or the event itself when it carries neither text nor
// offset. Events of other objects pass unchanged (the event itself).
struct RecoveryMaskedEvent {
  // Set when the event is replaced.
  std::unique_ptr<QAccessibleEvent> replacement;
  bool dropped = false;
};
RecoveryMaskedEvent maskedCredentialEvent(QAccessibleEvent& event);

}  // namespace vorlaken
