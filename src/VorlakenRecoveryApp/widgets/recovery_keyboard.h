#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QtGlobal>

class QGuiApplication;
class QKeyEvent;

// What the desktop's keyboard does that the key events Qt delivers do not tell: whether a key
// locks, and when the program's windows lost the keyboard, after which they hear no release of
// a key they heard pressed.
namespace vorlaken {

class RecoveryKeyboard {
 public:
  // Called when the program's windows have lost the keyboard to another program, with the
  // timestamp of the last key event they heard before (keys delivered later with that timestamp
  // or an earlier one came before the loss); nothing when every key delivered from now on comes
  // after it.
  using LossHandler = std::function<void(std::optional<quint64> lastKeyTimestamp)>;

  virtual ~RecoveryKeyboard() = default;

  // Whether pressing the Caps Lock key of `press` changes the keyboard's modifiers, as a key that
  // turns capitals on does. Where it changes none, the desktop's keymap has left it to a screen
  // reader as its modifier.
  virtual bool capsLockLocks(const QKeyEvent& press) const = 0;

  // Replaces the handler told of every loss of the keyboard.
  virtual void onLoss(LossHandler handler) = 0;

 protected:
  RecoveryKeyboard() = default;
  RecoveryKeyboard(const RecoveryKeyboard&) = default;
  RecoveryKeyboard& operator=(const RecoveryKeyboard&) = default;
};

// The keyboard of the desktop `application` runs on. On an X server it asks the server's keymap
// what Caps Lock does, and hears the windows lose the keyboard in the order of the key events;
// elsewhere Caps Lock is taken to lock, and a loss is heard once no window of the program is
// focused any more.
std::unique_ptr<RecoveryKeyboard> desktopKeyboard(QGuiApplication& application);

}  // namespace vorlaken
