#include "recovery_desktop.h"

#include <algorithm>
#include <utility>
#include <variant>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QLayout>
#include <QLineEdit>
#include <QLocale>
#include <QPalette>
#include <QProcess>
#include <QScreen>
#include <QShortcut>
#include <QStandardPaths>
#include <QStyleFactory>
#include <QTranslator>
#include <QUrl>
#include <QWindow>

#include "VorlakenLocalization/strings.h"
#include "VorlakenRecoveryApp/recovery_view_model.h"

#include "recovery_controls.h"
#include "recovery_root_view.h"
#include "recovery_style.h"

namespace vorlaken {

namespace {

QString qPath(const std::filesystem::path& path) {
  return QFile::decodeName(QByteArray::fromStdString(path.string()));
}

std::filesystem::path fromQPath(const QString& path) {
  return std::filesystem::path(QFile::encodeName(path).toStdString());
}

// What the person chose in the accepted `dialog`: the path typed into its name field where that
// names an item, else the item selected, else the folder it shows.
//
// selectedFiles() alone is not that. As each prefix of a typed path names an item, Qt selects it in
// the panel's list and toggles the one named before out of the selection. While such a toggle is
// pending, the selection model leaves out of the selected rows every row numbered like the toggled
// one, in any folder, so Qt never toggles that row out later. Typing "/home/ann/b/photos.vorlaken"
// in the folder "b" selects "b" and toggles "ann" out in one keystroke; both are the first row of
// their folders, so "b" stays selected and the panel is accepted with "b" first, then the package.
// A longer name is selected keystrokes after the toggle, which has settled by then.
std::optional<std::filesystem::path> chosenPath(const QFileDialog& dialog) {
  const QDir shown = dialog.directory();
  if (const auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
    QString typed = name->text();
    if (typed == QStringLiteral("~") || typed.startsWith(QStringLiteral("~/"))) {
      typed.replace(0, 1, QDir::homePath());
    }
    if (!typed.isEmpty()) {
      const QFileInfo item(QDir::cleanPath(shown.absoluteFilePath(typed)));
      if (item.exists()) {
        return fromQPath(item.filePath());
      }
    }
  }
  QStringList chosen = dialog.selectedFiles();
  chosen.removeAll(QString());
  if (chosen.size() > 1) {
    chosen.removeAll(QDir::cleanPath(shown.absolutePath()));
  }
  if (chosen.isEmpty()) {
    return std::nullopt;
  }
  return fromQPath(chosen.front());
}

std::optional<std::filesystem::path> runDialog(QFileDialog& dialog) {
  const int result = dialog.exec();
  // Closing the panel destroyed its native window while that had the keyboard, and Qt forgot it as
  // the focused window without unhooking it from the application's record of the focused control.
  // The panel's controls, destroyed with it, would tell that record that nothing has the focus,
  // after the window under it took the keyboard back: the input method would then take no key
  // for the credential field until the focus moved, and the first accent typed there would be lost.
  if (QWindow* window = dialog.windowHandle()) {
    QObject::disconnect(window, &QWindow::focusObjectChanged, qApp, nullptr);
  }
  // The window the panel was over takes the keyboard back, with the focus where it was or where
  // the choice puts it. Without a window manager to do it, the closed panel would leave no window
  // of the program active, and every key typed next would be lost.
  if (QWidget* parent = dialog.parentWidget()) {
    parent->window()->activateWindow();
  }
  if (result != QDialog::Accepted) {
    return std::nullopt;
  }
  return chosenPath(dialog);
}

// Runs `opener` on `item` and tells `completion` whether it ended with status 0.
void openWith(const QString& opener, const QString& item,
              RecoveryFileRevealer::Completion completion) {
  if (opener.isEmpty()) {
    completion(false);
    return;
  }
  auto* process = new QProcess(qApp);
  process->setProgram(opener);
  process->setArguments({item});
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  // Told once: a program that fails to start reports no end, one that ends reports no failure to
  // start.
  auto once = std::make_shared<RecoveryFileRevealer::Completion>(std::move(completion));
  const auto finish = [process, once](bool shown) {
    process->deleteLater();
    if (*once) {
      const RecoveryFileRevealer::Completion tell = std::exchange(*once, nullptr);
      tell(shown);
    }
  };
  QObject::connect(process, &QProcess::finished, qApp,
                   [finish](int exitCode, QProcess::ExitStatus status) {
                     finish(status == QProcess::NormalExit && exitCode == 0);
                   });
  QObject::connect(process, &QProcess::errorOccurred, qApp, [finish](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) {
      finish(false);
    }
  });
  process->start();
}

}  // namespace

std::optional<std::filesystem::path> RecoveryDialogFileChooser::chooseItem(
    const RecoveryOpenPanelRequest& request) {
  QFileDialog dialog(parent_, qText(request.title));
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // A package is a directory and shows as one item; the view model refuses anything else.
  dialog.setFileMode(request.canChooseDirectories ? QFileDialog::Directory
                                                  : QFileDialog::ExistingFile);
  dialog.setOption(QFileDialog::ShowDirsOnly, !request.canChooseFiles);
  dialog.setOption(QFileDialog::ReadOnly, !request.canCreateDirectories);
  dialog.setLabelText(QFileDialog::Accept, qText(request.prompt));
  return runDialog(dialog);
}

std::optional<std::filesystem::path> RecoveryDialogFileChooser::chooseNewLocation(
    const RecoverySavePanelRequest& request) {
  QFileDialog dialog(parent_, qText(request.title));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  // An existing name is refused by the view model with its own alert, never overwritten.
  dialog.setOption(QFileDialog::DontConfirmOverwrite);
  dialog.setOption(QFileDialog::ReadOnly, !request.canCreateDirectories);
  dialog.setLabelText(QFileDialog::Accept, qText(request.prompt));
  dialog.selectFile(qText(request.nameFieldStringValue));
  return runDialog(dialog);
}

RecoveryFileManagerRevealer::RecoveryFileManagerRevealer()
    : RecoveryFileManagerRevealer({QDBusConnection::sessionBus(),
                                   QStandardPaths::findExecutable(QStringLiteral("xdg-open"))}) {}

RecoveryFileManagerRevealer::RecoveryFileManagerRevealer(Ways ways) : ways_(std::move(ways)) {}

void RecoveryFileManagerRevealer::reveal(const std::filesystem::path& item, Completion completion) {
  const QString file = qPath(item);
  if (!ways_.bus.isConnected()) {
    openWith(ways_.opener, file, std::move(completion));
    return;
  }
  QDBusMessage message = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"),
      QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  message << QStringList{QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded)} << QString();
  // Asynchronous: a file manager that is slow to start must not freeze the window.
  auto* watcher = new QDBusPendingCallWatcher(ways_.bus.asyncCall(message), qApp);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, qApp,
                   // The revealer may be gone by the answer; the lambda keeps what it needs.
                   [opener = ways_.opener, file,
                    completion = std::move(completion)](QDBusPendingCallWatcher* finished) mutable {
                     finished->deleteLater();
                     if (finished->isError()) {
                       openWith(opener, file, std::move(completion));
                     } else {
                       completion(true);
                     }
                   });
}

std::optional<std::string> RecoverySettingsUserDefaults::stringForKey(std::string_view key) const {
  const std::lock_guard lock(mutex_);
  const QVariant value =
      settings_.value(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())));
  if (value.typeId() != QMetaType::QString) {
    return std::nullopt;
  }
  return value.toString().toStdString();
}

void RecoverySettingsUserDefaults::setString(std::string_view value, std::string_view key) {
  const std::lock_guard lock(mutex_);
  settings_.setValue(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())),
                     QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())));
}

void postToInterfaceThread(std::function<void()> work) {
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr) {
    return;
  }
  QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
}

void applyRecoveryAppearance(QApplication& application) {
  QApplication::setOrganizationName(QStringLiteral("Vorlaken"));
  QApplication::setApplicationName(QStringLiteral("Vorlaken Recovery"));
  QGuiApplication::setDesktopFileName(QStringLiteral("com.vorlaken.recovery"));
  application.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

  // Always dark: the platform's own controls (file dialogs, scroll bars, tool tips) too.
  QPalette colors;
  const QColor field = QColor::fromRgbF(0.11F, 0.10F, 0.09F);
  colors.setColor(QPalette::Window, RecoveryPalette::background());
  colors.setColor(QPalette::WindowText, RecoveryPlatformColors::label());
  colors.setColor(QPalette::Base, field);
  colors.setColor(QPalette::AlternateBase, RecoveryPalette::rail());
  colors.setColor(QPalette::Text, RecoveryPlatformColors::label());
  colors.setColor(QPalette::Button, RecoveryPalette::rail());
  colors.setColor(QPalette::ButtonText, RecoveryPalette::primary());
  colors.setColor(QPalette::Highlight, RecoveryPalette::copper());
  colors.setColor(QPalette::HighlightedText, Qt::white);
  colors.setColor(QPalette::PlaceholderText, RecoveryPalette::muted());
  colors.setColor(QPalette::ToolTipBase, RecoveryPalette::rail());
  colors.setColor(QPalette::ToolTipText, RecoveryPalette::primary());
  colors.setColor(QPalette::Link, RecoveryPalette::copper());
  colors.setColor(QPalette::Light, RecoveryPalette::muted());
  colors.setColor(QPalette::Mid, RecoveryPalette::rail());
  colors.setColor(QPalette::Dark, RecoveryPalette::background());
  colors.setColor(QPalette::Shadow, Qt::black);
  for (const QPalette::ColorRole role :
       {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    colors.setColor(QPalette::Disabled, role, RecoveryPalette::muted());
  }
  QApplication::setPalette(colors);

  // The design's system font: Noto Sans where it is installed, the desktop's otherwise. Scripts it
  // lacks (Chinese, Japanese, Korean, Arabic) come from the system's fallback fonts.
  if (QFontDatabase::families().contains(QStringLiteral("Noto Sans"))) {
    QFont font = QApplication::font();
    font.setFamilies({QStringLiteral("Noto Sans")});
    QApplication::setFont(font);
  }
}

void configureRecoveryStrings(const VorlakenRecoveryBundle& bundle) {
  VorlakenStrings::configure({VorlakenStrings::resourceBundleDirectory(bundle.bundleURL()),
                              std::make_shared<RecoverySettingsUserDefaults>(), nullptr});
}

bool installQtTranslations(const QString& directory) {
  // The application owns the translator; the pointer forgets it when the application goes.
  static QPointer<QTranslator> installed;
  if (installed) {
    QCoreApplication::removeTranslator(installed);
    delete installed;
  }
  const std::string identifier = VorlakenStrings::interfaceLocaleIdentifier();
  if (identifier == VorlakenStrings::sourceLocaleIdentifier) {
    return false;
  }
  auto translator = std::make_unique<QTranslator>(QCoreApplication::instance());
  // The locale's own names for its language are tried in turn: "zh-Hans" finds "qtbase_zh_CN",
  // "pt-BR" "qtbase_pt_BR".
  if (!translator->load(QLocale(QString::fromStdString(identifier)), QStringLiteral("qtbase"),
                        QStringLiteral("_"), directory) ||
      !QCoreApplication::installTranslator(translator.get())) {
    return false;
  }
  installed = translator.release();
  return true;
}

RecoveryWindowPlacement placeRecoveryWindow(const QRect& available, const QMargins& frame,
                                            const QSize& contentMinimum) {
  const QSize designed(RecoveryMetrics::windowWidth, RecoveryMetrics::windowHeight);
  const QSize designedMinimum(RecoveryMetrics::minimumWindowWidth,
                              RecoveryMetrics::minimumWindowHeight);
  if (available.isEmpty()) {
    return {QPoint(), designed, designedMinimum};
  }
  const QSize room = available.marginsRemoved(frame).size().expandedTo(QSize(1, 1));
  const QSize size = designed.boundedTo(room);
  QRect outer(QPoint(), size.grownBy(frame));
  outer.moveCenter(available.center());
  // The title bar stays on the screen, where the window can be taken and moved.
  outer.moveTopLeft(
      QPoint(std::max(outer.left(), available.left()), std::max(outer.top(), available.top())));
  const QSize yielding = contentMinimum.boundedTo(room);
  const QSize minimum(
      room.width() >= designedMinimum.width() ? designedMinimum.width() : yielding.width(),
      room.height() >= designedMinimum.height() ? designedMinimum.height() : yielding.height());
  return {outer.topLeft(), size, minimum};
}

namespace {

// The smallest size the window's content can be laid out in, whatever minimum the window has.
QSize contentMinimumOf(const QWidget& window) {
  return window.layout() != nullptr ? window.layout()->minimumSize() : QSize(1, 1);
}

}  // namespace

void fitRecoveryWindowToItsScreen(QWidget& window) {
  const QScreen* screen = window.screen();
  if (screen == nullptr) {
    return;
  }
  const QRect available = screen->availableGeometry();
  const QRect outer = window.frameGeometry();
  if (available.isEmpty() || available.contains(outer)) {
    return;
  }
  const QRect inner = window.geometry();
  const QMargins frame(inner.left() - outer.left(), inner.top() - outer.top(),
                       outer.right() - inner.right(), outer.bottom() - inner.bottom());
  const RecoveryWindowPlacement placement =
      placeRecoveryWindow(available, frame, contentMinimumOf(window));
  window.setMinimumSize(placement.minimumSize);
  window.resize(placement.size);
  window.move(placement.framePosition);
}

namespace {

// Fits the window to its screen once, when it first paints: by then a window manager has framed
// it, and the frame's size is known.
class FitWhenFirstPainted final : public QObject {
 public:
  explicit FitWhenFirstPainted(QWidget& window) : QObject(&window), window_(window) {
    window.installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == &window_ && event->type() == QEvent::Paint) {
      window_.removeEventFilter(this);
      // Not from inside the paint: the new geometry is its own change.
      QMetaObject::invokeMethod(
          this,
          [this] {
            fitRecoveryWindowToItsScreen(window_);
            deleteLater();
          },
          Qt::QueuedConnection);
    }
    return false;
  }

 private:
  QWidget& window_;
};

}  // namespace

std::unique_ptr<QWidget> makeRecoveryWindow(const VorlakenRecoveryBundle& bundle,
                                            RecoveryWindowOptions options) {
  // Without its command line the window opens anyway, with an alert that says why, and can
  // inspect nothing.
  std::shared_ptr<RecoveryToolRunner> runner;
  std::optional<VorlakenRecoveryTrustRefusal> toolRefusal;
  std::variant<std::filesystem::path, VorlakenRecoveryTrustRefusal> tool =
      VorlakenRecoveryExecutableLocator::checkBundledExecutable(bundle);
  if (auto* executable = std::get_if<std::filesystem::path>(&tool)) {
    runner = std::make_shared<RecoveryProcessToolRunner>(*executable);
  } else {
    toolRefusal = std::move(std::get<VorlakenRecoveryTrustRefusal>(tool));
  }
  std::shared_ptr<RecoveryDialogFileChooser> dialogs;
  if (!options.fileChooser) {
    dialogs = std::make_shared<RecoveryDialogFileChooser>();
    options.fileChooser = dialogs;
  }
  if (!options.fileRevealer) {
    options.fileRevealer = std::make_shared<RecoveryFileManagerRevealer>();
  }
  RecoveryViewModel::Services services{
      options.fileChooser,
      options.fileRevealer,
      std::make_shared<RecoveryThreadScheduler>(&postToInterfaceThread),
      nullptr,
      nullptr,
      options.cleanupProgress};
  const std::shared_ptr<RecoveryViewModel> model =
      RecoveryViewModel::create(std::move(runner), std::move(services), std::move(toolRefusal));
  auto window = std::make_unique<RecoveryRootView>(model);
  window->setWindowTitle(QStringLiteral("Vorlaken Recovery"));
  // The frame is not known before the window shows: placed as if it had none, then fitted again
  // once it has one.
  const QScreen* screen = QGuiApplication::primaryScreen();
  const RecoveryWindowPlacement placement =
      placeRecoveryWindow(screen != nullptr ? screen->availableGeometry() : QRect(), QMargins(),
                          contentMinimumOf(*window));
  window->setMinimumSize(placement.minimumSize);
  window->resize(placement.size);
  window->move(placement.framePosition);
  new FitWhenFirstPainted(*window);
  // The desktop's quit keys; closing the one window ends the program.
  auto* quit = new QShortcut(QKeySequence::Quit, window.get());
  QObject::connect(quit, &QShortcut::activated, window.get(), &QWidget::close);
  if (dialogs) {
    dialogs->setParentWindow(window.get());
  }
  if (options.packageURL) {
    model->openPackage(*options.packageURL);
  }
  return window;
}

}  // namespace vorlaken
