// What a key does on the desktop's keymap: whether Caps Lock (or Shift Lock) is a key of typing,
// or one a screen reader took over as its modifier; and the symbol a key has as it comes.

#include "recovery_keyboard.h"

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <xkbcommon/xkbcommon.h>

namespace vorlaken {
namespace {

using Keymap = std::unique_ptr<xkb_keymap, XkbUnref>;

// The keyboard's own codes of some keys, as an X server numbers them.
constexpr quint32 capsLockKeycode = 66;
constexpr quint32 letterAKeycode = 38;
constexpr quint32 insertKeycode = 118;
constexpr quint32 keypad0Keycode = 90;
constexpr quint32 apostropheKeycode = 48;
// The state of an X key event: Shift, Lock and Num Lock (Mod2) among its modifiers, the layout from
// bit 13 on.
constexpr quint32 shiftHeld = 0x1;
constexpr quint32 capitalsOn = 0x2;
constexpr quint32 numLockOn = 0x10;
constexpr quint32 secondLayout = 1U << 13;

// The keymap an X server builds from the desktop's layouts and options, as setxkbmap asks for it,
// from the system's descriptions of keyboards alone (none of the home directory's); with
// `screenReaderCapsLock`, rewritten as a screen reader's laptop layout rewrites it, so that Caps
// Lock and Shift Lock do nothing of their own.
Keymap keymapOf(const char* layouts, const char* options, bool screenReaderCapsLock = false) {
  const std::unique_ptr<xkb_context, XkbUnref> context(
      xkb_context_new(static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES |
                                                     XKB_CONTEXT_NO_ENVIRONMENT_NAMES)));
  if (!context || xkb_context_include_path_append(context.get(), "/usr/share/X11/xkb") == 0) {
    return nullptr;
  }
  const xkb_rule_names names = {"evdev", "pc105", layouts, "", options};
  Keymap keymap(xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (!keymap || !screenReaderCapsLock) {
    return keymap;
  }
  const std::unique_ptr<char, decltype(&std::free)> text(
      xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1), &std::free);
  const std::string rewritten = std::regex_replace(
      std::string(text.get()),
      std::regex(R"((interpret (Caps_Lock\+AnyOfOrNone\(all\)|Shift_Lock\+AnyOf\(Shift\+Lock\)) )"
                 R"(\{\s*action\s*=\s*)LockMods\([^)]*\))"),
      "$1NoAction()");
  if (rewritten == text.get()) {
    return nullptr;
  }
  return Keymap(xkb_keymap_new_from_string(context.get(), rewritten.c_str(),
                                           XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
}

// Caps Lock acts where it turns capitals on or off, switches the layout, or sets a modifier of
// its own, judged with the modifiers and layout of the moment it goes down; only where the keymap
// left it to a screen reader does it do nothing, whatever is held. So does the key where the keymap
// makes it Shift Lock.
TEST(KeyOnTheKeymap, CapsLockActsUnlessAScreenReaderTookItOver) {
  struct Case {
    const char* name;
    const char* layouts;
    const char* options;
    bool screenReaderCapsLock;
    quint32 keycode;
    quint32 state;
    bool acts;
  };
  const std::vector<Case> cases = {
      {"turns capitals on", "us", "", false, capsLockKeycode, 0, true},
      {"turns them off again", "us", "", false, capsLockKeycode, capitalsOn, true},
      {"switches layouts", "us,ru", "grp:caps_toggle", false, capsLockKeycode, 0, true},
      {"turns capitals on under Shift where alone it switches layouts", "us,ru", "grp:caps_toggle",
       false, capsLockKeycode, shiftHeld, true},
      {"turns capitals off under Shift in the second layout", "us,ru", "grp:caps_toggle", false,
       capsLockKeycode, shiftHeld | capitalsOn | secondLayout, true},
      {"is one more Control", "us", "caps:ctrl_modifier", false, capsLockKeycode, 0, true},
      {"was left to the screen reader", "us", "", true, capsLockKeycode, 0, false},
      {"was left to the screen reader, under Shift with capitals on", "us", "", true,
       capsLockKeycode, shiftHeld | capitalsOn, false},
      {"is Shift Lock, and locks Shift", "us", "caps:shiftlock", false, capsLockKeycode, 0, true},
      {"is Shift Lock, left to the screen reader", "us", "caps:shiftlock", true, capsLockKeycode, 0,
       false},
      {"a letter does nothing of its own", "us", "", false, letterAKeycode, shiftHeld, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Keymap keymap = keymapOf(c.layouts, c.options, c.screenReaderCapsLock);
    ASSERT_TRUE(keymap);
    EXPECT_EQ(keyActs(*keymap, c.keycode, c.state), c.acts);
  }
}

// A key's symbol as the program hears it come, before Qt makes a key event of it, is the one of the
// modifiers and layout of that moment, as Qt's own is: what tells the screen reader's modifier
// there (keypad 0 is Insert without Num Lock, and again under Shift with it).
TEST(KeyOnTheKeymap, ASymbolIsTheOneOfTheModifiersAndLayoutOfItsMoment) {
  struct Case {
    const char* name;
    const char* layouts;
    const char* options;
    quint32 keycode;
    quint32 state;
    quint32 keysym;
  };
  const std::vector<Case> cases = {
      {"Insert", "us", "", insertKeycode, 0, XKB_KEY_Insert},
      {"keypad 0 without Num Lock", "us", "", keypad0Keycode, 0, XKB_KEY_KP_Insert},
      {"keypad 0 under Num Lock", "us", "", keypad0Keycode, numLockOn, XKB_KEY_KP_0},
      {"keypad 0 under Shift and Num Lock", "us", "", keypad0Keycode, shiftHeld | numLockOn,
       XKB_KEY_KP_Insert},
      {"Caps Lock made Shift Lock", "us", "caps:shiftlock", capsLockKeycode, 0, XKB_KEY_Shift_Lock},
      {"the apostrophe of the US international layout", "us(intl)", "", apostropheKeycode, 0,
       XKB_KEY_dead_acute},
      {"a letter under Shift", "us", "", letterAKeycode, shiftHeld, XKB_KEY_A},
      {"a letter of the second layout", "us,ru", "", letterAKeycode, secondLayout,
       XKB_KEY_Cyrillic_ef},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Keymap keymap = keymapOf(c.layouts, c.options);
    ASSERT_TRUE(keymap);
    EXPECT_EQ(keysymOf(*keymap, c.keycode, c.state), c.keysym);
  }
}

}  // namespace
}  // namespace vorlaken
