#include "recovery_application.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodQueryEvent>
#include <QWidget>
#include <QWindow>
#include <qpa/qwindowsysteminterface.h>

#include "recovery_controls.h"
#include <xkbcommon/xkbcommon-keysyms.h>

namespace vorlaken {

namespace {

bool isKeyEvent(const QEvent& event) {
  return event.type() == QEvent::KeyPress || event.type() == QEvent::KeyRelease;
}

// Whether the key of `event` types nothing itself but has the keys after it make one character:
// a dead key, which puts its accent on the character typed after it, or the Compose key, which
// starts a sequence of them. An input method takes their presses; their releases still come.
bool composes(const QKeyEvent& event) {
  return (event.key() >= Qt::Key_Dead_Grave && event.key() <= Qt::Key_Dead_Longsolidusoverlay) ||
         event.key() == Qt::Key_Multi_key;
}

// Whether `event` is part of typing text: a key the credential field types, or a key that composes
// held with neither Control, Alt nor Meta.
bool isTyping(const QKeyEvent& event) {
  return RecoveryCredentialField::typesText(event) ||
         (composes(event) && (event.modifiers() & RecoveryCredentialField::commandModifiers) == 0);
}

// Whether the key of `event` is one of typing, whatever modifiers are held with it now: a
// character's key (Qt names it by its character), or a key that composes.
bool isKeyOfTyping(const QKeyEvent& event) {
  return RecoveryCredentialField::typesText(event) || composes(event) ||
         (event.key() >= Qt::Key_Space && event.key() < Qt::Key_Escape);
}

// Whether the keys delivered to `receiver` go to a credential field: a window hands its keys to
// the control that has its focus, which it keeps also while the program has no active window
// (between a panel's going and the window's return, say).
bool keysGoToCredential(QObject* receiver) {
  QObject* target = receiver;
  if (receiver != nullptr && receiver->isWindowType()) {
    target = static_cast<QWindow*>(receiver)->focusObject();
  }
  return dynamic_cast<const RecoveryCredentialField*>(target) != nullptr;
}

// Whether `event`, delivered to `receiver`, is part of typing into a credential field.
bool typesIntoCredentialOf(QObject* receiver, const QKeyEvent& event) {
  return isTyping(event) && keysGoToCredential(receiver);
}

// The control that has the focus of the window of `receiver` now, or `receiver` itself where there
// is none.
QObject* focusedBeside(QObject* receiver) {
  const auto* widget = qobject_cast<const QWidget*>(receiver);
  QWindow* const window = widget != nullptr ? widget->window()->windowHandle() : nullptr;
  QObject* const focused = window != nullptr ? window->focusObject() : nullptr;
  return focused != nullptr ? focused : receiver;
}

// A copy of `event` that is the program's own, not one the desktop delivered.
std::unique_ptr<QKeyEvent> ownCopyOf(const QKeyEvent& event) {
  auto copy = std::make_unique<QKeyEvent>(
      event.type(), event.key(), event.modifiers(), event.nativeScanCode(),
      event.nativeVirtualKey(), event.nativeModifiers(), event.text(), event.isAutoRepeat(),
      static_cast<quint16>(event.count()), event.device());
  copy->setTimestamp(event.timestamp());
  return copy;
}

// Marks a key's identity as its code on the keyboard, not its Qt key.
constexpr quint64 scanCodeMark = quint64{1} << 32;

// The key on the keyboard that `event` presses or releases: the same for both, whatever the
// modifiers do to its text in between.
quint64 identityOf(const QKeyEvent& event) {
  return event.nativeScanCode() != 0 ? scanCodeMark | event.nativeScanCode()
                                     : static_cast<quint32>(event.key());
}

// Whether the key of X keycode `keycode` is one of `keys`.
bool isAmong(quint64 keycode, const RecoveryKeyboard::Keycodes& keys) {
  return keycode < keys.size() && keys.test(static_cast<std::size_t>(keycode));
}

// Whether the key of identity `identity` is one of `keys`: only a key known by its code can be.
bool isAmongByIdentity(quint64 identity, const RecoveryKeyboard::Keycodes& keys) {
  return (identity & scanCodeMark) != 0 && isAmong(identity & ~scanCodeMark, keys);
}

// Whether a key event of `timestamp` came after one of `earlier`: the desktop's clock counts
// milliseconds in 32 bits and starts again from nothing every 49 days.
bool cameAfter(quint64 timestamp, quint64 earlier) {
  return static_cast<qint32>(static_cast<quint32>(timestamp) - static_cast<quint32>(earlier)) > 0;
}

// Follows a loss of the keyboard, or its return with the keys `stillDown` down (as
// RecoveryKeyboard::Loss tells), among `held`, keys held as down, of which `isAmong(key, keys)`
// tells whether `keys` names them: at a loss each counts as up, and waits among `lost` for the
// keyboard's return; at a return the keys of both that it finds down are held, and no others. Keys
// of `held` that are over already (`over(key)`) take no part.
template <typename Held, typename Key, typename IsAmong, typename Over>
void judgeAmong(Held& held, std::vector<Key>& lost,
                const std::optional<RecoveryKeyboard::Keycodes>& stillDown, IsAmong isAmong,
                Over over) {
  const auto down = [&](const Key& each) { return !over(each); };
  if (!stillDown) {
    std::copy_if(held.begin(), held.end(), std::back_inserter(lost), down);
    std::erase_if(held, down);
    return;
  }
  std::copy_if(lost.begin(), lost.end(), std::back_inserter(held),
               [&](const Key& each) { return isAmong(each, *stillDown); });
  lost.clear();
  std::erase_if(held, [&](const Key& each) { return down(each) && !isAmong(each, *stillDown); });
}
template <typename Key, typename IsAmong>
void judgeAmong(std::vector<Key>& held, std::vector<Key>& lost,
                const std::optional<RecoveryKeyboard::Keycodes>& stillDown, IsAmong isAmong) {
  judgeAmong(held, lost, stillDown, isAmong, [](const Key& /*each*/) { return false; });
}

}  // namespace

RecoveryCredentialKeyRoute::Signature RecoveryCredentialKeyRoute::Signature::of(
    const QKeyEvent& event) {
  return {event.type(), event.key(), event.nativeScanCode(), event.nativeVirtualKey(),
          event.text()};
}

RecoveryCredentialKeyRoute::RecoveryCredentialKeyRoute(Delivery deliver)
    : deliver_(std::move(deliver)) {
  expiry_.setSingleShot(true);
  QObject::connect(&expiry_, &QTimer::timeout, [this] {
    // A key the bridge gave back (or the answer that makes it do so) may still be among the
    // events posted to this thread, behind this timer: it comes first.
    QCoreApplication::sendPostedEvents();
    release();
  });
}

RecoveryCredentialKeyRoute::~RecoveryCredentialKeyRoute() { useKeyboard(nullptr); }

void RecoveryCredentialKeyRoute::useKeyboard(RecoveryKeyboard* keyboard) {
  if (keyboard_ != nullptr) {
    keyboard_->onKey({});
    keyboard_->onLoss({});
  }
  keyboard_ = keyboard;
  // Another keyboard: nothing is known to be down on it.
  lossesAhead_.clear();
  judgeKeysDown(RecoveryKeyboard::Keycodes{});
  pressesCame_.clear();
  judgeKeysCame(RecoveryKeyboard::Keycodes{});
  if (keyboard_ != nullptr) {
    keyboard_->onKey([this](const RecoveryKeyboard::KeyCame& key) { keyCame(key); });
    keyboard_->onLoss([this](const RecoveryKeyboard::Loss& loss) { lose(loss); });
  }
}

void RecoveryCredentialKeyRoute::lose(const RecoveryKeyboard::Loss& loss) {
  judgeKeysCame(loss.stillDown);
  if (!loss.lastKeyTimestamp) {
    // Every key delivered from now on comes after it, and every key that came before the losses
    // still ahead has been delivered by now: they come first.
    judgeLossesAhead(std::nullopt);
    judgeKeysDown(loss.stillDown);
    return;
  }
  const quint64 after = *loss.lastKeyTimestamp;
  const auto withNoKeyBetween = [this, after] {
    return !lossesAhead_.empty() && lossesAhead_.back().after == after;
  };
  if (!loss.stillDown) {
    // A loss right after a loss is nothing more.
    if (!withNoKeyBetween() || lossesAhead_.back().stillDown) {
      lossesAhead_.push_back({after, std::nullopt});
    }
    return;
  }
  // A return decides for the losses right before it, as the keys it finds down are down whatever
  // they counted as; after a return right before it, a key is down only if it was at both.
  while (withNoKeyBetween() && !lossesAhead_.back().stillDown) {
    lossesAhead_.pop_back();
  }
  if (withNoKeyBetween()) {
    *lossesAhead_.back().stillDown &= *loss.stillDown;
  } else {
    lossesAhead_.push_back({after, loss.stillDown});
  }
}

bool RecoveryCredentialKeyRoute::route(QObject* receiver, QEvent* event) {
  if (event->type() == QEvent::InputMethod) {
    return routeComposed(receiver, *event);
  }
  if (event->type() == QEvent::InputMethodQuery) {
    const bool result = deliver_(receiver, event);
    auto& query = static_cast<QInputMethodQueryEvent&>(*event);
    if (!commandModifiersCame_.empty() && (query.queries() & Qt::ImEnabled) != 0 &&
        keysGoToCredential(receiver)) {
      query.setValue(Qt::ImEnabled, false);
    }
    return result;
  }
  if (!isKeyEvent(*event)) {
    return deliver_(receiver, event);
  }
  auto& key = static_cast<QKeyEvent&>(*event);
  if (event == handedOn_) {
    // The window hands the key it was given on to its focused widget: the bridge let it through.
    reached_ = true;
    return deliver_(receiver, event);
  }
  if (event == deliveredOwn_) {
    return deliver_(receiver, event);
  }
  if (event->spontaneous()) {
    if ((keyboard_ == nullptr || !keyboard_->tellsKeys()) && !key.isAutoRepeat()) {
      // The keyboard told of no key as it came: its key event is the first the program hears of
      // it, and the screen reader's command starts, or ends, here.
      followCommand({key.type(), key.nativeScanCode(), key.nativeVirtualKey(),
                     key.nativeModifiers(), key.timestamp()});
    }
    noteDown(key);
    const Moment moment = momentOf(key);
    if (arrived_.empty() && mayGoNow(receiver, key, moment)) {
      return dispatch(receiver, key, moment);
    }
    arrived_.push_back({receiver, std::unique_ptr<QKeyEvent>(key.clone()), moment});
    key.accept();
    // The keys before this one may be being delivered further up, one of them having opened a
    // window with an event loop of its own (a file panel) that takes the keys typed into it now.
    release();
    return true;
  }
  if (takeGivenBack(receiver, key)) {
    key.accept();
    return true;
  }
  return deliver_(receiver, event);
}

bool RecoveryCredentialKeyRoute::routeComposed(QObject* receiver, QEvent& event) {
  // What an input method commits while a key of the program's is being delivered (its unfinished
  // text, as that key moves the focus) belongs to that key's moment; so does the program's own
  // delivery of what waited.
  const bool delivering = handedOn_ != nullptr || deliveredOwn_ != nullptr;
  if (delivering || !keysGoToCredential(receiver)) {
    return deliver_(receiver, &event);
  }
  // The input method types the moment the desktop hands it the key that completes a character,
  // while the keys the desktop delivered before that one may still wait in Qt's queue: they come
  // first.
  const QPointer<QObject> field(receiver);
  QWindowSystemInterface::flushWindowSystemEvents();
  if (!field) {
    return true;
  }
  if (arrived_.empty() && heldByTheBridge_.empty()) {
    return deliver_(receiver, &event);
  }
  arrived_.push_back({receiver, std::unique_ptr<QEvent>(event.clone()), Moment{}});
  event.accept();
  return true;
}

RecoveryCredentialKeyRoute::Way RecoveryCredentialKeyRoute::wayOf(QObject* receiver,
                                                                  const QKeyEvent& event,
                                                                  Moment moment) const {
  if (event.type() == QEvent::KeyRelease) {
    if (moment.pressTaken) {
      return *moment.pressTaken;
    }
    const quint64 identity = identityOf(event);
    const auto pressed = std::find_if(down_.begin(), down_.end(), [identity](const Down& each) {
      return each.identity == identity;
    });
    if (pressed != down_.end()) {
      return pressed->way;
    }
    // The program never heard this key go down: it went down before the windows had the keyboard,
    // where a listener may have heard it from another program, or the keyboard cannot tell that an
    // input method took its press. A key of typing comes up unheard all the same; any other key on
    // the bus, so that no listener keeps a modifier held.
    return isKeyOfTyping(event) && keysGoToCredential(receiver) ? Way::field : Way::bridge;
  }
  return !moment.command && typesIntoCredentialOf(receiver, event) ? Way::field : Way::bridge;
}

bool RecoveryCredentialKeyRoute::mayGoNow(QObject* receiver, const QEvent& event,
                                          Moment moment) const {
  if (heldByTheBridge_.empty()) {
    return true;
  }
  // What an input method typed into the credential waits as a key the field types does.
  if (!isKeyEvent(event)) {
    return false;
  }
  const auto& key = static_cast<const QKeyEvent&>(event);
  if (wayOf(receiver, key, moment) == Way::field) {
    return false;
  }
  if (!isTyping(key)) {
    return true;
  }
  return std::none_of(heldByTheBridge_.begin(), heldByTheBridge_.end(),
                      [](const HeldByTheBridge& held) { return held.movesFocus; });
}

bool RecoveryCredentialKeyRoute::dispatch(QObject* receiver, QEvent& arrived, Moment moment) {
  if (!isKeyEvent(arrived)) {
    // Judged at its turn, as a key typed then would be: a key before it may have moved the focus.
    return deliverMarked(focusedBeside(receiver), arrived);
  }
  auto& event = static_cast<QKeyEvent&>(arrived);
  const Way way = wayOf(receiver, event, moment);
  noteWay(event, way);
  if (way == Way::field) {
    return deliverOwn(receiver, event);
  }
  const QEvent* const outer = std::exchange(handedOn_, &event);
  const bool outerReached = std::exchange(reached_, false);
  const bool result = deliver_(receiver, &event);
  const bool reached = std::exchange(reached_, outerReached);
  handedOn_ = outer;
  // A window that did not pass it on to its widget: the bridge holds it for the bus's listeners.
  // (Or a window under a modal one refused it, and nothing comes back: the limit covers that
  // too.) A key sent to a widget directly, as a test does, is not passed on: it is there.
  if (!reached && receiver != nullptr && receiver->isWindowType()) {
    const bool movesFocus =
        moment.command || !isTyping(event) || event.text() == QStringLiteral(" ");
    heldByTheBridge_.push_back({receiver, Signature::of(event), moment.command, movesFocus,
                                std::chrono::steady_clock::now()});
    scheduleExpiry();
  }
  return result;
}

bool RecoveryCredentialKeyRoute::deliverOwn(QObject* receiver, const QKeyEvent& event) {
  const std::unique_ptr<QKeyEvent> own = ownCopyOf(event);
  return deliverMarked(receiver, *own);
}

bool RecoveryCredentialKeyRoute::deliverMarked(QObject* receiver, QEvent& own) {
  const QEvent* const outer = std::exchange(deliveredOwn_, &own);
  const bool result = deliver_(receiver, &own);
  deliveredOwn_ = outer;
  return result;
}

bool RecoveryCredentialKeyRoute::takeGivenBack(QObject* receiver, const QKeyEvent& event) {
  const Signature signature = Signature::of(event);
  const auto given = std::find_if(heldByTheBridge_.begin(), heldByTheBridge_.end(),
                                  [&](const HeldByTheBridge& held) {
                                    return held.receiver == receiver && held.signature == signature;
                                  });
  if (given == heldByTheBridge_.end()) {
    return false;
  }
  const bool command = given->command;
  // The bridge gives keys back in the order it took them: one it took before this one and has
  // not given back, a listener kept.
  heldByTheBridge_.erase(heldByTheBridge_.begin(), std::next(given));
  // A command of the screen reader's that it let go is still not typed into a credential.
  if (!(command && typesIntoCredentialOf(receiver, event))) {
    deliverOwn(receiver, event);
  }
  release();
  return true;
}

void RecoveryCredentialKeyRoute::release() {
  const auto now = std::chrono::steady_clock::now();
  while (!heldByTheBridge_.empty() &&
         now - heldByTheBridge_.front().handedOver >= listenerAnswerLimit) {
    // Kept by a listener.
    heldByTheBridge_.pop_front();
  }
  // Each key leaves the queue before it is delivered: a delivery may open a window with an event
  // loop of its own, in which the keys after it go on from here.
  while (!arrived_.empty()) {
    Arrived& next = arrived_.front();
    if (next.receiver && !mayGoNow(next.receiver, *next.event, next.moment)) {
      break;
    }
    Arrived turn = std::move(next);
    arrived_.pop_front();
    if (turn.receiver) {
      dispatch(turn.receiver, *turn.event, turn.moment);
    }
  }
  scheduleExpiry();
}

void RecoveryCredentialKeyRoute::scheduleExpiry() {
  if (heldByTheBridge_.empty()) {
    expiry_.stop();
    return;
  }
  const auto due = heldByTheBridge_.front().handedOver + listenerAnswerLimit;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
  expiry_.start(std::max(left, std::chrono::milliseconds(0)));
}

void RecoveryCredentialKeyRoute::noteDown(const QKeyEvent& event) {
  // The first key since the windows lost the keyboard, or got it back: what was down then is judged
  // by what the keyboard told.
  judgeLossesAhead(event.timestamp());
  const quint64 identity = identityOf(event);
  std::erase_if(downLost_, [identity](const Down& each) { return each.identity == identity; });
  std::erase(commandModifiersDownLost_, identity);
  const auto held = std::find(commandModifiersDown_.begin(), commandModifiersDown_.end(), identity);
  if (event.type() == QEvent::KeyRelease) {
    // An automatic repeat comes as a release and a press at once: the key stays down.
    if (!event.isAutoRepeat() && held != commandModifiersDown_.end()) {
      commandModifiersDown_.erase(held);
    }
  } else if (held == commandModifiersDown_.end() &&
             isCommandModifier(event.nativeVirtualKey(), event.nativeScanCode(),
                               event.nativeModifiers())) {
    commandModifiersDown_.push_back(identity);
  }
}

bool RecoveryCredentialKeyRoute::isCommandModifier(quint32 keysym, quint32 keycode,
                                                   quint32 state) const {
  // By the symbol the press has on the keyboard: Qt names keypad Insert Insert too, but the key of
  // Shift Lock Shift.
  switch (keysym) {
    case XKB_KEY_Insert:
    case XKB_KEY_KP_Insert:
      return true;
    case XKB_KEY_Caps_Lock:
    case XKB_KEY_Shift_Lock:
      return keyboard_ != nullptr && !keyboard_->lockActs(keycode, state);
    default:
      return false;
  }
}

void RecoveryCredentialKeyRoute::keyCame(const RecoveryKeyboard::KeyCame& key) {
  std::erase_if(pressesCameLost_,
                [&key](const PressCame& each) { return each.keycode == key.keycode; });
  std::erase(commandModifiersCameLost_, key.keycode);
  followCommand(key);
  if (key.type == QEvent::KeyRelease) {
    const auto pressed = std::find_if(
        pressesCame_.rbegin(), pressesCame_.rend(),
        [&key](const PressCame& each) { return each.keycode == key.keycode && !each.releasedAt; });
    if (pressed != pressesCame_.rend()) {
      pressed->releasedAt = key.timestamp;
    }
    return;
  }
  // Should an input method take it now, it takes it for the control that has its focus.
  pressesCame_.push_back(
      {key.keycode, key.timestamp, std::nullopt,
       keysGoToCredential(QGuiApplication::focusObject()) ? Way::field : Way::bridge});
  // Presses whose release never reached the program (an input method kept it) are forgotten in
  // the end.
  constexpr std::size_t remembered = 64;
  while (pressesCame_.size() > remembered) {
    pressesCame_.pop_front();
  }
}

void RecoveryCredentialKeyRoute::followCommand(const RecoveryKeyboard::KeyCame& key) {
  const auto held =
      std::find(commandModifiersCame_.begin(), commandModifiersCame_.end(), key.keycode);
  if (key.type == QEvent::KeyRelease) {
    if (held != commandModifiersCame_.end()) {
      commandModifiersCame_.erase(held);
      if (commandModifiersCame_.empty()) {
        updateInputMethod();
      }
    }
    return;
  }
  if (held == commandModifiersCame_.end() &&
      isCommandModifier(key.keysym, key.keycode, key.state)) {
    // The command starts here: an accent begun before it is over, and nothing the input method
    // would make of the keys from here on goes into the credential.
    QGuiApplication::inputMethod()->reset();
    commandModifiersCame_.push_back(key.keycode);
    updateInputMethod();
  }
}

RecoveryCredentialKeyRoute::Moment RecoveryCredentialKeyRoute::momentOf(const QKeyEvent& event) {
  Moment moment{commandModifierHeld(), std::nullopt};
  const bool press = event.type() == QEvent::KeyPress;
  const auto came =
      std::find_if(pressesCame_.begin(), pressesCame_.end(), [&](const PressCame& each) {
        return each.keycode == event.nativeScanCode() &&
               (press ? !each.reached && each.pressedAt == event.timestamp()
                      : each.releasedAt == event.timestamp());
      });
  if (came == pressesCame_.end()) {
    return moment;
  }
  if (press) {
    came->reached = true;
    return moment;
  }
  if (!came->reached) {
    moment.pressTaken = came->way;
  }
  // The press is over, and so is any earlier one of the same key whose release never came here.
  const quint32 keycode = came->keycode;
  pressesCame_.erase(
      std::remove_if(pressesCame_.begin(), std::next(came),
                     [keycode](const PressCame& each) { return each.keycode == keycode; }),
      std::next(came));
  return moment;
}

void RecoveryCredentialKeyRoute::judgeKeysCame(
    const std::optional<RecoveryKeyboard::Keycodes>& stillDown) {
  const bool commanding = !commandModifiersCame_.empty();
  // A press whose release the program heard is over, whatever came since.
  judgeAmong(
      pressesCame_, pressesCameLost_, stillDown,
      [](const PressCame& each, const RecoveryKeyboard::Keycodes& keys) {
        return isAmong(each.keycode, keys);
      },
      [](const PressCame& each) { return each.releasedAt.has_value(); });
  judgeAmong(commandModifiersCame_, commandModifiersCameLost_, stillDown, isAmong);
  if (commandModifiersCame_.empty() == commanding) {
    updateInputMethod();
  }
}

void RecoveryCredentialKeyRoute::updateInputMethod() {
  QGuiApplication::inputMethod()->update(Qt::ImEnabled);
}

void RecoveryCredentialKeyRoute::noteWay(const QKeyEvent& event, Way way) {
  const quint64 identity = identityOf(event);
  std::erase_if(down_, [identity](const Down& each) { return each.identity == identity; });
  if (event.type() == QEvent::KeyPress) {
    down_.push_back({identity, way});
  }
}

void RecoveryCredentialKeyRoute::judgeLossesAhead(std::optional<quint64> before) {
  while (!lossesAhead_.empty() && (!before || cameAfter(*before, lossesAhead_.front().after))) {
    judgeKeysDown(lossesAhead_.front().stillDown);
    lossesAhead_.pop_front();
  }
}

void RecoveryCredentialKeyRoute::judgeKeysDown(
    const std::optional<RecoveryKeyboard::Keycodes>& stillDown) {
  judgeAmong(commandModifiersDown_, commandModifiersDownLost_, stillDown, isAmongByIdentity);
  judgeAmong(down_, downLost_, stillDown,
             [](const Down& each, const RecoveryKeyboard::Keycodes& keys) {
               return isAmongByIdentity(each.identity, keys);
             });
}

RecoveryActivationFollower::RecoveryActivationFollower(QApplication& application)
    : QObject(&application) {
  // Queued: once Qt has dealt with the activation itself.
  connect(&application, &QGuiApplication::focusWindowChanged, this,
          &RecoveryActivationFollower::follow, Qt::QueuedConnection);
}

bool RecoveryActivationFollower::eventFilter(QObject* watched, QEvent* event) {
  if (watched == watchedPopup_ &&
      (event->type() == QEvent::Hide || event->type() == QEvent::Close)) {
    watched->removeEventFilter(this);
    watchedPopup_ = nullptr;
    QMetaObject::invokeMethod(
        this, [this] { follow(); }, Qt::QueuedConnection);
  }
  return false;
}

void RecoveryActivationFollower::follow() {
  if (QWidget* popup = QApplication::activePopupWidget()) {
    if (popup != watchedPopup_) {
      if (watchedPopup_) {
        watchedPopup_->removeEventFilter(this);
      }
      watchedPopup_ = popup;
      popup->installEventFilter(this);
    }
    return;
  }
  QWindow* const focused = QGuiApplication::focusWindow();
  if (focused == nullptr) {
    return;
  }
  const QWidgetList windows = QApplication::topLevelWidgets();
  const auto window = std::find_if(windows.begin(), windows.end(), [focused](QWidget* each) {
    return each->windowHandle() == focused;
  });
  if (window != windows.end() && QApplication::activeWindow() != *window) {
    QApplication::setActiveWindow(*window);
  }
}

RecoveryApplication::RecoveryApplication(int& argc, char** argv)
    : QApplication(argc, argv),
      desktopKeyboard_(desktopKeyboard(*this)),
      keys_([this](QObject* receiver, QEvent* event) {
        return QApplication::notify(receiver, event);
      }),
      activation_(*this) {
  keys_.useKeyboard(desktopKeyboard_.get());
}

void RecoveryApplication::useKeyboard(RecoveryKeyboard* keyboard) {
  keys_.useKeyboard(keyboard != nullptr ? keyboard : desktopKeyboard_.get());
}

bool RecoveryApplication::notify(QObject* receiver, QEvent* event) {
  return keys_.route(receiver, event);
}

}  // namespace vorlaken
