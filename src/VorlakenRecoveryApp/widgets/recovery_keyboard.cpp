#include "recovery_keyboard.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QGuiApplication>
#include <QObject>
#include <QPlatformSurfaceEvent>
#include <QTimer>
#include <QWindow>

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

namespace vorlaken {

void XkbUnref::operator()(xkb_context* context) const noexcept { xkb_context_unref(context); }
void XkbUnref::operator()(xkb_keymap* keymap) const noexcept { xkb_keymap_unref(keymap); }
void XkbUnref::operator()(xkb_state* state) const noexcept { xkb_state_unref(state); }

namespace {

// A state of `keymap` with the modifiers and layout of the X key event state `xState`. The X state
// does not tell a held modifier from a locked one: each is taken as held.
std::unique_ptr<xkb_state, XkbUnref> stateOf(xkb_keymap& keymap, quint32 xState) {
  std::unique_ptr<xkb_state, XkbUnref> state(xkb_state_new(&keymap));
  if (state) {
    constexpr quint32 modifierBits = 0xff;
    constexpr int layoutShift = 13;
    constexpr quint32 layoutBits = 0x3;
    xkb_state_update_mask(state.get(), xState & modifierBits, 0, 0, 0, 0,
                          (xState >> layoutShift) & layoutBits);
  }
  return state;
}

// Tells the handlers it is given.
class TellingKeyboard : public RecoveryKeyboard {
 public:
  void onKey(KeyHandler handler) override { keyHandler_ = std::move(handler); }
  void onLoss(LossHandler handler) override { lossHandler_ = std::move(handler); }

 protected:
  void tell(const KeyCame& key) const {
    if (keyHandler_) {
      keyHandler_(key);
    }
  }
  void lose(const Loss& loss) const {
    if (lossHandler_) {
      lossHandler_(loss);
    }
  }

 private:
  KeyHandler keyHandler_;
  LossHandler lossHandler_;
};

// A keyboard Qt alone tells of: the windows have lost it once none of them has the focus. Qt tells
// that through the queue the key events come by, so a loss is heard after every key that came
// before it.
class FocusKeyboard final : public TellingKeyboard {
 public:
  explicit FocusKeyboard(QGuiApplication& application)
      : focus_(QObject::connect(&application, &QGuiApplication::focusWindowChanged, &application,
                                [this](QWindow* focused) {
                                  if (focused == nullptr) {
                                    lose({});
                                  }
                                })) {}
  FocusKeyboard(const FocusKeyboard&) = delete;
  FocusKeyboard& operator=(const FocusKeyboard&) = delete;
  ~FocusKeyboard() override { QObject::disconnect(focus_); }

  bool lockActs(quint32 /*keycode*/, quint32 /*state*/) const override { return true; }
  bool tellsKeys() const override { return false; }

 private:
  QMetaObject::Connection focus_;
};

// The keyboard of an X server. Its key events come to the program first, through the native event
// filter, and an input method may take a press there before the program hears of it. Qt's own word
// on the focus does not do here: it tells the windows' loss of the focus only once no other window
// of the program has taken it within a moment, and not at all when the focus comes back in that
// moment (a key released in another window would go unheard); it takes the windows for inactive
// where the keyboard follows the pointer into them; and while it waits for something else it hands
// on such a change ahead of key events that came before it. The server's own focus events come at
// once, in order with its key events, and this keyboard follows them alone; the key events reach
// the program later, through Qt's queue, so a loss names the last key event that came before it.
//
// A focus-out is a loss of every key once anything else comes after it, or the events that came
// with it are all dealt with and no focus-in was among them: the keys down then count as up, for
// nothing tells yet where their releases go.
//
// Whatever came before, the keyboard's return to a window of the program settles which keys are
// down: each window asks the server to tell which keys are down whenever it takes the keyboard, in
// the keymap event that comes right after its focus-in, and right after the pointer comes in, which
// brings the keyboard where the keyboard follows the pointer (the focus on the root window, or at
// PointerRoot, where no focus event comes at all). Each such event is exact for its point among the
// key events: a key up by then came up where the program did not hear it (during another client's
// grab, in another program's window), and a key still down stays down, its release coming to the
// windows, also where the loss had already counted it as up (Insert held through a grab, or
// through Alt+Tab and back, still makes the keys under it a screen reader's commands). Where the
// pointer only passes over a window while the keyboard is elsewhere, the event is as exact, and the
// keyboard's own return tells again. The focus moving from one window of the program to another,
// as a panel opens or closes, is such a return too, and loses no key held across it. Where no
// keymap event follows a return, as the window does not ask for it (Qt has chosen its events anew
// since it was made), nothing tells which keys were down at that point, and each counts as up.
//
// Only the program's own windows tell: the pointer crossing the bare desktop (the root window, over
// which Qt follows the pointer too) or another client's window takes the keyboard there, away from
// the program, and the keys held meanwhile stay as they are until a window of the program has it
// back.
class X11Keyboard final : public TellingKeyboard, public QAbstractNativeEventFilter {
 public:
  // The kinds of the XKB extension's events that tell of a new keymap, in the byte after an
  // event's code (its header does not build as C++).
  static constexpr std::uint8_t xkbNewKeyboardNotify = 0;
  static constexpr std::uint8_t xkbMapNotify = 1;
  // The bit of a crossing event's flags that says the window is the keyboard's focus or inside it
  // (its header names none).
  static constexpr std::uint8_t enterFocusFlag = 0x01;

  X11Keyboard(QGuiApplication& application, xcb_connection_t* connection)
      : application_(application), connection_(connection), windows_(*this) {
    // Zero: once the events that came with the focus-out have all been dealt with.
    settling_.setSingleShot(true);
    settling_.setInterval(0);
    QObject::connect(&settling_, &QTimer::timeout, [this] { settle(); });
    std::uint8_t xkbEvents = 0;
    if (xkb_x11_setup_xkb_extension(
            connection_, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
            XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &xkbEvents, nullptr) != 0) {
      xkbEvents_ = xkbEvents;
    }
    application.installNativeEventFilter(this);
    application.installEventFilter(&windows_);
    for (const QWindow* window : QGuiApplication::allWindows()) {
      tellKeysOnReturn(*window);
    }
  }
  X11Keyboard(const X11Keyboard&) = delete;
  X11Keyboard& operator=(const X11Keyboard&) = delete;
  ~X11Keyboard() override { application_.removeEventFilter(&windows_); }

  bool lockActs(quint32 keycode, quint32 state) const override {
    xkb_keymap* const keymap = this->keymap();
    // Qt hands on the X event's own state: the modifiers and layout as they were when the key
    // went down, not as they are by the time the program hears of it.
    return keymap == nullptr || keycode == 0 || keyActs(*keymap, keycode, state);
  }

  bool tellsKeys() const override { return true; }

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* /*result*/) override {
    if (eventType != "xcb_generic_event_t") {
      return false;
    }
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const auto type = static_cast<std::uint8_t>(event->response_type & 0x7f);
    if (returned_ && type != XCB_KEYMAP_NOTIFY) {
      const Returned returned = *std::exchange(returned_, std::nullopt);
      // No keymap event right after the return. Where the window asks for one, it came already:
      // Qt takes the pointer's coming in, a user's input, out of turn while it waits for
      // something else. Where it does not, Qt has chosen the window's events anew since it was
      // made, and the server could only tell the keys down now, not at that point among the key
      // events (a key may have come up and gone down again since): each counts as up, and the
      // window tells them from its next return on.
      if (!selectKeymapState(returned.window)) {
        lose({returned.after, Keycodes{}});
      }
    }
    if (type != XCB_FOCUS_IN && type != XCB_FOCUS_OUT) {
      settle();
    }
    switch (type) {
      case XCB_KEYMAP_NOTIFY:
        // The server's word on the keys down as a window of the program took the keyboard, or
        // the pointer came into it (only the program's own windows ask for it); also where the
        // pointer's coming in never came here (Qt takes it out of the queue as it hears the pointer
        // leave another window).
        returned_.reset();
        lose({lastKeyTimestamp_,
              keysDownOf(*reinterpret_cast<const xcb_keymap_notify_event_t*>(event))});
        break;
      case XCB_KEY_PRESS:
      case XCB_KEY_RELEASE: {
        // Here, before an input method can take it. A release has the layout of a press.
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
        lastKeyTimestamp_ = key->time;
        xkb_keymap* const keymap = this->keymap();
        tell({type == XCB_KEY_PRESS ? QEvent::KeyPress : QEvent::KeyRelease, key->detail,
              keymap != nullptr ? keysymOf(*keymap, key->detail, key->state) : XKB_KEY_NoSymbol,
              key->state, key->time});
        break;
      }
      case XCB_FOCUS_OUT: {
        const auto* out = reinterpret_cast<const xcb_focus_out_event_t*>(event);
        // Into a window inside this one: the keyboard stays. (Detail Pointer is this window
        // under the pointer as the focus leaves the root or PointerRoot, with which the
        // keyboard goes.)
        if (out->detail != XCB_NOTIFY_DETAIL_INFERIOR && !leftAfter_) {
          leftAfter_ = lastKeyTimestamp_;
          settling_.start();
        }
        break;
      }
      case XCB_FOCUS_IN: {
        // A window of the program has the keyboard, or the pointer over it does where the
        // keyboard follows the pointer: from another window of the program, or back from
        // elsewhere, the loss dealt with or not. Which keys are down now comes next, and
        // settles both.
        const xcb_window_t window = reinterpret_cast<const xcb_focus_in_event_t*>(event)->event;
        if (isOwnWindow(window)) {
          settling_.stop();
          leftAfter_.reset();
          returned_ = Returned{lastKeyTimestamp_, window};
        }
        break;
      }
      case XCB_ENTER_NOTIFY: {
        // The pointer came into a window of the program, and where the keyboard follows it (the
        // server's focus is the root window, PointerRoot, or a window this one is inside) the
        // keyboard came with it, from wherever the pointer was: which keys are down comes next.
        // Qt also follows the pointer onto the bare desktop, the root window: where the keyboard
        // follows the pointer there, it has gone from the program's windows, not come back.
        const auto* enter = reinterpret_cast<const xcb_enter_notify_event_t*>(event);
        if ((enter->same_screen_focus & enterFocusFlag) != 0 && isOwnWindow(enter->event)) {
          returned_ = Returned{lastKeyTimestamp_, enter->event};
        }
        break;
      }
      case XCB_MAPPING_NOTIFY:
        keymap_.reset();
        break;
      default:
        // A new keymap (a screen reader rewrites it as it starts and ends), which Qt asks the
        // server to tell of.
        if (xkbEvents_ && type == *xkbEvents_ &&
            (event->pad0 == xkbNewKeyboardNotify || event->pad0 == xkbMapNotify)) {
          keymap_.reset();
        }
        break;
    }
    return false;
  }

 private:
  // Asks the server, for each window of the program as it is made, to tell which keys are down
  // whenever the window takes the keyboard.
  class WindowWatcher final : public QObject {
   public:
    explicit WindowWatcher(X11Keyboard& keyboard) : keyboard_(keyboard) {}

   protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (event->type() == QEvent::PlatformSurface && watched->isWindowType() &&
          static_cast<const QPlatformSurfaceEvent*>(event)->surfaceEventType() ==
              QPlatformSurfaceEvent::SurfaceCreated) {
        keyboard_.tellKeysOnReturn(*static_cast<const QWindow*>(watched));
      }
      return false;
    }

   private:
    X11Keyboard& keyboard_;
  };

  // A window of the program has the keyboard, after the key event of timestamp `after`.
  struct Returned {
    quint64 after;
    xcb_window_t window;
  };

  // Tells the loss that the last focus-out was, once nothing of the program took the keyboard with
  // it.
  void settle() {
    if (const std::optional<quint64> leftAfter = std::exchange(leftAfter_, std::nullopt)) {
      settling_.stop();
      lose({*leftAfter, std::nullopt});
    }
  }

  // Has the server tell which keys are down each time `window` takes the keyboard, in the event
  // right after its focus-in or the pointer's coming in; Qt's own choice of the window's events
  // stays as it is.
  void tellKeysOnReturn(const QWindow& window) {
    if (isOwn(window)) {
      selectKeymapState(static_cast<xcb_window_t>(window.winId()));
    }
  }

  // Whether `window` is a window the program made on the server (one of another client's, only
  // named to Qt, is not).
  static bool isOwn(const QWindow& window) {
    return window.type() != Qt::ForeignWindow && window.handle() != nullptr;
  }
  // Whether the X window `window` is one of the program's own. The server also tells the program
  // of windows it only watches, as Qt watches the pointer cross the root window: the keyboard
  // there is not the program's, and no keymap event of the program's comes with it.
  static bool isOwnWindow(xcb_window_t window) {
    const QWindowList windows = QGuiApplication::allWindows();
    return std::any_of(windows.begin(), windows.end(), [window](const QWindow* each) {
      return isOwn(*each) && static_cast<xcb_window_t>(each->winId()) == window;
    });
  }
  // Whether `window` asked for the keymap events already; it does from now on. Only ever a window
  // of the program's own: the program chooses no events of another's.
  bool selectKeymapState(xcb_window_t window) {
    const std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
        xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window),
                                        nullptr),
        &std::free);
    if (!attributes) {
      return false;
    }
    if ((attributes->your_event_mask & XCB_EVENT_MASK_KEYMAP_STATE) != 0) {
      return true;
    }
    const std::uint32_t events = attributes->your_event_mask | XCB_EVENT_MASK_KEYMAP_STATE;
    xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &events);
    xcb_flush(connection_);
    return false;
  }

  // The keys down as the keymap event `event` tells: its first byte is of keycodes 8 to 15, the
  // server leaving out the eight below, which no key has.
  static Keycodes keysDownOf(const xcb_keymap_notify_event_t& event) {
    constexpr std::size_t firstKeycode = 8;
    Keycodes down;
    for (std::size_t keycode = firstKeycode; keycode < down.size(); ++keycode) {
      const std::size_t bit = keycode - firstKeycode;
      down[keycode] = ((static_cast<unsigned>(event.keys[bit / 8]) >> (bit % 8)) & 1U) != 0;
    }
    return down;
  }

  // The server's keymap, asked for once it is needed after each change.
  xkb_keymap* keymap() const {
    if (keymap_ || !xkbEvents_) {
      return keymap_.get();
    }
    const std::unique_ptr<xkb_context, XkbUnref> context(
        xkb_context_new(static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES |
                                                       XKB_CONTEXT_NO_ENVIRONMENT_NAMES)));
    const std::int32_t device = xkb_x11_get_core_keyboard_device_id(connection_);
    if (context && device >= 0) {
      keymap_.reset(xkb_x11_keymap_new_from_device(context.get(), connection_, device,
                                                   XKB_KEYMAP_COMPILE_NO_FLAGS));
    }
    return keymap_.get();
  }

  QGuiApplication& application_;
  xcb_connection_t* connection_;
  WindowWatcher windows_;
  // The code of the XKB extension's events, where the server has it.
  std::optional<std::uint8_t> xkbEvents_;
  mutable std::unique_ptr<xkb_keymap, XkbUnref> keymap_;
  quint64 lastKeyTimestamp_ = 0;
  // A window of the program lost the focus after the key event of this timestamp, and no other
  // window of it has taken the keyboard since, as far as the events dealt with so far tell.
  std::optional<quint64> leftAfter_;
  // A window of the program has the keyboard back, and its keymap event is to come next.
  std::optional<Returned> returned_;
  QTimer settling_;
};

}  // namespace

bool keyActs(xkb_keymap& keymap, quint32 keycode, quint32 xState) {
  const std::unique_ptr<xkb_state, XkbUnref> state = stateOf(keymap, xState);
  if (!state) {
    return true;
  }
  // A key that sets, latches or locks a modifier or a layout changes some part of the state below,
  // whether the modifiers before it were held or locked.
  const auto components = [&state] {
    return std::array{xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_DEPRESSED),
                      xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_LATCHED),
                      xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_LOCKED),
                      xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_DEPRESSED),
                      xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_LATCHED),
                      xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_LOCKED)};
  };
  const auto before = components();
  // Some keys change the state only as they come up: one that unlocks what was locked before it
  // went down.
  xkb_state_update_key(state.get(), keycode, XKB_KEY_DOWN);
  if (components() != before) {
    return true;
  }
  xkb_state_update_key(state.get(), keycode, XKB_KEY_UP);
  return components() != before;
}

quint32 keysymOf(xkb_keymap& keymap, quint32 keycode, quint32 xState) {
  const std::unique_ptr<xkb_state, XkbUnref> state = stateOf(keymap, xState);
  return state ? xkb_state_key_get_one_sym(state.get(), keycode) : XKB_KEY_NoSymbol;
}

std::unique_ptr<RecoveryKeyboard> desktopKeyboard(QGuiApplication& application) {
  if (auto* x11 = application.nativeInterface<QNativeInterface::QX11Application>();
      x11 != nullptr && x11->connection() != nullptr) {
    return std::make_unique<X11Keyboard>(application, x11->connection());
  }
  return std::make_unique<FocusKeyboard>(application);
}

}  // namespace vorlaken
