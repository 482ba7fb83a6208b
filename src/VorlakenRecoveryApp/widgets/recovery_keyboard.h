#pragma once

#include <bitset>
#include <functional>
#include <memory>
#include <optional>

#include <QEvent>
#include <QtGlobal>

class QGuiApplication;
struct xkb_context;
struct xkb_keymap;
struct xkb_state;

// What the desktop's keyboard does that the key events Qt delivers do not tell: whether Caps Lock
// or Shift Lock does anything of its own, each key as it comes to the program's windows (before an
// input method can take it, and the program never hears of it), and when the windows lost the
// keyboard, after which they hear no release of a key they heard pressed.
namespace vorlaken {

class RecoveryKeyboard {
 public:
  // A key pressed or released as it comes to the program's windows, before anything in the
  // program sees it: named as the key event Qt makes of it names it.
  struct KeyCame {
    QEvent::Type type;
    // QKeyEvent::nativeScanCode().
    quint32 keycode;
    // QKeyEvent::nativeVirtualKey(): the symbol the key has with the modifiers and the layout of
    // that moment.
    quint32 keysym;
    // QKeyEvent::nativeModifiers(): those modifiers and that layout.
    quint32 state;
    // QKeyEvent::timestamp().
    quint64 timestamp;
  };
  // Called with every key as it comes, in order, before an input method sees it.
  using KeyHandler = std::function<void(const KeyCame& key)>;
  // Keys of the keyboard, by X keycode.
  using Keycodes = std::bitset<256>;
  // The program's windows lost the keyboard to another program or client, for good or for a
  // moment, or one of them took it from another or got it back: a key released where they do not
  // hear it comes up unheard.
  struct Loss {
    // The timestamp of the last key event the windows heard before (keys delivered later with that
    // timestamp or an earlier one came before the loss); nothing when every key delivered from now
    // on comes after it.
    std::optional<quint64> lastKeyTimestamp;
    // Where a window of the program has the keyboard again: the keys that were down then, as the
    // keyboard itself tells at that point. Every key the windows took as down, before this loss or
    // any earlier one since the last such word, and still down then is down, and its release comes
    // to the windows; every other key is up. Nothing: the windows lost the keyboard, and nothing
    // tells yet which keys come up unheard; each key that was down counts as up, unless the
    // keyboard's return finds it still down.
    std::optional<Keycodes> stillDown;
  };
  // Called when the program's windows have lost the keyboard, and again as they get it back where
  // the keyboard tells which keys are down then.
  using LossHandler = std::function<void(const Loss& loss)>;

  virtual ~RecoveryKeyboard() = default;

  // Whether pressing the Caps Lock or Shift Lock key of X keycode `keycode`, with the modifiers
  // and the layout of the key event state `state`, does anything of its own: turns capitals on or
  // off, switches the layout, or changes any other modifier. Where it does nothing, the desktop's
  // keymap has left it to a screen reader as its modifier.
  virtual bool lockActs(quint32 keycode, quint32 state) const = 0;

  // Whether it tells of every key as it comes, before an input method can take it; where it does
  // not, a key event is the first the program hears of a key.
  virtual bool tellsKeys() const = 0;

  // Replaces the handler told of every key as it comes; a keyboard that cannot tell never calls
  // it.
  virtual void onKey(KeyHandler handler) = 0;

  // Replaces the handler told of every loss of the keyboard, and of its returns.
  virtual void onLoss(LossHandler handler) = 0;

 protected:
  RecoveryKeyboard() = default;
  RecoveryKeyboard(const RecoveryKeyboard&) = default;
  RecoveryKeyboard& operator=(const RecoveryKeyboard&) = default;
};

// Gives back what libxkbcommon handed out, as the deleter of a std::unique_ptr.
struct XkbUnref {
  void operator()(xkb_context* context) const noexcept;
  void operator()(xkb_keymap* keymap) const noexcept;
  void operator()(xkb_state* state) const noexcept;
};

// Whether pressing and releasing the key of X keycode `keycode` on `keymap` changes any modifier
// or layout, held, latched or locked, when the modifiers and layout are those that the state
// `xState` of an X key event tells: its eight modifiers in the low byte, its layout in bits 13
// and 14.
bool keyActs(xkb_keymap& keymap, quint32 keycode, quint32 xState);

// The symbol of the key of X keycode `keycode` on `keymap` with the modifiers and layout that the
// state `xState` of an X key event tells, as Qt names it in the key event's native virtual key.
quint32 keysymOf(xkb_keymap& keymap, quint32 keycode, quint32 xState);

// The keyboard of the desktop `application` runs on. On an X server it asks the server's keymap
// what a lock key does, tells of every key the server delivers before anything in the program
// takes it, and hears the windows lose the keyboard in the order of the key events; elsewhere a
// lock key is taken to lock, no key is told of as it comes, and a loss is heard once no window of
// the program is focused any more. Either way the focus moving from one window of the program to
// another, as a panel opens or closes, loses no key: the windows share the keyboard. On an X
// server every return of the keyboard to a window of the program (a focus-in, or the pointer
// coming in where the keyboard follows it) tells the keys the server says are down at that point
// of its events, whatever came before it: another client's grab, another program's window, a loss
// the program already dealt with. The pointer over the bare desktop or another program's window
// is no such return: the keyboard went there with it.
std::unique_ptr<RecoveryKeyboard> desktopKeyboard(QGuiApplication& application);

}  // namespace vorlaken
