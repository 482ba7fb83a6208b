#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "recovery_keyboard.h"

// The desktop program's application object, and what it mends in how Qt hands keys and window
// activations on, on the way to a screen reader.
namespace vorlaken {

// Keeps the characters typed into a credential field off the accessibility bus.
//
// While a screen reader (or any other program) listens on the bus, Qt's bridge to it takes every
// key the desktop delivers (a spontaneous key event) before the program sees it, hands it with
// its text to the bus's key listeners, and delivers it only once they have let it go. Any
// program of the session that registers a key listener would learn the passphrase that way, and
// a screen reader that does not know that the focus is in a password field speaks it aloud.
//
// Here each key comes first. A key that is part of typing into the credential field (the control
// that the focus of the window it is delivered to is on) is delivered to the field as the
// program's own event, which the bridge lets pass without a word; so is its release, wherever the
// focus is by then. Typing is a key the field types, by the field's own rule, and a dead key or
// the Compose key, which type nothing themselves but have an input method make one character of
// the keys after them. Every other key goes on as before: Return, Tab, the arrows, Escape,
// Backspace, the modifiers and every combination with Control, Alt or Meta, and what is typed
// anywhere else; and, while the screen reader's own modifier is held, any key, which is then one
// of its commands and is never typed into the credential. That modifier is a key on the keyboard,
// known by the symbol its press has there (not by Qt's name for it, which is Shift for Shift Lock),
// held from its press to the release of that same key, whatever the release is named by then
// (keypad 0 pressed as Insert under Shift comes up as 0 once Shift is up): Insert and keypad
// Insert, and Caps Lock or Shift Lock where pressing it does nothing of its own, as where the
// keymap has left it to the screen reader. A key released where the program does not hear it, once
// its windows lost the keyboard, is no longer held; where the keyboard tells which keys were still
// down as a window of the program got it back, those are held again, also where the loss had
// already counted them as up, and their releases come to the windows as any other.
//
// Each key is judged once, at its press, and its release and whatever an input method makes of it
// follow that judgement. Where the keyboard tells of each key as it comes to the windows (an X
// server), the route hears every press there, before an input method can take it:
// - While the screen reader's modifier is held, no input method takes a key for the credential:
//   the field accepts none from that modifier's press on (which ends an accent begun before it, as
//   Insert always did) to its release, so a dead key, the Compose key and the keys after them come
//   as keys, to the bus, as the command they are, and nothing is composed of them.
// - A press that an input method then takes (a dead key, the Compose key, the keys of a Compose
//   sequence, the Shift among them, the letter that completes an accent) never comes as a key: it
//   went into the credential field if that had the input method's focus at that moment. Its release
//   goes there too, wherever the focus is by then (Tab, Shift+Tab, a click, a panel), and a
//   listener hears it come up no more than it heard it go down.
// A release whose press the program never heard at all went down before the windows had the
// keyboard, where a listener may have heard it from another program: a key of typing comes up in
// the credential field all the same, any other key on the bus, so that no listener keeps a
// modifier held. Elsewhere (a Wayland compositor) each press is judged as its key event reaches the
// route, and a release whose press never came is judged as one that went down before; the screen
// reader's modifier is heard as its key event comes, and from then on, as above, no input method
// takes a key for the credential until it comes up.
//
// Keys keep their order. The bridge may hold several keys at once for the listeners, and gives
// them back in order a moment later; a key for the credential waits until those before it are
// back, so that "ab", Backspace, "c" still leaves "ac". A key a listener kept for itself (a
// screen reader's command) never comes back: the keys behind it go on once the listeners must
// have answered, at most `listenerAnswerLimit` after it was handed over. A character typed while
// the bridge holds a key that may move the focus (any but a character, and Space, which presses
// buttons) waits too, and is judged once that key is back, against the focus it left: a Tab may
// have moved the focus into the field, or out of it. What an input method types into the
// credential (the accented letter of a dead key, a composed character) keeps its place in the
// same way: it waits behind every key before it, and is judged at its turn by the focus. Characters
// typed elsewhere, one after the other, go to the bridge at once, as they always did.
//
// Main thread only, as Qt's events are.
class RecoveryCredentialKeyRoute {
 public:
  // Well past the bridge's own limit (it hands every key it holds on after 100 ms without an
  // answer), so that on a busy interface thread a key it is about to give back is not overtaken.
  static constexpr std::chrono::milliseconds listenerAnswerLimit{500};

  // `deliver` hands an event on to the application's filters and its receiver, as
  // QApplication::notify() does.
  using Delivery = std::function<bool(QObject*, QEvent*)>;
  explicit RecoveryCredentialKeyRoute(Delivery deliver);
  RecoveryCredentialKeyRoute(const RecoveryCredentialKeyRoute&) = delete;
  RecoveryCredentialKeyRoute& operator=(const RecoveryCredentialKeyRoute&) = delete;
  ~RecoveryCredentialKeyRoute();

  // The keyboard the keys come from, which tells what Caps Lock does, the keys as they come to the
  // windows and when the windows lose the keyboard; nothing: Caps Lock locks, and no key is told of
  // as it comes, nor any loss. It must outlive the route, or be replaced first.
  void useKeyboard(RecoveryKeyboard* keyboard);

  // Every event of the application, before any filter sees it; returns what delivering it
  // returned.
  bool route(QObject* receiver, QEvent* event);

 private:
  // Where a key goes: to the credential field as the program's own, or to the bridge.
  enum class Way : std::uint8_t { field, bridge };

  // A key event as the bridge gives it back. Not its modifiers: the bridge copies them as a
  // modifier key's event shows them, with the key's own modifier already turned over.
  struct Signature {
    QEvent::Type type;
    int key;
    quint32 nativeScanCode;
    quint32 nativeVirtualKey;
    QString text;

    static Signature of(const QKeyEvent& event);
    friend bool operator==(const Signature&, const Signature&) = default;
  };

  // A key the bridge holds for the listeners, to come back with `signature` or never.
  struct HeldByTheBridge {
    QPointer<QObject> receiver;
    Signature signature;
    // Typed while the screen reader's modifier was held.
    bool command;
    // It may move the focus once delivered.
    bool movesFocus;
    std::chrono::steady_clock::time_point handedOver;
  };
  // What held as a key came: whether the screen reader's modifier was down, and for a release
  // whose press an input method took, where that press went.
  struct Moment {
    bool command = false;
    std::optional<Way> pressTaken;
  };
  // A key that came while others waited, as the desktop delivered it (spontaneous); or what an
  // input method typed into a credential field meanwhile (an input method event).
  struct Arrived {
    QPointer<QObject> receiver;
    std::unique_ptr<QEvent> event;
    Moment moment;
  };
  // A press as the keyboard told of it, before an input method could take it, until the program
  // hears its release.
  struct PressCame {
    quint32 keycode;
    quint64 pressedAt;
    std::optional<quint64> releasedAt;
    // Where it went if an input method took it: into the credential that had the input method's
    // focus then, or elsewhere.
    Way way;
    // It came on as a key event: no input method took it.
    bool reached = false;
  };
  // A key that is down, and where its press went.
  struct Down {
    // The key's code on the keyboard where the platform tells it, else its Qt key.
    quint64 identity;
    Way way;
  };

  // Delivers what an input method typed for `receiver` now, or keeps it for its turn behind the
  // keys before it.
  bool routeComposed(QObject* receiver, QEvent& event);
  // Where `event`, delivered to `receiver` now, goes: a release where its press went, any other
  // key by the focus it finds.
  Way wayOf(QObject* receiver, const QKeyEvent& event, Moment moment) const;
  // Whether `event` (an arrived one), delivered to `receiver`, may be delivered or handed over
  // now, behind the keys the bridge holds.
  bool mayGoNow(QObject* receiver, const QEvent& event, Moment moment) const;
  // Delivers the key `event` to the credential field it types into, or hands it over to the
  // bridge; delivers what an input method typed to the control that has the focus now.
  bool dispatch(QObject* receiver, QEvent& event, Moment moment);
  // Delivers a copy of `event` as the program's own: the bridge lets it pass.
  bool deliverOwn(QObject* receiver, const QKeyEvent& event);
  // Delivers `own`, an event of the program's own, without routing it again.
  bool deliverMarked(QObject* receiver, QEvent& own);
  // Takes a key the bridge gives back; false when it is none the bridge holds.
  bool takeGivenBack(QObject* receiver, const QKeyEvent& event);
  // Forgets the keys that listeners kept, and deals with the arrived keys whose turn has come, in
  // order.
  void release();
  void scheduleExpiry();
  // Follows the keys that are down: the screen reader's modifier, and where each press went.
  void noteDown(const QKeyEvent& event);
  void noteWay(const QKeyEvent& event, Way way);
  // Whether the key of X keycode `keycode`, pressed as `keysym` with the key event state `state`,
  // goes down as the screen reader's modifier.
  bool isCommandModifier(quint32 keysym, quint32 keycode, quint32 state) const;
  // Follows a loss of the keyboard (no `stillDown`) or its return among the keys down by their key
  // events: at a loss each counts as up, as its release may come where the windows do not hear it,
  // until a return finds it still down; at a return the keys of `stillDown` are down, and no other.
  void judgeKeysDown(const std::optional<RecoveryKeyboard::Keycodes>& stillDown);
  // Judges the losses and returns still ahead that came before a key of timestamp `before`; with
  // none, all of them.
  void judgeLossesAhead(std::optional<quint64> before);
  bool commandModifierHeld() const { return !commandModifiersDown_.empty(); }
  // Follows a key as the keyboard tells of it, before an input method can take it.
  void keyCame(const RecoveryKeyboard::KeyCame& key);
  // Follows the screen reader's modifier by `key`, the first the program hears of a key: from the
  // modifier's press to its release the credential takes nothing from an input method.
  void followCommand(const RecoveryKeyboard::KeyCame& key);
  // What holds as the spontaneous key event `event` comes, by what the keyboard told of its press.
  Moment momentOf(const QKeyEvent& event);
  // The same among the keys the keyboard told are down.
  void judgeKeysCame(const std::optional<RecoveryKeyboard::Keycodes>& stillDown);
  // Follows a loss of the keyboard, or its return.
  void lose(const RecoveryKeyboard::Loss& loss);
  // Tells the input method whether the credential takes anything from it now.
  static void updateInputMethod();

  Delivery deliver_;
  RecoveryKeyboard* keyboard_ = nullptr;
  // In the order the keys came: every key the bridge holds came before every key that waits.
  std::deque<HeldByTheBridge> heldByTheBridge_;
  std::deque<Arrived> arrived_;
  std::vector<Down> down_;
  QTimer expiry_;
  // The spontaneous key being handed on now, and whether it reached a widget (the bridge did not
  // take it).
  const QEvent* handedOn_ = nullptr;
  bool reached_ = false;
  // The program's own event being delivered now: a copy of a key, or what an input method typed
  // that waited for its turn.
  const QEvent* deliveredOwn_ = nullptr;
  // The keys down that went down as the screen reader's modifier, by identity.
  std::vector<quint64> commandModifiersDown_;
  // In the order they came, the presses the keyboard told of whose release the program has not
  // heard yet.
  std::deque<PressCame> pressesCame_;
  // The keycodes of the keys down as the screen reader's modifier, as the keyboard told of them
  // (or, where it tells of none, as their key events came): while any is, the credential takes
  // nothing from an input method.
  std::vector<quint32> commandModifiersCame_;
  // The keys of each of the four above that a loss of the keyboard counted as up since its last
  // return: the next return takes back those still down then. A key's own event, its press again
  // or its release, tells where it is, and ends its place here.
  std::vector<Down> downLost_;
  std::vector<quint64> commandModifiersDownLost_;
  std::vector<PressCame> pressesCameLost_;
  std::vector<quint32> commandModifiersCameLost_;
  // A loss of the keyboard, or its return, that the key events have not reached yet: it came after
  // the key event of timestamp `after`, and no key delivered since came after that.
  struct LossAhead {
    quint64 after;
    std::optional<RecoveryKeyboard::Keycodes> stillDown;
  };
  // In the order the keyboard told of them.
  std::deque<LossAhead> lossesAhead_;
};

// Makes the window that the desktop activated while a popup was open the active window of the
// application once the popup has closed.
//
// Qt's widgets ignore a window activation that comes while a popup is open (the completions
// under a file panel's name field), and nothing repeats it once the popup has gone: the window
// shows the focus and takes the keys, yet the program has no active window and no focused
// control, so a screen reader hears of neither and goes silent. This happens when a panel is
// closed with its list of completions open, whenever the desktop gives the window under it back
// its focus before the list has gone.
class RecoveryActivationFollower final : public QObject {
 public:
  explicit RecoveryActivationFollower(QApplication& application);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Makes the window that has the desktop's focus active, or waits for the open popup to close.
  void follow();

  QPointer<QWidget> watchedPopup_;
};

// The application object of the desktop program and of its tests.
class RecoveryApplication final : public QApplication {
 public:
  RecoveryApplication(int& argc, char** argv);

  bool notify(QObject* receiver, QEvent* event) override;

  // The keyboard its keys come from: the desktop's, or one that a test stands in for it; nothing
  // puts the desktop's back.
  void useKeyboard(RecoveryKeyboard* keyboard);

 private:
  std::unique_ptr<RecoveryKeyboard> desktopKeyboard_;
  RecoveryCredentialKeyRoute keys_;
  RecoveryActivationFollower activation_;
};

}  // namespace vorlaken
