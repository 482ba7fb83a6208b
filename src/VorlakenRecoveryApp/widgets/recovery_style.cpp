/*
 * Supplies the look shared by the recovery widgets: fixed colours, a font sized in pixels, and
 * icons tinted on demand. The colour getters return references to function-local statics, so
 * callers may keep them until the program exits. Icons are drawn from SVG resources, recoloured
 * and kept in Qt's global pixmap cache, so repeated requests with the same arguments usually skip
 * the drawing. The font and icon functions need a running QApplication.
 */
#include "recovery_style.h"

#include <QApplication>
#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>

// Resources of a static library register only when asked to; outside any namespace, as the macro
// requires.
static void registerRecoveryIcons() { Q_INIT_RESOURCE(recovery_icons); }

namespace vorlaken {

namespace {

QColor rgb(float red, float green, float blue) { return QColor::fromRgbF(red, green, blue); }

// Opacity runs from 0 to 1; at 0.065 about 17/255 of white is laid over whatever is beneath.
QColor white(float opacity) { return QColor::fromRgbF(1, 1, 1, opacity); }

QColor black(float opacity) { return QColor::fromRgbF(0, 0, 0, opacity); }

}  // namespace

// Each colour is made once, on first use.
const QColor& RecoveryPalette::background() {
  static const QColor color = rgb(0.075F, 0.068F, 0.062F);
  return color;
}
const QColor& RecoveryPalette::rail() {
  static const QColor color = rgb(0.095F, 0.086F, 0.078F);
  return color;
}
const QColor& RecoveryPalette::card() {
  static const QColor color = white(0.065F);
  return color;
}
const QColor& RecoveryPalette::input() {
  static const QColor color = black(0.18F);
  return color;
}
const QColor& RecoveryPalette::primary() {
  static const QColor color = rgb(0.94F, 0.91F, 0.87F);
  return color;
}
const QColor& RecoveryPalette::secondary() {
  static const QColor color = rgb(0.74F, 0.70F, 0.66F);
  return color;
}
const QColor& RecoveryPalette::muted() {
  static const QColor color = rgb(0.55F, 0.51F, 0.47F);
  return color;
}
const QColor& RecoveryPalette::copper() {
  static const QColor color = rgb(0.75F, 0.43F, 0.27F);
  return color;
}
const QColor& RecoveryPalette::line() {
  static const QColor color = white(0.11F);
  return color;
}
const QColor& RecoveryPalette::success() {
  static const QColor color = rgb(0.48F, 0.68F, 0.53F);
  return color;
}
const QColor& RecoveryPalette::warning() {
  static const QColor color = rgb(0.87F, 0.59F, 0.28F);
  return color;
}

// These are all translucent white or black, so the result depends on the surface they are painted
// over.
const QColor& RecoveryPlatformColors::label() {
  static const QColor color = white(0.88F);
  return color;
}
const QColor& RecoveryPlatformColors::selectedSegment() {
  static const QColor color = white(0.16F);
  return color;
}
const QColor& RecoveryPlatformColors::progressTrack() {
  static const QColor color = white(0.12F);
  return color;
}
const QColor& RecoveryPlatformColors::scrim() {
  static const QColor color = black(0.55F);
  return color;
}
const QColor& RecoveryPlatformColors::shadow() {
  static const QColor color = black(0.6F);
  return color;
}
const QColor& RecoveryPlatformColors::focusRing() {
  static const QColor color = white(0.55F);
  return color;
}
const QColor& RecoveryPlatformColors::scrollTrack() {
  static const QColor color = white(0.06F);
  return color;
}
const QColor& RecoveryPlatformColors::scrollHandle() {
  static const QColor color = white(0.34F);
  return color;
}
const QColor& RecoveryPlatformColors::scrollHandleHover() {
  static const QColor color = white(0.5F);
  return color;
}

QFont recoveryFont(int pixelSize, QFont::Weight weight) {
  // Starting from a copy of the application font keeps its family; a later change to that font
  // reaches only fonts requested afterwards.
  QFont font = QApplication::font();
  font.setPixelSize(pixelSize);
  font.setWeight(weight);
  return font;
}

QPixmap recoveryIcon(std::string_view symbol, const QColor& color, int size,
                     qreal devicePixelRatio) {
  // The static initialiser runs the registration once, and it must come before the renderer opens
  // a ":/" path.
  static const bool registered = (registerRecoveryIcons(), true);
  static_cast<void>(registered);
  const QString name = QString::fromUtf8(symbol.data(), static_cast<qsizetype>(symbol.size()));
  // The key holds every input that alters the pixels, alpha included: opaque black at size 16 and
  // ratio 2 ends in "#ff000000:16:2".
  const QString key = QStringLiteral("vorlaken-icon:%1:%2:%3:%4")
                          .arg(name, color.name(QColor::HexArgb))
                          .arg(size)
                          .arg(devicePixelRatio);
  QPixmap pixmap;
  if (QPixmapCache::find(key, &pixmap)) {
    return pixmap;
  }
  QSvgRenderer renderer(QStringLiteral(":/vorlaken/icons/%1.svg").arg(name));
  if (!renderer.isValid()) {
    // A missing or invalid drawing gives a null pixmap, which is not cached, so the next call
    // tries again.
    return {};
  }
  const int pixels = qRound(size * devicePixelRatio);
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  // A new QImage is uninitialised, and leftover alpha would show up in the tint below.
  image.fill(Qt::transparent);
  {
    // The inner scope ends the painter before the image is converted.
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    // The drawing's shape, in the colour asked for.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), color);
  }
  pixmap = QPixmap::fromImage(image);
  // Set before caching so that hits carry the ratio too: size 16 at 1.5 has 24 pixels but still
  // lays out as 16.
  pixmap.setDevicePixelRatio(devicePixelRatio);
  QPixmapCache::insert(key, pixmap);
  return pixmap;
}

}  // namespace vorlaken
