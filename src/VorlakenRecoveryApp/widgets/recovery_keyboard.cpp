#include "recovery_keyboard.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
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

// The keys down in the X server's list of keys `bits`, whose first bit (the lowest of the first
// byte) is of keycode `firstKeycode`.
RecoveryKeyboard::Keycodes keysDownIn(std::span<const std::uint8_t> bits,
                                      std::size_t firstKeycode) {
  RecoveryKeyboard::Keycodes down;
  for (std::size_t keycode = firstKeycode; keycode < down.size(); ++keycode) {
    const std::size_t bit = keycode - firstKeycode;
    down[keycode] = ((static_cast<unsigned>(bits[bit / 8]) >> (bit % 8)) & 1U) != 0;
  }
  return down;
}

// Every keyboard: the windows have lost it once none of them has the focus. Qt tells that through
// the queue the key events come by, so a loss is heard after every key that came before it.
class FocusKeyboard : public RecoveryKeyboard {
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
  QMetaObject::Connection focus_;
  KeyHandler keyHandler_;
  LossHandler lossHandler_;
};

// The keyboard of an X server. Its key events come to the program first, through the native event
// filter, and an input method may take a press there before the program hears of it. Qt tells the
// windows' loss of the focus only once no other window of the program has taken it within a
// moment, and not at all when the focus comes back in that moment: a key released in another
// window would go unheard. The server's own focus events come at once, in order with its key
// events; the key events reach the program later, through Qt's queue, so a loss names the last key
// event that came before it.
//
// The focus moving from one window of the program to another (a panel opening over the window, or
// closing) loses no key: the server tells that change as one window's focus-out followed at once by
// another's focus-in, with nothing between them. A focus-out is therefore a loss of every key only
// once anything else comes after it, or the events that came with it are all dealt with and no
// focus-in was among them. Leaving for another program and coming back mostly has something
// between: the window manager's note of the active window on the root window, or the time the
// program took to deal with what it had already received.
//
// Not always: another client's grab of the keyboard (a screen locker's, a global shortcut's) comes
// and goes as a focus-out and a focus-in with nothing between them, and so does a moment in another
// program's window while the program was too busy to look. A key released meanwhile came up where
// the program did not hear it. So each window of the program asks the server to tell which keys are
// down whenever it takes the keyboard (the keymap event that comes right after its focus-in), and a
// focus-in after a focus-out is a loss of every key that is up by then: a key still down stays
// down, and its release comes to the windows, wherever the keyboard went meanwhile.
class X11Keyboard final : public FocusKeyboard, public QAbstractNativeEventFilter {
 public:
  // The kinds of the XKB extension's events that tell of a new keymap, in the byte after an
  // event's code (its header does not build as C++).
  static constexpr std::uint8_t xkbNewKeyboardNotify = 0;
  static constexpr std::uint8_t xkbMapNotify = 1;

  X11Keyboard(QGuiApplication& application, xcb_connection_t* connection)
      : FocusKeyboard(application),
        application_(application),
        connection_(connection),
        windows_(*this) {
    // Zero: once the events that came with the focus-out (or the focus-in) have all been dealt
    // with.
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
      tellKeysOnFocus(*window);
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
    if (returned_) {
      if (type == XCB_KEYMAP_NOTIFY) {
        tellReturn(keysDownOf(*reinterpret_cast<const xcb_keymap_notify_event_t*>(event)));
        return false;
      }
      // The window that took the keyboard back told no keys with it: Qt has chosen its events
      // anew since it was made. The server tells them as they are now.
      tellReturn(queriedKeysDown(returned_->window));
    }
    if (type != XCB_FOCUS_IN && type != XCB_FOCUS_OUT) {
      settle();
    }
    switch (type) {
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
        // Into a window inside this one, or a move of the pointer's: the keyboard stays.
        if (out->detail != XCB_NOTIFY_DETAIL_INFERIOR && out->detail != XCB_NOTIFY_DETAIL_POINTER &&
            !leftAfter_) {
          leftAfter_ = lastKeyTimestamp_;
          settling_.start();
        }
        break;
      }
      case XCB_FOCUS_IN:
        // A window of the program has the keyboard, or the pointer over it does: the focus-out
        // before it moved the keyboard between the program's own windows, or the keyboard came
        // back before the program looked. Which keys came up meanwhile comes next.
        settling_.stop();
        if (const std::optional<quint64> leftAfter = std::exchange(leftAfter_, std::nullopt)) {
          returned_ =
              Returned{*leftAfter, reinterpret_cast<const xcb_focus_in_event_t*>(event)->event};
          settling_.start();
        }
        break;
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
        keyboard_.tellKeysOnFocus(*static_cast<const QWindow*>(watched));
      }
      return false;
    }

   private:
    X11Keyboard& keyboard_;
  };

  // A window of the program took the keyboard after a focus-out.
  struct Returned {
    quint64 leftAfter;
    xcb_window_t window;
  };

  // Tells the loss that the last focus-out was, once nothing of the program took the keyboard with
  // it; or, once a window of the program took it back, the loss of the keys that came up meanwhile.
  void settle() {
    if (returned_) {
      tellReturn(queriedKeysDown(returned_->window));
    } else if (const std::optional<quint64> leftAfter = std::exchange(leftAfter_, std::nullopt)) {
      settling_.stop();
      lose({*leftAfter, {}});
    }
  }

  // Tells of the keyboard's return: every key that is not down in `stillDown` came up unheard.
  void tellReturn(const Keycodes& stillDown) {
    const Returned returned = *std::exchange(returned_, std::nullopt);
    settling_.stop();
    lose({returned.leftAfter, stillDown});
  }

  // Has the server tell which keys are down each time `window` takes the keyboard, in the event
  // right after its focus-in; Qt's own choice of the window's events stays as it is.
  void tellKeysOnFocus(const QWindow& window) {
    if (window.type() != Qt::ForeignWindow && window.handle() != nullptr) {
      selectKeymapState(static_cast<xcb_window_t>(window.winId()));
    }
  }
  void selectKeymapState(xcb_window_t window) {
    const std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
        xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window),
                                        nullptr),
        &std::free);
    if (attributes && (attributes->your_event_mask & XCB_EVENT_MASK_KEYMAP_STATE) == 0) {
      const std::uint32_t events = attributes->your_event_mask | XCB_EVENT_MASK_KEYMAP_STATE;
      xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &events);
      xcb_flush(connection_);
    }
  }

  // The keys down as the keymap event `event` tells: its first byte is of keycodes 8 to 15, the
  // server leaving out the eight below, which no key has.
  static Keycodes keysDownOf(const xcb_keymap_notify_event_t& event) {
    constexpr std::size_t firstKeycode = 8;
    return keysDownIn(event.keys, firstKeycode);
  }

  // The keys down now, as the server answers; none where it does not. A window that told no keys
  // as it took the keyboard, `window`, tells them from now on.
  Keycodes queriedKeysDown(xcb_window_t window) {
    selectKeymapState(window);
    const std::unique_ptr<xcb_query_keymap_reply_t, decltype(&std::free)> keymap(
        xcb_query_keymap_reply(connection_, xcb_query_keymap(connection_), nullptr), &std::free);
    return keymap ? keysDownIn(keymap->keys, 0) : Keycodes{};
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
  // A window of the program took the keyboard after such a focus-out, and the keys down then are
  // still to be told.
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
