#pragma once

#include <string_view>

#include <QColor>
#include <QFont>
#include <QPixmap>

// The desktop program's whole visual vocabulary: its colours, sizes and spacings, named as the
// design names them, its fonts and its icons. Sizes are logical pixels. Every view takes its looks
// from here and defines none of its own.
namespace vorlaken {

// The eleven colours. The window is always dark; every colour is chosen for a dark background.
namespace RecoveryPalette {
const QColor& background();  // the window's backdrop
const QColor& rail();        // the journey rail
const QColor& card();        // cards, snapshot rows, progress rows, secondary buttons
const QColor& input();       // the credential field
const QColor& primary();     // secondary buttons' text, the rail's text
const QColor& secondary();   // body text
const QColor& muted();       // small print
const QColor& copper();      // the accent
const QColor& line();        // hairline borders and the rail's divider
const QColor& success();     // complete payloads, a completed restore
const QColor& warning();     // the fork notice, incomplete payloads, a restore with issues
}  // namespace RecoveryPalette

// What the platform gives a dark window: the default text colour, a selected segment, the track of
// a progress bar, the dimming behind an alert and its shadow, the keyboard focus ring, and the
// main column's scroll bar, which must stand out from the backdrop enough to say there is more.
namespace RecoveryPlatformColors {
const QColor& label();
const QColor& selectedSegment();
const QColor& progressTrack();
const QColor& scrim();
const QColor& shadow();
const QColor& focusRing();
const QColor& scrollTrack();
const QColor& scrollHandle();
const QColor& scrollHandleHover();
}  // namespace RecoveryPlatformColors

namespace RecoveryMetrics {
// The window.
inline constexpr int windowWidth = 980;
inline constexpr int windowHeight = 720;
inline constexpr int minimumWindowWidth = 880;
inline constexpr int minimumWindowHeight = 660;
// The decorative glow behind the main column.
inline constexpr int glowDiameter = 520;
inline constexpr int glowBlurRadius = 110;
inline constexpr int glowOffsetX = 390;
inline constexpr int glowOffsetY = -310;
inline constexpr double glowOpacity = 0.12;
// The journey rail.
inline constexpr int railWidth = 230;
inline constexpr int railPadding = 30;
inline constexpr int brandMarkSize = 42;
inline constexpr int brandMarkRadius = 12;
inline constexpr int brandMarkSymbol = 18;
inline constexpr int brandSpacing = 12;
inline constexpr int brandBottomPadding = 44;
inline constexpr int railStepBadge = 28;
inline constexpr int railStepSpacing = 13;
inline constexpr int railStepBottomPadding = 25;
inline constexpr int railStepTitleTopPadding = 5;
inline constexpr int badgeSpacing = 8;
// The main column. Its spacings are a little tighter than a design drawn for a title bar that
// lies over the content: here the window's frame holds the title, and the system font's lines
// are taller, yet each step's main action must be in sight at the default size in every language.
inline constexpr int contentMaximumWidth = 720;
inline constexpr int contentHorizontalPadding = 52;
inline constexpr int contentVerticalPadding = 28;
inline constexpr int contentSpacing = 20;
inline constexpr int headerSpacing = 10;
inline constexpr int stepSpacing = 14;
inline constexpr int completionSpacing = 24;
// Between a caption or a prompt and the control it names.
inline constexpr int labelSpacing = 8;
// The main column's scroll bar: its width, the gap around its track, the least length of its
// handle.
inline constexpr int scrollBarWidth = 12;
inline constexpr int scrollBarMargin = 3;
inline constexpr int scrollHandleMinimum = 40;
// Cards, rows and notices.
inline constexpr int cardRadius = 18;
inline constexpr int cardInset = 18;
inline constexpr int cardSpacing = 14;
inline constexpr int noticeRadius = 16;
inline constexpr int noticeInset = 17;
inline constexpr int noticeSpacing = 15;
inline constexpr int rowRadius = 16;
inline constexpr int rowInset = 17;
inline constexpr int rowSpacing = 16;
inline constexpr int rowListSpacing = 12;
inline constexpr int rowLineSpacing = 6;
inline constexpr int rowFactSpacing = 14;
inline constexpr int rowMarkSize = 20;
inline constexpr int rowPayloadSize = 18;
inline constexpr double selectedRowBorder = 1.4;
inline constexpr int progressRowRadius = 15;
inline constexpr int progressRowInset = 17;
inline constexpr int progressRowSpacing = 13;
inline constexpr int progressBarWidth = 72;
inline constexpr int progressBarHeight = 6;
inline constexpr int spinnerSize = 16;
// Buttons and fields.
inline constexpr int buttonRadius = 14;
inline constexpr int buttonPadding = 20;
inline constexpr int primaryButtonHeight = 50;
inline constexpr int secondaryButtonHeight = 48;
inline constexpr int buttonIconSize = 17;
inline constexpr int buttonIconSpacing = 8;
inline constexpr int fieldHeight = 48;
inline constexpr int fieldRadius = 12;
inline constexpr int fieldPadding = 15;
inline constexpr double emptyFieldBorder = 1.5;
inline constexpr double emptyFieldBorderOpacity = 0.65;
inline constexpr int segmentHeight = 28;
inline constexpr int segmentPadding = 16;
// The completion card.
inline constexpr int completionBadge = 56;
inline constexpr int completionSymbol = 24;
inline constexpr int completionCardSpacing = 20;
// The alert.
inline constexpr int alertWidth = 420;
inline constexpr int alertRadius = 16;
inline constexpr int alertInset = 24;
inline constexpr int alertButtonHeight = 34;
inline constexpr int alertButtonWidth = 96;
// Pressed and disabled looks.
inline constexpr double pressedPrimaryFill = 0.76;
inline constexpr double pressedPrimary = 0.9;
inline constexpr double pressedSecondary = 0.78;
inline constexpr double disabledOpacity = 0.45;
}  // namespace RecoveryMetrics

// The system font at a size in pixels and a weight. The desktop has no rounded design of it, so
// figures the design sets in one (the rail's step numbers, a percentage) use this font too; its
// digits are of one width, so a changing percentage does not jitter.
QFont recoveryFont(int pixelSize, QFont::Weight weight = QFont::Normal);

// The bundled icon named by its symbol name, tinted, `size` pixels square at the device pixel
// ratio. An unknown name gives an empty pixmap.
QPixmap recoveryIcon(std::string_view symbol, const QColor& color, int size,
                     qreal devicePixelRatio = 1);

}  // namespace vorlaken
