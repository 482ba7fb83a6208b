#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <QDBusConnection>
#include <QLibraryInfo>
#include <QMargins>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSettings>
#include <QSize>
#include <QWidget>

#include "VorlakenLocalization/user_defaults.h"
#include "VorlakenRecoveryApp/recovery_services.h"
#include "VorlakenRecoveryAppSupport/recovery_executable_locator.h"

class QApplication;

// The desktop program's side of the platform: its file dialogs, the file manager, its settings,
// its appearance, and the window the program opens.
namespace vorlaken {

// The open and save panels, as the desktop's file dialogs, over `parent`.
class RecoveryDialogFileChooser final : public RecoveryFileChooser {
 public:
  void setParentWindow(QWidget* parent) { parent_ = parent; }

  std::optional<std::filesystem::path> chooseItem(const RecoveryOpenPanelRequest& request) override;
  std::optional<std::filesystem::path> chooseNewLocation(
      const RecoverySavePanelRequest& request) override;

 private:
  QPointer<QWidget> parent_;
};

// Shows an item in the desktop's file manager: selected in its folder by the file manager's D-Bus
// interface (org.freedesktop.FileManager1.ShowItems); where no file manager answers there, the
// item itself opened by the desktop's opener; where that fails too, the completion is told that
// nothing showed it.
class RecoveryFileManagerRevealer final : public RecoveryFileRevealer {
 public:
  struct Ways {
    // Asked first; skipped when it is not connected.
    QDBusConnection bus;
    // A program that opens the item it is given as its one argument and ends with status 0 when
    // it did; empty for none.
    QString opener;
  };

  // The session bus and xdg-open.
  RecoveryFileManagerRevealer();
  explicit RecoveryFileManagerRevealer(Ways ways);

  void reveal(const std::filesystem::path& item, Completion completion) override;

 private:
  Ways ways_;
};

// The program's settings file, as the catalogue reads the interface language from it.
class RecoverySettingsUserDefaults final : public VorlakenUserDefaults {
 public:
  std::optional<std::string> stringForKey(std::string_view key) const override;
  void setString(std::string_view value, std::string_view key) override;

 private:
  // Lock over settings_: the catalogue may ask from any thread.
  mutable std::mutex mutex_;
  mutable QSettings settings_;
};

// Runs work on the interface thread from any thread, through the application's event loop.
void postToInterfaceThread(std::function<void()> work);

// Names the application, makes it dark and gives it the design's font.
void applyRecoveryAppearance(QApplication& application);

// Points the catalogue at the bundle's string tables and the program's settings.
void configureRecoveryStrings(const VorlakenRecoveryBundle& bundle);

// Gives Qt's own texts (the file panels' labels, their buttons, the context menus) the language the
// catalogue's texts are in now, from Qt's translations "qtbase_<language>.qm" in `directory`, in
// place of any installed before. English, and a language Qt has no translation for, leave Qt in
// its own English. Returns whether a translation is installed.
bool installQtTranslations(
    const QString& directory = QLibraryInfo::path(QLibraryInfo::TranslationsPath));

struct RecoveryWindowOptions {
  // Null: the desktop's file dialogs. Tests answer the panels themselves.
  std::shared_ptr<RecoveryFileChooser> fileChooser;
  // Null: the desktop's file manager.
  std::shared_ptr<RecoveryFileRevealer> fileRevealer;
  // A package named when the program was started, chosen as if from the panel.
  std::optional<std::filesystem::path> packageURL;
  // Counts the steps of the work that ends a run; null: not counted.
  std::shared_ptr<RecoveryProgressCount> cleanupProgress;
};

// Where the window opens and how small it can be made, on a screen whose available area (the
// screen less its panels and docks) is `available`, for a window manager's frame of `frame` around
// the window's content. The window is 980 by 720 where that fits inside the available area with
// its frame, and in each direction no larger than the room there is otherwise; it can be made no
// smaller than 880 by 660 where the room has that much. Where the room is smaller still, it can be
// made as small as its content `contentMinimum` allows (its column then scrolls): a window manager
// or a Wayland compositor may give it less than the whole available area, a tiling one less by its
// own title bar and borders, which no screen tells beforehand. The frame is centred in the
// available area. Without a screen (`available` empty), 980 by 720 at the origin.
struct RecoveryWindowPlacement {
  // Where the frame's top left corner goes.
  QPoint framePosition;
  // The window's content, without the frame.
  QSize size;
  QSize minimumSize;
};
RecoveryWindowPlacement placeRecoveryWindow(const QRect& available, const QMargins& frame,
                                            const QSize& contentMinimum);

// Places `window` again by placeRecoveryWindow() when its frame, as the window manager has made
// it, reaches beyond the available area of its screen; otherwise leaves it where it is. The frame
// is known only once the window shows, so the program calls this once, when the window first
// paints.
void fitRecoveryWindowToItsScreen(QWidget& window);

// The one window, as the program opens it: the view model over the `vorlaken-recovery` of
// `bundle` (when it is missing the generic alert shows, when others could change it or a folder
// above it an alert that names the folder), placed on the primary screen by
// placeRecoveryWindow() and fitted to it again once framed, titled "Vorlaken Recovery". Not yet
// shown.
std::unique_ptr<QWidget> makeRecoveryWindow(const VorlakenRecoveryBundle& bundle,
                                            RecoveryWindowOptions options);

}  // namespace vorlaken
