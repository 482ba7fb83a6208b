#include "recovery_keyboard.h"

#include <array>
#include <utility>

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QObject>
#include <QWindow>

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

namespace vorlaken {

void XkbUnref::operator()(xkb_context* context) const noexcept { xkb_context_unref(context); }
void XkbUnref::operator()(xkb_keymap* keymap) const noexcept { xkb_keymap_unref(keymap); }
void XkbUnref::operator()(xkb_state* state) const noexcept { xkb_state_unref(state); }

namespace {

// Every keyboard: the windows have lost it once none of them has the focus. Qt tells that through
// the queue the key events come by, so a loss is heard after every key that came before it.
class FocusKeyboard : public RecoveryKeyboard {
 public:
  explicit FocusKeyboard(QGuiApplication& application)
      : focus_(QObject::connect(&application, &QGuiApplication::focusWindowChanged, &application,
                                [this](QWindow* focused) {
                                  if (focused == nullptr) {
                                    lose(std::nullopt);
                                  }
                                })) {}
  FocusKeyboard(const FocusKeyboard&) = delete;
  FocusKeyboard& operator=(const FocusKeyboard&) = delete;
  ~FocusKeyboard() override { QObject::disconnect(focus_); }

  bool lockActs(const QKeyEvent& /*press*/) const override { return true; }
  bool pressCameHere(const QKeyEvent& /*release*/) override { return false; }
  void onLoss(LossHandler handler) override { handler_ = std::move(handler); }

 protected:
  void lose(std::optional<quint64> lastKeyTimestamp) const {
    if (handler_) {
      handler_(lastKeyTimestamp);
    }
  }

 private:
  QMetaObject::Connection focus_;
  LossHandler handler_;
};

// The keyboard of an X server. Qt tells the windows' loss of the focus only once no other window
// of the program has taken it within a moment, and not at all when the focus comes back in that
// moment: a key released in another window would go unheard. The server's own focus events come
// at once, in order with its key events; the key events reach the program later, through Qt's
// queue, so a loss names the last key event that came before it.
class X11Keyboard final : public FocusKeyboard, public QAbstractNativeEventFilter {
 public:
  X11Keyboard(QGuiApplication& application, xcb_connection_t* connection)
      : FocusKeyboard(application), connection_(connection) {
    application.installNativeEventFilter(this);
  }

  bool lockActs(const QKeyEvent& press) const override {
    // Asked anew each time: a screen reader rewrites the keymap as it starts and ends.
    const std::unique_ptr<xkb_context, XkbUnref> context(
        xkb_context_new(static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES |
                                                       XKB_CONTEXT_NO_ENVIRONMENT_NAMES)));
    if (!context || xkb_x11_setup_xkb_extension(connection_, XKB_X11_MIN_MAJOR_XKB_VERSION,
                                                XKB_X11_MIN_MINOR_XKB_VERSION,
                                                XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr,
                                                nullptr, nullptr, nullptr) == 0) {
      return true;
    }
    const std::int32_t device = xkb_x11_get_core_keyboard_device_id(connection_);
    const std::unique_ptr<xkb_keymap, XkbUnref> keymap(
        device < 0 ? nullptr
                   : xkb_x11_keymap_new_from_device(context.get(), connection_, device,
                                                    XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap || press.nativeScanCode() == 0) {
      return true;
    }
    // Qt hands on the X event's own state: the modifiers and layout as they were when the key
    // went down, not as they are by the time the program hears of it.
    return keyActs(*keymap, press.nativeScanCode(), press.nativeModifiers());
  }

  bool pressCameHere(const QKeyEvent& release) override {
    const quint32 keycode = release.nativeScanCode();
    if (keycode >= pressesUnanswered_.size() || pressesUnanswered_.at(keycode) == 0) {
      return false;
    }
    --pressesUnanswered_.at(keycode);
    return true;
  }

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* /*result*/) override {
    if (eventType != "xcb_generic_event_t") {
      return false;
    }
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    switch (event->response_type & ~0x80) {
      case XCB_KEY_PRESS: {
        // Here, before an input method can take it.
        const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(event);
        ++pressesUnanswered_.at(press->detail);
        lastKeyTimestamp_ = press->time;
        break;
      }
      case XCB_KEY_RELEASE:
        lastKeyTimestamp_ = reinterpret_cast<const xcb_key_release_event_t*>(event)->time;
        break;
      case XCB_FOCUS_OUT: {
        const auto* out = reinterpret_cast<const xcb_focus_out_event_t*>(event);
        // Into a window inside this one, or a move of the pointer's: the keyboard stays.
        if (out->detail != XCB_NOTIFY_DETAIL_INFERIOR && out->detail != XCB_NOTIFY_DETAIL_POINTER) {
          // The keys down now come up where the windows do not hear them.
          pressesUnanswered_.fill(0);
          lose(lastKeyTimestamp_);
        }
        break;
      }
      default:
        break;
    }
    return false;
  }

 private:
  xcb_connection_t* connection_;
  quint64 lastKeyTimestamp_ = 0;
  // By X keycode: the presses the server delivered whose release the program has not heard yet (an
  // automatic repeat delivers a press for each of its releases).
  std::array<quint32, 256> pressesUnanswered_{};
};

}  // namespace

bool keyActs(xkb_keymap& keymap, quint32 keycode, quint32 xState) {
  const std::unique_ptr<xkb_state, XkbUnref> state(xkb_state_new(&keymap));
  if (!state) {
    return true;
  }
  // The X state does not tell a held modifier from a locked one; either way, a key that sets,
  // latches or locks a modifier or a layout changes some part of the state below.
  constexpr quint32 modifierBits = 0xff;
  constexpr int layoutShift = 13;
  constexpr quint32 layoutBits = 0x3;
  xkb_state_update_mask(state.get(), xState & modifierBits, 0, 0, 0, 0,
                        (xState >> layoutShift) & layoutBits);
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

std::unique_ptr<RecoveryKeyboard> desktopKeyboard(QGuiApplication& application) {
  if (auto* x11 = application.nativeInterface<QNativeInterface::QX11Application>();
      x11 != nullptr && x11->connection() != nullptr) {
    return std::make_unique<X11Keyboard>(application, x11->connection());
  }
  return std::make_unique<FocusKeyboard>(application);
}

}  // namespace vorlaken
