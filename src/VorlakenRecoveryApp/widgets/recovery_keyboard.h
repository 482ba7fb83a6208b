#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QtGlobal>

class QGuiApplication;
class QKeyEvent;
struct xkb_context;
struct xkb_keymap;
struct xkb_state;

// What the desktop's keyboard does that the key events Qt delivers do not tell: whether Caps Lock
// or Shift Lock does anything of its own, which presses came to the program's windows (an input
// method takes some before the program hears of them), and when the windows lost the keyboard,
// after which they hear no release of a key they heard pressed.
namespace vorlaken {

class RecoveryKeyboard {
 public:
  // Called when the program's windows have lost the keyboard to another program, with the
  // timestamp of the last key event they heard before (keys delivered later with that timestamp
  // or an earlier one came before the loss); nothing when every key delivered from now on comes
  // after it.
  using LossHandler = std::function<void(std::optional<quint64> lastKeyTimestamp)>;

  virtual ~RecoveryKeyboard() = default;

  // Whether pressing the Caps Lock or Shift Lock key of `press`, with the modifiers held and the
  // layout in use at that moment, does anything of its own: turns capitals on or off, switches
  // the layout, or changes any other modifier. Where it does nothing, the desktop's keymap has
  // left it to a screen reader as its modifier.
  virtual bool lockActs(const QKeyEvent& press) const = 0;

  // Whether the press of the key that `release` lets up came to the program's windows since they
  // last had the keyboard, also where an input method took it before the program heard of it.
  // Asked once for every release the program hears, in order, each answering for one press; false
  // where the keyboard cannot tell.
  virtual bool pressCameHere(const QKeyEvent& release) = 0;

  // Replaces the handler told of every loss of the keyboard.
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

// The keyboard of the desktop `application` runs on. On an X server it asks the server's keymap
// what a lock key does, counts the presses the server delivers before anything in the program
// takes them, and hears the windows lose the keyboard in the order of the key events; elsewhere a
// lock key is taken to lock, no press is known to have come, and a loss is heard once no window of
// the program is focused any more.
std::unique_ptr<RecoveryKeyboard> desktopKeyboard(QGuiApplication& application);

}  // namespace vorlaken
